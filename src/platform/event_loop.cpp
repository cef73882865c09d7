/*
 * Queues tasks and timers from several threads and runs them one at a time on the thread that
 * pumps the loop. Run, RunUntil and ProcessPending all draw from TakeTask and differ in how long
 * they let it wait. The mutex guards the queue, the timers and the quit flag, but is released
 * while a task runs, so a task may itself post, cancel or quit.
 */
#include "platform/event_loop.h"

namespace tw {

namespace {
thread_local TEventLoop* g_current = nullptr;
}

TEventLoop::TEventLoop() : owner_(std::this_thread::get_id()), previous_(g_current) {
  g_current = this;
}

TEventLoop::~TEventLoop() {
  // Loops on one thread nest: destroying the innermost makes the one before it current again.
  if (g_current == this) g_current = previous_;
}

TEventLoop* TEventLoop::Current() {
  return g_current;
}

void TEventLoop::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

TEventLoop::TimerId TEventLoop::AddTimer(int interval_ms, Task task, bool repeat) {
  if (interval_ms < 0) interval_ms = 0;
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_timer_++;
    timers_.emplace(Clock::now() + std::chrono::milliseconds(interval_ms),
                    Timer{id, interval_ms, repeat, std::move(task)});
  }
  wake_.notify_one();
  return id;
}

// A repeating timer stays in the map while its handler runs, so the handler can cancel it; a
// one-shot timer has already left, and cancelling it there returns false.
bool TEventLoop::CancelTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.id == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void TEventLoop::Quit(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    quit_code_ = code;
  }
  wake_.notify_all();
}

bool TEventLoop::TakeTask(Task& out, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (quit_) return false;
    if (!tasks_.empty()) {
      out = std::move(tasks_.front());
      tasks_.pop_front();
      return true;
    }
    auto now = Clock::now();
    if (!timers_.empty() && timers_.begin()->first <= now) {
      auto node = timers_.extract(timers_.begin());
      Timer& t = node.mapped();
      if (t.repeat) {
        // A copy stays scheduled; the handler may cancel it by id meanwhile.
        out = t.task;
        // Counted from now, not from the missed due time, so a late timer does not fire in a
        // burst. The 1 ms minimum keeps a zero interval from being due again at once.
        node.key() = now + std::chrono::milliseconds(t.interval_ms > 0 ? t.interval_ms : 1);
        timers_.insert(std::move(node));
      } else {
        out = std::move(t.task);
      }
      return true;
    }
    // Tested only after due work, so even a zero time-out runs what is ready.
    if (now >= deadline) return false;
    auto wait_until = deadline;
    if (!timers_.empty() && timers_.begin()->first < wait_until)
      wait_until = timers_.begin()->first;
    wake_.wait_until(lock, wait_until);
  }
}

int TEventLoop::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = false;
  }
  Task task;
  while (TakeTask(task, Clock::time_point::max())) {
    task();
    // Frees whatever the task captured before the next wait, which may be long.
    task = nullptr;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = false;
  return quit_code_;
}

bool TEventLoop::RunUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  Task task;
  while (!done()) {
    if (!TakeTask(task, deadline)) break;
    task();
    task = nullptr;
  }
  bool result = done();
  std::lock_guard<std::mutex> lock(mutex_);
  // RunUntil does not clear the flag on entry, so one left set would end the next call before it
  // ran a task.
  quit_ = false;
  return result;
}

int TEventLoop::ProcessPending() {
  int count = 0;
  Task task;
  // The deadline is taken anew each round, so tasks posted by these tasks run and are counted too.
  while (TakeTask(task, Clock::now())) {
    task();
    task = nullptr;
    ++count;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = false;
  return count;
}

}  // namespace tw
