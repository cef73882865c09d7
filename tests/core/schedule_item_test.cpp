/*
 * Checks schedule items from their settings through their file to the moment of the next run.
 * TScheduleFile turns items and event switches into an INI file and back, and GetNextSync works
 * out the earliest run after a given time across the kinds that are switched on. That call also
 * changes the item: it sets EventType, may move the interval's anchor and may lower the monthly
 * day, so the order of calls on one item matters. The current time is passed in throughout, which
 * keeps the results fixed. The last tests put local time changes between the schedule clock and
 * real time.
 */
#include "core/schedule_item.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <regex>

#include "core/config.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/res.h"
#include "platform/paths.h"
#include "support/settings_rows.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

TDateTime At(int y, int m, int d, int h, int n, int s = 0, int ms = 0) {
  return EncodeDateTime(y, m, d, h, n, s, ms);
}

// Times are day counts held as doubles, so exact equality would fail on rounding. The tolerance of
// 1e-9 day is about 0.09 milliseconds, so a result that is wrong by one millisecond still fails.
MATCHER_P(IsTime, expected, "") {
  return std::abs(arg - expected) < 1e-9;
}

// A Tuesday. The odd seconds and milliseconds make it visible whether a time was cut to the
// minute, to the second or not at all.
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

// An interval counts as a schedule when it is switched on and its length is not zero; either one
// alone is not enough. For the other kinds the switch is sufficient.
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
    // Enabled() needs both this flag and a schedule, so an item with nothing scheduled stays
    // disabled even after the flag is set.
    item.SetEnabled(true);
    EXPECT_EQ(item.Enabled(), c.scheduled);
  }
}

TEST(ScheduleItem, SwitchingTheIntervalRestartsItsCount) {
  TScheduleItem item(nullptr, At(2020, 1, 1, 0, 0));
  // The unit has to be set before SetIntervalEnabled, which cuts the start of the count to it:
  // 10:31:20.500 becomes 10:31 for minutes and 10:31:20 for seconds.
  item.IntervalType = itMinutes;
  item.SetIntervalEnabled(true, kNow);
  EXPECT_TRUE(item.IntervalEnabled());
  EXPECT_THAT(item.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31)));
  item.IntervalType = itSeconds;
  // Switching off restarts the count as well, not just switching on.
  item.SetIntervalEnabled(false, kNow);
  EXPECT_FALSE(item.IntervalEnabled());
  EXPECT_THAT(item.LastMinuteInterval, IsTime(At(2024, 3, 5, 10, 31, 20)));
}

class ScheduleFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return TScheduleFile::FileName(dir_.path(), "1234"); }
  void WriteFile(const std::string& text) {
    // A failed ASSERT in a helper leaves the helper, not the test that called it; the test goes on
    // and is still reported as failed.
    ASSERT_TRUE(ForceDirectories(dir_.path() + "Schedule"));
    test::WriteAll(Path(), text);
  }
  TScheduleItemList items_;
  TScheduleEvents events_;
  test::TempDir dir_;
  // No profile exists at this address. Load may store the pointer in AttachedProfile, but
  // following it would crash.
  TProfile* const owner_ = reinterpret_cast<TProfile*>(0x1000);  // only compared
};

TEST_F(ScheduleFileTest, NameOfTheFile) {
  EXPECT_EQ(TScheduleFile::FileName("/cfg/", "0042"), "/cfg/Schedule/0042.schedule");
  EXPECT_EQ(TScheduleFile::FileName("/cfg", "0042"), "/cfg/Schedule/0042.schedule");
}

