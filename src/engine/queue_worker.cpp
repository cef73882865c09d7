#include "engine/queue_worker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <utility>
#include <vector>

#include "core/debug.h"
#include "core/filters.h"
#include "core/path_utils.h"
#include "core/post_actions.h"
#include "core/res.h"
#include "engine/assertion_error.h"
#include "engine/file_queue.h"
#include "engine/job_host.h"
#include "engine/profile_notify.h"
#include "engine/run_host.h"
#include "engine/work_action.h"
#include "net/ftp_client.h"
#include "platform/paths.h"
#include "platform/safe_path.h"
#include "platform/shell_ops.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

const char* const kUnit = "Libs/FileQueue";

constexpr uint32_t kToRemote = AC_ADD_REMOTE | AC_UPDATE_REMOTE;
constexpr uint32_t kToLocal = AC_ADD_LOCAL | AC_UPDATE_LOCAL;
// The pause before a failed transfer is executed again.
constexpr int kRetryPauseMs = 100;

// Three seconds in days: the rate shown before then is too noisy to mean
// anything.
constexpr double kRateSettleTime = 3.0 / 86400.0;

int32_t RandomFileNumber() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<int32_t>(10000, 99998)(gen);
}

}  // namespace

TFileQueueWorkerThread::TFileQueueWorkerThread(TRunHost& host, TFileQueue& queue, int32_t index)
    : Index(index), host_(host), queue_(queue) {}

TFileQueueWorkerThread::~TFileQueueWorkerThread() {
  Stop();
  Join();
}

void TFileQueueWorkerThread::Start() {
  thread_ = std::thread([this] { Execute(); });
}

void TFileQueueWorkerThread::Stop() {
  terminated_ = true;
  std::lock_guard<std::mutex> lock(client_lock_);
  if (client) client->Abort();
}

void TFileQueueWorkerThread::Join() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

// ---------------------------------------------------------------------------
// Thread body.

void TFileQueueWorkerThread::Execute() {
  TFileQueue& queue = Queue();
  try {
    CurrentFile = nullptr;
    manager_ = std::make_unique<TWorkActionManager>();
    {
      std::unique_ptr<TFTPClient> c = host_.NewFTPClient();
      std::lock_guard<std::mutex> lock(client_lock_);
      client = std::move(c);
    }
    client->SetBlocking(true);
    if (client->IsConnected()) {
      // The scan's connection, handed over logged on: the worker takes
      // items as one that has connected.
      std::lock_guard<std::recursive_mutex> lock(queue.FLock);
      queue.ActiveConnectedWorkers++;
      active_ = true;
    }
    // Start from the mode the connection really has, so that the first file
    // sets ASCII when it needs it.
    FLastTransferMode = client->TransferMode();
    client->OnTransferProgress = [this](int64_t position, int64_t total) {
      HandleTransferProgress(position, total);
    };
    ExecuteLoop();
  } catch (const std::exception& e) {
    DebugLog(std::string(e.what()) + " Exception working thread quit : " + std::to_string(Index));
  } catch (...) {
    DebugLog("Exception working thread quit : " + std::to_string(Index));
  }
  LeaveActive();

  if (--queue.WorkingThreadNumber == 0) {
    try {
      const TProfile& profile = host_.Profile();
      bool remote_folders, local_folders;
      {
        std::lock_guard<std::recursive_mutex> lock(queue.FLock);
        remote_folders = !queue.RemoteFoldersToDelete.empty();
        local_folders = !queue.LocalFoldersToDelete.empty();
      }
      if (profile.PostDelRemote && profile.PostDelRemote->Enabled && !host_.KeepsRemoteSource() &&
          remote_folders)
        PostDeleteRemoteFolders();
      if (((profile.PostDelLocal && profile.PostDelLocal->Enabled) ||
           (profile.PostMoveLocal && profile.PostMoveLocal->Enabled)) &&
          local_folders)
        PostDeleteLocalFolders();
      host_.SetState(psEndSync);
      host_.SetState(psStopped);
    } catch (const std::exception& e) {
      DebugLog(std::string(e.what()) + " Exception ending the sync : " + std::to_string(Index));
    }
  }

  manager_.reset();
  std::unique_ptr<TFTPClient> c;
  {
    std::lock_guard<std::mutex> lock(client_lock_);
    c = std::move(client);
  }
  if (c) {
    c->OnTransferProgress = nullptr;
    if (c->IsConnected()) c->Disconnect();
  }
}

