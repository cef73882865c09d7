// TProfileRun: progress figures, summaries, the activity heartbeat and the
// diagnostic block of a run.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/config.h"
#include "core/debug.h"
#include "core/filters.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "core/version.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "net/ftp_client.h"
#include "net/ftp_component.h"
#include "platform/atomic_file.h"
#include "platform/file_info.h"
#include "platform/locale_text.h"
#include "platform/paths.h"

namespace tw {

namespace {

// Progress figures wait this long before they guess a speed: the first
// seconds of a run are mostly connecting and say nothing about throughput.
constexpr int64_t kSpeedWarmUpMs = 3000;
constexpr int64_t kTimeLeftWarmUpMs = 10000;
constexpr double kActivityGateDays = 5.0 / 86400.0;
constexpr uint64_t kMaxSummaryTemplate = 1u << 20;

const char* Plural(int64_t v) {
  return v >= 2 ? "s" : "";
}

const char* BoolText(bool v) {
  return v ? "True" : "False";
}

}  // namespace

// ---- Progress figures ----

namespace {

int64_t ElapsedMs(TDateTime start) {
  return static_cast<int64_t>((NowUTC() - start) * kMsPerDay);
}

// Bytes of finished items plus the bytes the workers' current transfers
// have moved so far.
int64_t CopiedNow(TProfileRun& run) {
  return run.TotalBytesCopied.load() + run.FileQueue().InProgressBytesCopied();
}

}  // namespace

int32_t TProfileRun::GetPercent() {
  const int64_t total = TotalBytesToCopy.load();
  if (total == 0) {
    const int64_t planned = int64_t{ScanedAdded} + ScanedUpdated + ScanedDeleted;
    if (planned == 0) return 100;
    const int64_t done = int64_t{Added} + Updated + Deleted + Failed;
    return static_cast<int32_t>(done * 100 / planned);
  }
  int64_t copied;
  {
    // A transfer that restarts reports fewer bytes than before; the figure
    // shown must not go back.
    std::lock_guard<std::mutex> lock(progress_lock_);
    copied = std::max(CopiedNow(*this), FPreviousBytes.load());
    FPreviousBytes = copied;
  }
  return static_cast<int32_t>(copied * 100 / total);
}

int64_t TProfileRun::GetMilliSecondLeft() {
  int64_t present, copied;
  {
    std::lock_guard<std::mutex> lock(progress_lock_);
    present = CopiedNow(*this);
    copied = std::max(present, FPreviousBytes.load());
    FPreviousBytes = copied;
  }
  const int64_t elapsed = ElapsedMs(StartTime);
  if (copied <= 0 || elapsed <= kSpeedWarmUpMs) return 0;
  const int64_t remaining = TotalBytesToCopy.load() - copied;
  if (remaining <= 0) return 0;
  // A transfer that restarted from nothing leaves no present figure to
  // divide by; the highest figure stands in for it.
  const int64_t rate_bytes = present > 0 ? present : copied;
  // In floating point: bytes times milliseconds overflows 64 bits for
  // terabyte runs that last a day.
  return static_cast<int64_t>(static_cast<double>(remaining) * static_cast<double>(elapsed) /
                              static_cast<double>(rate_bytes));
}

std::string TProfileRun::GetSpeed() {
  const int64_t copied = CopiedNow(*this);
  const int64_t elapsed = ElapsedMs(StartTime);
  if (copied <= 0 || elapsed <= kSpeedWarmUpMs) return std::string();
  const double r = static_cast<double>(copied) * 1000.0;
  const double ms = static_cast<double>(elapsed);
  if (r / (ms * 1024 * 1024) > 1) return FormatNumber(r / (ms * 1024 * 1024), 1, false) + " MB/sec";
  if (r / (ms * 1024) > 1) return FormatNumber(r / (ms * 1024), 1, false) + " KB/sec";
  return FormatNumber(r / ms, 1, false) + " Bytes/sec";
}

std::string TProfileRun::GetTimeRemining() {
  const int64_t seconds = GetMilliSecondLeft() / 1000;
  const int64_t h = seconds / 3600;
  const int64_t m = (seconds % 3600) / 60;
  const int64_t s = seconds % 60;
  if (h > 0) return ResFormat("RemainsHM", {h, Plural(h), m, Plural(m)});
  if (m > 0) return ResFormat("RemainsMS", {m, Plural(m), s, Plural(s)});
  return ResFormat("RemainsS", {s, Plural(s)});
}

std::string TProfileRun::GetProgressString() {
  const std::string speed = GetSpeed();
  const int64_t elapsed = ElapsedMs(StartTime);
  const int32_t percent = GetPercent();
  const int32_t done = Added + Updated + Deleted;
  const int32_t planned = ScanedAdded + ScanedUpdated + ScanedDeleted;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d%%, %d of %d", percent, done, planned);
  std::string text = buf;
  if (!speed.empty() && elapsed >= kTimeLeftWarmUpMs && percent != 100)
    text += ", " + GetTimeRemining();
  return text;
}

// ---- Summaries ----

std::string TProfileRun::GetSummary() const {
  const std::string path = ProgramFolder() + "summary.txt";
  std::string bytes, err;
  if (!ReadFileBytes(path, bytes, kMaxSummaryTemplate, &err)) {
    // The template belongs to the installation; without it there is nothing
    // to fill in, and the caller shows an empty summary.
    DebugLog("Summary: cannot read " + path + ": " + err);
    return std::string();
  }
  const TProfile& p = m_profile;

  std::string folders;
  if (p.Folders) {
    for (const auto& folder : p.Folders->Items)
      folders += folder->LocalPath + " <->" + folder->RemotePath + "\r\n";
    folders += std::string("Sub folders: ") + BoolText(p.Folders->IncludingSubDirs);
  }

  std::string inclusion;
  if (p.Include && !p.Include->Values().empty())
    inclusion = JoinStrings(p.Include->Values(), "\r\n");
  else
    inclusion = "(empty)";

  std::string exclusion;
  if (p.Exclude) {
    const TExclude& ex = *p.Exclude;
    exclusion =
        JoinStrings(ex.Values(), "\r\n") + "\r\n" +
        JoinStrings({std::string("ExcludeSystemFiles=") + BoolText(ex.ExcludeSystemFiles),
                     std::string("ExcludeHiddenFiles=") + BoolText(ex.ExcludeHiddenFiles),
                     std::string("ExcludeReadOnlyFiles=") + BoolText(ex.ExcludeReadOnlyFiles),
                     "TimeExclusionType=" + IntToStr(ex.TimeExclusionType),
                     "TimeExclusionOption=" + IntToStr(ex.TimeExclusionOption),
                     "TimeExclusionValue=" + IntToStr(ex.TimeExclusionValue)},
                    "\r\n");
  }

  std::string conflict;
  switch (p.ConflictAction) {
    case kConflictSkip:
      conflict = "CA_SKIP";
      break;
    case kConflictUpload:
      conflict = "CA_UPLOAD";
      break;
    case kConflictDownload:
      conflict = "CA_DOWNLOAD";
      break;
    default:
      break;
  }

  const std::pair<const char*, std::string> kFields[] = {
      {"<profile-name>", p.Name},
      {"<profile-id>", p.ID},
      {"<sync-method>", p.SyncMethod.Description()},
      {"<comparison>", IntToStr(p.ComparisonRule)},
      {"<version>", kProgramVersion},
      {"<folders>", folders},
      {"<inclusion-filters>", inclusion},
      {"<exclusion-filters>", exclusion},
      {"<connection-type>", IntToStr(p.FTPSite.Protocol)},
      {"<port>", IntToStr(p.FTPSite.Port)},
      {"<connection-number>", IntToStr(p.ThreadNumber)},
      {"<transfer-rate>", IntToStr(p.TransferLimit)},
      {"<transfer-mode>", IntToStr(p.TransferMode)},
      {"<conflict-option>", conflict},
  };
  std::string text = DecodeTextFile(bytes);
  for (const auto& [placeholder, value] : kFields) text = ReplaceAll(text, placeholder, value);
  return text;
}

std::string TProfileRun::SummaryWithoutTotal() const {
  if (ScanedConflicted > 0)
    return ResFormat(
        "SyncDetailConflict",
        {Added.load(), ScanedAdded.load(), Updated.load(), ScanedUpdated.load(), Deleted.load(),
         ScanedDeleted.load(), ScanedSkipped.load(), ScanedConflicted.load(), Failed.load()});
  return ResFormat("SyncDetail",
                   {Added.load(), ScanedAdded.load(), Updated.load(), ScanedUpdated.load(),
                    Deleted.load(), ScanedDeleted.load(), ScanedSkipped.load(), Failed.load()});
}

std::string TProfileRun::UpdateSummary() const {
  return ResFormat("SyncTotal", {TotalFileNumber(), SummaryWithoutTotal()});
}

// ---- Activity ----

std::string TProfileRun::ActivityFile() const {
  return TConfig::GetInstance()->LogFolder() + m_profile.ID + ".activity";
}

void TProfileRun::WriteActivity(const std::string& key, const std::string& value) {
  // One writer at a time, and the gate decided under the same lock, so two
  // threads never both pass it.
  std::lock_guard<std::mutex> lock(activity_lock_);
  const TDateTime now = NowUTC();
  if (now - LastActivity <= kActivityGateDays) return;
  LastActivity = now;
  try {
    TIniFileEx ini(ActivityFile());
    if (key.empty())
      ini.WriteString("infos", "Timestamp", DateTimeToStr(UTCToLocal(now)));
    else
      ini.WriteString("infos", key, value);
    if (!ini.UpdateFile()) DebugLog("Activity: " + ini.LastError());
  } catch (const std::exception& e) {
    // The heartbeat is reporting only; a run never stops for it.
    DebugLog(std::string("Activity: ") + e.what());
  }
}

TDateTime TProfileRun::ReadActivity() const {
  TFileInfo info{};
  if (!GetFileInfo(ActivityFile(), info) || !info.exists || info.is_dir) return 0;
  return info.modified;
}

// ---- Diagnostics ----

void TProfileRun::WriteDebugSummary() {
  TDebug* debug = TDebug::GetInstance();
  if (!debug->DebugMode()) return;
  const char* kind = " - Run - ";
  if (RunningType == rtPreview)
    kind = " - Preview - ";
  else if (RunningType == rtCommandLine)
    kind = " - Command Line - ";
  // The debug output escapes line breaks inside a line: texts of several
  // lines go line by line.
  const auto output_lines = [debug](const std::string& text) {
    for (const std::string& line : SplitString(ReplaceAll(text, "\r\n", "\n"), "\n"))
      debug->Output(line);
  };
  debug->Output("[SUMMARY BEGIN]");
  output_lines(GetSummary());
  debug->Output(m_profile.Name + "(" + m_profile.ID + ")" + kind +
                m_profile.SyncMethod.Description());
  debug->Output(" " + UpdateSummary());
  debug->Output("");
  if (ftp_client_) {
    debug->Output(std::string(kProgramVersion) + ", " + ftp_client_->Version());
    output_lines("FEAT " + m_profile.FTPSite.FEATReply);
  } else {
    debug->Output(kProgramVersion);
  }
  debug->Output("[SUMMARY END]");
}

}  // namespace tw
