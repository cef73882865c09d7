#pragma once
// TCadence: the scheduler. It keeps every profile of the configuration
// folder with its schedules, sleeps until the earliest moment a profile is
// due (or something else happens), and then starts a headless runner for
// each due profile, as a Sync from the window does. One thread does all of
// it; while nothing is due it sleeps in the kernel and costs nothing, with
// any number of profiles.
//
// How due times behave:
// - A profile's next due time is its next run at or after the current
//   wall-clock time, as its schedule items compute it. Once it fires, the
//   next one is computed from the later of now and one second past the due
//   time, so a tick is never fired twice and a late wake-up fires a tick
//   once, not once per tick it missed. An interval in minutes or hours
//   runs on its ticks only (the minute after a tick is a moment to look
//   again, not a run).
// - Times are the user's wall-clock times. The thread waits for the real
//   moment that wall-clock time stands for (a time in a daylight-saving gap
//   comes at the gap's end; an hour the clocks show twice runs once); sleep
//   and resume do not shift it, and a clock that is set (by hand or by time
//   synchronisation) makes the scheduler look again: due times the jump
//   passed fire once, and a clock set back brings earlier times back.
// - Missed while the scheduler was not running: at start, a profile whose
//   schedule had a due time between its last sync and now runs once at
//   once. Interval schedules count from the moment they are read, so they
//   simply start again.
// - A profile still running when it falls due again is skipped (a debug
//   line), never started twice; runs started elsewhere (the window, the
//   command line) count as running too.
// - ScheduleJobSkipTimes (the profile key "JobSkipTimes", default 1) is how
//   many due times in a row may be skipped that way before the scheduler
//   warns in its log that the profile's runs take longer than its
//   schedule allows; the warning is written once per such streak (0 or
//   less: at the first skip). It never changes when runs start.
// - A runner that cannot start is logged and tried again at the profile's
//   next due time.
// - Profile and schedule files written by the window, the profile tool or
//   by hand are read again as they change (and on AddUpdateProfile); a
//   file that cannot be read leaves what was read, and never stops the
//   scheduler. A schedule that did not change keeps its due time.
//
// Event triggers: FireEvent runs the profiles marked for that event once.
// Stopping asks the scheduled runs still going to stop (their changes stay
// pending), runs the log-off or shut-down profiles as the cause of the stop
// says and waits for them (bounded), then asks those to stop too, and ends
// by force only a runner that outlives the time given: no runner is left
// behind.
//
// Remote calls (IScheduleControl) may come from any thread; they are
// handed to the scheduler's thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cadence/schedule_control.h"
#include "platform/datetime.h"
#include "platform/process.h"

namespace tw {

class TProfile;
class TFileLock;
class TWakeEvent;
class TRealTimeTimer;
class TFolderWatch;
class TMountWatch;

enum TCadenceEvent : int32_t { ceStartup = 0, ceLogoff = 1, ceShutdown = 2, ceInsertion = 3 };

const char* CadenceEventName(TCadenceEvent event);

// Why the scheduler stops, as far as the host can tell: the user's session
// ends, the machine shuts down, or the scheduler alone is stopped.
// scUnknown runs the log-off and the shut-down profiles, since the usual
// reason for a background service to stop is one of the two.
enum TStopCause : int32_t { scUnknown = 0, scLogoff = 1, scShutdown = 2, scNone = 3 };

// The wall clock the schedules are read against.
class ICadenceClock {
 public:
  virtual ~ICadenceClock() = default;
  // The user's local wall-clock time.
  virtual TDateTime Now() = 0;
  // True when Now follows the system's real-time clock: the scheduler then
  // sleeps until the real moment of the next due time. Any other clock
  // moves only when told to and reports every move to the watcher.
  virtual bool IsSystemClock() const = 0;
  virtual void SetWatcher(std::function<void()> moved) { (void)moved; }
};

// The local time, except while the clocks show an hour for the second time
// (daylight saving ends): then the time stays at the end of that hour, so
// nothing is due twice.
class TSystemClock : public ICadenceClock {
 public:
  TDateTime Now() override;
  bool IsSystemClock() const override { return true; }
};

// A clock that stands still until moved; for tests.
class TManualClock : public ICadenceClock {
 public:
  explicit TManualClock(TDateTime now) : now_(now) {}
  TDateTime Now() override;
  bool IsSystemClock() const override { return false; }
  void SetWatcher(std::function<void()> moved) override;
  void Set(TDateTime now);
  void AdvanceSeconds(double seconds);

