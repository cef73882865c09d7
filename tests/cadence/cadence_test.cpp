// The scheduler against a clock that moves only when the test says so, with
// due times from a table and runners that are small stand-in programs, so
// every case is exact and quick.
#include "cadence/cadence.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/schedule_item.h"
#include "core/str_utils.h"
#include "engine/gui_response.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sys_error.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::ReadAll;
using test::ScopedConfigDir;
using test::ScopedEnv;
using test::TempDir;
using test::WriteAll;

// Drives the scheduler through hooks: a manual clock, a table of due times per profile, a choice
// of program to run as the runner, and a recorder for its notices. A typical test saves profiles
// and fills the table, starts the scheduler, moves the clock, lets the scheduler settle and
// compares the list of started runners. Notices arrive while the test thread is reading, so one
// mutex guards them. Times are fractions of a day, hence this constant. A few tests use real time
// instead, where file changes or the system clock are the subject.
constexpr TDateTime kSecond = 1.0 / 86400.0;
// Before the real time of any test run: profiles that never ran carry the
// real time as their last sync, which is then after the clock's "now" and
// hides nothing as missed.
const TDateTime kBase = EncodeDateTime(2020, 1, 6, 10, 0, 0);

// Test times are seconds from the base and may be negative, as in the test that sets the clock
// back.
TDateTime At(double seconds) {
  return kBase + seconds * kSecond;
}

// Allows one millisecond, far tighter than the name suggests. Exact comparison would fail on the
// rounding of day fractions.
bool SameSecond(TDateTime a, TDateTime b) {
  return std::abs(a - b) < 0.001 * kSecond;
}

