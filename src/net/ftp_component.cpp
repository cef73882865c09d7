/*
 * Runs each remote operation through a chosen session (SFTP, FTP or one from the factory) and
 * gives it a common frame of locking, abort, error state and events. Public calls hand a lambda to
 * Dispatch, which runs it in place when Blocking is set and otherwise queues it for a single
 * worker thread. RunOperation holds op_mutex_ throughout, so that operations, the idle keep-alive
 * and host key acceptance take turns on the session. The outcome is kept as code and text under
 * result_mutex_, and a queued operation also posts it to the event loop of the thread that made
 * the component. Connect must succeed before operations that go through RunSession, while
 * checksums do without that check. Sessions call back through the host methods near the end for
 * settings, progress, state changes and replies.
 */
#include "net/ftp_component.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/str_utils.h"
#include "net/ftp_session.h"
#include "net/sftp_session.h"
#include "platform/event_loop.h"
#include "platform/private_files.h"

namespace tw {

namespace {

// Also the longest stretch a local checksum reads between two looks at the abort flag.
constexpr size_t kTransferBuffer = 256 * 1024;

}  // namespace

// Both built-in sessions are made at once because Protocol may still change before Connect. made_
// stays null unless a factory is set by now, so a factory set later does not affect this
// component.
TFtpComponent::TFtpComponent()
    : owner_loop_(TEventLoop::Current()),
      sftp_(std::make_unique<TSftpSession>(static_cast<TSessionHost&>(*this))),
      ftp_(std::make_unique<TFtpSession>(static_cast<TSessionHost&>(*this))),
      made_(CurrentSessionFactory() ? CurrentSessionFactory()(*this) : nullptr),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

// The order matters. Clearing alive_ first turns events already posted to the owner's loop into
// no-ops, Abort then ends a running operation so that join does not wait out a transfer, and the
// threads are joined last, while the members they use still exist.
TFtpComponent::~TFtpComponent() {
  *alive_ = false;
  Abort();
  {
    // Set under the mutex the worker waits with; otherwise the notification could fall between its
    // check of worker_stop_ and its sleep, and join would hang.
    std::lock_guard<std::mutex> lock(worker_mutex_);
    worker_stop_ = true;
  }
  worker_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard<std::mutex> lock(keepalive_mutex_);
    keepalive_stop_ = true;
  }
  keepalive_cv_.notify_all();
  if (keepalive_.joinable()) keepalive_.join();
}

int TFtpComponent::LastError() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return last_error_;
}

std::string TFtpComponent::ErrorText(int code) const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  // The stored text belongs to the last result only, so another code gets the general wording.
  if (code == last_error_ && !last_text_.empty()) return last_text_;
  return SftpErrorText(code);
}

std::string TFtpComponent::ListItem() const {
  std::lock_guard<std::mutex> lock(result_mutex_);
  return list_item_;
}

// Returns the code it was given, so that callers can record an outcome and return it in one
// statement. Success clears the text, and a failure without text gets the general one.
int TFtpComponent::SetResult(int code, const std::string& text) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  last_error_ = code;
  last_text_ = code == 0 ? std::string() : (text.empty() ? SftpErrorText(code) : text);
  return code;
}

void TFtpComponent::Debug(const std::string& line) {
  if (DebugFile.empty()) return;
  if (debug_path_ != DebugFile) {
    debug_.close();
    // Made here first so that it gets the mode of the folder it lies in.
    if (std::FILE* made = OpenFile(DebugFile, "ab")) std::fclose(made);
    // The path is noted even when the open fails, so a file that cannot be opened is not tried
    // again for each line, only after DebugFile changes.
    debug_.open(DebugFile, std::ios::app | std::ios::binary);
    debug_path_ = DebugFile;
  }
  if (debug_) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // Time of day since the epoch, without a time zone. For example 45296789 ms gives 12 h
    // (45296789 / 3600000), 34 min (754 % 60), 56 s (45296 % 60) and 789 ms, written as
    // 12:34:56.789.
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02lld:%02lld:%02lld.%03lld ", ms / 3600000 % 24,
                  ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
    // Replies and listings quote names from the server.
    debug_ << stamp << EscapeControlChars(line, true) << "\n" << std::flush;
  }
}

