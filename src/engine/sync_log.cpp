/*
 * Collects the lines of one sync run in a temporary UTF-16LE file and, when the run ends,
 * publishes them to the profile's log file, an e-mail body and the stored summary. BeginAdd opens
 * the stream, Add and AddPostAction feed it during the run, and EndAdd adds failed items, errors
 * and footer before it copies the stream out and closes it. lock_ guards the stream and
 * errors_lock_ the error list, so errors can be gathered while lines are written. Without an open
 * stream the write calls do nothing, which lets a run go on unlogged. The free functions decide
 * whether a notification is due and how an action or path is worded.
 */
#include "engine/sync_log.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/config.h"
#include "core/debug.h"
#include "core/ini_file.h"
#include "core/log_file.h"
#include "core/notifier.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/res.h"
#include "core/version.h"
#include "engine/assertion_error.h"
#include "engine/email_notifier.h"
#include "engine/file_queue.h"
#include "engine/run_host.h"
#include "platform/atomic_file.h"
#include "platform/datetime.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/sys_error.h"
#include "platform/temp_file.h"
#include "platform/uuid.h"

namespace tw {

namespace {

constexpr const char* kUnit = "Libs\\Profile";
// The byte order mark that goes before text made by EncodeUtf16Le. The array also holds a
// terminating zero, so writers pass the length 2 and not sizeof.
constexpr const char kBom[] = "\xFF\xFE";

std::string LocalTimeText(TDateTime utc) {
  return DateTimeToStr(UTCToLocal(utc));
}

// Post-action lines name the kind in English whatever the language: readers
// of the log search for these words.
const char* LiteralKind(const TProfileNotify& item) {
  return item.GetIsDirectory() ? "Folder" : "File";
}

std::string OutcomeText(int32_t code, const std::string& failure_text) {
  return code == 0 ? std::string("[OK]") : "[Failed - " + failure_text + "]";
}

// The finish time of an item that never recorded one is the time of logging.
TDateTime FinishTimeOf(const TProfileNotify& item) {
  const TDateTime t = item.GetFinishedTime();
  return t > 0 ? t : NowUTC();
}

// Gives, for a deleted local file that succeeded, "<time> [Delete Local File] [OK]", a tab and the
// path. The path comes last, after the line's only added tab.
std::string PostActionLine(const TProfileNotify& item, const char* kind, const std::string& path,
                           const std::string& result) {
  return LocalTimeText(FinishTimeOf(item)) + " [" + kind + " " + LiteralKind(item) + "] " + result +
         "\t" + path;
}

// A run with no failed item still counts as failed when error_free is not set.
bool RunFailed(const TRunResult& result) {
  return result.failed != 0 || !result.error_free;
}

// Copies from the offset to the end of a stream that is also being written. The flush and seek are
// required by C stdio before an update stream may turn from writing to reading. The position of
// the source is not restored, so callers seek back to its end.
bool CopyStreamTo(std::FILE* from, long offset, std::FILE* to) {
  if (std::fflush(from) != 0 || std::fseek(from, offset, SEEK_SET) != 0) return false;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, from)) > 0)
    if (std::fwrite(buf, 1, n, to) != n) return false;
  // fread returns 0 at the end of the file and on an error alike; only ferror tells a whole copy
  // from a broken one.
  return !std::ferror(from);
}

}  // namespace

// The failure test comes before the NotSend test, so a failed run that changed nothing is still
// judged by NotifyIfFailed alone. NotSend holds back only successful runs: with 0 added, 0 updated
// and 0 deleted the answer is false, with 1 updated it is NotifyIfSuccessful.
bool NotificationDue(const TProfile& profile, const TRunResult& result) {
  const TNotifier* n = profile.EmailNotifier.get();
  if (!n || n->NotifyCondition == ncDisabled) return false;
  if (n->NotifyCondition == ncEnabledCmd && result.kind != rtCommandLine) return false;
  if (RunFailed(result)) return n->NotifyIfFailed;
  if (n->NotifyIfSuccessful && n->NotSend && result.added + result.updated + result.deleted == 0)
    return false;
  return n->NotifyIfSuccessful;
}

bool NotificationAttachesLog(const TProfile& profile, const TRunResult& result) {
  const TNotifier* n = profile.EmailNotifier.get();
  if (!n) return false;
  return RunFailed(result) ? n->LogIfFailed : n->LogIfSuccessful;
}

