#pragma once
// TMemoryMap: one open file and, optionally, a shared mapping of all of it.
// Changes made through a writable mapping go straight to the file, so other
// processes that map the same file see them.
//
// Locks are advisory and never waited for: a file held by another open
// object fails with EBUSY at once, which lets a caller skip or report a busy
// file instead of hanging.
//
// Every failing call returns an errno value and leaves a text naming the
// file in ErrorText(); the accessors are inline because callers read the
// view on their hottest paths.
#include <cstdint>
#include <string>

namespace tw {

class TMemoryMap {
 public:
  enum class TAccess {
    kRead,         // existing file, read-only
    kReadWrite,    // created when missing, content kept
    kCreateEmpty,  // created when missing, truncated to zero bytes
  };
  enum class TLock { kNone, kShared, kExclusive };

  TMemoryMap() = default;
  ~TMemoryMap();
  TMemoryMap(const TMemoryMap&) = delete;
  TMemoryMap& operator=(const TMemoryMap&) = delete;

  // Closes what was open before. FileSize() holds the size found.
  int Open(const std::string& path, TAccess access, TLock lock);
  // Sets the file's size; new bytes read as zero without being written. A
  // current mapping follows the new size (it may move: re-read Data()).
  int Resize(int64_t size);
  // Maps the whole file. An empty file cannot be mapped (EINVAL). populate
  // asks the system to fault every page in now, which pays off when the
  // pages will be written at random; a system that cannot does it lazily.
  int Map(bool populate = false);
  // Writes the mapped pages and the file's data to the disk. Nothing to do
  // for a read-only file.
  int Flush();
  void Unmap();
  // Unmaps, releases the lock and closes the file.
  void Close();

  bool IsOpen() const { return handle_ >= 0; }
  bool Writable() const { return writable_; }
  int64_t FileSize() const { return file_size_; }
  uint8_t* Data() const { return data_; }
  int64_t MapSize() const { return map_size_; }
  const std::string& Path() const { return path_; }
  // The system's handle, for callers that report it; -1 when closed.
  intptr_t NativeHandle() const { return handle_; }
  const std::string& ErrorText() const { return error_text_; }

  static int64_t PageSize();

 private:
  int Fail(int code, const char* what);

  std::string path_;
  int handle_ = -1;
  bool writable_ = false;
  int64_t file_size_ = -1;
  uint8_t* data_ = nullptr;
  int64_t map_size_ = 0;
  std::string error_text_;
};

}  // namespace tw
