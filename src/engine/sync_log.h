#pragma once
// TSyncLog: writes a profile's sync log for one run. Entries go to a private
// temporary file while the run lasts; at the end a footer is added, the run
// is appended to the profile's log file (or replaces it), the summary is
// stored in the profile file and, when the run is to be reported by e-mail,
// the body file is written from the same text. The settings it follows are
// the profile's TLogFile.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/str_utils.h"

namespace tw {

class TLogFile;
class TProfile;
class TRunHost;
class TFileQueue;
class TProfileNotify;
struct TRunResult;

class TSyncLog {
 public:
  // The log of the run `host` whose items are in `queue`; both outlive it.
  TSyncLog(TRunHost& host, TFileQueue& queue);
  ~TSyncLog();
  TSyncLog(const TSyncLog&) = delete;
  TSyncLog& operator=(const TSyncLog&) = delete;

  // The profile's log settings (and carried values).
  TLogFile& Settings() const;

  void BeginAdd();
  void Add(TProfileNotify* item);
  void AddPostAction(TProfileNotify* item);
  void AddError(const std::string& text);
  void ClearErrors();
  void EndAdd();
  void Write(const std::string& text);
  bool IsOpen() const;

  // One item's entry line in the given format.
  std::string EntryText(TProfileNotify* item);
  // The six footer lines of the run just ended.
  TStringList FooterLines() const;

 private:
  void WriteLocked(const std::string& text);
  void AppendToLogFile();
  void WriteBodyFile(const TStringList& footer);
  void StoreSummary();
  void CloseTempLog(bool remove);
  TStringList ErrorsCopy() const;

  TRunHost& host_;
  TFileQueue& queue_;
  std::FILE* m_lastSyncLog = nullptr;
  mutable std::mutex lock_;
  // AdditionalErrors may grow from any thread while entries are written.
  mutable std::mutex errors_lock_;
};

// Whether the run just ended is to be reported by e-mail, judged by the
// profile's notifier settings and the run's outcome.
bool NotificationDue(const TProfile& profile, const TRunResult& result);
// Whether that e-mail carries the whole log rather than the footer.
bool NotificationAttachesLog(const TProfile& profile, const TRunResult& result);
// What keeps the configured e-mail settings from sending (one text each).
TStringList EmailSettingsComplaints(const TProfile& profile);

// Action text of an item for the log ("Add Remote File", "Conflict - skip").
std::string LogActionText(const TProfileNotify& item);
// The path the log shows for an item.
std::string LogFullPath(const TProfileNotify& item, int32_t sync_method);

}  // namespace tw
