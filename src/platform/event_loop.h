#pragma once
// A small per-thread event loop. The thread that creates a TEventLoop owns it;
// other threads hand it work with Post or timers. Components that run their
// work elsewhere (the FTP component in non-blocking mode) deliver their events
// through the loop of the thread that created them, so handlers never race
// with the owner's own code.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tw {

class TEventLoop {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  TEventLoop();
  ~TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // The loop created on the calling thread, or nullptr.
  static TEventLoop* Current();

  // Thread-safe. Tasks run in the order posted, on the owning thread.
  void Post(Task task);
  // Thread-safe. A repeating timer fires every interval until cancelled.
  TimerId AddTimer(int interval_ms, Task task, bool repeat = false);
  // True when the timer was still pending.
  bool CancelTimer(TimerId id);

  // Runs tasks and timers until Quit; returns the code given to Quit.
  // Must be called on the owning thread.
  int Run();
  // Thread-safe. Ends Run (or RunUntil) after the task that is running now.
  void Quit(int code = 0);

  // Runs tasks until done() is true or the time-out passes; returns done().
  // Lets blocking callers (tests, a dialog's wait) pump events in place.
  bool RunUntil(const std::function<bool()>& done, int timeout_ms);
  // Runs what is due now without waiting; returns the number of tasks run.
  int ProcessPending();

  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    TimerId id;
    int interval_ms;
    bool repeat;
    Task task;
  };

  // Takes one due task (a posted one first, else an expired timer) under the
  // lock; waits at most until `deadline` for one to arrive.
  bool TakeTask(Task& out, Clock::time_point deadline);
  int RunDue();

  std::thread::id owner_;
  TEventLoop* previous_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::multimap<Clock::time_point, Timer> timers_;
  TimerId next_timer_ = 1;
  bool quit_ = false;
  int quit_code_ = 0;
};

}  // namespace tw