// Polls every 10 ms for results that come from other threads or processes. It returns as soon as
// the condition holds and gives false after the timeout, so callers must check the result.
template <typename Pred>
bool Eventually(Pred done, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class CadenceTest : public ::testing::Test {
 protected:
  void SetUp() override { TConfig::GetInstance()->Load(); }
  void TearDown() override {
    // The scheduler is stopped before the configuration goes, since it may still be working with
    // it. The check covers tests that already reset the pointer or failed before making one.
    if (cadence) cadence->Stop();
    cadence.reset();
    TConfig::DeleteInstance();
  }

  // Saves to disk without telling the scheduler. Using an existing id rewrites that profile, which
  // tests rely on to simulate an edit; the edit callback runs before the save.
  void AddProfile(const std::string& id, const std::string& name,
                  const std::function<void(TProfile&)>& edit = nullptr) {
    TProfile p;
    p.ID = id;
    p.Name = name;
    if (edit) edit(p);
    ASSERT_TRUE(p.Save());
  }

  TCadenceOptions Options() {
    TCadenceOptions o;
    o.clock = clock;
    // The first listed time at or after the check time.
    o.next_due = [this](TProfile& p, TDateTime check) -> TDateTime {
      // The half millisecond absorbs rounding. With ticks 3 and 6, a check at 3.0003 still gives
      // 3, while a check at 3.001 gives 6. A profile without ticks gets 0, meaning not due.
      for (double s : ticks[p.ID])
        if (At(s) >= check - 0.0005 * kSecond) return At(s);
      return 0;
    };
    o.start_runner = [this](const TProfile& p, TProcess& process, std::string* error) {
      // Asking count first keeps the lookup from adding an entry for each profile that is started.
      // A refused start runs a path that does not exist, so the error text is a genuine system
      // message.
      if (refuse_start.count(p.ID) && refuse_start[p.ID]) {
        *error = SysErrorMessage(process.Start({"/nonexistent/runnel"}));
        return false;
      }
      // Without an entry the runner is a program that ends at once with success, so only tests
      // about long or special runs need to name one.
      auto it = runner.find(p.ID);
      const int rc =
          process.Start(it == runner.end() ? std::vector<std::string>{"/bin/true"} : it->second);
      if (rc != 0) *error = SysErrorMessage(rc);
      return rc == 0;
    };
    o.on_notice = [this](const TCadenceNotice& n) {
      // Taken for each notice because the test thread reads the same list while the scheduler
      // runs.
      std::lock_guard<std::mutex> lock(mutex);
      notices.push_back(n);
    };
    return o;
  }

  void Start(TCadenceOptions o) {
    cadence = std::make_unique<TCadence>(std::move(o));
    ASSERT_TRUE(cadence->Start()) << cadence->LastError();
    // Lets the first round finish, so due times and any catch-up starts can be checked as soon as
    // this returns.
    cadence->Settle();
  }
  void Start() { Start(Options()); }

  // Moves the clock and lets the scheduler act on it.
  void AdvanceTo(double seconds) {
    // The order matters: settling before the clock moves would leave the new time unhandled when
    // the test looks.
    clock->Set(At(seconds));
    cadence->Settle();
  }

  // Returns a copy made under the lock, so callers can walk it while more notices arrive.
  std::vector<TCadenceNotice> Of(TCadenceNotice::TKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<TCadenceNotice> out;
    for (const auto& n : notices)
      if (n.Kind == kind) out.push_back(n);
    return out;
  }
  // "id@seconds" (or "id@event") for every runner started, in order.
  std::vector<std::string> Started() {
    std::vector<std::string> out;
    // Due is the tick that caused the start, not the moment of starting: a tick at 1 noticed at
    // 4.5 reads "1001@1". Rounding turns a value like 2.9999 back into 3.
    for (const auto& n : Of(TCadenceNotice::RunnerStarted))
      out.push_back(
          n.ID + "@" +
          (n.Due == 0 ? "event" : std::to_string(std::lround((n.Due - kBase) / kSecond))));
    return out;
  }
  void WaitRunnersEnded() {
    ASSERT_TRUE(Eventually([&] {
      return Of(TCadenceNotice::RunnerEnded).size() == Of(TCadenceNotice::RunnerStarted).size();
    }));
  }
  std::string SchedulerLog() {
    return DecodeTextFile(ReadAll(TConfig::GetInstance()->LogFolder() + "TidewellScheduler.log"));
  }

  ScopedConfigDir config;
  TempDir runtime;
  // Declared after the folder it points to. The private runtime folder keeps the test's scheduler
  // apart from one the user may really be running.
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path()};
  std::shared_ptr<TManualClock> clock = std::make_shared<TManualClock>(kBase);
  std::map<std::string, std::vector<double>> ticks;
  std::map<std::string, std::vector<std::string>> runner;
  // Atomic because the test flips the flag while the scheduler may read it. Entries are added
  // before the start, so the map itself does not change during the run.
  std::map<std::string, std::atomic<bool>> refuse_start;
  std::mutex mutex;
  std::vector<TCadenceNotice> notices;
  // Declared last so that it is destroyed first: the hooks given to the scheduler use the members
  // above.
  std::unique_ptr<TCadence> cadence;
};

TEST_F(CadenceTest, ProfilesStartInDueOrderAndNothingBeforeItsTime) {
  AddProfile("1001", "A");
  AddProfile("1002", "B");
  AddProfile("1003", "Unscheduled");
  ticks["1001"] = {3, 6, 9};
  ticks["1002"] = {2, 4, 6};
  Start();
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(3)));
  EXPECT_TRUE(SameSecond(cadence->DueTime("1002"), At(2)));
  EXPECT_EQ(cadence->DueTime("1003"), 0);

  // 1.99 checks that nothing starts just before 2, and 5 is a time with no tick. Waiting for each
  // runner to end keeps the next tick from being skipped as still running.
  for (double s : {1.0, 1.99, 2.0, 3.0, 4.0, 5.0, 6.0}) {
    AdvanceTo(s);
    WaitRunnersEnded();
  }
  EXPECT_EQ(Started(),
            (std::vector<std::string>{"1002@2", "1001@3", "1002@4", "1001@6", "1002@6"}));
  // Past its last listed time a profile is due no more.
  AdvanceTo(7);
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(9)));
  EXPECT_EQ(cadence->DueTime("1002"), 0);
}

