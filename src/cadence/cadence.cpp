/*
 * Starts runner processes for profiles at their due times and on events. While the scheduler runs,
 * one thread owns the entries, the queue of due times and the set of running profiles, so these
 * need no lock; other threads hand it tasks and may wait for the pass that runs them. The front of
 * the queue sets the timer, and a due time that fires is replaced by the next one before its
 * runner starts. Start reads the profiles before that thread exists, and Stop joins it before
 * clearing them. A second thread delivers schedule information to the window, so a slow window
 * does not hold up the schedules.
 */
#include "cadence/cadence.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "cadence/schedule_service.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/profile.h"
#include "core/schedule_item.h"
#include "engine/gui_response.h"
#include "engine/runner_launch.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "platform/host_facts.h"
#include "platform/locale_text.h"
#include "platform/mount_watch.h"
#include "platform/paths.h"
#include "platform/session_end.h"
#include "platform/wait_set.h"

namespace tw {

namespace {

// A TDateTime counts days, so a second is a fraction of one.
constexpr TDateTime kOneSecond = 1.0 / 86400.0;
// A due time read back from a clock at millisecond resolution may land a
// hair before the moment the timer fired for.
constexpr TDateTime kDueTolerance = 1.0 / kMsPerDay;
constexpr const char* kLogName = "TidewellScheduler.log";
constexpr const char* kLockName = "TidewellScheduler.lock";
constexpr const char* kBootMarkerName = "TidewellScheduler.boot";
constexpr uint64_t kMaxScheduleFile = 1 << 20;
// A scheduler runs for months; its log keeps the latest stretch only.
constexpr off_t kMaxLogSize = 4 << 20;
// Runners whose end the system cannot announce are looked at this often.
constexpr int kRunnerCheckMs = 1000;

using SteadyClock = std::chrono::steady_clock;

// The cast cuts fractions off, so one millisecond is added: with 0.4 ms left it gives 1, not 0,
// and the wait does not return just before the deadline and spin. A deadline passed long ago gives
// 0.
int64_t MsUntil(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return std::max<int64_t>(0, left.count() + 1);
}

bool MarkedFor(const TProfile& p, TCadenceEvent event) {
  switch (event) {
    case ceStartup:
      return p.ScheduleOnStartup;
    case ceLogoff:
      return p.ScheduleOnLogoff;
    case ceShutdown:
      return p.ScheduleOnShutdown;
    case ceInsertion:
      return p.ScheduleOnInsertion;
  }
  return false;
}

// The profile's run was started by someone else (the window, the command
// line) and still goes: its runner holds the profile's running marker.
bool RunsElsewhere(const std::string& id) {
  // The lock decides, not the file: a marker left behind that nobody holds counts as not running.
  // The probe gives the lock back at once, so a runner can take it.
  const std::string marker = TConfig::GetInstance()->TrackingPath() + id + ".running";
  if (!FileExists(marker)) return false;
  TFileLock probe(marker);
  if (!probe.Lock(true, false)) return true;
  probe.Unlock();
  return false;
}

// Gives the profile id in a file name, or an empty string when the name is not a profile's: with
// ".profile", "abc.profile" gives "abc" if that is a valid id, while ".profile" alone or "abc.tmp"
// gives nothing.
std::string ProfileIdOf(const std::string& name, const char* ext) {
  const size_t n = std::char_traits<char>::length(ext);
  if (name.size() <= n || name.compare(name.size() - n, n, ext) != 0) return std::string();
  std::string id = name.substr(0, name.size() - n);
  return TProfile::IsValidID(id) ? id : std::string();
}

// A due time of 0 means that nothing is planned, here and in the entries.
std::string ShowTime(TDateTime t) {
  return t == 0 ? std::string("none") : DateTimeToStr(t);
}

}  // namespace

const char* CadenceEventName(TCadenceEvent event) {
  switch (event) {
    case ceStartup:
      return "start-up";
    case ceLogoff:
      return "log-off";
    case ceShutdown:
      return "shut-down";
    case ceInsertion:
      return "insertion";
  }
  return "?";
}

// Built from UTC and turned into the clock the schedules are written in; ArmTimer converts the
// other way when it sets the timer.
TDateTime TSystemClock::Now() {
  return ScheduleClockAt(DateTimeToUnixMs(NowUTC()));
}

// ---- TManualClock ----

TDateTime TManualClock::Now() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

// An empty function takes the watcher away, as Stop does before the scheduler can go.
void TManualClock::SetWatcher(std::function<void()> moved) {
  std::lock_guard<std::mutex> lock(mutex_);
  moved_ = std::move(moved);
}

void TManualClock::Set(TDateTime now) {
  std::function<void()> moved;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ = now;
    // Copied under the lock but called after it is released: a watcher that read this clock would
    // otherwise lock the same mutex twice.
    moved = moved_;
  }
  if (moved) moved();
}

void TManualClock::AdvanceSeconds(double seconds) {
  Set(Now() + seconds * kOneSecond);
}

// ---- TMountInsertionSource ----

bool IsRemovableMountPoint(const std::string& mount_point) {
  // The closing slash and the length test keep out the roots themselves and their namesakes:
  // "/mnt/stick" counts, "/mnt/" and "/mnt2/stick" do not.
  for (const char* root : {"/media/", "/run/media/", "/mnt/"}) {
    const size_t n = std::strlen(root);
    if (mount_point.size() > n && mount_point.compare(0, n, root) == 0) return true;
  }
  return false;
}

TMountInsertionSource::TMountInsertionSource(std::string mountinfo_path)
    : watch_(std::make_unique<TMountWatch>(std::move(mountinfo_path))) {}

TMountInsertionSource::~TMountInsertionSource() = default;

bool TMountInsertionSource::Open(std::string* error) {
  if (!watch_->Open(error)) return false;
  // The first answer is thrown away, so that mounts reported at opening are not taken for
  // insertions later.
  watch_->NewMounts();
  return true;
}

