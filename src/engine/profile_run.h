#pragma once
// TProfileRun: one profile's run. It takes the profile (its stored settings,
// core TProfile) through listing of both sides, comparison with the
// snapshot, building of change items and, unless the run is a preview, their
// execution by the file queue; it owns what a run needs (queue, snapshot,
// error state, the scan's FTP client, the sync log) and the run-time figures
// that the window, the log and the summary show.
//
// Run reads as the run's phases in order (RunPipeline). The remote part of
// the scan is a chain of handlers of the FTP component's events, delivered
// on the event loop of the thread that calls Run, which Run pumps until the
// scan is over. Folders are listed on up to the profile's connection count
// at once, and every folder's listing result is applied in one place
// (ApplyListing), in the order one connection would have brought them; the
// connections still logged on at the end go on as the queue's workers. The
// local part is plain loops on that thread.
// Queue workers call the item notifications and enter the last states from
// their own threads, so every callback must be safe to call from any
// thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/profile.h"
#include "core/str_utils.h"
#include "engine/comparison.h"
#include "engine/error_state.h"
#include "engine/profile_notify.h"
#include "engine/run_host.h"
#include "net/ftp_list_parser.h"
#include "platform/datetime.h"

namespace tw {

class TFileQueue;
class TSnapshot;
class TSyncLog;
class TFTPClient;
class TFileLock;
struct TFileInfo;

enum TCheckingStage : int32_t {
  csExpandRemoteFolders = 0,
  csListRemoteDir = 1,
  csListRemoteDirRetry = 2,
  csDownloadFilelist = 3,
  csProcessingFileList = 4,
  csCheckingCRC = 5,
};

// A set of states; bit n stands for state n.
class TProfileStates {
 public:
  bool Contains(TProfileState s) const { return (bits_.load() >> s) & 1u; }
  void Include(TProfileState s) { bits_.fetch_or(1u << s); }
  void Exclude(TProfileState s) { bits_.fetch_and(~(1u << s)); }
  void Clear() { bits_.store(0); }
  uint32_t Bits() const { return bits_.load(); }

 private:
  std::atomic<uint32_t> bits_{0};
};

// Raised by the local listing when reading a folder fails after it opened.
class EListingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run answers the comparison rules' questions about other items and
// earlier runs from its queue, snapshot and journal, and is the host its
// queue, workers, log and report work for.
class TProfileRun : public TComparisonContext, public TRunHost {
 public:
  using TStateEvent = std::function<void(TProfileState state, const std::string& message)>;
  using TNotifyEvent = std::function<void(TProfileNotify* item)>;
  using TScanQueueEvent = std::function<void(int32_t current, int32_t total)>;
  using TDirListedEvent = std::function<void(int32_t count, const std::string& remote_path)>;
  using TFileEvent = std::function<void(TProfileNotify* item, int32_t total, int32_t current)>;
  // "Name <address>" before a notification goes to that recipient, an empty
  // text when it is done.
  using TEmailEvent = std::function<void(const std::string& recipient)>;

  // profile must outlive the run object. tracking_folder: where snapshots and
  // the queue's scratch files live; empty means the configuration's.
  explicit TProfileRun(TProfile& profile, std::string tracking_folder = std::string());
  ~TProfileRun() override;
  TProfileRun(const TProfileRun&) = delete;
  TProfileRun& operator=(const TProfileRun&) = delete;

  TProfile& Profile() { return m_profile; }
  const TProfile& Profile() const override { return m_profile; }