TEST_F(CadenceTest, ALateWakeUpFiresEachProfileOnceNotOncePerMissedTick) {
  AddProfile("1001", "A");
  ticks["1001"] = {1, 2, 3, 4, 5, 10};
  Start();
  // The tick at 1 fires late and those at 2, 3 and 4 are folded into it. The next due time is
  // counted from 4.5, which gives 5.
  AdvanceTo(4.5);  // asleep from 0 to 4.5
  WaitRunnersEnded();
  EXPECT_EQ(Started(), (std::vector<std::string>{"1001@1"}));
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(5)));
}

TEST_F(CadenceTest, AProfileStillRunningIsSkippedAndWarnedOnceAfterItsSkipAllowance) {
  // With an allowance of 2, the ticks at 2 and 3 are skipped silently, the tick at 4 brings the
  // warning and the one at 5 adds none. That makes four skips and one warning.
  AddProfile("1001", "Slow", [](TProfile& p) { p.ScheduleJobSkipTimes = 2; });
  ticks["1001"] = {1, 2, 3, 4, 5};
  runner["1001"] = {"/bin/sleep", "30"};
  Start();
  AdvanceTo(1);
  ASSERT_EQ(Started().size(), 1u);
  // Kept for the end of the test, which checks that stopping has ended this very process, though
  // it would sleep for 30 seconds.
  const TProcessId pid = Of(TCadenceNotice::RunnerStarted)[0].Pid;

  AdvanceTo(2);
  AdvanceTo(3);
  EXPECT_EQ(SchedulerLog().find("Warning"), std::string::npos) << "two skips are allowed";
  AdvanceTo(4);
  AdvanceTo(5);
  EXPECT_EQ(Started().size(), 1u) << "never a second runner of one profile";
  EXPECT_EQ(Of(TCadenceNotice::Skipped).size(), 4u);
  const std::string log = SchedulerLog();
  const size_t warning = log.find("Warning: profile \"Slow\" (1001) was still running at 3 due");
  EXPECT_NE(warning, std::string::npos) << log;
  EXPECT_EQ(log.find("Warning", warning + 1), std::string::npos) << "once per streak";

  cadence->Stop();
  EXPECT_FALSE(ProcessAlive(pid)) << "stopping leaves no runner behind";
}

TEST_F(CadenceTest, AProfileRunningElsewhereIsSkipped) {
  AddProfile("1001", "A");
  ticks["1001"] = {1, 2};
  // A runner started by the window holds the profile's running marker.
  TFileLock marker(TConfig::GetInstance()->TrackingPath() + "1001.running");
  ASSERT_TRUE(marker.Lock(true, false));
  Start();
  AdvanceTo(1);
  EXPECT_TRUE(Started().empty());
  EXPECT_EQ(Of(TCadenceNotice::Skipped).size(), 1u);
  // Freeing the marker does not bring back the tick at 1; the profile simply runs at its next one.
  marker.Unlock();
  AdvanceTo(2);
  EXPECT_EQ(Started(), (std::vector<std::string>{"1001@2"}));
}

TEST_F(CadenceTest, DueTimesMissedWhileNotRunningRunOnceAtStart) {
  struct Case {
    const char* what;
    double last_sync;  // seconds from the base, local time
    std::vector<std::string> started;
  };
  // The clock starts at 10. A last sync at 1 leaves 3, 6 and 9 missed, and one run stands for them
  // all, carrying the first. After a sync at 9.5 the next tick is 12, so nothing was missed.
  const Case cases[] = {
      {"three ticks missed since the last sync", 1, {"1001@3"}},
      {"the last sync came after the last tick", 9.5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(mutex);
      notices.clear();
    }
    AddProfile("1001", "A");
    {
      TIniFileEx ini(TConfig::GetInstance()->ProfilesFolder() + "1001.profile");
      // The file keeps the last sync in UTC while the ticks are local time; without the conversion
      // the result would shift with the machine's time zone.
      TProfile::WriteLastSync(ini, "1001", LocalToUTC(At(c.last_sync)));
      ASSERT_TRUE(ini.UpdateFile());
    }
    ticks["1001"] = {3, 6, 9, 12};
    clock->Set(At(10));
    Start();
    WaitRunnersEnded();
    EXPECT_EQ(Started(), c.started);
    EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(12)));
    // The old scheduler must be down before the next row clears the notices and rewrites the
    // profile, or it could react to both.
    cadence->Stop();
  }
}