int TMountInsertionSource::Fd() {
  return watch_->Fd();
}

std::vector<TCadenceEvent> TMountInsertionSource::TakeEvents() {
  // One event stands for the whole reading: a stick with three partitions mounted together starts
  // the marked profiles once, not three times. All new mounts are taken from the watch either way.
  for (const std::string& mount : watch_->NewMounts())
    if (IsRemovableMountPoint(mount)) return {ceInsertion};
  return {};
}

// ---- TCadence ----

struct TCadence::TEntry {
  // Replaced as a whole at each successful reading, so pointers to it, such as AttachedProfile in
  // the schedule items, must be set again then.
  std::unique_ptr<TProfile> profile;
  // The schedule file as last read: a profile file rewritten by its own
  // run leaves it alone, and then the due time must not move.
  std::string schedule_bytes;
  // When not 0, queue_ holds the pair of this time and the id. SetDue keeps the two in step, so do
  // not assign it elsewhere.
  TDateTime due = 0;
  // False when the due time is only a moment to look again (below).
  bool due_fires = true;
  // The last due time a run was started (or skipped) for: a tick at or
  // before it is done.
  TDateTime last_fired = 0;
  // Set from the start of a run until ReapRunners has seen its end; the id is in running_ for that
  // time.
  std::unique_ptr<TProcess> runner;
  // Becomes readable when the runner ends. Where it is not valid, ThreadMain looks at the runner
  // once a second instead.
  TProcessEndFd runner_end;
  // Due times skipped in a row while the previous run still went.
  int skipped = 0;
  // Keeps the warning to one per row of skipped due times; the next scheduled start clears it.
  bool warned = false;
  // Deleted while its runner still went; dropped when the runner ends.
  bool removed = false;
};

TCadence::TCadence(TCadenceOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<TSystemClock>();
}

TCadence::~TCadence() {
  Stop();
}

// Returns false with the reason in error_, and true without doing anything when the scheduler
// already runs. The first reading of the profiles happens on the caller's thread, which is
// possible only because the scheduler's own thread is created after it.
bool TCadence::Start() {
  if (Running()) return true;
  error_.clear();
  if (options_.single_instance) {
    const std::string runtime = RuntimeDir();
    if (runtime.empty()) {
      error_ = "the runtime folder cannot be used, so the scheduler cannot make sure it runs once";
      return false;
    }
    // Held until Stop, so a second scheduler of the same user is turned away for as long as this
    // one lives.
    instance_lock_ = std::make_unique<TFileLock>(runtime + kLockName);
    if (!instance_lock_->Lock(true, false)) {
      error_ = "another scheduler of this user is already running (it holds " + runtime +
               kLockName + ")";
      instance_lock_.reset();
      return false;
    }
  }
  wake_ = std::make_unique<TWakeEvent>();
  // Another clock needs no timer: its watcher wakes the thread when the time is moved.
  if (options_.clock->IsSystemClock()) timer_ = std::make_unique<TRealTimeTimer>();
  if (options_.watch_folders) folders_ = std::make_unique<TFolderWatch>();
  if (!wake_->Valid() || (timer_ && !timer_->Valid()) || (folders_ && !folders_->Valid())) {
    error_ = "the system refuses the scheduler what it waits on";
    // Given back, or a later attempt would be refused by our own lock.
    instance_lock_.reset();
    return false;
  }
  if (options_.log_file.empty()) options_.log_file = TConfig::GetInstance()->LogFolder() + kLogName;

  TConfig* config = TConfig::GetInstance();
  if (folders_) {
    // Watched before the first reading, so a change made while it goes is
    // not lost.
    profiles_watch_ = folders_->Add(config->ProfilesFolder());
    schedules_watch_ = folders_->Add(config->ScheduleFolder());
    if (profiles_watch_ < 0 || schedules_watch_ < 0)
      Log("Changed profiles are read again only when asked: " + folders_->LastError());
  }
  // Runs on whichever thread moves the clock, so it only leaves a flag and wakes the scheduler.
  // The flag is set before the signal; the other way round the thread could wake, find nothing and
  // sleep again.
  options_.clock->SetWatcher([this] {
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      clock_moved_ = true;
    }
    wake_->Signal();
  });
  // Both are cleared so that a scheduler can be started again after Stop.
  stop_requested_ = false;
  stopping_ = false;
  // The mark against which a clock set back is recognised; it has to be there before the first
  // pass.
  last_now_ = options_.clock->Now();
  LoadAll(/*catch_up=*/true);
  // A profile has at most one place in the queue, so the size is the number of scheduled profiles.
  // It is read before the thread may change it.
  size_t scheduled = queue_.size();
  Log("Scheduler started with " + std::to_string(entries_.size()) + " profiles, " +
      std::to_string(scheduled) + " of them scheduled");
  StartSender();
  thread_running_ = true;
  thread_ = std::thread([this] { ThreadMain(); });

  if (options_.startup_event) {
    // Once per start of the machine: a scheduler restarted later the same
    // day is no start-up.
    const std::string marker = RuntimeDir() + kBootMarkerName;
    const std::string boot = SystemBootId();
    std::string seen;
    ReadFileBytes(marker, seen, 4096);
    // Without a boot id the event fires at each start of the scheduler. A marker that cannot be
    // written is logged and the event fires all the same, since a repeated start-up run is
    // possible but a lost one is not noticed.
    if (boot.empty() || seen != boot) {
      std::string err;
      if (!WriteFileAtomic(marker, boot, 0600, &err)) Log("Start-up marker not written: " + err);
      FireEvent(ceStartup);
    }
  }
  return true;
}