void TFileQueueWorkerThread::ExecuteLoop() {
  TFileQueue& queue = Queue();
  for (;;) {
    if (Terminated()) break;
    TProfileNotify* file = CurrentFile.load();
    bool got;
    {
      // Leaving the set of workers that can take items happens with the
      // same lock as the empty answer, so a worker refused a connection
      // never hands an item to a worker that has already left.
      std::lock_guard<std::recursive_mutex> lock(queue.FLock);
      got = queue.NextFile(file, Index, false, false);
      CurrentFile = file;
      if (!got) LeaveActive();
    }
    if (!got || host_.Cancelled()) break;
    if (!ProcessItem(file)) break;
  }
}

bool TFileQueueWorkerThread::ConnectClient() {
  TFileQueue& queue = Queue();
  {
    std::lock_guard<std::recursive_mutex> lock(queue.FLock);
    queue.ConnectingWorkers++;
  }
  const bool ok = client->Connect();
  {
    std::lock_guard<std::recursive_mutex> lock(queue.FLock);
    queue.ConnectingWorkers--;
    if (ok && !active_) {
      queue.ActiveConnectedWorkers++;
      active_ = true;
    }
  }
  queue.FConnectDone.notify_all();
  return ok;
}

bool TFileQueueWorkerThread::HandBackToConnectedWorker(TProfileNotify* item) {
  TFileQueue& queue = Queue();
  std::unique_lock<std::recursive_mutex> lock(queue.FLock);
  auto others = [&] { return queue.ActiveConnectedWorkers - (active_ ? 1 : 0); };
  const int32_t timeout_s = std::max(host_.Profile().FTPSite.Timeout, 1) + 5;
  queue.FConnectDone.wait_for(lock, std::chrono::seconds(timeout_s), [&] {
    return others() > 0 || queue.ConnectingWorkers == 0 || Terminated();
  });
  // Decided and done under one lock: a worker that leaves takes the same
  // lock, so the item never goes back to a queue nobody takes from.
  if (others() <= 0) return false;
  DebugLog("Worker " + std::to_string(Index) + " hands back " + item->GetLocalPath() +
           ": connection refused: " + client->LastErrorMsg());
  queue.HandBack(item);
  CurrentFile = nullptr;
  LeaveActive();
  return true;
}

void TFileQueueWorkerThread::LeaveActive() {
  std::lock_guard<std::recursive_mutex> lock(Queue().FLock);
  if (!active_) return;
  Queue().ActiveConnectedWorkers--;
  active_ = false;
}

bool TFileQueueWorkerThread::NeedsServer(const TProfileNotify* item) const {
  const uint32_t a = item->GetAction();
  if (a & (AC_MARK_UNCHANGED | AC_DELETE_LOCAL)) return false;
  if ((a & AC_ADD_LOCAL) && item->GetIsDirectory()) return false;
  return (a & (kToRemote | kToLocal | AC_DELETE_REMOTE)) != 0;
}

// ---------------------------------------------------------------------------
// Item steps.

