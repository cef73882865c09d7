#include "core/schedule_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <regex>

#include "core/ini_file.h"
#include "platform/paths.h"
#include "support/settings_rows.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TDateTime At(int y, int m, int d, int h, int n, int s = 0, int ms = 0) {
  return EncodeDateTime(y, m, d, h, n, s, ms);
}

MATCHER_P(IsTime, expected, "") {
  return std::abs(arg - expected) < 1e-9;
}

const TDateTime kNow = At(2024, 3, 5, 10, 31, 20, 500);

TEST(ScheduleItem, NewItemIsUnscheduledWithItsOwnIdentifier) {
  TScheduleItem a(nullptr, kNow), b(nullptr, kNow);
  EXPECT_TRUE(std::regex_match(
      a.ID, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << a.ID;
  EXPECT_NE(a.ID, b.ID);
  EXPECT_FALSE(a.Scheduled());
  EXPECT_FALSE(a.Enabled());
  EXPECT_EQ(a.IntervalType, itSeconds);
  EXPECT_THAT(a.DailyStartTime, IsTime(kNow));
  EXPECT_THAT(a.OneTimeStartDay, IsTime(At(2024, 3, 5, 0, 0)));
  // Unit seconds: only the milliseconds go.
  EXPECT_THAT(a.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31, 20)));
}

TEST(ScheduleItem, ScheduledByAnyKind) {
  struct Case {
    const char* name;
    std::function<void(TScheduleItem&)> set;
    bool scheduled;
  } cases[] = {
      {"daily", [](TScheduleItem& i) { i.DailyEnabled = true; }, true},
      {"weekly", [](TScheduleItem& i) { i.WeeklyEnabled = true; }, true},
      {"monthly", [](TScheduleItem& i) { i.MonthlyEnabled = true; }, true},
      {"one time", [](TScheduleItem& i) { i.OneTimeEnabled = true; }, true},
      {"interval",
       [](TScheduleItem& i) {
         i.Interval = 5;
         i.SetIntervalEnabled(true, kNow);
       },
       true},
      {"interval of zero", [](TScheduleItem& i) { i.SetIntervalEnabled(true, kNow); }, false},
      {"length without switch", [](TScheduleItem& i) { i.Interval = 5; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScheduleItem item(nullptr, kNow);
    c.set(item);
    EXPECT_EQ(item.Scheduled(), c.scheduled);
    EXPECT_FALSE(item.Enabled());  // not read from a file
    item.SetEnabled(true);
    EXPECT_EQ(item.Enabled(), c.scheduled);
  }
}

TEST(ScheduleItem, SwitchingTheIntervalRestartsItsCount) {
  TScheduleItem item(nullptr, At(2020, 1, 1, 0, 0));
  item.IntervalType = itMinutes;
  item.SetIntervalEnabled(true, kNow);
  EXPECT_TRUE(item.IntervalEnabled());
  EXPECT_THAT(item.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31)));
  item.IntervalType = itSeconds;
  item.SetIntervalEnabled(false, kNow);
  EXPECT_FALSE(item.IntervalEnabled());
  EXPECT_THAT(item.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31, 20)));
}

class ScheduleFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return TScheduleFile::FileName(dir_.path(), "1234"); }
  void WriteFile(const std::string& text) {
    ASSERT_TRUE(ForceDirectories(dir_.path() + "Schedule"));
    test::WriteAll(Path(), text);
  }
  TScheduleItemList items_;
  TScheduleEvents events_;
  test::TempDir dir_;
  TProfile* const owner_ = reinterpret_cast<TProfile*>(0x1000);  // only compared
};

TEST_F(ScheduleFileTest, NameOfTheFile) {
  EXPECT_EQ(TScheduleFile::FileName("/cfg/", "0042"), "/cfg/Schedule/0042.schedule");
  EXPECT_EQ(TScheduleFile::FileName("/cfg", "0042"), "/cfg/Schedule/0042.schedule");
}

