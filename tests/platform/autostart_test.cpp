/*
 * Switches the desktop autostart entry on and off and checks both the file text and how
 * AutoStartEnabled reads it. The fixture points XDG_CONFIG_HOME at a temporary folder, so the
 * tests leave the user's own autostart folder alone.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace tw {
namespace {

class AutoStart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) {
      had_ = true;
      old_ = old;
    }
    setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  // Finds Exec only at the start of a line that follows another one, and returns that line without
  // its line break, or an empty string when there is none.
  std::string ExecLine() {
    std::string text = test::ReadAll(AutoStartEntryPath());
    size_t p = text.find("\nExec=");
    if (p == std::string::npos) return {};
    return text.substr(p + 1, text.find('\n', p + 1) - p - 1);
  }
  test::TempDir dir_;
  // Kept apart from old_ so that a variable that was unset is unset again, not set to an empty
  // string.
  bool had_ = false;
  std::string old_;
};

TEST_F(AutoStart, EnableAndDisable) {
  EXPECT_EQ(AutoStartEntryPath(), dir_.path() + "autostart/tidewell.desktop");
  EXPECT_FALSE(AutoStartEnabled());
  ASSERT_TRUE(SetAutoStart(true, "/usr/bin/tidewell"));
  EXPECT_TRUE(AutoStartEnabled());
  EXPECT_EQ(ExecLine(), "Exec=/usr/bin/tidewell");
  ASSERT_TRUE(SetAutoStart(false, ""));
  EXPECT_FALSE(AutoStartEnabled());
  EXPECT_TRUE(SetAutoStart(false, ""));  // already off
}

TEST_F(AutoStart, ProgramPathIsQuotedForTheEntryFormat) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // The entry format unescapes twice, once as a string value and once as a quoted argument. A
  // quote or dollar sign therefore has two backslashes before it in the file, and one backslash
  // becomes four. A percent sign is doubled because it starts a field code.
  const Case cases[] = {
      {"/opt/Tide well/tidewell", "Exec=\"/opt/Tide well/tidewell\""},
      {"/opt/100%/tidewell", "Exec=/opt/100%%/tidewell"},
      {"/opt/a\"b/tidewell", "Exec=\"/opt/a\\\\\"b/tidewell\""},
      {"/opt/a\\b/tidewell", "Exec=\"/opt/a\\\\\\\\b/tidewell\""},
      {"/opt/$HOME/tidewell", "Exec=\"/opt/\\\\$HOME/tidewell\""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SetAutoStart(true, c.path));
    EXPECT_EQ(ExecLine(), c.exec) << c.path;
  }
  // A line break would smuggle further keys into the entry.
  EXPECT_FALSE(SetAutoStart(true, "/opt/x\nHidden=true"));
}

TEST_F(AutoStart, EntriesSwitchedOffByTheDesktopCountAsOff) {
  const std::string entries[] = {
      "[Desktop Entry]\nType=Application\nExec=\n",
      "[Desktop Entry]\nExec=/usr/bin/tidewell\nHidden=true\n",
      "[Desktop Entry]\nExec=/usr/bin/tidewell\nX-GNOME-Autostart-enabled=false\n",
      "[Other]\nExec=/usr/bin/tidewell\n",
  };
  // Writing a valid entry first makes sure that the folder exists for the overwrites below.
  ASSERT_TRUE(SetAutoStart(true, "/usr/bin/tidewell"));
  for (const auto& e : entries) {
    test::WriteAll(AutoStartEntryPath(), e);
    EXPECT_FALSE(AutoStartEnabled()) << e;
  }
  // Carriage returns and spaces around the equals sign must not make a valid entry count as off.
  test::WriteAll(AutoStartEntryPath(), "[Desktop Entry]\r\nExec = /usr/bin/tidewell\r\n");
  EXPECT_TRUE(AutoStartEnabled());
}

}  // namespace
}  // namespace tw
