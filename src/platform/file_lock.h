#pragma once
// Advisory lock (flock) on a file or a folder, shared between processes.
// Locks belong to the open file, so two TFileLock objects on the same path
// exclude each other even inside one process, and a process that dies
// releases its locks by itself.
#include <string>

namespace tw {

class TFileLock {
 public:
  // A missing file is created (mode 0666 minus umask) when it is locked; a
  // folder must exist.
  explicit TFileLock(std::string path);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // exclusive: one holder; else any number of shared holders. wait: block
  // until the lock is free; else fail at once when it is taken. Taking it
  // again while held converts between shared and exclusive; a conversion
  // that fails leaves the lock released.
  bool Lock(bool exclusive, bool wait);
  void Unlock();
  bool Locked() const { return locked_; }
  const std::string& Path() const { return path_; }
  // errno of the last failure (EWOULDBLOCK when taken by someone else).
  int LastError() const { return last_error_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
  int last_error_ = 0;
};

}  // namespace tw