TEST_F(ScheduleFileTest, ReadsAHandWrittenFile) {
  WriteFile(
      "[{11111111-2222-3333-4444-555555555555}]\r\n"
      "DailyEnabled=1\r\nDailyStartTime=45356.3757291666667\r\n"
      "WeeklyEnabled=1\r\nWeeklyStartTime=not a number\r\n"
      "Monday=1\r\nThrusday=1\r\nSunday=0\r\n"
      "MonthlyEnabled=0\r\nMonthlyStartTime=nan\r\nMonthlyStartDay=31\r\n"
      "OneTimeEnabled=1\r\nOneTimeStartTime=0,5\r\nOneTimeStartDay=45357\r\n"
      "MinuteIntervalEnabled=1\r\nMinuteInterval=15\r\n"
      "[MiscOpts]\r\nOnLogoff=1\r\nOnStartup=1\r\n"
      "[second]\r\nMinuteIntervalEnabled=1\r\nMinuteInterval=30\r\nIntervalType=0\r\n"
      "DailyStartTime=1e300\r\n");
  EXPECT_TRUE(TScheduleFile::Load(Path(), owner_, items_, events_, kNow));
  ASSERT_EQ(items_.size(), 2u);
  const TScheduleItem& a = *items_[0];
  EXPECT_EQ(a.ID, "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(a.AttachedProfile, owner_);
  EXPECT_TRUE(a.Enabled());
  EXPECT_TRUE(a.DailyEnabled);
  EXPECT_THAT(a.DailyStartTime, IsTime(At(2024, 3, 5, 9, 1)));  // was 09:01:03
  EXPECT_TRUE(a.WeeklyEnabled);
  EXPECT_THAT(a.WeeklyStartTime, IsTime(At(2024, 3, 5, 10, 31)));  // unreadable: now
  EXPECT_TRUE(a.WeeklyMonday);
  EXPECT_FALSE(a.WeeklyTuesday);
  EXPECT_TRUE(a.WeeklyThursday);
  EXPECT_FALSE(a.WeeklySunday);
  EXPECT_FALSE(a.MonthlyEnabled);
  EXPECT_THAT(a.MonthlyStartTime, IsTime(At(2024, 3, 5, 10, 31)));
  EXPECT_EQ(a.MonthlyStartDay, 31);
  EXPECT_TRUE(a.OneTimeEnabled);
  EXPECT_THAT(a.OneTimeStartTime, IsTime(0.5));
  EXPECT_THAT(a.OneTimeStartDay, IsTime(45357.0));
  EXPECT_TRUE(a.IntervalEnabled());
  EXPECT_EQ(a.Interval, 15);
  EXPECT_EQ(a.IntervalType, itMinutes);  // absent key
  EXPECT_THAT(a.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31)));

  const TScheduleItem& b = *items_[1];
  EXPECT_EQ(b.ID, "second");
  EXPECT_EQ(b.IntervalType, itSeconds);
  EXPECT_THAT(b.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31, 20)));
  EXPECT_THAT(b.DailyStartTime, IsTime(At(2024, 3, 5, 10, 31)));  // out of range: now
  EXPECT_FALSE(b.DailyEnabled);

  EXPECT_TRUE(events_.OnLogoff);
  EXPECT_FALSE(events_.OnShutdown);
  EXPECT_TRUE(events_.OnStartup);
  EXPECT_FALSE(events_.OnInsertion);
}

TEST_F(ScheduleFileTest, WithoutItemSectionsOneNewItemStands) {
  events_.OnShutdown = true;
  items_.push_back(std::make_unique<TScheduleItem>(nullptr, kNow));
  items_.back()->DailyEnabled = true;
  EXPECT_TRUE(TScheduleFile::Load(Path(), owner_, items_, events_, kNow));  // no file
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_FALSE(items_[0]->Scheduled());
  EXPECT_EQ(items_[0]->AttachedProfile, owner_);
  EXPECT_FALSE(events_.OnShutdown);

  WriteFile("[MiscOpts]\r\nOnInsertion=1\r\n");
  EXPECT_TRUE(TScheduleFile::Load(Path(), owner_, items_, events_, kNow));
  ASSERT_EQ(items_.size(), 1u);
  EXPECT_FALSE(items_[0]->Enabled());
  EXPECT_TRUE(events_.OnInsertion);
}