// Delivers an event to the owner's thread: directly when blocking, when already there or when no
// loop exists, else by posting. A posted event may run after the caller has returned, so it must
// capture its data by value.
void TFtpComponent::Emit(std::function<void()> event) {
  if (!Blocking && owner_loop_ && !owner_loop_->IsOwnerThread()) {
    // The posted lambda shares ownership of the flag, which therefore outlives the component and
    // can be tested before `this` is touched.
    auto alive = alive_;
    owner_loop_->Post([alive, event = std::move(event)] {
      if (*alive) event();
    });
  } else {
    event();
  }
}

// ---------------------------------------------------------------------------
// Dispatch: blocking calls run here; non-blocking ones on the worker thread.

namespace {

// The harness of the reliability tests fails the n-th remote operation of a
// process (TIDEWELL_FAIL_REMOTE_OP=n) to show that a run recovers from a
// failure at any point. TIDEWELL_FAIL_REMOTE_MODE says how: "error" (the
// default) fails the operation; "lie" and "cut" count FTP listings only and
// make the n-th one come back empty with a success reply, the way vsftpd
// answers for a folder it cannot open, or end in the middle with an error.
// "stop", "term" and "kill" interrupt the run as a user or the system would
// at that point: the stop request file named by TIDEWELL_FAIL_STOP_FILE is
// created, or the process gets SIGTERM, or SIGKILL; the operation itself
// goes on. Off unless the variable is set.
enum TInjected { ijNone, ijError, ijLie, ijCut, ijInterrupt };
enum TInterrupt { inNone, inStopFile, inTerm, inKill };

// An unset variable or another word gives inNone, which leaves the choice among error, lie and cut
// to InjectFault.
TInterrupt InterruptMode() {
  const char* v = std::getenv("TIDEWELL_FAIL_REMOTE_MODE");
  const std::string m = v ? v : "";
  return m == "stop" ? inStopFile : m == "term" ? inTerm : m == "kill" ? inKill : inNone;
}

void Interrupt(TInterrupt how) {
  switch (how) {
    case inStopFile:
      if (const char* path = std::getenv("TIDEWELL_FAIL_STOP_FILE")) {
        // Without O_TRUNC or O_EXCL, so a stop file that already exists is accepted and left as it
        // is.
        const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
      }
      break;
    case inTerm:
      raise(SIGTERM);
      break;
    case inKill:
      raise(SIGKILL);
      break;
    case inNone:
      break;
  }
}

// Decides whether this call is the one to disturb. The variables are read once per process, and
// the count is shared by all components and threads, hence atomic. A value that atoi cannot read
// gives 0, which means off.
TInjected InjectFault(bool counted, bool listing) {
  static const int target = [] {
    const char* v = std::getenv("TIDEWELL_FAIL_REMOTE_OP");
    return v ? std::atoi(v) : 0;
  }();
  static const TInterrupt interrupt = InterruptMode();
  static const TInjected mode = [] {
    const char* v = std::getenv("TIDEWELL_FAIL_REMOTE_MODE");
    const std::string m = v ? v : "";
    if (interrupt != inNone) return ijInterrupt;
    return m == "lie" ? ijLie : m == "cut" ? ijCut : ijError;
  }();
  static std::atomic<int> count{0};
  // Calls turned away here do not advance the count. With "lie" and n=2, the sequence list,
  // delete, list hits the third call, because the delete is not counted.
  if (target <= 0 || !counted || ((mode == ijLie || mode == ijCut) && !listing)) return ijNone;
  // fetch_add returns the value before the addition: with n=3 the third counted call gets 2, and 2
  // + 1 matches. Later calls have passed the target, so the fault happens once.
  if (count.fetch_add(1) + 1 != target) return ijNone;
  if (mode == ijInterrupt) Interrupt(interrupt);
  return mode;
}

}  // namespace

