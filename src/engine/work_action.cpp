#include "engine/work_action.h"

#include <cerrno>
#include <cmath>
#include <system_error>

#include "core/debug.h"
#include "core/path_utils.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/res.h"
#include "core/str_utils.h"
#include "engine/assertion_error.h"
#include "engine/file_queue.h"
#include "engine/job_host.h"
#include "engine/profile_notify.h"
#include "engine/run_host.h"
#include "engine/zip_extract.h"
#include "net/ftp_client.h"
#include "net/net_errors.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "platform/shell_ops.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

const char* const kUnit = "Libs/WorkAction";

// Highest number tried for a free remote numbered name: each try costs a
// round trip, and a folder with that many copies of one file is a fault of
// its own.
constexpr int32_t kMaxRemoteNumber = 999;

// "/a/b.txt" -> "/a"; "/b.txt" -> "/".
std::string RemoteParent(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos || cut == 0) return "/";
  return path.substr(0, cut);
}

std::string JoinRemote(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The name that the plan's upload wrote: the temporary name while the
// profile uploads through one.
std::string UploadedNameOf(const TWorkActionManager& m) {
  if (!m.UploadedName.empty()) return m.UploadedName;
  return m.Profile->Profile().UseTempFile ? m.CurrentFile->RemotePathFTPTemp()
                                          : m.CurrentFile->GetRemotePathFTP();
}

// "name_n.ext" in the same folder.
std::string NumberedName(const std::string& path, int32_t n, char delimiter) {
  const size_t cut = path.find_last_of(delimiter);
  const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  const std::string ext = ExtractFileExt(name);
  return folder + name.substr(0, name.size() - ext.size()) + "_" + std::to_string(n) + ext;
}

// Resume only continues what this item's own earlier attempt left; anything
// else starts the file from its first byte.
void PrepareResume(TWorkActionManager& m) {
  TProfileNotify& item = *m.CurrentFile;
  TFTPClient& client = *m.FTPClient;
  const int32_t percent = item.Percent();
  if (client.FTPSite && client.FTPSite->RESTSupported && percent > 0 && percent <= 100 &&
      item.GetBytesCopied() > 0 && client.TransferMode() == tmBinary) {
    client.SetResume(true);
  } else {
    item.SetBytesCopied(0);
    client.SetResume(false);
  }
}

// Whether t lies in daylight-saving time by the computer's time zone: its
// offset from UTC is above the zone's standard one (the smaller of the
// offsets of January and July of the same year).
bool InDaylightSaving(TDateTime t) {
  int y, mo, d, h, n, s, ms;
  DecodeDateTime(t, &y, &mo, &d, &h, &n, &s, &ms);
  auto offset = [](TDateTime u) { return std::llround((UTCToLocal(u) - u) * 1440.0); };
  const int64_t standard =
      std::min(offset(EncodeDateTime(y, 1, 15, 12)), offset(EncodeDateTime(y, 7, 15, 12)));
  return offset(t) > standard;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers.

TDateTime AddTimeOffset(TDateTime t, int32_t offset, int32_t offset_type) {
  switch (offset_type) {
    case otSeconds:
      return t + offset / 86400.0;
    case otMinutes:
      return t + offset / 1440.0;
    case otHours:
      return t + offset / 24.0;
    case otDays:
      return t + offset;
    case otYears: {
      int y, mo, d, h, n, s, ms;
      DecodeDateTime(t, &y, &mo, &d, &h, &n, &s, &ms);
      // Twelve months on: 29 February falls back to the 28th in other years.
      y += offset;
      d = std::min(d, DaysInMonth(y, mo));
      TDateTime out;
      return TryEncodeDateTime(y, mo, d, h, n, s, ms, out) ? out : t;
    }
    default:
      return t;
  }
}

TDateTime LocalTimeAfterDownload(const TProfile& profile, TDateTime remote) {
  TDateTime t = AddTimeOffset(remote, profile.PostUpdateLocalTime->Offset,
                              profile.PostUpdateLocalTime->OffsetType);
  if (profile.FTPSite.DaylightSaving && !InDaylightSaving(t)) t += 60.0 / 1440.0;
  return t;
}

bool NeedsExactRemoteTime(const TProfile& profile, const TProfileNotify& item) {
  return profile.PostUpdateLocalTime && profile.PostUpdateLocalTime->Enabled &&
         profile.FTPSite.MDTMSupported && item.GetRemoteTimePrecision() > 1 &&
         item.GetRemoteModified() > 0;
}

std::string LocalNumberedName(const std::string& path) {
  for (int32_t n = 1; n <= 999; ++n) {
    std::string candidate = NumberedName(path, n, '/');
    if (!FileExists(candidate) && !DirectoryExists(candidate)) return candidate;
  }
  return path;
}

std::string RemoteNumberedName(const std::string& path, int32_t n) {
  return NumberedName(path, n, '/');
}

bool CompleteDownload(const TProfile& profile, TProfileNotify& item, std::string& target,
                      int32_t& error_code, std::string& error_text) {
  const std::string local = item.GetLocalPath();
  const bool numbered =
      profile.PostRenameLocal && profile.PostRenameLocal->EffectiveConversion() == ncAppendNumber;
  target = numbered ? LocalNumberedName(local) : local;

  TFileInfo before;
  const bool had_target = GetFileInfo(target, before) && before.exists;

  // Without a temporary file the download already sits at the item's path;
  // it still has to reach a numbered target, or the steps below would stamp
  // and read a file that does not exist.
  const std::string written = profile.UseTempFile ? item.LocalPathTemp() : local;
  if (written != target) {
    if (int rc = ShellMove(written, target)) {
      error_code = rc;
      error_text = SysErrorMessage(rc);
      return false;
    }
  }

  if (profile.PostUpdateLocalTime && profile.PostUpdateLocalTime->Enabled) {
    const TDateTime t = LocalTimeAfterDownload(profile, item.GetRemoteModified());
    if (!SetFileModified(target, t)) DebugLog("SetFileModified failed: " + target);
  }

  if (had_target) SetFileReadOnly(target, (before.attr & faReadOnly) != 0);

  TFileInfo after;
  if (GetFileInfo(target, after) && after.exists) {
    item.SetLocalModified(after.modified);
    item.SetLocalSize(after.size);
  }
  return true;
}

namespace {

void UnzipDownload(TRunHost& host, TProfileNotify& item, const std::string& target) {
  const TPostUnzipFile& unzip = *host.Profile().PostUnzipLocal;
  std::string destination =
      ExcludeTrailingPathDelimiter(unzip.RealDirectory) + ExtractFilePath(item.RelativeLocalPath());
  if (unzip.CreateSubdir) {
    const std::string name = ExtractFileName(target);
    destination = IncludeTrailingPathDelimiter(destination) +
                  name.substr(0, name.size() - ExtractFileExt(name).size());
  }
  if (!ForceDirectories(destination)) {
    DebugLog("Unzip: cannot create " + destination + ": " + SysErrorMessage(errno));
    return;
  }
  TZipExtractReport report;
  if (!ExtractZipArchive(target, destination, report)) {
    DebugLog("Unzip: cannot read " + target + ": " + report.ArchiveError);
    return;
  }
  // The run did not do all it was asked: it must not end as a success.
  host.CountRefusedZipEntries(static_cast<int32_t>(report.Refused.size()));
  // An entry that would land outside the destination is a sign of a
  // crafted archive: the user gets to see it, not only the debug output.
  for (const std::string& refused : report.Refused) {
    const std::string line = "Unzip " + target + ": entry refused: " + refused;
    host.LogError(line);
    DebugLog(line);
  }
  for (const std::string& failed : report.Failed)
    DebugLog("Unzip " + target + ": entry failed: " + failed);
}

void MoveDownload(const TProfile& profile, TProfileNotify& item, const std::string& target) {
  const TPostActionMoveFile& move = *profile.PostMoveLocalAfterDownload;
  const std::string destination =
      ExcludeTrailingPathDelimiter(move.RealDirectory) + item.RelativeLocalPath();
  ForceDirectories(ExtractFileDir(destination));
  const int rc = move.Move ? ShellMove(target, destination) : ShellCopy(target, destination);
  if (rc != 0)
    DebugLog(std::string(move.Move ? "Move: failed: " : "Move: COPY failed: ") +
             SysErrorMessage(rc));
}

}  // namespace

void RunDownloadPostActions(TRunHost& host, TProfileNotify& item, const std::string& target) {
  const TProfile& profile = host.Profile();
  const TPostUnzipFile* unzip = profile.PostUnzipLocal.get();
  if (item.IsFile() && unzip && unzip->Enabled && !unzip->RealDirectory.empty() &&
      SameText(ExtractFileExt(target), ".zip"))
    UnzipDownload(host, item, target);

  // Before the move, so the job finds the file where its path says.
  RunAdditionalJobs(host, jmAfterFileDownloaded, FileJobInfo(target));

  const TPostActionMoveFile* move = profile.PostMoveLocalAfterDownload.get();
  if (move && move->Enabled && !move->RealDirectory.empty()) MoveDownload(profile, item, target);

  const TPostRunProgram* program = profile.PostRunProgram.get();
  if (program && program->Enabled && program->Valid()) {
    std::string error;
    // The path the download was written to, even when it was moved on.
    if (!program->Launch(FileJobInfo(target), error)) {
      host.LogError(error);
      DebugLog(error);
    }
  }
}

// ---------------------------------------------------------------------------
// TWorkAction

TProfileNotify& TWorkAction::Item() const {
  if (!FActions || !FActions->CurrentFile) throw EAssertionFailed("action without an item", kUnit);
  return *FActions->CurrentFile;
}

TFTPClient& TWorkAction::Client() const {
  if (!FActions || !FActions->FTPClient) throw EAssertionFailed("action without a client", kUnit);
  return *FActions->FTPClient;
}

TRunHost& TWorkAction::Host() const {
  if (!FActions || !FActions->Profile) throw EAssertionFailed("action without a profile", kUnit);
  return *FActions->Profile;
}

TFileQueue& TWorkAction::Queue() const {
  if (!FActions || !FActions->Queue) throw EAssertionFailed("action without a queue", kUnit);
  return *FActions->Queue;
}

// ---------------------------------------------------------------------------
// TWorkActionManager

TWorkActionManager::TWorkActionManager() : FActions(true) {}

TWorkActionManager::~TWorkActionManager() {
  Clear();
}

TWorkAction* TWorkActionManager::Add(std::unique_ptr<TWorkAction> action) {
  TWorkAction* a = action.release();
  a->FActions = this;
  FActions.Add(a);
  return a;
}

std::unique_ptr<TWorkAction> TWorkActionManager::Pop() {
  return std::unique_ptr<TWorkAction>(FActions.Pop());
}

int32_t TWorkActionManager::Count() const {
  return static_cast<int32_t>(FActions.Count()) + (FCurrentAction ? 1 : 0);
}

void TWorkActionManager::Clear() {
  FActions.Clear();
  FCurrentAction.reset();
  NeedReconnect = false;
  ErrorAccepted = false;
  PlanErrorCode = 0;
  PlanErrorText.clear();
  UploadedName.clear();
  UploadedSize = -1;
  UploadedTime = 0;
  FolderMade = false;
}

void TWorkActionManager::AddWorkinfosForNormalUpload() {
  const TProfile& profile = Profile->Profile();
  TProfileNotify& item = *CurrentFile;
  Add<TWorkActionUploadData>(true);
  if (profile.Verification) Add<TWorkActionGetRemoteCRC>();
  if (profile.PostUpdateRemoteTime && profile.PostUpdateRemoteTime->Enabled &&
      profile.FTPSite.MDTMSupported)
    Add<TWorkActionUpdateRemoteTime>();
  if (profile.UseTempFile) {
    const bool numbered = profile.PostRenameRemote &&
                          profile.PostRenameRemote->EffectiveConversion() == ncAppendNumber;
    if (!numbered && (item.IsRealtime() || (item.GetAction() & AC_UPDATE_REMOTE)))
      Add<TWorkActionDelRemoteFile>(false);
    Add<TWorkActionRenameRemoteFile>();
  }
  if (profile.FTPSite.MDTMSupported) Add<TWorkActionGetRemoteTime>();
}

// ---------------------------------------------------------------------------
// Folders.

std::string TWorkActionCreateDir::Target() const {
  return RemotePath.empty() ? Item().GetRemotePathFTP() : RemotePath;
}

void TWorkActionCreateDir::Execute() {
  Client().MakeDir(Target());
}

TWorkActionResult TWorkActionCreateDir::OnDone(int32_t ErrorCode, const std::string&) {
  FActions->FolderMade = ErrorCode == 0;
  if (ErrorCode == 0 || ErrorCode == ftpeAlreadyExists) return WorkActionSuccess;
  // A folder whose parent is missing (a first upload into /backups/laptop
  // on a server without /backups) is made level by level from the top.
  // Levels that exist, or that this account may not make, answer with an
  // error that does not matter: the last level's answer decides.
  const std::string target = ExcludeTrailingSlash(Target());
  for (size_t pos = target.find('/', 1); pos != std::string::npos; pos = target.find('/', pos + 1))
    Client().MakeDir(target.substr(0, pos));
  const bool made = Client().MakeDir(target);
  FActions->FolderMade = made;
  const int32_t code = Client().LastErrorCode();
  return made || code == ftpeAlreadyExists ? WorkActionSuccess : WorkActionFailed;
}

void TWorkActionCheckDir::Execute() {
  // A folder the server has just confirmed making needs no second look;
  // one it said already existed is looked at, as that answer may be a
  // file's or a refusal's.
  FSkipped = FActions->FolderMade;
  if (!FSkipped) Client().DirExists(Item().GetRemotePathFTP());
}

TWorkActionResult TWorkActionCheckDir::OnDone(int32_t ErrorCode, const std::string&) {
  if (FSkipped) ErrorCode = 0;
  Item().SetRemoteModified(ErrorCode != 0 ? -1.0 : 0.0);
  return ErrorCode == 0 ? WorkActionSuccess : WorkActionFailed;
}

// ---------------------------------------------------------------------------
// Data transfers.

void TWorkActionUploadData::Execute() {
  PrepareResume(*FActions);
  TProfileNotify& item = Item();
  const bool temp = FUseTempFile && Host().Profile().UseTempFile;
  const std::string remote = temp ? item.RemotePathFTPTemp() : item.GetRemotePathFTP();
  FActions->UploadedName = remote;
  Client().UploadFile(item.GetLocalPath(), remote);
}

void TWorkActionUploadData::Retry() {
  FActions->NeedReconnect = true;
  if (Client().IsConnected()) Execute();
}

TWorkActionResult TWorkActionUploadData::OnDone(int32_t, const std::string&) {
  Item().SetBytesCopied(Item().BytesToCopy());
  FActions->UploadedSize = Client().UploadedSize();
  return WorkActionSuccess;
}

void TWorkActionDownloadData::Execute() {
  PrepareResume(*FActions);
  TProfileNotify& item = Item();
  const TProfile& profile = Host().Profile();
  const std::string local = item.GetLocalPath();
  if ((item.GetAction() & AC_UPDATE_LOCAL) && !profile.PluginBeforeWriteLocal.empty() &&
      FileExists(local)) {
    const std::string keep = LocalNumberedName(local);
    if (int rc = ShellMove(local, keep))
      DebugLog("Keeping the previous local file failed: " + local + ": " + SysErrorMessage(rc));
  }
  if (FileExists(local)) SetFileReadOnly(local, false);
  const std::string target = profile.UseTempFile ? item.LocalPathTemp() : local;
  Client().LocalRoot = LongPath(LocalRootOf(&item));
  Client().DownloadFile(target, item.GetRemotePathFTP(), item.GetRemoteSize());
}

void TWorkActionDownloadData::Retry() {
  FActions->NeedReconnect = true;
  if (Client().IsConnected()) Execute();
}

TWorkActionResult TWorkActionDownloadData::OnDone(int32_t, const std::string&) {
  TProfileNotify& item = Item();
  item.SetBytesCopied(item.BytesToCopy());
  std::string target;
  int32_t code = 0;
  std::string text;
  if (!CompleteDownload(Host().Profile(), item, target, code, text)) {
    item.SetErrorCode(code);
    item.SetErrorMessage(text);
    FActions->PlanErrorCode = code;
    FActions->PlanErrorText = text;
    return WorkActionFailed;
  }
  RunDownloadPostActions(Host(), item, target);
  return WorkActionSuccess;
}

// ---------------------------------------------------------------------------
// Deletions.

void TWorkActionDelRemoteFile::Execute() {
  Client().DeleteFile(Item().GetRemotePathFTP());
}

void TWorkActionDelRemoteDir::Execute() {
  Client().DeleteDir(Item().GetRemotePathFTP());
}

TWorkActionResult TWorkActionDelRemoteFile::OnDone(int32_t ErrorCode,
                                                   const std::string& ErrorText) {
  TProfileNotify& item = Item();
  bool ok = ErrorCode == 0;
  if (!ok) {
    // Something that is already gone counts as deleted. The component maps
    // a server's "no such file" to its own not-found number, whose text need
    // not say "not found", so a folder accepts that number as well.
    if (item.GetIsDirectory())
      ok = ContainsText(ErrorText, "not found") || ErrorCode == ftpeNotFound;
    else
      ok = ErrorCode == 550 || ErrorCode == ftpeNotFound || ErrorCode == ftpeAlreadyExists;
    if (ok) FActions->ErrorAccepted = true;
  }
  item.SetRemoteModified(ok ? -1.0 : 0.0);
  if (ok || !CheckResult) return WorkActionSuccess;

  item.SetErrorMessage(ErrorText);
  TFileQueue& queue = Queue();
  if (queue.CountOf(queue.ExcludedSubItems, &item) > 0 ||
      queue.CountOf(queue.FailedSubitemDeletion, &item) > 0)
    queue.SetFailedCount(&item, Host().Profile().MaxRetryTimes);
  return WorkActionFailed;
}

// ---------------------------------------------------------------------------
// Checksums and times.

void TWorkActionGetRemoteCRC::Execute() {
  TProfileNotify& item = Item();
  item.SetErrorMessage(ResText("CalCRC"));
  Host().NotifyFileProgress(&item);
  Client().RemoteChecksum(UploadedNameOf(*FActions));
}

TWorkActionResult TWorkActionGetRemoteCRC::OnDone(int32_t ErrorCode, const std::string&) {
  if (ErrorCode != 0) return WorkActionFailed;
  TProfileNotify& item = Item();
  item.SetErrorMessage(ResText("CRCing"));
  Host().NotifyFileProgress(&item);
  auto hex = [](const std::string& text) {
    int64_t v = 0;
    return TryStrToInt64("$" + Trim(text), v) ? v : 0;
  };
  const std::string remote_text = Client().ChecksumText();
  if (!Client().LocalChecksum(item.GetLocalPath())) return WorkActionFailed;
  const int64_t local = hex(Client().ChecksumText());
  const int64_t remote = hex(remote_text);
  item.SetLocalCRC(local);
  item.SetRemoteCRC(remote);
  if (local == remote) return WorkActionSuccess;
  // A copy that differs from its source is a failed transfer, whatever the
  // commands answered.
  std::string label = ResText("CRCMismatch");
  if (label.empty()) label = "Checksum mismatch after transfer";
  char text[160];
  std::snprintf(text, sizeof text, "%s (%08llX <> %08llX)", label.c_str(),
                static_cast<unsigned long long>(local), static_cast<unsigned long long>(remote));
  FActions->PlanErrorCode = -1;
  FActions->PlanErrorText = text;
  return WorkActionFailed;
}

void TWorkActionUpdateRemoteTime::Execute() {
  const TProfile& profile = Host().Profile();
  TDateTime t = Item().GetLocalModified();
  if (profile.PostUpdateRemoteTime)
    t = AddTimeOffset(t, profile.PostUpdateRemoteTime->Offset,
                      profile.PostUpdateRemoteTime->OffsetType);
  Client().SetModified(UploadedNameOf(*FActions), t);
}

TWorkActionResult TWorkActionUpdateRemoteTime::OnDone(int32_t ErrorCode, const std::string&) {
  if (ErrorCode == 0) FActions->UploadedTime = Client().ConfirmedModified();
  return WorkActionSuccess;
}

void TWorkActionRenameRemoteFile::Execute() {
  const TProfile& profile = Host().Profile();
  TProfileNotify& item = Item();
  TFTPClient& client = Client();
  const bool numbered =
      profile.PostRenameRemote && profile.PostRenameRemote->EffectiveConversion() == ncAppendNumber;
  if (!numbered) {
    FNewpath = item.GetRemotePathFTP();
    FRenamed = client.RenameFile(item.RemotePathFTPTemp(), FNewpath);
    return;
  }
  // Blocking mode: probe the numbered names here, one round trip each, until
  // one is free.
  while (!FRenamed && FNumber <= kMaxRemoteNumber) {
    FNewpath = RemoteNumberedName(item.GetRemotePathFTP(), FNumber++);
    if (client.FileExists(FNewpath)) continue;
    if (!client.IsConnected()) return;  // the probe lost the connection
    FRenamed = client.RenameFile(item.RemotePathFTPTemp(), FNewpath);
    break;
  }
  if (!FRenamed && client.IsConnected() && client.LastErrorCode() == 0) {
    FActions->PlanErrorCode = -1;
    FActions->PlanErrorText = "No free numbered name for " + item.GetRemotePathFTP();
  }
}

TWorkActionResult TWorkActionRenameRemoteFile::OnDone(int32_t ErrorCode,
                                                      const std::string& ErrorText) {
  Item().SetBytesCopied(Item().BytesToCopy());
  // Under a numbered name the upload is not the file the item records.
  if (!FRenamed || FNewpath != Item().GetRemotePathFTP()) FActions->UploadedTime = 0;
  if (FRenamed) return WorkActionSuccess;
  // The file is still under its temporary name (and an update's old copy is
  // already gone): reporting the item done would record the file as sent,
  // and the next run would take the missing final name for a deletion.
  if (ErrorCode != 0 && FActions->PlanErrorCode == 0) {
    FActions->PlanErrorCode = ErrorCode;
    FActions->PlanErrorText = ErrorText;
  }
  return WorkActionFailed;
}

void TWorkActionGetRemoteTime::Execute() {
  const TWorkActionManager& m = *FActions;
  FKnown =
      !Item().GetIsDirectory() && m.PlanErrorCode == 0 && m.UploadedTime > 0 && m.UploadedSize >= 0;
  if (FKnown) return;
  TDateTime t = 0;
  Client().GetModified(Item().GetRemotePathFTP(), t);
}

TWorkActionResult TWorkActionGetRemoteTime::OnDone(int32_t ErrorCode, const std::string&) {
  TProfileNotify& item = Item();
  if (FKnown) {
    item.SetRemoteModified(FActions->UploadedTime);
    item.SetRemoteTimePrecision(1);
    item.SetRemoteSize(FActions->UploadedSize);
    item.SetLastRemoteSize(FActions->UploadedSize);
    return WorkActionSuccess;
  }
  if (ErrorCode != 0) {
    FActions->Add<TWorkActionListDir>(item.GetRemotePathFTP());
    return WorkActionSuccess;
  }
  TFTPClient& client = Client();
  item.SetRemoteModified(item.GetIsDirectory() ? 0.0 : client.ModifiedTime);
  item.SetRemoteTimePrecision(1);
  // The snapshot keeps the size with the time: a size left from before the
  // transfer would read as a change on the server under the size rule. A
  // server that told the time but no size is asked through the listing.
  const int64_t size = item.GetIsDirectory() ? 0 : client.LastRemoteSize();
  if (size < 0) {
    FActions->Add<TWorkActionListDir>(item.GetRemotePathFTP());
    return WorkActionSuccess;
  }
  item.SetRemoteSize(size);
  item.SetLastRemoteSize(size);
  return WorkActionSuccess;
}

void TWorkActionGetExactRemoteTime::Execute() {
  TDateTime t = 0;
  Client().GetModified(Item().GetRemotePathFTP(), t);
}

TWorkActionResult TWorkActionGetExactRemoteTime::OnDone(int32_t ErrorCode,
                                                        const std::string& ErrorText) {
  TProfileNotify& item = Item();
  const TDateTime exact = Client().ModifiedTime;
  // The listed time is still right to its unit; the copy then gets that.
  if (ErrorCode != 0 || exact <= 0) {
    DebugLog("No exact time for " + item.GetRemotePathFTP() + ": " + ErrorText);
    return WorkActionSuccess;
  }
  item.SetRemoteModified(exact);
  item.SetRemoteTimePrecision(1);
  return WorkActionSuccess;
}

void TWorkActionListDir::Execute() {
  const TProfile& profile = Host().Profile();
  TFTPClient& client = Client();
  client.SetListParam(profile.ListParam);
  client.ListDir(RemoteParent(Item().GetRemotePathFTP()));
}

TWorkActionResult TWorkActionListDir::OnDone(int32_t ErrorCode, const std::string&) {
  if (ErrorCode != 0) return WorkActionSuccess;
  TProfileNotify& current = Item();
  TFileQueue& queue = Queue();
  TRunHost& host = Host();
  const std::string remote_folder = RemoteParent(current.GetRemotePathFTP());
  const std::string local_folder = ExtractFilePath(current.GetLocalPath());
  auto update = [](TProfileNotify& n, const TFtpDirItem& e) {
    const bool dir = e.Type == fitFolder;
    n.SetRemoteModified(dir ? 0.0 : e.Modified);
    n.SetRemoteTimePrecision(e.TimePrecision);
    n.SetRemoteSize(dir ? 0 : e.Size);
  };
  for (const TFtpDirItem& e : Client().DirItems()) {
    if (e.Name == "." || e.Name == "..") continue;
    const std::string remote = JoinRemote(remote_folder, e.Name);
    if (!SpecifiedFile.empty() && remote != SpecifiedFile) continue;
    const std::string key = local_folder + e.Name + "<>" + remote;
    if (TProfileNotify* found = queue.FindItem(key)) {
      update(*found, e);
      if (found->Completed()) {
        found->SetLastRemoteModified(found->GetRemoteModified());
        found->SetLastRemoteSize(found->GetRemoteSize());
      }
      host.SnapshotAdd(*found);
    } else if (remote == current.GetRemotePathFTP()) {
      // A converted name pairs with the server's name in another case.
      update(current, e);
      if (current.Completed()) {
        current.SetLastRemoteModified(current.GetRemoteModified());
        current.SetLastRemoteSize(current.GetRemoteSize());
      }
      host.SnapshotAddRealtime(current);
    }
    if (!SpecifiedFile.empty()) break;
  }
  host.NotifyAttrUpdated(&current);
  return WorkActionSuccess;
}

}  // namespace tw
