#pragma once
// Work actions: one remote step for one change item. A worker turns each
// item into a short plan of actions, queues them on its manager and runs
// them one after another on its own blocking client; an action's OnDone may
// queue further actions, so a plan branches on what the server answers.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/thread_safe_queue.h"
#include "platform/datetime.h"

namespace tw {

class TProfile;
class TRunHost;
class TFileQueue;
class TProfileNotify;
class TFTPClient;
class TFileQueueWorkerThread;
class TWorkActionManager;

enum TWorkActionResult : int32_t {
  WorkActionSuccess = 0,
  WorkActionRetry = 1,
  WorkActionFailed = 2,
};

class TWorkAction {
 public:
  virtual ~TWorkAction() = default;
  virtual void Execute() = 0;
  virtual void Retry() {}
  virtual TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) = 0;
  // The two data transfers are re-executed by the workers' loops.
  virtual bool IsDataTransfer() const { return false; }

  TWorkActionManager* FActions = nullptr;

 protected:
  TProfileNotify& Item() const;
  TFTPClient& Client() const;
  TRunHost& Host() const;
  TFileQueue& Queue() const;
};

class TWorkActionManager {
 public:
  TWorkActionManager();
  ~TWorkActionManager();
  TWorkActionManager(const TWorkActionManager&) = delete;
  TWorkActionManager& operator=(const TWorkActionManager&) = delete;

  TWorkAction* Add(std::unique_ptr<TWorkAction> action);
  template <class T, class... Args>
  T* Add(Args&&... args) {
    return static_cast<T*>(Add(std::make_unique<T>(std::forward<Args>(args)...)));
  }
  std::unique_ptr<TWorkAction> Pop();
  int32_t Count() const;
  void Clear();
  void AddWorkinfosForNormalUpload();

  TProfileNotify* CurrentFile = nullptr;
  TFTPClient* FTPClient = nullptr;
  // The run the plan reports to and the queue its item belongs to.
  TRunHost* Profile = nullptr;
  TFileQueue* Queue = nullptr;
  TFileQueueWorkerThread* FileQueueWorker = nullptr;
  std::string m_fileID;
  bool NeedReconnect = false;
  // Set by a completion handler that took the component's error for success
  // (a remote deletion whose file or folder is already gone).
  bool ErrorAccepted = false;
  // A failure that the component does not report: a checksum mismatch or a
  // failed final local move. 0 when none; the worker fails the item with it.
  int32_t PlanErrorCode = 0;
  std::string PlanErrorText;
  // The remote name the plan's upload wrote (temporary or final).
  std::string UploadedName;
  // What the server's answers already told of the uploaded file: the bytes
  // it holds (-1: unknown) and the time it was given (0: unknown). When
  // both are known and the file kept its name, no round trip asks again.
  int64_t UploadedSize = -1;
  TDateTime UploadedTime = 0;
  // The plan's folder was made by this plan's own MKD: it exists.
  bool FolderMade = false;

 private:
  std::unique_ptr<TWorkAction> FCurrentAction;
  TThreadSafeQueue<TWorkAction> FActions;
};

class TWorkActionCreateDir : public TWorkAction {
 public:
  explicit TWorkActionCreateDir(std::string remote_path = std::string())
      : RemotePath(std::move(remote_path)) {}
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
  std::string RemotePath;

 private:
  std::string Target() const;
};

class TWorkActionCheckDir : public TWorkAction {
 public:
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;

 private:
  bool FSkipped = false;
};

class TWorkActionUploadData : public TWorkAction {
 public:
  explicit TWorkActionUploadData(bool use_temp_file) : FUseTempFile(use_temp_file) {}
  void Execute() override;
  void Retry() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
  bool IsDataTransfer() const override { return true; }
  bool FUseTempFile;
};

class TWorkActionDownloadData : public TWorkAction {
 public:
  void Execute() override;
  void Retry() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
  bool IsDataTransfer() const override { return true; }
};

class TWorkActionDelRemoteFile : public TWorkAction {
 public:
  explicit TWorkActionDelRemoteFile(bool check_result) : CheckResult(check_result) {}
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
  bool CheckResult;
};

class TWorkActionDelRemoteDir : public TWorkActionDelRemoteFile {
 public:
  using TWorkActionDelRemoteFile::TWorkActionDelRemoteFile;
  void Execute() override;
};

class TWorkActionGetRemoteCRC : public TWorkAction {
 public:
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
};

class TWorkActionUpdateRemoteTime : public TWorkAction {
 public:
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
};

class TWorkActionRenameRemoteFile : public TWorkAction {
 public:
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
  int32_t FNumber = 1;
  std::string FNewpath;
  bool FRenamed = false;
};

class TWorkActionGetRemoteTime : public TWorkAction {
 public:
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;

 private:
  // The plan's upload already knows the time and size: nothing was asked.
  bool FKnown = false;
};

// Before a download whose listing gave the time only to the minute or the
// day: asks the server for the time to the second, so that the local copy
// gets it. The listed time stays when the server cannot tell.
class TWorkActionGetExactRemoteTime : public TWorkAction {
 public:
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
};

class TWorkActionListDir : public TWorkAction {
 public:
  explicit TWorkActionListDir(std::string specified_file = std::string())
      : SpecifiedFile(std::move(specified_file)) {}
  void Execute() override;
  TWorkActionResult OnDone(int32_t ErrorCode, const std::string& ErrorText) override;
  std::string SpecifiedFile;
};

// t plus offset units of the given type (TOffsetType; a year is 12 months).
TDateTime AddTimeOffset(TDateTime t, int32_t offset, int32_t offset_type);
// The time the post action that stamps a downloaded file gives it for a
// remote time: the action's offset, and the site's daylight-saving hour.
// The profile must have that post action.
TDateTime LocalTimeAfterDownload(const TProfile& profile, TDateTime remote);
// Whether the download's post action needs the time to the second.
bool NeedsExactRemoteTime(const TProfile& profile, const TProfileNotify& item);

// The local completion of a downloaded file: numbered target, final move of
// the temporary download, time stamp, attributes, and the item's local time
// and size read back. False (with the item's error code and message set to
// the system's) when the final move fails. target: where the file now is.
bool CompleteDownload(const TProfile& profile, TProfileNotify& item, std::string& target,
                      int32_t& error_code, std::string& error_text);
// What a profile does with a downloaded file once it is in place (unzip,
// move or copy, run a program).
void RunDownloadPostActions(TRunHost& host, TProfileNotify& item, const std::string& target);

// The path of the first free local numbered name ("a_1.txt" … "a_999.txt");
// the path itself when all are taken.
std::string LocalNumberedName(const std::string& path);
// The remote numbered name for number n.
std::string RemoteNumberedName(const std::string& path, int32_t n);

}  // namespace tw