// The result means two things: in blocking mode the operation's success, otherwise only that it
// was accepted, with the outcome following as an event. Disconnect is left out of the fault count.
bool TFtpComponent::Dispatch(TOpKind kind, std::function<int()> body) {
  const TInjected injected = InjectFault(kind != okDisconnect, kind == okList);
  switch (injected) {
    case ijError:
      body = [this] { return SetResult(ftpeInjectedFault, FtpErrorText(ftpeInjectedFault)); };
      break;
    case ijLie:
    case ijCut:
      // Only noted here; DoList takes it when the listing starts.
      list_fault_ = injected == ijLie ? lfLie : lfCut;
      break;
    case ijInterrupt:
    case ijNone:
      break;
  }
  if (Blocking) return RunOperation(body) == 0;
  // At most one queued operation is under way. busy_ stays set until its outcome event runs, so a
  // second call before that fails with ftpeBusy and produces no event.
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) {
    SetResult(ftpeBusy, "");
    return false;
  }
  std::lock_guard<std::mutex> lock(worker_mutex_);
  // The thread starts with the first non-blocking operation. The lock held here keeps it from
  // looking at the queue before the task is in it.
  if (!worker_.joinable()) worker_ = std::thread([this] { WorkerLoop(); });
  worker_tasks_.push_back(
      [this, kind, body = std::move(body)] { PostOutcome(kind, RunOperation(body)); });
  worker_cv_.notify_one();
  return true;
}

int TFtpComponent::RunOperation(const std::function<int()>& body) {
  // Recursive, because events can run inline during an operation, and a handler that starts a
  // blocking operation on the same thread would otherwise deadlock.
  std::lock_guard<std::recursive_mutex> op(op_mutex_);
  // An abort meant for an earlier operation must not stop this one.
  abort_requested_ = false;
  in_operation_ = true;
  int code = body();
  in_operation_ = false;
  // The idle time for the keep-alive counts from the end of an operation, not its start.
  last_activity_ms_ = SteadyNowMs();
  return code;
}

// The outcome of an operation that ran on the worker, as its event on the
// owner's thread.
void TFtpComponent::PostOutcome(TOpKind kind, int code) {
  // Read now, on the worker, since by the time the event runs another call may have replaced the
  // stored result.
  std::string text = code ? ErrorText(code) : std::string();
  auto finish = [this, kind, code, text] {
    // Cleared before the handler is called, so that OnConnected or OnDone can start the next
    // operation without getting ftpeBusy.
    busy_ = false;
    if (kind == okConnect) {
      if (OnConnected) OnConnected(code, text);
    } else if (kind == okDisconnect) {
      if (OnDisconnected) OnDisconnected();
    } else if (OnDone) {
      OnDone(code, text);
    }
  };
  if (owner_loop_) {
    auto alive = alive_;
    owner_loop_->Post([alive, finish] {
      if (*alive) finish();
    });
  } else {
    // With no event loop the handler runs on the worker thread itself.
    finish();
  }
}

void TFtpComponent::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(worker_mutex_);
      worker_cv_.wait(lock, [this] { return worker_stop_ || !worker_tasks_.empty(); });
      // Waking with an empty queue means stop. Tasks still queued at that time are run first.
      if (worker_tasks_.empty()) return;
      task = std::move(worker_tasks_.front());
      worker_tasks_.pop_front();
    }
    // Run without worker_mutex_, so that Dispatch can take it during a long operation.
    task();
  }
}

// ---------------------------------------------------------------------------
// Public operations.

bool TFtpComponent::Connect() {
  return Dispatch(okConnect, [this] { return DoConnect(); });
}

bool TFtpComponent::Disconnect(bool wait_for_logoff) {
  return Dispatch(okDisconnect, [this, wait_for_logoff] { return DoDisconnect(wait_for_logoff); });
}

