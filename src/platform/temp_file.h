#pragma once
// Temporary files named like the Windows ones ("tmp" + random part).
#include <string>

namespace tw {

// $TMPDIR, else /tmp; trailing "/".
std::string TempFolder();
// Creates an empty file (mode 0600) in TempFolder() and returns its path;
// empty when that fails (errno tells why). The caller deletes it.
std::string CreateTempFile(const std::string& prefix = "tmp");

// A temporary file that belongs to this process while it runs: named
// "tidewell-<kind>-<process id>-XXXXXX" in TempFolder(), so that a later
// process can tell when its owner has ended without deleting it (killed).
std::string CreateProcessTempFile(const std::string& kind);
// Deletes this user's files of `kind` in folder (names that extend them,
// such as database journals, included) whose process has ended. A live
// process with that id may be a stranger that reuses it; its files stay
// until a later sweep. Returns how many went.
int RemoveStaleProcessFiles(const std::string& folder, const std::string& kind);

}  // namespace tw
