#include "engine/profile_run.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/config.h"
#include "core/debug.h"
#include "core/filters.h"
#include "core/path_utils.h"
#include "core/post_actions.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "engine/email_notifier.h"
#include "engine/file_info_db.h"
#include "engine/file_queue.h"
#include "engine/job_host.h"
#include "engine/snapshot.h"
#include "engine/sync_log.h"
#include "net/ftp_client.h"
#include "platform/atomic_file.h"
#include "platform/event_loop.h"
#include "platform/file_lock.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/shell_ops.h"

namespace tw {

namespace {

constexpr int kReconnectDelayMs = 1500;
// A scan whose connection keeps breaking gives up after this many
// reconnects in a row without a successful log-on.
constexpr int kMaxFailedReconnects = 3;
// How long the run waits for the scan's next event before it looks whether
// a stop was asked for.
constexpr int kScanWaitSliceMs = 200;

TDateTime MsToDays(int ms) {
  return ms / 86400000.0;
}

}  // namespace

const char* ProfileStateName(TProfileState state) {
  static const char* const kNames[] = {
      "psNone",          "psStarting",          "psStarted",
      "psCancel",        "psStopped",           "psBeginPreview",
      "psEndPreview",    "psBeginBuildActions", "psEndBuildActions",
      "psBeginSync",     "psEndSync",           "psBeginConnect",
      "psConnected",     "psDisConnected",      "psBeginListLocal",
      "psEndListLocal",  "psBeginListRemote",   "psEndListRemote",
      "psBeginLocalCRC", "psEndLocalCRC",       "psBeginRemoteCRC",
      "psEndRemoteCRC",  "psBeginNotify",       "psEndNotify"};
  if (state < 0 || state > psEndNotify) return "?";
  return kNames[state];
}

TProfileRun::TProfileRun(TProfile& profile, std::string tracking_folder)
    : m_profile(profile),
      tracking_folder_(tracking_folder.empty() ? TConfig::GetInstance()->TrackingPath()
                                               : IncludeTrailingPathDelimiter(tracking_folder)) {
  file_queue_ = std::make_unique<TFileQueue>(*this);
  file_queue_->PriorityList = m_profile.PriorityList;
  snapshot_ = std::make_unique<TSnapshot>(&m_profile, tracking_folder_);
  log_ = std::make_unique<TSyncLog>(*this, *file_queue_);
}

TProfileRun::~TProfileRun() {
  if (file_queue_) {
    file_queue_->Stop();
    file_queue_->WaitForWorkers();
  }
  // The scan client's events must not reach a destroyed run.
  if (ftp_client_) {
    ftp_client_->OnConnected = nullptr;
    ftp_client_->OnDisconnected = nullptr;
    ftp_client_->OnDone = nullptr;
  }
  ftp_client_.reset();
  CloseListers();
  CloseParkedClients();
  ReleaseRunningMarker();
}

void TProfileRun::ClearHandler() {
  OnFileBegin = nullptr;
  OnFileEnd = nullptr;
  OnProfileStateChanged = nullptr;
  OnProfileStateChanged2 = nullptr;
  OnAttrUpdated = nullptr;
}

// ---------------------------------------------------------------- markers

std::string TProfileRun::StopFlagFile() const {
  return TConfig::GetInstance()->ConfigFolder() + m_profile.ID + "_STOP";
}

std::string TProfileRun::RunningMarkerFile() const {
  return tracking_folder_ + m_profile.ID + ".running";
}

void TProfileRun::SetStopFlagFile() const {
  std::string err;
  if (!WriteFileAtomic(StopFlagFile(), std::string(), 0644, &err))
    DebugLog("SetStopFlagFile failed: " + err);
}

bool TProfileRun::CheckStopFlagFile() const {
  return FileExists(StopFlagFile());
}

void TProfileRun::ResetStopFlagFile() const {
  if (FileExists(StopFlagFile())) DeleteFile(StopFlagFile());
}

bool TProfileRun::IsRunning() const {
  if (running_lock_ && running_lock_->Locked()) return true;
  if (!FileExists(RunningMarkerFile())) return false;
  TFileLock probe(RunningMarkerFile());
  if (probe.Lock(true, false)) {
    probe.Unlock();
    return false;
  }
  return true;
}

bool TProfileRun::AcquireRunningMarker() {
  ForceDirectories(tracking_folder_);
  auto lock = std::make_unique<TFileLock>(RunningMarkerFile());
  if (!lock->Lock(true, false)) return false;
  running_lock_ = std::move(lock);
  return true;
}

void TProfileRun::ReleaseRunningMarker() {
  if (!running_lock_) return;
  running_lock_->Unlock();
  running_lock_.reset();
}

int32_t TProfileRun::FoldersLeftOut() const {
  return m_profile.Exclude ? static_cast<int32_t>(m_profile.Exclude->RuntimeExclusion.size()) : 0;
}

bool TProfileRun::IsFirstRun() const {
  return snapshot_->IsFirstRun();
}

// ---------------------------------------------------------------- driver

bool TProfileRun::Run() {
  ResetStopFlagFile();
  cancel_requested_ = false;
  TConfig::GetInstance()->LogFolder();  // creates it
  ErrorState.Clear();
  States.Clear();
  UnzipRefused = 0;
  if (IsRunning()) return false;
  // The marker is the test: another process may take it between a probe
  // and our own lock.
  if (!AcquireRunningMarker()) return false;
  // Before the start, not with the scan: jobs that run as the run starts
  // add their error lines to this run's log.
  log_->ClearErrors();
  SetState(psStarted);
  if (RunningType == rtRun && file_queue_->ValidFileInQueue() > 0) {
    // The queue a preview left is held to the same limit as a fresh scan.
    if (StopForMassDeletion()) {
      SetState(psStopped);
      return true;
    }
    file_queue_->TotalThreadNumber = m_profile.ThreadNumber;
    file_queue_->Start();
    return true;
  }
  Guarded([this] { RunPipeline(); });
  return true;
}

// The whole run, phase after phase. A phase that ends the run (an error, a
// cancellation) has entered its last state itself and returns false.
void TProfileRun::RunPipeline() {
  ResetScan();
  if (!PrepareScan()) return;
  if (!ScanLocalSide()) return;
  if (!ScanRemoteSide()) return;
  if (!ChecksumLocalFiles()) return;
  if (!CompareSides()) return;
  // psEndPreview starts the queue. Its last worker then enters psEndSync,
  // which records the snapshot (RecordSnapshot), and psStopped, which
  // reports the run (ReportRun): log, jobs, e-mail.
  Execute();
}

void TProfileRun::Guarded(const std::function<void()>& step) {
  std::string what;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  RecordRunError(esScanFailed, "The scan stopped on an unexpected error: " + what);
  if (Stopped()) return;
  // The usual way out of a scan with an error; if the error came from that
  // way itself, straight to the end.
  try {
    if (ftp_client_ && ftp_client_->IsConnected()) ftp_client_->Disconnect(false);
    if (!States.Contains(psEndPreview))
      SetState(psEndPreview);
    else if (!Stopped())
      SetState(psStopped);
  } catch (const std::exception& e) {
    DebugLog(std::string("Scan not ended cleanly: ") + e.what());
    States.Include(psStopped);
    CurrentState = psStopped;
  }
}

void TProfileRun::Cancel() {
  if (Cancelled()) return;
  SetState(psCancel);
  file_queue_->Stop();
  // A long listing or checksum of the scan ends at once; its error event
  // then sees the cancellation.
  if (ftp_client_ && !Stopped()) ftp_client_->Abort();
  for (const auto& lister : listers_) lister->client->Abort();
}

void TProfileRun::RequestCancel() {
  cancel_requested_ = true;
  // A checksum of one large file would hold the run's thread past any
  // check of the flag.
  std::lock_guard<std::mutex> lock(abort_lock_);
  if (abortable_) abortable_->Abort();
}

bool TProfileRun::PollCancel() {
  if (cancel_requested_ && !Cancelled()) Cancel();
  return Cancelled();
}

void TProfileRun::ResetScan() {
  ErrorState.Clear();
  // psStarted stays: the run is under way and its marker is held.
  bool started = States.Contains(psStarted);
  States.Clear();
  if (started) States.Include(psStarted);
  ScanedAdded = ScanedUpdated = ScanedSkipped = ScanedConflicted = ScanedDeleted = 0;
  Added = Updated = Deleted = Failed = 0;
  TotalBytesToCopy = TotalBytesCopied = 0;
  SnapshotSkipped = 0;
  LocalFileNumber = RemoteFileNumber = 0;
  entries_listed_ = 0;
  ScanRetryTimes = 0;
  failed_reconnects_ = 0;
  reconnects_ = 0;
  remote_scan_ended_ = false;
  CloseListers();
  listers_refused_ = false;
  file_queue_->Clear();
  file_queue_->PriorityList = m_profile.PriorityList;
  if (m_profile.Exclude) {
    m_profile.Exclude->ClearTimeExclusionFiles();
    m_profile.Exclude->RuntimeExclusion.clear();
  }
  filtered_local_paths_.clear();
  walked_local_folders_.clear();
  collided_local_paths_.clear();
  skipped_remote_links_.clear();
  folders_with_skipped_links_.clear();
  temp_names_written_.clear();
  converted_names_.clear();
}

bool TProfileRun::PrepareScan() {
  SetState(psBeginPreview);
  if (!OpenOverflowDatabase()) return false;
  BuildRootFolders();
  UnlockLocalRoots();
  return ReachLocalRoots();
}

bool TProfileRun::OpenOverflowDatabase() {
  if (!m_profile.SavingMemory) return true;
  // The run's items live in the overflow database: without it nothing can
  // be listed.
  try {
    TFileInfoDB::Instance().Open();
  } catch (const EFileInfoDBError& e) {
    RecordRunError(esLocalListingFailed, e.what());
    SetState(psEndPreview);
    return false;
  }
  return true;
}

void TProfileRun::UnlockLocalRoots() {
  if (!m_profile.ProfileLock) return;
  for (TProfileNotify* root : local_root_queue_) {
    std::string msg;
    if (UnlockFolder(root->GetLocalPath(), &msg) != 0)
      DebugLog("UnlockFolder failed. path=" + root->GetLocalPath() + ", msg=" + msg);
  }
}

bool TProfileRun::ReachLocalRoots() {
  // A local root that is missing reads as a folder whose files were all
  // deleted; the methods that follow local deletions on the server would
  // empty the server's folder. Only the others may create it.
  const TSyncMethodValue sync_method = m_profile.SyncMethod.Value;
  const bool absence_deletes_remote =
      sync_method == smvUpdateRemoteDelete || (sync_method == smvBiSync && !IsFirstRun());
  for (TProfileNotify* root : local_root_queue_) {
    std::string path = root->GetLocalPath();
    if (IsNetworkPath(path) && !m_profile.NetDriveAccount.empty() &&
        !m_profile.NetDrivePassword.empty()) {
      std::string msg;
      int code =
          LoginNetworkShare(path, m_profile.NetDriveAccount, m_profile.NetDrivePassword, &msg);
      if (code != 0)
        DebugLog("LoginNetworkFolder, failed. path=" + path + ". code= " + std::to_string(code) +
                 ", msg=" + msg);
    }
    if (!path.empty() && !absence_deletes_remote) ForceDirectories(path);
    if (!DirectoryExists(path)) {
      RecordRunError(esLocalRootNotExists, ResText("esLocalRootNotExists") + " " + path);
      SetState(psEndPreview);
      return false;
    }
    root->SetLocalModified(0);
  }
  return true;
}

bool TProfileRun::ScanLocalSide() {
  // A download alone looks local files up one by one while the server's
  // side is listed.
  if (m_profile.SyncMethod.Value == smvUpdateLocal) return true;
  ListLocal();
  return !Stopped() && ErrorState.NoError() && !PollCancel();
}

bool TProfileRun::ScanRemoteSide() {
  const TSyncMethod& method = m_profile.SyncMethod;
  if (method.Value == smvUpdateRemote && method.FastSync && !m_profile.MarkAsUnchanged &&
      !IsFirstRun() && !m_profile.Folders->ContainsRootMark()) {
    // The snapshot stands for the remote side: no connection needed.
    file_queue_->AddLocalToHashtable();
    EndRemoteScan();
  } else if (Connect()) {
    WaitForRemoteScan();
    // Out of the connections' events: a scan that went through hands its
    // idle connections to the queue's workers; none lists on past the end.
    if (remote_scan_ended_ && !Stopped()) {
      // A further connection still logging on would be dropped here and
      // made again by a worker.
      if (RunningType != rtPreview) WaitForListerLogOns();
      ParkListingClients();
    } else {
      CloseListers();
    }
  }
  return remote_scan_ended_ && !Stopped();
}

void TProfileRun::WaitForRemoteScan() {
  auto ended = [this] { return remote_scan_ended_ || Stopped(); };
  TEventLoop* loop = TEventLoop::Current();
  while (!ended()) {
    if (!loop) {
      // The component then delivers its events on its own thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(kScanWaitSliceMs));
      continue;
    }
    // Between events too, so that a stop asked for while the server is
    // silent aborts what the component waits for.
    if (!loop->RunUntil(ended, kScanWaitSliceMs)) PollCancel();
  }
}

void TProfileRun::WaitForListerLogOns() {
  auto done = [this] {
    if (Stopped() || PollCancel()) return true;
    for (const auto& lister : listers_)
      if (!lister->dead && !lister->logged_on) return false;
    return true;
  };
  TEventLoop* loop = TEventLoop::Current();
  while (loop && !done()) loop->RunUntil(done, kScanWaitSliceMs);
}

void TProfileRun::RecordRunError(ERROR_STATE es, const std::string& msg) {
  LastErrorMessage = msg;
  log_->AddError(msg);
  ErrorState.NewError(es, msg);
}

void TProfileRun::HookClientEvents() {
  ftp_client_->OnConnected = [this](int code, const std::string& text) {
    Guarded([&] { OnConnected(code, text); });
  };
  ftp_client_->OnDisconnected = [this] { Guarded([this] { OnDisconnected(); }); };
  ftp_client_->OnDone = [this](int code, const std::string& text) {
    Guarded([&] { OnDone(code, text); });
  };
}

bool TProfileRun::Connect() {
  if (PollCancel()) {
    // A reconnect that a stop overtook: no connection is left to end the
    // scan through its disconnected event.
    if (!Stopped()) SetState(psStopped);
    return false;
  }
  if (!ErrorState.NoError()) return false;
  if (!ftp_client_)
    ftp_client_ = tw::NewFTPClient(m_profile);
  else
    AssignConnInfo(*ftp_client_);
  HookClientEvents();
  check_stage_ = csListRemoteDir;
  SetState(psBeginConnect);
  ftp_client_->SetDebugFile(TDebug::GetInstance()->DebugMode()
                                ? TConfig::GetInstance()->DebugFolder() + "Checking_LIB.txt"
                                : std::string());
  connect_since_ = std::chrono::steady_clock::now();
  ftp_client_->Connect();
  return true;
}

std::unique_ptr<TFTPClient> TProfileRun::NewFTPClient() {
  // A server may close a connection left idle while the run compared or
  // hashed, and the first command to notice would fail its item; past this
  // age a fresh log-on costs less than that.
  constexpr auto kParkedClientMaxIdle = std::chrono::seconds(15);
  {
    std::lock_guard<std::mutex> lock(parked_lock_);
    if (!parked_clients_.empty() &&
        std::chrono::steady_clock::now() - parked_at_ > kParkedClientMaxIdle) {
      for (const auto& client : parked_clients_) client->Disconnect(false);
      parked_clients_.clear();
    }
  }
  for (;;) {
    std::unique_ptr<TFTPClient> parked;
    {
      std::lock_guard<std::mutex> lock(parked_lock_);
      if (parked_clients_.empty()) break;
      parked = std::move(parked_clients_.back());
      parked_clients_.pop_back();
    }
    // One that the server closed since is dropped; the worker logs on anew.
    if (parked->IsConnected()) return parked;
  }
  return tw::NewFTPClient(m_profile);
}

void TProfileRun::ParkListingClients() {
  std::vector<std::unique_ptr<TFTPClient>> idle;
  if (ftp_client_ && ftp_client_->IsConnected() && !primary_folder_)
    idle.push_back(std::move(ftp_client_));
  for (const auto& lister : listers_)
    if (lister->logged_on && !lister->dead && !lister->folder && lister->client->IsConnected())
      idle.push_back(std::move(lister->client));
  CloseListers();
  for (const auto& client : idle) {
    // As a worker's own client would be: blocking, without the scan's
    // events, transcript file or list limit.
    client->OnConnected = nullptr;
    client->OnDisconnected = nullptr;
    client->OnDone = nullptr;
    client->SetBlocking(true);
    client->SetDebugFile(std::string());
    client->SetListLimit(TFTPClient::kDefaultListLimit);
  }
  std::lock_guard<std::mutex> lock(parked_lock_);
  for (auto& client : idle) parked_clients_.push_back(std::move(client));
  parked_at_ = std::chrono::steady_clock::now();
}

void TProfileRun::CloseListers() {
  for (const auto& lister : listers_)
    if (lister->client) {
      lister->client->OnConnected = nullptr;
      lister->client->OnDisconnected = nullptr;
      lister->client->OnDone = nullptr;
      lister->client->Abort();
    }
  listers_.clear();
  taken_folders_.clear();
}

void TProfileRun::CloseParkedClients() {
  std::vector<std::unique_ptr<TFTPClient>> left;
  {
    std::lock_guard<std::mutex> lock(parked_lock_);
    left.swap(parked_clients_);
  }
  for (const auto& client : left)
    if (client->IsConnected()) client->Disconnect(false);
}

void TProfileRun::AssignConnInfo(TFTPClient& client) {
  tw::AssignConnInfo(m_profile, client);
}

void TProfileRun::OnConnectFailed(const std::string& text) {
  const bool nothing_listed = RemoteFileNumber == 0 && folder_buffer_.empty();
  // The listing resumes on the next connection. Our component reports a
  // failed log-on without a disconnected event, so the retry is ours;
  // a server that stays away ends the scan instead of spinning.
  if (nothing_listed ||
      ++failed_reconnects_ > std::max(kMaxFailedReconnects, m_profile.MaxRetryTimes)) {
    if (nothing_listed) file_queue_->Clear();
    RecordRunError(esConnectionFailed, ResFormat("UnableConn", {m_profile.FTPSite.Address, text}));
    CheckingLog("OnConnected: err=" + text);
    SetState(psEndPreview);
    return;
  }
  check_stage_ = csListRemoteDirRetry;
  ReconnectLater();
}

void TProfileRun::OnConnected(int code, const std::string& text) {
  if (code != 0) {
    OnConnectFailed(text);
    return;
  }
  failed_reconnects_ = 0;
  TimeLogOn(connect_since_);
  SetState(psConnected);
  const TFTPSite& site = m_profile.FTPSite;
  const bool crc_rule = m_profile.ComparisonRule == crFileCRC;
  if ((crc_rule || m_profile.Verification) && !site.XCRCSupported) {
    RecordRunError(esCRCNotSupported, ResText(crc_rule ? "CRCNotSupported" : "NoVerificationExit"));
    ftp_client_->Disconnect();
    return;
  }
  if (PollCancel()) {
    ftp_client_->Disconnect(false);
    return;
  }
  if (check_stage_ == csListRemoteDirRetry) {
    check_stage_ = csListRemoteDir;
    if (!folder_buffer_.empty())
      ListWaitingFolders();
    else
      ftp_client_->Disconnect();
    return;
  }
  StartRemoteListing();
}

void TProfileRun::OnDone(int code, const std::string& text) {
  if (check_stage_ == csCheckingCRC) {
    OnRemoteChecksumDone(code, text);
    return;
  }
  if (check_stage_ == csListRemoteDir || check_stage_ == csDownloadFilelist ||
      check_stage_ == csProcessingFileList || check_stage_ == csListRemoteDirRetry) {
    OnListingDone(code, text);
    return;
  }
  DebugLog("Scan event without a stage: " + std::to_string(check_stage_));
}

void TProfileRun::OnDisconnected() {
  EndRemoteScan();
}

void TProfileRun::EndRemoteScan() {
  if (Stopped()) return;
  SetState(psDisConnected);
  if (processing_) return;
  if (!ErrorState.NoError()) {
    // Errors found after the connection (no checksum support) must still end
    // the run; the listing's own errors have already ended it.
    if (!States.Contains(psEndPreview)) SetState(psEndPreview);
    return;
  }
  if (!folder_buffer_.empty() && !PollCancel()) {
    ResumeRemoteScan();
    return;
  }
  remote_scan_ended_ = true;
}

void TProfileRun::ResumeRemoteScan() {
  CheckingLog("[Retrying FTP folder scan: " + folder_buffer_.front()->GetRemotePath() + "]");
  check_stage_ = csListRemoteDirRetry;
  if (ftp_client_->IsConnected()) return;
  if (++reconnects_ > 100 + m_profile.MaxRetryTimes * 10) {
    RecordRunError(esConnectionFailed, ResFormat("UnableConn", {m_profile.FTPSite.Address,
                                                                ftp_client_->LastErrorMsg()}));
    SetState(psEndPreview);
    return;
  }
  if (!ReconnectLater()) Connect();
}

bool TProfileRun::ReconnectLater() {
  TEventLoop* loop = TEventLoop::Current();
  if (!loop) return false;
  // The loop may outlive the run (a host that runs profiles in turn): a
  // timer that finds the run gone does nothing.
  std::weak_ptr<char> alive = alive_;
  loop->AddTimer(kReconnectDelayMs, [this, alive] {
    // The further connections may have ended the listing meanwhile.
    if (!alive.expired() && !Stopped() && !remote_scan_ended_) Guarded([this] { Connect(); });
  });
  return true;
}

bool TProfileRun::ChecksumLocalFiles() {
  CheckingLog("[CHECKING CONNECTION END]");
  if (!PollCancel() && m_profile.FTPSite.VerifySupported() && m_profile.ComparisonRule == crFileCRC)
    ComputeLocalChecksums();
  if (!folder_buffer_.empty() || PollCancel()) {
    SetState(psStopped);
    return false;
  }
  return true;
}

bool TProfileRun::CompareSides() {
  SetState(psBeginBuildActions);
  bool have_snapshot = snapshot_->Load();
  if (!have_snapshot && FileExists(snapshot_->LivePath())) {
    std::string err = snapshot_->ErrorText();
    if (err.empty()) err = std::strerror(errno);
    WriteFileAtomic(TConfig::GetInstance()->DebugFolder() + "Snapshot_Load_Error.txt",
                    EncodeUtf16LeBom(err + "\r\n"), 0644, nullptr);
    LastErrorMessage = err;
    SetState(psStopped);
    return false;
  }
  BuildActions();
  snapshot_->Unload();
  if (PollCancel()) {
    SetState(psStopped);
    return false;
  }
  States.Exclude(psBeginBuildActions);
  SetState(psEndBuildActions);
  if (TDebug::GetInstance()->DebugMode()) DumpActions();
  return true;
}

void TProfileRun::Execute() {
  // Before psEndPreview, which starts the queue unless an error is recorded.
  StopForMassDeletion();
  SetState(psEndPreview);
}

void TProfileRun::ComputeLocalChecksums() {
  SetState(psBeginLocalCRC);
  TFTPClient* client = ftp_client_.get();
  std::unique_ptr<TFTPClient> own;
  if (!client) {
    own = tw::NewFTPClient(m_profile);
    client = own.get();
  }
  {
    std::lock_guard<std::mutex> lock(abort_lock_);
    abortable_ = client;
  }
  int32_t index = 0;
  for (TProfileNotify* item = file_queue_->NextLocalFile(true); item && !PollCancel();
       item = file_queue_->NextLocalFile(false)) {
    ++index;
    int64_t crc = 0;
    if (client->LocalChecksum(LongPath(item->GetLocalPath())))
      crc = static_cast<int64_t>(std::strtoull(client->ChecksumText().c_str(), nullptr, 16));
    item->SetLocalCRC(crc);
    ReportScanProgress(index, LocalFileNumber, false);
  }
  {
    std::lock_guard<std::mutex> lock(abort_lock_);
    abortable_ = nullptr;
  }
  SetState(psEndLocalCRC);
  if (OnScanQueue) OnScanQueue(0, 0);
}

void TProfileRun::StartRemoteChecksums() {
  check_stage_ = csCheckingCRC;
  crc_index_ = 0;
  current_crc_item_ = file_queue_->NextRemoteFile(true);
  if (!current_crc_item_ || PollCancel()) {
    ftp_client_->Disconnect();
    return;
  }
  SetState(psBeginRemoteCRC);
  file_queue_->SetFailedCount(current_crc_item_, 0);
  ftp_client_->RemoteChecksum(current_crc_item_->GetRemotePathFTP());
}

void TProfileRun::OnRemoteChecksumDone(int code, const std::string&) {
  if (!current_crc_item_) {
    ftp_client_->Disconnect();
    return;
  }
  if (code != 0) {
    int32_t failed = file_queue_->GetFailedCount(current_crc_item_) + 1;
    file_queue_->SetFailedCount(current_crc_item_, failed);
    if (failed >= m_profile.MaxRetryTimes || PollCancel()) {
      // The item keeps no checksum; its failures are not a transfer's.
      file_queue_->SetFailedCount(current_crc_item_, 0);
      current_crc_item_ = file_queue_->NextRemoteFile(false);
    }
  } else {
    ++crc_index_;
    const std::string result = ftp_client_->ChecksumText();
    char* end = nullptr;
    unsigned long long v = std::strtoull(result.c_str(), &end, 16);
    int64_t crc = (result.empty() || (end && *end)) ? 255 : static_cast<int64_t>(v);
    current_crc_item_->SetRemoteCRC(crc);
    current_crc_item_ = file_queue_->NextRemoteFile(false);
    ReportScanProgress(crc_index_, RemoteFileNumber, false);
  }
  if (!current_crc_item_ || PollCancel()) {
    SetState(psEndRemoteCRC);
    if (OnScanQueue) OnScanQueue(0, 0);
    ftp_client_->Disconnect();
    return;
  }
  ftp_client_->RemoteChecksum(current_crc_item_->GetRemotePathFTP());
}

void TProfileRun::ReportScanProgress(int32_t current, int32_t total, bool force) {
  if (!OnScanQueue) return;
  TDateTime now = NowUTC();
  if (!force && now - previous_time_ < MsToDays(800)) return;
  previous_time_ = now;
  OnScanQueue(current, total);
}

// ---------------------------------------------------------------- states

void TProfileRun::RaiseStateChanged(TProfileState state) {
  if (OnProfileStateChanged) OnProfileStateChanged(state, LastErrorMessage);
  if (OnProfileStateChanged2) OnProfileStateChanged2(state, LastErrorMessage);
}

void TProfileRun::SetState(TProfileState state) {
  CurrentState = state;
  States.Include(state);
  switch (state) {
    case psStarted:
      OpenRun();
      break;
    case psStopped:
      // Connections of the scan that no worker took over.
      CloseParkedClients();
      ReportRun();
      RaiseStateChanged(state);
      ReleaseRunningMarker();
      return;
    case psBeginSync:
      snapshot_->BeginAdd(file_queue_->Items,
                          m_profile.Exclude && !m_profile.Exclude->RuntimeExclusion.empty());
      break;
    case psEndSync:
      RecordSnapshot();
      break;
    case psCancel:
      log_->AddError(ResFormat("ProfileCancelled", {m_profile.Name}) + " " +
                     DateTimeToStr(UTCToLocal(NowUTC())));
      break;
    case psEndPreview:
      RaiseStateChanged(state);
      StartQueueOrStop();
      return;
    default:
      break;
  }
  RaiseStateChanged(state);
}

void TProfileRun::OpenRun() {
  StopCount = 0;
  FPreviousBytes = 0;
  if (m_profile.PostMoveLocal) m_profile.PostMoveLocal->ExpandDirectoryVariables();
  if (m_profile.PostMoveLocalAfterDownload)
    m_profile.PostMoveLocalAfterDownload->ExpandDirectoryVariables();
  if (m_profile.PostUnzipLocal) m_profile.PostUnzipLocal->ExpandDirectoryVariables();
  StartTime = NowUTC();
  if (RunningType != rtPreview) {
    log_->BeginAdd();
    NoteKeptSources();
    RunAdditionalJobs(*this, jmBeforeProfileStarts);
  }
}

void TProfileRun::StartQueueOrStop() {
  if (RunningType == rtPreview) {
    SetState(psStopped);
  } else if (ErrorState.NoError() && !PollCancel()) {
    file_queue_->TotalThreadNumber = m_profile.ThreadNumber;
    file_queue_->Start();
  } else {
    SetState(psStopped);
  }
}

void TProfileRun::RecordSnapshot() {
  // Items a stopped run never reached have had no end notice; their
  // changes must stay pending for the next run. Excluded items were
  // never part of the work: what the snapshot knew of them stands.
  for (const auto& item : file_queue_->Items)
    if (!item->Completed() && !(item->GetAction() & AC_SKIP) && !item->IsExcluded())
      snapshot_->Add(*item);
  EndTime = NowUTC();
  OneLineSummary = FormatText("Total %d: %s", {TotalFileNumber(), SummaryWithoutTotal()});
  if (!snapshot_->EndAdd()) DebugLog("Snapshot not replaced: " + snapshot_->ErrorText());
}

void TProfileRun::ReportRun() {
  EndTime = NowUTC();
  if (TDebug::GetInstance()->DebugMode()) WriteDebugSummary();
  if (RunningType == rtPreview) return;
  m_profile.LastSyncTime = EndTime;
  RunAdditionalJobs(*this, jmAfterProfileCompletes);
  // Beside each folder's own line: one that says the run is partial.
  if (const int32_t left_out = FoldersLeftOut())
    log_->AddError("Some folders could not be listed and were left out: " +
                   std::to_string(left_out));
  log_->EndAdd();
  TEmailNotifier notifier(*this);
  if (notifier.ShouldNotify() && (RunningType == rtRun || RunningType == rtCommandLine ||
                                  TotalBytesCopied > 0 || Added + Updated + Deleted + Failed > 0)) {
    SetState(psBeginNotify);
    notifier.Notify();
    SetState(psEndNotify);
    // The run's last state stays psStopped for whoever reads it now.
    CurrentState = psStopped;
  } else {
    notifier.DiscardBody();
  }
}

void TProfileRun::NoteKeptSources() {
  const TPostActionMoveFile* move = m_profile.PostMoveLocal.get();
  const bool removes_local =
      m_profile.ShouldDeleteLocal(false) || (move && move->Enabled && move->Move);
  const bool removes_remote = m_profile.PostDelRemote && m_profile.PostDelRemote->Enabled;
  keep_local_source_ = removes_local && m_profile.SyncMethod.MirrorsLocalDeletions();
  keep_remote_source_ = removes_remote && m_profile.SyncMethod.MirrorsRemoteDeletions();
  if (keep_local_source_) log_->AddError(ResText("SourceKeptLocal"));
  if (keep_remote_source_) log_->AddError(ResText("SourceKeptRemote"));
}

// ---------------------------------------------------------------- items

void TProfileRun::NotifyFileBegin(TProfileNotify* item) {
  WriteActivity();
  const uint32_t a = item->GetAction();
  std::string msg;
  if (a == AC_ADD_REMOTE || a == AC_UPDATE_REMOTE)
    msg = "Uploading...";
  else if (a == AC_ADD_LOCAL || a == AC_UPDATE_LOCAL)
    msg = "Downloading...";
  else if (a == AC_DELETE_LOCAL || a == AC_DELETE_REMOTE)
    msg = "Deleting...";
  else
    msg = ResText("Syncing");
  item->SetErrorMessage(msg);
  item->SetSynchronizing(true);
  if (OnFileBegin) OnFileBegin(item, TotalFileNumber(), Added + Updated + Deleted + ScanedSkipped);
}

void TProfileRun::NotifyFileEnd(TProfileNotify* item) {
  WriteActivity();
  item->SetSynchronizing(false);
  if (item->IsRealtime()) {
    snapshot_->AddRealtime(*item);
  } else {
    snapshot_->Add(*item);
    log_->Add(item);
  }
  if (OnFileEnd) OnFileEnd(item, TotalFileNumber(), Added + Updated + Deleted + ScanedSkipped);
}

void TProfileRun::NotifyFileProgress(TProfileNotify* item) {
  WriteActivity();
  std::lock_guard<std::mutex> lock(progress_lock_);
  TDateTime now = NowUTC();
  if (now - previous_progress_time_ < MsToDays(300) && item->Percent() < 99) return;
  previous_progress_time_ = now;
  if (OnFileProgress) OnFileProgress(item);
  if (OnFileProgress2) OnFileProgress2(item);
}

// ---------------------------------------------------------------- host

bool TProfileRun::StopRequested() const {
  return Cancelled() || CancelRequested() || CheckStopFlagFile();
}

TRunResult TProfileRun::Result() const {
  TRunResult r;
  r.kind = RunningType;
  r.added = Added.load();
  r.updated = Updated.load();
  r.deleted = Deleted.load();
  r.failed = Failed.load();
  r.error_free = ErrorState.NoError();
  r.last_error = LastErrorMessage;
  r.start_time = StartTime;
  r.end_time = EndTime;
  return r;
}

void TProfileRun::NotifyFileAdded(TProfileNotify* item) {
  if (OnFileAdd) OnFileAdd(item);
}

void TProfileRun::NotifyAttrUpdated(TProfileNotify* item) {
  if (OnAttrUpdated) OnAttrUpdated(item);
}

void TProfileRun::NotifyEmailRecipient(const std::string& recipient) {
  if (OnEmailNotification) OnEmailNotification(recipient);
}

void TProfileRun::CountCompleted(TItemOutcome outcome, int64_t bytes) {
  switch (outcome) {
    case TItemOutcome::Added:
      TotalBytesCopied += bytes;
      Added++;
      break;
    case TItemOutcome::Updated:
      TotalBytesCopied += bytes;
      Updated++;
      break;
    case TItemOutcome::Deleted:
      Deleted++;
      break;
  }
}

void TProfileRun::CountFailed() {
  ++Failed;
}

void TProfileRun::UncountSkipped() {
  ScanedSkipped--;
}

void TProfileRun::CountRefusedZipEntries(int32_t count) {
  UnzipRefused += count;
}

void TProfileRun::LogError(const std::string& text) {
  log_->AddError(text);
}

void TProfileRun::LogPostAction(TProfileNotify* item) {
  log_->AddPostAction(item);
}

void TProfileRun::SnapshotAdd(TProfileNotify& item) {
  snapshot_->Add(item);
}

void TProfileRun::SnapshotAddRealtime(TProfileNotify& item) {
  snapshot_->AddRealtime(item);
}

void TProfileRun::JournalBegin(const TProfileNotify& item, TTransferJournal::TDirection direction) {
  snapshot_->Journal().Begin(item, direction);
}

}  // namespace tw
