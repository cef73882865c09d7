/*
 * Holds one file open under an optional advisory lock and gives callers a shared view of its
 * bytes. Open must succeed before Resize, Map or Flush; Map uses the size that Open or Resize
 * recorded. Resize and Map drop the old view before they set up the new one, so pointers from
 * Data() do not survive them. Errors pass through Fail, which records a text and hands the errno
 * value back; 0 means success.
 */
#include "platform/memory_map.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/private_files.h"

namespace tw {

TMemoryMap::~TMemoryMap() {
  Close();
}

int64_t TMemoryMap::PageSize() {
  static const int64_t page = [] {
    long p = sysconf(_SC_PAGESIZE);
    return static_cast<int64_t>(p > 0 ? p : 4096);
  }();
  return page;
}

// The code comes in by value because building the text may change errno.
int TMemoryMap::Fail(int code, const char* what) {
  error_text_ = std::string(what) + " \"" + path_ + "\": " + std::strerror(code);
  return code;
}

int TMemoryMap::Open(const std::string& path, TAccess access, TLock lock) {
  Close();
  path_ = path;
  error_text_.clear();
  int flags = O_CLOEXEC;
  switch (access) {
    case TAccess::kRead:
      flags |= O_RDONLY;
      break;
    case TAccess::kReadWrite:
      flags |= O_RDWR | O_CREAT;
      break;
    case TAccess::kCreateEmpty:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
  }
  // The mode counts only when the file is created: 0644 less the umask, or 0600 inside the private
  // folder.
  int fd = ::open(path.c_str(), flags, CreationMode(path, 0644));
  if (fd < 0) return Fail(errno, "Cannot open");
  if (lock != TLock::kNone &&
      flock(fd, (lock == TLock::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    // A lock held elsewhere becomes EBUSY. The code is saved first because close() may change
    // errno.
    const int e = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    return Fail(e, "File in use");
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(e, "Cannot read the size of");
  }
  // The handle is stored only after every step has worked, so a failed Open leaves the object
  // closed.
  handle_ = fd;
  writable_ = access != TAccess::kRead;
  file_size_ = st.st_size;
  return 0;
}

int TMemoryMap::Resize(int64_t size) {
  if (handle_ < 0) return Fail(EBADF, "Cannot size");
  if (!writable_) return Fail(EBADF, "Cannot size the read-only");
  if (size < 0) return Fail(EINVAL, "Cannot size");
  const bool was_mapped = data_ != nullptr;
  // The old view must not outlive a shrink: touching pages beyond the new
  // end would raise SIGBUS.
  Unmap();
  if (ftruncate(handle_, size) != 0) return Fail(errno, "Cannot size");
  file_size_ = size;
  // Size 0 leaves the file unmapped and still succeeds, since Map refuses an empty file.
  return was_mapped && size > 0 ? Map(false) : 0;
}

int TMemoryMap::Map(bool populate) {
  if (handle_ < 0) return Fail(EBADF, "Cannot map");
  Unmap();
  if (file_size_ <= 0) return Fail(EINVAL, "Cannot map an empty file");
  const int prot = writable_ ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = mmap(nullptr, static_cast<size_t>(file_size_), prot, MAP_SHARED, handle_, 0);
  if (p == MAP_FAILED) return Fail(errno, "Cannot map");
#ifdef MADV_POPULATE_WRITE
  // Only a hint: older kernels refuse it, and the pages then fault in on
  // first use.
  if (populate && writable_) madvise(p, static_cast<size_t>(file_size_), MADV_POPULATE_WRITE);
#else
  (void)populate;
#endif
  data_ = static_cast<uint8_t*>(p);
  map_size_ = file_size_;
  return 0;
}

int TMemoryMap::Flush() {
  if (handle_ < 0) return Fail(EBADF, "Cannot write");
  if (!writable_) return 0;
  if (data_ && msync(data_, static_cast<size_t>(map_size_), MS_SYNC) != 0)
    return Fail(errno, "Cannot write");
  // Runs without a view too, so that a file grown by Resize alone also reaches the disk.
  if (fdatasync(handle_) != 0) return Fail(errno, "Cannot write");
  return 0;
}

void TMemoryMap::Unmap() {
  if (data_) munmap(data_, static_cast<size_t>(map_size_));
  data_ = nullptr;
  map_size_ = 0;
}

void TMemoryMap::Close() {
  Unmap();
  // Closing the last descriptor also drops the flock.
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  writable_ = false;
  // -1 tells a closed object from an open empty file, whose size is 0.
  file_size_ = -1;
}

}  // namespace tw