TEST_F(CadenceTest, ARunnerThatCannotStartIsLoggedAndTriedAgainAtTheNextDueTime) {
  AddProfile("1001", "A");
  AddProfile("1002", "B");
  ticks["1001"] = {1, 3};
  ticks["1002"] = {1, 2};
  refuse_start["1001"] = true;
  Start();
  AdvanceTo(1);
  WaitRunnersEnded();
  ASSERT_EQ(Of(TCadenceNotice::StartFailed).size(), 1u);
  EXPECT_EQ(Started(), (std::vector<std::string>{"1002@1"})) << "others are not held up";
  EXPECT_NE(SchedulerLog().find("The runner of profile \"A\" (1001) cannot start"),
            std::string::npos);
  // The failed start uses up its tick: the profile moves on to 3 and is not retried at once.
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(3)));

  refuse_start["1001"] = false;
  AdvanceTo(2);
  AdvanceTo(3);
  WaitRunnersEnded();
  EXPECT_EQ(Started(), (std::vector<std::string>{"1002@1", "1002@2", "1001@3"}));
}

TEST_F(CadenceTest, ADamagedScheduleFileLoadsWhatItCanAndTheOthersRunOn) {
  AddProfile("1001", "Damaged");
  AddProfile("1002", "Fine");
  static const char kGarbage[] = "\xff\xfe[\0x\0\n\0\x01\x02 garbage";
  // The length is given explicitly because the text contains zero bytes; built from the pointer
  // alone, the string would end at the first of them.
  WriteAll(TConfig::GetInstance()->ScheduleFolder() + "1001.schedule",
           std::string(kGarbage, sizeof kGarbage - 1));
  // The profile's due times come from its schedule items: it must still
  // have its one unscheduled item.
  TCadenceOptions o = Options();
  o.next_due = [](TProfile& p, TDateTime check) -> TDateTime {
    if (p.ScheduleItems.size() != 1 || p.ScheduleItems[0]->Scheduled()) return 0;
    // Gives one due time, at 1, to the intact profile. After that check the answer is 0, so it
    // cannot start twice.
    return p.ID == "1002" && check <= At(1) ? At(1) : 0;
  };
  Start(std::move(o));
  AdvanceTo(1);
  WaitRunnersEnded();
  EXPECT_EQ(Started(), (std::vector<std::string>{"1002@1"}));
  // The damaged profile counts as loaded as well: a bad schedule file does not drop the profile.
  EXPECT_EQ(Of(TCadenceNotice::Loaded).size(), 2u);
}

TEST_F(CadenceTest, ProfilesChangedOnDiskAreReadAgainAndAnUnchangedScheduleKeepsItsDueTime) {
  // Due times from the interval anchor of the profile's own item, which is
  // set when the schedule file is read.
  auto edit = [](int interval) {
    return [interval](TProfile& p) {
      p.ScheduleItems[0]->IntervalType = itSeconds;
      p.ScheduleItems[0]->Interval = interval;
      p.ScheduleItems[0]->SetIntervalEnabled(true);
    };
  };
  AddProfile("1001", "A", edit(600));
  TCadenceOptions o = Options();
  o.next_due = [](TProfile& p, TDateTime) -> TDateTime {
    const TScheduleItem& item = *p.ScheduleItems[0];
    // The anchor is taken when the item is read, so a due time that stays exactly equal shows that
    // the schedule was not read again.
    return item.IntervalEnabled() ? item.LastMinuteInterval + item.Interval * kSecond : 0;
  };
  Start(std::move(o));
  const TDateTime first = cadence->DueTime("1001");
  ASSERT_NE(first, 0);
  auto loads = [&] { return Of(TCadenceNotice::Loaded).size(); };

  // A later reading would take a later anchor.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    // What a run writes at its end: the summary, not the schedule.
    TIniFileEx ini(TConfig::GetInstance()->ProfilesFolder() + "1001.profile");
    ini.WriteString("1001", "lastSyncSummary6", "Total 3");
    ASSERT_TRUE(ini.UpdateFile());
  }
  // One load from the start and one for the changed file. Waiting for the second makes the next
  // check meaningful, because the change has then been handled.
  ASSERT_TRUE(Eventually([&] { return loads() == 2; }));
  EXPECT_EQ(cadence->DueTime("1001"), first);

  AddProfile("1001", "A", edit(1200));
  // Going from 600 to 1200 seconds moves the due time by at least 600. The limit of 500 leaves
  // room for rounding yet cannot be met by the old schedule.
  ASSERT_TRUE(Eventually([&] { return cadence->DueTime("1001") > first + 500 * kSecond; }));

  AddProfile("1002", "New", edit(60));
  ASSERT_TRUE(Eventually([&] { return cadence->DueTime("1002") != 0; }));

  ASSERT_TRUE(DeleteFile(TConfig::GetInstance()->ProfilesFolder() + "1001.profile"));
  ASSERT_TRUE(Eventually([&] { return !Of(TCadenceNotice::Removed).empty(); }));
  EXPECT_EQ(cadence->DueTime("1001"), 0);
}