TStringList EmailSettingsComplaints(const TProfile& profile) {
  const TConfig* config = TConfig::GetInstance();
  TStringList complaints;
  if (Trim(config->EmailServerAddr).empty())
    complaints.push_back("Email settings error: no server address");
  if (config->EmailServerLogin && Trim(config->EmailServerUserName).empty())
    complaints.push_back("Email settings error: no login info");
  bool any_recipient = false;
  // The added ";" keeps the last recipient of the configuration apart from the first of the
  // profile. Two empty lists give just ";", whose pieces are blank, and so lead to the complaint
  // below.
  for (const std::string& entry : SplitString(config->Recipients + ";" + profile.Recipients, ";"))
    if (!Trim(entry).empty()) any_recipient = true;
  if (!any_recipient) complaints.push_back("Email settings error: no recipient");
  return complaints;
}

TSyncLog::TSyncLog(TRunHost& host, TFileQueue& queue) : host_(host), queue_(queue) {}

TSyncLog::~TSyncLog() {
  // A run that ended with items of unknown state keeps its temporary log on
  // disk for inspection; only the stream goes.
  if (m_lastSyncLog) std::fclose(m_lastSyncLog);
}

// Returns the profile's own object, not a copy: paths, errors and summary set through it stay with
// the profile after this log is gone. The profile must have a LogFile.
TLogFile& TSyncLog::Settings() const {
  return *host_.Profile().LogFile;
}

bool TSyncLog::IsOpen() const {
  std::lock_guard<std::mutex> lock(lock_);
  return m_lastSyncLog != nullptr;
}

void TSyncLog::BeginAdd() {
  if (host_.Kind() == rtPreview) throw EAssertionFailed("Assertion failure", kUnit);
  TLogFile& settings = Settings();
  {
    // A stream left by a run that could not close its log must not collect
    // this run's lines, whether or not this run logs.
    std::lock_guard<std::mutex> lock(lock_);
    if (m_lastSyncLog) {
      std::fclose(m_lastSyncLog);
      m_lastSyncLog = nullptr;
    }
    if (!settings.Enabled) return;
    // Ended runs that were killed leave theirs behind.
    RemoveStaleProcessFiles(TempFolder(), "log");
    settings.LastSyncLogFile = CreateProcessTempFile("log");
    // Opened for reading as well as writing, because the end of the run copies the log out through
    // this same stream.
    if (!settings.LastSyncLogFile.empty())
      m_lastSyncLog = std::fopen(settings.LastSyncLogFile.c_str(), "w+b");
    if (!m_lastSyncLog) {
      // The run goes on without a log; the reason is worth a debug line.
      DebugLog("Sync log: cannot create the temporary log: " + std::string(std::strerror(errno)));
      return;
    }
    // Written directly, ahead of the first line. AppendToLogFile relies on these two bytes being
    // there when it starts its copy at offset 2.
    std::fwrite(kBom, 1, 2, m_lastSyncLog);
  }
  settings.GenerateLogpath(host_.Profile().Name, TConfig::GetInstance()->ConfigFolder(),
                           NowLocal());
  // These calls must stay outside the block above: Write takes lock_ itself, and a std::mutex
  // locked twice by one thread deadlocks.
  Write("");
  Write("PROFILE: " + host_.Profile().Name + " (" + LocalTimeText(NowUTC()) + ")");
  Write("");
  host_.WriteActivity("LastSyncLogFile", settings.LastSyncLogFile);
  host_.WriteActivity("CurrentLogPath", settings.CurrentLogPath);
}

void TSyncLog::Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(lock_);
  WriteLocked(text);
}

// The caller must hold lock_. Callers with several lines take it once and call this for each, so
// lines of other threads cannot fall in between.
void TSyncLog::WriteLocked(const std::string& text) {
  if (!m_lastSyncLog || !Settings().Enabled) return;
  // Every line passes here, and most carry names from a server or a disk:
  // one with a line break or an escape sequence must not forge a line or
  // reach the terminal of whoever reads the log. Tabs separate the fields.
  const std::string bytes = EncodeUtf16Le(EscapeControlChars(text, true) + "\r\n");
  std::fwrite(bytes.data(), 1, bytes.size(), m_lastSyncLog);
}

std::string TSyncLog::EntryText(TProfileNotify* item) {
  return item->GetDescription(Settings().EntryFormat);
}