// Covers what a file edited by hand may hold: missing keys, unreadable numbers, a decimal comma
// and values far out of range. None of them makes Load fail; the field concerned gets a default
// and the rest is still read. The key "Thrusday" is spelled that way in the file format, so
// correcting it would lose the setting in stored files.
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
  // The file has three sections, but MiscOpts holds the event switches and is no item, even when
  // it stands between two items.
  ASSERT_EQ(items_.size(), 2u);
  const TScheduleItem& a = *items_[0];
  EXPECT_EQ(a.ID, "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(a.AttachedProfile, owner_);
  EXPECT_TRUE(a.Enabled());
  EXPECT_TRUE(a.DailyEnabled);
  // The fraction .3757291666667 of a day is 9 hours, 1 minute and 3 seconds. Start times are cut
  // to the minute on reading, which leaves 09:01.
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
  // "0,5" is read with the comma as the decimal sign: half a day, or noon.
  EXPECT_THAT(a.OneTimeStartTime, IsTime(0.5));
  EXPECT_THAT(a.OneTimeStartDay, IsTime(45357.0));
  EXPECT_TRUE(a.IntervalEnabled());
  EXPECT_EQ(a.Interval, 15);
  // A file without the key means minutes, although a newly built item starts with seconds. The
  // item "second" has IntervalType=0 and so does get seconds.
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

// Load replaces what the caller passes in: the old daily item goes and OnShutdown falls back to
// false. A file that does not exist counts as success, and the list is never left empty in these
// two cases.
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
  // Loading sets the item's own flag, but with no kind switched on Enabled() stays false.
  EXPECT_FALSE(items_[0]->Enabled());
  EXPECT_TRUE(events_.OnInsertion);
}

TEST_F(ScheduleFileTest, RoundTripKeepsEveryStoredField) {
  auto daily = std::make_unique<TScheduleItem>(nullptr, kNow);
  daily->DailyEnabled = true;
  daily->DailyStartTime = At(2024, 3, 5, 22, 0);
  auto other = std::make_unique<TScheduleItem>(nullptr, kNow);
  other->WeeklyEnabled = true;
  // Dates in these start times differ from the current day, so the test shows that the whole
  // number is stored and not just the time of day.
  other->WeeklyStartTime = At(2023, 1, 7, 6, 15);
  other->WeeklyTuesday = other->WeeklyWednesday = other->WeeklyThursday = true;
  other->WeeklyFriday = other->WeeklySaturday = true;
  other->MonthlyEnabled = true;
  other->MonthlyStartTime = At(2024, 2, 1, 3, 4);
  other->MonthlyStartDay = 29;
  other->OneTimeEnabled = true;
  other->OneTimeStartTime = At(2024, 12, 24, 18, 0);
  other->OneTimeStartDay = At(2024, 12, 24, 0, 0);
  // Set before SetIntervalEnabled for the same reason as in a live item: the unit decides how the
  // start of the count is cut.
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
    // 22:00 is 22/24 of a day, or .9166666667. The number is written with 15 significant digits,
    // which is exact enough to get the minute back.
    EXPECT_EQ(ini.ReadString(items_[0]->ID, "DailyStartTime", ""), "45356.9166666667");
    // Fixes the names and the order of the keys, including "Thrusday". Renaming one would break
    // reading of files already stored.
    EXPECT_EQ(ini.ReadSection(items_[0]->ID),
              (TStringList{"DailyEnabled",     "DailyStartTime",  "WeeklyEnabled",
                           "WeeklyStartTime",  "Monday",          "Tuesday",
                           "Wednesday",        "Thrusday",        "Friday",
                           "Saturday",         "Sunday",          "MonthlyEnabled",
                           "MonthlyStartTime", "MonthlyStartDay", "OneTimeEnabled",
                           "OneTimeStartTime", "OneTimeStartDay", "MinuteIntervalEnabled",
                           "MinuteInterval",   "IntervalType"}));
    // Items keep their order in the list, and MiscOpts comes last.
    EXPECT_EQ(ini.ReadSections(), (TStringList{items_[0]->ID, items_[1]->ID, "MiscOpts"}));
  }

  TScheduleItemList back;
  TScheduleEvents ev;
  // Differs from the time at saving, so a restarted count can be told from a stored one: 08:00:40
  // on this day becomes 08:00, whatever the anchor was before.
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
  // Taken before the rows are changed, because the final comparison needs the values of a new item
  // as well as those that were saved.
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