bool TFileQueueWorkerThread::ProcessItem(TProfileNotify* item) {
  const uint32_t action = FollowResolution(item);

  // A server that allows fewer connections than the profile asks for
  // refuses the later ones. The item then waits for a worker that is
  // connected; only without one does it fail below as usual.
  if (NeedsServer(item) && !client->IsConnected() && !ConnectClient() &&
      HandBackToConnectedWorker(item))
    return false;

  host_.NotifyFileBegin(item);
  Queue().MarkingUnchanged = (action & AC_MARK_UNCHANGED) != 0;
  if (ProcessLocally(item, action)) return true;

  PlanActions(item, action);
  const bool upload = (action & kToRemote) && item->IsFile();
  const bool download = (action & kToLocal) && item->IsFile();
  if (upload || download) {
    host_.JournalBegin(*item, upload ? TTransferJournal::tdUpload : TTransferJournal::tdDownload);
    RunAdditionalJobs(host_, upload ? jmBeforeFileUploading : jmBeforeFileDownloading,
                      FileJobInfo(item->GetLocalPath()));
  }
  const bool transferred = RunActions();
  RecordOutcome(item, transferred, upload, download);
  host_.NotifyFileEnd(item);
  if (item->Completed()) {
    // Downloads run theirs with the post actions, where the written file's
    // path is known; an uploaded source is seen before its clean-up.
    if (upload) RunAdditionalJobs(host_, jmAfterFileUploaded, FileJobInfo(item->GetLocalPath()));
    CleanUpSource(item);
  }
  return true;
}

uint32_t TFileQueueWorkerThread::FollowResolution(TProfileNotify* item) {
  // A resolved conflict goes the way its resolution says, whichever side
  // the comparison marked as changed.
  const uint32_t action = item->GetAction();
  if (!(action & AC_CONFLICT)) return action;
  if ((action & CA_UPLOAD) && !(action & kToRemote))
    item->SetAction((action & ~kToLocal) | AC_UPDATE_REMOTE);
  else if ((action & CA_DOWNLOAD) && !(action & kToLocal))
    item->SetAction((action & ~kToRemote) | AC_UPDATE_LOCAL);
  return item->GetAction();
}

bool TFileQueueWorkerThread::ProcessLocally(TProfileNotify* item, uint32_t action) {
  if (action & AC_MARK_UNCHANGED) {
    item->SetErrorMessage(ResText("MarkUnchanged"));
    if (item->GetRemoteModified() != -1.0) {
      MarkSucceeded();
      // No end notice (nothing was transferred, nothing to log), but the
      // snapshot must learn that both sides are in step, or the next run
      // finds the same difference again.
      host_.SnapshotAdd(*item);
    }
    return true;
  }
  if (action & AC_DELETE_LOCAL) {
    DeleteLocal(item);
    return true;
  }
  if ((action & AC_ADD_LOCAL) && item->GetIsDirectory()) {
    CreateLocalFolder(item);
    return true;
  }
  return false;
}

void TFileQueueWorkerThread::PlanActions(TProfileNotify* item, uint32_t action) {
  TWorkActionManager& m = *manager_;
  m.Clear();
  m.CurrentFile = item;
  m.Profile = &host_;
  m.Queue = &Queue();
  m.FTPClient = client.get();
  m.FileQueueWorker = this;
  m.m_fileID =
      host_.Profile().FTPSite.BlockTransfer ? "." + std::to_string(RandomFileNumber()) : "";
  FUseBlockTransfer = false;

  if (action & kToRemote) {
    if (item->GetIsDirectory()) {
      m.Add<TWorkActionCreateDir>();
      m.Add<TWorkActionCheckDir>();
    } else {
      m.AddWorkinfosForNormalUpload();
    }
    FFileStartTime = NowUTC();
    SelectTransferMode(item);
  }
  if ((action & kToLocal) && item->IsFile()) {
    if (NeedsExactRemoteTime(host_.Profile(), *item)) m.Add<TWorkActionGetExactRemoteTime>();
    m.Add<TWorkActionDownloadData>();
    FFileStartTime = NowUTC();
    SelectTransferMode(item);
  }
  if (action & AC_DELETE_REMOTE) {
    if (item->GetIsDirectory())
      m.Add<TWorkActionDelRemoteDir>(true);
    else
      m.Add<TWorkActionDelRemoteFile>(true);
  }
}