TEST_F(CadenceTest, RemoteCallsReadAProfileAgainOrForgetIt) {
  AddProfile("1001", "A");
  ticks["1001"] = {5};
  TCadenceOptions o = Options();
  // With folder watching off, only the explicit calls below can make the scheduler notice a
  // change.
  o.watch_folders = false;
  Start(std::move(o));
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(5)));

  ticks["1001"] = {3};
  // The edited flag changes the saved schedule, so the call has something new to read. The table
  // already says 3, but the due time moves from 5 only when it is worked out again.
  AddProfile("1001", "A", [](TProfile& p) { p.ScheduleOnLogoff = true; });
  cadence->AddUpdateProfile("1001");
  cadence->Settle();
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(3))) << "a changed schedule file is read";

  cadence->DeleteProfile("1001");
  cadence->Settle();
  EXPECT_EQ(cadence->DueTime("1001"), 0);
  // Passes the time at which the profile would have run, to show that forgetting it also cancels
  // its start.
  AdvanceTo(3);
  EXPECT_TRUE(Started().empty());
}

TEST_F(CadenceTest, TheClockSetBackBringsEarlierTimesAndAJumpForwardFiresOnce) {
  AddProfile("1001", "A");
  for (int s = -100; s <= 100; s += 10) ticks["1001"].push_back(s);
  clock->Set(At(5));
  Start();
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(10)));
  // Set back to -35, the waiting time of 10 is replaced by -30, the first tick from there on.
  // Moving the clock back starts nothing by itself.
  AdvanceTo(-35);
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(-30)));
  EXPECT_TRUE(Started().empty());
  // The jump passes the ticks from -30 to 40, yet there is a single start, labelled with the
  // earliest. The next tick after 47 is 50.
  AdvanceTo(47);
  WaitRunnersEnded();
  EXPECT_EQ(Started(), (std::vector<std::string>{"1001@-30"}));
  EXPECT_TRUE(SameSecond(cadence->DueTime("1001"), At(50)));
}

TEST_F(CadenceTest, EventTriggersRunTheMarkedProfilesOnce) {
  AddProfile("1001", "Inserted", [](TProfile& p) { p.ScheduleOnInsertion = true; });
  AddProfile("1002", "Started", [](TProfile& p) { p.ScheduleOnStartup = true; });
  AddProfile("1003", "Plain");
  TCadenceOptions o = Options();
  // Tells the scheduler that it may treat this start as a start-up of the machine; only the
  // profile marked for start-up reacts.
  o.startup_event = true;
  Start(std::move(o));
  cadence->Settle();
  WaitRunnersEnded();
  EXPECT_EQ(Started(), (std::vector<std::string>{"1002@event"}));

  cadence->FireEvent(ceInsertion);
  cadence->Settle();
  WaitRunnersEnded();
  EXPECT_EQ(Started(), (std::vector<std::string>{"1002@event", "1001@event"}));

  // The machine did not start again: a restarted scheduler is no start-up.
  cadence->Stop();
  cadence.reset();
  o = Options();
  o.startup_event = true;
  Start(std::move(o));
  cadence->Settle();
  // Still the two earlier starts, although the option was set again for the new scheduler.
  EXPECT_EQ(Started().size(), 2u);
}

