// Whole scheduled runs: a profile due every second on the loopback ProFTPD,
// run by the real runner, first under the scheduler with a clock the test
// moves, then under the service program (and the desktop program standing
// in for it) with the system clock until it is told to stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <thread>

#include "apps/runner_harness.h"
#include "apps/tidewell_program.h"
#include "cadence/cadence.h"
#include "cadence/schedule_service.h"
#include "core/schedule_item.h"
#include "platform/process.h"

namespace tw::test {
namespace {

constexpr TDateTime kSecond = 1.0 / 86400.0;

template <typename Pred>
bool Eventually(Pred done, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A profile due every second on ProFTPD with one file to upload, and a
// runtime folder of its own for the scheduler's lock.
struct EverySecondSetup : RunnerSetup {
  bool Init(const std::string& name, const std::string& id) {
    if (!RunnerSetup::Init(Proto::kFtp, name, id)) return false;
    TScheduleItem& item = *profile->ScheduleItems[0];
    item.IntervalType = itSeconds;
    item.Interval = 1;
    item.SetIntervalEnabled(true);
    env.PutLocal("first.txt", "one");
    return Save();
  }
  TempDir runtime;
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path()};
};

std::string SchedulerLog() {
  return ReplaceAll(
      DecodeTextFile(ReadAll(TConfig::GetInstance()->LogFolder() + "TidewellScheduler.log")),
      "\r\n", "\n");
}

std::vector<TProcessId> RunnerPids(const std::string& log) {
  std::vector<TProcessId> pids;
  static const std::regex started("Runner ([0-9]+) started");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), started);
       it != std::sregex_iterator(); ++it)
    pids.push_back(std::stoll((*it)[1]));
  return pids;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ScheduledRunsTest, AProfileDueEverySecondRunsAgainAndAgainAndIsSkippedWhileItsRunGoes) {
  EverySecondSetup setup;
  TW_INIT_RUNNER(setup, "every_second", "4711");

  auto clock = std::make_shared<TManualClock>(NowLocal());
  std::mutex mutex;
  std::vector<TCadenceNotice> notices;
  TCadenceOptions options;
  options.clock = clock;
  options.on_notice = [&](const TCadenceNotice& n) {
    std::lock_guard<std::mutex> lock(mutex);
    notices.push_back(n);
  };
  auto count = [&](TCadenceNotice::TKind kind) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(notices.begin(), notices.end(),
                         [kind](const TCadenceNotice& n) { return n.Kind == kind; });
  };
  TCadence cadence(options);
  ASSERT_TRUE(cadence.Start()) << cadence.LastError();

  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const TDateTime due = cadence.DueTime("4711");
    ASSERT_NE(due, 0) << "every second, always a next time";
    clock->Set(due);
    cadence.Settle();
    ASSERT_EQ(count(TCadenceNotice::RunnerStarted), run);
    // The run has only begun when its next second comes.
    clock->Set(due + kSecond);
    cadence.Settle();
    EXPECT_EQ(count(TCadenceNotice::RunnerStarted), run);
    EXPECT_EQ(count(TCadenceNotice::Skipped), run);
    ASSERT_TRUE(Eventually([&] { return count(TCadenceNotice::RunnerEnded) == run; }, 60000));
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(notices.back().ExitCode, 0) << ReadRunLog(setup);
    }
    setup.env.PutLocal("after_run_" + std::to_string(run) + ".txt", "more");
  }
  cadence.Stop();
  const Tree remote = ReadTree(setup.remote_fs);
  EXPECT_EQ(remote.count("first.txt"), 1u) << Show(remote);
  EXPECT_EQ(remote.count("after_run_2.txt"), 1u) << "each run did its work\n" << Show(remote);
}

// The service program, and the desktop program standing in for it; each
// told to stop by SIGTERM or by a window over the remote interface.
struct Host {
  const char* program;
  std::vector<std::string> args;
  bool stopped_by_window;
};
const Host kHosts[] = {{"tidewell-service", {}, false}, {"tidewell", {"--scheduler"}, true}};

TEST(ScheduledRunsTest, TheHostRunsAProfileEverySecondAndStopsWhenToldWithNoRunnerLeft) {
  for (const Host& host : kHosts) {
    SCOPED_TRACE(host.program);
    EverySecondSetup setup;
    TW_INIT_RUNNER(setup, "hosted_every_second", "4712");

    TempDir io;
    const std::string exe = std::string(TW_BIN_DIR) + "/" + host.program;
    const pid_t pid = SpawnProgram(exe, host.args, io.file("out"), io.file("err"));
    ASSERT_GT(pid, 0);
    const bool ran = Eventually(
        [&] {
          const std::string log = SchedulerLog();
          return Count(log, " started for ") >= 3 && Count(log, "ended with exit code 0") >= 2;
        },
        60000);
    EXPECT_TRUE(ran) << SchedulerLog() << ReadAll(io.file("err"));

    // One scheduler per user, whichever program hosts it.
    ProgramResult second = RunProgram(std::string(TW_BIN_DIR) + "/tidewell-service", {});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;

    if (host.stopped_by_window) {
      TScheduleServiceClient window;
      window.GUIExit(false, true);
      EXPECT_EQ(window.LastResult(), TScheduleCallResult::Delivered) << window.LastError();
    } else {
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    int status = 0;
    ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30000))
        << SchedulerLog();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadAll(io.file("err"));

    const std::string log = SchedulerLog();
    const std::vector<TProcessId> runners = RunnerPids(log);
    EXPECT_GE(runners.size(), 3u) << log;
    for (TProcessId runner : runners) EXPECT_FALSE(ProcessAlive(runner)) << runner;
    EXPECT_EQ(Count(log, "ended with exit code"), runners.size()) << log;
    EXPECT_NE(log.rfind("Scheduler stopped"), std::string::npos);

    // The time from a due moment to its runner's start, as the log states it.
    static const std::regex late("due [^,]+, ([0-9-]+) ms after its time");
    int64_t worst = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), late); it != std::sregex_iterator();
         ++it)
      worst = std::max<int64_t>(worst, std::stoll((*it)[1]));
    EXPECT_LT(worst, 1000) << log;
    std::printf("%s: worst start delay after the due moment: %lld ms over %zu runs\n", host.program,
                static_cast<long long>(worst), runners.size());
  }
}

}  // namespace
}  // namespace tw::test