 private:
  std::mutex mutex_;
  TDateTime now_;
  std::function<void()> moved_;
};

// Something outside that announces trigger events (new file systems
// mounted, for the insertion trigger): the scheduler's thread sleeps on its
// descriptor beside everything else and takes the events when it is
// readable.
class ICadenceEventSource {
 public:
  virtual ~ICadenceEventSource() = default;
  virtual int Fd() = 0;
  // Fd signals with priority data (POLLPRI), as a kernel table that
  // changed does, rather than by being readable.
  virtual bool SignalsByPriority() const { return false; }
  // Called when Fd signals; must take what made it so.
  virtual std::vector<TCadenceEvent> TakeEvents() = 0;
};

// The insertion trigger: a file system newly mounted where the desktop puts
// removable media (below /media, /run/media or /mnt). Other mounts
// (containers, network shares, system bind mounts) are no device insertion.
bool IsRemovableMountPoint(const std::string& mount_point);

class TMountInsertionSource : public ICadenceEventSource {
 public:
  explicit TMountInsertionSource(std::string mountinfo_path = "/proc/self/mountinfo");
  ~TMountInsertionSource() override;
  // Takes what is mounted now as the baseline. False, with *error, when the
  // mount table cannot be read.
  bool Open(std::string* error);
  int Fd() override;
  bool SignalsByPriority() const override { return true; }
  std::vector<TCadenceEvent> TakeEvents() override;

 private:
  std::unique_ptr<TMountWatch> watch_;
};

// Continuous (real-time) synchronisation is hosted beside the schedules:
// the scheduler calls Watch for every profile whose real-time mode is on
// when it is read (again), and Unwatch when it goes or is switched off.
// Calls come from the scheduler's thread.
class ICadenceRealtime {
 public:
  virtual ~ICadenceRealtime() = default;
  virtual void Watch(const TProfile& profile) = 0;
  virtual void Unwatch(const std::string& profile_id) = 0;
};

// What the scheduler did; for the host and for tests. Delivered on the
// scheduler's thread; keep the handler short.
struct TCadenceNotice {
  enum TKind { RunnerStarted, RunnerEnded, StartFailed, Skipped, Loaded, Removed };
  TKind Kind = RunnerStarted;
  std::string ID;
  TDateTime Due = 0;  // the due time served; 0 for an event run
  TProcessId Pid = 0;
  int ExitCode = 0;
  std::string Text;
};

struct TCadenceOptions {
  // Null: the system's clock.
  std::shared_ptr<ICadenceClock> clock;
  // A profile's next due time at or after check_time (local), 0 for none.
  // Null: the profile's own schedule items.
  std::function<TDateTime(TProfile& profile, TDateTime check_time)> next_due;
  // Starts a profile's runner. Null: the runner program beside ours, with
  // the plain headless run type.
  std::function<bool(const TProfile& profile, TProcess& process, std::string* error)> start_runner;
  // Refuse to start while another scheduler of this user runs.
  bool single_instance = true;
  // Read profile and schedule files again as they change.
  bool watch_folders = true;
  // Run the start-up profiles as the scheduler starts, once per start of
  // the machine.
  bool startup_event = false;
  // Tells why the scheduler stops, asked as Stop begins. Null: scUnknown.
  std::function<TStopCause()> classify_stop;
  std::vector<std::shared_ptr<ICadenceEventSource>> event_sources;
  // Not owned; null while nothing hosts real-time synchronisation.
  ICadenceRealtime* realtime = nullptr;
  // Stop waits this long for the log-off and shut-down runs, then this long
  // for every runner asked to stop, before ending them by force.
  int event_runs_wait_ms = 80000;
  int runner_stop_wait_ms = 10000;
  // The window's channel for schedule information; empty: its usual place.
  std::string gui_channel_path;
  // The scheduler's log; empty: "TidewellScheduler.log" in the log folder.
  std::string log_file;
  std::function<void(const TCadenceNotice& notice)> on_notice;
  // The window asked the scheduler to stop (GUIExit with AStopScheduler):
  // the host ends it in order. Called on the scheduler's thread, which the
  // host must not join from there. Null: the request is only logged.
  std::function<void()> on_stop_asked;
};

class TCadence : public IScheduleControl {
 public:
  explicit TCadence(TCadenceOptions options = {});
  ~TCadence() override;
  TCadence(const TCadence&) = delete;
  TCadence& operator=(const TCadence&) = delete;

  // Reads every profile and starts the scheduler's thread. False, with
  // LastError, when another scheduler of this user runs or the system
  // refuses what the thread needs to wait on.
  bool Start();
  // Runs the log-off/shut-down profiles (as classify_stop says), waits for
  // them, stops every runner and the thread. Safe to call more than once.
  void Stop();
  bool Running() const { return thread_running_; }
  const std::string& LastError() const { return error_; }

  // Runs the profiles marked for the event, each once; one already running
  // is skipped.
  void FireEvent(TCadenceEvent event);
  // Reads every profile again (profiles added or removed behind our back
  // are noticed too).
  void ReloadAll();