// Save does not merge with what is there. Old sections, the note and the unknown key Stale all
// disappear, so anything that is not held in the items or events is lost.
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
  // The default passed is true, so a false result can come only from a stored value and not from a
  // missing key.
  EXPECT_FALSE(ini.ReadBool("MiscOpts", "OnLogoff", true));
  EXPECT_EQ(ini.ToText().find("note"), std::string::npos);
}

TEST_F(ScheduleFileTest, SaveReportsAFolderItCannotCreate) {
  // A plain file takes the name of the folder, so the folder cannot be made and Save has to return
  // false with a message.
  test::WriteAll(dir_.file("Schedule"), "a file where the folder should be");
  items_.push_back(std::make_unique<TScheduleItem>(nullptr, kNow));
  std::string error;
  EXPECT_FALSE(TScheduleFile::Save(Path(), items_, events_, &error));
  EXPECT_FALSE(error.empty());
}

// Builders for the next-run table; each leaves every other kind off.
using TSetup = std::function<void(TScheduleItem&)>;

// The returned function runs after this call has ended, so it captures the hour and minute by
// value. The other builders do the same.
TSetup Daily(int h, int n) {
  // The start's date is years back: only its time of day counts.
  return [=](TScheduleItem& i) {
    i.DailyEnabled = true;
    i.DailyStartTime = At(2001, 7, 8, h, n);
  };
}

// days: "MTWtFSs" letters for Monday ... Sunday.
TSetup Weekly(const std::string& days, int h, int n) {
  return [=](TScheduleItem& i) {
    i.WeeklyEnabled = true;
    i.WeeklyStartTime = At(2019, 5, 1, h, n);
    // The order has to match the letters below, since one index serves both. Case matters: "T" is
    // Tuesday and "t" Thursday, "S" is Saturday and "s" Sunday. So "WF" sets entries 2 and 4 and
    // clears the others, and an empty string clears all seven.
    bool* flags[] = {&i.WeeklyMonday, &i.WeeklyTuesday,  &i.WeeklyWednesday, &i.WeeklyThursday,
                     &i.WeeklyFriday, &i.WeeklySaturday, &i.WeeklySunday};
    for (int d = 0; d < 7; ++d) *flags[d] = days.find("MTWtFSs"[d]) != std::string::npos;
  };
}

TSetup Monthly(int day, int h, int n) {
  return [=](TScheduleItem& i) {
    i.MonthlyEnabled = true;
    i.MonthlyStartDay = day;
    i.MonthlyStartTime = At(2010, 1, 1, h, n);
  };
}

// The day comes from OneTimeStartDay and the time of day from OneTimeStartTime, whose own date in
// 2000 must not count.
TSetup OneTime(TDateTime date, int h, int n) {
  return [=](TScheduleItem& i) {
    i.OneTimeEnabled = true;
    i.OneTimeStartDay = date;
    i.OneTimeStartTime = At(2000, 1, 1, h, n);
  };
}

TSetup Every(int count, TIntervalType unit, TDateTime anchor) {
  return [=](TScheduleItem& i) {
    i.IntervalType = unit;
    i.Interval = count;
    i.SetIntervalEnabled(true, anchor);
    // SetIntervalEnabled has just cut the anchor to the unit. Writing it again brings back the
    // seconds, which the cases with an anchor such as 10:00:40 need.
    i.LastMinuteInterval = anchor;
  };
}

// Applies both setups to one item, which must then report the earlier of the two runs. The setups
// should be of different kinds, as two of the same kind would overwrite each other.
TSetup Both(TSetup a, TSetup b) {
  return [=](TScheduleItem& i) {
    a(i);
    b(i);
  };
}

// One row of the next-run table. In the monthly rows a day that has passed moves on by the length
// of the current month: 5 March plus 31 days is 5 April. In the interval rows ticks are counted
// from the anchor: every 15 minutes from 10:00, checked at 10:31:20, gives 10:45.
struct NextRunCase {
  const char* name;
  TSetup setup;
  TDateTime check;
  TDateTime next;  // 0: nothing scheduled
  // Stays etNone unless the interval supplies the result. On a tie, as with a daily run at 10:45
  // and a tick at 10:45, the interval wins.
  TEventType event = etNone;
};

