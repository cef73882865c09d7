#include "platform/file_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/private_files.h"

namespace tw {

TFileLock::TFileLock(std::string path) : path_(std::move(path)) {}

TFileLock::~TFileLock() {
  Unlock();
}

bool TFileLock::Lock(bool exclusive, bool wait) {
  if (fd_ < 0) {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
      fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, CreationMode(path_, 0666));
      // flock needs no write access; a marker we may only read still locks.
      if (fd_ < 0 && errno == EACCES) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd_ < 0) {
      last_error_ = errno;
      return false;
    }
  }
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  int rc;
  do {
    rc = flock(fd_, op);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    last_error_ = errno;
    // A failed conversion may have dropped the lock we held (flock converts
    // by release and re-take), so it is not claimed any more.
    close(fd_);
    fd_ = -1;
    locked_ = false;
    return false;
  }
  locked_ = true;
  last_error_ = 0;
  return true;
}

void TFileLock::Unlock() {
  if (fd_ >= 0) {
    // Closing the only descriptor of the open file releases the lock.
    close(fd_);
    fd_ = -1;
  }
  locked_ = false;
}

}  // namespace tw
