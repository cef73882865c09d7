#pragma once
// TMemoryFile: a file accessed through a shared memory mapping. The hash
// tables live in such files so that a snapshot of millions of entries is
// looked up in place instead of being loaded.
//
// OpenForRead takes a shared lock, OpenForReadWrite an exclusive one, both
// without waiting, so a table opened for in-place updates and a table opened
// for reading exclude each other instead of one seeing the other's half-done
// changes.
#include <cstdint>
#include <string>

#include "platform/memory_map.h"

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

  int64_t Size() const { return map_.FileSize(); }
  const std::string& FilePath() const { return file_path_; }
  int64_t ViewSize() const { return map_.MapSize(); }
  int64_t DefaultViewSize() const { return default_view_size_; }
  bool ReadOnly() const { return read_only_; }
  bool DeleteOnRelease() const { return delete_on_release_; }
  void SetDeleteOnRelease(bool v) { delete_on_release_ = v; }
  int Handle() const { return static_cast<int>(map_.NativeHandle()); }
  bool IsOpen() const { return map_.IsOpen(); }
  uint8_t* ViewPointer() const { return map_.Data(); }
  // Text of the last failure, naming the file.
  const std::string& ErrorText() const { return map_.ErrorText(); }

 private:
  std::string file_path_;
  TMemoryMap map_;
  int64_t default_view_size_;
  bool read_only_ = true;
  bool delete_on_release_ = false;
};

}  // namespace tw
