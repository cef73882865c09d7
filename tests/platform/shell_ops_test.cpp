/*
 * Exercises the delete, copy, move and lock calls on real files in scratch folders and checks what
 * is left on disk as well as the returned code, which is 0 or an errno value. MakeTree builds the
 * common source tree, and ModeOf reads permissions back. The copy tests matter to the move tests
 * too, since a move to another file system has to copy and then delete.
 */
#include "platform/shell_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/datetime.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Keeps the set-id and sticky bits along with the nine permission bits. A path that cannot be read
// also gives 0, so a 0 alone does not tell a locked folder from a missing one.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// a/1.txt, a/sub/2.txt, a/sub/deeper/ (empty), a/link -> 1.txt
void MakeTree(const std::string& root) {
  ASSERT_TRUE(ForceDirectories(root + "/sub/deeper"));
  test::WriteAll(root + "/1.txt", "one");
  test::WriteAll(root + "/sub/2.txt", "two");
  ASSERT_EQ(symlink("1.txt", (root + "/link").c_str()), 0);
  // A time well in the past makes a copy that merely got the current time differ from its source.
  ASSERT_TRUE(SetFileModified(root + "/sub/2.txt", EncodeDateTime(2020, 5, 6, 7, 8, 9, 100)));
}

TEST(ShellOps, DeleteTreeFileAndMissing) {
  test::TempDir dir;
  MakeTree(dir.file("a"));
  test::WriteAll(dir.file("f"), "x");
  EXPECT_EQ(ShellDelete(dir.file("a")), 0);
  EXPECT_FALSE(DirectoryExists(dir.file("a")));
  EXPECT_EQ(ShellDelete(dir.file("f")), 0);
  EXPECT_EQ(ShellDelete(dir.file("f")), 0);  // already gone
  EXPECT_EQ(ShellDelete(dir.file("never/was")), 0);
}

