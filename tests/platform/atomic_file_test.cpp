/*
 * Checks whole-file replacement, size-limited reading and folder syncing against a real file
 * system. Each test works in its own temporary folder and looks at the result from outside,
 * through file modes, folder listings, errno and error texts. One test forks a writer process to
 * race with reads in the parent.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Keeps the set-id and sticky bits as well as the permissions. A file that cannot be examined
// gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(AtomicFile, NewFileGetsExactlyTheCreateMode) {
  test::TempDir dir;
  // With this mask a plain create with 0644 would end up as 0600, so the check below shows that
  // the mask does not decide the final mode.
  const mode_t old_mask = umask(077);
  std::string err;
  EXPECT_TRUE(WriteFileAtomic(dir.file("a"), "alpha", 0644, &err)) << err;
  umask(old_mask);
  EXPECT_EQ(ModeOf(dir.file("a")), 0644u);
  // The length is passed explicitly because the data starts with a NUL byte, where a C string
  // would end.
  EXPECT_TRUE(WriteFileAtomic(dir.file("b"), std::string("\0\xff", 2), 0600, &err)) << err;
  EXPECT_EQ(ModeOf(dir.file("b")), 0600u);
  EXPECT_EQ(test::ReadAll(dir.file("b")), std::string("\0\xff", 2));
  // Only the two targets: no temporary file is left behind.
  EXPECT_EQ(FindFiles(dir.path(), "*"), (std::vector<std::string>{"a", "b"}));
}

TEST(AtomicFile, ExistingFileKeepsItsMode) {
  test::TempDir dir;
  const std::string p = dir.file("profile");
  test::WriteAll(p, "old");
  // 0604 differs from the 0600 passed to the write, so the two sources of the mode cannot be
  // confused.
  ASSERT_EQ(chmod(p.c_str(), 0604), 0);
  ASSERT_TRUE(WriteFileAtomic(p, "new", 0600));
  EXPECT_EQ(ModeOf(p), 0604u);
  EXPECT_EQ(test::ReadAll(p), "new");
}

TEST(AtomicFile, FailureLeavesNothingBehind) {
  test::TempDir dir;
  ASSERT_TRUE(ForceDirectories(dir.file("sub")));
  std::string err;
  // The target is an existing folder, which a file cannot replace; the next failure comes from a
  // parent folder that does not exist.
  EXPECT_FALSE(WriteFileAtomic(dir.file("sub"), "x", 0644, &err));
  EXPECT_NE(err.find("sub"), std::string::npos);
  EXPECT_FALSE(WriteFileAtomic(dir.file("missing/x"), "x", 0644, &err));
  EXPECT_EQ(FindFiles(dir.path(), "*", true), (std::vector<std::string>{"sub"}));
}

// A reader racing a writer sees either the old or the new content whole.
TEST(AtomicFile, ReadersSeeOldOrNewNeverAMix) {
  test::TempDir dir;
  const std::string p = dir.file("shared.ini");
  // Letters and lengths both differ, so a short read or a blend of the two equals neither string.
  const std::string a(200000, 'a'), b(70000, 'b');
  ASSERT_TRUE(WriteFileAtomic(p, a));
  pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 400; ++i)
      if (!WriteFileAtomic(p, i % 2 ? a : b)) _exit(1);
    // _exit skips destructors and exit handlers; otherwise the child could clean up the folder and
    // test state it shares with its parent.
    _exit(0);
  }
  int mixed = 0, reads = 0;
  for (;;) {
    std::string got;
    ASSERT_TRUE(ReadFileBytes(p, got, 1 << 20));
    ++reads;
    if (got != a && got != b) ++mixed;
    int status = 0;
    // WNOHANG returns 0 while the writer is still running, so reading goes on until it has
    // finished.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      break;
    }
  }
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
}

TEST(AtomicFile, ReadRefusesWhatItShouldNotLoad) {
  test::TempDir dir;
  const std::string p = dir.file("f");
  test::WriteAll(p, std::string(100, 'x'));
  std::string out, err;
  EXPECT_TRUE(ReadFileBytes(p, out, 100, &err));
  EXPECT_EQ(out.size(), 100u);
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99, and the failure
  // also empties the earlier contents of out.
  EXPECT_FALSE(ReadFileBytes(p, out, 99, &err));
  EXPECT_TRUE(out.empty());
  EXPECT_NE(err.find("too large"), std::string::npos) << err;
  EXPECT_FALSE(ReadFileBytes(dir.file("none"), out, 100, &err));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(err.find("none"), std::string::npos) << err;
  EXPECT_FALSE(ReadFileBytes(dir.path(), out, 100, &err));
  // A pipe would block the reader forever.
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFileBytes(dir.file("fifo"), out, 100, &err));
}

TEST(AtomicFile, SyncFolderReportsWhatItCannotSync) {
  test::TempDir dir;
  test::WriteAll(dir.file("plain"), "x");
  EXPECT_TRUE(SyncFolder(dir.path()));
  EXPECT_TRUE(SyncFolder(""));  // the current folder, as for a bare file name
  // Cleared first so that the value checked afterwards comes from this call.
  errno = 0;
  EXPECT_FALSE(SyncFolder(dir.file("missing")));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(SyncFolder(dir.file("plain")));
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace tw
