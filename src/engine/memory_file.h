#pragma once
// TMemoryFile: a file accessed through a shared memory mapping. The hash
// tables live in such files so that a snapshot of millions of entries is
// looked up in place instead of being loaded.
//
// Windows sharing modes are approximated with advisory flock locks:
// OpenForRead takes a shared lock, OpenForReadWrite an exclusive one, both
// without waiting, so a table opened for in-place updates and a table opened
// for reading exclude each other as they do there.
#include <cstdint>
#include <string>

namespace tw {

class TMemoryFile {
 public:
  explicit TMemoryFile(std::string file_path);
  ~TMemoryFile();
  TMemoryFile(const TMemoryFile&) = delete;
  TMemoryFile& operator=(const TMemoryFile&) = delete;

  // 0 on success, -1 when the view could not be mapped, else an errno value.
  // An empty file opens without a mapping.
  int OpenForRead(bool map_all);
  // Creates or truncates the file to exactly size zero bytes, mapped
  // read-write.
  int OpenForWrite(int64_t size, bool map_all);
  // Opens or creates the file for in-place updates. An empty file cannot be
  // mapped: the result is an error while Size() reports 0 and the file stays
  // open.
  int OpenForReadWrite();
  // Writes mapped changes and the file's data to the disk.
  int Flush();
  void Close();

  int64_t Size() const { return size_; }
  const std::string& FilePath() const { return file_path_; }
  int64_t ViewSize() const { return view_size_; }
  int64_t DefaultViewSize() const { return default_view_size_; }
  bool ReadOnly() const { return read_only_; }
  bool DeleteOnRelease() const { return delete_on_release_; }
  void SetDeleteOnRelease(bool v) { delete_on_release_ = v; }
  int Handle() const { return handle_; }
  bool IsOpen() const { return handle_ >= 0; }
  uint8_t* ViewPointer() const { return view_; }
  // Text of the last failure, naming the file.
  const std::string& ErrorText() const { return error_text_; }

 private:
  int OpenHandle(int flags, int lock_op);
  int MapView(bool writable, bool populate);
  int Fail(int code, const char* what);

  std::string file_path_;
  int handle_ = -1;
  int64_t size_ = -1;
  int64_t view_size_ = 0;
  int64_t default_view_size_;
  bool read_only_ = true;
  bool delete_on_release_ = false;
  uint8_t* view_ = nullptr;
  std::string error_text_;
};

}  // namespace tw
