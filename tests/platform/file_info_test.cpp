/*
 * Runs the file metadata calls against real entries in a scratch folder. The tests create files,
 * folders and links with plain system calls, then read them back through GetFileInfo, FileSizeOf,
 * IsSymbolicLink or a TDirSearch walk. Changes made by SetFileModified and SetFileReadOnly are
 * also checked with stat, so a setter and a reader that share one mistake cannot agree with each
 * other unnoticed.
 */
#include "platform/file_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "platform/dir_search.h"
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
  // Read-only depends on the owner's write bit alone: 0464 lets the group write and still expects
  // faReadOnly, while 0600 and 0644 do not. A leading dot gives faHidden to files and folders
  // alike.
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
    // The mode is set after creation because mkdir filters its mode through the umask, and because
    // a file that starts as 0444 could not be opened for writing its content.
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

// The walk of a folder must see every link, including those that point
// nowhere or at themselves: one it passed over would look deleted.
TEST(FileInfo, EveryLinkOfAFolderIsReportedAsALinkEvenWhenItsTargetIsGone) {
  test::TempDir dir;
  test::WriteAll(dir.file("file.txt"), "12345");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  // Relative targets are resolved from the folder that holds the link. Following "dangling"
  // therefore ends in a missing name, and following "self" never ends.
  const std::map<std::string, std::string> links = {
      {"to-file", "file.txt"}, {"to-sub", "sub"}, {"dangling", "gone"}, {"self", "self"}};
  for (const auto& [name, target] : links)
    ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);

  TDirSearch search;
  ASSERT_TRUE(search.Open(dir.path()));
  std::map<std::string, TFileInfo> seen;
  std::string name;
  TFileInfo info;
  TDirSearch::TResult r;
  while ((r = search.Next(name, info)) == TDirSearch::drEntry) seen[name] = info;
  EXPECT_EQ(r, TDirSearch::drEnd);
  // Two real entries plus four links make six, so "." and ".." must not be reported.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_FALSE(seen["file.txt"].is_link);
  EXPECT_FALSE(seen["sub"].is_link);
  for (const auto& [link, target] : links) EXPECT_TRUE(seen[link].is_link) << link;
  // A link that leads somewhere still tells what it leads to.
  EXPECT_EQ(seen["to-file"].size, 5);
  EXPECT_TRUE(seen["to-sub"].is_dir);
  EXPECT_TRUE(IsSymbolicLink(dir.file("dangling")));
  EXPECT_FALSE(IsSymbolicLink(dir.file("file.txt")));
}

TEST(FileInfo, MissingEntry) {
  test::TempDir dir;
  TFileInfo fi;
  // Preset to true to prove that a failed lookup clears the flag instead of leaving the old value.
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
  // The second time lies 1 ms before the Unix epoch, so its millisecond count is -1. The third is
  // 2147483648 seconds after it, one more than a signed 32-bit count can hold.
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
  // The toggle does not remember the earlier mode: 0664 becomes 0444, then 0644, so only the owner
  // gets the write bit back.
  ASSERT_TRUE(SetFileReadOnly(p, false));
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tw