// Does not take op_mutex_, which the running operation holds until it ends; waiting for it would
// defeat the call. Setting the flag before taking data_mutex_ pairs with WatchSocket.
void TFtpComponent::Abort() {
  abort_requested_ = true;
  sftp_->Abort();
  ftp_->Abort();
  if (made_) made_->Abort();
  std::lock_guard<std::mutex> lock(data_mutex_);
  if (data_socket_) data_socket_->Interrupt();
}

bool TFtpComponent::PutFile() {
  return PutFile(LocalPath, RemotePath);
}
bool TFtpComponent::GetFile() {
  return GetFile(LocalPath, RemotePath);
}

bool TFtpComponent::PutFile(const std::string& local, const std::string& remote) {
  // The lambda carries its own copies of the paths, so changing LocalPath or RemotePath afterwards
  // does not redirect a queued transfer.
  LocalPath = local;
  RemotePath = remote;
  return Dispatch(okOther, [this, local, remote] { return DoPutFile(local, remote); });
}

bool TFtpComponent::GetFile(const std::string& local, const std::string& remote) {
  LocalPath = local;
  RemotePath = remote;
  // The expected size serves one download. It is taken and reset before Dispatch, so it cannot
  // carry over to the next file even when this call is refused as busy.
  const int64_t expected = ExpectedSize;
  ExpectedSize = -1;
  return Dispatch(okOther, [this, local, remote, expected] {
    return RunSession([&](TNetError& err) { return session_->Get(local, remote, expected, err); });
  });
}

bool TFtpComponent::MakeDir(const std::string& path) {
  return Dispatch(okOther, [this, path] {
    return RunSession([&](TNetError& err) { return session_->MakeDir(path, err); });
  });
}

bool TFtpComponent::RemoveDir(const std::string& path) {
  return Dispatch(okOther, [this, path] {
    return RunSession([&](TNetError& err) { return session_->RemoveDir(path, err); });
  });
}

bool TFtpComponent::DeleteFile(const std::string& path) {
  return Dispatch(okOther, [this, path] {
    return RunSession([&](TNetError& err) { return session_->DeleteFile(path, err); });
  });
}

bool TFtpComponent::Rename(const std::string& old_path, const std::string& new_path) {
  return Dispatch(okOther, [this, old_path, new_path] {
    return RunSession([&](TNetError& err) { return session_->Rename(old_path, new_path, err); });
  });
}

bool TFtpComponent::CheckDir(const std::string& path) {
  return Dispatch(okOther, [this, path] {
    return RunSession([&](TNetError& err) { return session_->CheckDir(path, err); });
  });
}

bool TFtpComponent::GetDate(const std::string& path) {
  return Dispatch(okOther, [this, path] { return DoGetDate(path); });
}

bool TFtpComponent::SetAttributes(const std::string& path, const TFtpAttributes& attrs) {
  return Dispatch(okOther, [this, path, attrs] {
    // Reset first, so that after a failure the time of an earlier call is not taken for this
    // one's.
    last_set_modified_ = 0;
    TDateTime set = 0;
    const int rc =
        RunSession([&](TNetError& err) { return session_->SetAttributes(path, attrs, set, err); });
    if (rc == 0) last_set_modified_ = set;
    return rc;
  });
}

bool TFtpComponent::ListDir(const std::string& path) {
  return Dispatch(okList, [this, path] { return DoList(path); });
}

bool TFtpComponent::RemoteCRC(int type, const std::string& path) {
  return Dispatch(okOther, [this, type, path] { return DoRemoteCRC(type, path); });
}

bool TFtpComponent::LocalCRC(int type, const std::string& path) {
  return Dispatch(okOther, [this, type, path] { return DoLocalCRC(type, path); });
}

// Collects reply lines until TakeInjectedReplies fetches them. A line without a final newline gets
// CR LF, so "220 ok" becomes "220 ok\r\n" and an empty string becomes a bare line end.
void TFtpComponent::RawReceived(const std::string& line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l += "\r\n";
  std::lock_guard<std::mutex> lock(injected_mutex_);
  injected_ += l;
}

// ---------------------------------------------------------------------------
// Sessions.