  // ---- Driver ----
  // False when another process runs the profile (nothing else happens then).
  // Otherwise the run has begun; the states tell how it ends. Call it on a
  // thread with a TEventLoop: the scan's remote events arrive there, and
  // Run returns once the scan is over (the queue may still be executing).
  bool Run();
  // Enters psCancel once and stops the queue. Call it on the run's thread.
  void Cancel();
  bool Cancelled() const override { return States.Contains(psCancel); }
  // Asks for Cancel from any thread (a stop-file watcher, a signal's
  // watcher): the run's thread takes it up at its next check, even in the
  // middle of a long loop, and a local checksum under way is aborted.
  void RequestCancel();
  bool CancelRequested() const { return cancel_requested_.load(); }
  // On the run's thread: cancels when it was asked for; true once the run
  // is cancelled. Every long loop of the scan tests this.
  bool PollCancel();
  // The run has entered psStopped (since the last Run).
  bool Stopped() const { return States.Contains(psStopped); }
  bool IsRunning() const;
  void SetStopFlagFile() const;
  bool CheckStopFlagFile() const;
  void ResetStopFlagFile() const;
  std::string StopFlagFile() const;
  std::string RunningMarkerFile() const;
  TProfileState State() const { return CurrentState.load(); }
  void SetState(TProfileState state) override;
  bool IsFirstRun() const override;

  // TComparisonContext, answered from this run's queue, snapshot and
  // journal.
  bool FirstRun() const override;
  TTransferJournal::TDirection Interrupted(const TProfileNotify& item) override;
  bool RemoteTempCopyExists(const TProfileNotify& item) override;
  bool TempNameWritten(const TProfileNotify& item) override;
  TOtherRoots OtherRoots(const TProfileNotify& item, bool local_side) override;

  // The user allowed this run to delete more than the profile's
  // mass-deletion limit (the runner's "/allowdeletions=1").
  bool AllowMassDeletion = false;

  // ---- TRunHost: what the queue, its workers, the log and the report
  // read and report ----
  TRunningType Kind() const override { return RunningType; }
  bool StopRequested() const override;
  bool KeepsLocalSource() const override { return keep_local_source_; }
  bool KeepsRemoteSource() const override { return keep_remote_source_; }
  TRunResult Result() const override;
  void NotifyFileAdded(TProfileNotify* item) override;
  void NotifyFileBegin(TProfileNotify* item) override;
  void NotifyFileEnd(TProfileNotify* item) override;
  void NotifyFileProgress(TProfileNotify* item) override;
  void NotifyAttrUpdated(TProfileNotify* item) override;
  void NotifyEmailRecipient(const std::string& recipient) override;
  void CountCompleted(TItemOutcome outcome, int64_t bytes) override;
  void CountFailed() override;
  void UncountSkipped() override;
  void CountRefusedZipEntries(int32_t count) override;
  void LogError(const std::string& text) override;
  void LogPostAction(TProfileNotify* item) override;
  void SnapshotAdd(TProfileNotify& item) override;
  void SnapshotAddRealtime(TProfileNotify& item) override;
  void JournalBegin(const TProfileNotify& item, TTransferJournal::TDirection direction) override;

  // ---- Progress figures ----
  int32_t GetPercent() override;
  std::string GetSpeed();
  int64_t GetMilliSecondLeft();
  std::string GetTimeRemining();
  std::string GetProgressString();
  int32_t TotalFileNumber() const {
    return ScanedAdded + ScanedUpdated + ScanedDeleted + ScanedSkipped;
  }

  // ---- Summary and activity ----
  std::string GetSummary() const;
  std::string SummaryWithoutTotal() const;
  std::string UpdateSummary() const override;
  // Writes one key of the activity file, or the heartbeat when key is empty;
  // at most one write every 5 s.
  void WriteActivity(const std::string& key = std::string(),
                     const std::string& value = std::string()) override;
  // Last-modified time of the activity file (UTC), 0 when unreadable.
  TDateTime ReadActivity() const;
  std::string ActivityFile() const;
  // The debug block written when a run stops in debug mode.
  void WriteDebugSummary();

  // ---- Listing ----
  void BuildRootFolders();
  void ListLocal();
  void ListLocalFolder(TProfileNotify* folder);
  void ConvertName(TProfileNotify* item) override;
  std::string ConvertUploadName(const std::string& name) const;
  std::string ConvertDownloadName(const std::string& name) const;

  // ---- Comparison ----
  void BuildActions();
  void DoBuildFileList(TProfileNotify* item);
  void UpdateSatistics(TProfileNotify* item);
  void ResetSatistics();
  void BuildFileList(bool check_filters);
  void DumpActions();

