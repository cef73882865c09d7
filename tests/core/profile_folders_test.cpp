/*
 * Checks how local and remote folder pairs are stored, matched and expanded. A TProfileFolders
 * list keeps its pairs in the order they were added, and that order decides which pair MapToLocal
 * goes through. ExpandFolderPath fills in percent marks and ExpandFolderNumbers turns a number
 * range into several pairs, both on plain strings. The test of real paths needs a profile and a
 * scoped config folder, because there the marks are filled from live settings.
 */
#include "core/profile_folders.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/profile.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Folders whose names differ only in case are different folders.
TEST(ProfileFoldersTest, AddIgnoresOnlyExactlyEqualPairs) {
  TProfileFolders f;
  EXPECT_NE(f.Add("/home/u/Site", "/www"), nullptr);
  // Null reports the refused repeat, and the count of two below shows that it was not stored.
  EXPECT_EQ(f.Add("/home/u/Site", "/www"), nullptr);
  EXPECT_NE(f.Add("/home/u/site", "/WWW"), nullptr);
  ASSERT_EQ(f.Count(), 2u);
  EXPECT_EQ(f[0]->ProfileFolders(), &f);
  EXPECT_EQ(f.FolderString(), "/home/u/Site<>/www\r\n/home/u/site<>/WWW\r\n");
  EXPECT_TRUE(f.IncludingSubDirs);

  // Either side of a pair counts as a root, but a parent such as /home/u does not.
  EXPECT_TRUE(f.IsRootFolder("/home/u/site"));
  EXPECT_TRUE(f.IsRootFolder("/WWW"));
  EXPECT_FALSE(f.IsRootFolder("/HOME/u/site"));
  EXPECT_FALSE(f.IsRootFolder("/Www"));
  EXPECT_FALSE(f.IsRootFolder("/home/u"));

  EXPECT_FALSE(f.ContainsRootMark());
  f.Add("/l", "%FTPHOME%/x");
  EXPECT_TRUE(f.ContainsRootMark());
  // A second list is needed because f already holds the upper-case mark.
  TProfileFolders g;
  g.Add("/l", "%ftphome%/x");
  EXPECT_FALSE(g.ContainsRootMark());
}

TEST(ProfileFoldersTest, MapToLocalThroughTheFirstCoveringPair) {
  TProfileFolders f;
  f.Add("/home/u/site", "/www");
  f.Add("/home/u/docs/", "/www/docs/");
  f.Add("/data/all", "/");
  struct {
    const char* remote;
    const char* local;
  } cases[] = {
      {"/www/a//b.txt", "/home/u/site/a/b.txt"},
      {"/WWW/a", "/home/u/site/a"},  // typed filter entries ignore case
      {"/www", "/home/u/site"},
      {"/www/docs/x", "/home/u/site/docs/x"},  // first pair wins
      {"/wwwx/y", "/data/all/wwwx/y"},         // only the root pair covers it
      {"relative/x", "relative/x"},
  };
  // For "/www/a//b.txt" the prefix /www gives way to /home/u/site and the doubled slash shrinks to
  // one.
  for (const auto& c : cases) EXPECT_EQ(f.MapToLocal(c.remote), c.local) << c.remote;

  TProfileFolders none;
  none.Add("/home/u/site", "/www");
  EXPECT_EQ(none.MapToLocal("/other/x"), "/other/x");
}

TEST(ProfileFoldersTest, ExpandFolderPathReplacesNameAndConfigFolderInExactCase) {
  TDateTime m = EncodeDateTime(2024, 3, 5);
  EXPECT_EQ(ExpandFolderPath("/srv/%PNAME%/%pname%/%YEAR4%", "Web", "/cfg/", m),
            "/srv/Web/%pname%/2024");
  // The slash before "log" comes from the config folder "/cfg/" itself; none is inserted.
  EXPECT_EQ(ExpandFolderPath("%CONFIGDIR%log/%PNAME%-%PNAME%", "A", "/cfg/", m), "/cfg/log/A-A");
  // The server's home folder is only known once connected.
  EXPECT_EQ(ExpandFolderPath("%FTPHOME%/x", "A", "/cfg/", m), "%FTPHOME%/x");
}

TEST(ProfileFoldersTest, RealPathsUseTheProfileAndConfiguration) {
  test::ScopedConfigDir config;
  TProfile profile(nullptr);
  profile.Name = "Nightly";
  TProfileFolders f(&profile);
  f.Add("%CONFIGDIR%mirror/%PNAME%", "/up/%PNAME%/%YEAR4%");
  std::string year = std::to_string([] {
    int y;
    DecodeDateTime(NowLocal(), &y, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return y;
  }());
  EXPECT_EQ(f[0]->RealLocalPath(), TConfig::GetInstance()->ConfigFolder() + "mirror/Nightly");
  EXPECT_EQ(f[0]->RealRemotePath(), "/up/Nightly/" + year);
  // Expansion leaves the stored template alone, so the marks can be filled in anew at a later run.
  EXPECT_EQ(f[0]->LocalPath, "%CONFIGDIR%mirror/%PNAME%");
}

TEST(ProfileFoldersTest, ExpandFolderNumbers) {
  using P = std::vector<TFolderPair>;
  EXPECT_EQ(ExpandFolderNumbers("/mnt/disk<01-03>", "/b"), (P{{"/mnt/disk01", "/b/disk01"},
                                                              {"/mnt/disk02", "/b/disk02"},
                                                              {"/mnt/disk03", "/b/disk03"}}));
  // Blanks around the numbers and before the bracket go, as does the text after it. The remote
  // side gains the last local name, without a doubled slash.
  EXPECT_EQ(
      ExpandFolderNumbers("/mnt/disk < 1 - 3 >tail", "/b/"),
      (P{{"/mnt/disk1", "/b/disk1"}, {"/mnt/disk2", "/b/disk2"}, {"/mnt/disk3", "/b/disk3"}}));
  // The width follows the first number: 8 grows to 10 unpadded, while 098 keeps its zero.
  EXPECT_EQ(ExpandFolderNumbers("/mnt/d<8-10>", "/b").back(), TFolderPair("/mnt/d10", "/b/d10"));
  EXPECT_EQ(ExpandFolderNumbers("/mnt/d<098-100>", "/b").front(),
            TFolderPair("/mnt/d098", "/b/d098"));
  // Anything that is not an ascending decimal range keeps the pair as it is.
  for (const char* local :
       {"/mnt/disk<3-1>", "/mnt/disk<1-1>", "/mnt/disk<a-3>", "/mnt/disk<1-3", "/mnt/disk1-3>",
        "/mnt/disk<0x1-0x3>", "/mnt/<1-3>/x", "/mnt/disk<1-99999999>", "/mnt/disk<1-99999999999>"})
    EXPECT_EQ(ExpandFolderNumbers(local, "/b"), (P{{local, "/b"}})) << local;
}

}  // namespace
}  // namespace tw
