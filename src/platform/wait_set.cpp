#include "platform/wait_set.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sys_error.h"

namespace tw {

namespace {

void CloseQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

// ---- TWakeEvent ----

TWakeEvent::TWakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeEvent::~TWakeEvent() {
  CloseQuietly(fd_);
}

void TWakeEvent::Signal() {
  const uint64_t one = 1;
  // A full counter (EAGAIN) is still raised, which is all a waiter needs.
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void TWakeEvent::Clear() {
  uint64_t value = 0;
  while (read(fd_, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// ---- TRealTimeTimer ----

TRealTimeTimer::TRealTimeTimer()
    : fd_(timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {}

TRealTimeTimer::~TRealTimeTimer() {
  CloseQuietly(fd_);
}

bool TRealTimeTimer::ArmAt(int64_t unix_ms) {
  if (fd_ < 0) return false;
  // it_value zero would disarm: a moment at (or before) the epoch means
  // "at once" just as much as any other moment in the past.
  if (unix_ms <= 0) unix_ms = 1;
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(unix_ms / 1000);
  spec.it_value.tv_nsec = static_cast<long>((unix_ms % 1000) * 1000000);
  return timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

void TRealTimeTimer::Disarm() {
  if (fd_ < 0) return;
  itimerspec spec{};
  timerfd_settime(fd_, 0, &spec, nullptr);
}

TTimerEvent TRealTimeTimer::Read() {
  uint64_t expirations = 0;
  ssize_t n;
  do {
    n = read(fd_, &expirations, sizeof expirations);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof expirations && expirations > 0) return TTimerEvent::Expired;
  // The clock was set while the timer waited: the timer is cancelled and
  // must be armed again.
  if (n < 0 && errno == ECANCELED) return TTimerEvent::ClockChanged;
  return TTimerEvent::None;
}

// ---- TFolderWatch ----

TFolderWatch::TFolderWatch() : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (fd_ < 0) error_ = SysErrorMessage(errno);
}

TFolderWatch::~TFolderWatch() {
  CloseQuietly(fd_);
}

int TFolderWatch::Add(const std::string& folder) {
  if (fd_ < 0) return -1;
  // Whole-file writes arrive as a rename onto the name (atomic saves) or a
  // close after writing; both mean the content is complete.
  const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  const int wd = inotify_add_watch(fd_, folder.c_str(), mask);
  if (wd < 0) {
    error_ = folder + ": " + SysErrorMessage(errno);
    return -1;
  }
  watches_.push_back(wd);
  return static_cast<int>(watches_.size()) - 1;
}

std::vector<TFolderChange> TFolderWatch::Read(bool* overflowed) {
  std::vector<TFolderChange> changes;
  if (overflowed) *overflowed = false;
  if (fd_ < 0) return changes;
  alignas(inotify_event) char buf[16384];
  for (;;) {
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        if (overflowed) *overflowed = true;
        continue;
      }
      if (ev->len == 0) continue;  // the folder itself
      int index = -1;
      for (size_t i = 0; i < watches_.size(); ++i)
        if (watches_[i] == ev->wd) index = static_cast<int>(i);
      if (index < 0) continue;
      changes.push_back({index, ev->name, (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0});
    }
  }
  return changes;
}

// ---- TProcessEndFd ----

TProcessEndFd::TProcessEndFd(TProcessId pid) {
  // Through the system call: the C library's wrapper is declared without C
  // linkage in some versions.
  fd_ = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd_ < 0) error_ = errno;
}

TProcessEndFd::TProcessEndFd(TProcessEndFd&& other) noexcept
    : fd_(other.fd_), error_(other.error_) {
  other.fd_ = -1;
}

TProcessEndFd& TProcessEndFd::operator=(TProcessEndFd&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    error_ = other.error_;
    other.fd_ = -1;
  }
  return *this;
}

void TProcessEndFd::Close() {
  CloseQuietly(fd_);
}

// ---- WaitReadable ----

bool WaitReadable(std::vector<TWaitFd>& fds, int timeout_ms) {
  std::vector<pollfd> polled;
  polled.reserve(fds.size());
  for (auto& f : fds) {
    f.ready = false;
    polled.push_back({f.fd, static_cast<short>(f.priority ? POLLPRI : POLLIN), 0});
  }
  const int rc = poll(polled.data(), polled.size(), timeout_ms < 0 ? -1 : timeout_ms);
  if (rc < 0) return errno == EINTR;
  for (size_t i = 0; i < fds.size(); ++i)
    fds[i].ready =
        fds[i].fd >= 0 && (polled[i].revents & (POLLIN | POLLPRI | POLLHUP | POLLERR)) != 0;
  return true;
}

}  // namespace tw