TEST_F(CadenceTest, StoppingRunsTheSessionEndProfilesFirstAndLeavesNoRunnerBehind) {
  struct Case {
    TStopCause cause;
    bool logoff_ran, shutdown_ran;
  };
  // An unknown cause runs both kinds of session-end profile, a known one only its own kind, and no
  // cause runs neither.
  const Case cases[] = {{scUnknown, true, true},
                        {scLogoff, true, false},
                        {scShutdown, false, true},
                        {scNone, false, false}};
  TempDir marks;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    AddProfile("1001", "LogOff", [](TProfile& p) { p.ScheduleOnLogoff = true; });
    AddProfile("1002", "ShutDown", [](TProfile& p) { p.ScheduleOnShutdown = true; });
    AddProfile("1003", "Busy");
    ticks["1003"] = {1};
    // An event run that takes a moment: stopping must wait for its end.
    for (const char* id : {"1001", "1002"}) {
      // Removes the mark of the previous row, which would otherwise pass for a run in this one.
      DeleteFile(marks.file(id));
      runner[id] = {"/bin/sh", "-c", std::string("sleep 0.3; touch ") + marks.file(id)};
    }
    runner["1003"] = {"/bin/sleep", "30"};
    TCadenceOptions o = Options();
    o.classify_stop = [&c] { return c.cause; };
    Start(std::move(o));
    AdvanceTo(1);
    // Before stopping, only the busy profile has run; the session-end profiles must wait for Stop.
    ASSERT_EQ(Started().size(), 1u);
    const TProcessId busy = Of(TCadenceNotice::RunnerStarted)[0].Pid;

    cadence->Stop();
    // The mark is written at the end of the 0.3 second run, so its presence right after Stop shows
    // that Stop waited and did not cut the run short.
    EXPECT_EQ(FileExists(marks.file("1001")), c.logoff_ran);
    EXPECT_EQ(FileExists(marks.file("1002")), c.shutdown_ran);
    EXPECT_FALSE(ProcessAlive(busy));
    for (const auto& n : Of(TCadenceNotice::RunnerStarted)) EXPECT_FALSE(ProcessAlive(n.Pid));
    cadence.reset();
    // Back to the base, so that the busy profile's tick at 1 lies ahead again for the next row.
    clock->Set(kBase);
    std::lock_guard<std::mutex> lock(mutex);
    notices.clear();
  }
}

TEST_F(CadenceTest, StoppingWaitsForSessionEndRunsOnlyAsLongAsAllowed) {
  AddProfile("1001", "Endless", [](TProfile& p) { p.ScheduleOnShutdown = true; });
  runner["1001"] = {"/bin/sleep", "30"};
  TCadenceOptions o = Options();
  o.event_runs_wait_ms = 300;
  o.runner_stop_wait_ms = 2000;
  Start(std::move(o));
  const auto begin = std::chrono::steady_clock::now();
  cadence->Stop();
  // The allowed waits are 300 ms for the event run and 2000 ms for ending it, 2.3 seconds
  // together, which stays under this limit though the runner would sleep for 30.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
  ASSERT_EQ(Started().size(), 1u);
  EXPECT_FALSE(ProcessAlive(Of(TCadenceNotice::RunnerStarted)[0].Pid));
}

TEST_F(CadenceTest, ASecondSchedulerOfTheSameUserRefusesToStart) {
  Start();
  TCadence second(Options());
  EXPECT_FALSE(second.Start());
  EXPECT_NE(second.LastError().find("already running"), std::string::npos) << second.LastError();
  cadence->Stop();
  // The refusal lasts only as long as the first scheduler runs, and the refused object can be
  // started again.
  EXPECT_TRUE(second.Start()) << second.LastError();
}

