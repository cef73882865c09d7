#pragma once
// File attributes and times in the engine's terms. The attribute numbers
// are those the stored formats use; on this system read-only means the owner
// may not write, hidden means the name begins with ".", and nothing is a
// system file.
#include <cstdint>
#include <string>

#include "platform/datetime.h"

namespace tw {

constexpr uint32_t faReadOnly = 1;
constexpr uint32_t faHidden = 2;
constexpr uint32_t faSysFile = 4;
constexpr uint32_t faDirectory = 16;

struct TFileInfo {
  bool exists = false;
  bool is_dir = false;
  // The entry itself is a symbolic link; the other fields describe its
  // target, when there is one.
  bool is_link = false;
  uint32_t attr = 0;
  int64_t size = 0;          // 0 for folders
  TDateTime modified = 0.0;  // UTC
  TDateTime created = 0.0;   // UTC; birth time, else the status-change time
};

// Follows symbolic links, and says whether the entry was one. False (and
// exists = false) when the entry cannot be read; errno tells why.
bool GetFileInfo(const std::string& path, TFileInfo& info);
// The same for a caller that already knows whether the entry is a symbolic
// link (a folder listing tells the type of most entries): one system call
// instead of two, on every entry of a scan.
bool GetFileInfo(const std::string& path, bool is_link, TFileInfo& info);
// The entry itself (not its target) is a symbolic link.
bool IsSymbolicLink(const std::string& path);
// -1 when the file does not exist or cannot be read.
int64_t FileSizeOf(const std::string& path);
// Sets the last-write time (to the millisecond) from a UTC date-time.
bool SetFileModified(const std::string& path, TDateTime utc);
// Read-only takes every write permission away; clearing it gives the owner
// write permission back.
bool SetFileReadOnly(const std::string& path, bool read_only);

}  // namespace tw