// May be called twice or without a successful Start; the first part is then passed over. It blocks
// until the log-off and shut-down runs have ended or the waits in the options have run out.
void TCadence::Stop() {
  if (thread_.joinable()) {
    // Found before the thread is told to stop, because BeginStop picks the event runs by it.
    const TStopCause cause = options_.classify_stop ? options_.classify_stop() : scUnknown;
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      stop_requested_ = true;
      stop_cause_ = cause;
    }
    wake_->Signal();
    thread_.join();
    thread_running_ = false;
    options_.clock->SetWatcher(nullptr);
    // Only after the join: the scheduler's thread fills the outbox, and what it put there last is
    // still to be sent.
    StopSender();
    Log("Scheduler stopped");
  }
  {
    // Anyone still waiting for the thread is let go.
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    settle_done_ = settle_asked_;
    tasks_.clear();
  }
  settled_.notify_all();
  // No lock is needed from here on, since the thread that owned these has been joined.
  entries_.clear();
  queue_.clear();
  running_.clear();
  instance_lock_.reset();
}

// Tasks run on the scheduler's thread in the order they were posted. Before the first Start there
// is no wake_, and the task stays in tasks_ until a thread takes it.
void TCadence::Post(TTask task) {
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    tasks_.push_back(std::move(task));
  }
  if (wake_) wake_->Signal();
}

// Returns once a full pass has run everything posted before the call, due runs included. With
// settle_asked_ at 4 the caller gets ticket 5 and waits until a pass that saw 5 has ended; a pass
// that saw 6 lets both 5 and 6 go. The scheduler's own thread must not call it, as it would wait
// for itself.
void TCadence::Settle() {
  std::unique_lock<std::mutex> lock(tasks_mutex_);
  if (!thread_running_) return;
  const uint64_t ticket = ++settle_asked_;
  lock.unlock();
  wake_->Signal();
  lock.lock();
  settled_.wait(lock, [&] { return settle_done_ >= ticket || !thread_running_; });
}

template <typename T>
T TCadence::Query(std::function<T()> read) {
  // Shared with the task: a scheduler that stops first never runs it.
  auto result = std::make_shared<T>();
  // The read happens on the thread that owns the data, after all tasks posted earlier. When no
  // thread runs, Settle returns at once and the caller gets the zero value: 0 for a time, false
  // for a question.
  Post([result, read] { *result = read(); });
  Settle();
  return *result;
}

// Gives 0 for an unknown or removed profile as well as for one with nothing planned.
TDateTime TCadence::DueTime(const std::string& id) {
  return Query<TDateTime>([this, id] {
    auto it = entries_.find(id);
    return it != entries_.end() && !it->second->removed ? it->second->due : TDateTime(0);
  });
}

// A runner that has just ended still counts until the thread has reaped it.
bool TCadence::RunnerRunning(const std::string& id) {
  return Query<bool>([this, id] { return running_.count(id) > 0; });
}

void TCadence::FireEvent(TCadenceEvent event) {
  Post([this, event] { RunEvent(event); });
}

// Missed runs are not made up for here; that belongs to the first reading in Start.
void TCadence::ReloadAll() {
  Post([this] { LoadAll(/*catch_up=*/false); });
}

void TCadence::AddUpdateProfile(const std::string& AID) {
  Post([this, AID] { LoadOne(AID); });
}

void TCadence::DeleteProfile(const std::string& AID) {
  Post([this, AID] { Remove(AID); });
}

void TCadence::GetScheduleInfo(const std::string& AID) {
  Post([this, AID] {
    // An empty id asks for all profiles that are not removed.
    if (AID.empty()) {
      for (auto& [id, entry] : entries_)
        if (!entry->removed) PostScheduleInfo(id, *entry);
      return;
    }
    // A profile the window knows may be newer than our last look.
    if (!entries_.count(AID)) LoadOne(AID);
    auto it = entries_.find(AID);
    if (it != entries_.end() && !it->second->removed) PostScheduleInfo(AID, *it->second);
  });
}

void TCadence::GUIExit(bool ARunning, bool AStopScheduler) {
  Post([this, ARunning, AStopScheduler] {
    // While this is set, later changes of a due time are sent to the window unasked;
    // GetScheduleInfo answers either way.
    window_attached_ = ARunning;
    if (!AStopScheduler || stopping_) return;
    Log(std::string("The window asks the scheduler to stop") +
        (options_.on_stop_asked ? "" : "; nothing here can stop it, so it goes on"));
    // Called on the scheduler's thread, so the handler must not call Stop itself: Stop joins this
    // very thread. It should only pass the wish on.
    if (options_.on_stop_asked) options_.on_stop_asked();
  });
}

// Acts on the caller's thread at once, as it touches nothing that the scheduler's thread owns.
void TCadence::SetDebugMode(bool ADebugMode) {
  TDebug::GetInstance()->SetDebugMode(ADebugMode);
  Log(std::string("Debug mode switched ") + (ADebugMode ? "on" : "off"));
}

// ---- The scheduler's thread ----

