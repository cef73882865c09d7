// tidewell-profile as a script uses it: create a profile, change single
// settings by their keys, read them back, and give it schedules.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cadence/schedule_service.h"
#include "core/schedule_item.h"
#include "platform/datetime.h"
#include "support/temp_dir.h"

namespace {

// Runs the built tidewell-profile program through a shell and judges it by its exit code, by what
// it prints and by the schedule file it leaves behind. Each test opens a ScopedConfigDir before
// its first call, creates a profile there and then works on it by name. Tool carries a request out
// and the result back, while LoadSchedule reads the stored schedule inside the test process, so
// the printed words and the stored data are checked separately. The last two tests also run a
// schedule service in this process, with ProfileListener behind it, and check which profiles the
// tool reports to it.
struct Result {
  int code;
  std::string out;
};

// The arguments go to the shell as they stand, so a caller must quote what the shell would change.
// Error output is merged into out, which lets tests search a single text for both results and
// messages.
Result Tool(const std::string& args) {
  const std::string cmd = std::string(TW_BIN_DIR) + "/tidewell-profile " + args + " 2>&1";
  // No exit code is ever -1, so a command that could not be started cannot match an expected code.
  Result r{-1, ""};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  // The loop above reads to the end of the output first; closing earlier could cut the tool off
  // while it still writes. pclose then waits for the command to end and gives its status.
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The profile's identifier, as --new prints it.
std::string NewProfile(const std::string& name) {
  // The check is an EXPECT because an ASSERT returns without a value, which a function returning a
  // string cannot do. After a failure the first line of whatever was printed is returned, and the
  // failure stays recorded.
  Result made = Tool("--new " + name + " --local /tmp/tw-src --remote /in --host 127.0.0.1");
  EXPECT_EQ(made.code, 0) << made.out;
  return made.out.substr(0, made.out.find('\n'));
}

struct StoredSchedule {
  tw::TScheduleItemList items;
  tw::TScheduleEvents events;
};

// What the scheduler reads from the profile's schedule file.
StoredSchedule LoadSchedule(const tw::test::ScopedConfigDir& config, const std::string& id) {
  // Load fills both members through its reference parameters. A failed load is recorded but does
  // not stop the caller, so the case checks test the item count before they index the list.
  StoredSchedule s;
  EXPECT_TRUE(tw::TScheduleFile::Load(tw::TScheduleFile::FileName(config.path(), id), nullptr,
                                      s.items, s.events));
  return s;
}

// Gives the time of day as zero-padded HH:MM and drops the date, seconds and milliseconds, so
// checks compare to the minute.
std::string Clock(tw::TDateTime t) {
  int h = 0, m = 0;
  tw::DecodeDateTime(t, nullptr, nullptr, nullptr, &h, &m, nullptr, nullptr);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", h, m);
  return text;
}

TEST(ProfileTool, SetStoresWhatTheProfileTakesAndGetReadsIt) {
  tw::test::ScopedConfigDir config;
  ASSERT_EQ(Tool("--new Nightly --local /tmp/tw-src --remote /in --host 127.0.0.1").code, 0);

  // A value the profile cannot take is stored as its default, and the
  // printed result says so at once.
  Result set = Tool("--set Nightly DeleteLocal=1 'MoveLocalDir=/arch/%DATE%' threadNumber=many");
  EXPECT_EQ(set.code, 0) << set.out;
  // The line break is part of the searched text: without it DeleteLocal=10 would match too.
  EXPECT_NE(set.out.find("DeleteLocal=1\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("MoveLocalDir=/arch/%DATE%\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("threadNumber=2\n"), std::string::npos) << set.out;

  Result get = Tool("--get Nightly DeleteLocal");
  EXPECT_EQ(get.code, 0);
  EXPECT_EQ(get.out, "DeleteLocal=1\n");

  // The mass-deletion guard is turned off the same way, and a share that
  // cannot be one reads as the default.
  Result guard = Tool("--set Nightly MassDeletePercent=0 MassDeleteMinFiles=25");
  EXPECT_EQ(guard.code, 0) << guard.out;
  // Comparing the whole output also shows that only the keys just set are printed, in the order
  // they were given.
  EXPECT_EQ(guard.out, "MassDeletePercent=0\nMassDeleteMinFiles=25\n");
  EXPECT_EQ(Tool("--set Nightly MassDeletePercent=150").out, "MassDeletePercent=50\n");

  // The older number of fast upload is stored as the method it stands for
  // with its flag, whatever the flag was set to alongside.
  EXPECT_EQ(Tool("--set Nightly syncMethod=5 FastSync=0").out, "syncMethod=0\nFastSync=1\n");
}

// One row of the table: spec is appended to "--schedule Nightly ", shown is searched for anywhere
// in the output of --show-schedule, and check looks at the stored form. A failed ASSERT inside
// check leaves only that function, so the remaining rows still run.
struct ScheduleCase {
  const char* spec;
  const char* shown;  // a line --show-schedule prints
  std::function<void(const StoredSchedule&)> check;
};

// The specs vary letter case, padding and unit spelling on purpose, while the shown lines have a
// single form: "weekly Mon,wed,FRI 7:30" comes back as "weekly on mon,wed,fri at 07:30".
const ScheduleCase kScheduleCases[] = {
    {"daily 09:00", "  1. daily at 09:00\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       EXPECT_TRUE(s.items[0]->DailyEnabled);
       EXPECT_EQ(Clock(s.items[0]->DailyStartTime), "09:00");
     }},
    {"weekly Mon,wed,FRI 7:30", "  1. weekly on mon,wed,fri at 07:30\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       const tw::TScheduleItem& i = *s.items[0];
       EXPECT_TRUE(i.WeeklyEnabled);
       EXPECT_EQ(Clock(i.WeeklyStartTime), "07:30");
       // The days are listed from Monday, so mon,wed,fri must set positions 0, 2 and 4 and leave
       // the other four false.
       EXPECT_EQ(
           (std::vector<bool>{i.WeeklyMonday, i.WeeklyTuesday, i.WeeklyWednesday, i.WeeklyThursday,
                              i.WeeklyFriday, i.WeeklySaturday, i.WeeklySunday}),
           (std::vector<bool>{true, false, true, false, true, false, false}));
     }},
    {"monthly 31 23:59", "  1. monthly on day 31 at 23:59\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       EXPECT_TRUE(s.items[0]->MonthlyEnabled);
       // 31 is the highest day taken; 32 is among the refused requests further down.
       EXPECT_EQ(s.items[0]->MonthlyStartDay, 31);
       EXPECT_EQ(Clock(s.items[0]->MonthlyStartTime), "23:59");
     }},
    // A future one-time run is also the next run, to the minute.
    {"once 2099-01-02 03:04", "Next run: 2099-01-02 03:04 (local time)\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       EXPECT_TRUE(s.items[0]->OneTimeEnabled);
       // The day and the time are stored in separate fields. DateOf reduces the first to its date,
       // so a time of day kept in it would not matter here.
       EXPECT_EQ(tw::DateOf(s.items[0]->OneTimeStartDay), tw::EncodeDateTime(2099, 1, 2));
       EXPECT_EQ(Clock(s.items[0]->OneTimeStartTime), "03:04");
     }},
    {"every 15 minutes", "  1. every 15 minutes\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       EXPECT_TRUE(s.items[0]->IntervalEnabled());
       EXPECT_EQ(s.items[0]->Interval, 15);
       EXPECT_EQ(s.items[0]->IntervalType, tw::itMinutes);
     }},
    {"every 90 s", "  1. every 90 seconds\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       // The number and unit are kept as given: 90 seconds does not become a minute and a half.
       EXPECT_EQ(s.items[0]->Interval, 90);
       EXPECT_EQ(s.items[0]->IntervalType, tw::itSeconds);
     }},
    {"every 1 HOURS", "  1. every 1 hour\n",
     [](const StoredSchedule& s) {
       ASSERT_EQ(s.items.size(), 1u);
       EXPECT_EQ(s.items[0]->IntervalType, tw::itHours);
     }},
    // An event sets its trigger and adds no timed schedule.
    {"on Startup", "  on startup\n",
     [](const StoredSchedule& s) {
       EXPECT_TRUE(s.events.OnStartup);
       EXPECT_FALSE(s.events.OnShutdown || s.events.OnLogoff || s.events.OnInsertion);
       // The list still holds one item, but an empty one, so the item count alone does not tell
       // whether a profile has a timed schedule.
       ASSERT_EQ(s.items.size(), 1u);
       EXPECT_FALSE(s.items[0]->Scheduled());
     }},
};

