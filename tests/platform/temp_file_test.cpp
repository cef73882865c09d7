#include "platform/temp_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(TempFile, CreatedInTmpdirWithPrefix) {
  test::TempDir dir;
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  const std::string a = CreateTempFile();
  const std::string b = CreateTempFile("twx");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(ExtractFilePath(a), dir.path());
  EXPECT_EQ(ExtractFileName(a).rfind("tmp", 0), 0u) << a;
  EXPECT_EQ(ExtractFileName(b).rfind("twx", 0), 0u) << b;
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
}  // namespace tw
