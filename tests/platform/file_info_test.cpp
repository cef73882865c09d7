#include "platform/file_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tw {
namespace {

TEST(FileInfo, AttributesFollowModeAndName) {
  test::TempDir dir;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    uint32_t attr;
  };
  const Case cases[] = {
      {"plain.txt", false, 0644, 0},
      {"locked.txt", false, 0444, faReadOnly},
      {"group-write-only.txt", false, 0464, faReadOnly},
      {".hidden", false, 0600, faHidden},
      {"sub", true, 0755, faDirectory},
      {".cache", true, 0555, faDirectory | faHidden | faReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.file(c.name);
    if (c.folder)
      ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
    else
      test::WriteAll(p, "12345");
    ASSERT_EQ(chmod(p.c_str(), c.mode), 0);
    TFileInfo fi;
    ASSERT_TRUE(GetFileInfo(p, fi));
    EXPECT_TRUE(fi.exists);
    EXPECT_EQ(fi.is_dir, c.folder);
    EXPECT_EQ(fi.attr, c.attr);
    EXPECT_EQ(fi.size, c.folder ? 0 : 5);
    EXPECT_EQ(FileSizeOf(p), c.folder ? -1 : 5);
    // A trailing "/" on a folder does not hide its name.
    if (c.folder) {
      ASSERT_TRUE(GetFileInfo(p + "/", fi));
      EXPECT_EQ(fi.attr, c.attr);
    }
  }
}

TEST(FileInfo, MissingEntry) {
  test::TempDir dir;
  TFileInfo fi;
  fi.exists = true;
  EXPECT_FALSE(GetFileInfo(dir.file("nope"), fi));
  EXPECT_FALSE(fi.exists);
  EXPECT_EQ(FileSizeOf(dir.file("nope")), -1);
  EXPECT_FALSE(SetFileModified(dir.file("nope"), 45000.0));
}

TEST(FileInfo, ModifiedTimeRoundTripsToTheMillisecond) {
  test::TempDir dir;
  const std::string p = dir.file("f");
  test::WriteAll(p, "x");
  const TDateTime times[] = {EncodeDateTime(2024, 3, 5, 17, 30, 12, 345),
                             EncodeDateTime(1969, 12, 31, 23, 59, 59, 999),
                             EncodeDateTime(2038, 1, 19, 3, 14, 8, 1)};
  for (TDateTime t : times) {
    ASSERT_TRUE(SetFileModified(p, t));
    TFileInfo fi;
    ASSERT_TRUE(GetFileInfo(p, fi));
    EXPECT_EQ(DateTimeToUnixMs(fi.modified), DateTimeToUnixMs(t));
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(static_cast<int64_t>(st.st_mtim.tv_sec), DateTimeToUnix(t));  // UTC, no zone shift
  }
  TFileInfo fi;
  ASSERT_TRUE(GetFileInfo(p, fi));
  EXPECT_GT(fi.created, EncodeDateTime(2020, 1, 1));
  EXPECT_LE(fi.created, NowUTC() + 1.0 / 86400);
}

TEST(FileInfo, ReadOnlyToggle) {
  test::TempDir dir;
  const std::string p = dir.file("f");
  test::WriteAll(p, "x");
  ASSERT_EQ(chmod(p.c_str(), 0664), 0);
  ASSERT_TRUE(SetFileReadOnly(p, true));
  TFileInfo fi;
  ASSERT_TRUE(GetFileInfo(p, fi));
  EXPECT_EQ(fi.attr, faReadOnly);
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  ASSERT_TRUE(SetFileReadOnly(p, false));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tw
