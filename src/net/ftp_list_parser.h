#pragma once
// Parsers for remote folder listings: MLSD fact lines (RFC 3659) and the LIST
// formats servers send in practice (Unix "ls -l" in several locales and
// time styles, MS-DOS/IIS, EPLF). Times are UTC date-times (days since 1899-12-30).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

using TDateTime = double;

// Kinds of a listed entry. The listing treats 0 as a folder, 1 as "leave
// out"; anything else is a file.
enum TFtpItemType : int { fitFolder = 0, fitSkipped = 1, fitFile = 2, fitLink = 3 };

struct TFtpDirItem {
  std::string Name;
  std::string RawName;     // the name as the server sent it, before decoding
  TDateTime Modified = 0;  // UTC; 0 when the listing gave none
  // Seconds one unit of Modified stands for: 1 when the listing gave
  // seconds, 60 for a clock without seconds, 86400 for a date alone.
  int32_t TimePrecision = 1;
  int64_t Size = 0;
  int Type = fitFile;
  // A link that stays fitLink after its target was looked at: true when the
  // target is a folder, false when it cannot be read (a broken link).
  bool LinkToFolder = false;
  std::string Permissions;  // "rwxr-xr-x" or the MLSD perm/UNIX.mode fact
  uint32_t SizeLo() const { return uint32_t(uint64_t(Size) & 0xFFFFFFFFu); }
  uint32_t SizeHi() const { return uint32_t(uint64_t(Size) >> 32); }
};

// lprNotEntry: a line known to carry no entry ("total 12", a blank line,
// MLSD cdir and pdir). lprUnreadable: a line in no known form, or with a
// size no file can have; the folder's listing is then not known in full.
enum TListParseResult { lprEntry, lprNotEntry, lprUnsafeName, lprUnreadable };

// One MLSD line: "fact=value;fact=value; name".
TListParseResult ParseMlsdLine(std::string_view line, TFtpDirItem& item);
// One LIST line in any known format: Unix "ls -l" with English or localized
// month names (day first or month first) or ISO dates, MS-DOS/IIS, EPLF.
// `now` (UTC) places Unix dates that carry a time instead of a year.
TListParseResult ParseListLine(std::string_view line, TDateTime now, TFtpDirItem& item);

// The facts of an MLST reply line ("type=dir;modify=...; /path") name a
// folder: type dir or cdir.
bool MlstSaysFolder(std::string_view facts);

// A name that may become a local file name: not empty, not "." or "..", and
// without "/" or NUL, so a server cannot steer a download out of the folder.
bool IsSafeEntryName(std::string_view name);

// "YYYYMMDDhhmmss[.fff]" (MDTM, MLSD modify) to a UTC date-time.
bool ParseFtpTimestamp(std::string_view text, TDateTime& out);
// The reverse, for MFMT: "YYYYMMDDhhmmss".
std::string FormatFtpTimestamp(TDateTime utc);

// Date-time from a UTC calendar date; no range checks beyond the calendar.
bool MakeUtcDateTime(int y, int m, int d, int h, int n, int s, int ms, TDateTime& out);
TDateTime UnixTimeToDateTime(int64_t seconds);

inline constexpr int32_t kTimeToSecond = 1;
inline constexpr int32_t kTimeToMinute = 60;
inline constexpr int32_t kTimeToDay = 86400;

}  // namespace tw