TRemoteSession& TFtpComponent::PickSession() {
  // A session made by the factory wins over whatever Protocol says.
  if (made_) return *made_;
  if (Protocol == fpSFTP) return *sftp_;
  return *ftp_;
}

TRemoteSession& TFtpComponent::Session() {
  // While connected, the session that logged on stays in use even if Protocol has been changed;
  // the change counts from the next connect.
  return state_ == fsConnected && session_ ? *session_ : PickSession();
}

// Turns a session's Boolean and TNetError into the stored result and its code. Without a
// connection `op` is not called at all, which also covers session_ before the first Connect.
int TFtpComponent::RunSession(const std::function<bool(TNetError&)>& op) {
  if (state_ != fsConnected) return SetResult(ftpeNotConnected, "");
  TNetError err;
  if (!op(err)) return SetResult(err.code, err.text);
  return SetResult(0, "");
}

int TFtpComponent::DoConnect() {
  // Connecting twice is a success without a second log-on. If the state says connected but the
  // session disagrees, the connection is made anew.
  if (state_ == fsConnected && session_ && session_->Connected()) return SetResult(0, "");
  session_ = &PickSession();
  std::string home;
  TNetError err;
  if (!session_->Connect(home, err)) {
    // Only undoes what ConnectStarting set; ConnectionLost may already have moved the state on.
    if (state_ == fsConnecting) state_ = fsDisconnected;
    return SetResult(err.code, err.text);
  }
  RemotePath = home;
  return MarkConnected();
}

// The end of every successful log-on, whatever the protocol: the idle
// keep-alive starts with the first connection that asks for it.
int TFtpComponent::MarkConnected() {
  state_ = fsConnected;
  last_activity_ms_ = SteadyNowMs();
  // The thread is started once and survives a disconnect, idling until the next connection;
  // assigning to a joinable std::thread would end the process.
  if (KeepAlive > 0 && !keepalive_.joinable())
    keepalive_ = std::thread([this] { KeepAliveLoop(); });
  Debug("Connected");
  return SetResult(0, "");
}

// Reports success even when there was no connection or the log-off failed, since the component
// counts as disconnected either way.
int TFtpComponent::DoDisconnect(bool wait) {
  if (session_ && session_->Connected()) session_->LogOff(wait);
  state_ = fsDisconnected;
  return SetResult(0, "");
}

void TFtpComponent::KeepAliveLoop() {
  std::unique_lock<std::mutex> lock(keepalive_mutex_);
  while (!keepalive_stop_) {
    // Wakes about once a second, or early when the destructor notifies. Every condition is checked
    // again after each wake, so an early one does no harm.
    keepalive_cv_.wait_for(lock, std::chrono::seconds(1));
    if (keepalive_stop_ || KeepAlive <= 0 || state_ != fsConnected) continue;
    // KeepAlive is in seconds and the clock in milliseconds: with 30, an idle time of 29400 ms is
    // passed over and one of 30400 ms sends. The cast keeps the product from overflowing int.
    if (SteadyNowMs() - last_activity_ms_ < int64_t(KeepAlive) * 1000) continue;
    // Only tries the lock: a running operation keeps the connection active itself, and waiting
    // would hold keepalive_mutex_, which the destructor needs.
    std::unique_lock<std::recursive_mutex> op(op_mutex_, std::try_to_lock);
    // busy_ lets an accepted operation that has not yet taken op_mutex_ go first. The state is
    // read again because it may have changed before the lock was obtained.
    if (!op.owns_lock() || busy_ || state_ != fsConnected) continue;
    // A failure here shows up as a lost connection on the next operation.
    if (session_) session_->KeepAlive();
    // Stamped whether or not the keep-alive worked, so the next attempt waits a full interval.
    last_activity_ms_ = SteadyNowMs();
  }
}

