/*
 * Answers whether a file takes part, judging by path mask, attributes, size and age.
 * RefreshFilters turns the typed values into compiled entries, and MatchPath tries a path against
 * them until one fits; before the first refresh there are no entries, so everything is included
 * and not even the built-in exclusions apply. TExclude adds its own masks through AfterRefresh and
 * keeps a set of item keys: the local age check fills it and the remote age check reads it, so an
 * item's local side must be asked first.
 */
#include "core/filters.h"

#include <cmath>

#include "core/path_utils.h"
#include "core/profile_folders.h"
#include "platform/file_info.h"

namespace tw {

namespace {

// The system's own control and temporary files never take part, whatever
// the user's entries say.
const char* const kBuiltInExclusions[] = {"*.ferrow_checksum*", "*.ferrow_delta*",
                                          "*.ferrow_dirlist*", "*.ferrow_temp*"};

// The upper bound is exclusive: 2958465.5 is usable, 2958466.0 is not.
bool IsUsableDate(TDateTime v) {
  return std::isfinite(v) && v >= -693593.0 && v < 2958466.0;
}

// Drops one slash at most, and a lone "/" stays, so the root does not turn into an empty path.
std::string WithoutTrailingSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The folder keeps its slash: "/a/b.txt" gives "/a/" and "b.txt", "/a/" gives an empty name, and
// "b.txt" an empty folder.
void SplitFolderAndName(const std::string& path, std::string& folder, std::string& name) {
  size_t p = path.rfind('/');
  if (p == std::string::npos) {
    folder.clear();
    name = path;
  } else {
    folder = path.substr(0, p + 1);
    name = path.substr(p + 1);
  }
}

// Drops the milliseconds by decoding and encoding again; a value that cannot be encoded comes back
// unchanged.
TDateTime ToWholeSeconds(TDateTime dt) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(dt, &y, &m, &d, &h, &n, &s, &ms);
  TDateTime r;
  return TryEncodeDateTime(y, m, d, h, n, s, 0, r) ? r : dt;
}

}  // namespace

bool IsPathBelow(const std::string& entry_in, const std::string& path_in) {
  std::string entry = WithoutTrailingSlash(entry_in), path = WithoutTrailingSlash(path_in);
  if (entry.empty()) return false;
  if (SameText(entry, path)) return true;
  // The slash test keeps "/data" from covering "/database" while "/data/x" still lies below it.
  return entry.size() < path.size() && StartsText(entry, path) && path[entry.size()] == '/';
}

std::string TFilter::ValuesText() const {
  return JoinStrings(FValues, "\r\n");
}

// FFilters and entries_ grow together here. Only the part after the last slash becomes a mask;
// wildcards in the folder part are compared literally.
void TFilter::AddFilter(const std::string& entry) {
  FFilters.push_back(entry);
  TEntry e;
  e.text = entry;
  std::string name;
  SplitFolderAndName(entry, e.folder, name);
  e.name = TMask(name);
  entries_.push_back(std::move(e));
}

void TFilter::RefreshFilters(const TProfileFolders* folders) {
  FFilters.clear();
  entries_.clear();
  std::string text = ValuesText();
  if (!text.empty()) {
    // CR LF is replaced before the single characters, and the loop below folds runs of ";":
    // "*.tmp;" and "~*" on two lines become "*.tmp;~*".
    text = ReplaceAll(ReplaceAll(ReplaceAll(text, "\r\n", ";"), "\n", ";"), "\r", ";");
    std::string single;
    for (char c : text)
      if (c != ';' || single.empty() || single.back() != ';') single += c;
    // The values are rewritten in the folded form but with their macros intact, so the next
    // refresh expands them afresh.
    FValues = {single};

    // One time serves all entries, so their macros agree with each other.
    TDateTime now = NowLocal();
    for (const auto& raw : SplitString(single, ";")) {
      std::string part = Trim(raw);
      if (part.empty()) continue;
      // Local and remote paths both begin with "/" here; an entry is taken
      // as a server path only when it lies in a pair's remote folder and in
      // none of the local ones.
      if (part[0] == '/' && folders && folders->CoveredByRemoteRoot(part) &&
          !folders->CoveredByLocalRoot(part))
        part = folders->MapToLocal(part);
      AddFilter(ExpandMacros(part, now));
    }
  }
  // Runs even when there are no values, which is how the built-in exclusions survive an empty
  // list.
  AfterRefresh();
}

