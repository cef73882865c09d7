#pragma once
// TFileQueue: the change items of one profile's run and the dispatcher that
// feeds them to the worker threads. Listing adds every item; a key index in
// a memory-mapped table lets the remote listing find each entry's local
// counterpart; after the comparison every item with work is sorted into one
// of eight categories, which NextFile hands out in a fixed order, so that
// local work comes first, folders precede their files and remote folder
// deletions are serialised on one worker.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/str_utils.h"
#include "engine/profile_notify.h"
#include "engine/shared_hash_table.h"

namespace tw {

class TProfile;
class TRunHost;
class TFileQueueWorkerThread;

class TFileQueue : public TProfileNotifyOwner {
 public:
  using TItemCounts = std::unordered_map<const TProfileNotify*, int32_t>;

  // host: the run the queue works for; it must outlive the queue.
  explicit TFileQueue(TRunHost& host);
  ~TFileQueue() override;
  TFileQueue(const TFileQueue&) = delete;
  TFileQueue& operator=(const TFileQueue&) = delete;

  // TProfileNotifyOwner
  const TProfile* Profile() const override;
  int32_t GetFailedCount(const TProfileNotify* notify) const override;
  void IncValidChildCount(const TProfileNotify* notify) override;
  bool IsFirstRun() const override;

  // Listing.
  TProfileNotify* AddLocal(std::unique_ptr<TProfileNotify> notify);
  void AddLocalToHashtable();
  TProfileNotify* AddRemote(std::unique_ptr<TProfileNotify> notify);
  TProfileNotify* FindItem(const std::string& key) const;
  TProfileNotify* FindItem(const TProfileNotify* notify) const;

  // Comparison.
  void AddToHelperContainer(TProfileNotify* item);
  void ClearHelpContainer();
  // Adds 1 to the pending-added count of a folder.
  void IncPendingAddedCount(const TProfileNotify* folder);

  // Run control.
  void Clear();
  void Start();
  void Stop();
  // Called by workers; see the dispatch order in the implementation.
  bool NextFile(TProfileNotify*& file, int32_t worker_index, bool only_local, bool realtime);
  void PushToErrorQueue(TProfileNotify* item);
  void SetFailedCount(const TProfileNotify* notify, int32_t value);
  void Sort();
  int64_t InProgressBytesCopied() const;
  TProfileNotify* NextLocalFile(bool from_start);
  TProfileNotify* NextRemoteFile(bool from_start);
  int32_t ValidFileInQueue() const;
  // Blocks until every worker thread of the run has ended (tests, runner exit).
  void WaitForWorkers();
  // Puts an item that a worker took but could not start back at the end of
  // its category that is handed out next, so that another worker takes it.
  void HandBack(TProfileNotify* item);

  // Per-item bookkeeping; read and changed under FLock during the sync phase.
  int32_t CountOf(const TItemCounts& counts, const TProfileNotify* item) const;
  void AddToCount(TItemCounts& counts, const TProfileNotify* item, int32_t delta);
  void AddToAncestors(TItemCounts& counts, const TProfileNotify* item, int32_t delta);

  mutable std::recursive_mutex FLock;
  std::vector<std::unique_ptr<TProfileNotify>> Items;
  std::vector<TProfileNotify*> UnknownItems;
  TItemCounts FailedItems;
  TItemCounts FailedSubitemDeletion;
  TItemCounts ExcludedSubItems;
  TItemCounts ValidChildCount;
  TItemCounts PendingAddedCount;
  TItemCounts CompletedAddedCount;
  std::vector<TProfileNotify*> LocalFoldersToDelete;
  std::vector<TProfileNotify*> RemoteFoldersToDelete;
  TStringList PriorityList;
  int32_t TotalThreadNumber = 3;
  std::atomic<int32_t> SyncedFiles{0};
  std::atomic<int32_t> WorkingThreadNumber{0};
  std::atomic<int32_t> RealtimeInQueue{0};
  std::atomic<bool> ProcessingLocalPostActions{false};
  std::atomic<bool> ProcessingRemotePostActions{false};
  std::atomic<bool> MarkingUnchanged{false};
  TDateTime FPreviousTime = 0;
  // Workers that have had a connection and still take items; guarded by
  // FLock. A worker refused a further connection hands its item back only
  // while another of these can take it.
  int32_t ActiveConnectedWorkers = 0;
  // Workers whose connect is under way (guarded by FLock), and the signal
  // that one of them finished: a refused worker waits for them before it
  // decides, since they start together when the file transfers begin.
  int32_t ConnectingWorkers = 0;
  std::condition_variable_any FConnectDone;

  std::string PriorityListStr() const;
  void SetPriorityListStr(const std::string& text);
  const std::string& HashFile() const { return FHashFile; }

  // The category lists, exposed for tests and the debug dump.
  const std::deque<TProfileNotify*>& MarkAsUnchangedList() const { return m_markAsUnchanged; }
  const std::deque<TProfileNotify*>& AddedUpdatedFiles() const { return m_addedUpdatedFiles; }
  const std::vector<std::unique_ptr<TFileQueueWorkerThread>>& Workers() const { return m_workers; }

 private:
  void AssignPriority(TProfileNotify* item);
  void StartWorker(int32_t index);
  // The category list the item belongs in; nullptr when it is not queued.
  std::deque<TProfileNotify*>* CategoryOf(const TProfileNotify* item);
  bool TakenFromBack(const std::deque<TProfileNotify*>* list) const;

  TRunHost& host_;
  std::vector<std::unique_ptr<TFileQueueWorkerThread>> m_workers;
  std::string FHashFile;
  bool indexed_ = false;  // this queue named a key index file
  TSharedHashTable<TFileQueueHashEntry> m_fileQueueMap2;
  std::deque<TProfileNotify*> m_markAsUnchanged;
  std::deque<TProfileNotify*> m_deletedLocalFiles;
  std::deque<TProfileNotify*> m_deletedLocalFolders;
  std::deque<TProfileNotify*> m_addedLocalFolders;
  std::deque<TProfileNotify*> m_deletedRemoteFiles;
  std::deque<TProfileNotify*> m_deletedRemoteFolders;
  std::deque<TProfileNotify*> m_addedRemoteFolders;
  std::deque<TProfileNotify*> m_addedUpdatedFiles;
  size_t m_iterCRC = 0;
};

}  // namespace tw