  // ---- Connections ----
  // A client with this profile's connection settings: one that the scan
  // left logged on (blocking, idle) while there is one, else a new one
  // (non-blocking). Any thread.
  std::unique_ptr<TFTPClient> NewFTPClient() override;
  void AssignConnInfo(TFTPClient& client);

  // ---- Owned objects ----
  TFileQueue& FileQueue() { return *file_queue_; }
  TSnapshot& Snapshot() { return *snapshot_; }
  TSyncLog& Log() { return *log_; }
  TErrorStateMgr ErrorState;
  const std::string& TrackingFolder() const override { return tracking_folder_; }

  // ---- Run-time fields ----
  TRunningType RunningType = rtRun;
  TProfileStates States;
  TDateTime StartTime = 0;  // UTC
  TDateTime EndTime = 0;    // UTC
  std::string LastErrorMessage;
  std::string OneLineSummary;
  std::atomic<int32_t> Added{0}, Updated{0}, Deleted{0}, Failed{0};
  std::atomic<int32_t> ScanedAdded{0}, ScanedUpdated{0}, ScanedSkipped{0}, ScanedConflicted{0},
      ScanedDeleted{0};
  std::atomic<int64_t> TotalBytesToCopy{0}, TotalBytesCopied{0};
  std::atomic<int64_t> FPreviousBytes{0};
  int32_t LocalFileNumber = 0;
  int32_t RemoteFileNumber = 0;
  int32_t ScanRetryTimes = 0;
  int32_t BuildActionIndex = 0;
  // Zip entries the unzip post action refused in this run.
  std::atomic<int32_t> UnzipRefused{0};
  // Folders the scan could not list and left out (its run-time exclusions).
  int32_t FoldersLeftOut() const;
  // The run did only part of its work though no item failed: folders were
  // left out, server names collided or zip entries refused. The runner's
  // exit code never calls such a run a success.
  bool Incomplete() const {
    return FoldersLeftOut() > 0 || UnzipRefused > 0 || !collided_local_paths_.empty();
  }
  TDateTime LastActivity = 0;

  // Callbacks; all optional, all may be called from any thread.
  TStateEvent OnProfileStateChanged;
  TStateEvent OnProfileStateChanged2;
  TNotifyEvent OnFileAdd;
  TScanQueueEvent OnScanQueue;
  TDirListedEvent OnDirListed;
  TFileEvent OnFileBegin;
  TFileEvent OnFileEnd;
  TNotifyEvent OnFileProgress;
  TNotifyEvent OnFileProgress2;
  TNotifyEvent OnAttrUpdated;
  TEmailEvent OnEmailNotification;
  void ClearHandler();

 private:
  friend class TProfileRunTestAccess;

  // Driver steps (profile_run.cpp).
  // Records a run-level error: the message goes to LastErrorMessage, the
  // log's errors and the error state.
  void RecordRunError(ERROR_STATE es, const std::string& msg);
  // Decides which sources a transfer keeps and says so in the log.
  void NoteKeptSources();
  // A run that would delete more than the profile allows on one side
  // records the error that keeps its queue from starting (mass_deletion.cpp).
  bool StopForMassDeletion();
  // The run after its start: the phases in order, each returning false
  // when it ended the run.
  void RunPipeline();
  void ResetScan();
  bool PrepareScan();
  bool OpenOverflowDatabase();
  void UnlockLocalRoots();
  // Creates the local roots the method allows; false when one is missing.
  bool ReachLocalRoots();
  bool ScanLocalSide();
  // Connects, lists the server's side and waits on the thread's event loop
  // until the connection has ended the scan.
  bool ScanRemoteSide();
  void WaitForRemoteScan();
  void WaitForListerLogOns();
  bool ChecksumLocalFiles();
  bool CompareSides();
  void Execute();
  // The one boundary of the scan's steps (the start and every event of the
  // component): an exception ends the run with a run error, as a worker's
  // ends the worker, instead of ending the process.
  void Guarded(const std::function<void()>& step);
  // False when no connection was started (cancelled, or an error holds).
  bool Connect();
  // Connects again after the reconnect delay on the current event loop;
  // false when there is no loop to wait on.
  bool ReconnectLater();
  void HookClientEvents();
  void OnConnected(int code, const std::string& text);
  void OnConnectFailed(const std::string& text);
  void OnDisconnected();
  void OnDone(int code, const std::string& text);
  // The connection ended: the remote scan is over unless folders are left,
  // which a new connection then lists.
  void EndRemoteScan();
  void ResumeRemoteScan();
  void ComputeLocalChecksums();
  void StartRemoteChecksums();
  void OnRemoteChecksumDone(int code, const std::string& text);
  void ReportScanProgress(int32_t current, int32_t total, bool force);
  void RaiseStateChanged(TProfileState state);
  // The work of entering a state (SetState).
  void OpenRun();
  void StartQueueOrStop();
  // The changes the queue made, and those it left pending, become the
  // snapshot that the next run compares with.
  void RecordSnapshot();
  // Log, closing jobs, e-mail.
  void ReportRun();
  bool AcquireRunningMarker();
  void ReleaseRunningMarker();