void TCadence::ThreadMain() {
  // A pass runs the posted tasks, looks at the clock and at ended runners, moves a stop along,
  // starts what is due, and then waits. The stop goes from EventRuns to Terminating, each with a
  // deadline of its own.
  SteadyClock::time_point stop_deadline{};
  enum class TStopPhase { None, EventRuns, Terminating } phase = TStopPhase::None;
  // Filled around the wait and reaped early in the next pass, before FireDue. A runner that ends
  // just as its next run falls due is thus not mistaken for one still going.
  std::set<std::string> ended;
  for (;;) {
    std::deque<TTask> tasks;
    bool moved = false, stop = false;
    uint64_t ticket = 0;
    TStopCause cause = scUnknown;
    // Cleared before taking the work, so work handed in meanwhile raises it
    // again and is not slept over.
    wake_->Clear();
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      tasks.swap(tasks_);
      moved = std::exchange(clock_moved_, false);
      // True in one pass only, because BeginStop sets stopping_; the stop is not begun twice.
      stop = stop_requested_ && !stopping_;
      cause = stop_cause_;
      ticket = settle_asked_;
    }
    // Run without the lock, so a task or a callback in it may post more work; that work is done in
    // the next pass.
    for (auto& task : tasks) task();
    if (moved) HandleClockChange();
    ReapRunners(ended);
    ended.clear();

    if (stop) {
      BeginStop(cause);
      phase = TStopPhase::EventRuns;
      stop_deadline = SteadyClock::now() + std::chrono::milliseconds(options_.event_runs_wait_ms);
    }
    // With no event run going this falls through in the same pass, and with no runner at all the
    // loop ends just below without waiting.
    if (phase == TStopPhase::EventRuns &&
        (!EventRunsLeft() || SteadyClock::now() >= stop_deadline)) {
      if (EventRunsLeft()) Log("Log-off and shut-down runs did not end in time; they are stopped");
      TerminateRunners();
      phase = TStopPhase::Terminating;
      stop_deadline = SteadyClock::now() + std::chrono::milliseconds(options_.runner_stop_wait_ms);
    }
    if (phase == TStopPhase::Terminating) {
      if (running_.empty()) break;
      if (SteadyClock::now() >= stop_deadline) {
        KillRunners();
        break;
      }
    }
    // Due runs come before the tickets are settled, so whoever waited in Settle finds them started
    // and the next times set.
    if (!stopping_) {
      FireDue();
      ArmTimer();
    }
    {
      std::lock_guard<std::mutex> lock(tasks_mutex_);
      // The ticket was read together with the tasks, so it covers only callers whose tasks have
      // now run.
      settle_done_ = std::max(settle_done_, ticket);
    }
    settled_.notify_all();

    // Everything the thread may wake for, in one wait.
    std::vector<TWaitFd> fds;
    fds.push_back({wake_->Fd()});
    // Positions are noted while the list grows. Whatever is absent or not wanted now still adds a
    // -1, which keeps event source i at sources_at + i.
    const size_t timer_at = fds.size();
    fds.push_back({timer_ && !stopping_ ? timer_->Fd() : -1});
    const size_t folders_at = fds.size();
    fds.push_back({folders_ ? folders_->Fd() : -1});
    const size_t sources_at = fds.size();
    for (auto& source : options_.event_sources)
      fds.push_back({stopping_ ? -1 : source->Fd(), source->SignalsByPriority()});
    const size_t runners_at = fds.size();
    // Pointers into running_, used after the wait. They stay good because nothing in between
    // erases from it and an insertion into a std::set moves no element.
    std::vector<const std::string*> runner_ids;
    int timeout = -1;
    for (const std::string& id : running_) {
      TEntry& entry = *entries_.at(id);
      if (entry.runner_end.Valid()) {
        fds.push_back({entry.runner_end.Fd()});
        runner_ids.push_back(&id);
      } else {
        ended.insert(id);  // looked at again after the wait
        timeout = kRunnerCheckMs;
      }
    }
    if (phase != TStopPhase::None) {
      const int64_t left = MsUntil(stop_deadline);
      // The shorter of the two waits counts: with 300 ms to the deadline and a runner check every
      // 1000, it waits 300. The -1 for no limit is tested apart, since it would win as the smaller
      // number.
      timeout = timeout < 0 ? static_cast<int>(left) : std::min<int>(timeout, left);
    }

    if (!WaitReadable(fds, timeout)) {
      // The wait itself failed (out of memory): try again shortly rather
      // than spin or give up scheduling.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // A timer that simply ran out needs nothing here, as the next pass calls FireDue anyway.
    if (fds[timer_at].ready && timer_->Read() == TTimerEvent::ClockChanged) HandleClockChange();
    if (fds[folders_at].ready) HandleFolderChanges();
    for (size_t i = 0; i < options_.event_sources.size(); ++i)
      if (fds[sources_at + i].ready)
        for (TCadenceEvent event : options_.event_sources[i]->TakeEvents()) RunEvent(event);
    for (size_t i = 0; i < runner_ids.size(); ++i)
      if (fds[runners_at + i].ready) ended.insert(*runner_ids[i]);
  }
  // Reports the runners that ended or were killed at the last, so each still gets its log line and
  // notice.
  ReapRunners(running_);
  {
    std::lock_guard<std::mutex> lock(tasks_mutex_);
    settle_done_ = settle_asked_;
  }
  settled_.notify_all();
}

// Starts one run for each due time that has come. Several profiles may be due at once, so it goes
// on until the front of the queue lies in the future.
void TCadence::FireDue() {
  const TDateTime now = options_.clock->Now();
  // Moves forward only. Taking over a lower value here would hide a clock set back from
  // HandleClockChange.
  last_now_ = std::max(last_now_, now);
  while (!queue_.empty() && queue_.begin()->first <= now + kDueTolerance) {
    // Copied out of the queue, since SetDue erases this element while both values are still in
    // use.
    const auto [due, id] = *queue_.begin();
    TEntry& entry = *entries_.at(id);
    const bool fires = entry.due_fires;
    if (fires) entry.last_fired = due;
    // The next due time is set before the start, so a runner that cannot
    // start is tried again then, and one tick fires once however late we
    // woke. A moment to look again is looked at from itself: a tick of that
    // very moment is still to run.
    TDue next = NextDue(entry, std::max(now, fires ? due + kOneSecond : due));
    // For a run due at 10:00:00 the next time is asked from 10:00:01, which keeps that tick from
    // coming back; if the thread woke at 10:42, it is asked from 10:42 and the times between are
    // not run one by one.
    const bool same = std::abs(next.at - due) <= kDueTolerance;
    // A time before the one just handled would keep this loop at the front of the queue for good,
    // and so would the same time again. The one repeat let through is a moment to look again that
    // turns into a run, because that can happen only once.
    if (next.at != 0 && (next.at < due - kDueTolerance || (same && (fires || !next.fires)))) {
      Log("The schedule of " + Describe(id, entry) + " gives no time after " + ShowTime(due) +
          "; it is not run on schedule until it is read again");
      next = TDue();
    }
    SetDue(id, entry, next);
    if (fires) StartRun(id, due, /*event_run=*/false);
    if (window_attached_) PostScheduleInfo(id, entry);
  }
}