// Each case also shows that the empty item of an unscheduled profile is
// replaced, not kept beside the new one.
TEST(ProfileTool, EachScheduleFormIsStoredAsTheSchedulerReadsItAndShownInWords) {
  // Every row gets its own configuration folder and profile. With a shared one, the items of
  // earlier rows would add up, and both the "1." in the shown lines and the expected count of one
  // would be wrong.
  for (const ScheduleCase& c : kScheduleCases) {
    SCOPED_TRACE(c.spec);
    tw::test::ScopedConfigDir config;
    const std::string id = NewProfile("Nightly");
    Result added = Tool(std::string("--schedule Nightly ") + c.spec);
    EXPECT_EQ(added.code, 0) << added.out;
    EXPECT_EQ(added.out, "");
    Result shown = Tool("--show-schedule Nightly");
    EXPECT_EQ(shown.code, 0);
    EXPECT_NE(shown.out.find(c.shown), std::string::npos) << shown.out;
    c.check(LoadSchedule(config, id));
  }
}

TEST(ProfileTool, SchedulesAreAddedAndRemovedByTheNumbersShown) {
  tw::test::ScopedConfigDir config;
  const std::string id = NewProfile("Nightly");
  ASSERT_EQ(Tool("--schedule Nightly daily 09:00").code, 0);
  ASSERT_EQ(Tool("--schedule Nightly every 15 minutes").code, 0);
  ASSERT_EQ(Tool("--schedule Nightly weekly sun 18:00").code, 0);
  ASSERT_EQ(Tool("--schedule Nightly on shutdown").code, 0);
  ASSERT_EQ(Tool("--schedule Nightly on logoff").code, 0);
  // Five requests leave three items, because the two events are stored as flags outside the list.
  EXPECT_EQ(LoadSchedule(config, id).items.size(), 3u);

  // Takes out the interval. The weekly item moves up from 3 to 2, so numbers read before a removal
  // may point to another item after it.
  ASSERT_EQ(Tool("--unschedule Nightly 2").code, 0);
  ASSERT_EQ(Tool("--unschedule Nightly on shutdown").code, 0);
  Result shown = Tool("--show-schedule Nightly");
  // The text is cut before "Next run:" because that line depends on the moment the test runs.
  EXPECT_EQ(shown.out.substr(0, shown.out.find("Next run:")),
            "Schedule of \"Nightly\":\n"
            "  1. daily at 09:00\n"
            "  2. weekly on sun at 18:00\n"
            "  on logoff\n");
  // Whichever of the two comes first, at its time of day.
  const std::string next = shown.out.substr(shown.out.find("Next run:"));
  EXPECT_TRUE(next.ends_with(" 09:00 (local time)\n") || next.ends_with(" 18:00 (local time)\n"))
      << next;

  ASSERT_EQ(Tool("--unschedule Nightly all").code, 0);
  const StoredSchedule none = LoadSchedule(config, id);
  // "all" clears the events as well as the items. One empty item stays in the file, yet
  // --show-schedule reports no schedule items.
  ASSERT_EQ(none.items.size(), 1u);
  EXPECT_FALSE(none.items[0]->Scheduled());
  EXPECT_FALSE(none.events.OnLogoff);
  EXPECT_EQ(Tool("--show-schedule Nightly").out,
            "Schedule of \"Nightly\":\n  no schedule items\nNext run: none by time\n");
}