void TFileQueueWorkerThread::RecordOutcome(TProfileNotify* item, bool transferred, bool upload,
                                           bool download) {
  const TWorkActionManager& m = *manager_;
  const int32_t error = client->LastErrorCode();
  if (!transferred) {
    MarkFailed(error, "File transfer failed. " + client->LastErrorMsg());
  } else if (error != 0 && !m.ErrorAccepted) {
    MarkFailed(error, client->LastErrorMsg());
  } else if (m.PlanErrorCode != 0) {
    MarkFailed(m.PlanErrorCode, m.PlanErrorText);
  } else {
    item->SetErrorMessage("");
    // The copy holds the source's bytes, so it has the source's checksum;
    // the snapshot must not record the old one (or 0) for the side just
    // written, or its next change reads as a conflict.
    if (upload) item->SetRemoteCRC(item->GetLocalCRC());
    if (download) item->SetLocalCRC(item->GetRemoteCRC());
    MarkSucceeded();
  }
}

bool TFileQueueWorkerThread::RunActions() {
  TWorkActionManager& m = *manager_;
  const int32_t max_retries = host_.Profile().MaxRetryTimes;
  while (m.Count() >= 1) {
    if (!client->IsConnected()) ConnectClient();
    std::unique_ptr<TWorkAction> action = m.Pop();
    if (!action) break;
    action->Execute();
    if (action->IsDataTransfer()) {
      // A transfer's result is final when it returns: only a failed one
      // waits, once, before it is executed again.
      if (client->LastErrorCode() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMs));
      for (int32_t retries = 0;
           !Terminated() && client->LastErrorCode() != 0 && retries < max_retries; ++retries) {
        if (!client->IsConnected()) ConnectClient();
        action->Execute();
      }
      if (client->LastErrorCode() != 0) {
        m.CurrentFile->SetErrorMessage("File transfer failed. " + client->LastErrorMsg());
        return false;
      }
    }
    m.ErrorAccepted = false;
    action->OnDone(client->LastErrorCode(), client->LastErrorMsg());
  }
  return true;
}

void TFileQueueWorkerThread::DeleteLocal(TProfileNotify* item) {
  const std::string path = item->GetLocalPath();
  bool ok;
  if (item->GetIsDirectory()) {
    // Only an empty folder goes: its files were items of their own and were
    // deleted before it, so anything still inside was left out on purpose
    // (excluded, or failed) and must survive.
    ok = !DirectoryExists(path) || RemoveDir(path);
  } else {
    ok = ShellDelete(path) == 0 || DeleteFile(path) || RemoveDir(path);
  }
  if (ok) {
    MarkSucceeded();
    host_.NotifyFileEnd(item);
    return;
  }
  const bool empty = item->GetIsDirectory() && FindFiles(path, "*", true).empty();
  if (!item->GetIsDirectory() || empty)
    MarkFailed(-1, ResText("UnableDel") + " " + path);
  else if (Queue().CountOf(Queue().ExcludedSubItems, item) > 0)
    MarkFailed(-1, ResText("CantDelExclude"));
  else
    MarkFailed(-1, ResFormat("UnableDelNonEmtpyDir", {path}));
}

void TFileQueueWorkerThread::CreateLocalFolder(TProfileNotify* item) {
  const std::string path = item->GetLocalPath();
  // A root is the user's own choice of place; what lies below it is made
  // through no link.
  if (item->IsRootDirectory())
    ForceDirectories(path);
  else
    MakeFoldersBelow(LongPath(LocalRootOf(item)), LongPath(path));
  if (DirectoryExists(path)) {
    {
      std::lock_guard<std::recursive_mutex> lock(Queue().FLock);
      Queue().RemoteFoldersToDelete.push_back(item);
    }
    item->SetLocalModified(0.0);
    MarkSucceeded();
    host_.NotifyFileEnd(item);
  } else {
    MarkFailed(-1, ResText("UnableCreateDir") + " " + path);
  }
}

void TFileQueueWorkerThread::SelectTransferMode(TProfileNotify* item) {
  const TProfile& profile = host_.Profile();
  TTransferMode mode = profile.TransferMode;
  if (mode == tmAutoSelect)
    mode = profile.TransferFilter && profile.TransferFilter->MatchPath(item->GetLocalPath())
               ? tmAscII
               : tmBinary;
  if (mode == FLastTransferMode) return;
  FLastTransferMode = mode;
  client->SetTransferMode(mode);
}

// ---------------------------------------------------------------------------
// Progress and outcome.