// Uploads and then checks that the local file did not change meanwhile. last_put_size_ stays -1
// unless the upload succeeded and the source was stamped and found unchanged.
int TFtpComponent::DoPutFile(const std::string& local, const std::string& remote) {
  TSourceStamp before;
  bool stamped = false;
  last_put_size_ = -1;
  const bool may_resume = MayResumeUpload(local, remote);
  int rc = RunSession([&](TNetError& err) {
    return session_->Put(local, remote, may_resume, before, stamped, err);
  });
  // Checked after a failed upload too, because the part it left may mix two states of the source
  // and must not be continued later.
  if (stamped) rc = CheckUploadSource(rc, local, remote, before);
  // A whole upload of an unchanged source leaves exactly its bytes on the
  // server, except where ASCII type rewrites line ends on the way.
  if (rc == 0 && stamped && (Protocol == fpSFTP || TransferMode != 1)) last_put_size_ = before.size;
  return rc;
}

// Remembers the upload whose source changed, so that MayResumeUpload refuses to continue it. An
// error from the transfer itself is kept; a transfer that succeeded becomes ftpeSourceChanged.
int TFtpComponent::CheckUploadSource(int rc, const std::string& local, const std::string& remote,
                                     const TSourceStamp& before) {
  std::string text;
  // The newline keeps the two paths apart: without it "a" with "bc" and "ab" with "c" would give
  // the same key.
  const std::string key = local + '\n' + remote;
  if (CheckSourceUnchanged(local, before, text) == 0) {
    // Only a successful upload of the same pair from an unchanged source lifts the ban on
    // resuming; a failed attempt leaves it in place.
    if (rc == 0 && changed_upload_ == key) changed_upload_.clear();
    return rc;
  }
  Debug(text);
  changed_upload_ = key;
  return rc ? rc : SetResult(ftpeSourceChanged, text);
}

bool TFtpComponent::MayResumeUpload(const std::string& local, const std::string& remote) const {
  return changed_upload_ != local + '\n' + remote;
}

int TFtpComponent::DoList(const std::string& path) {
  // Taken and cleared in one step, so the fault hits this listing alone, even if it fails for want
  // of a connection.
  running_list_fault_ = std::exchange(list_fault_, lfNone);  // see InjectFault
  {
    std::lock_guard<std::mutex> lock(result_mutex_);
    dir_items_.clear();
  }
  // Filled outside result_mutex_, so that readers of the last result are not held up by the
  // network; a failed listing drops its partial entries.
  std::vector<TFtpDirItem> items;
  int rc = RunSession([&](TNetError& err) { return session_->List(path, items, err); });
  running_list_fault_ = lfNone;
  return rc == 0 ? SetDirItems(std::move(items)) : rc;
}

// Stores entries and success under one lock, so that no reader sees new entries beside an old
// error. Calling SetResult here would lock the same non-recursive mutex twice.
int TFtpComponent::SetDirItems(std::vector<TFtpDirItem> items) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  dir_items_ = std::move(items);
  last_error_ = 0;
  last_text_.clear();
  return 0;
}

int TFtpComponent::SetListItem(const std::string& item) {
  std::lock_guard<std::mutex> lock(result_mutex_);
  list_item_ = item;
  last_error_ = 0;
  last_text_.clear();
  return 0;
}

int TFtpComponent::DoGetDate(const std::string& path) {
  TRemoteStat st;
  int rc = RunSession([&](TNetError& err) { return session_->GetDate(path, st, err); });
  if (rc) return rc;
  last_date_ = st.Modified;
  // Callers get -1 for a size the server did not tell, while the event below passes st.Size as it
  // stands.
  last_size_ = st.HasSize ? st.Size : -1;
  Emit([this, st] {
    if (OnAttributes)
      OnAttributes(st.Size, st.Uid, st.Gid, st.Permissions, st.Accessed, st.Modified);
  });
  return 0;
}

int TFtpComponent::DoRemoteCRC(int type, const std::string& path) {
  // Answered without a connection where the protocol can: whether it has
  // checksums does not depend on one.
  std::string sum;
  TNetError err;
  // Calls the session directly because RunSession would refuse with ftpeNotConnected before the
  // session could answer.
  if (!Session().RemoteChecksum(type, path, sum, err)) return SetResult(err.code, err.text);
  return SetListItem(sum);
}