// Takes one of three routes. A log that includes unchanged items gets the entry at once, whatever
// the item's state; during the queue's post actions the item gives one line per enabled post
// action, possibly none; otherwise only a finished, unskipped item without failures is written.
void TSyncLog::Add(TProfileNotify* item) {
  if (!item) return;
  if (Settings().IncludingUnchanged) {
    Write(EntryText(item));
    return;
  }
  TFileQueue& queue = queue_;
  if (queue.ProcessingLocalPostActions.load() || queue.ProcessingRemotePostActions.load()) {
    const TProfile& profile = host_.Profile();
    const std::string result = OutcomeText(item->GetErrorCode(), item->ErrorMessage());
    const uint32_t action = item->GetAction();
    TStringList lines;
    if (action & (AC_ADD_REMOTE | AC_UPDATE_REMOTE)) {
      // With DeleteLocalExcludeDir set, a folder gets no delete line, while a file still does.
      if (profile.PostDelLocal && profile.PostDelLocal->Enabled &&
          (!profile.DeleteLocalExcludeDir || item->IsFile()))
        lines.push_back(PostActionLine(*item, "Delete Local", item->GetLocalPath(), result));
      if (profile.PostMoveLocal && profile.PostMoveLocal->Enabled)
        lines.push_back(PostActionLine(*item, "Move Local", item->GetLocalPath(), result));
    }
    if ((action & (AC_ADD_LOCAL | AC_UPDATE_LOCAL)) && profile.PostDelRemote &&
        profile.PostDelRemote->Enabled)
      lines.push_back(PostActionLine(*item, "Delete Remote", item->GetRemotePath(), result));
    // The texts are built before the lock is taken, so other writers wait only for the output
    // itself.
    std::lock_guard<std::mutex> lock(lock_);
    for (const std::string& line : lines) WriteLocked(line);
    return;
  }
  // Failed items are written once, at the end of the run.
  if (!(item->GetAction() & AC_SKIP) && item->Percent() == 100 && queue.GetFailedCount(item) == 0)
    Write(EntryText(item));
}

// Chooses lines by the item's direction instead of its action flags, and needs no running
// post-action phase. The two local lines take their failure text from the system's message for the
// code, the remote one from the item's own message.
void TSyncLog::AddPostAction(TProfileNotify* item) {
  if (!item) return;
  const TProfile& profile = host_.Profile();
  const int32_t code = item->GetErrorCode();
  TStringList lines;
  if (profile.PostMoveLocal && profile.PostMoveLocal->Enabled && item->IsFile())
    lines.push_back(PostActionLine(*item, "Move Local", item->GetLocalPath(),
                                   OutcomeText(code, SysErrorMessage(code))));
  if (profile.PostDelLocal && profile.PostDelLocal->Enabled && item->IsToRemote())
    lines.push_back(PostActionLine(*item, "Delete Local", item->GetLocalPath(),
                                   OutcomeText(code, SysErrorMessage(code))));
  if (profile.PostDelRemote && profile.PostDelRemote->Enabled && item->IsToLocal())
    lines.push_back(PostActionLine(*item, "Delete Remote", item->GetRemotePath(),
                                   OutcomeText(code, item->ErrorMessage())));
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& line : lines) WriteLocked(line);
}

// Only stores the text; it reaches the log when EndAdd writes the list out.
void TSyncLog::AddError(const std::string& text) {
  std::lock_guard<std::mutex> lock(errors_lock_);
  // Error texts quote servers' replies and paths; each must stay one line
  // wherever it is shown, the log, the e-mail or the window.
  Settings().AdditionalErrors.push_back(EscapeControlChars(text));
}

void TSyncLog::ClearErrors() {
  std::lock_guard<std::mutex> lock(errors_lock_);
  Settings().AdditionalErrors.clear();
}

// Returns a copy so that EndAdd can walk the errors and call Write without holding errors_lock_
// meanwhile.
TStringList TSyncLog::ErrorsCopy() const {
  std::lock_guard<std::mutex> lock(errors_lock_);
  return Settings().AdditionalErrors;
}

// The mode stays empty for rtPreview, which leaves nothing after the tab of the first line;
// BeginAdd refuses to log that kind.
TStringList TSyncLog::FooterLines() const {
  const TRunResult result = host_.Result();
  const char* mode = "";
  switch (result.kind) {
    case rtRun:
      mode = "ManualRun";
      break;
    case rtPreviewRun:
      mode = "PreviewRun";
      break;
    case rtCommandLine:
      mode = "ScheduledRun";
      break;
    case rtPreview:
      break;
  }
  const TProfile& profile = host_.Profile();
  return {
      ResText("RunningMode") + "\t" + (*mode ? ResText(mode) : std::string()),
      ResText("ver") + "\t" + kProgramVersion,
      ResText("SyncMethod") + "\t" + profile.SyncMethod.Description(),
      ResText("StartTime") + "\t" + LocalTimeText(result.start_time),
      ResText("EndTime") + "\t" + LocalTimeText(result.end_time),
      "===== " + host_.UpdateSummary() + " =====",
  };
}

