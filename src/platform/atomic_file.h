#pragma once
// Whole-file reads and writes for settings and state files that several
// processes share: a reader sees the old or the new content, never a mix.
#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// Reads the whole file. Fails, with a message in err, when it cannot be
// read or is larger than max_size bytes (a damaged or foreign file must not
// exhaust memory).
bool ReadFileBytes(const std::string& path, std::string& out, uint64_t max_size,
                   std::string* err = nullptr);

// Writes a temporary file in the target's folder, flushes it to disk and
// renames it over the target, then flushes the folder. An existing target
// keeps its permission bits; a new one gets create_mode exactly (the umask
// does not widen or narrow it). Inside the private folder (private_files.h)
// only the owner's bits of either are kept.
bool WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t create_mode = 0644,
                     std::string* err = nullptr);

// Flushes a folder's entries (names created, renamed or removed in it) to
// disk, so that a finished rename survives a power loss. "" is the current
// folder. False, with errno set, when the folder cannot be opened or synced;
// some file systems cannot sync a folder at all.
bool SyncFolder(const std::string& folder);

}  // namespace tw