// 2024-03-04 is a Monday.
const NextRunCase kNextRunCases[] = {
    {"daily at the very time is today", Daily(9, 0), At(2024, 3, 5, 9, 0), At(2024, 3, 5, 9, 0)},
    {"daily a second late is tomorrow", Daily(9, 0), At(2024, 3, 5, 9, 0, 1), At(2024, 3, 6, 9, 0)},
    {"daily across the year end", Daily(9, 0), At(2024, 12, 31, 23, 59, 59), At(2025, 1, 1, 9, 0)},
    {"weekly Monday, checked Monday after the time", Weekly("M", 8, 0), At(2024, 3, 4, 10, 0),
     At(2024, 3, 11, 8, 0)},
    {"weekly Monday, checked Monday before the time", Weekly("M", 8, 0), At(2024, 3, 4, 7, 59),
     At(2024, 3, 4, 8, 0)},
    {"weekly today needs a later time of day", Weekly("M", 8, 0), At(2024, 3, 4, 8, 0),
     At(2024, 3, 11, 8, 0)},
    {"weekly next chosen day of this week", Weekly("WF", 6, 0), At(2024, 3, 7, 12, 0),
     At(2024, 3, 8, 6, 0)},
    {"weekly wraps from Sunday to Monday", Weekly("MW", 6, 0), At(2024, 3, 10, 12, 0),
     At(2024, 3, 11, 6, 0)},
    {"weekly wraps to an earlier weekday", Weekly("T", 6, 0), At(2024, 3, 8, 12, 0),
     At(2024, 3, 12, 6, 0)},
    {"weekly without a chosen day", Weekly("", 6, 0), At(2024, 3, 8, 12, 0), 0},
    {"monthly day 31 in February", Monthly(31, 7, 0), At(2023, 2, 10, 12, 0),
     At(2023, 2, 28, 7, 0)},
    {"monthly day 31 in a leap February", Monthly(31, 7, 0), At(2024, 2, 10, 12, 0),
     At(2024, 2, 29, 7, 0)},
    {"monthly today before the time", Monthly(15, 7, 0), At(2024, 3, 15, 6, 0),
     At(2024, 3, 15, 7, 0)},
    {"monthly day 30 passed in a 31-day month", Monthly(30, 7, 0), At(2024, 3, 30, 8, 0),
     At(2024, 4, 30, 7, 0)},
    {"monthly day 30 checked on the 31st", Monthly(30, 7, 0), At(2024, 3, 31, 8, 0),
     At(2024, 4, 30, 7, 0)},
    {"monthly day passed runs next month", Monthly(5, 7, 0), At(2024, 3, 20, 8, 0),
     At(2024, 4, 5, 7, 0)},
    // The count uses the current month's length, so it runs over February.
    {"monthly day 31 passed in January", Monthly(31, 7, 0), At(2024, 1, 31, 8, 0),
     At(2024, 3, 2, 7, 0)},
    {"monthly day 0 names no day", Monthly(0, 7, 0), At(2024, 3, 31, 8, 0), 0},
    {"one time ahead", OneTime(At(2024, 4, 1, 0, 0), 18, 30), kNow, At(2024, 4, 1, 18, 30)},
    {"one time past", OneTime(At(2024, 3, 1, 0, 0), 18, 30), kNow, 0},
    {"one time at the check time", OneTime(At(2024, 3, 5, 0, 0), 10, 31), At(2024, 3, 5, 10, 31),
     0},
    {"every 15 minutes", Every(15, itMinutes, At(2024, 3, 5, 10, 0)), At(2024, 3, 5, 10, 31, 20),
     At(2024, 3, 5, 10, 45), etMinuteInteval},
    {"tick of the current minute counts as taken", Every(15, itMinutes, At(2024, 3, 5, 10, 0)),
     At(2024, 3, 5, 10, 45, 30), At(2024, 3, 5, 10, 46), etMinuteInteval},
    {"every minute", Every(1, itMinutes, At(2024, 3, 5, 10, 0)), At(2024, 3, 5, 10, 31, 20),
     At(2024, 3, 5, 10, 32), etMinuteInteval},
    {"first minute tick drops the anchor's seconds", Every(5, itMinutes, At(2024, 3, 5, 10, 0, 40)),
     At(2024, 3, 5, 10, 1), At(2024, 3, 5, 10, 5), etMinuteInteval},
    {"every 10 seconds", Every(10, itSeconds, At(2024, 3, 5, 10, 0)), At(2024, 3, 5, 10, 0, 25),
     At(2024, 3, 5, 10, 0, 30), etMinuteInteval},
    {"seconds tick at the check time", Every(10, itSeconds, At(2024, 3, 5, 10, 0)),
     At(2024, 3, 5, 10, 0, 30), At(2024, 3, 5, 10, 0, 30), etMinuteInteval},
    {"every 2 hours keeps the anchor's minute", Every(2, itHours, At(2024, 3, 5, 8, 15, 40)),
     At(2024, 3, 5, 13, 0), At(2024, 3, 5, 14, 15), etMinuteInteval},
    // Decades of one-tick steps; a loop over them would not finish in time.
    {"every 7 seconds from 1950", Every(7, itSeconds, At(1950, 1, 1, 0, 0)),
     At(2024, 3, 5, 10, 31, 20, 500), At(2024, 3, 5, 10, 31, 26), etMinuteInteval},
    {"every minute from 1950", Every(1, itMinutes, At(1950, 1, 1, 0, 0)), kNow,
     At(2024, 3, 5, 10, 32), etMinuteInteval},
    {"interval of zero", Every(0, itMinutes, At(2024, 3, 5, 10, 0)), kNow, 0},
    {"daily earlier than the interval",
     Both(Daily(10, 40), Every(15, itMinutes, At(2024, 3, 5, 10, 0))), kNow,
     At(2024, 3, 5, 10, 40)},
    {"interval tied with daily", Both(Daily(10, 45), Every(15, itMinutes, At(2024, 3, 5, 10, 0))),
     kNow, At(2024, 3, 5, 10, 45), etMinuteInteval},
    {"one time earlier than weekly", Both(Weekly("S", 6, 0), OneTime(At(2024, 3, 6, 0, 0), 23, 0)),
     kNow, At(2024, 3, 6, 23, 0)},
};