// The order matters: the log text must be complete before the body and the log file are copied
// from it, and the temporary file goes last because both copies read it.
void TSyncLog::EndAdd() {
  TFileQueue& queue = queue_;
  // Items of unknown state cannot be reported truthfully yet; the temporary
  // log stays as it is until the next run.
  {
    std::lock_guard<std::recursive_mutex> lock(queue.FLock);
    if (!queue.UnknownItems.empty()) {
      DebugLog("Sync log: run not closed, " +
               IntToStr(static_cast<int64_t>(queue.UnknownItems.size())) +
               " items of unknown state");
      return;
    }
  }
  TLogFile& settings = Settings();

  if (settings.IncludingUnchanged)
    for (const auto& item : queue.Items)
      if (item->GetAction() & AC_SKIP) Write(EntryText(item.get()));
  // Failed items are reported to the host here, ahead of the footer and the notification check,
  // which both ask the host for its result.
  for (const auto& item : queue.Items) {
    if (queue.GetFailedCount(item.get()) > 0) {
      Write(EntryText(item.get()));
      host_.CountFailed();
    }
  }
  Write("");

  const TNotifier* notifier = host_.Profile().EmailNotifier.get();
  // Comes before the errors are copied; one added after that copy would be missing from this run's
  // log.
  if (notifier && notifier->NotifyCondition != ncDisabled) TEmailNotifier(host_).CheckSettings();
  for (const std::string& error : ErrorsCopy()) Write(" " + error);
  Write("");

  // Built once, so that the log, a body without the log and the stored summary show the same
  // lines.
  const TStringList footer = FooterLines();
  for (const std::string& line : footer) Write(line);

  if (NotificationDue(host_.Profile(), host_.Result())) WriteBodyFile(footer);

  // Drops the previous summary and starts with one blank line; the six footer lines then make
  // seven entries.
  settings.LastSyncSummary.assign(1, std::string());
  settings.LastSyncSummary.insert(settings.LastSyncSummary.end(), footer.begin(), footer.end());

  // The summary is stored even when logging is off, since it does not depend on the temporary
  // file.
  if (settings.Enabled) AppendToLogFile();
  StoreSummary();
  CloseTempLog(true);
}

void TSyncLog::WriteBodyFile(const TStringList& footer) {
  std::string guid;
  // Leaves a plain file name: a braced GUID text of 38 characters becomes 32.
  for (char c : NewGuidText())
    if (c != '{' && c != '}' && c != '-') guid += c;
  const std::string path = TConfig::GetInstance()->EmailFolder() + guid;
  std::FILE* body = OpenFile(path, "wb");
  if (!body) {
    DebugLog("Sync log: cannot create the e-mail body " + path + ": " + std::strerror(errno));
    return;
  }
  bool ok;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // An attached log is copied from offset 0 and brings its own byte order mark; the short body
    // has to write one first.
    if (NotificationAttachesLog(host_.Profile(), host_.Result()) && m_lastSyncLog) {
      ok = CopyStreamTo(m_lastSyncLog, 0, body);
      // A copy that broke off leaves the position inside the log, where the next Write would
      // overwrite earlier lines.
      std::fseek(m_lastSyncLog, 0, SEEK_END);
    } else {
      ok = std::fwrite(kBom, 1, 2, body) == 2;
      for (const std::string& line : footer) {
        // WriteNotifiyLine: an empty text gives no line at all.
        if (line.empty()) continue;
        const std::string bytes = EncodeUtf16Le(line + "\r\n");
        ok = ok && std::fwrite(bytes.data(), 1, bytes.size(), body) == bytes.size();
      }
    }
  }
  // Closing flushes what stdio still buffers, so a full disk may show only here.
  if (std::fclose(body) != 0) ok = false;
  if (!ok) DebugLog("Sync log: writing the e-mail body " + path + " failed");
  host_.Profile().EmailNotifier->BodyFilePath = path;
}