TEST_F(ScheduleFileTest, RoundTripKeepsEveryStoredField) {
  auto daily = std::make_unique<TScheduleItem>(nullptr, kNow);
  daily->DailyEnabled = true;
  daily->DailyStartTime = At(2024, 3, 5, 22, 0);
  auto other = std::make_unique<TScheduleItem>(nullptr, kNow);
  other->WeeklyEnabled = true;
  other->WeeklyStartTime = At(2023, 1, 7, 6, 15);
  other->WeeklyTuesday = other->WeeklyWednesday = other->WeeklyThursday = true;
  other->WeeklyFriday = other->WeeklySaturday = true;
  other->MonthlyEnabled = true;
  other->MonthlyStartTime = At(2024, 2, 1, 3, 4);
  other->MonthlyStartDay = 29;
  other->OneTimeEnabled = true;
  other->OneTimeStartTime = At(2024, 12, 24, 18, 0);
  other->OneTimeStartDay = At(2024, 12, 24, 0, 0);
  other->IntervalType = itHours;
  other->Interval = 3;
  other->SetIntervalEnabled(true, kNow);
  items_.push_back(std::move(daily));
  items_.push_back(std::move(other));
  events_ = {true, true, false, true};
  std::string error;
  ASSERT_TRUE(TScheduleFile::Save(Path(), items_, events_, &error)) << error;

  {
    // Times are stored as their plain number, not as locale text.
    TIniFileEx ini(Path());
    EXPECT_EQ(ini.ReadString(items_[0]->ID, "DailyStartTime", ""), "45356.9166666667");
    EXPECT_EQ(ini.ReadSection(items_[0]->ID),
              (TStringList{"DailyEnabled",     "DailyStartTime",  "WeeklyEnabled",
                           "WeeklyStartTime",  "Monday",          "Tuesday",
                           "Wednesday",        "Thrusday",        "Friday",
                           "Saturday",         "Sunday",          "MonthlyEnabled",
                           "MonthlyStartTime", "MonthlyStartDay", "OneTimeEnabled",
                           "OneTimeStartTime", "OneTimeStartDay", "MinuteIntervalEnabled",
                           "MinuteInterval",   "IntervalType"}));
    EXPECT_EQ(ini.ReadSections(), (TStringList{items_[0]->ID, items_[1]->ID, "MiscOpts"}));
  }

  TScheduleItemList back;
  TScheduleEvents ev;
  const TDateTime later = At(2025, 6, 1, 8, 0, 40);
  ASSERT_TRUE(TScheduleFile::Load(Path(), owner_, back, ev, later));
  ASSERT_EQ(back.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const TScheduleItem& s = *items_[i];
    const TScheduleItem& r = *back[i];
    EXPECT_EQ(r.ID, s.ID);
    EXPECT_EQ(r.DailyEnabled, s.DailyEnabled);
    EXPECT_EQ(r.WeeklyEnabled, s.WeeklyEnabled);
    EXPECT_EQ(r.WeeklyMonday, s.WeeklyMonday);
    EXPECT_EQ(r.WeeklyTuesday, s.WeeklyTuesday);
    EXPECT_EQ(r.WeeklyWednesday, s.WeeklyWednesday);
    EXPECT_EQ(r.WeeklyThursday, s.WeeklyThursday);
    EXPECT_EQ(r.WeeklyFriday, s.WeeklyFriday);
    EXPECT_EQ(r.WeeklySaturday, s.WeeklySaturday);
    EXPECT_EQ(r.WeeklySunday, s.WeeklySunday);
    EXPECT_EQ(r.MonthlyEnabled, s.MonthlyEnabled);
    EXPECT_EQ(r.MonthlyStartDay, s.MonthlyStartDay);
    EXPECT_EQ(r.OneTimeEnabled, s.OneTimeEnabled);
    EXPECT_THAT(r.OneTimeStartDay, IsTime(s.OneTimeStartDay));
    EXPECT_EQ(r.IntervalEnabled(), s.IntervalEnabled());
    EXPECT_EQ(r.Interval, s.Interval);
    EXPECT_EQ(r.IntervalType, s.IntervalType);
    EXPECT_TRUE(r.Enabled());
  }
  EXPECT_THAT(back[0]->DailyStartTime, IsTime(At(2024, 3, 5, 22, 0)));
  // Start times lose their seconds when read.
  EXPECT_THAT(back[1]->DailyStartTime, IsTime(At(2024, 3, 5, 10, 31)));
  const TScheduleItem& r = *back[1];
  EXPECT_THAT(r.WeeklyStartTime, IsTime(At(2023, 1, 7, 6, 15)));
  EXPECT_THAT(r.MonthlyStartTime, IsTime(At(2024, 2, 1, 3, 4)));
  EXPECT_THAT(r.OneTimeStartTime, IsTime(At(2024, 12, 24, 18, 0)));
  // The interval count restarts when the file is read.
  EXPECT_THAT(r.LastMinuteInterval, IsTime(At(2025, 6, 1, 8, 0)));
  EXPECT_TRUE(ev.OnLogoff);
  EXPECT_TRUE(ev.OnShutdown);
  EXPECT_FALSE(ev.OnStartup);
  EXPECT_TRUE(ev.OnInsertion);
}