// Called in each pass, so any change of the queue reaches the timer before the next wait. Only the
// earliest time is armed.
void TCadence::ArmTimer() {
  if (!timer_) return;
  if (queue_.empty())
    timer_->Disarm();
  else
    timer_->ArmAt(WallClockToUnixMs(queue_.begin()->first));
}

void TCadence::HandleClockChange() {
  // Due times a jump forward passed stay and fire once. Only a clock set
  // back may bring an earlier time than the one waited for (a clock that
  // ran a day ahead and is corrected must not silence the schedules for a
  // day).
  const TDateTime now = options_.clock->Now();
  // Compared with the last time seen. A jump forward needs nothing more, since FireDue finds the
  // passed times in the next pass.
  const bool back = now < last_now_;
  last_now_ = now;
  if (!back) return;
  for (auto& [id, entry] : entries_) {
    if (entry->removed) continue;
    // Ticks after the new time come again.
    entry->last_fired = std::min(entry->last_fired, now);
    const TDue candidate = NextDue(*entry, now);
    // Only an earlier time replaces the planned one. With a daily run at 09:00 planned for the
    // 4th, a clock set back from noon on the 3rd to noon on the 2nd brings 09:00 on the 3rd
    // instead.
    if (candidate.at != 0 && (entry->due == 0 || candidate.at < entry->due)) {
      Debug("The clock moved: " + Describe(id, *entry) + " is due at " + ShowTime(candidate.at) +
            " instead of " + ShowTime(entry->due));
      SetDue(id, *entry, candidate);
    }
  }
}

void TCadence::HandleFolderChanges() {
  bool overflowed = false;
  std::vector<TFolderChange> changes = folders_->Read(&overflowed);
  // After an overflow the names of some changed files are lost, so everything is read again.
  if (overflowed) {
    LoadAll(/*catch_up=*/false);
    return;
  }
  // A set, so a profile whose own file and schedule file both changed is read once. Files that
  // were deleted take the same path, as LoadOne removes a profile whose file is gone.
  std::set<std::string> ids;
  for (const auto& change : changes) {
    std::string id;
    if (change.folder == profiles_watch_)
      id = ProfileIdOf(change.name, ".profile");
    else if (change.folder == schedules_watch_)
      id = ProfileIdOf(change.name, ".schedule");
    if (!id.empty()) ids.insert(id);
  }
  for (const std::string& id : ids) LoadOne(id);
}

void TCadence::ReapRunners(const std::set<std::string>& candidates) {
  // Gathered first and erased afterwards, because candidates may be running_ itself and must not
  // shrink while it is walked.
  std::vector<std::string> done;
  for (const std::string& id : candidates) {
    auto it = entries_.find(id);
    // Ids without an entry or a runner are passed over, so the candidates may be out of date.
    if (it == entries_.end() || !it->second->runner) continue;
    TEntry& entry = *it->second;
    if (entry.runner->Running()) continue;
    TCadenceNotice notice;
    notice.Kind = TCadenceNotice::RunnerEnded;
    notice.ID = id;
    notice.Pid = entry.runner->Pid();
    notice.ExitCode = entry.runner->ExitCode();
    Log("Runner " + std::to_string(notice.Pid) + " of " + Describe(id, entry) +
        " ended with exit code " + std::to_string(notice.ExitCode));
    entry.runner.reset();
    entry.runner_end.Close();
    done.push_back(id);
    Notify(notice);
  }
  for (const std::string& id : done) {
    running_.erase(id);
    auto it = entries_.find(id);
    // The entry was kept only for its runner's sake; until now running_ still named it and looked
    // it up.
    if (it != entries_.end() && it->second->removed) entries_.erase(it);
  }
}

// Starts the profile's runner, or reports why not; nothing is queued for later. For an event run,
// due is 0 and the row of skipped due times is left alone.
void TCadence::StartRun(const std::string& id, TDateTime due, bool event_run) {
  TEntry& entry = *entries_.at(id);
  const TProfile& profile = *entry.profile;
  // The first test finds our own runner, also one that ended but is not reaped yet; the second
  // finds runs that others started.
  if (entry.runner || RunsElsewhere(id)) {
    TCadenceNotice notice;
    notice.Kind = TCadenceNotice::Skipped;
    notice.ID = id;
    notice.Due = due;
    if (event_run) {
      Debug(Describe(id, entry) + " is still running; its event run is left out");
      Notify(notice);
      return;
    }
    ++entry.skipped;
    Debug(Describe(id, entry) + " is still running; its run due at " + ShowTime(due) +
          " is skipped (" + std::to_string(entry.skipped) + " in a row)");
    // With ScheduleJobSkipTimes at 2, the third skip in a row warns, as 3 > 2, and the fourth is
    // silent. A negative setting counts as 0, so the first skip warns.
    if (!entry.warned && entry.skipped > std::max(0, profile.ScheduleJobSkipTimes)) {
      entry.warned = true;
      Log("Warning: " + Describe(id, entry) + " was still running at " +
          std::to_string(entry.skipped) +
          " due times in a row; its runs take longer than its schedule allows");
    }
    Notify(notice);
    return;
  }
  // An event run says nothing about whether the schedule keeps up, so it does not end a row of
  // skips.
  if (!event_run) {
    entry.skipped = 0;
    entry.warned = false;
  }
  auto process = std::make_unique<TProcess>();
  std::string error;
  // A start function in the options takes the place of the real runner. Success is believed only
  // when the process object also says that it started.
  const bool started = options_.start_runner ? options_.start_runner(profile, *process, &error)
                                             : StartRunner(profile, rtRun, *process, &error);
  if (!started || !process->Started()) {
    Log("The runner of " + Describe(id, entry) + " cannot start: " + error +
        (event_run ? std::string() : "; tried again at its next due time, " + ShowTime(entry.due)));
    TCadenceNotice notice;
    notice.Kind = TCadenceNotice::StartFailed;
    notice.ID = id;
    notice.Due = due;
    notice.Text = error;
    Notify(notice);
    return;
  }
  TCadenceNotice notice;
  notice.Kind = TCadenceNotice::RunnerStarted;
  notice.ID = id;
  notice.Due = due;
  notice.Pid = process->Pid();
  // Made before the move on the next line, after which process is null.
  entry.runner_end = TProcessEndFd(process->Pid());
  entry.runner = std::move(process);
  running_.insert(id);
  std::string when = ", on an event";
  if (due != 0) {
    // The difference is in days: half a second late gives 500. It may come out at -1, as a due
    // time fires up to a millisecond early.
    const double late_ms = (options_.clock->Now() - due) * kMsPerDay;
    when = ", due " + ShowTime(due) + ", " + std::to_string(std::llround(late_ms)) +
           " ms after its time";
  }
  Log("Runner " + std::to_string(notice.Pid) + " started for " + Describe(id, entry) + when);
  Notify(notice);
}