bool TFilter::MatchPath(const std::string& path) const {
  std::string folder, name;
  SplitFolderAndName(path, folder, name);
  for (const auto& e : entries_) {
    if (e.text.empty()) continue;
    if (!e.folder.empty()) {
      if (SameText(e.text, path) || IsPathBelow(e.text, path)) return true;
      // A malformed mask never matches, which leaves the entry inert as a
      // mask while a folder of that literal name is still left out above.
      if (SameText(e.folder, folder) && e.name.Matches(name)) return true;
    } else if (!name.empty() && e.name.Matches(name)) {
      return true;
    }
  }
  return false;
}

bool TInclude::IsIncluded(const std::string& path) const {
  return Filters().empty() || MatchPath(path);
}

TExclude::TExclude() : Now(&NowLocal) {
  FValues = {"*.tmp;"};
}

void TExclude::AfterRefresh() {
  for (const char* mask : kBuiltInExclusions) AddFilter(mask);
}

bool TExclude::IsExcluded(const std::string& path) const {
  return MatchPath(path) || MatchRuntimeExclusion(path);
}

bool TExclude::IsExcluded(const std::string& file_name, const TStringList& exts) const {
  for (const auto& ext : exts)
    if (TMask(ext).Matches(file_name)) return true;
  return false;
}

bool TExclude::IsExcludedAttributes(uint32_t attr) const {
  return (ExcludeSystemFiles && (attr & faSysFile)) || (ExcludeHiddenFiles && (attr & faHidden)) ||
         (ExcludeReadOnlyFiles && (attr & faReadOnly));
}

// Both comparisons are strict: with a limit of 10 KB, a file of exactly 10240 bytes is kept by
// either switch.
bool TExclude::IsExcludedSize(int64_t size) const {
  // 64-bit, so limits of 2 GB and more work instead of wrapping around.
  return (ExcludeFileSizeGreater && size > int64_t{FileSizeGreater} * 1024) ||
         (ExcludeFileSizeSmaller && size < int64_t{FileSizeSmaller} * 1024);
}

TDateTime TExclude::GetExclusionTimePoint(TDateTime cur_time, TTimeExclusionType et, int32_t ev) {
  double minutes_per_unit = 0;
  switch (et) {
    case ttYears:
      minutes_per_unit = 525600;
      break;
    case ttDays:
      minutes_per_unit = 1440;
      break;
    case ttHours:
      minutes_per_unit = 60;
      break;
    case ttMinutes:
      minutes_per_unit = 1;
      break;
  }
  // 36 hours give 36 * 60 / 1440 = 1.5 days. An unknown type has the factor 0 and yields cur_time
  // itself.
  return cur_time - double(ev) * minutes_per_unit / 1440.0;
}

bool TExclude::IsTimeExcluded(TDateTime local_time) const {
  // Without this return an unknown type would set the limit to now, and the older-than option
  // would leave out every file from the past.
  if (TimeExclusionType < ttYears || TimeExclusionType > ttMinutes) return false;
  TDateTime limit =
      GetExclusionTimePoint(Now ? Now() : NowLocal(), TimeExclusionType, TimeExclusionValue);
  return TimeExclusionOption == toNewerThan ? local_time > limit : local_time < limit;
}

// The first usable date decides, in the order modified, created, item time. Keys are only added
// here; a later call that keeps the file does not take its key out again.
bool TExclude::IsLocalTimeExcluded(const std::string& key, bool is_folder,
                                   TDateTime item_local_modified, TDateTime modified,
                                   TDateTime created) {
  if (is_folder || TimeExclusionValue == 0) return false;
  TDateTime local_time;
  if (IsUsableDate(modified))
    local_time = ToWholeSeconds(UTCToLocal(modified));
  else if (IsUsableDate(created))
    local_time = ToWholeSeconds(UTCToLocal(created));
  else if (IsUsableDate(item_local_modified))
    local_time = UTCToLocal(item_local_modified);
  else
    return false;
  if (!IsTimeExcluded(local_time)) return false;
  FTimeExcludedFiles.insert(key);
  return true;
}

bool TExclude::IsRemoteTimeExcluded(const std::string& key, bool is_folder,
                                    TDateTime item_remote_modified) const {
  if (is_folder) return false;
  // Asked before the limit is looked at, so a remembered key counts even when the remote date is
  // unusable. The key must match exactly, including case.
  if (!FTimeExcludedFiles.empty() && FTimeExcludedFiles.count(key)) return true;
  if (TimeExclusionValue == 0 || !IsUsableDate(item_remote_modified)) return false;
  return IsTimeExcluded(UTCToLocal(item_remote_modified));
}

bool TExclude::MatchRuntimeExclusion(const std::string& path) const {
  for (const auto& e : RuntimeExclusion)
    if (IsPathBelow(e, path)) return true;
  return false;
}

}  // namespace tw
