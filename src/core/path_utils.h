#pragma once
// Path and text helpers shared by the engine, the desktop and the jobs:
// macros in stored paths, local and remote path handling, file times and
// sizes, size texts, network shares, the folder lock and a few odd helpers.
//
// Local paths use "/" as their separator like remote paths do; which kind a
// path is follows from where it comes from, never from its text.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/datetime.h"

namespace tw {

// Replaces "%YEAR2%", "%YEAR4%", "%MONTH%", "%MONTH2%", "%DAY%", "%DAY2%",
// "%HOUR%", "%HOUR2%", "%MINUTE%", "%MINUTE2%", "%SECOND%", "%SECOND2%"
// (from moment, taken as given) and "%NAME%" for every environment variable
// NAME (read once per process), all in exact case. Unknown macros stay.
// When anything between two "%" was found, runs of "/" become one "/".
std::string ExpandMacros(const std::string& text, TDateTime moment);
// The same replacement without the folding of "/", for texts that are not
// paths (program arguments, where a URL's "//" must stay as typed).
std::string ReplaceMacros(const std::string& text, TDateTime moment);

// Long paths need no prefix here; kept so that every local file operation
// goes through one place.
std::string LongPath(const std::string& path);

std::string IncludeTrailingSlash(std::string_view path);
// Keeps a lone "/".
std::string ExcludeTrailingSlash(std::string_view path);
// Last name of a path, ignoring one final "/".
std::string ExtractRemoteName(std::string_view path);
std::string CollapseSlashes(std::string_view path);
// "/a/b" -> "/a", "/a" and "/a/" -> "/", a one-character path is its own
// parent, a bare name has "" as parent.
std::string ExtractRemoteParent(std::string_view path);
// path equals parent or lies below it; one final "/" of either ignored. The
// root "/" covers every absolute path. Case counts unless ignore_case, which
// is for paths the user types (filter entries).
bool IsSameOrSubPath(std::string_view parent, std::string_view path, bool ignore_case = false);
// remote_root + what follows local_root in local_path, runs of "/" collapsed.
std::string MapLocalToRemote(std::string_view local_root, std::string_view remote_root,
                             std::string_view local_path);

// A file's date-time from its last-write time, else its creation time when
// the last-write time is no usable date, else the current time (all UTC).
TDateTime FileTimeToDateTime(TDateTime modified, TDateTime created);
// Date-time (as above) and size of an existing local file or folder.
bool GetFileTimeAndSize(const std::string& path, TDateTime& time, int64_t& size);
// Size of a local file; 0 when it cannot be read (FileSizeOf of the platform
// layer gives -1 instead).
int64_t LocalFileSize(const std::string& path);

// "512 bytes", "1.50 KB", "4.66 GB": regional separators, thousands grouped.
std::string FormatSize(int64_t bytes);
// Upper-cases a-z at the start and after every blank.
std::string CapitalizeWords(std::string_view text);

// The "//server/share" part of a path written in that form, else "" (local
// folders have no drive part here).
std::string ShareRootOf(const std::string& path);
// Logs on to the share a local folder lies on. Shares are mounted by the
// system here, so this reports "not supported" in the debug output and
// returns the code; callers go on with the run whatever it returns.
int ConnectNetworkShare(const std::string& path, const std::string& user,
                        const std::string& password);

// Locks a local root folder against reading, or unlocks it, writing each
// step to the debug output. True on success.
bool SetFolderLock(const std::string& path, bool lock);

// "1.2.10" against "1.2.9": up to four dot-separated numbers, missing parts 0.
// 1 when a is higher, -1 when lower, 0 when equal.
int CompareVersions(std::string_view a, std::string_view b);

using TTextDigest = std::array<uint8_t, 20>;
// SHA-1 of the text's UTF-16LE code units (no BOM, no terminator): the key
// digest of the snapshot and queue hash tables.
TTextDigest TextDigest(std::string_view text);

// Starts the desktop's file manager on the path. False when it cannot start.
bool OpenInExplorer(const std::string& path);
// Powers the machine off, not waiting for applications that would delay it.
// False when systemctl cannot start or refuses the request.
bool ShutDown();

// Starts a program (argv[0] looked up in PATH); returns 0 or an errno value.
// Replaceable so that tests can see what OpenInExplorer and ShutDown would
// start without starting it; an empty function restores the real starts.
using TCommandRunner = std::function<int(const std::vector<std::string>& argv)>;
void SetCommandRunner(TCommandRunner runner);

}  // namespace tw