// Left out once the stop has begun: BeginStop chooses the last runs itself, and further ones would
// prolong it. The count covers marked profiles, also those that were skipped or could not start.
void TCadence::RunEvent(TCadenceEvent event) {
  if (stopping_) return;
  int count = 0;
  for (auto& [id, entry] : entries_) {
    if (entry->removed || !MarkedFor(*entry->profile, event)) continue;
    ++count;
    StartRun(id, 0, /*event_run=*/true);
  }
  Log(std::string("Event ") + CadenceEventName(event) + ": " + std::to_string(count) +
      " profiles marked for it");
}

// Starts the log-off and shut-down runs and asks the other runners to end, without waiting;
// ThreadMain does the waiting.
void TCadence::BeginStop(TStopCause cause) {
  stopping_ = true;
  if (timer_) timer_->Disarm();
  stop_events_.clear();
  // An unknown cause stands for both events. A profile marked for both still runs once, as the
  // loop below visits each entry once.
  if (cause == scLogoff || cause == scUnknown) stop_events_.push_back(ceLogoff);
  if (cause == scShutdown || cause == scUnknown) stop_events_.push_back(ceShutdown);
  int count = 0;
  for (auto& [id, entry] : entries_) {
    if (entry->removed || !MarkedForStop(*entry->profile)) continue;
    ++count;
    StartRun(id, 0, /*event_run=*/true);
  }
  Log("Stopping: " + std::to_string(count) + " log-off or shut-down profiles run first");
  // Scheduled runs still going are asked to end now; their pending changes
  // stay for their next run.
  for (const std::string& id : running_) {
    TEntry& entry = *entries_.at(id);
    // The profile's mark decides, not how the run began: a scheduled run of a marked profile goes
    // on, since its event run was just skipped in its favour, and EventRunsLeft waits for it.
    if (!MarkedForStop(*entry.profile)) entry.runner->Terminate();
  }
}

// Looks at the events BeginStop chose, so it gives false until the stop has begun.
bool TCadence::MarkedForStop(const TProfile& profile) const {
  for (TCadenceEvent event : stop_events_)
    if (MarkedFor(profile, event)) return true;
  return false;
}

bool TCadence::EventRunsLeft() const {
  for (const std::string& id : running_)
    if (MarkedForStop(*entries_.at(id)->profile)) return true;
  return false;
}

// Reaches all runners left, also those BeginStop asked before. Their ends are picked up by the
// loop, within the second deadline.
void TCadence::TerminateRunners() {
  for (const std::string& id : running_) {
    TEntry& entry = *entries_.at(id);
    Log("Asking runner " + std::to_string(entry.runner->Pid()) + " of " + Describe(id, entry) +
        " to stop");
    entry.runner->Terminate();
  }
}

void TCadence::KillRunners() {
  for (const std::string& id : running_) {
    TEntry& entry = *entries_.at(id);
    Log("Runner " + std::to_string(entry.runner->Pid()) + " of " + Describe(id, entry) +
        " did not stop in time and is ended");
    entry.runner->Kill();
    // Waits for the end, so that the reaping after the loop finds each process gone and can report
    // its exit code.
    entry.runner->Wait(-1);
  }
}

// ---- Profiles ----

void TCadence::LoadAll(bool catch_up) {
  std::set<std::string> present;
  const std::string folder = TConfig::GetInstance()->ProfilesFolder();
  for (const std::string& name : FindFiles(folder, "*.profile")) {
    const std::string id = ProfileIdOf(name, ".profile");
    if (id.empty()) continue;
    present.insert(id);
    LoadOne(id, catch_up);
  }
  // Gathered first, as Remove may erase from the map being walked.
  std::vector<std::string> gone;
  for (const auto& [id, entry] : entries_)
    if (!present.count(id) && !entry->removed) gone.push_back(id);
  for (const std::string& id : gone) Remove(id);
}