TEST_F(CadenceTest, ScheduleInformationReachesTheWindowWhenAskedAndWhileItIsThere) {
  TempDir sockets;
  TGUIResponseServer window;
  std::mutex m;
  std::vector<TGUIUpdater> got;
  window.OnUpdate = [&](TGUIUpdater* u) {
    std::lock_guard<std::mutex> lock(m);
    // The update is copied before it is removed from the pending list, so the checks do not depend
    // on the original staying alive.
    got.push_back(*u);
    window.Pending().Remove(u);
  };
  ASSERT_TRUE(window.Start(sockets.file("gui"))) << window.LastError();
  auto count = [&] {
    std::lock_guard<std::mutex> lock(m);
    return got.size();
  };

  AddProfile("1001", "A", [](TProfile& p) { p.RealtimeEnabled = true; });
  AddProfile("1002", "B");
  ticks["1001"] = {2, 4};
  TCadenceOptions o = Options();
  o.gui_channel_path = sockets.file("gui");
  Start(std::move(o));

  // An empty id asks for all profiles, so two answers come, including one for the profile that has
  // no due time.
  cadence->GetScheduleInfo("");
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got[0].UpdateType, utUpdateScheduleInfo);
    EXPECT_EQ(got[0].TaskID, "1001");
    EXPECT_TRUE(got[0].RealtimeEnabled);
    EXPECT_TRUE(SameSecond(got[0].NextSync, At(2)));
    EXPECT_EQ(got[1].TaskID, "1002");
    EXPECT_EQ(got[1].NextSync, 0);
  }

  AdvanceTo(2);  // no window attached: nothing is pushed
  cadence->GUIExit(true, false);
  AdvanceTo(4);
  // Two answers plus one push for the tick at 4. The tick at 2 passed with no window attached and
  // must not show up here.
  ASSERT_TRUE(Eventually([&] { return count() == 3; }));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(got[2].TaskID, "1001");
    EXPECT_EQ(got[2].NextSync, 0) << "its last time has fired";
  }
  cadence->GUIExit(false, false);
  // A direct question is answered even after the window has signed off; only the pushes depend on
  // its presence.
  cadence->GetScheduleInfo("1002");
  ASSERT_TRUE(Eventually([&] { return count() == 4; }));
}

TEST_F(CadenceTest, AnIntervalInMinutesOrSecondsRunsOncePerTickAndMissesNone) {
  // The profile's own schedule item decides, read from its file.
  struct Case {
    TIntervalType unit;
    int interval;
    double step_seconds;  // how far the clock moves at a time
    double span_seconds;
  };
  const Case cases[] = {
      {itMinutes, 5, 30, 21 * 60}, {itMinutes, 1, 20, 6 * 60}, {itSeconds, 2, 1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval) + (c.unit == itSeconds ? " s" : " min"));
    AddProfile("1001", "A", [&c](TProfile& p) {
      p.ScheduleItems[0]->IntervalType = c.unit;
      p.ScheduleItems[0]->Interval = c.interval;
      p.ScheduleItems[0]->SetIntervalEnabled(true);
    });
    // Starts from real time because the item's interval is counted from the moment its file was
    // read, not from the fixture's base in 2020.
    const TDateTime begin = NowLocal();
    clock->Set(begin);
    TCadenceOptions o = Options();
    // Without the table the scheduler works out due times from the schedule item itself, which is
    // what this test is about.
    o.next_due = nullptr;
    Start(std::move(o));
    for (double s = c.step_seconds; s <= c.span_seconds; s += c.step_seconds) {
      clock->Set(begin + s * kSecond);
      cadence->Settle();
      // Each run must end before the next clock step, or a tick could be skipped and spoil the
      // count.
      WaitRunnersEnded();
    }
    const double step = c.interval * (c.unit == itSeconds ? 1 : 60);
    const auto started = Of(TCadenceNotice::RunnerStarted);
    // The interval counts from the moment the file was read, within the
    // clock's first step.
    EXPECT_EQ(started.size(), static_cast<size_t>(c.span_seconds / step));
    for (size_t i = 1; i < started.size(); ++i)
      EXPECT_NEAR((started[i].Due - started[i - 1].Due) / kSecond, step, 0.01) << i;
    EXPECT_TRUE(Of(TCadenceNotice::Skipped).empty());
    cadence->Stop();
    std::lock_guard<std::mutex> lock(mutex);
    notices.clear();
  }
}

