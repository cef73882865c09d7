#pragma once
// The scheduler's remote service on the local socket
// "TidewellScheduleService": the server that hands every call to the
// scheduler's IScheduleControl, and the client the desktop window and the
// profile tool call it through. Calls travel as framed messages in the same
// form as the window's response channel (a method name and typed
// parameters); the server acknowledges each accepted call with a
// "<Method>Response" frame and answers one it cannot carry out with a
// "Refused" frame that names the reason.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "cadence/schedule_control.h"
#include "engine/gui_response.h"
#include "platform/local_socket.h"

namespace tw {

// Far above any call of ours (an identifier or two flags), far below what
// a reader would mind allocating.
constexpr uint32_t kMaxScheduleCallFrame = 64 * 1024;

// Serves the channel. Calls of one connection reach the control in the
// order they were sent; calls of all connections reach it one at a time, so
// the control needs no lock of its own against them. A call is
// acknowledged before it is handed over: a caller never waits for what the
// scheduler does with it, so the control may take its time (but while it
// does, the calls of other connections wait). The control must not stop
// this server from inside a call.
class TScheduleServiceServer {
 public:
  using TLogEvent = std::function<void(const std::string& text)>;

  explicit TScheduleServiceServer(IScheduleControl& control) : control_(control) {}
  ~TScheduleServiceServer() { Stop(); }
  TScheduleServiceServer(const TScheduleServiceServer&) = delete;
  TScheduleServiceServer& operator=(const TScheduleServiceServer&) = delete;

  // path: empty means the channel in the runtime folder. Fails when another
  // scheduler already serves it.
  bool Start(const std::string& path = std::string());
  // Closes every connection and waits until no call is being handed over.
  void Stop() { server_.Stop(); }
  bool Listening() const { return server_.Listening(); }
  const std::string& Path() const { return server_.Path(); }
  const std::string& LastError() const { return server_.LastError(); }
  TLocalServer& Transport() { return server_; }

  // Refused peers and calls, broken messages; for the scheduler's debug
  // output. Called on transport threads.
  TLogEvent OnLog;

 private:
  void ServeConnection(TLocalConnection& conn);
  void Log(const std::string& text);

  IScheduleControl& control_;
  std::mutex dispatch_lock_;
  TLocalServer server_;
};

// How the last call through a client ended.
enum class TScheduleCallResult {
  Delivered,     // the scheduler acknowledged it
  NotListening,  // no scheduler could be reached (none runs, or it hangs)
  Failed,        // reached, but refused or not acknowledged in time
};

// The caller's side. A call that fails is dropped (the operations have no
// result and the callers carry on without a scheduler); LastError keeps the
// reason for debug output. One connection is kept and reused; every wait
// on the scheduler is bounded by the time-out, so a caller never hangs on a
// scheduler that does not answer. Safe to call from several threads.
class TScheduleServiceClient : public IScheduleControl {
 public:
  // path: the socket; empty means the channel in the runtime folder.
  explicit TScheduleServiceClient(std::string path = std::string());

  void AddUpdateProfile(const std::string& AID) override;
  void DeleteProfile(const std::string& AID) override;
  void GetScheduleInfo(const std::string& AID) override;
  void GUIExit(bool ARunning, bool AStopScheduler) override;
  void SetDebugMode(bool ADebugMode) override;

  TScheduleCallResult LastResult() const;
  // Empty after a delivered call.
  std::string LastError() const;
  // For connecting, sending and waiting for the acknowledgement, each.
  void SetTimeout(int timeout_ms);
  const std::string& Path() const { return path_; }

 private:
  // Lost: the connection broke without a word, so another one may do.
  enum class TAttempt { Ok, Lost, Failed };

  void Call(const TGUICall& call);
  // One try on the kept connection, or a new one; sets result_ and error_.
  TAttempt Attempt(const std::string& frame, const std::string& method);

  std::string path_;
  mutable std::mutex lock_;
  TLocalConnection conn_;
  TScheduleCallResult result_ = TScheduleCallResult::NotListening;
  std::string error_ = "no call made yet";
  int timeout_ms_ = 1000;
};

}  // namespace tw