TEST(ProfileTool, BadScheduleRequestsAreNamedAndLeaveTheScheduleFileAsItWas) {
  tw::test::ScopedConfigDir config;
  const std::string id = NewProfile("Nightly");
  ASSERT_EQ(Tool("--schedule Nightly daily 09:00").code, 0);
  const std::string file = tw::TScheduleFile::FileName(config.path(), id);
  const std::string before = tw::test::ReadAll(file);
  // If nothing had been read here, the comparisons below would prove little.
  ASSERT_FALSE(before.empty());
  // Code 2 stands for a request that cannot be understood or carried out, 5 for an unknown
  // profile. The profile has exactly one item and numbering starts at 1, so both 0 and 2 name no
  // item.
  const struct {
    const char* args;
    int code;
    const char* message;
  } kBad[] = {
      {"--schedule Nightly weekly mon,xyz 10:00", 2, "unknown day \"xyz\""},
      {"--schedule Nightly daily 25:00", 2, "\"25:00\" is not a time of day"},
      {"--schedule Nightly daily 9:5", 2, "\"9:5\" is not a time of day"},
      {"--schedule Nightly monthly 32 10:00", 2, "\"32\" is not a day of the month"},
      {"--schedule Nightly every 0 minutes", 2, "\"0\" is not an interval"},
      {"--schedule Nightly every -5 minutes", 2, "\"-5\" is not an interval"},
      {"--schedule Nightly every 5 fortnights", 2, "unknown unit \"fortnights\""},
      {"--schedule Nightly once 2027-02-30 10:00", 2, "\"2027-02-30\" is not a date"},
      {"--schedule Nightly once 2001-01-01 10:00", 2, "is in the past"},
      {"--schedule Nightly on lunch", 2, "unknown event \"lunch\""},
      {"--schedule Nightly hourly", 2, "unknown schedule \"hourly\""},
      {"--schedule Nightly daily", 2, "expected \"daily HH:MM\""},
      {"--schedule Nightly", 2, "usage:"},
      {"--unschedule Nightly", 2, "usage:"},
      {"--unschedule Nightly 2", 2, "no schedule item \"2\""},
      {"--unschedule Nightly 0", 2, "no schedule item \"0\""},
      {"--unschedule Nightly on lunch", 2, "unknown event \"lunch\""},
      {"--show-schedule Nightly extra", 2, "usage:"},
      {"--schedule Nobody daily 10:00", 5, "no profile named \"Nobody\""},
      {"--show-schedule Nobody", 5, "no profile named \"Nobody\""},
  };
  for (const auto& bad : kBad) {
    SCOPED_TRACE(bad.args);
    Result r = Tool(bad.args);
    EXPECT_EQ(r.code, bad.code) << r.out;
    EXPECT_NE(r.out.find(bad.message), std::string::npos) << r.out;
    // Compared after each request rather than once at the end, so the trace names the one that
    // changed the file.
    EXPECT_EQ(tw::test::ReadAll(file), before);
  }
}