void TFileQueueWorkerThread::HandleTransferProgress(int64_t position, int64_t total) {
  TProfileNotify* item = CurrentFile.load();
  // Raising here would unwind through the transfer in progress.
  if (!item) {
    DebugLog("Transfer progress without a current file ignored");
    return;
  }
  host_.WriteActivity();
  const uint32_t action = item->GetAction();
  int64_t expected = 0;
  if (action & kToRemote)
    expected = total > 0 ? total : item->GetLocalSize();
  else if (action & kToLocal)
    expected = item->GetRemoteSize();
  if (item->GetBlockCopied() > 0 && !StartsText("Block-Level ", item->ErrorMessage()))
    item->SetErrorMessage("Block-Level " + item->ErrorMessage());
  const bool settling = NowUTC() - FFileStartTime < kRateSettleTime;
  item->SetTransferRate(
      position == 0 || position == expected || settling || !client ? 0.0 : client->TransferRate());
  if (position < 0 || expected < 0) {
    DebugLog("Negative transfer progress ignored: " + item->GetLocalPath());
    return;
  }
  item->SetBytesCopied(position);
  if (expected == 0) item->SetRemoteModified(0.0);
  host_.NotifyFileProgress(item);
}

void TFileQueueWorkerThread::MarkSucceeded() {
  TProfileNotify* item = CurrentFile.load();
  if (!item) throw EAssertionFailed("MarkSucceeded without a current file", kUnit);
  TFileQueue& queue = Queue();
  const uint32_t a = item->GetAction();
  if (a & kToRemote) item->SetBytesCopied(item->GetLocalSize());
  if (a & AC_DELETE_REMOTE) item->SetRemoteModified(-1.0);
  if (a & kToLocal) item->SetBytesCopied(item->GetRemoteSize());
  if (a & AC_DELETE_LOCAL) item->SetLocalModified(-1.0);
  if (a & AC_MARK_UNCHANGED) item->SetBytesCopied(item->GetLocalSize());

  item->SetErrorMessage((a & AC_MARK_UNCHANGED) ? ResText("Marking") + " OK!"
                                                : item->ErrorMessage() + " OK!");
  queue.SetFailedCount(item, 0);
  item->SetFinishedTime(NowUTC());

  if (a & (AC_ADD_REMOTE | AC_ADD_LOCAL))
    host_.CountCompleted(TItemOutcome::Added, item->BytesToCopy());
  else if (a & (AC_UPDATE_REMOTE | AC_UPDATE_LOCAL | AC_MARK_UNCHANGED))
    host_.CountCompleted(TItemOutcome::Updated, item->BytesToCopy());
  else if (a & (AC_DELETE_LOCAL | AC_DELETE_REMOTE))
    host_.CountCompleted(TItemOutcome::Deleted, 0);
  if (item->Parent) queue.AddToCount(queue.CompletedAddedCount, item->Parent, 1);
  queue.SyncedFiles++;
}

void TFileQueueWorkerThread::MarkFailed(int32_t error_code, const std::string& text) {
  TProfileNotify* item = CurrentFile.load();
  if (!item) throw EAssertionFailed("MarkFailed without a current file", kUnit);
  TFileQueue& queue = Queue();
  item->SetErrorCode(error_code);
  item->SetErrorMessage(text);
  queue.PushToErrorQueue(item);
  if (queue.GetFailedCount(item) >= host_.Profile().MaxRetryTimes)
    queue.AddToAncestors(queue.FailedSubitemDeletion, item, 1);
  item->SetFinishedTime(NowUTC());
}

// ---------------------------------------------------------------------------
// Source clean-up.