TEST(CadenceInsertionTest, OnlyFileSystemsMountedWhereRemovableMediaGoCountAsInsertions) {
  for (const char* yes : {"/media/alice/USB STICK", "/run/media/bob/disk", "/mnt/usb"})
    EXPECT_TRUE(IsRemovableMountPoint(yes)) << yes;
  // The media folders themselves do not count, only something mounted below them, and the
  // comparison respects case.
  for (const char* no : {"/", "/media", "/media/", "/home/alice/nfs", "/var/lib/docker/overlay2/x",
                         "/MEDIA/usb", "/mnt"})
    EXPECT_FALSE(IsRemovableMountPoint(no)) << no;

  TempDir dir;
  const std::string table = dir.file("mountinfo");
  const std::string root = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  WriteAll(table, root);
  TMountInsertionSource source(table);
  std::string error;
  // Opening takes note of what is mounted already; later calls report only what is new against
  // that.
  ASSERT_TRUE(source.Open(&error)) << error;
  EXPECT_TRUE(source.TakeEvents().empty()) << "what was mounted before is no insertion";
  WriteAll(table, root + "90 22 0:50 / /var/lib/docker/x rw - overlay overlay rw\n");
  EXPECT_TRUE(source.TakeEvents().empty());
  // In this table a space in a path is written as the octal escape \040; the doubled backslash is
  // C++ quoting. The earlier overlay line is gone too, and its removal must not count as an event.
  WriteAll(table, root + "91 22 8:17 / /media/alice/USB\\040STICK rw - vfat /dev/sdb1 rw\n");
  EXPECT_EQ(source.TakeEvents(), std::vector<TCadenceEvent>{ceInsertion});
}

TEST_F(CadenceTest, AWindowAskingTheSchedulerToStopReachesItsHostOnce) {
  std::atomic<int> asked{0};
  TCadenceOptions o = Options();
  o.on_stop_asked = [&] { ++asked; };
  Start(std::move(o));
  // Reports a window that is present without asking for a stop, so the host must not be called
  // yet.
  cadence->GUIExit(true, false);
  cadence->Settle();
  EXPECT_EQ(asked, 0);
  cadence->GUIExit(false, true);
  cadence->Settle();
  EXPECT_EQ(asked, 1);
  EXPECT_NE(SchedulerLog().find("The window asks the scheduler to stop"), std::string::npos);
}

TEST(CadenceSystemClockTest, ADueProfileStartsAtItsMomentOnTheSystemClock) {
  ScopedConfigDir config;
  TempDir runtime;
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path());
  TConfig::GetInstance()->Load();
  TProfile p;
  p.ID = "1001";
  p.Name = "A";
  ASSERT_TRUE(p.Save());

  // Far enough ahead for the scheduler to start up first, so the test measures a timed wake-up and
  // not a catch-up of a missed time.
  const TDateTime due = NowLocal() + 1.2 * kSecond;
  std::mutex m;
  std::condition_variable cv;
  TDateTime started_at = 0;
  TCadenceOptions o;
  o.next_due = [due](TProfile&, TDateTime check) { return check <= due ? due : TDateTime(0); };
  o.start_runner = [&](const TProfile&, TProcess& process, std::string*) {
    std::lock_guard<std::mutex> lock(m);
    // Taken before the process is launched, so the measured delay is that of the wake-up and
    // leaves out the time to start a program.
    started_at = NowLocal();
    cv.notify_all();
    return process.Start({"/bin/true"}) == 0;
  };
  TCadence cadence(std::move(o));
  ASSERT_TRUE(cadence.Start()) << cadence.LastError();
  {
    std::unique_lock<std::mutex> lock(m);
    // The condition is tested under the lock, so a start that happens before the wait begins is
    // not lost.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return started_at != 0; }));
  }
  const double late_ms = (started_at - due) * kMsPerDay;
  // Starting early would be an error even by a little: the check time would still lie before the
  // due time and the same tick could fire again.
  EXPECT_GE(late_ms, 0);
  EXPECT_LT(late_ms, 200);
  // Stopped by hand before the configuration is deleted, because this test does without the
  // fixture and its clean-up.
  cadence.Stop();
  TConfig::DeleteInstance();
}

}  // namespace
}  // namespace tw