TEST(ScheduleNextRun, TableOfCases) {
  for (const auto& c : kNextRunCases) {
    SCOPED_TRACE(c.name);
    // A new item for each row, since GetNextSync changes the item and one row could otherwise
    // affect the next.
    TScheduleItem item(nullptr, At(2024, 1, 1, 0, 0));
    c.setup(item);
    TDateTime last_due = -1;
    // Must come before the check of EventType, which this call sets.
    EXPECT_THAT(item.GetNextSync(c.check, last_due), IsTime(c.next));
    EXPECT_EQ(item.EventType, c.event);
  }
}

TEST(ScheduleNextRun, StartTimeMillisecondsDoNotLeakIntoTheResult) {
  TScheduleItem item(nullptr, kNow);
  Daily(11, 0)(item);
  // Overwrites the builder's whole-minute start with 11:00:00.750; the run is still expected at
  // 11:00 sharp.
  item.DailyStartTime = At(2001, 1, 1, 11, 0, 0, 750);
  TDateTime last_due = 0;
  EXPECT_THAT(item.GetNextSync(kNow, last_due), IsTime(At(2024, 3, 5, 11, 0)));
}

// The second argument of GetNextSync receives the tick that is due or comes next, which can differ
// from the returned time. At 10:45:30 it is 10:45, while the table above expects 10:46 as the
// return value. The anchor moves to the tick when the check falls exactly on it; in the other
// cases here it stays at 10:00.
TEST(ScheduleNextRun, IntervalReportsItsTickAndMovesTheAnchorOnlyWhenDue) {
  struct Case {
    const char* name;
    TIntervalType unit;
    TDateTime check;
    TDateTime last_due;
    TDateTime anchor_after;
  } cases[] = {
      {"minutes, between ticks", itMinutes, At(2024, 3, 5, 10, 31, 20), At(2024, 3, 5, 10, 45),
       At(2024, 3, 5, 10, 0)},
      // The tick before the extra minute is the one due.
      {"minutes, in the tick's minute", itMinutes, At(2024, 3, 5, 10, 45, 30),
       At(2024, 3, 5, 10, 45), At(2024, 3, 5, 10, 0)},
      {"minutes, on the tick", itMinutes, At(2024, 3, 5, 10, 45), At(2024, 3, 5, 10, 45),
       At(2024, 3, 5, 10, 45)},
      {"seconds, on the tick", itSeconds, At(2024, 3, 5, 10, 0, 45), At(2024, 3, 5, 10, 0, 45),
       At(2024, 3, 5, 10, 0, 45)},
      {"seconds, a millisecond after the tick", itSeconds, At(2024, 3, 5, 10, 0, 45, 1),
       At(2024, 3, 5, 10, 1), At(2024, 3, 5, 10, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScheduleItem item(nullptr, kNow);
    // The same 15 is used for both units: ticks at 10:15, 10:30 and 10:45, or at 15, 30 and 45
    // seconds past 10:00.
    Every(15, c.unit, At(2024, 3, 5, 10, 0))(item);
    TDateTime last_due = 0;
    item.GetNextSync(c.check, last_due);
    EXPECT_THAT(last_due, IsTime(c.last_due));
    EXPECT_THAT(item.LastMinuteInterval, IsTime(c.anchor_after));
  }

  TScheduleItem off(nullptr, kNow);
  Daily(9, 0)(off);
  // Without an interval the argument is not written, so a caller has to give it a value before the
  // call.
  TDateTime untouched = 42;
  off.GetNextSync(kNow, untouched);
  EXPECT_EQ(untouched, 42);
}

TEST(ScheduleNextRun, MonthlyDayIsLoweredToTheMonthsLength) {
  TScheduleItem item(nullptr, kNow);
  // The calls below share this item on purpose: the day goes from 31 to 29 in the leap February of
  // 2024 and then to 28 in 2023. The lowered value is kept, so March runs on the 28th and not on
  // the 31st.
  Monthly(31, 7, 0)(item);
  TDateTime last_due = 0;
  item.GetNextSync(At(2024, 2, 10, 12, 0), last_due);
  EXPECT_EQ(item.MonthlyStartDay, 29);
  item.GetNextSync(At(2023, 2, 10, 12, 0), last_due);
  EXPECT_EQ(item.MonthlyStartDay, 28);
  // It stays lowered in longer months.
  EXPECT_THAT(item.GetNextSync(At(2024, 3, 10, 12, 0), last_due), IsTime(At(2024, 3, 28, 7, 0)));
}

TEST(ScheduleNextRun, ProfileTakesTheEarliestOfItsItems) {
  test::ScopedConfigDir config;
  TProfile profile;
  // An item with nothing scheduled answers 0. That must not be taken for the earliest time once
  // other items are added, since this one stays in the list.
  EXPECT_EQ(profile.GetNextSync(kNow), 0);  // its one new item is unscheduled

  profile.ScheduleItems.push_back(std::make_unique<TScheduleItem>(&profile, kNow));
  // SetEnabled is not called on these items, so Enabled() is false for them; the profile's next
  // run counts them all the same.
  Daily(22, 0)(*profile.ScheduleItems.back());
  profile.ScheduleItems.push_back(std::make_unique<TScheduleItem>(&profile, kNow));
  Weekly("S", 6, 0)(*profile.ScheduleItems.back());
  // Tuesday: the daily run tonight; Friday night: Saturday morning's weekly.
  EXPECT_THAT(profile.GetNextSync(At(2024, 3, 5, 10, 31)), IsTime(At(2024, 3, 5, 22, 0)));
  // The daily item would next run on Saturday at 22:00, so the weekly run at 06:00 comes first.
  EXPECT_THAT(profile.GetNextSync(At(2024, 3, 8, 23, 0)), IsTime(At(2024, 3, 9, 6, 0)));
}

class ScheduleTextTest : public ::testing::Test {
 protected:
  // The texts come from the shared TRes and TConfig instances. Both are rebuilt here, after
  // config_ has been set up, so that they use its folder and English.
  void SetUp() override {
    TRes::DeleteInstance();
    TConfig::DeleteInstance();
    TConfig::GetInstance()->Language = "English";
  }
  void TearDown() override {
    // Runs before config_ is destroyed, so no shared instance outlives the folder it was built
    // for.
    TRes::DeleteInstance();
    TConfig::DeleteInstance();
  }
  test::ScopedConfigDir config_;
};

TEST_F(ScheduleTextTest, NextRunReadsRelativeToToday) {
  // The note "next week" goes by calendar weeks, not by a count of seven days. Seen from Tuesday 5
  // March, Friday the 8th gets a plain date and Monday the 11th gets the note, though it is six
  // days off. Tuesday the 19th is two weeks on and gets a plain date again.
  struct Case {
    const char* name;
    TSetup setup;
    TDateTime cur;
    const char* text;  // in the C locale
  } cases[] = {
      {"today", Daily(22, 0), kNow, "22:00 today"},
      {"tomorrow", Daily(9, 0), kNow, "09:00 tomorrow"},
      {"day after tomorrow", Weekly("t", 9, 0), kNow, "09:00 the day after tomorrow"},
      {"later this week", Weekly("F", 9, 0), kNow, "2024-03-08 09:00"},
      {"next week", Weekly("M", 9, 0), kNow, "2024-03-11 09:00 (next week)"},
      {"two weeks on", OneTime(At(2024, 3, 19, 0, 0), 9, 0), kNow, "2024-03-19 09:00"},
      {"next week across the year end", OneTime(At(2024, 12, 31, 0, 0), 9, 0),
       At(2024, 12, 27, 12, 0), "2024-12-31 09:00 (next week)"},
      {"later date", OneTime(At(2024, 4, 1, 0, 0), 9, 5), kNow, "2024-04-01 09:05"},
      {"seconds for an interval in seconds", Every(10, itSeconds, At(2024, 3, 5, 10, 0)),
       At(2024, 3, 5, 10, 31, 21), "10:31:30 today"},
      {"nothing ahead", OneTime(At(2024, 3, 1, 0, 0), 9, 0), kNow, "Not scheduled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TScheduleItem item(nullptr, kNow);
    // A new item counts in seconds. Starting from minutes leaves the seconds to the one case that
    // asks for them, whose setup overrides this.
    item.IntervalType = itMinutes;
    c.setup(item);
    EXPECT_EQ(item.GetNextSyncString(c.cur), c.text);
  }
}

// The scheduler computes from the schedule clock and waits on real time.
class ScheduleDaylightSaving : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected instants need the real rules of this zone, so the tests are skipped where the
    // system has no data for it. TearDown still runs after a skip and then finds tz_ empty.
    if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0)
      GTEST_SKIP() << "no time zone data for Europe/Berlin";
    tz_.emplace("TZ", "Europe/Berlin");
    // The C library keeps the zone it has read, so it must be told to read TZ again after the
    // change.
    tzset();
  }
  void TearDown() override {
    // The override has to end before tzset, or the library would read Berlin again and pass it on
    // to later tests.
    tz_.reset();
    tzset();
  }
  // Next run seen at a real instant given as UTC, and the UTC instant it is due.
  static TDateTime DueUtc(TScheduleItem& item, TDateTime utc_now, TDateTime* wall_next = nullptr) {
    TDateTime last_due = 0;
    // The UTC instant is turned into the schedule clock, on which the next run is computed as a
    // wall clock time. The return line turns that back into a real instant, so both conversions
    // are tested together with the item.
    const TDateTime next = item.GetNextSync(ScheduleClockAt(DateTimeToUnixMs(utc_now)), last_due);
    if (wall_next) *wall_next = next;
    return UnixMsToDateTime(WallClockToUnixMs(next));
  }
  std::optional<test::ScopedEnv> tz_;
};

