#include "platform/memory_map.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/temp_dir.h"

namespace tw {
namespace {

using TAccess = TMemoryMap::TAccess;
using TLock = TMemoryMap::TLock;

// Runs fn in a forked child and returns its result: flock locks taken by the
// parent are visible to another process exactly as to another program.
int InChild(int (*fn)(const std::string&), const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    // A lock call that waits instead of failing ends the child here rather
    // than hanging the test.
    alarm(5);
    _exit(fn(path));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int OpenShared(const std::string& path) {
  TMemoryMap m;
  return m.Open(path, TAccess::kRead, TLock::kShared);
}

int OpenExclusive(const std::string& path) {
  TMemoryMap m;
  return m.Open(path, TAccess::kReadWrite, TLock::kExclusive);
}

TEST(MemoryMap, GrowsWhileMappedAndKeepsDataAcrossReopen) {
  test::TempDir dir;
  const std::string path = dir.file("table");
  const int64_t page = TMemoryMap::PageSize();
  {
    TMemoryMap m;
    ASSERT_EQ(m.Open(path, TAccess::kCreateEmpty, TLock::kNone), 0) << m.ErrorText();
    EXPECT_EQ(m.FileSize(), 0);
    ASSERT_EQ(m.Resize(3 * page), 0) << m.ErrorText();
    ASSERT_EQ(m.Map(true), 0) << m.ErrorText();
    ASSERT_EQ(m.MapSize(), 3 * page);
    std::memcpy(m.Data(), "head", 4);
    std::memcpy(m.Data() + 3 * page - 4, "tail", 4);

    // Growing across a page boundary must carry the old bytes over and
    // hand out zeros beyond them.
    ASSERT_EQ(m.Resize(7 * page + 10), 0) << m.ErrorText();
    ASSERT_NE(m.Data(), nullptr);
    ASSERT_EQ(m.MapSize(), 7 * page + 10);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Data()), 4), "head");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Data()) + 3 * page - 4, 4), "tail");
    bool zeros = true;
    for (int64_t i = 3 * page; i < 7 * page + 10; ++i) zeros = zeros && m.Data()[i] == 0;
    EXPECT_TRUE(zeros);
    std::memcpy(m.Data() + 7 * page + 6, "last", 4);
    ASSERT_EQ(m.Flush(), 0) << m.ErrorText();
  }
  const std::string bytes = test::ReadAll(path);
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), 7 * page + 10);
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "last");

  TMemoryMap m;
  ASSERT_EQ(m.Open(path, TAccess::kReadWrite, TLock::kExclusive), 0) << m.ErrorText();
  EXPECT_EQ(m.FileSize(), 7 * page + 10);
  ASSERT_EQ(m.Map(), 0) << m.ErrorText();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Data()), 4), "head");

  // A shrink must not leave a view that reaches past the new end.
  ASSERT_EQ(m.Resize(page), 0) << m.ErrorText();
  EXPECT_EQ(m.MapSize(), page);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.Data()), 4), "head");
  ASSERT_EQ(m.Resize(0), 0);
  EXPECT_EQ(m.Data(), nullptr);
  EXPECT_EQ(m.MapSize(), 0);
  m.Close();
  EXPECT_EQ(test::ReadAll(path), "");
}

TEST(MemoryMap, CreateEmptyDiscardsOldContent) {
  test::TempDir dir;
  const std::string path = dir.file("f");
  test::WriteAll(path, "old content");
  TMemoryMap m;
  ASSERT_EQ(m.Open(path, TAccess::kCreateEmpty, TLock::kNone), 0);
  EXPECT_EQ(m.FileSize(), 0);
  m.Close();
  EXPECT_EQ(test::ReadAll(path), "");
}

TEST(MemoryMap, ReadOnlyMapRefusesWrites) {
  test::TempDir dir;
  const std::string path = dir.file("ro");
  test::WriteAll(path, std::string(100, 'a'));
  TMemoryMap m;
  ASSERT_EQ(m.Open(path, TAccess::kRead, TLock::kShared), 0) << m.ErrorText();
  EXPECT_FALSE(m.Writable());
  EXPECT_EQ(m.Resize(10), EBADF);
  EXPECT_NE(m.ErrorText().find(path), std::string::npos);
  ASSERT_EQ(m.Map(), 0) << m.ErrorText();
  EXPECT_EQ(m.Data()[99], 'a');
  EXPECT_EQ(m.Flush(), 0);
  // The page protection, not just the class, must stop a stray write.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(m.Data()[0] = 'b', "");
  m.Close();
  EXPECT_EQ(test::ReadAll(path), std::string(100, 'a'));
}

TEST(MemoryMap, LocksExcludeOtherProcessesWithoutWaiting) {
  struct Case {
    const char* name;
    TAccess held_access;
    TLock held;
    int (*other)(const std::string&);
    int expected;
  };
  const Case cases[] = {
      {"exclusive blocks shared", TAccess::kReadWrite, TLock::kExclusive, OpenShared, EBUSY},
      {"exclusive blocks exclusive", TAccess::kReadWrite, TLock::kExclusive, OpenExclusive, EBUSY},
      {"shared blocks exclusive", TAccess::kRead, TLock::kShared, OpenExclusive, EBUSY},
      {"shared allows shared", TAccess::kRead, TLock::kShared, OpenShared, 0},
      {"no lock allows exclusive", TAccess::kReadWrite, TLock::kNone, OpenExclusive, 0},
  };
  test::TempDir dir;
  const std::string path = dir.file("locked");
  test::WriteAll(path, "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryMap m;
    ASSERT_EQ(m.Open(path, c.held_access, c.held), 0) << m.ErrorText();
    EXPECT_EQ(InChild(c.other, path), c.expected);
    // Closing must release the lock for the next process.
    m.Close();
    EXPECT_EQ(InChild(OpenExclusive, path), 0);
  }
}

TEST(MemoryMap, FailuresReturnErrnoAndNameTheFile) {
  test::TempDir dir;
  const std::string missing = dir.file("missing");
  TMemoryMap m;
  EXPECT_EQ(m.Open(missing, TAccess::kRead, TLock::kShared), ENOENT);
  EXPECT_FALSE(m.IsOpen());
  EXPECT_EQ(m.NativeHandle(), -1);
  EXPECT_NE(m.ErrorText().find(missing), std::string::npos);
  // Nothing open: every operation fails instead of touching a stale handle.
  EXPECT_EQ(m.Map(), EBADF);
  EXPECT_EQ(m.Resize(10), EBADF);
  EXPECT_EQ(m.Flush(), EBADF);

  EXPECT_EQ(m.Open(dir.file("no/such/folder"), TAccess::kReadWrite, TLock::kNone), ENOENT);

  // An empty file opens but cannot be viewed; it stays open so that the
  // caller can still size it.
  const std::string empty = dir.file("empty");
  ASSERT_EQ(m.Open(empty, TAccess::kReadWrite, TLock::kExclusive), 0);
  EXPECT_EQ(m.Map(), EINVAL);
  EXPECT_TRUE(m.IsOpen());
  EXPECT_EQ(m.Data(), nullptr);
  EXPECT_EQ(m.Resize(-1), EINVAL);
  ASSERT_EQ(m.Resize(64), 0);
  EXPECT_EQ(m.Map(), 0) << m.ErrorText();
}

}  // namespace
}  // namespace tw
