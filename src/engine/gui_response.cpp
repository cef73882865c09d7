/*
 * Moves status updates from a runner to the desktop window and back-acknowledges each one. The
 * sender builds a parameter string, wraps it in a call, encodes that into one frame and waits for
 * the reply. The serving side decodes the frame, fills an update, puts it in the pending list,
 * fires the update event and only then answers. The parameter builders and FillGUIUpdater share
 * their key names, as do the client methods and ServeConnection, so a key has to change on both
 * sides at once.
 */
#include "engine/gui_response.h"

#include <charconv>
#include <chrono>
#include <regex>

#include "core/param_parser.h"
#include "core/str_utils.h"
#include "platform/locale_text.h"

namespace tw {

namespace {

// Uses the steady clock, so setting the system time neither stretches nor cuts the pause between
// connection attempts.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t Int32Of(const TParamParser& p, const char* name) {
  return static_cast<int32_t>(p.GetInteger(name));
}

// The schedule's next run travels as a regional floating-point number.
TDateTime RegionalFloat(const std::string& text) {
  std::string s = Trim(text);
  const std::string sep = DecimalSeparator();
  // from_chars knows only "." whatever the locale, so with a "," separator "45000,5" must become
  // "45000.5" first; unconverted, it would read as 45000.
  if (!sep.empty() && sep != ".") s = ReplaceAll(s, sep, ".");
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Only the start of the text has to be a number: "12abc" gives 12, while empty or out-of-range
  // text gives 0.
  return r.ec == std::errc() ? v : 0;
}

// Writes the low byte first on every platform: 258 goes out as the bytes 2, 1, 0, 0.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length goes ahead of the bytes, so a string may hold any byte, zero included, without
// escaping.
void PutStr(std::string& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Reads back what PutU32 and PutStr wrote, checking the bytes left before each read. It only
// refers to the buffer, which must outlive it. After a failed read the position may already be
// past a length field, so decoding has to stop there.
class TReader {
 public:
  explicit TReader(const std::string& b) : b_(b) {}
  bool U8(uint8_t& v) {
    if (pos_ + 1 > b_.size()) return false;
    v = static_cast<uint8_t>(b_[pos_++]);
    return true;
  }
  bool U32(uint32_t& v) {
    // Since pos_ never passes the size, this subtraction cannot wrap; adding a large length from
    // the message to pos_ could.
    if (b_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<uint32_t>(static_cast<uint8_t>(b_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool Str(std::string& s) {
    uint32_t n = 0;
    if (!U32(n) || b_.size() - pos_ < n) return false;
    s.assign(b_, pos_, n);
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  const std::string& b_;
  size_t pos_ = 0;
};

// Written low byte first, the value puts these four letters in order at the start of a message.
constexpr uint32_t kCallMagic = 0x52475754;  // "TWGR"

TGUICallParam StrParam(const char* name, const std::string& v) {
  TGUICallParam p;
  p.Kind = 'S';
  p.Name = name;
  p.Str = v;
  return p;
}

// The remote object behind one call: builds the update and registers it.
class TGUIResponse : public IGUIResponse {
 public:
  TGUIResponse(TGUIUpdateList& pending, const TGUIResponseServer::TUpdateEvent& on_update)
      : pending_(pending), on_update_(on_update) {}

  bool PostString(const std::string& AStr) override {
    auto* u = new TGUIUpdater;
    FillGUIUpdater(*u, AStr);
    return Deliver(u);
  }
  bool RefreshProgress(const std::string& AID, const std::string& AProgressStr,
                       int32_t APercent) override {
    auto* u = new TGUIUpdater;
    u->UpdateType = utRefreshProgressStr;
    u->TaskID = AID;
    u->ProgressStr = AProgressStr;
    u->Percent = APercent;
    u->TimeStamp = NowUTC();
    return Deliver(u);
  }

 private:
  // Takes over the update and hands it to the pending list before the event fires, so that the
  // receiver can already find and remove it. The receiver may free it from then on, so nothing
  // here may touch it after the event. Without a handler it simply stays in the list.
  bool Deliver(TGUIUpdater* u) {
    pending_.Add(u);
    if (on_update_) on_update_(u);
    return true;
  }
  TGUIUpdateList& pending_;
  const TGUIResponseServer::TUpdateEvent& on_update_;
};

}  // namespace

const char* GUIUpdateTypeName(int32_t type) {
  switch (type) {
    case utProfileStateChanged:
      return "utProfileStateChanged";
    case utUpdateScheduleInfo:
      return "utUpdateScheduleInfo";
    case utMonitorFolderFailed:
      return "utMonitorFolderFailed";
    case utRealtimeDetected:
      return "utRealtimeDetected";
    case utRealtimeCompletes:
      return "utRealtimeCompletes";
    case utRealtimeStarts:
      return "utRealtimeStarts";
    case utRealtimeProgress:
      return "utRealtimeProgress";
    case utRefreshProgressStr:
      return "utRefreshProgressStr";
    default:
      return "unknown";
  }
}

// ---- Parameter strings ----

std::string GUIStateChangedParams(const std::string& id, int32_t state, int32_t running_type) {
  TParamParser p;
  p.SetInteger("type", utProfileStateChanged);
  p.SetString("id", id);
  p.SetInteger("state", state);
  p.SetInteger("runningType", running_type);
  return p.AsString();
}

std::string GUIScheduleInfoParams(const std::string& task_id, bool realtime_enabled,
                                  TDateTime next_sync, const std::string& next_sync_str,
                                  const std::string& account) {
  TParamParser p;
  p.SetInteger("type", utUpdateScheduleInfo);
  p.SetString("taskid", task_id);
  p.SetString("rtenabled", realtime_enabled ? "1" : "0");
  // RegionalFloat reads this text back; it converts the decimal separator but knows no digit
  // grouping, and both ends must use the same separator.
  p.SetString("nextsync", FormatNumber(next_sync, 10, false));
  p.SetString("nextsyncstr", next_sync_str);
  p.SetString("account", account);
  return p.AsString();
}

std::string GUIMonitorFolderFailedParams() {
  TParamParser p;
  p.SetInteger("type", utMonitorFolderFailed);
  return p.AsString();
}

std::string GUIRealtimeDetectedParams(int32_t total, int32_t processed) {
  TParamParser p;
  p.SetInteger("type", utRealtimeDetected);
  p.SetInteger("total", total);
  p.SetInteger("processed", processed);
  return p.AsString();
}

std::string GUIRealtimeParams(TGUIUpdateType type, const TGUIRealtimeEvent& e) {
  TParamParser p;
  p.SetInteger("type", type);
  p.SetInteger("index", e.Index);
  p.SetString("event", e.EventDesc);
  p.SetString("action", e.ActionDesc);
  p.SetString("sourcefile", e.SourceFile);
  p.SetString("taskname", e.TaskName);
  // These two conditions mirror the ones in FillGUIUpdater; a field sent under one rule and read
  // under another would be lost.
  if (type == utRealtimeCompletes) p.SetInteger("rowindex", e.RowIndex);
  if (type != utRealtimeStarts) {
    p.SetInteger("state", e.State);
    p.SetString("errmsg", e.ErrorMsg);
  }
  return p.AsString();
}

void FillGUIUpdater(TGUIUpdater& u, const std::string& params) {
  TParamParser p(params);
  // Resets every field first, so an update that is filled again keeps nothing from its former
  // type.
  u = TGUIUpdater();
  // This is the time of receipt; the sender's time is not transmitted.
  u.TimeStamp = NowUTC();
  u.UpdateType = Int32Of(p, "type");
  // State changes name their task "id" and schedule updates "taskid"; the first key present wins,
  // with "AID" as the last resort.
  if (p.Exists("id"))
    u.TaskID = p.GetString("id");
  else if (p.Exists("taskid"))
    u.TaskID = p.GetString("taskid");
  else
    u.TaskID = p.GetString("AID");
  switch (u.UpdateType) {
    case utProfileStateChanged:
      u.TaskStatus = Int32Of(p, "state");
      u.RunningType = Int32Of(p, "runningType");
      break;
    case utUpdateScheduleInfo:
      u.RealtimeEnabled = p.GetBoolean("rtenabled");
      u.NextSync = RegionalFloat(p.GetString("nextsync"));
      u.NextSyncStr = p.GetString("nextsyncstr");
      u.Account = p.GetString("account");
      break;
    case utRealtimeDetected:
      u.Total = Int32Of(p, "total");
      u.Processed = Int32Of(p, "processed");
      break;
    case utRealtimeCompletes:
    case utRealtimeStarts:
    case utRealtimeProgress:
      u.Index = Int32Of(p, "index");
      u.EventDesc = p.GetString("event");
      u.ActionDesc = p.GetString("action");
      u.SourceFile = p.GetString("sourcefile");
      u.RealtimeTaskName = p.GetString("taskname");
      if (u.UpdateType == utRealtimeCompletes) u.ROWID = Int32Of(p, "rowindex");
      if (u.UpdateType != utRealtimeStarts) {
        u.FileItemState = Int32Of(p, "state");
        u.ErrorMsg = p.GetString("errmsg");
      }
      break;
    // A failed folder monitor carries nothing beyond its type. Unknown types end here too and keep
    // just type, task and time, as does a progress refresh sent as a parameter string, whose text
    // and percentage travel only through RefreshProgress.
    default:
      break;
  }
}

std::string GUIRealtimeProgressText(const std::string& action_desc) {
  // The lazy match ends at the nearest "]": "[1/3] Copying a.txt [50%]" becomes "Copying a.txt",
  // where a greedy one would remove everything. A bracket that is never closed stays in the text.
  static const std::regex bracketed("\\[.*?\\]");
  return Trim(std::regex_replace(action_desc, bracketed, ""));
}

// ---- Wire form ----

const TGUICallParam* TGUICall::Find(const std::string& name) const {
  // With duplicate names the first one wins. The pointer leads into Params and is valid only until
  // that list changes.
  for (const auto& p : Params)
    if (p.Name == name) return &p;
  return nullptr;
}

// Layout: magic, method, parameter count, then for each parameter a kind byte, its name and its
// value. A reply without parameters named "PostStringResponse" takes 4 + 4 + 18 + 4 = 30 bytes.
std::string EncodeGUICall(const TGUICall& call) {
  std::string out;
  PutU32(out, kCallMagic);
  PutStr(out, call.Method);
  PutU32(out, static_cast<uint32_t>(call.Params.size()));
  for (const auto& p : call.Params) {
    out.push_back(p.Kind);
    PutStr(out, p.Name);
    // Any kind other than 'I' and 'B' is written as a string, but DecodeGUICall refuses kinds it
    // does not know, so a new kind needs a branch in both.
    if (p.Kind == 'I')
      PutU32(out, static_cast<uint32_t>(p.Int));
    else if (p.Kind == 'B')
      out.push_back(p.Bool ? 1 : 0);
    else
      PutStr(out, p.Str);
  }
  return out;
}

bool DecodeGUICall(const std::string& bytes, TGUICall& call, std::string* error) {
  auto fail = [error](const char* why) {
    if (error) *error = why;
    return false;
  };
  // The result is filled as reading proceeds, so after a false return it may hold part of a
  // message and must not be used.
  call = TGUICall();
  TReader r(bytes);
  uint32_t magic = 0, count = 0;
  if (!r.U32(magic) || magic != kCallMagic) return fail("not a channel message");
  if (!r.Str(call.Method) || call.Method.empty()) return fail("no method name");
  if (!r.U32(count)) return fail("message cut short");
  // Every parameter takes at least 6 bytes, so a count beyond that is a lie
  // that must not size anything.
  if (count > bytes.size() / 6) return fail("parameter count out of range");
  // The 6 bytes are the kind, 4 for the name's length and 1 for a boolean value, so a 60-byte
  // message may claim at most 10 parameters. Each read is still checked, because the header uses
  // up part of that room.
  for (uint32_t i = 0; i < count; ++i) {
    TGUICallParam p;
    uint8_t kind = 0;
    if (!r.U8(kind) || !r.Str(p.Name)) return fail("message cut short");
    p.Kind = static_cast<char>(kind);
    if (p.Kind == 'I') {
      uint32_t v = 0;
      if (!r.U32(v)) return fail("message cut short");
      // The cast restores negative numbers, which travel as their unsigned bit pattern: -1 arrives
      // as 0xffffffff.
      p.Int = static_cast<int32_t>(v);
    } else if (p.Kind == 'B') {
      uint8_t v = 0;
      if (!r.U8(v) || v > 1) return fail("bad boolean");
      p.Bool = v != 0;
    } else if (p.Kind == 'S') {
      if (!r.Str(p.Str)) return fail("message cut short");
    } else {
      return fail("unknown parameter kind");
    }
    call.Params.push_back(std::move(p));
  }
  if (!r.AtEnd()) return fail("trailing bytes after the message");
  return true;
}

// ---- Client ----

TGUIResponseClient::TGUIResponseClient(std::string path)
    : path_(path.empty() ? LocalSocketPath(kGUIResponseChannel) : std::move(path)) {}

std::string TGUIResponseClient::LastError() const {
  // Call holds the same lock for a whole exchange, so this can wait until a running call has
  // ended.
  std::lock_guard<std::mutex> guard(lock_);
  return error_;
}

bool TGUIResponseClient::Call(const TGUICall& call) {
  // Held from connecting to reading the answer, so threads take turns on the one connection and
  // each reads the reply to its own call.
  std::lock_guard<std::mutex> guard(lock_);
  if (!conn_.Connected()) {
    const int64_t now = NowMs();
    if (now < retry_after_ms_) return false;  // error_ still says why
    if (!conn_.Connect(path_)) {
      error_ = conn_.LastError();
      // Counted from before the attempt: if connecting took 300 ms to fail, the next try is
      // allowed 700 ms later.
      retry_after_ms_ = now + 1000;
      return false;
    }
    // Applied once per connection, so a changed timeout takes effect at the next connect.
    conn_.SetTimeout(timeout_ms_);
  }
  std::string reply;
  TGUICall answer;
  std::string why;
  if (!conn_.WriteFrame(EncodeGUICall(call)) || !conn_.ReadFrame(reply)) {
    // A failed read with no error text means that the other side closed the connection in an
    // orderly way.
    why = conn_.LastError().empty() ? "the window closed the channel" : conn_.LastError();
  } else if (!DecodeGUICall(reply, answer, &why)) {
    why = "bad answer: " + why;
  } else if (answer.Method != call.Method + "Response") {
    why = "unexpected answer " + answer.Method;
  }
  // After any failure the connection is closed, since a late answer could otherwise be taken for
  // the reply to the next call. No pause is set here, so the next call reconnects at once.
  if (!why.empty()) {
    error_ = why;
    conn_.Close();
    return false;
  }
  error_.clear();
  return true;
}

bool TGUIResponseClient::PostString(const std::string& AStr) {
  TGUICall call;
  call.Method = "PostString";
  call.Params.push_back(StrParam("AStr", AStr));
  return Call(call);
}

bool TGUIResponseClient::RefreshProgress(const std::string& AID, const std::string& AProgressStr,
                                         int32_t APercent) {
  TGUICall call;
  call.Method = "RefreshProgress";
  call.Params.push_back(StrParam("AID", AID));
  call.Params.push_back(StrParam("AProgressStr", AProgressStr));
  TGUICallParam pct;
  pct.Kind = 'I';
  pct.Name = "APercent";
  pct.Int = APercent;
  call.Params.push_back(pct);
  return Call(call);
}

// ---- Server ----

void TGUIResponseServer::Log(const std::string& text) {
  if (OnLog) OnLog(text);
}

bool TGUIResponseServer::Start(const std::string& path) {
  // Set before listening begins, so that messages from the transport's start already reach the
  // log.
  server_.OnLog = [this](const std::string& text) { Log(text); };
  return server_.Listen(path.empty() ? LocalSocketPath(kGUIResponseChannel) : path,
                        [this](TLocalConnection& conn) { ServeConnection(conn); });
}

// Serves one peer, a call at a time, until it disconnects or sends something that is not
// understood. A refused peer gets no answer; its client sees the channel close.
void TGUIResponseServer::ServeConnection(TLocalConnection& conn) {
  std::string frame;
  while (conn.ReadFrame(frame)) {
    TGUICall call;
    std::string why;
    if (!DecodeGUICall(frame, call, &why)) {
      Log("GUI response channel: dropped a peer: " + why);
      return;
    }
    // These point into this turn's call and are null when absent, so both presence and kind are
    // tested before a value is used.
    const TGUICallParam* a = call.Find("AStr");
    const TGUICallParam* id = call.Find("AID");
    const TGUICallParam* text = call.Find("AProgressStr");
    const TGUICallParam* pct = call.Find("APercent");
    TGUIResponse target(pending_, OnUpdate);
    if (call.Method == "PostString" && a && a->Kind == 'S') {
      target.PostString(a->Str);
    } else if (call.Method == "RefreshProgress" && id && id->Kind == 'S' && text &&
               text->Kind == 'S' && pct && pct->Kind == 'I') {
      target.RefreshProgress(id->Str, text->Str, pct->Int);
    } else {
      Log("GUI response channel: dropped a peer: unknown call " + call.Method);
      return;
    }
    // The answer follows the delivery, so a successful call means the update was registered and
    // the event handler returned. A slow handler therefore uses up the client's timeout, and an
    // update stays delivered even if its answer cannot be written.
    TGUICall reply;
    reply.Method = call.Method + "Response";
    if (!conn.WriteFrame(EncodeGUICall(reply))) return;
  }
  // An empty error is a normal disconnect and is not logged.
  if (!conn.LastError().empty()) Log("GUI response channel: dropped a peer: " + conn.LastError());
}

}  // namespace tw
