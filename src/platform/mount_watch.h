#pragma once
// Notices file systems that appear, such as a USB stick the desktop mounts,
// from the kernel's mount table. It owns no thread: the owner puts Fd() into
// its poll() set and calls NewMounts() when the descriptor reports
// POLLPRI (the kernel's signal that the table changed), so nothing polls on
// a timer.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

class TMountWatch {
 public:
  // The table of this process's mount namespace; tests give a file of
  // their own.
  explicit TMountWatch(std::string mountinfo_path = "/proc/self/mountinfo");
  ~TMountWatch();
  TMountWatch(const TMountWatch&) = delete;
  TMountWatch& operator=(const TMountWatch&) = delete;

  // Opens the table. False, with the reason in *error, when it cannot be
  // opened; calling it again reopens and starts a new baseline.
  bool Open(std::string* error);
  // For poll(): ready with POLLPRI | POLLERR after the table changed. -1
  // while not open.
  int Fd() const { return fd_; }
  // Re-reads the table and returns the mount points that appeared since the
  // previous call, in table order. The first call after Open only records
  // what is mounted already. A point mounted over twice counts twice; a
  // table that cannot be read gives nothing and keeps the last baseline.
  std::vector<std::string> NewMounts();

 private:
  bool ReadTable(std::string& text) const;

  std::string path_;
  int fd_ = -1;
  bool have_baseline_ = false;
  std::map<std::string, int> known_;  // mount point -> how often mounted
};

// The mount points (fifth field) of a mountinfo text, in order, with the
// kernel's octal escapes ("\040" for a blank) undone.
std::vector<std::string> ParseMountInfo(std::string_view text);

}  // namespace tw