TEST_F(ScheduleDaylightSaving, DailyRunKeepsItsWallClockTime) {
  TScheduleItem item(nullptr, kNow);
  Daily(9, 0)(item);
  // 09:00 is 08:00 UTC in winter and 07:00 UTC in summer.
  EXPECT_THAT(DueUtc(item, At(2024, 3, 30, 12, 0)), IsTime(At(2024, 3, 31, 7, 0)));
  // Winter time still holds on 30 March, so the same 09:00 falls an hour later in UTC than on the
  // 31st.
  EXPECT_THAT(DueUtc(item, At(2024, 3, 29, 12, 0)), IsTime(At(2024, 3, 30, 8, 0)));
}

TEST_F(ScheduleDaylightSaving, SkippedTimeRunsOnceWhenTheGapEnds) {
  // 2024-03-31: 02:00 local jumps to 03:00 (01:00 UTC).
  TScheduleItem item(nullptr, kNow);
  // 02:30 does not exist on this day, because it lies inside the skipped hour.
  Daily(2, 30)(item);
  TDateTime wall = 0;
  // The check is at 01:59:59 local time, one second before the jump. The item still names 02:30 as
  // its wall clock time, but the real wait ends with the gap at 01:00 UTC, which is 03:00 local.
  const TDateTime due = DueUtc(item, At(2024, 3, 31, 0, 59, 59), &wall);
  EXPECT_THAT(wall, IsTime(At(2024, 3, 31, 2, 30)));
  EXPECT_THAT(due, IsTime(At(2024, 3, 31, 1, 0)));
  // Just after that run the next one is tomorrow's.
  EXPECT_THAT(DueUtc(item, At(2024, 3, 31, 1, 0, 0, 1)), IsTime(At(2024, 4, 1, 0, 30)));
}