TEST(ShellOps, CopyTreeKeepsTimesAndOverwrites) {
  test::TempDir dir;
  MakeTree(dir.file("a"));
  // The target exists in part: stale files are overwritten, others stay.
  ASSERT_TRUE(ForceDirectories(dir.file("b/sub")));
  // Longer than the "two" that replaces it, so a copy that did not truncate the target would leave
  // a tail behind.
  test::WriteAll(dir.file("b/sub/2.txt"), "stale and longer");
  test::WriteAll(dir.file("b/extra"), "kept");
  ASSERT_EQ(ShellCopy(dir.file("a"), dir.file("b")), 0);
  EXPECT_EQ(test::ReadAll(dir.file("b/1.txt")), "one");
  EXPECT_EQ(test::ReadAll(dir.file("b/sub/2.txt")), "two");
  EXPECT_EQ(test::ReadAll(dir.file("b/extra")), "kept");
  EXPECT_TRUE(DirectoryExists(dir.file("b/sub/deeper")));
  char target[64] = {};
  // readlink adds no terminator, so the zeroed buffer and the byte held back keep target a valid
  // string. The link must be copied as a link, with its relative text unchanged.
  ASSERT_GT(readlink(dir.file("b/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "1.txt");
  TFileInfo src, dst;
  ASSERT_TRUE(GetFileInfo(dir.file("a/sub/2.txt"), src));
  ASSERT_TRUE(GetFileInfo(dir.file("b/sub/2.txt"), dst));
  EXPECT_EQ(DateTimeToUnixMs(dst.modified), DateTimeToUnixMs(src.modified));
  // Copying twice (links and all) is fine.
  EXPECT_EQ(ShellCopy(dir.file("a"), dir.file("b")), 0);
  // A single file to a new name.
  EXPECT_EQ(ShellCopy(dir.file("a/1.txt"), dir.file("c.txt")), 0);
  EXPECT_EQ(test::ReadAll(dir.file("c.txt")), "one");
}

TEST(ShellOps, ReadOnlyFolderCopiesWithContentAndMode) {
  test::TempDir dir;
  ASSERT_TRUE(ForceDirectories(dir.file("ro")));
  test::WriteAll(dir.file("ro/f"), "data");
  // Without write permission an ordinary user cannot create entries in the folder, so a copy that
  // set this mode before filling its target would fail. The mode has to come last.
  ASSERT_EQ(chmod(dir.file("ro").c_str(), 0555), 0);
  ASSERT_EQ(ShellCopy(dir.file("ro"), dir.file("copy")), 0);
  EXPECT_EQ(test::ReadAll(dir.file("copy/f")), "data");
  EXPECT_EQ(ModeOf(dir.file("copy")), 0555u);
}

TEST(ShellOps, CopyErrors) {
  test::TempDir dir;
  MakeTree(dir.file("a"));
  EXPECT_EQ(ShellCopy(dir.file("missing"), dir.file("b")), ENOENT);
  // A copy into its own source could keep finding its own output. It is refused before the target
  // is created, which the next check confirms.
  EXPECT_EQ(ShellCopy(dir.file("a"), dir.file("a/sub/inside")), EINVAL);
  EXPECT_FALSE(DirectoryExists(dir.file("a/sub/inside")));
}

TEST(ShellOps, MoveRenames) {
  test::TempDir dir;
  MakeTree(dir.file("a"));
  EXPECT_EQ(ShellMove(dir.file("a"), dir.file("b")), 0);
  EXPECT_FALSE(DirectoryExists(dir.file("a")));
  EXPECT_EQ(test::ReadAll(dir.file("b/sub/2.txt")), "two");
  EXPECT_EQ(ShellMove(dir.file("a"), dir.file("c")), ENOENT);
}

TEST(ShellOps, MoveAcrossFileSystemsCopiesAndDeletes) {
  test::TempDir dir;
  struct stat a {
  }, b{};
  // Within one device a plain rename would do, and the copy and delete path would not be reached.
  if (stat(dir.path().c_str(), &a) != 0 || stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system";
  MakeTree(dir.file("a"));
  // The target lies outside the scratch folder, so the test deletes it itself at the end. The
  // process id keeps runs at the same time apart.
  const std::string target = "/dev/shm/tidewell-move-" + std::to_string(getpid());
  ASSERT_EQ(ShellMove(dir.file("a"), target), 0);
  EXPECT_FALSE(DirectoryExists(dir.file("a")));
  EXPECT_EQ(test::ReadAll(target + "/sub/2.txt"), "two");
  EXPECT_EQ(ShellDelete(target), 0);
}

TEST(ShellOps, LockAndUnlockFolder) {
  test::TempDir dir;
  ASSERT_TRUE(ForceDirectories(dir.file("f")));
  ASSERT_EQ(chmod(dir.file("f").c_str(), 0750), 0);
  EXPECT_EQ(LockFolder(dir.file("f")), 0);
  EXPECT_EQ(ModeOf(dir.file("f")), 0u);
  EXPECT_EQ(UnlockFolder(dir.file("f")), 0);
  // Unlocking gives the owner full access and does not bring back the 0750 from before the lock.
  EXPECT_EQ(ModeOf(dir.file("f")), 0700u);
  std::string msg;
  EXPECT_EQ(LockFolder(dir.file("none"), &msg), ENOENT);
  EXPECT_NE(msg.find("none"), std::string::npos);
  msg.clear();
  EXPECT_EQ(UnlockFolder(dir.file("none"), &msg), ENOENT);
  EXPECT_FALSE(msg.empty());
}

TEST(ShellOps, NetworkPaths) {
  test::TempDir dir;
  EXPECT_FALSE(IsNetworkPath(dir.path()));
  // A target may be asked about before it exists, so a missing path must still get an answer.
  EXPECT_FALSE(IsNetworkPath(dir.file("not/yet/made")));
  std::string msg;
  EXPECT_EQ(LoginNetworkShare("//server/share", "user", "pw", &msg), ENOTSUP);
  EXPECT_NE(msg.find("//server/share"), std::string::npos);
  // The message names the share but must not carry the password.
  EXPECT_EQ(msg.find("pw"), std::string::npos);
}

}  // namespace
}  // namespace tw