// Three failures are told apart: 5 for an unknown profile, 2 for a setting without "=" or without
// a key before it, and 1 for a key the profile does not have.
TEST(ProfileTool, BadRequestsFailWithTheirOwnCodes) {
  tw::test::ScopedConfigDir config;
  ASSERT_EQ(Tool("--new Nightly --local /tmp/tw-src --remote /in --host 127.0.0.1").code, 0);
  EXPECT_EQ(Tool("--set Unknown DeleteLocal=1").code, 5);
  EXPECT_EQ(Tool("--get Unknown").code, 5);
  EXPECT_EQ(Tool("--set Nightly DeleteLocal").code, 2);
  EXPECT_EQ(Tool("--set Nightly =1").code, 2);
  Result missing = Tool("--get Nightly NoSuchKey");
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("no key \"NoSuchKey\""), std::string::npos) << missing.out;
}

// A scheduler that only notes which profiles it was told about.
class ProfileListener : public tw::IScheduleControl {
 public:
  void AddUpdateProfile(const std::string& AID) override { Add("update " + AID); }
  void DeleteProfile(const std::string& AID) override { Add("delete " + AID); }
  void GetScheduleInfo(const std::string&) override {}
  void GUIExit(bool, bool) override {}
  void SetDebugMode(bool) override {}
  // Returns as soon as n calls are noted, or after five seconds with those that came, so a missing
  // call shows as a failed comparison and not as a hang. The copy is made under the lock, and
  // further calls already noted are included.
  std::vector<std::string> Heard(size_t n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return heard_.size() >= n; });
    return heard_;
  }

 private:
  void Add(std::string what) {
    std::lock_guard<std::mutex> g(m_);
    heard_.push_back(std::move(what));
    cv_.notify_all();
  }
  // Guards heard_, so calls may be noted on another thread while the test waits in Heard.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> heard_;
};

