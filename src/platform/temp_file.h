#pragma once
// Temporary files named like the Windows ones ("tmp" + random part).
#include <string>

namespace tw {

// $TMPDIR, else /tmp; trailing "/".
std::string TempFolder();
// Creates an empty file (mode 0600) in TempFolder() and returns its path;
// empty when that fails (errno tells why). The caller deletes it.
std::string CreateTempFile(const std::string& prefix = "tmp");

}  // namespace tw
