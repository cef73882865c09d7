#pragma once
// What a long-lived thread sleeps on when it must cost nothing while idle:
// a wake-up signal other threads raise, a timer set to a moment of the
// system's real-time clock that also notices when that clock is set,
// notices of files changing in folders, and the end of a child process.
// Each gives a descriptor; WaitReadable sleeps on any number of them at
// once, so one thread serves them all without looking at a clock in turns.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tw {

// Raised from any thread; stays raised until Clear, so a signal given
// before the waiter sleeps is not lost.
class TWakeEvent {
 public:
  TWakeEvent();
  ~TWakeEvent();
  TWakeEvent(const TWakeEvent&) = delete;
  TWakeEvent& operator=(const TWakeEvent&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  void Signal();
  void Clear();

 private:
  int fd_ = -1;
};

enum class TTimerEvent { None, Expired, ClockChanged };

// Fires when the real-time clock reaches a moment. Sleep and resume do not
// shift it (the moment is absolute), and a change of the clock itself (set
// by hand, or stepped by time synchronisation) is reported, so the owner
// can reconsider moments it computed from the old time.
class TRealTimeTimer {
 public:
  TRealTimeTimer();
  ~TRealTimeTimer();
  TRealTimeTimer(const TRealTimeTimer&) = delete;
  TRealTimeTimer& operator=(const TRealTimeTimer&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // unix_ms: milliseconds since 1970-01-01 UTC. A moment already past
  // fires at once.
  bool ArmAt(int64_t unix_ms);
  void Disarm();
  // What made the descriptor readable; None when nothing did.
  TTimerEvent Read();

 private:
  int fd_ = -1;
};

struct TFolderChange {
  int folder = -1;   // the index Add returned
  std::string name;  // the file's name inside the folder
  bool removed = false;
};

// Notices of files written, created, renamed or removed directly inside
// watched folders (not their sub-folders).
class TFolderWatch {
 public:
  TFolderWatch();
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The folder's index for TFolderChange::folder, or -1 (see LastError).
  int Add(const std::string& folder);
  // Everything noticed so far; empty when nothing was. When the system
  // dropped notices (too many at once), overflowed is set: the owner must
  // look at the folders afresh.
  std::vector<TFolderChange> Read(bool* overflowed = nullptr);
  const std::string& LastError() const { return error_; }

 private:
  int fd_ = -1;
  std::vector<int> watches_;  // watch descriptor per folder index
  std::string error_;
};

// A descriptor that becomes readable when the child process ends, without
// reaping it: the TProcess that started it still collects its status.
class TProcessEndFd {
 public:
  TProcessEndFd() = default;
  explicit TProcessEndFd(TProcessId pid);
  ~TProcessEndFd() { Close(); }
  TProcessEndFd(TProcessEndFd&& other) noexcept;
  TProcessEndFd& operator=(TProcessEndFd&& other) noexcept;
  TProcessEndFd(const TProcessEndFd&) = delete;
  TProcessEndFd& operator=(const TProcessEndFd&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // errno of the failed open, else 0.
  int Error() const { return error_; }
  void Close();

 private:
  int fd_ = -1;
  int error_ = 0;
};

struct TWaitFd {
  int fd = -1;  // a negative descriptor is left out
  // Wait for priority data (a kernel table that changed) instead of
  // readability, which such a descriptor always has.
  bool priority = false;
  bool ready = false;
};

// Sleeps until one of the descriptors can be read or timeout_ms passes
// (negative: without limit); marks the ready ones. False only when the wait
// itself failed; an interrupting signal counts as a wake-up with nothing
// ready.
bool WaitReadable(std::vector<TWaitFd>& fds, int timeout_ms);

}  // namespace tw