void TSyncLog::AppendToLogFile() {
  const std::string& target = Settings().CurrentLogPath;
  std::lock_guard<std::mutex> lock(lock_);
  if (!m_lastSyncLog || target.empty()) return;
  ForceDirectories(ExtractFilePath(target));
  if (Settings().OnlyLastSync) DeleteFile(target);
  // "r+b" keeps the existing content but fails on a missing file, which "w+b" then creates. Trying
  // "w+b" first would wipe the earlier runs.
  std::FILE* out = OpenFile(target, "r+b");
  if (!out) out = OpenFile(target, "w+b");
  if (!out) {
    // Publishing is reporting: it never fails the run.
    DebugLog("Sync log: cannot open " + target + ": " + std::strerror(errno));
    return;
  }
  // The mark is written at position 0, where it starts a new file or replaces the same two bytes
  // of an existing log. The copy skips the temporary log's own mark, so none ends up mid-file: 100
  // bytes plus a 50-byte run give 148.
  bool ok = std::fwrite(kBom, 1, 2, out) == 2 && std::fseek(out, 0, SEEK_END) == 0 &&
            CopyStreamTo(m_lastSyncLog, 2, out);
  if (std::fclose(out) != 0) ok = false;
  std::fseek(m_lastSyncLog, 0, SEEK_END);
  if (!ok) DebugLog("Sync log: appending to " + target + " failed");
}

void TSyncLog::StoreSummary() {
  const TProfile& profile = host_.Profile();
  const TLogFile& settings = Settings();
  TIniFileEx ini(profile.ProfileFileName());
  ini.WriteStrings(profile.ID, "lastSyncSummary", settings.LastSyncSummary);
  TProfile::WriteLastSync(ini, profile.ID, profile.LastSyncTime);
  ini.WriteString(profile.ID, "updateSummary", settings.UpdateSummary);
  ini.WriteString(profile.ID, "CurrentLogPath", settings.CurrentLogPath);
  if (!ini.UpdateFile()) DebugLog("Sync log: storing the summary failed: " + ini.LastError());
}

// Clearing the pointer turns later writes into no-ops and keeps the destructor from closing the
// stream twice. The file is deleted only if a stream was open, so an unlogged run leaves the path
// recorded earlier alone.
void TSyncLog::CloseTempLog(bool remove) {
  std::lock_guard<std::mutex> lock(lock_);
  if (m_lastSyncLog) {
    std::fclose(m_lastSyncLog);
    m_lastSyncLog = nullptr;
    if (remove && !Settings().LastSyncLogFile.empty()) DeleteFile(Settings().LastSyncLogFile);
  }
}

// The tests run from special to general, and the first match wins. A conflict without a CA_ flag
// falls through to the tests below it.
std::string LogActionText(const TProfileNotify& item) {
  const uint32_t action = item.GetAction();
  if (action == AC_NONE) return ResText("AC_NONE");
  if (action & AC_MARK_UNCHANGED) return ResText("AC_MARK_UNCHANGED");
  if (action & AC_CONFLICT) {
    if (action & CA_SKIP) return ResText("CA_SKIP");
    if (action & CA_UPLOAD) return ResText("CA_UPLOAD");
    if (action & CA_DOWNLOAD) return ResText("CA_DOWNLOAD");
  }
  // Compares by size and does not test a bit: whatever value is at or above AC_SKIP and was not
  // caught earlier ends here.
  if (action >= AC_SKIP) return ResText("AC_SKIP");
  static const std::pair<uint32_t, const char*> kOrder[] = {
      {AC_ADD_LOCAL, "AC_ADD_LOCAL"},       {AC_ADD_REMOTE, "AC_ADD_REMOTE"},
      {AC_UPDATE_LOCAL, "AC_UPDATE_LOCAL"}, {AC_UPDATE_REMOTE, "AC_UPDATE_REMOTE"},
      {AC_DELETE_LOCAL, "AC_DELETE_LOCAL"}, {AC_DELETE_REMOTE, "AC_DELETE_REMOTE"}};
  const std::string kind = ResText(item.GetIsDirectory() ? "Folder" : "File");
  // If several flags are set, the table's order decides: AC_ADD_LOCAL together with
  // AC_DELETE_REMOTE is named as the former.
  for (const auto& [flag, key] : kOrder)
    if (action & flag) return ResText(key) + " " + kind;
  return kind;
}

// Names the side that the action writes to: a conflict settled by upload gives the remote path,
// one settled by download the local path. The sync method counts only when the action has not
// decided, as with AC_NONE.
std::string LogFullPath(const TProfileNotify& item, int32_t sync_method) {
  const uint32_t action = item.GetAction();
  if (action & AC_CONFLICT) {
    if (action & CA_UPLOAD) return item.GetRemotePath();
    if (action & CA_DOWNLOAD) return item.GetLocalPath();
  }
  if (action & (AC_ADD_LOCAL | AC_UPDATE_LOCAL | AC_DELETE_LOCAL)) return item.GetLocalPath();
  switch (sync_method) {
    case smvUpdateLocal:
    case smvUpdateLocalDelete:
    case smvBiSync:
      return item.GetLocalPath();
    default:
      return item.GetRemotePath();
  }
}

}  // namespace tw