// The same through the tables themselves, so a key added to them is covered.
TEST_F(ScheduleFileTest, EveryTableRowSurvivesSaveAndLoad) {
  const auto& rows = TScheduleItem::SettingRows();
  items_.push_back(std::make_unique<TScheduleItem>(nullptr, kNow));
  TScheduleItem& item = *items_[0];
  const auto fresh = test::RowValues(rows, item);
  test::SetEveryRowAway(rows, fresh, item);
  const auto fresh_events = test::RowValues(ScheduleEventRows(), events_);
  test::SetEveryRowAway(ScheduleEventRows(), fresh_events, events_);
  std::string error;
  ASSERT_TRUE(TScheduleFile::Save(Path(), items_, events_, &error)) << error;

  TScheduleItemList loaded;
  TScheduleEvents loaded_events;
  ASSERT_TRUE(TScheduleFile::Load(Path(), owner_, loaded, loaded_events, kNow));
  ASSERT_EQ(loaded.size(), 1u);
  test::ExpectEveryRowKept(rows, fresh, test::RowValues(rows, item), *loaded[0]);
  test::ExpectEveryRowKept(ScheduleEventRows(), fresh_events,
                           test::RowValues(ScheduleEventRows(), events_), loaded_events);
}

TEST_F(ScheduleFileTest, SavingReplacesTheWholeFile) {
  WriteFile(
      "; note\r\n[old-1]\r\nDailyEnabled=1\r\n[old-2]\r\nWeeklyEnabled=1\r\n"
      "[MiscOpts]\r\nOnLogoff=1\r\nStale=1\r\n");
  items_.push_back(std::make_unique<TScheduleItem>(nullptr, kNow));
  std::string error;
  ASSERT_TRUE(TScheduleFile::Save(Path(), items_, events_, &error)) << error;
  TIniFileEx ini(Path());
  EXPECT_EQ(ini.ReadSections(), (TStringList{items_[0]->ID, "MiscOpts"}));
  EXPECT_EQ(ini.ReadSection("MiscOpts"),
            (TStringList{"OnLogoff", "OnShutdown", "OnStartup", "OnInsertion"}));
  EXPECT_FALSE(ini.ReadBool("MiscOpts", "OnLogoff", true));
  EXPECT_EQ(ini.ToText().find("note"), std::string::npos);
}

TEST_F(ScheduleFileTest, SaveReportsAFolderItCannotCreate) {
  test::WriteAll(dir_.file("Schedule"), "a file where the folder should be");
  items_.push_back(std::make_unique<TScheduleItem>(nullptr, kNow));
  std::string error;
  EXPECT_FALSE(TScheduleFile::Save(Path(), items_, events_, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tw
