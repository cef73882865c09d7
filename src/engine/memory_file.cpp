#include "engine/memory_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

TMemoryFile::TMemoryFile(std::string file_path) : file_path_(std::move(file_path)) {
  long page = sysconf(_SC_PAGESIZE);
  default_view_size_ = 10 * static_cast<int64_t>(page > 0 ? page : 4096);
}

TMemoryFile::~TMemoryFile() {
  Close();
  if (delete_on_release_) unlink(file_path_.c_str());
}

int TMemoryFile::Fail(int code, const char* what) {
  error_text_ = std::string(what) + " \"" + file_path_ + "\": ";
  error_text_ += code == -1 ? "the view could not be mapped" : std::strerror(code);
  return code;
}

int TMemoryFile::OpenHandle(int flags, int lock_op) {
  Close();
  error_text_.clear();
  int fd = ::open(file_path_.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(errno, "Cannot open");
  if (lock_op != 0 && flock(fd, lock_op | LOCK_NB) != 0) {
    int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return Fail(e, "File in use");
  }
  handle_ = fd;
  return 0;
}

int TMemoryFile::MapView(bool writable, bool populate) {
  if (size_ <= 0) return Fail(EINVAL, "Cannot map an empty file");
  void* p = mmap(nullptr, static_cast<size_t>(size_), writable ? PROT_READ | PROT_WRITE : PROT_READ,
                 MAP_SHARED, handle_, 0);
  if (p == MAP_FAILED) return Fail(-1, "Cannot map");
#ifdef MADV_POPULATE_WRITE
  // Best effort: older kernels refuse it and the pages fault in one by one.
  if (populate && writable) madvise(p, static_cast<size_t>(size_), MADV_POPULATE_WRITE);
#endif
  view_ = static_cast<uint8_t*>(p);
  view_size_ = size_;
  return 0;
}

int TMemoryFile::OpenForRead(bool map_all) {
  int rc = OpenHandle(O_RDONLY, LOCK_SH);
  if (rc != 0) return rc;
  read_only_ = true;
  struct stat st;
  if (fstat(handle_, &st) != 0) {
    rc = errno;
    Close();
    return Fail(rc, "Cannot read the size of");
  }
  size_ = st.st_size;
  if (size_ == 0 || !map_all) return 0;
  rc = MapView(false, false);
  if (rc != 0) {
    std::string text = error_text_;
    Close();
    error_text_ = text;
  }
  return rc;
}

int TMemoryFile::OpenForWrite(int64_t size, bool map_all) {
  int rc = OpenHandle(O_RDWR | O_CREAT | O_TRUNC, 0);
  if (rc != 0) return rc;
  read_only_ = false;
  // Extending by truncation leaves every byte zero without writing them,
  // which is what a fresh table needs.
  if (size < 0 || ftruncate(handle_, size) != 0) {
    rc = size < 0 ? EINVAL : errno;
    Close();
    return Fail(rc, "Cannot size");
  }
  size_ = size;
  if (!map_all || size == 0) return 0;
  // A new table is filled at random places up to 72 %: faulting its pages
  // in one go costs far less than one fault per first write.
  rc = MapView(true, true);
  if (rc != 0) {
    std::string text = error_text_;
    Close();
    error_text_ = text;
    // A failed read-write mapping has a system cause worth naming.
    return rc == -1 ? ENOMEM : rc;
  }
  return 0;
}

int TMemoryFile::OpenForReadWrite() {
  int rc = OpenHandle(O_RDWR | O_CREAT, LOCK_EX);
  if (rc != 0) return rc;
  read_only_ = false;
  struct stat st;
  if (fstat(handle_, &st) != 0) {
    rc = errno;
    Close();
    return Fail(rc, "Cannot read the size of");
  }
  size_ = st.st_size;
  rc = MapView(true, false);
  if (rc == -1) rc = ENOMEM;
  return rc;
}

int TMemoryFile::Flush() {
  if (handle_ < 0) return EBADF;
  if (view_ && !read_only_ && msync(view_, static_cast<size_t>(view_size_), MS_SYNC) != 0)
    return Fail(errno, "Cannot write");
  if (!read_only_ && fdatasync(handle_) != 0) return Fail(errno, "Cannot write");
  return 0;
}

void TMemoryFile::Close() {
  if (view_) munmap(view_, static_cast<size_t>(view_size_));
  view_ = nullptr;
  view_size_ = 0;
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  size_ = -1;
}

}  // namespace tw