  // Remote listing (profile_run_listing.cpp).
  void AddRootPair(const std::string& local, const std::string& remote);
  // Counts one entry of a local folder against the profile's limits;
  // raises EListingError past one.
  void CountLocalEntry(const std::string& path, int64_t in_folder);
  // Files the entry as a local item unless a filter or a skipped link
  // leaves it out.
  void AddLocalEntry(TProfileNotify* folder, const std::string& name, const TFileInfo& info);
  void SplitRootMasks(const std::string& local, const std::string& remote);
  void FillGroups();
  TProfileNotify* NewItem();
  void StartRemoteListing();
  void ExpandRemoteMasks();
  void SetListParams();
  void SetListParams(TFTPClient& client, bool& run_limit);
  // The most entries the next remote listing may bring (-1: no limit) and
  // which of the profile's limits that is.
  int64_t NextListLimit(bool& run_limit) const;
  // Records the error of a listing past a limit and stops the scan.
  void StopForTooManyEntries(const std::string& text);
  // One folder's listing as it came back from a connection.
  struct TListingResult {
    TProfileNotify* folder = nullptr;
    int code = 0;
    std::string text;
    bool fast_list = false;
    // The run's entry limit, not the folder's, bounded the listing.
    bool run_limit = false;
    std::vector<TFtpDirItem> entries;
  };
  // A further connection of the scan, listing folders beside the scan's
  // own one.
  struct TLister {
    std::unique_ptr<TFTPClient> client;
    TProfileNotify* folder = nullptr;             // the folder it lists now
    std::chrono::steady_clock::time_point since;  // of the log-on or the listing
    bool logged_on = false;
    bool dead = false;  // refused or lost: not asked again in this scan
  };
  // A folder taken from folder_buffer_ whose result has not been applied:
  // still being listed, or come back ahead of the folders before it.
  struct TTakenFolder {
    bool done = false;
    // Which limit bounded the listing when it was asked for.
    bool run_limit = false;
    TListingResult result;
  };
  void OnListingDone(int code, const std::string& text);
  // Gives the folders waiting in the buffer to the connections that are
  // free, and logs on a further one while folders keep waiting.
  void ListWaitingFolders();
  bool PrimaryFree() const;
  void ListOnPrimary(TProfileNotify* folder);
  void ListOnLister(TLister& lister, TProfileNotify* folder);
  void StartLister();
  void OnListerConnected(TLister& lister, int code);
  void OnListerDone(TLister& lister, int code, const std::string& text);
  // A folder's result, applied at once when it is the head's, else held
  // until the folders before it have been applied.
  void DeliverListing(TListingResult result);
  // Applies the head's result when it has come back.
  void ApplyHeadIfDone();
  // The scan's connections end: those that are logged on and idle wait for
  // the queue's workers, the others are closed.
  void ParkListingClients();
  void CloseListers();
  void CloseParkedClients();
  void ApplyListing(const TListingResult& result);
  // Errors that end the whole scan rather than the one folder.
  bool ListingEndsScan(const TListingResult& result);
  // Lists the folder again unless `retries` are used up.
  bool RetryListing(const TListingResult& result, int32_t retries, int delay_ms);
  void OnRootListingFailed(const TListingResult& result);
  // Whether the root's failed listing shows a root that exists but could
  // not be listed whole, as opposed to one the server refused or lacks.
  bool RootListingBrokeOff(const TListingResult& result);
  void OnFolderListingFailed(const TListingResult& result);
  void MergeListing(const TListingResult& result);
  void EndRemoteListing();
  bool MatchStopCode(int code, const std::string& text) const;
  // Merges the entries of one listed folder.
  void ReadListing(TProfileNotify* folder, const std::vector<TFtpDirItem>& entries);
  // Entries of one listing that would be written to one local name; each
  // collision is logged once and its local names are protected.
  std::unordered_set<std::string> FindNameCollisions(TProfileNotify* folder,
                                                     const std::vector<TFtpDirItem>& entries);
  // Items of a protected local name or of a skipped server link, or below
  // one, take no part in the run.
  void ExcludeCollidedItems();
  // A server link that is no file is not followed: logged, and its path
  // left out on both sides.
  void SkipRemoteLink(TProfileNotify* folder, const TFtpDirItem& entry);
  // A download alone walks no local folder: the leftover temporary files
  // in the local copies of the listed folders become items here.
  void AddLocalLeftovers();
  // A filter left the local entry out: its server copy stays out as well.
  void NoteFilteredLocal(TProfileNotify* folder, const std::string& local_path, bool remember);
  bool RemoteEntryFiltered(const TProfileNotify& entry) const;
  // Whether the walk passes over the local symbolic link `local` of
  // `folder` (logging it when it does); one it may follow to a folder is
  // marked walked.
  bool SkipsLocalLink(TProfileNotify* folder, const std::string& local);
  bool DownloadMeetsSkippedLink(TProfileNotify* folder, const std::string& local);
  void ReadFastList(TProfileNotify* folder);
  // False when the fetched list cannot be read; the tree is then left out.
  bool InflateFastList(TProfileNotify* folder, const std::string& file);
  // True when the run's entry limit stopped the reading.
  bool ReadFastListLines(TProfileNotify* folder, const std::string& file);
  // skip_depth: the depth of a dropped folder whose content is passed over.
  void ReadFastListLine(const std::string& line, int32_t& skip_depth);
  std::unique_ptr<TProfileNotify> NewFastListEntry(TProfileNotify* parent,
                                                   const TStringList& fields);
  // Returns the item the entry merged into or became (nullptr when dropped).
  TProfileNotify* MergeRemoteEntry(TProfileNotify* folder, std::unique_ptr<TProfileNotify> entry,
                                   bool fast_list);
  void CountExcludedSubItem(TProfileNotify* folder);
  void AdvanceFolderBuffer();

