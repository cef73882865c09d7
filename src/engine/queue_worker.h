#pragma once
// TFileQueueWorkerThread: one connection's worth of transfer work in a run.
// Each worker owns its FTP client (blocking mode) and its work-action
// manager, takes items from the file queue until none is left for it,
// carries out each item's action and records the outcome. The worker whose
// end brings the queue's working count to 0 finishes the sync phase.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "core/profile.h"
#include "platform/datetime.h"

namespace tw {

class TProfileRun;
class TProfileNotify;
class TFTPClient;
class TWorkActionManager;

class TFileQueueWorkerThread {
 public:
  TFileQueueWorkerThread(TProfileRun* run, int32_t index);
  ~TFileQueueWorkerThread();
  TFileQueueWorkerThread(const TFileQueueWorkerThread&) = delete;
  TFileQueueWorkerThread& operator=(const TFileQueueWorkerThread&) = delete;

  void Start();
  // Requests termination and aborts the client's current operation.
  void Stop();
  void Join();
  bool Terminated() const { return m_terminated.load(); }

  void HandleTransferProgress(int64_t position, int64_t total);
  void MarkSucceeded();
  void MarkFailed(int32_t error_code, const std::string& text);

  TProfileRun* Run;
  const int32_t Index;
  std::atomic<TProfileNotify*> CurrentFile{nullptr};

 private:
  void Execute();
  void ProcessItem(TProfileNotify* item);
  // False when the plan stopped on a data transfer that kept failing.
  bool RunActions();
  void SelectTransferMode(TProfileNotify* item);

  std::unique_ptr<TFTPClient> client;
  std::unique_ptr<TWorkActionManager> m_manager;
  bool FUseBlockTransfer = false;
  TTransferMode FLastTransferMode = tmAscII;
  TDateTime FFileStartTime = 0;
  std::atomic<bool> m_terminated{false};
  std::thread m_thread;
};

}  // namespace tw
