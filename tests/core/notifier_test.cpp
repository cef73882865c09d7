/*
 * Checks how TNotifier moves its settings to and from one section of a profile file. Each test
 * gets its own temporary folder, so the file is absent until the test writes it. A test changes
 * the fields first and loads afterwards, which shows whether a load kept, reset or replaced a
 * value.
 */
#include "core/notifier.h"

#include <gtest/gtest.h>

#include "core/ini_file.h"
#include "core/str_utils.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Must agree with the "[1234]" header that ConditionValues writes by hand.
const char* kSection = "1234";

class NotifierKeys : public ::testing::Test {
 protected:
  std::string File() const { return dir_.file("p.profile"); }
  test::TempDir dir_;
};

TEST_F(NotifierKeys, AbsentKeysKeepFlagsAndResetTheRest) {
  TNotifier n;
  EXPECT_EQ(n.NotifyCondition, ncDisabled);
  EXPECT_TRUE(n.NotifyIfFailed);
  EXPECT_TRUE(n.LogIfFailed);
  EXPECT_FALSE(n.NotifyIfSuccessful);
  EXPECT_FALSE(n.LogIfSuccessful);
  EXPECT_FALSE(n.NotSend);

  // Each field now holds the opposite of its default. After loading from a file that does not
  // exist, the condition and NotSend are back at their defaults, while the four flags keep these
  // values.
  n.NotifyCondition = ncEnabled;
  n.NotifyIfFailed = false;
  n.LogIfFailed = false;
  n.NotifyIfSuccessful = true;
  n.LogIfSuccessful = true;
  n.NotSend = true;
  TIniFileEx ini(File());
  n.LoadSettings(ini, kSection);
  EXPECT_EQ(n.NotifyCondition, ncDisabled);
  EXPECT_FALSE(n.NotifyIfFailed);
  EXPECT_FALSE(n.LogIfFailed);
  EXPECT_TRUE(n.NotifyIfSuccessful);
  EXPECT_TRUE(n.LogIfSuccessful);
  EXPECT_FALSE(n.NotSend);
}

TEST_F(NotifierKeys, ConditionValues) {
  struct Case {
    const char* text;
    TNotifyCondition expected;
  } cases[] = {
      {"0", ncDisabled},
      {"1", ncEnabled},
      {"2", ncEnabledCmd},
      // Neither a damaged value nor an unknown number may switch mail on.
      {"3", ncDisabled},
      {"-1", ncDisabled},
      {"yes", ncDisabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::WriteAll(File(), std::string("[1234]\r\nnotifyCondition=") + c.text +
                               "\r\nnotifyIfFailed=x\r\nNotSendEmptyEmail=1\r\n");
    TNotifier n;
    // Starting from ncEnabled shows that "3", "-1" and "yes" give ncDisabled instead of leaving
    // the old condition in place.
    n.NotifyCondition = ncEnabled;
    n.NotifyIfFailed = false;
    TIniFileEx ini(File());
    n.LoadSettings(ini, kSection);
    EXPECT_EQ(n.NotifyCondition, c.expected);
    EXPECT_FALSE(n.NotifyIfFailed);  // not a number: the value held
    EXPECT_TRUE(n.NotSend);
  }
}

TEST_F(NotifierKeys, SaveWritesTheKeysInFileOrderAndReadsBack) {
  TNotifier n;
  n.NotifyCondition = ncEnabledCmd;
  n.NotifyIfFailed = false;
  n.LogIfFailed = true;
  n.NotifyIfSuccessful = true;
  n.LogIfSuccessful = false;
  n.NotSend = true;
  n.BodyFilePath = "/not/stored";
  {
    // This object ends with the block, so the checks below read what UpdateFile put on disk.
    TIniFileEx ini(File());
    n.SaveSettings(ini, kSection);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError();
  }
  TIniFileEx ini(File());
  EXPECT_EQ(ini.ReadSection(kSection),
            (TStringList{"notifyCondition", "notifyIfFailed", "logIfFailed", "notifyAlways",
                         "logAlways", "NotSendEmptyEmail"}));
  TNotifier back;
  back.LoadSettings(ini, kSection);
  EXPECT_EQ(back.NotifyCondition, ncEnabledCmd);
  EXPECT_FALSE(back.NotifyIfFailed);
  EXPECT_TRUE(back.LogIfFailed);
  EXPECT_TRUE(back.NotifyIfSuccessful);
  EXPECT_FALSE(back.LogIfSuccessful);
  EXPECT_TRUE(back.NotSend);
  // The path was set before saving, but it has no key in the list above and so does not come back.
  EXPECT_EQ(back.BodyFilePath, "");
}

}  // namespace
}  // namespace tw