  // Action building (profile_run_actions.cpp). Decides one item by the
  // rules of the profile's sync method (comparison.h).
  void DecideItem(TProfileNotify& item, int32_t total);
  // Notes the temporary names that this run's transfers write (lower
  // case), once every other item is decided.
  void NoteTempNamesWritten();

  TProfile& m_profile;
  std::string tracking_folder_;
  // The source of a transfer stays where it is, whatever the clean-up
  // settings say, when the sync method would take its absence for a
  // deletion and delete the transferred copy on the next run. Set when the
  // run starts.
  bool keep_local_source_ = false;
  bool keep_remote_source_ = false;
  std::atomic<bool> cancel_requested_{false};
  // The client of a local checksum under way, for RequestCancel.
  std::mutex abort_lock_;
  TFTPClient* abortable_ = nullptr;
  // Whether the remote listing under way is bounded by MaxEntriesPerRun
  // rather than MaxEntriesPerFolder.
  bool list_limit_is_run_ = false;
  std::unique_ptr<TFileQueue> file_queue_;
  std::unique_ptr<TSnapshot> snapshot_;
  std::unique_ptr<TSyncLog> log_;
  std::unique_ptr<TFileLock> running_lock_;
  std::mutex activity_lock_;
  std::mutex progress_lock_;