void TCadence::LoadOne(const std::string& id, bool catch_up) {
  if (!TProfile::IsValidID(id)) return;
  auto profile = std::make_unique<TProfile>();
  profile->ID = id;
  // A missing file means the profile was deleted, unlike a file that is there but cannot be read,
  // which leaves the old state in force.
  if (!FileExists(profile->ProfileFileName())) {
    Remove(id);
    return;
  }
  if (!profile->Load()) {
    Log("The profile file of " + id + " cannot be read; what was read before stays");
    return;
  }
  std::string schedule;
  ReadFileBytes(profile->ScheduleFileName(), schedule, kMaxScheduleFile);

  auto it = entries_.find(id);
  // An entry marked removed counts as unknown. If its file comes back while the old runner still
  // goes, the entry and runner are kept but the schedule is planned afresh.
  const bool known = it != entries_.end() && !it->second->removed;
  if (it == entries_.end()) it = entries_.emplace(id, std::make_unique<TEntry>()).first;
  TEntry& entry = *it->second;
  // Taken before the profile is replaced, to tell below whether a watch has to be ended.
  const bool was_realtime = known && entry.profile->RealtimeEnabled;
  if (known && entry.schedule_bytes == schedule) {
    // Same schedules: the items keep their interval anchors, and the due
    // time stays.
    profile->ScheduleItems = std::move(entry.profile->ScheduleItems);
    // The items still point at the old profile, which the next line destroys.
    for (auto& item : profile->ScheduleItems) item->AttachedProfile = profile.get();
    entry.profile = std::move(profile);
    Debug(Describe(id, entry) + " read again; its schedule did not change");
  } else {
    entry.profile = std::move(profile);
    entry.schedule_bytes = std::move(schedule);
    entry.removed = false;
    const TDateTime now = options_.clock->Now();
    // The ticks of the former schedule say nothing about the new one.
    entry.last_fired = 0;
    TDue due;
    if (catch_up && entry.profile->LastSyncTime > 0) {
      const TDateTime last = UTCToLocal(entry.profile->LastSyncTime);
      if (last < now) {
        // Asks from a second after the last sync, so that moment itself is not missed. With a
        // daily run at 09:00, a last sync yesterday at 09:05 and a start today at 11:00, the
        // missed time is 09:00 today. It is already past, so the first pass fires it once, however
        // many runs were missed.
        const TDue missed = NextDue(entry, last + kOneSecond);
        if (missed.at != 0 && missed.at <= now && missed.fires) {
          due = missed;
          Log(Describe(id, entry) + " missed its run due at " + ShowTime(missed.at) +
              " and runs once now");
        }
      }
    }
    if (due.at == 0) due = NextDue(entry, now);
    SetDue(id, entry, due);
    Debug(Describe(id, entry) + " read; next due " + ShowTime(due.at));
  }
  if (options_.realtime) {
    // Called at each reading, also when already watched, so the realtime side gets the new
    // settings.
    if (entry.profile->RealtimeEnabled)
      options_.realtime->Watch(*entry.profile);
    else if (was_realtime)
      options_.realtime->Unwatch(id);
  }
  TCadenceNotice notice;
  notice.Kind = TCadenceNotice::Loaded;
  notice.ID = id;
  notice.Due = entry.due;
  Notify(notice);
  if (window_attached_) PostScheduleInfo(id, entry);
}

void TCadence::Remove(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second->removed) return;
  TEntry& entry = *it->second;
  // Taken out of the queue first: FireDue looks up each queued id in entries_ and would throw on
  // one that is gone.
  SetDue(id, entry, TDue());
  if (options_.realtime && entry.profile->RealtimeEnabled) options_.realtime->Unwatch(id);
  Debug(Describe(id, entry) + " removed");
  TCadenceNotice notice;
  notice.Kind = TCadenceNotice::Removed;
  notice.ID = id;
  // While a runner goes, running_ names this id and the loop looks it up, so the entry has to
  // stay. After the erase, entry and it are no longer valid, which is why the notice was filled in
  // before.
  if (entry.runner)
    entry.removed = true;  // forgotten once its runner ends
  else
    entries_.erase(it);
  Notify(notice);
}

// The old pair is found by its exact time, so it must be erased before entry.due changes. A due
// time of 0 only clears.
void TCadence::SetDue(const std::string& id, TEntry& entry, TDue due) {
  if (entry.due != 0) queue_.erase({entry.due, id});
  entry.due = due.at;
  entry.due_fires = due.fires;
  if (due.at != 0) queue_.insert({due.at, id});
}

TCadence::TDue TCadence::NextDue(TEntry& entry, TDateTime check_time) {
  // Times from this function are taken as real ticks; there is no looking again.
  if (options_.next_due) return {options_.next_due(*entry.profile, check_time), true};
  // Each item names its next time. An interval in minutes or hours takes
  // the tick of the current minute as done and names the next minute
  // instead, which is then no tick but a moment to look again; its tick is
  // the item's last due time, due unless it already ran.
  TDue best;
  for (auto& item : entry.profile->ScheduleItems) {
    TDateTime tick = 0;
    const TDateTime at = item->GetNextSync(check_time, tick);
    if (at == 0) continue;
    TDue due{at, true};
    // Looking at 10:00:00 on a tick at 10:00, the item names 10:01. If 10:00 has not been fired it
    // is due now; if it has, 10:01 is kept as a moment to look again, when no run starts.
    if (item->EventType == etMinuteInteval && std::abs(at - tick) > kDueTolerance)
      due = tick > entry.last_fired + kDueTolerance ? TDue{tick, true} : TDue{at, false};
    // The earliest time wins. At the same moment, to within the tolerance, one that fires beats
    // one that only looks again, so a run is not put behind a mere look.
    if (best.at == 0 || due.at < best.at - kDueTolerance ||
        (due.at <= best.at + kDueTolerance && due.fires))
      best = due;
  }
  return best;
}

// ---- Schedule information for the window ----