namespace {

const char* KindText(const TProfileNotify& item) {
  return item.GetIsDirectory() ? "folder" : "file";
}

// Where the move or copy slot puts a local source: its folder plus the
// item's path below its folder pair.
std::string ArchivePath(const TPostActionMoveFile& move, const TProfileNotify& item) {
  return ExcludeTrailingPathDelimiter(move.RealDirectory) + item.RelativeLocalPath();
}

// 0 or an errno value. Only an empty folder goes: whatever is still inside
// was not consumed by the run (it failed, or was excluded or unchanged) and
// is the user's only copy. A folder already gone is success.
int RemoveEmptyFolder(const std::string& path) {
  if (!DirectoryExists(path)) return 0;
  return RemoveDir(LongPath(path)) ? 0 : errno;
}

std::string Format(const char* format, const char* a, const char* b, const char* c = "") {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// Path lengths are read once: a memory-saving item fetches its path from
// the overflow database on every call.
std::vector<TProfileNotify*> SortedByPathLength(const std::vector<TProfileNotify*>& items,
                                                bool descending) {
  std::vector<std::pair<size_t, TProfileNotify*>> keyed;
  keyed.reserve(items.size());
  for (TProfileNotify* item : items) keyed.emplace_back(item->GetLocalPath().size(), item);
  std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
    return descending ? a.first > b.first : a.first < b.first;
  });
  std::vector<TProfileNotify*> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(k.second);
  return out;
}

}  // namespace

void TFileQueueWorkerThread::CleanUpSource(TProfileNotify* item) {
  const TProfile& profile = host_.Profile();
  TFileQueue& queue = Queue();
  const bool dir = item->GetIsDirectory();
  const std::string kind = KindText(*item);
  const std::string local = item->GetLocalPath();
  bool listed_local = false;

  if (profile.PostDelRemote && profile.PostDelRemote->Enabled && !host_.KeepsRemoteSource() &&
      item->IsToLocal() && !item->IsRootDirectory()) {
    if (dir) {
      // A folder made locally by a worker is listed already.
      std::lock_guard<std::recursive_mutex> lock(queue.FLock);
      auto& list = queue.RemoteFoldersToDelete;
      if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
    } else if (client) {
      item->SetErrorMessage("Delete remote source " + kind + "...");
      if (!client->IsConnected()) ConnectClient();
      const bool ok = client->DeleteFile(item->GetRemotePathFTP());
      item->SetErrorMessage(item->ErrorMessage() + (ok ? "OK" : client->LastErrorMsg()));
      const int32_t code = client->LastErrorCode();
      item->SetErrorCode(ok ? 0 : (code != 0 ? code : -1));
      host_.NotifyFileProgress(item);
      host_.LogPostAction(item);
    }
  }

  if (profile.ShouldDeleteLocal(dir) && !host_.KeepsLocalSource() && item->IsToRemote() &&
      !item->IsRootDirectory()) {
    if (dir) {
      std::lock_guard<std::recursive_mutex> lock(queue.FLock);
      queue.LocalFoldersToDelete.push_back(item);
      listed_local = true;
    } else {
      item->SetErrorMessage("Delete local source " + kind + "...");
      if (DeleteFile(LongPath(local))) {
        item->SetErrorMessage(item->ErrorMessage() + "OK");
        item->SetErrorCode(0);
      } else {
        const int e = errno;
        item->SetErrorMessage(item->ErrorMessage() + SysErrorMessage(e));
        item->SetErrorCode(e);
      }
      host_.NotifyFileProgress(item);
      host_.LogPostAction(item);
    }
  }

  const TPostActionMoveFile* move = profile.PostMoveLocal.get();
  if (move && move->Enabled && item->IsToRemote()) {
    // A source that must stay is archived by a copy instead.
    const bool moving = move->Move && !host_.KeepsLocalSource();
    int32_t code = 0;
    if (move->RealDirectory.empty()) {
      // Without a folder the target would be the item's relative path taken
      // from the file system's root.
      code = ENOENT;
    } else {
      ForceDirectories(move->RealDirectory);
      const std::string target = ArchivePath(*move, *item);
      if (moving && dir) {
        // Moved once the run is done with everything inside; a folder pair's
        // own folder stays where the profile expects it.
        if (!item->IsRootDirectory() && !listed_local) {
          std::lock_guard<std::recursive_mutex> lock(queue.FLock);
          queue.LocalFoldersToDelete.push_back(item);
        }
      } else {
        if (!dir) ForceDirectories(ExtractFileDir(target));
        code = moving ? ShellMove(local, target) : ShellCopy(local, target);
      }
    }
    item->SetErrorCode(code);
    if (code != 0) DebugLog("Move: failed: " + SysErrorMessage(code));
    item->SetErrorMessage(Format("%s local source %s...%s", moving ? "Move" : "Copy", kind.c_str(),
                                 code == 0 ? "OK" : "Failed"));
    host_.NotifyFileProgress(item);
  }
}

