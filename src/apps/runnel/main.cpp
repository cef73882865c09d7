// runnel: runs one profile once and ends. The desktop program (and its
// command-line mode) starts it with the profile's identifier and the kind of
// run; it loads the profile, drives the run on its event loop, watches the
// stop request file and exits with the run's outcome.
//
// Exit codes: 0 the run succeeded; 1 items failed, folders that could not be
// listed were left out, or zip entries were refused; 2 the run stopped on an
// error before transferring (a mass deletion among them); 3 cancelled; 4 the profile is already
// running; 5 bad arguments or unknown profile.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "apps/runnel/run_console.h"
#include "apps/runnel/run_reporter.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/param_parser.h"
#include "core/profile.h"
#include "core/res.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "platform/event_loop.h"
#include "platform/locale_text.h"

using namespace tw;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitItemsFailed = 1;
constexpr int kExitRunError = 2;
constexpr int kExitCancelled = 3;
constexpr int kExitAlreadyRunning = 4;
constexpr int kExitUsage = 5;
constexpr int kStopPollMs = 200;
constexpr auto kStopWatchInterval = std::chrono::milliseconds(100);

// Ctrl-C, `systemctl stop` and `kill` ask the run to stop like the stop
// request file does, so transfers end cleanly and the log is written; a
// second signal ends the process at once.
std::atomic<int> g_stop_signals{0};

void OnStopSignal(int sig) {
  if (g_stop_signals.fetch_add(1) >= 1) {
    signal(sig, SIG_DFL);
    raise(sig);
  }
}

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// The run's thread spends long stretches away from the event loop (the
// local walk, merging a large listing, action building), so stop requests
// are watched on a thread of their own and handed to the run's flag, which
// those loops test.
class TStopWatcher {
 public:
  explicit TStopWatcher(TProfileRun& run) : run_(run), thread_([this] { Watch(); }) {}
  ~TStopWatcher() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TStopWatcher(const TStopWatcher&) = delete;
  TStopWatcher& operator=(const TStopWatcher&) = delete;

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, kStopWatchInterval, [this] { return stop_; })) {
      // Run clears an earlier request as it starts, so a signal that came
      // before is handed on again.
      if (g_stop_signals.load() > 0 && !run_.CancelRequested()) run_.RequestCancel();
      // Run deletes a stop file left from before, then enters psStarted.
      if (run_.States.Contains(psStarted) && !run_.Stopped() && run_.CheckStopFlagFile()) {
        run_.ResetStopFlagFile();
        run_.RequestCancel();
      }
    }
  }

  TProfileRun& run_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

void Usage() {
  std::fputs(
      "usage: runnel /id=<profile id> [/type=<0 preview|1 run|2 preview and run|3 command "
      "line>] [/debug=0|1] [/ent=0] [/allowdeletions=1]\n"
      "  /allowdeletions=1  this run may delete more files than the profile's mass-deletion\n"
      "                     limit (MassDeletePercent, MassDeleteMinFiles) allows\n",
      stderr);
}

int ExitCodeOf(TProfileRun& run) {
  if (run.Cancelled()) return kExitCancelled;
  if (!run.ErrorState.NoError()) return kExitRunError;
  if (run.Failed > 0) return kExitItemsFailed;
  // A preview that could not list still stops without entering the queue.
  if (run.RunningType != rtPreview && !run.States.Contains(psEndSync)) return kExitRunError;
  // Folders left out of the scan or refused zip entries: part of the work
  // was not done, which the exit code must not hide.
  if (run.Incomplete()) return kExitItemsFailed;
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  InitProcessLocale();
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(" ") + argv[i];
  TParamParser params(line);
  if (!params.Exists("id")) {
    Usage();
    return kExitUsage;
  }
  const std::string id = params.GetString("id");
  const int64_t type = params.Exists("type") ? params.GetInteger("type") : int64_t{rtRun};
  if (type < rtPreview || type > rtCommandLine) {
    std::fprintf(stderr, "runnel: unknown run type %lld\n", static_cast<long long>(type));
    return kExitUsage;
  }

  TConfig::GetInstance()->Load();
  if (params.GetInteger("debug") == 1) TDebug::GetInstance()->SetDebugMode(true);
  TRes::GetInstance();

  TRunConsole console(isatty(STDERR_FILENO) == 1);
  TProfile profile;
  profile.ID = id;
  if (!TProfile::IsValidID(id) || !profile.Load()) {
    console.Error("no profile with the identifier \"" + id + "\"");
    return kExitUsage;
  }

  TEventLoop loop;
  TChannelRunReporter reporter;
  int exit_code = kExitOk;
  {
    TProfileRun run(profile);
    run.RunningType = static_cast<TRunningType>(type);
    run.AllowMassDeletion = params.GetInteger("allowdeletions") == 1;
    run.OnProfileStateChanged = [&](TProfileState state, const std::string& message) {
      console.StateChanged(run, state, message);
      reporter.StateChanged(run, state, message);
      // psStopped may be entered by the last worker thread.
      if (state == psStopped) loop.Post([&loop] { loop.Quit(0); });
    };
    run.OnFileBegin = [&](TProfileNotify* item, int32_t, int32_t) { console.FileBegun(item); };
    run.OnFileEnd = [&](TProfileNotify* item, int32_t, int32_t) { reporter.FileEnded(run, item); };

    // Before Run: the local walk, and often the first server contact,
    // happen inside it; a signal there must stop the run cleanly.
    InstallStopSignals();
    TStopWatcher watcher(run);
    // Armed before Run: the server's side is scanned inside it, on this
    // loop, and the window follows that part too.
    loop.AddTimer(
        kStopPollMs,
        [&] {
          run.PollCancel();
          console.Refresh(run);
          if (run.State() != psStopped) reporter.Progress(run, run.GetProgressString());
        },
        true);
    if (!run.Run()) {
      console.Error("profile \"" + profile.Name + "\" is already running");
      return kExitAlreadyRunning;
    }
    if (!run.Stopped()) loop.Run();
    run.FileQueue().WaitForWorkers();
    exit_code = ExitCodeOf(run);
    console.Finish(run, exit_code);
  }
  TDebug::DeleteInstance();
  TRes::DeleteInstance();
  TConfig::DeleteInstance();
  return exit_code;
}
