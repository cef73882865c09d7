#include "cadence/schedule_service.h"

#include <exception>
#include <utility>
#include <vector>

namespace tw {

namespace {

constexpr const char* kRefused = "Refused";
constexpr const char* kReason = "AReason";
constexpr const char* kAID = "AID";
constexpr const char* kARunning = "ARunning";
constexpr const char* kAStopScheduler = "AStopScheduler";
constexpr const char* kADebugMode = "ADebugMode";

// What each operation takes, in the order the interface declares it; the
// server checks a call against this before anything reaches the control.
struct TParamSpec {
  const char* Name;
  char Kind;
};

using TArgs = std::vector<const TGUICallParam*>;

struct TOperation {
  const char* Method;
  std::vector<TParamSpec> Params;
  void (*Invoke)(IScheduleControl& control, const TArgs& args);
};

const std::vector<TOperation>& Operations() {
  static const std::vector<TOperation> kOperations = {
      {"AddUpdateProfile",
       {{kAID, 'S'}},
       [](IScheduleControl& c, const TArgs& a) { c.AddUpdateProfile(a[0]->Str); }},
      {"DeleteProfile",
       {{kAID, 'S'}},
       [](IScheduleControl& c, const TArgs& a) { c.DeleteProfile(a[0]->Str); }},
      {"GetScheduleInfo",
       {{kAID, 'S'}},
       [](IScheduleControl& c, const TArgs& a) { c.GetScheduleInfo(a[0]->Str); }},
      {"GUIExit",
       {{kARunning, 'B'}, {kAStopScheduler, 'B'}},
       [](IScheduleControl& c, const TArgs& a) { c.GUIExit(a[0]->Bool, a[1]->Bool); }},
      {"SetDebugMode",
       {{kADebugMode, 'B'}},
       [](IScheduleControl& c, const TArgs& a) { c.SetDebugMode(a[0]->Bool); }},
  };
  return kOperations;
}

const char* KindName(char kind) {
  return kind == 'S' ? "string" : kind == 'B' ? "boolean" : "integer";
}

// The operation a call names, with its parameters in declaration order;
// nullptr with a reason when the call names no operation we know or lacks
// one of its parameters. Parameters a newer caller adds are left alone: the
// operation is still what this scheduler knows.
const TOperation* CheckCall(const TGUICall& call, TArgs& args, std::string& why) {
  const TOperation* op = nullptr;
  for (const TOperation& candidate : Operations())
    if (call.Method == candidate.Method) op = &candidate;
  if (!op) {
    why = "unknown operation";
    return nullptr;
  }
  for (const TParamSpec& spec : op->Params) {
    const TGUICallParam* p = call.Find(spec.Name);
    if (!p || p->Kind != spec.Kind) {
      why = std::string(p ? "wrong type of " : "missing ") + spec.Name + " (" +
            KindName(spec.Kind) + " expected)";
      return nullptr;
    }
    args.push_back(p);
  }
  return op;
}

// Names from a peer go into debug lines; a broken peer must not fill them.
std::string Shown(const std::string& name) {
  return name.size() <= 64 ? name : name.substr(0, 64) + "...";
}

TGUICall MakeCall(const char* method, std::vector<TGUICallParam> params) {
  TGUICall call;
  call.Method = method;
  call.Params = std::move(params);
  return call;
}

TGUICallParam Str(const char* name, const std::string& value) {
  TGUICallParam p;
  p.Kind = 'S';
  p.Name = name;
  p.Str = value;
  return p;
}

TGUICallParam Bool(const char* name, bool value) {
  TGUICallParam p;
  p.Kind = 'B';
  p.Name = name;
  p.Bool = value;
  return p;
}

}  // namespace

// ---- Server ----

void TScheduleServiceServer::Log(const std::string& text) {
  if (OnLog) OnLog(text);
}

bool TScheduleServiceServer::Start(const std::string& path) {
  server_.OnLog = [this](const std::string& text) { Log(text); };
  return server_.Listen(path.empty() ? LocalSocketPath(kScheduleServiceChannel) : path,
                        [this](TLocalConnection& conn) { ServeConnection(conn); });
}

void TScheduleServiceServer::ServeConnection(TLocalConnection& conn) {
  std::string frame;
  while (conn.ReadFrame(frame, kMaxScheduleCallFrame)) {
    TGUICall call;
    std::string why;
    if (!DecodeGUICall(frame, call, &why)) {
      // Whatever this peer sends next cannot be trusted to mean anything.
      Log("schedule service: dropped a peer: " + why);
      return;
    }
    TArgs args;
    const TOperation* op = CheckCall(call, args, why);
    if (!op) {
      // The stream is still in step, so the caller learns why (a desktop
      // newer than the scheduler, most likely) and may go on.
      Log("schedule service: refused " + Shown(call.Method) + ": " + why);
      if (!conn.WriteFrame(EncodeGUICall(MakeCall(kRefused, {Str(kReason, why)})))) return;
      continue;
    }
    if (!conn.WriteFrame(EncodeGUICall(MakeCall((call.Method + "Response").c_str(), {})))) return;
    std::lock_guard<std::mutex> guard(dispatch_lock_);
    try {
      op->Invoke(control_, args);
    } catch (const std::exception& e) {
      // One call that goes wrong must not take the scheduler down.
      Log("schedule service: " + call.Method + " failed: " + e.what());
    }
  }
  if (!conn.LastError().empty()) Log("schedule service: dropped a peer: " + conn.LastError());
}

// ---- Client ----

TScheduleServiceClient::TScheduleServiceClient(std::string path)
    : path_(path.empty() ? LocalSocketPath(kScheduleServiceChannel) : std::move(path)) {}

TScheduleCallResult TScheduleServiceClient::LastResult() const {
  std::lock_guard<std::mutex> guard(lock_);
  return result_;
}

std::string TScheduleServiceClient::LastError() const {
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

void TScheduleServiceClient::SetTimeout(int timeout_ms) {
  std::lock_guard<std::mutex> guard(lock_);
  timeout_ms_ = timeout_ms;
  conn_.SetTimeout(timeout_ms);
}

TScheduleServiceClient::TAttempt TScheduleServiceClient::Attempt(const std::string& frame,
                                                                 const std::string& method) {
  if (!conn_.Connected()) {
    if (!conn_.Connect(path_, timeout_ms_)) {
      result_ = TScheduleCallResult::NotListening;
      error_ = conn_.LastError();
      return TAttempt::Failed;
    }
    conn_.SetTimeout(timeout_ms_);
  }
  result_ = TScheduleCallResult::Failed;
  std::string reply;
  if (!conn_.WriteFrame(frame)) {
    error_ = conn_.LastError();
    conn_.Close();
    return TAttempt::Lost;
  }
  if (!conn_.ReadFrame(reply, kMaxScheduleCallFrame)) {
    const bool closed = conn_.LastError().empty();
    error_ = closed ? "the scheduler closed the connection" : conn_.LastError();
    conn_.Close();
    return closed ? TAttempt::Lost : TAttempt::Failed;
  }
  TGUICall answer;
  std::string why;
  if (!DecodeGUICall(reply, answer, &why)) {
    error_ = "bad answer from the scheduler: " + why;
  } else if (answer.Method == method + "Response") {
    result_ = TScheduleCallResult::Delivered;
    error_.clear();
    return TAttempt::Ok;
  } else if (answer.Method == kRefused) {
    const TGUICallParam* reason = answer.Find(kReason);
    error_ = "the scheduler refused " + method + ": " +
             (reason && reason->Kind == 'S' ? reason->Str : std::string("no reason given"));
    return TAttempt::Failed;  // still in step: the connection stays
  } else {
    error_ = "unexpected answer from the scheduler: " + Shown(answer.Method);
  }
  conn_.Close();
  return TAttempt::Failed;
}

void TScheduleServiceClient::Call(const TGUICall& call) {
  const std::string frame = EncodeGUICall(call);
  std::lock_guard<std::mutex> guard(lock_);
  const bool reused = conn_.Connected();
  // A kept connection may have been closed by a scheduler that restarted
  // since; that shows at once, and one fresh connection makes up for it.
  // A time-out is not retried: the caller would wait twice as long.
  if (Attempt(frame, call.Method) == TAttempt::Lost && reused) Attempt(frame, call.Method);
}

void TScheduleServiceClient::AddUpdateProfile(const std::string& AID) {
  Call(MakeCall("AddUpdateProfile", {Str(kAID, AID)}));
}

void TScheduleServiceClient::DeleteProfile(const std::string& AID) {
  Call(MakeCall("DeleteProfile", {Str(kAID, AID)}));
}

void TScheduleServiceClient::GetScheduleInfo(const std::string& AID) {
  Call(MakeCall("GetScheduleInfo", {Str(kAID, AID)}));
}

void TScheduleServiceClient::GUIExit(bool ARunning, bool AStopScheduler) {
  Call(MakeCall("GUIExit", {Bool(kARunning, ARunning), Bool(kAStopScheduler, AStopScheduler)}));
}

void TScheduleServiceClient::SetDebugMode(bool ADebugMode) {
  Call(MakeCall("SetDebugMode", {Bool(kADebugMode, ADebugMode)}));
}

}  // namespace tw