TEST(ProfileTool, ARunningSchedulerHearsOfEveryProfileTheToolWrites) {
  tw::test::ScopedConfigDir config;
  tw::test::TempDir runtime;
  // Set before the server starts and before the tool runs, so that both work with the same private
  // runtime folder.
  tw::test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
  ProfileListener scheduler;
  // Declared after the listener it refers to, and therefore destroyed before it.
  tw::TScheduleServiceServer server(scheduler);
  ASSERT_TRUE(server.Start()) << server.LastError();

  Result made = Tool("--new Nightly --local /tmp/tw-src --remote /in --host 127.0.0.1");
  ASSERT_EQ(made.code, 0) << made.out;
  // Four characters of identifier and a line break.
  ASSERT_EQ(made.out.size(), 5u) << "the identifier alone, nothing about the scheduler: "
                                 << made.out;
  const std::string id = made.out.substr(0, 4);
  // Reading changes nothing the scheduler must know: a call from these
  // would come second.
  ASSERT_EQ(Tool("--get Nightly DeleteLocal").code, 0);
  ASSERT_EQ(Tool("--list").code, 0);
  ASSERT_EQ(Tool("--set Nightly DeleteLocal=1").code, 0);
  EXPECT_EQ(scheduler.Heard(2), (std::vector<std::string>{"update " + id, "update " + id}));
}

TEST(ProfileTool, ARunningSchedulerHearsOfEveryScheduleTheToolWrites) {
  tw::test::ScopedConfigDir config;
  tw::test::TempDir runtime;
  tw::test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
  // Created before the server starts, so this write is not among the calls heard.
  const std::string id = NewProfile("Nightly");
  ProfileListener scheduler;
  tw::TScheduleServiceServer server(scheduler);
  ASSERT_TRUE(server.Start()) << server.LastError();

  // Showing and refused input write nothing: a call from these would come
  // before the last one.
  ASSERT_EQ(Tool("--schedule Nightly every 15 minutes").code, 0);
  ASSERT_EQ(Tool("--show-schedule Nightly").code, 0);
  ASSERT_EQ(Tool("--schedule Nightly daily 25:00").code, 2);
  // The startup event was never set, yet removing it succeeds and is reported, which makes it the
  // second of the two expected calls.
  ASSERT_EQ(Tool("--unschedule Nightly on startup").code, 0);
  EXPECT_EQ(scheduler.Heard(2), (std::vector<std::string>{"update " + id, "update " + id}));
}

}  // namespace
