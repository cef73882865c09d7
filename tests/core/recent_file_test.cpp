/*
 * Checks a list of recent entries both in memory and as it lands in an INI file in a temporary
 * folder. Fill or Add picks a list by name, Add changes it and Save writes it out. The tests then
 * read the file through a separate TIniFileEx, so they see what was stored and not what the object
 * still holds.
 */
#include "core/recent_file.h"

#include <gtest/gtest.h>

#include "core/ini_file.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

class RecentFileTest : public ::testing::Test {
 protected:
  std::string Ini() const { return dir_.file("config.ini"); }
  TStringList Stored(const std::string& name) const {
    return TIniFileEx(Ini()).ReadStrings("Recent", name);
  }
  test::TempDir dir_;
};

TEST_F(RecentFileTest, AddMovesCaseVariantsToNewestAndKeepsTen) {
  TRecentFile recent(Ini());
  recent.Add("alpha", "Servers");
  recent.Add("beta", "Servers");
  recent.Add("ALPHA", "Servers");
  EXPECT_EQ(recent.Files(), (TStringList{"beta", "ALPHA"}));

  // Two entries plus nine make eleven, one over the limit of ten, so the oldest is dropped from
  // the front.
  for (int i = 0; i < 9; ++i) recent.Add("s" + IntToStr(i), "Servers");
  ASSERT_EQ(recent.Files().size(), TRecentFile::kMaxEntries);
  EXPECT_EQ(recent.Files().front(), "ALPHA");  // "beta" was pushed out
  EXPECT_EQ(recent.Files().back(), "s8");
}

TEST_F(RecentFileTest, SaveRewritesOnlyItsOwnList) {
  test::WriteAll(Ini(),
                 "[GENERAL]\r\nServers0=keep-general\r\n"
                 "[Recent]\r\nServers0=old0\r\nServers1=old1\r\nServers2=old2\r\n"
                 "Servers7=stray\r\nUsers0=u0\r\n");
  TRecentFile recent(Ini());
  // Fill gives the newest entry first, the reverse of Files() and of the numbered keys, where
  // index 0 is the oldest.
  EXPECT_EQ(recent.Fill("Servers"), (TStringList{"old2", "old1", "old0"}));
  recent.Add("  new  ", "Servers");
  recent.Add("   ", "Servers");
  recent.Save();

  TIniFileEx ini(Ini());
  EXPECT_EQ(ini.ReadString("GENERAL", "Servers0", ""), "keep-general");
  EXPECT_EQ(ini.ReadString("Recent", "Users0", ""), "u0");
  EXPECT_FALSE(ini.ValueExists("Recent", "Servers7"));
  // Blank entries are dropped and the numbering has no gap.
  EXPECT_EQ(Stored("Servers"), (TStringList{"old0", "old1", "old2", "new"}));
  EXPECT_FALSE(ini.ValueExists("Recent", "Servers4"));
}

TEST_F(RecentFileTest, AddSwitchesToTheNamedList) {
  test::WriteAll(Ini(), "[Recent]\r\nUsers0=ann\r\nServers0=srv\r\n");
  TRecentFile recent(Ini());
  recent.Add("bob", "Users");
  // Saved at this point because the next Add replaces the list in memory with Servers.
  recent.Save();
  recent.Add("srv2", "Servers");
  EXPECT_EQ(recent.Name(), "Servers");
  EXPECT_EQ(recent.Files(), (TStringList{"srv", "srv2"}));
  recent.Save();
  EXPECT_EQ(Stored("Users"), (TStringList{"ann", "bob"}));
  EXPECT_EQ(Stored("Servers"), (TStringList{"srv", "srv2"}));
}

}  // namespace
}  // namespace tw