namespace {

// The digest of the open file `fd` as upper-case hex; false when the file
// cannot be read (errno tells why) or `stop` was set.
bool FileDigest(int fd, int type, const std::atomic<bool>& stop, bool& stopped, std::string& hex) {
  std::vector<unsigned char> buf(kTransferBuffer);
  uLong crc = crc32(0L, Z_NULL, 0);
  EVP_MD_CTX* md = nullptr;
  // From here on a null `md` means CRC-32. Any type other than CRC-32 and MD5 is computed as
  // SHA-1, so the caller must rule out unknown types.
  if (type != fctCRC32) {
    md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, type == fctMD5 ? EVP_md5() : EVP_sha1(), nullptr);
  }
  bool ok = true;
  int saved_errno = 0;
  stopped = false;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      saved_errno = errno;
      break;
    }
    // Tested before `stop`, so an abort that comes after the last block was processed does not
    // discard a finished digest.
    if (n == 0) break;
    if (stop) {
      ok = false, stopped = true;
      break;
    }
    if (md)
      EVP_DigestUpdate(md, buf.data(), size_t(n));
    else
      crc = crc32(crc, buf.data(), uInt(n));
  }
  if (ok && md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(md, digest, &len);
    // Two digits and the terminator: byte 10 becomes "0A". The digits are appended, so `hex` must
    // come in empty.
    char tmp[3];
    for (unsigned i = 0; i < len; ++i) {
      std::snprintf(tmp, sizeof tmp, "%02X", digest[i]);
      hex += tmp;
    }
  } else if (ok) {
    char crc_hex[16];
    // Padded to eight digits: 0x1A2B gives "00001A2B", and an empty file gives "00000000".
    std::snprintf(crc_hex, sizeof crc_hex, "%08lX", static_cast<unsigned long>(crc));
    hex = crc_hex;
  }
  if (md) EVP_MD_CTX_free(md);
  // Freeing the context may change errno, which the caller needs for its message.
  if (saved_errno) errno = saved_errno;
  return ok;
}

}  // namespace

int TFtpComponent::DoLocalCRC(int type, const std::string& path) {
  // Rejected before the file is opened, since FileDigest has no answer for an unknown type.
  if (type != fctCRC32 && type != fctMD5 && type != fctSHA1)
    return SetResult(ftpeBadArgument, "Unknown checksum type");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SetResult(ftpeLocalFile, LocalErrorText("Cannot read", path));
  std::string hex;
  bool stopped = false;
  const bool ok = FileDigest(fd, type, abort_requested_, stopped, hex);
  // The reason is errno's from the failed read, before close may change it.
  const int code = ok        ? 0
                   : stopped ? SetResult(ftpeAborted, "")
                             : SetResult(ftpeLocalFile, LocalErrorText("Cannot read", path));
  ::close(fd);
  return code ? code : SetListItem(hex);
}

// ---------------------------------------------------------------------------
// The session factory.

namespace {
std::mutex g_factory_mutex;
TSessionFactory g_factory;
}  // namespace

void SetSessionFactory(TSessionFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_factory = std::move(factory);
}

// Returns a copy, so that the factory is called without the mutex held and may itself use these
// two functions.
TSessionFactory CurrentSessionFactory() {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  return g_factory;
}

// A snapshot by value: fields changed on the component afterwards show only in the next call.
TSessionSettings TFtpComponent::Settings() const {
  TSessionSettings s;
  s.Hostname = Hostname;
  s.Port = Port;
  s.Login = Login;
  s.Password = Password;
  s.ProxyType = ProxyType;
  s.ProxyHostname = ProxyHostname;
  s.ProxyPort = ProxyPort;
  s.ProxyLogin = ProxyLogin;
  s.ProxyPassword = ProxyPassword;
  s.TimeoutMs = TimeoutMs();
  s.MaxTransferRate = MaxTransferRate;
  s.Resume = Resume;
  s.LocalRoot = LocalRoot;
  s.MaxListEntries = MaxListEntries;
  s.Authentication = Authentication;
  s.PrivateKeyFile = PrivateKeyFile;
  s.PrivateKeyPassword = PrivateKeyPassword;
  s.TrustFolder = TrustFolder;
  s.Protocol = Protocol;
  s.Passive = Passive;
  s.MinDataPort = MinDataPort;
  s.MaxDataPort = MaxDataPort;
  s.TransferMode = TransferMode;
  s.ListParams = ListParams;
  s.ClientName = ClientName;
  s.Utf8Encoding = UTF8Encoding;
  s.Utf8Mode = UTF8Mode;
  s.RemotePath = RemotePath;
  return s;
}

