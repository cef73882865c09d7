#pragma once
// The channel through which runners (and the scheduler) tell the desktop
// window what they do. Two remote calls, PostString and RefreshProgress,
// travel as framed messages over the local socket "TidewellGUIResponse";
// PostString carries a parameter string whose "type" entry selects the kind
// of update. The window side turns every call into a TGUIUpdater, keeps it
// in the pending list and hands it to its own thread; nothing on the
// transport threads touches the window.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/thread_safe_queue.h"
#include "platform/datetime.h"
#include "platform/local_socket.h"

namespace tw {

constexpr const char* kGUIResponseChannel = "TidewellGUIResponse";

enum TGUIUpdateType : int32_t {
  utProfileStateChanged = 0,
  utUpdateScheduleInfo = 1,
  utMonitorFolderFailed = 2,
  utRealtimeDetected = 3,
  utRealtimeCompletes = 4,
  utRealtimeStarts = 5,
  utRealtimeProgress = 6,
  utRefreshProgressStr = 7,
};

const char* GUIUpdateTypeName(int32_t type);

struct TGUIUpdater {
  int32_t UpdateType = utProfileStateChanged;
  std::string TaskID;
  int32_t TaskStatus = 0;
  int32_t RunningType = 0;
  bool RealtimeEnabled = false;
  TDateTime NextSync = 0;
  std::string NextSyncStr;
  std::string Account;
  int32_t Index = 0;
  int32_t ROWID = 0;
  TDateTime TimeStamp = 0;  // UTC
  std::string EventDesc, ActionDesc, SourceFile, RealtimeTaskName;
  int32_t FileItemState = 0;
  std::string ErrorMsg;
  std::string ProgressStr;
  int32_t Percent = 0;
  int32_t Total = 0, Processed = 0;
  // Not filled by any call; kept for the window's own use.
  int32_t Mode = 0;
  std::string TaskName, Path;
};

// Updates received and not yet handled by the window. It owns them: an
// update is freed when the window removes it, or with the list.
using TGUIUpdateList = TThreadSafeQueue<TGUIUpdater>;

// ---- Parameter strings of PostString, one builder per update type ----

std::string GUIStateChangedParams(const std::string& id, int32_t state, int32_t running_type);
std::string GUIScheduleInfoParams(const std::string& task_id, bool realtime_enabled,
                                  TDateTime next_sync, const std::string& next_sync_str,
                                  const std::string& account);
std::string GUIMonitorFolderFailedParams();
std::string GUIRealtimeDetectedParams(int32_t total, int32_t processed);

struct TGUIRealtimeEvent {
  int32_t Index = 0;
  std::string EventDesc, ActionDesc, SourceFile, TaskName;
  int32_t RowIndex = 0;  // utRealtimeCompletes only
  int32_t State = 0;     // not sent with utRealtimeStarts
  std::string ErrorMsg;  // not sent with utRealtimeStarts
};
// type: utRealtimeCompletes, utRealtimeStarts or utRealtimeProgress.
std::string GUIRealtimeParams(TGUIUpdateType type, const TGUIRealtimeEvent& event);

// Fills an update from a PostString text: a missing "type" is 0, numbers
// that do not read are 0.
void FillGUIUpdater(TGUIUpdater& u, const std::string& params);
// The real-time progress text the window shows: bracketed parts removed.
std::string GUIRealtimeProgressText(const std::string& action_desc);

// ---- The interface and its wire form ----

class IGUIResponse {
 public:
  virtual ~IGUIResponse() = default;
  virtual bool PostString(const std::string& AStr) = 0;
  virtual bool RefreshProgress(const std::string& AID, const std::string& AProgressStr,
                               int32_t APercent) = 0;
};

// One parameter of a call: a string, a 32-bit integer or a boolean.
struct TGUICallParam {
  char Kind = 'S';  // 'S', 'I' or 'B'
  std::string Name;
  std::string Str;
  int32_t Int = 0;
  bool Bool = false;
};

struct TGUICall {
  std::string Method;
  std::vector<TGUICallParam> Params;
  const TGUICallParam* Find(const std::string& name) const;
};

std::string EncodeGUICall(const TGUICall& call);
// False (with a reason) for anything that is not exactly one well-formed
// call.
bool DecodeGUICall(const std::string& bytes, TGUICall& call, std::string* error = nullptr);

// The caller's side. Calls fail quickly while nobody listens, and a failed
// connection is retried at most once a second so that a run without a
// window pays next to nothing. Safe to call from several threads.
class TGUIResponseClient : public IGUIResponse {
 public:
  // path: the socket; empty means the channel in the runtime folder.
  explicit TGUIResponseClient(std::string path = std::string());

  bool PostString(const std::string& AStr) override;
  bool RefreshProgress(const std::string& AID, const std::string& AProgressStr,
                       int32_t APercent) override;
  std::string LastError() const;
  void SetTimeout(int timeout_ms) { timeout_ms_ = timeout_ms; }

 private:
  bool Call(const TGUICall& call);

  std::string path_;
  mutable std::mutex lock_;
  TLocalConnection conn_;
  std::string error_;
  int64_t retry_after_ms_ = 0;
  int timeout_ms_ = 2000;
};

// The window's side: serves the channel, makes an update of every call,
// registers it in Pending() and calls OnUpdate with it on the transport
// thread. The receiver handles it on its own thread and then removes it
// from Pending(), which frees it.
class TGUIResponseServer {
 public:
  using TUpdateEvent = std::function<void(TGUIUpdater* update)>;
  using TLogEvent = std::function<void(const std::string& text)>;

  TGUIResponseServer() = default;
  ~TGUIResponseServer() { Stop(); }

  // path: empty means the channel in the runtime folder.
  bool Start(const std::string& path = std::string());
  void Stop() { server_.Stop(); }
  const std::string& LastError() const { return server_.LastError(); }
  TGUIUpdateList& Pending() { return pending_; }
  TLocalServer& Transport() { return server_; }

  TUpdateEvent OnUpdate;
  // Refused peers and broken messages; the window sends these to its debug
  // output.
  TLogEvent OnLog;

 private:
  void ServeConnection(TLocalConnection& conn);
  void Log(const std::string& text);

  TLocalServer server_;
  TGUIUpdateList pending_{true};
};

}  // namespace tw
