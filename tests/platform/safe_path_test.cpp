/*
 * Checks that writing below a download root cannot change anything elsewhere through symbolic
 * links, hard links or ".." in a path. The cases share a root with planted links and an outside
 * folder holding one victim file. They go through MakeFoldersBelow or a small helper around
 * OpenDownloadFile and then confirm that the outside folder is unchanged. Results are errno
 * values, with 0 for success.
 */
#include "platform/safe_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// A root with a victim file and folder outside it, and links to both
// planted at every place a download passes.
class SafePath : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.file("root");
    outside = dir.file("outside");
    fs::create_directories(root + "/real");
    fs::create_directories(outside);
    test::WriteAll(outside + "/victim.txt", "victim");
    ASSERT_EQ(symlink(outside.c_str(), (root + "/away").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), (root + "/real/planted").c_str()), 0);
  }
  // The content shows whether the victim was overwritten or emptied; the count of one shows
  // whether a new file, such as "fresh.txt", slipped in beside it.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(test::ReadAll(outside + "/victim.txt"), "victim");
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++n;
    EXPECT_EQ(n, 1u);
  }
  // Returns the errno value of a failed open and EIO for a short or failed write, so 0 means that
  // the whole text was written.
  int WriteThrough(const std::string& path, bool append, const std::string& text) {
    const int fd = OpenDownloadFile(root, path, append);
    if (fd < 0) return errno;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok ? 0 : EIO;
  }

  test::TempDir dir;
  std::string root, outside;
};

TEST_F(SafePath, NoFolderIsMadeOrFileWrittenThroughALinkedFolder) {
  EXPECT_NE(MakeFoldersBelow(root, root + "/away/new"), 0);
  EXPECT_NE(WriteThrough(root + "/away/victim.txt", false, "x"), 0);
  EXPECT_NE(WriteThrough(root + "/away/fresh.txt", false, "x"), 0);
  EXPECT_EQ(MakeFoldersBelow(root, root + "/real/a/b"), 0);
  EXPECT_TRUE(fs::is_directory(root + "/real/a/b"));
  ExpectOutsideUntouched();
}

TEST_F(SafePath, ALinkAtTheWrittenNameIsReplacedNotWrittenThrough) {
  EXPECT_EQ(WriteThrough(root + "/real/planted", false, "download"), 0);
  EXPECT_FALSE(fs::is_symlink(root + "/real/planted"));
  EXPECT_EQ(test::ReadAll(root + "/real/planted"), "download");
  // Resuming a link is starting over: nothing behind it is continued.
  ASSERT_EQ(symlink((outside + "/victim.txt").c_str(), (root + "/real/again").c_str()), 0);
  EXPECT_EQ(WriteThrough(root + "/real/again", true, "part"), 0);
  EXPECT_EQ(test::ReadAll(root + "/real/again"), "part");
  ExpectOutsideUntouched();
}

TEST_F(SafePath, AHardLinkAtTheNameIsReplacedAndAResumedFileContinues) {
  // A hard link is the victim file itself under a second name and no symbolic link, so truncating
  // it in place would empty the victim.
  ASSERT_EQ(link((outside + "/victim.txt").c_str(), (root + "/real/hard").c_str()), 0);
  EXPECT_EQ(WriteThrough(root + "/real/hard", false, "new"), 0);
  EXPECT_EQ(test::ReadAll(root + "/real/hard"), "new");
  // The name now belongs to a file of its own, so appending continues it: "new" becomes
  // "new+more".
  EXPECT_EQ(WriteThrough(root + "/real/hard", true, "+more"), 0);
  EXPECT_EQ(test::ReadAll(root + "/real/hard"), "new+more");
  ExpectOutsideUntouched();
}

TEST_F(SafePath, APathOutsideTheRootIsRefusedAndNoRootMeansNoGuard) {
  EXPECT_EQ(WriteThrough(outside + "/victim.txt", false, "x"), EXDEV);
  // This path begins with the root's text, so comparing prefixes alone would let it pass although
  // ".." leads out.
  EXPECT_EQ(WriteThrough(root + "/../outside/victim.txt", false, "x"), EXDEV);
  ExpectOutsideUntouched();
  const int fd = OpenDownloadFile("", dir.file("plain.txt"), false);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_TRUE(fs::exists(dir.file("plain.txt")));
}

}  // namespace
}  // namespace tw