  // Run-time figures that only the run itself reads.
  std::atomic<TProfileState> CurrentState{psNone};
  int32_t StopCount = 0;
  std::atomic<int32_t> SnapshotSkipped{0};
  // Entries the listings of this scan read, on both sides together, for
  // the profile's MaxEntriesPerRun.
  int64_t entries_listed_ = 0;

  // Scan state.
  std::unique_ptr<TFTPClient> ftp_client_;
  // The folder ftp_client_ lists now.
  TProfileNotify* primary_folder_ = nullptr;
  std::vector<std::unique_ptr<TLister>> listers_;
  std::unordered_map<const TProfileNotify*, TTakenFolder> taken_folders_;
  // A further connection was refused: the server allows no more.
  bool listers_refused_ = false;
  // What a log-on and a folder listing have cost this scan (mean
  // milliseconds), to judge whether another connection pays.
  std::chrono::steady_clock::time_point connect_since_, primary_list_since_;
  double logon_ms_ = 0, list_ms_ = 0;
  int logons_timed_ = 0, lists_timed_ = 0;
  void TimeLogOn(std::chrono::steady_clock::time_point since);
  void TimeListing(std::chrono::steady_clock::time_point since);
  bool AnotherListerPays(size_t waiting, size_t connections) const;
  bool applying_ = false;  // ApplyHeadIfDone is under way
  // Logged-on connections of the scan that the queue's workers take over.
  std::mutex parked_lock_;
  std::vector<std::unique_ptr<TFTPClient>> parked_clients_;
  std::chrono::steady_clock::time_point parked_at_;
  // Expires with the run, for callbacks that may fire after it.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  TCheckingStage check_stage_ = csListRemoteDir;
  TProfileNotify* current_crc_item_ = nullptr;
  int32_t crc_index_ = 0;
  std::deque<TProfileNotify*> local_root_queue_;
  std::deque<TProfileNotify*> remote_root_queue_;
  // The folders still to list, in the order their results are applied;
  // the head's is applied next. Listers take their folders from here in
  // that order and ApplyListing, given the results in the same order,
  // appends the sub-folders it finds, so that the items reach the queue in
  // one order however many connections list.
  std::deque<TProfileNotify*> folder_buffer_;
  TStringList local_group_;
  TStringList remote_group_;
  bool processing_ = false;
  // The connection ended a remote scan that had nothing left to list.
  std::atomic<bool> remote_scan_ended_{false};
  std::string fast_list_id_;
  // Local paths (lower case) of entries that a filter of the local side left
  // out, kept so that the server's entry of the same path stays out too; only
  // the filters that can tell the two sides apart (attributes, size, time)
  // put a path here.
  std::unordered_set<std::string> filtered_local_paths_;
  // Device and inode of every local folder walked, so that a followed link
  // never leads into a folder twice (and a link cycle ends).
  std::set<std::pair<uint64_t, uint64_t>> walked_local_folders_;
  // Local paths that two entries of one server folder would both be written
  // to.
  TStringList collided_local_paths_;
  // Local paths of the server links that the listing did not follow, and
  // the folders that hold them.
  TStringList skipped_remote_links_;
  std::unordered_set<const TProfileNotify*> folders_with_skipped_links_;
  // Local and remote temporary names that a transfer of this run writes.
  std::unordered_set<std::string> temp_names_written_;
  // Local items by their key in lower case, only while a name conversion
  // is on: the server's copy of a converted name differs from it in case.
  std::unordered_map<std::string, TProfileNotify*> converted_names_;
  void IndexConvertedNames();
  TProfileNotify* FindPair(const TProfileNotify& entry);
  // Folders recorded per depth while reading a fast list.
  std::vector<TProfileNotify*> fast_list_parents_;
  int32_t failed_reconnects_ = 0;         // failed log-ons in a row during the scan
  int32_t reconnects_ = 0;                // reconnects of this scan
  TDateTime previous_time_ = 0;           // last throttled scan progress
  TDateTime previous_progress_time_ = 0;  // last throttled transfer progress
};

}  // namespace tw
