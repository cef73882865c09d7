/*
 * Checks who may hold a TFileLock at the same time, between objects of one process and between
 * processes. Forked children try for the same path and report through their exit codes, which the
 * parent compares with the expected outcome.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace tw {
namespace {

// Exit status of a child process that tries to take the lock without
// waiting: 0 when it got it, 1 when it was refused, 2 on other errors.
int TryInChild(const std::string& path, bool exclusive) {
  pid_t pid = fork();
  if (pid == 0) {
    TFileLock lock(path);
    // The child leaves through _exit, so it never unwinds into the parent's test and its copy of
    // the TempDir is not destroyed, which would remove the folder still in use.
    if (lock.Lock(exclusive, false)) _exit(0);
    _exit(lock.LastError() == EWOULDBLOCK ? 1 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches none of the expected results.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileLock, OtherProcessCannotTakeAnExclusiveLock) {
  test::TempDir dir;
  const std::string path = dir.file("0001.running");
  {
    TFileLock lock(path);
    ASSERT_TRUE(lock.Lock(true, false));
    EXPECT_EQ(TryInChild(path, true), 1);
    EXPECT_EQ(TryInChild(path, false), 1);
  }
  // Released by the destructor.
  EXPECT_EQ(TryInChild(path, true), 0);
}

TEST(FileLock, SharedHoldersExcludeOnlyWriters) {
  test::TempDir dir;
  const std::string path = dir.file("lock");
  TFileLock a(path), b(path);
  ASSERT_TRUE(a.Lock(false, false));
  ASSERT_TRUE(b.Lock(false, false));
  EXPECT_EQ(TryInChild(path, false), 0);
  EXPECT_EQ(TryInChild(path, true), 1);
  b.Unlock();
  a.Unlock();
  EXPECT_EQ(TryInChild(path, true), 0);
}

TEST(FileLock, TwoObjectsInOneProcessExcludeEachOther) {
  test::TempDir dir;
  TFileLock a(dir.file("l")), b(dir.file("l"));
  ASSERT_TRUE(a.Lock(true, false));
  EXPECT_FALSE(b.Lock(true, false));
  EXPECT_EQ(b.LastError(), EWOULDBLOCK);
  EXPECT_FALSE(b.Locked());
  a.Unlock();
  EXPECT_TRUE(b.Lock(true, false));
}

TEST(FileLock, LocksAFolder) {
  test::TempDir dir;
  TFileLock lock(dir.path());
  ASSERT_TRUE(lock.Lock(true, true));
  EXPECT_EQ(TryInChild(dir.path(), true), 1);
}

TEST(FileLock, WaitingLockGetsItWhenTheHolderEnds) {
  test::TempDir dir;
  const std::string path = dir.file("l");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    TFileLock lock(path);
    if (!lock.Lock(true, false)) _exit(2);
    char c = 'x';
    // The byte is sent only once the lock is held, so the parent's read cannot return too early.
    // The 200 ms sleep then leaves time for the parent's refused attempt and for its waiting one
    // to begin.
    if (write(ready[1], &c, 1) != 1) _exit(3);
    usleep(200 * 1000);
    _exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  TFileLock lock(path);
  EXPECT_FALSE(lock.Lock(true, false));
  EXPECT_TRUE(lock.Lock(true, true));
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(FileLock, MissingFolderFails) {
  test::TempDir dir;
  // Other tests lock files that do not exist beforehand, so only the missing parent folder
  // accounts for ENOENT here.
  TFileLock lock(dir.file("no/such/file"));
  EXPECT_FALSE(lock.Lock(true, false));
  EXPECT_EQ(lock.LastError(), ENOENT);
}

}  // namespace
}  // namespace tw
