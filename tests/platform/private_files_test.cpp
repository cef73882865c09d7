// What the platform layer creates in the configuration folder is its
// user's only, whatever the umask; elsewhere the umask decides.
#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/memory_map.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

uint32_t ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 07777777;
  return st.st_mode & 07777;
}

void Touch(const std::string& path, uint32_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fclose(f);
  chmod(path.c_str(), mode);
}

// A configuration folder "cfg/" declared private and a sync folder "sync/"
// beside it, under the common umask 022.
class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    cfg_ = dir_.path() + "cfg/";
    sync_ = dir_.path() + "sync/";
    SetPrivateFolder(cfg_);
  }
  void TearDown() override {
    SetPrivateFolder("");
    umask(old_umask_);
  }

  test::TempDir dir_;
  std::string cfg_, sync_;
  mode_t old_umask_ = 0;
};

TEST_F(PrivateFilesTest, TheFolderAndWhatLiesBelowItArePrivateAndNothingElse) {
  EXPECT_TRUE(InPrivateFolder(cfg_));
  EXPECT_TRUE(InPrivateFolder(ExcludeTrailingPathDelimiter(cfg_)));
  EXPECT_TRUE(InPrivateFolder(dir_.path() + "/cfg//log/a.log"));
  EXPECT_FALSE(InPrivateFolder(dir_.path() + "cfg2/a.log"));
  EXPECT_FALSE(InPrivateFolder(dir_.path()));
  EXPECT_FALSE(InPrivateFolder(sync_ + "a.txt"));
  SetPrivateFolder("");
  EXPECT_FALSE(InPrivateFolder(cfg_ + "a"));
}

TEST_F(PrivateFilesTest, FoldersAreMadePrivateInsideAndByTheUmaskOutside) {
  // The parents of the configuration folder are not its own.
  const std::string parent = dir_.path() + "share/";
  SetPrivateFolder(parent + "cfg/");
  ASSERT_TRUE(ForceDirectories(parent + "cfg/"));
  EXPECT_EQ(ModeOf(parent + "cfg"), 0700u);
  EXPECT_EQ(ModeOf(ExcludeTrailingPathDelimiter(parent)), 0755u);
  SetPrivateFolder(cfg_);

  ASSERT_TRUE(ForceDirectories(cfg_ + "log/deep/"));
  EXPECT_EQ(ModeOf(cfg_), 0700u);
  EXPECT_EQ(ModeOf(cfg_ + "log"), 0700u);
  EXPECT_EQ(ModeOf(cfg_ + "log/deep"), 0700u);
  ASSERT_TRUE(ForceDirectories(sync_ + "a/b"));
  EXPECT_EQ(ModeOf(sync_ + "a/b"), 0755u);

  // A umask that would take the owner's own rights leaves them in place.
  umask(0277);
  ASSERT_TRUE(ForceDirectories(cfg_ + "Emails/"));
  EXPECT_EQ(ModeOf(cfg_ + "Emails"), 0700u);
}

TEST_F(PrivateFilesTest, FilesOfEveryKindAreCreatedPrivateInside) {
  ASSERT_TRUE(ForceDirectories(cfg_ + "tracking/"));
  ASSERT_TRUE(ForceDirectories(sync_));

  // Atomic writes: new ones, and an older copy that others could read.
  ASSERT_TRUE(WriteFileAtomic(cfg_ + "config.ini", "x", 0644));
  EXPECT_EQ(ModeOf(cfg_ + "config.ini"), 0600u);
  Touch(cfg_ + "old.profile", 0644);
  ASSERT_TRUE(WriteFileAtomic(cfg_ + "old.profile", "y", 0644));
  EXPECT_EQ(ModeOf(cfg_ + "old.profile"), 0600u);
  ASSERT_TRUE(WriteFileAtomic(sync_ + "shared.txt", "z", 0644));
  EXPECT_EQ(ModeOf(sync_ + "shared.txt"), 0644u);

  // Streams for logs and debug output; a file a user made wider is narrowed.
  for (const char* mode : {"ab", "wb", "w+b"}) {
    SCOPED_TRACE(mode);
    const std::string inside = cfg_ + "log-" + std::string(1, mode[0]) + mode[1];
    std::FILE* f = OpenFile(inside, mode);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fputs("line", f) >= 0, true);
    std::fclose(f);
    EXPECT_EQ(ModeOf(inside), 0600u);
  }
  Touch(cfg_ + "Debug.txt", 0664);
  std::FILE* f = OpenFile(cfg_ + "Debug.txt", "ab");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(ModeOf(cfg_ + "Debug.txt"), 0600u);
  f = OpenFile(sync_ + "report.log", "ab");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(ModeOf(sync_ + "report.log"), 0644u);
  // "x" refuses a file that exists, as fopen does.
  EXPECT_EQ(OpenFile(sync_ + "report.log", "wbx"), nullptr);

  // Run markers and the snapshot's mapped tables.
  TFileLock lock(cfg_ + "tracking/0001.running");
  ASSERT_TRUE(lock.Lock(true, false));
  EXPECT_EQ(ModeOf(cfg_ + "tracking/0001.running"), 0600u);
  TMemoryMap map;
  ASSERT_EQ(map.Open(cfg_ + "tracking/0001.ht", TMemoryMap::TAccess::kCreateEmpty,
                     TMemoryMap::TLock::kNone),
            0)
      << map.ErrorText();
  EXPECT_EQ(ModeOf(cfg_ + "tracking/0001.ht"), 0600u);
}

TEST_F(PrivateFilesTest, TighteningClosesTheFolderAndItsKnownSubFoldersOnly) {
  ASSERT_EQ(mkdir(cfg_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cfg_ + "log").c_str(), 0775), 0);
  ASSERT_EQ(mkdir((cfg_ + "log/kept").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((cfg_ + "profiles").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(sync_.c_str(), 0755), 0);
  // A link in place of a known sub-folder must not carry the change away.
  ASSERT_EQ(symlink(sync_.c_str(), (cfg_ + "Debug").c_str()), 0);
  chmod(cfg_.c_str(), 0755);
  chmod((cfg_ + "log").c_str(), 0775);

  const auto failures = TightenPrivateFolder({"log/", "profiles/", "Emails/", "Debug/"});
  EXPECT_EQ(ModeOf(cfg_), 0700u);
  EXPECT_EQ(ModeOf(cfg_ + "log"), 0700u);
  EXPECT_EQ(ModeOf(cfg_ + "profiles"), 0700u);
  EXPECT_EQ(ModeOf(cfg_ + "log/kept"), 0755u);
  EXPECT_EQ(ModeOf(sync_), 0755u);
  ASSERT_EQ(failures.size(), 1u);  // the link, and not the missing folder
  EXPECT_NE(failures[0].find(cfg_ + "Debug: "), std::string::npos) << failures[0];
}

}  // namespace
}  // namespace tw