void TFileQueueWorkerThread::PostDeleteLocalFolders() {
  const TProfile& profile = host_.Profile();
  TFileQueue& queue = Queue();
  queue.ProcessingLocalPostActions = true;
  const TPostActionMoveFile* move = profile.PostMoveLocal && profile.PostMoveLocal->Enabled
                                        ? profile.PostMoveLocal.get()
                                        : nullptr;
  if (move && !move->RealDirectory.empty()) ForceDirectories(move->RealDirectory);

  std::vector<TProfileNotify*> folders;
  {
    std::lock_guard<std::recursive_mutex> lock(queue.FLock);
    folders = queue.LocalFoldersToDelete;
  }
  // A folder that keeps folders spared from deletion is not deleted either:
  // its remaining content fails it below.
  const char* verb = profile.ShouldDeleteLocal(true) ? "Delete"
                     : move && move->Move            ? "Move"
                                                     : "Copy";
  const bool deleting = verb[0] == 'D';
  for (TProfileNotify* item : SortedByPathLength(folders, true)) {
    if (item->IsRootDirectory()) continue;
    const std::string status = Format("%s local source %s...", verb, KindText(*item));
    item->SetErrorMessage(status);
    const std::string path = item->GetLocalPath();
    int32_t code = 0;
    if (deleting) {
      code = RemoveEmptyFolder(path);
    } else if (move && move->Move) {
      // Its files were moved one by one, each to the same place below the
      // target folder; what is left to move is the folder itself, so it
      // goes when empty and its counterpart exists (or is made now).
      const bool existed = DirectoryExists(path);
      code = RemoveEmptyFolder(path);
      if (code == 0 && existed && !move->RealDirectory.empty()) {
        const std::string target = ArchivePath(*move, *item);
        if (!ForceDirectories(target)) code = errno;
      }
    }
    item->SetErrorCode(code);
    item->SetErrorMessage(code == 0 ? status + " OK!"
                                    : status + " Failed!  - " + SysErrorMessage(code));
    host_.NotifyFileProgress(item);
    host_.LogPostAction(item);
  }

  {
    std::lock_guard<std::recursive_mutex> lock(queue.FLock);
    queue.LocalFoldersToDelete.clear();
  }
  queue.ProcessingLocalPostActions = false;
}

void TFileQueueWorkerThread::PostDeleteRemoteFolders() {
  TFileQueue& queue = Queue();
  queue.ProcessingRemotePostActions = true;
  std::vector<TProfileNotify*> folders;
  {
    std::lock_guard<std::recursive_mutex> lock(queue.FLock);
    folders = queue.RemoteFoldersToDelete;
  }
  if (!client) {
    DebugLog("Remote source folders not deleted: the worker has no connection");
    folders.clear();
  }
  for (TProfileNotify* item : SortedByPathLength(folders, true)) {
    // The pair's own remote folder is where the next run looks.
    if (item->IsRootDirectory()) continue;
    const std::string status = "Delete remote source " + std::string(KindText(*item)) + "...";
    item->SetErrorMessage(status);
    if (!client->IsConnected()) ConnectClient();
    const std::string path = item->GetRemotePathFTP();
    const bool ok = item->GetIsDirectory() ? client->DeleteDir(path) : client->DeleteFile(path);
    const int32_t code = client->LastErrorCode();
    item->SetErrorCode(ok ? 0 : (code != 0 ? code : -1));
    item->SetErrorMessage(ok ? status + " OK!" : status + " Failed! - " + client->LastErrorMsg());
    host_.NotifyFileProgress(item);
    host_.LogPostAction(item);
  }
  std::lock_guard<std::recursive_mutex> lock(queue.FLock);
  queue.RemoteFoldersToDelete.clear();
}

}  // namespace tw
