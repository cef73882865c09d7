#pragma once
// The three filters of a profile, built on one matcher: which files take
// part (TInclude), which files and folders are left out (TExclude) and which
// files travel in ASCII mode (TExtFilter). The filters only answer
// questions; the listing, action building, queue and real-time processing
// ask them.
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/mask.h"
#include "core/str_utils.h"
#include "platform/datetime.h"

namespace tw {

class TProfileFolders;

class TFilter {
 public:
  TFilter() = default;
  virtual ~TFilter() = default;
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;

  // The entries as the user typed them: masks ("*.tmp", "~*") or paths with
  // a final name or mask, separated by ";" or line breaks.
  TStringList& Values() { return FValues; }
  const TStringList& Values() const { return FValues; }
  // The values as one text, lines separated by "\r\n".
  std::string ValuesText() const;
  // Compiled entries (with their macros expanded), rebuilt by RefreshFilters.
  const TStringList& Filters() const { return FFilters; }

  // Compiles the values; must run after loading and after every change of
  // the values or folder pairs, before the first question. An entry that
  // begins with "/" and lies in a pair's remote folder (and not in a local
  // one) is turned into the local path of the same place.
  void RefreshFilters(const TProfileFolders* folders);
  // Some entry matches the local path or bare file name.
  bool MatchPath(const std::string& path) const;

 protected:
  // Called at the end of RefreshFilters.
  virtual void AfterRefresh() {}
  void AddFilter(const std::string& entry);

  TStringList FValues;
  TStringList FFilters;

 private:
  struct TEntry {
    std::string text;
    std::string folder;  // with trailing "/", empty for a bare mask
    TMask name;
  };
  std::vector<TEntry> entries_;
};

// File masks sent in ASCII mode when the transfer mode is automatic.
class TExtFilter : public TFilter {};

class TInclude : public TFilter {
 public:
  // Everything is included while the filter has no entry.
  bool IsIncluded(const std::string& path) const;
};

enum TTimeExclusionType : int32_t { ttYears = 0, ttDays = 1, ttHours = 2, ttMinutes = 3 };
enum TTimeExclusionOption : int32_t { toOlderThan = 0, toNewerThan = 1 };

class TExclude : public TFilter {
 public:
  TExclude();

  bool IsExcluded(const std::string& path) const;
  // The file name matches one of the masks (the queue's extension list).
  bool IsExcluded(const std::string& file_name, const TStringList& exts) const;
  // attr: faReadOnly 1, faHidden 2, faSysFile 4.
  bool IsExcludedAttributes(uint32_t attr) const;
  bool IsExcludedSize(int64_t size) const;

  // Time exclusion of one change item: key is the item's key, the times are
  // UTC. modified and created are the local file's own times; when neither
  // is a usable date the item's local modification time stands in. A local
  // file left out is remembered so that its server copy is left out too.
  bool IsLocalTimeExcluded(const std::string& key, bool is_folder, TDateTime item_local_modified,
                           TDateTime modified, TDateTime created);
  bool IsRemoteTimeExcluded(const std::string& key, bool is_folder,
                            TDateTime item_remote_modified) const;
  // cur_time minus the limit (a year is 365 days).
  static TDateTime GetExclusionTimePoint(TDateTime cur_time, TTimeExclusionType et, int32_t ev);
  void ClearTimeExclusionFiles() { FTimeExcludedFiles.clear(); }
  const std::unordered_set<std::string>& TimeExcludedFiles() const { return FTimeExcludedFiles; }

  // The remote path is, or lies below, a folder found unreadable this run.
  bool MatchRuntimeExclusion(const std::string& path) const;

  bool ExcludeSystemFiles = false;
  // Dot files are ordinary content (.htaccess, .well-known/) unless the
  // user asks otherwise.
  bool ExcludeHiddenFiles = false;
  bool ExcludeReadOnlyFiles = false;
  bool ExcludeOneSideFiles = false;
  bool ExcludeBothSideFiles = false;
  TTimeExclusionType TimeExclusionType = ttDays;
  int32_t TimeExclusionValue = 0;
  TTimeExclusionOption TimeExclusionOption = toOlderThan;
  TStringList RuntimeExclusion;
  bool ExcludeFileSizeGreater = false;
  int32_t FileSizeGreater = 0;  // KB
  bool ExcludeFileSizeSmaller = false;
  int32_t FileSizeSmaller = 0;  // KB

  // Local time now; replaceable for tests.
  std::function<TDateTime()> Now;

 protected:
  void AfterRefresh() override;

 private:
  bool IsTimeExcluded(TDateTime local_time) const;

  std::unordered_set<std::string> FTimeExcludedFiles;  // item keys, as they are
};

// A path lies below an entry: equal, or the entry followed by "/" begins it
// (case ignored, one trailing "/" of either ignored).
bool IsPathBelow(const std::string& entry, const std::string& path);

}  // namespace tw