void TFtpComponent::Progress(int64_t position, int64_t total) {
  Emit([this, position, total] {
    if (OnProgress64) OnProgress64(position, total);
  });
}

void TFtpComponent::SetTransferRate(double bytes_per_second) {
  transfer_rate_ = bytes_per_second;
}

// The socket is not owned. A session has to pass null before it destroys the socket, or Abort
// would use a dangling pointer.
void TFtpComponent::WatchSocket(TNetSocket* socket) {
  std::lock_guard<std::mutex> lock(data_mutex_);
  data_socket_ = socket;
  // Closes the gap with Abort: either Abort finds the socket registered under data_mutex_, or its
  // flag was set earlier and is seen here.
  if (socket && abort_requested_) socket->Interrupt();
}

void TFtpComponent::ConnectionClosed(const std::string& text) {
  // The exchange lets just one caller see fsConnected, so a closed connection is reported once.
  // Unlike ConnectionLost, this leaves the last result alone.
  if (state_.exchange(fsDisconnected) != fsConnected) return;
  Debug("Connection closed: " + text);
  if (!Blocking)
    Emit([this] {
      if (OnDisconnected) OnDisconnected();
    });
}

void TFtpComponent::ConnectStarting() {
  // What an earlier server offered must not be assumed of the next one.
  features_.clear();
  state_ = fsConnecting;
}

void TFtpComponent::ConnectionLost(int code, const std::string& text) {
  // Also true while still connecting, so a connection lost during log-on is reported too. In
  // blocking mode the stored result alone tells the caller.
  bool was_connected = state_.exchange(fsDisconnected) != fsDisconnected;
  Debug("Connection closed: " + text);
  if (was_connected && !Blocking)
    Emit([this] {
      if (OnDisconnected) OnDisconnected();
    });
  SetResult(code, text);
}

void TFtpComponent::PreTranslateCommand(std::string& command) {
  // Called directly rather than through Emit, because the handler may rewrite the command in place
  // and the change must be there on return. For a non-blocking client this is the worker thread.
  if (OnPreTranslateCommand) OnPreTranslateCommand(command);
}

// The handler sees the reply; what it makes of it stays its own.
void TFtpComponent::PreTranslateReply(std::string& reply) {
  if (OnPreTranslateReply) OnPreTranslateReply(reply);
}

void TFtpComponent::CommandReply(const std::string& command, int code, const std::string& text) {
  if (OnFTPReply) OnFTPReply(command, code, text);
}

void TFtpComponent::ListLine(const std::string& line) {
  if (OnListItems) OnListItems(line);
}

std::string TFtpComponent::TakeInjectedReplies() {
  std::lock_guard<std::mutex> lock(injected_mutex_);
  // Hands over everything collected and leaves the buffer empty, so no reply is delivered twice.
  return std::exchange(injected_, std::string());
}

std::string TFtpComponent::HostKeyFingerprint() const {
  return sftp_->HostKeyFingerprint();
}

bool TFtpComponent::AcceptHostKey(const std::string& fingerprint) {
  // Runs on the caller's thread rather than through Dispatch, whatever the mode, and waits here
  // until a running operation has ended. The reason for a failure is left as the last result.
  std::lock_guard<std::recursive_mutex> lock(op_mutex_);
  TNetError err;
  if (!sftp_->AcceptHostKey(fingerprint, err)) {
    SetResult(err.code, err.text);
    return false;
  }
  SetResult(0, "");
  return true;
}

}  // namespace tw
