/*
 * Checks path string handling, wildcard matching, folder listing, basic file operations and the
 * choice of the configuration, runtime and program folders. The string and mask cases are tables
 * that touch no disk, while the listing and file operation cases work in a temporary folder. Cases
 * that depend on the environment wrap each variable in a scope object, which puts the earlier
 * value back so that one case cannot steer the next.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(Paths, NameParts) {
  struct Case {
    const char* path;
    const char* file_path;
    const char* dir;
    const char* name;
    const char* ext;
  };
  // Only a dot after the last slash starts an extension: "/a/b.d/c" has none, and of
  // "archive.tar.gz" only ".gz" counts. A leading dot counts too, so ".profile" is name and
  // extension at once.
  const Case cases[] = {
      {"/a/b/c.txt", "/a/b/", "/a/b", "c.txt", ".txt"},
      {"/a/b.d/c", "/a/b.d/", "/a/b.d", "c", ""},
      {"/a/archive.tar.gz", "/a/", "/a", "archive.tar.gz", ".gz"},
      {"/a/.profile", "/a/", "/a", ".profile", ".profile"},
      {"/top", "/", "/", "top", ""},
      {"plain", "", "", "plain", ""},
      {"/a/b/", "/a/b/", "/a/b", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.file_path);
    EXPECT_EQ(ExtractFileDir(c.path), c.dir);
    EXPECT_EQ(ExtractFileName(c.path), c.name);
    EXPECT_EQ(ExtractFileExt(c.path), c.ext);
  }
  EXPECT_EQ(ChangeFileExt("/a/b.d/c", ".log"), "/a/b.d/c.log");
  EXPECT_EQ(ChangeFileExt("/a/x.v4.ht", ".new"), "/a/x.v4.new");
  EXPECT_EQ(ChangeFileExt("x.txt", ""), "x");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("/a/"), "/a/");
  // An empty path turns into the root folder, so a caller that means "no folder" has to test for
  // that before adding the slash.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "/");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/a/"), "/a");
  // The root keeps its slash, as cutting it would leave an empty path.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

TEST(Paths, MasksFollowWindowsRules) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // "*.*" also fits a name without a dot, letter case counts, and brackets are plain characters.
  // Matching "abcbd" with "a*bd" needs a second try: the star first stops before the "b" at index
  // 1, finds "c" instead of "d", and must move on to the "b" at index 3.
  const Case cases[] = {
      {"noext", "*.*", true},
      {".hidden", "*", true},
      {"a.txt", "*.txt", true},
      {"a.txt.bak", "*.txt", false},
      {"a.TXT", "*.txt", false},
      {"0001.profile", "????.profile", true},
      {"001.profile", "????.profile", false},
      {"aXbXc", "a*b*c", true},
      {"abcbd", "a*bd", true},
      {"[x]", "[x]", true},
      {"x", "[x]", false},
      {"", "*", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

TEST(Paths, FindFilesListsOneFolderSorted) {
  test::TempDir dir;
  for (const char* n : {"b.profile", "a.profile", "c.log", ".x.profile"})
    test::WriteAll(dir.file(n), "x");
  // A folder whose own name fits the mask, holding a file that fits too. The first listing leaves
  // out both; the one with true as third argument adds the folder but still not its content.
  ASSERT_EQ(mkdir(dir.file("d.profile").c_str(), 0755), 0);
  test::WriteAll(dir.file("d.profile/inner.profile"), "x");
  EXPECT_EQ(FindFiles(dir.path(), "*.profile"),
            (std::vector<std::string>{".x.profile", "a.profile", "b.profile"}));
  EXPECT_EQ(FindFiles(ExcludeTrailingPathDelimiter(dir.path()), "*.profile", true),
            (std::vector<std::string>{".x.profile", "a.profile", "b.profile", "d.profile"}));
  EXPECT_TRUE(FindFiles(dir.file("missing"), "*").empty());
}

TEST(Paths, FileSystemBasics) {
  test::TempDir dir;
  const std::string deep = dir.file("x/y/z");
  EXPECT_TRUE(ForceDirectories(deep + "/"));
  EXPECT_TRUE(DirectoryExists(deep));
  EXPECT_TRUE(ForceDirectories(deep));  // already there
  test::WriteAll(dir.file("f"), "1");
  EXPECT_TRUE(FileExists(dir.file("f")));
  EXPECT_FALSE(FileExists(deep));
  EXPECT_FALSE(DirectoryExists(dir.file("f")));
  EXPECT_FALSE(ForceDirectories(dir.file("f/sub")));  // a file stands in the way
  // The target exists before the rename, so reading "1" from it afterwards shows that it was
  // replaced.
  test::WriteAll(dir.file("g"), "2");
  EXPECT_TRUE(RenameFile(dir.file("f"), dir.file("g")));
  EXPECT_EQ(test::ReadAll(dir.file("g")), "1");
  EXPECT_TRUE(DeleteFile(dir.file("g")));
  // The reason is left in errno, so nothing that may change errno can stand between this call and
  // the next check.
  EXPECT_FALSE(DeleteFile(dir.file("g")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(RemoveDir(dir.file("x")));  // not empty
  EXPECT_TRUE(RemoveDir(deep));
}

// Sets or clears environment variables for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  // Tells a variable that was unset from one that was set but empty, so the destructor restores
  // the right state.
  bool had_ = false;
};

TEST(Paths, ConfigFolderPrecedence) {
  {
    ScopedEnv a("TIDEWELL_CONFIG_DIR", "/cfg/here");
    ScopedEnv b("XDG_DATA_HOME", "/data");
    EXPECT_EQ(DefaultConfigFolder(), "/cfg/here/");
  }
  {
    ScopedEnv a("TIDEWELL_CONFIG_DIR", nullptr);
    ScopedEnv b("XDG_DATA_HOME", "/data/");
    EXPECT_EQ(DefaultConfigFolder(), "/data/Tidewell/");
  }
  {
    ScopedEnv a("TIDEWELL_CONFIG_DIR", nullptr);
    ScopedEnv b("XDG_DATA_HOME", "relative");  // ignored, as the base directory rules say
    ScopedEnv c("HOME", "/home/u");
    EXPECT_EQ(DefaultConfigFolder(), "/home/u/.local/share/Tidewell/");
  }
}

TEST(Paths, RuntimeDir) {
  {
    ScopedEnv a("XDG_RUNTIME_DIR", "/run/user/77");
    EXPECT_EQ(RuntimeDir(), "/run/user/77/");
  }
  ScopedEnv a("XDG_RUNTIME_DIR", nullptr);
  const std::string dir = RuntimeDir();
  ASSERT_EQ(dir, "/tmp/tidewell-" + std::to_string(getuid()) + "/");
  struct stat st {};
  // Uses lstat, not stat, so that a symbolic link to a folder would not pass as the folder itself.
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, ProgramFolderIsTheBinaryFolder) {
  EXPECT_EQ(ProgramFolder(), std::string(TW_BIN_DIR) + "/");
  EXPECT_EQ(ExtractFileName(ExecutablePath()), "platform_paths_test");
}

}  // namespace
}  // namespace tw