void TCadence::PostScheduleInfo(const std::string& id, TEntry& entry) {
  // Waiting only to look again (after an interval tick in minutes), the
  // window is told the next tick that runs, seen from that moment.
  const TDateTime now = options_.clock->Now();
  const TDateTime seen_from = entry.due_fires ? now : std::max(now, entry.due);
  const TDateTime next = entry.due_fires ? entry.due : NextDue(entry, seen_from).at;
  // The text comes from the item that gives the earliest time, as the
  // window shows it for a profile with several schedules.
  TScheduleItem* shown = nullptr;
  TDateTime shown_at = 0;
  for (auto& item : entry.profile->ScheduleItems) {
    // The first item serves when none gives a time, so the window still gets a text for a profile
    // with schedules.
    if (!shown) shown = item.get();
    TDateTime last_due = 0;
    const TDateTime at = item->GetNextSync(seen_from, last_due);
    if (at != 0 && (shown_at == 0 || at < shown_at)) {
      shown = item.get();
      shown_at = at;
    }
  }
  const std::string text = shown ? shown->GetNextSyncString(seen_from) : std::string();
  const std::string params =
      GUIScheduleInfoParams(id, entry.profile->RealtimeEnabled, next, text, CurrentUserName());
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    // Only handed over here; the sending is left to the other thread, as a window that is slow to
    // answer must not delay due runs.
    outbox_.push_back(params);
  }
  sender_cv_.notify_one();
}

void TCadence::StartSender() {
  sender_stop_ = false;
  sender_ = std::thread([this] {
    TGUIResponseClient client(options_.gui_channel_path);
    std::unique_lock<std::mutex> lock(sender_mutex_);
    for (;;) {
      sender_cv_.wait(lock, [this] { return sender_stop_ || !outbox_.empty(); });
      // Reached with an empty outbox only when the stop was asked for, so messages still waiting
      // are sent before the thread ends.
      if (outbox_.empty()) return;
      const std::string params = std::move(outbox_.front());
      outbox_.pop_front();
      // Released while sending, or the scheduler's thread would wait for the window in
      // PostScheduleInfo after all.
      lock.unlock();
      if (!client.PostString(params))
        Debug("Schedule information not delivered: " + client.LastError());
      lock.lock();
    }
  });
}

void TCadence::StopSender() {
  {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    sender_stop_ = true;
  }
  sender_cv_.notify_all();
  // Returns after the last message has been tried, whether it was delivered or not.
  if (sender_.joinable()) sender_.join();
}

// ---- Reporting ----

std::string TCadence::Describe(const std::string& id, const TEntry& entry) const {
  return "profile \"" + entry.profile->Name + "\" (" + id + ")";
}

void TCadence::Log(const std::string& text) {
  const std::string& file = options_.log_file;
  if (file.empty()) return;
  struct stat st {};
  // Measured before the line is added, so the file may pass 4 MiB by one line before it is put
  // aside.
  if (stat(file.c_str(), &st) == 0 && st.st_size > kMaxLogSize)
    RenameFile(file, ChangeFileExt(file, ".old.log"));
  AppendTextLine(DateTimeToStr(NowLocal()) + "\t" + text, file);
}

void TCadence::Debug(const std::string& text) {
  DebugLog("Scheduler: " + text);
}

// Runs on the scheduler's thread, or on the caller's during the first reading in Start. The
// handler must not call Settle, DueTime or RunnerRunning from the scheduler's thread, which would
// then wait for itself.
void TCadence::Notify(TCadenceNotice notice) {
  if (options_.on_notice) options_.on_notice(notice);
}

// ---- The process-wide scheduler ----

namespace {

// Guards the four variables below.
std::mutex g_service_mutex;
std::unique_ptr<TCadence> g_service;
std::unique_ptr<TScheduleServiceServer> g_remote;
std::function<void()> g_stop_handler;
std::string g_service_error;

}  // namespace

// Copied into the options when the service starts, so it has to be set before that; a running
// scheduler keeps the handler it was given.
void SetSchedulerServiceStopHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  g_stop_handler = std::move(handler);
}

// Does nothing when the service already runs. A failure is not returned but kept for
// SchedulerServiceError.
void StartSchedulerService() {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  if (g_service) return;
  TCadenceOptions options;
  options.startup_event = true;
  // Gives one of the two known causes, so a stop that is not a shut-down counts as a log-off and
  // both kinds of profile are not run together.
  options.classify_stop = [] {
    return ClassifySessionEnd() == TSessionEnd::Shutdown ? scShutdown : scLogoff;
  };
  auto insertion = std::make_shared<TMountInsertionSource>();
  std::string error;
  if (insertion->Open(&error))
    options.event_sources.push_back(insertion);
  else
    DebugLog("Scheduler: device insertions go unnoticed: " + error);
  options.on_stop_asked = g_stop_handler;
  auto service = std::make_unique<TCadence>(std::move(options));
  if (!service->Start()) {
    g_service_error = service->LastError();
    return;
  }
  // The single-instance lock is ours, so a socket left behind belongs to a
  // scheduler that died; the server replaces it.
  auto remote = std::make_unique<TScheduleServiceServer>(*service);
  remote->OnLog = [](const std::string& text) { DebugLog("Scheduler remote service: " + text); };
  // Not fatal: the schedules run without the remote service, which only lets others talk to the
  // scheduler.
  if (!remote->Start()) DebugLog("Scheduler remote service not started: " + remote->LastError());
  g_service_error.clear();
  // The server keeps referring to the same object, because moving the pointer does not move the
  // scheduler.
  g_service = std::move(service);
  g_remote = std::move(remote);
}

void StopSchedulerService() {
  // Taken over under the lock and stopped outside it, since a stop may wait long for runners and
  // other callers need the mutex. Declared in this order, the server is destroyed before the
  // scheduler it refers to.
  std::unique_ptr<TCadence> service;
  std::unique_ptr<TScheduleServiceServer> remote;
  {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    service = std::move(g_service);
    remote = std::move(g_remote);
  }
  // No remote call may reach the scheduler while it stops.
  if (remote) remote->Stop();
  if (service) service->Stop();
}

std::string SchedulerServiceError() {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  return g_service_error;
}

// Null when no service runs. The pointer does not keep the scheduler alive, so it must not be used
// once StopSchedulerService has been called.
TCadence* SchedulerService() {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  return g_service.get();
}

}  // namespace tw