TEST_F(ScheduleDaylightSaving, RepeatedHourRunsOnce) {
  // 2024-10-27: 03:00 local goes back to 02:00 (at 01:00 UTC).
  TScheduleItem daily(nullptr, kNow);
  // 02:30 occurs twice on this day. The first pass, in summer time, is 00:30 UTC and is the one
  // that runs. The check at 01:10 UTC is 02:10 in the second pass and has to move on to the next
  // day, where 02:30 in winter time is 01:30 UTC.
  Daily(2, 30)(daily);
  EXPECT_THAT(DueUtc(daily, At(2024, 10, 26, 23, 0)), IsTime(At(2024, 10, 27, 0, 30)));
  // At 02:10 of the second pass 02:30 has been seen already.
  EXPECT_THAT(DueUtc(daily, At(2024, 10, 27, 1, 10)), IsTime(At(2024, 10, 28, 1, 30)));

  // An interval does not tick again through the hour it has counted.
  TScheduleItem every(nullptr, kNow);
  // Ticks fall at 02:55 and 03:05. At 00:50 UTC it is 02:50 in the first pass, so the next tick is
  // 02:55, or 00:55 UTC. At 01:05 UTC the local clock shows 02:05 again, yet the next tick is
  // 03:05 in winter time, or 02:05 UTC: the schedule clock must not go back with the local one.
  Every(10, itMinutes, At(2024, 10, 27, 2, 45))(every);
  EXPECT_THAT(DueUtc(every, At(2024, 10, 27, 0, 50)), IsTime(At(2024, 10, 27, 0, 55)));
  EXPECT_THAT(DueUtc(every, At(2024, 10, 27, 1, 5)), IsTime(At(2024, 10, 27, 2, 5)));
}

}  // namespace
}  // namespace tw
