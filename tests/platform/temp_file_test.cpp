/*
 * Checks where temporary files are created and with what name and mode, and that a sweep removes
 * leftovers by the process id in their names. The sweep test needs ids of a dead process and of
 * living ones, so it reaps a child and also uses its own id and its parent's.
 */
#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(TempFile, CreatedInTmpdirWithPrefix) {
  test::TempDir dir;
  std::string a, b;
  {
    // TMPDIR is changed only inside this block; the paths are checked after it has ended.
    test::ScopedEnv tmpdir("TMPDIR", dir.path());
    a = CreateTempFile();
    b = CreateTempFile("twx");
  }
  EXPECT_EQ(ExtractFilePath(a), dir.path());
  EXPECT_EQ(ExtractFileName(a).rfind("tmp", 0), 0u) << a;
  EXPECT_EQ(ExtractFileName(b).rfind("twx", 0), 0u) << b;
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // Access for the owner alone keeps other users from reading what is written later.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(TempFile, FilesOfEndedProcessesAreSweptAndNoOthers) {
  test::TempDir dir;
  // An id that certainly belongs to no process any more: a child we reaped.
  TProcess child;
  ASSERT_EQ(child.Start({"/bin/true"}), 0);
  ASSERT_EQ(child.Wait(5000), TWaitResult::Exited);
  const std::string dead = std::to_string(child.Pid());
  const std::string self = std::to_string(getpid());
  const std::string parent = std::to_string(getppid());
  for (const std::string& name :
       {"tidewell-items-" + dead + "-a1B2c3", "tidewell-items-" + dead + "-a1B2c3-journal",
        "tidewell-log-" + dead + "-a1B2c3", "tidewell-items-" + self + "-x",
        "tidewell-items-" + parent + "-y", std::string("tidewell-items-notanumber-z"),
        std::string("tmpA1b2C3")})
    test::WriteAll(dir.file(name), "x");

  // Only the dead process's two "items" files go, the journal included. Its "log" file has another
  // kind, and the rest have living owners or no readable id.
  EXPECT_EQ(RemoveStaleProcessFiles(dir.path(), "items"), 2);
  std::vector<std::string> want = {"tidewell-items-" + parent + "-y",
                                   "tidewell-items-" + self + "-x", "tidewell-items-notanumber-z",
                                   "tidewell-log-" + dead + "-a1B2c3", "tmpA1b2C3"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(FindFiles(dir.path(), "*"), want);
}

}  // namespace
}  // namespace tw
