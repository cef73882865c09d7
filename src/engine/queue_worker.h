#pragma once
// TFileQueueWorkerThread: one connection's worth of transfer work in a run.
// Each worker owns its FTP client (blocking mode) and its work-action
// manager, takes items from the file queue until none is left for it,
// carries out each item's action and records the outcome. The worker whose
// end brings the queue's working count to 0 finishes the sync phase.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/profile.h"
#include "platform/datetime.h"

namespace tw {

class TRunHost;
class TProfileNotify;
class TFTPClient;
class TFileQueue;
class TWorkActionManager;

class TFileQueueWorkerThread {
 public:
  // Reports to `host`, takes items from `queue`; both outlive the worker.
  TFileQueueWorkerThread(TRunHost& host, TFileQueue& queue, int32_t index);
  ~TFileQueueWorkerThread();
  TFileQueueWorkerThread(const TFileQueueWorkerThread&) = delete;
  TFileQueueWorkerThread& operator=(const TFileQueueWorkerThread&) = delete;

  void Start();
  // Requests termination and aborts the client's current operation.
  void Stop();
  void Join();
  // The thread was started and has not been joined yet.
  bool Joinable() const { return thread_.joinable(); }
  bool Terminated() const { return terminated_.load(); }

  void HandleTransferProgress(int64_t position, int64_t total);
  void MarkSucceeded();
  void MarkFailed(int32_t error_code, const std::string& text);

  // Source clean-up: the folders collected during the run (run by the last
  // worker), and one completed item right after it ended.
  void PostDeleteLocalFolders();
  void PostDeleteRemoteFolders();
  void CleanUpSource(TProfileNotify* item);

  const int32_t Index;
  std::atomic<TProfileNotify*> CurrentFile{nullptr};

 private:
  void Execute();
  void ExecuteLoop();
  // False when the item was handed back to the queue because the server
  // refused this worker a connection; the worker then ends.
  bool ProcessItem(TProfileNotify* item);
  // The item's action, turned the way a resolved conflict was resolved.
  uint32_t FollowResolution(TProfileNotify* item);
  // True when the action needs no server (mark unchanged, a local deletion
  // or folder) and is done.
  bool ProcessLocally(TProfileNotify* item, uint32_t action);
  // The work actions that carry the item's action out, in order.
  void PlanActions(TProfileNotify* item, uint32_t action);
  // Success or failure of the item from the plan's result and the client's
  // last error.
  void RecordOutcome(TProfileNotify* item, bool transferred, bool upload, bool download);
  bool NeedsServer(const TProfileNotify* item) const;
  // Connects; on success the worker counts as one that can take items.
  bool ConnectClient();
  void LeaveActive();
  // After this worker's connect failed: waits for connects under way, and
  // when a worker other than this one holds a connection and still takes
  // items, puts the item back for it and returns true.
  bool HandBackToConnectedWorker(TProfileNotify* item);
  // False when the plan stopped on a data transfer that kept failing.
  bool RunActions();
  void DeleteLocal(TProfileNotify* item);
  void CreateLocalFolder(TProfileNotify* item);
  void SelectTransferMode(TProfileNotify* item);
  TFileQueue& Queue() const { return queue_; }

  TRunHost& host_;
  TFileQueue& queue_;
  std::unique_ptr<TFTPClient> client;
  std::unique_ptr<TWorkActionManager> manager_;
  bool FUseBlockTransfer = false;
  TTransferMode FLastTransferMode = tmAscII;
  TDateTime FFileStartTime = 0;
  // Set while this worker is counted in the queue's ActiveConnectedWorkers.
  bool active_ = false;
  std::atomic<bool> terminated_{false};
  // Guards `client` against Stop from another thread while it is made or
  // freed.
  std::mutex client_lock_;
  std::thread thread_;
};

}  // namespace tw