  // IScheduleControl.
  void AddUpdateProfile(const std::string& AID) override;
  void DeleteProfile(const std::string& AID) override;
  // Posts one schedule-information update per profile (or for the one
  // named) to the window's channel.
  void GetScheduleInfo(const std::string& AID) override;
  // ARunning true: a window is there. While one is, the scheduler also
  // posts a profile's schedule information whenever its next due time
  // changes (it fired, the profile was read again), so the window's
  // next-run texts follow without asking. ARunning false: the window
  // closed; nothing more is posted until it comes back. AStopScheduler:
  // the window wants the scheduler gone (the service is being replaced by
  // the desktop, or the other way round); the host is asked to stop it in
  // order, as on SIGTERM.
  void GUIExit(bool ARunning, bool AStopScheduler) override;
  // Switches the debug switch that every process follows (the debug file):
  // the scheduler's own debug lines (skips, re-read files, due times) go to
  // the debug output, and runners started from then on get "/debug=1".
  void SetDebugMode(bool ADebugMode) override;

  // Returns once the scheduler's thread has handled everything that
  // happened before the call (clock moves, remote calls, due times).
  void Settle();
  // What the thread holds now: the next due time (0: none, or no such
  // profile) and whether the profile's runner runs.
  TDateTime DueTime(const std::string& id);
  bool RunnerRunning(const std::string& id);

 private:
  struct TEntry;
  using TTask = std::function<void()>;
  struct TDue {
    TDateTime at = 0;
    bool fires = true;  // false: only a moment to look again
  };

  void Post(TTask task);
  template <typename T>
  T Query(std::function<T()> read);
  void ThreadMain();
  void FireDue();
  void ArmTimer();
  void HandleClockChange();
  void HandleFolderChanges();
  void ReapRunners(const std::set<std::string>& candidates);
  void StartRun(const std::string& id, TDateTime due, bool event_run);
  void RunEvent(TCadenceEvent event);
  void BeginStop(TStopCause cause);
  bool MarkedForStop(const TProfile& profile) const;
  bool EventRunsLeft() const;
  void TerminateRunners();
  void KillRunners();

  void LoadAll(bool catch_up);
  void LoadOne(const std::string& id, bool catch_up = false);
  void Remove(const std::string& id);
  void SetDue(const std::string& id, TEntry& entry, TDue due);
  TDue NextDue(TEntry& entry, TDateTime check_time);
  void PostScheduleInfo(const std::string& id, TEntry& entry);
  void StartSender();
  void StopSender();

  void Log(const std::string& text);
  void Debug(const std::string& text);
  void Notify(TCadenceNotice notice);
  std::string Describe(const std::string& id, const TEntry& entry) const;

  TCadenceOptions options_;
  std::string error_;
  std::unique_ptr<TFileLock> instance_lock_;
  std::unique_ptr<TWakeEvent> wake_;
  std::unique_ptr<TRealTimeTimer> timer_;
  std::unique_ptr<TFolderWatch> folders_;
  int profiles_watch_ = -1, schedules_watch_ = -1;
  std::thread thread_;
  std::atomic<bool> thread_running_{false};

  // Handed to the thread.
  std::mutex tasks_mutex_;
  std::deque<TTask> tasks_;
  bool clock_moved_ = false;
  bool stop_requested_ = false;
  TStopCause stop_cause_ = scUnknown;
  std::condition_variable settled_;
  uint64_t settle_asked_ = 0, settle_done_ = 0;

  // Owned by the thread (and by Start before the thread runs).
  std::map<std::string, std::unique_ptr<TEntry>> entries_;
  std::set<std::pair<TDateTime, std::string>> queue_;
  std::set<std::string> running_;
  bool window_attached_ = false;
  bool stopping_ = false;
  std::vector<TCadenceEvent> stop_events_;
  // The clock's time at the last look, to tell a clock set back.
  TDateTime last_now_ = 0;

  // Schedule information leaves on a thread of its own: a window that is
  // slow to answer never delays a due run.
  std::thread sender_;
  std::mutex sender_mutex_;
  std::condition_variable sender_cv_;
  std::deque<std::string> outbox_;
  bool sender_stop_ = false;
};

// The process-wide scheduler, as the service program and the desktop
// program host it: the system clock, the start-up trigger, the insertion
// trigger, the session-end question at stop, the single-instance lock and
// the remote interface on kScheduleServiceChannel. Neither takes arguments
// nor returns anything; SchedulerServiceError tells why a start failed.
// How the host is asked to stop it (on_stop_asked) is set beforehand with
// SetSchedulerServiceStopHandler.
void SetSchedulerServiceStopHandler(std::function<void()> handler);
void StartSchedulerService();
void StopSchedulerService();
std::string SchedulerServiceError();
// The running process-wide scheduler, or null.
TCadence* SchedulerService();

}  // namespace tw
