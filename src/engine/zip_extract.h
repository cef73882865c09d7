#pragma once
// Unattended extraction of a downloaded zip archive: every entry into one
// destination folder, overwriting files and creating the archive's folders.
// The archive comes from a server, so its names are not trusted: nothing is
// ever written outside the destination.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct TZipExtractReport {
  // Entries written (files and folders).
  int32_t Extracted = 0;
  // One line per entry that was not extracted because it would have
  // escaped the destination or is a symbolic link ("name: reason").
  std::vector<std::string> Refused;
  // One line per entry that could not be written ("name: system text").
  std::vector<std::string> Failed;
  // Why the archive itself could not be read; empty when it could.
  std::string ArchiveError;
};

// The entry name as a path below the destination, or "" when the name is
// absolute, climbs out with "..", names a drive, or is empty. Backslashes
// count as separators: archives made on Windows use them.
std::string SafeZipEntryPath(const std::string& entry_name);

// False only when the archive cannot be opened; entry failures are listed
// in the report and do not stop the others.
bool ExtractZipArchive(const std::string& archive, const std::string& destination,
                       TZipExtractReport& report);

}  // namespace tw
