#include "engine/memory_file.h"

#include <cerrno>
#include <utility>

#include "platform/paths.h"

namespace tw {

TMemoryFile::TMemoryFile(std::string file_path)
    : file_path_(std::move(file_path)), default_view_size_(10 * TMemoryMap::PageSize()) {}

TMemoryFile::~TMemoryFile() {
  Close();
  if (delete_on_release_) DeleteFile(file_path_);
}

int TMemoryFile::OpenForRead(bool map_all) {
  read_only_ = true;
  int rc = map_.Open(file_path_, TMemoryMap::TAccess::kRead, TMemoryMap::TLock::kShared);
  if (rc != 0 || map_.FileSize() == 0 || !map_all) return rc;
  if (map_.Map() != 0) {
    // Callers tell a file they could open but not view from one they could
    // not open at all.
    Close();
    return -1;
  }
  return 0;
}

int TMemoryFile::OpenForWrite(int64_t size, bool map_all) {
  read_only_ = false;
  int rc = map_.Open(file_path_, TMemoryMap::TAccess::kCreateEmpty, TMemoryMap::TLock::kNone);
  if (rc != 0) return rc;
  // Extending by truncation leaves every byte zero without writing them,
  // which is what a fresh table needs.
  rc = map_.Resize(size);
  if (rc == 0 && map_all && size > 0) {
    // A new table is filled at random places up to 72 %: faulting its pages
    // in one go costs far less than one fault per first write.
    rc = map_.Map(true);
  }
  if (rc != 0) Close();
  return rc;
}

int TMemoryFile::OpenForReadWrite() {
  read_only_ = false;
  int rc = map_.Open(file_path_, TMemoryMap::TAccess::kReadWrite, TMemoryMap::TLock::kExclusive);
  if (rc != 0) return rc;
  // An empty file fails here and stays open, as the caller expects.
  return map_.Map();
}

int TMemoryFile::Flush() {
  if (!map_.IsOpen()) return EBADF;
  return map_.Flush();
}

void TMemoryFile::Close() {
  map_.Close();
}

}  // namespace tw
