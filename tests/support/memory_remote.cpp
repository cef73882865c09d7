// The in-memory server: the tree, its call record and faults, and the
// session that serves one connection over it.
#include "support/memory_remote.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/safe_path.h"

namespace tw::test {

TRemoteFault TRemoteFault::Fail(TRemoteOp op, int code, std::string text) {
  TRemoteFault f;
  f.op = op;
  f.code = code;
  f.text = std::move(text);
  return f;
}

// Besides failing the call, the drop flag makes Hit close the session, so later calls fail as not
// connected until the next Connect.
TRemoteFault TRemoteFault::Drop(TRemoteOp op) {
  TRemoteFault f = Fail(op, ftpeConnectionLost, "Connection closed by the server");
  f.drop = true;
  return f;
}

// The connection stays open after this fault. With entries = 3 and a folder of 5, List gathers
// three, throws them away and fails.
TRemoteFault TRemoteFault::CutListing(int64_t entries) {
  TRemoteFault f = Fail(TRemoteOp::List, ftpeListingIncomplete, "The listing was cut short");
  f.after = entries;
  return f;
}

// Built on Drop, so the connection ends once the given number of new bytes has gone over. Bytes
// that a resumed transfer already had do not count.
TRemoteFault TRemoteFault::CutTransfer(TRemoteOp op, int64_t bytes) {
  TRemoteFault f = Drop(op);
  f.after = bytes;
  return f;
}

// ---------------------------------------------------------------------------
// The tree.

std::string TMemoryRemote::Normalize(const std::string& path) {
  // Gives each path one spelling, because the tree is keyed by text: "a//b/" becomes "/a/b" and an
  // empty path becomes "/". "." and ".." are kept as ordinary names.
  std::string out = "/";
  for (char c : path) {
    if (c == '/' && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace {

// Expects a normalized path. The root is its own parent, so callers need no special case for it.
std::string ParentOf(const std::string& norm) {
  const size_t slash = norm.rfind('/');
  return slash == 0 ? "/" : norm.substr(0, slash);
}

std::string NameOf(const std::string& norm) {
  return norm.substr(norm.rfind('/') + 1);
}

// The prefix every path below `folder` starts with.
std::string Below(const std::string& folder) {
  return folder == "/" ? folder : folder + "/";
}

// Bit 8 is the owner's read flag and comes first, so 0755 gives "rwxr-xr-x". Bits above the lowest
// nine are not shown.
std::string PermissionText(int mode) {
  static const char kFlags[] = "rwxrwxrwx";
  std::string s(9, '-');
  for (int i = 0; i < 9; ++i)
    if (mode & (1 << (8 - i))) s[size_t(i)] = kFlags[i];
  return s;
}

}  // namespace

// Takes no lock, so the caller must hold mu_ for the call and for as long as it uses the result,
// which points into the tree.
const TMemoryRemote::TNode* TMemoryRemote::Find(const std::string& path) const {
  auto it = tree_.find(Normalize(path));
  return it == tree_.end() ? nullptr : &it->second;
}

// Makes the parents first, and the recursion ends at the root. An existing folder keeps its time
// and permissions, while a file in the way is replaced by a folder and loses its content.
void TMemoryRemote::AddFolderLocked(const std::string& path) {
  const std::string norm = Normalize(path);
  if (norm != "/") AddFolderLocked(ParentOf(norm));
  TNode& n = tree_[norm];
  if (!n.folder) n = TNode{true, "", NowUTC(), 0755};
}

void TMemoryRemote::AddFile(const std::string& path, const std::string& content, TDateTime modified,
                            int permissions) {
  TLock lock(mu_);
  const std::string norm = Normalize(path);
  AddFolderLocked(ParentOf(norm));
  // A time of 0 stands for the present moment. An existing file is replaced as a whole,
  // permissions included.
  tree_[norm] = TNode{false, content, modified ? modified : NowUTC(), permissions};
}

void TMemoryRemote::AddFolder(const std::string& path) {
  TLock lock(mu_);
  AddFolderLocked(path);
}

void TMemoryRemote::Remove(const std::string& path) {
  TLock lock(mu_);
  const std::string norm = Normalize(path);
  // The root entry has to survive, since it is the parent that new top-level paths are checked
  // against. The tree is therefore reset to a lone root.
  if (norm == "/") {
    tree_ = {{"/", TNode{true, "", 0, 0755}}};
    return;
  }
  tree_.erase(norm);
  const std::string prefix = Below(norm);
  // The map is sorted, so all that lies below a folder is one range. For "/a" it runs from "/a/"
  // up to "/a0", as '0' follows '/' in ASCII. "/a/x" goes, while "/a-b" and "/ab" stay.
  tree_.erase(tree_.lower_bound(prefix),
              tree_.lower_bound(prefix.substr(0, prefix.size() - 1) + char('/' + 1)));
}

bool TMemoryRemote::Exists(const std::string& path) const {
  TLock lock(mu_);
  return Find(path) != nullptr;
}

bool TMemoryRemote::IsFile(const std::string& path) const {
  TLock lock(mu_);
  const TNode* n = Find(path);
  return n && !n->folder;
}

bool TMemoryRemote::IsFolder(const std::string& path) const {
  TLock lock(mu_);
  const TNode* n = Find(path);
  return n && n->folder;
}

std::string TMemoryRemote::Read(const std::string& path) const {
  TLock lock(mu_);
  const TNode* n = Find(path);
  // A missing path reads like an empty file. Size tells them apart, with -1 for the missing one.
  return n ? n->data : std::string();
}

TDateTime TMemoryRemote::Modified(const std::string& path) const {
  TLock lock(mu_);
  const TNode* n = Find(path);
  return n ? n->modified : -1;
}

int64_t TMemoryRemote::Size(const std::string& path) const {
  TLock lock(mu_);
  const TNode* n = Find(path);
  return n ? int64_t(n->data.size()) : -1;
}

std::vector<std::string> TMemoryRemote::PathsBelow(const std::string& folder) const {
  TLock lock(mu_);
  const std::string prefix = Below(Normalize(folder));
  std::vector<std::string> out;
  for (auto it = tree_.lower_bound(prefix); it != tree_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0) break;
    // For the root the prefix is "/", which is itself a key, and it must not be listed as its own
    // child.
    if (it->first.size() > prefix.size()) out.push_back(it->first.substr(prefix.size()));
  }
  return out;
}

// Expects a normalized path. One look is enough: the first key after the prefix either lies below
// the folder or nothing does. upper_bound steps over the root's own key.
bool TMemoryRemote::HasChildren(const std::string& folder) const {
  const std::string prefix = Below(folder);
  auto it = tree_.upper_bound(prefix);
  return it != tree_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

// ---------------------------------------------------------------------------
// Faults and the call record.

void TMemoryRemote::AddFault(TRemoteFault fault) {
  TLock lock(mu_);
  if (!fault.path.empty()) fault.path = Normalize(fault.path);
  faults_.push_back(std::move(fault));
  // The hit counters run parallel to faults_ by index, so both lists have to grow and be cleared
  // together.
  fault_hits_.push_back(0);
}

void TMemoryRemote::ClearFaults() {
  TLock lock(mu_);
  faults_.clear();
  fault_hits_.clear();
}

void TMemoryRemote::SetListDelayMs(const std::string& path, int ms) {
  TLock lock(mu_);
  list_delay_ms_[Normalize(path)] = ms;
}

void TMemoryRemote::LimitConnections(int n, int code, std::string text) {
  TLock lock(mu_);
  // Connect applies the limit only when it is above 0. Connections already open are not closed by
  // a lower limit.
  max_connections_ = n;
  refuse_code_ = code;
  refuse_text_ = std::move(text);
}

// Records the call and picks the first fault that applies. The caller must hold mu_ and pass
// normalized paths, as faults are compared by text. The result points into faults_, so it must be
// copied before the lock is released. For a rename, only the old path is matched.
const TRemoteFault* TMemoryRemote::Enter(TRemoteOp op, const std::string& path,
                                         const std::string& new_path) {
  calls_.push_back(TRemoteCall{op, path, new_path, false});
  const TRemoteFault* hit = nullptr;
  for (size_t i = 0; i < faults_.size(); ++i) {
    const TRemoteFault& f = faults_[i];
    if (f.op != op || (!f.path.empty() && f.path != path)) continue;
    // Counted even when an earlier fault has already been chosen. With two faults for the same
    // call, nth 1 and nth 2, the first call raises both counters to 1 and hits the first; the
    // second call raises them to 2 and hits the second.
    ++fault_hits_[i];
    if (!hit && (f.nth == 0 || f.nth == fault_hits_[i])) hit = &f;
  }
  return hit;
}

void TMemoryRemote::MarkFailed() {
  if (!calls_.empty()) calls_.back().failed = true;
}

int TMemoryRemote::Calls(TRemoteOp op, const std::string& path) const {
  TLock lock(mu_);
  // An empty path means calls on any path, so it must not be normalized, which would turn it into
  // "/". A rename counts under both its old and its new name.
  const std::string norm = path.empty() ? path : Normalize(path);
  return int(std::count_if(calls_.begin(), calls_.end(), [&](const TRemoteCall& c) {
    return c.op == op && (norm.empty() || c.path == norm || c.new_path == norm);
  }));
}

int TMemoryRemote::FailedCalls(TRemoteOp op) const {
  TLock lock(mu_);
  return int(std::count_if(calls_.begin(), calls_.end(),
                           [&](const TRemoteCall& c) { return c.op == op && c.failed; }));
}

std::vector<TRemoteCall> TMemoryRemote::CallLog() const {
  TLock lock(mu_);
  return calls_;
}

void TMemoryRemote::ClearCalls() {
  TLock lock(mu_);
  calls_.clear();
  // Connections still open belong to the new peak, so it restarts from their number and not from
  // 0.
  peak_connections_ = connections_;
}

int TMemoryRemote::PeakConnections() const {
  TLock lock(mu_);
  return peak_connections_;
}

int TMemoryRemote::Connections() const {
  TLock lock(mu_);
  return connections_;
}

// ---------------------------------------------------------------------------
// The session.

namespace {

// Reads from offset to the end of the file. Success means that read reported the end with 0; a
// failed seek is turned into -1 so that it leaves by the same path as a read error.
bool ReadLocal(const std::string& path, int64_t offset, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[65536];
  ssize_t n;
  if (offset > 0 && lseek(fd, offset, SEEK_SET) != offset)
    n = -1;
  else
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fd);
  return n == 0;
}

}  // namespace

bool TMemorySession::Fail(TNetError& err, int code, const std::string& text) {
  TMemoryRemote::TLock lock(remote_->mu_);
  return FailLocked(err, code, text);
}

// For callers that already hold mu_; Fail is the form that takes the lock itself. Both return
// false so that a caller can fail in one return statement.
bool TMemorySession::FailLocked(TNetError& err, int code, const std::string& text) {
  remote_->MarkFailed();
  err.Set(code, text);
  return false;
}

bool TMemorySession::Hit(TNetError& err, const TRemoteFault& fault) {
  // The exchange lets just one caller see the change from connected to closed, so the connection
  // is counted down once even if Disconnect runs at the same time. The lock is released before the
  // host is told and before Fail takes it again.
  if (fault.drop && connected_.exchange(false)) {
    {
      TMemoryRemote::TLock lock(remote_->mu_);
      --remote_->connections_;
    }
    host_.ConnectionClosed(fault.text);
  }
  return Fail(err, fault.code, fault.text);
}

// Every operation starts here: the call is recorded, then the connection is checked, then a
// matching fault is applied. A caller that passes partial gets the fault back with a true result
// and must raise it itself at the right point; for the others it strikes at once.
bool TMemorySession::Begin(TRemoteOp op, const std::string& path, TNetError& err,
                           const std::string& new_path, TRemoteFault* partial) {
  std::optional<TRemoteFault> fault;
  {
    TMemoryRemote::TLock lock(remote_->mu_);
    const TRemoteFault* f = remote_->Enter(op, path, new_path);
    // Copied under the lock, because AddFault or ClearFaults could invalidate the pointer once it
    // is released.
    if (f) fault = *f;
  }
  // The call stays in the record, marked as failed, and this error takes precedence over a fault.
  if (op != TRemoteOp::Connect && !connected_) return Fail(err, ftpeNotConnected, "");
  if (!fault) return true;
  if (partial) {
    *partial = *fault;
    return true;
  }
  return Hit(err, *fault);
}

// Sleeps in steps of 5 ms so that an abort is noticed soon. The last check after the loop makes a
// wait of 0 ms notice one too. Callers must not hold mu_ here, or other sessions would stand still
// meanwhile.
bool TMemorySession::Wait(TNetError& err, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (abort_) return Fail(err, ftpeAborted, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (abort_) return Fail(err, ftpeAborted, "");
  return true;
}

bool TMemorySession::Connect(std::string& home, TNetError& err) {
  host_.ConnectStarting();
  // An abort meant for an earlier connection would otherwise end the first Wait of this one.
  abort_ = false;
  host_.Debug("Connecting to the memory remote");
  if (!Begin(TRemoteOp::Connect, "/", err)) return false;
  if (remote_->logon_delay_ms_ > 0 && !Wait(err, remote_->logon_delay_ms_)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  // The limit is tested after the logon delay and under the same lock as the count below, so two
  // sessions cannot both take the last place. With a limit of 2, the third is refused with the
  // configured code and text.
  if (remote_->max_connections_ > 0 && remote_->connections_ >= remote_->max_connections_)
    return FailLocked(err, remote_->refuse_code_, remote_->refuse_text_);
  ++remote_->connections_;
  remote_->peak_connections_ = std::max(remote_->peak_connections_, remote_->connections_);
  connected_ = true;
  home = "/";
  return true;
}

void TMemorySession::Disconnect() {
  // A second call, or one after a fault has dropped the connection, changes nothing, so the count
  // cannot fall twice for one session.
  if (!connected_.exchange(false)) return;
  TMemoryRemote::TLock lock(remote_->mu_);
  --remote_->connections_;
}

bool TMemorySession::List(const std::string& path, std::vector<TFtpDirItem>& items,
                          TNetError& err) {
  items.clear();
  const std::string norm = TMemoryRemote::Normalize(path);
  TRemoteFault cut;
  // Begin fills cut only when a fault matches, so ftpeOK afterwards means that there is none.
  cut.code = ftpeOK;
  if (!Begin(TRemoteOp::List, norm, err, "", &cut)) return false;
  int delay_ms = 0;
  {
    TMemoryRemote::TLock lock(remote_->mu_);
    const auto it = remote_->list_delay_ms_.find(norm);
    if (it != remote_->list_delay_ms_.end()) delay_ms = it->second;
  }
  if (delay_ms > 0 && !Wait(err, delay_ms)) return false;
  // A fault that lets no entries through fails here, after the delay but before the folder is
  // looked up.
  if (cut.code != ftpeOK && cut.after <= 0) return Hit(err, cut);
  const int64_t max_entries = host_.Settings().MaxListEntries;
  {
    TMemoryRemote::TLock lock(remote_->mu_);
    const TMemoryRemote::TNode* dir = remote_->Find(norm);
    if (!dir || !dir->folder) return FailLocked(err, ftpeNotFound, "No such folder: " + norm);
    const std::string prefix = Below(norm);
    for (auto it = remote_->tree_.upper_bound(prefix); it != remote_->tree_.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) break;
      // Deeper paths share the prefix but are not direct children: listing "/a" takes "/a/b" and
      // passes over "/a/b/c".
      if (it->first.find('/', prefix.size()) != std::string::npos) continue;
      if (cut.code != ftpeOK && int64_t(items.size()) >= cut.after) break;
      // Checked before an entry is added, so a limit of 3 accepts exactly three entries and fails
      // on the fourth. A negative limit means none. The cut above is tested first and wins when
      // both are reached together.
      if (max_entries >= 0 && int64_t(items.size()) >= max_entries) {
        items.clear();
        return FailLocked(err, ftpeTooManyEntries,
                          "The listing of " + norm + " holds more than " +
                              std::to_string(max_entries) + " entries");
      }
      const TMemoryRemote::TNode& n = it->second;
      TFtpDirItem item;
      item.Name = item.RawName = NameOf(it->first);
      item.Modified = n.modified;
      item.Size = n.folder ? 0 : int64_t(n.data.size());
      item.Type = n.folder ? fitFolder : fitFile;
      item.Permissions = PermissionText(n.permissions);
      items.push_back(std::move(item));
    }
  }
  // Strikes even when the folder held fewer entries than the cut allowed. The list is emptied so
  // that the caller cannot take a part for the whole.
  if (cut.code != ftpeOK) {
    items.clear();
    return Hit(err, cut);
  }
  return true;
}

bool TMemorySession::Get(const std::string& local, const std::string& remote, int64_t,
                         TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(remote);
  TRemoteFault cut;
  cut.code = ftpeOK;
  if (!Begin(TRemoteOp::Get, norm, err, "", &cut)) return false;
  if (cut.code != ftpeOK && cut.after <= 0) return Hit(err, cut);
  std::string data;
  {
    TMemoryRemote::TLock lock(remote_->mu_);
    const TMemoryRemote::TNode* n = remote_->Find(norm);
    if (!n || n->folder) return FailLocked(err, ftpeNotFound, "No such file: " + norm);
    // The content is copied so that the slow part of the transfer runs without the lock and later
    // changes to the tree do not reach it.
    data = n->data;
  }
  const TSessionSettings s = host_.Settings();
  const int64_t total = int64_t(data.size());
  // A local part no longer than the file is continued, as SFTP does.
  int64_t offset = 0;
  struct stat st;
  // lstat does not follow a symbolic link, so a link is never taken for a part to continue. A
  // local file longer than the remote one starts again from 0.
  if (s.Resume && lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= total)
    offset = st.st_size;
  host_.SetTransferRate(0);
  host_.Progress(offset, total);
  if (!Wait(err, remote_->transfer_delay_ms_)) return false;
  int64_t end = total;
  // The cut counts from the resume point. With 100 bytes in all, 40 already here and a cut after
  // 30, bytes 40 to 69 are written and the transfer then fails.
  if (cut.code != ftpeOK) end = std::min(total, offset + cut.after);
  int fd = OpenDownloadFile(s.LocalRoot, local, offset != 0);
  if (fd < 0) return Fail(err, ftpeLocalFile, "Cannot write " + local + ": " + strerror(errno));
  bool written = offset == 0 || lseek(fd, offset, SEEK_SET) == offset;
  // A write may take only part of the data, so the loop goes on from where it stopped. An
  // interrupted write is repeated before pos moves; any other failure clears written, which ends
  // the loop.
  for (int64_t pos = offset; written && pos < end;) {
    ssize_t w = ::write(fd, data.data() + pos, size_t(end - pos));
    if (w < 0 && errno == EINTR) continue;
    written = w > 0;
    pos += w;
  }
  // Some write errors are reported only on closing, so a failed close counts as a failed download.
  if (::close(fd) != 0) written = false;
  if (!written) return Fail(err, ftpeLocalFile, "Cannot write " + local + ": " + strerror(errno));
  host_.Progress(end, total);
  // The bytes already written stay on disk, where a later Get with Resume can continue them.
  if (cut.code != ftpeOK) return Hit(err, cut);
  return true;
}

bool TMemorySession::Put(const std::string& local, const std::string& remote, bool may_resume,
                         TSourceStamp& before, bool& stamped, TNetError& err) {
  stamped = false;
  const std::string norm = TMemoryRemote::Normalize(remote);
  TRemoteFault cut;
  cut.code = ftpeOK;
  if (!Begin(TRemoteOp::Put, norm, err, "", &cut)) return false;
  struct stat st;
  if (stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fail(err, ftpeLocalFile, "Not a file: " + local);
  // Taken before the content is read, so that a change to the file during the upload can be told
  // from the stamp. The stamped flag turns true only after the read has succeeded.
  before = SourceStampOf(st);
  if (cut.code != ftpeOK && cut.after <= 0) return Hit(err, cut);
  const TSessionSettings s = host_.Settings();
  int64_t offset = 0;
  {
    TMemoryRemote::TLock lock(remote_->mu_);
    const TMemoryRemote::TNode* parent = remote_->Find(ParentOf(norm));
    const TMemoryRemote::TNode* n = remote_->Find(norm);
    if (!parent || !parent->folder || (n && n->folder))
      return FailLocked(err, ftpeNotFound, "Cannot create " + norm);
    // Only a remote part no longer than the local file is continued; otherwise offset stays 0 and
    // the file is sent whole.
    if (s.Resume && may_resume && n && int64_t(n->data.size()) <= int64_t(st.st_size))
      offset = int64_t(n->data.size());
  }
  std::string data;
  if (!ReadLocal(local, offset, data))
    return Fail(err, ftpeLocalFile, "Cannot read " + local + ": " + strerror(errno));
  const int64_t total = offset + int64_t(data.size());
  host_.SetTransferRate(0);
  host_.Progress(offset, total);
  stamped = true;
  if (!Wait(err, remote_->transfer_delay_ms_)) return false;
  // Cuts only the new bytes. With 100 local bytes, 40 of them already there and a cut after 25,
  // the 60 read shrink to 25 and the remote file ends at 65. The min keeps resize from padding a
  // short file.
  if (cut.code != ftpeOK) data.resize(size_t(std::min<int64_t>(int64_t(data.size()), cut.after)));
  {
    TMemoryRemote::TLock lock(remote_->mu_);
    // Looked up again, because the lock was free during the wait and the earlier pointer may no
    // longer be valid.
    TMemoryRemote::TNode& n = remote_->tree_[norm];
    n.data = (offset > 0 ? n.data.substr(0, size_t(offset)) : std::string()) + data;
    n.modified = NowUTC();
  }
  host_.Progress(offset + int64_t(data.size()), total);
  if (cut.code != ftpeOK) return Hit(err, cut);
  return true;
}

bool TMemorySession::MakeDir(const std::string& path, TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::MakeDir, norm, err)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* parent = remote_->Find(ParentOf(norm));
  // The existing path is tested first, so making the root, or a folder where a file stands,
  // reports that it already exists and not that its parent is missing.
  int code = remote_->Find(norm)            ? ftpeAlreadyExists
             : (!parent || !parent->folder) ? ftpeNotFound
                                            : ftpeOK;
  if (code) return FailLocked(err, code, "Cannot make " + norm);
  remote_->tree_[norm] = TMemoryRemote::TNode{true, "", NowUTC(), 0755};
  return true;
}

bool TMemorySession::RemoveDir(const std::string& path, TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::RemoveDir, norm, err)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* n = remote_->Find(norm);
  // The root is refused even when empty, as the other operations rely on its entry.
  if (!n || !n->folder || norm == "/")
    return FailLocked(err, ftpeNotFound, "No such folder: " + norm);
  // A server removes only empty folders.
  if (remote_->HasChildren(norm)) return FailLocked(err, 550, norm + ": Directory not empty");
  remote_->tree_.erase(norm);
  return true;
}

bool TMemorySession::DeleteFile(const std::string& path, TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::DeleteFile, norm, err)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* n = remote_->Find(norm);
  if (!n || n->folder) return FailLocked(err, ftpeNotFound, "No such file: " + norm);
  remote_->tree_.erase(norm);
  return true;
}

bool TMemorySession::Rename(const std::string& old_path, const std::string& new_path,
                            TNetError& err) {
  const std::string from = TMemoryRemote::Normalize(old_path);
  const std::string to = TMemoryRemote::Normalize(new_path);
  if (!Begin(TRemoteOp::Rename, from, err, to)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* n = remote_->Find(from);
  const TMemoryRemote::TNode* target = remote_->Find(to);
  const TMemoryRemote::TNode* parent = remote_->Find(ParentOf(to));
  // Only a file may replace something, and only a file. A folder needs a free name. A missing
  // source gives ftpeNotFound; the other refusals give 550.
  if (!n || !parent || !parent->folder || (target && (target->folder || n->folder)))
    return FailLocked(err, n ? 550 : ftpeNotFound, "Cannot rename " + from + " to " + to);
  // A file over a file replaces it, as FTP servers do; a folder takes what
  // is below it along.
  std::map<std::string, TMemoryRemote::TNode> moved;
  const std::string prefix = Below(from);
  // The entries are taken out first and put back after the loop, so the walk cannot meet one it
  // has just renamed. From "/a" to "/b", "/a/x" keeps its "/x" and becomes "/b/x"; "/ab" does not
  // match the prefix and stays.
  for (auto it = remote_->tree_.begin(); it != remote_->tree_.end();) {
    if (it->first == from || it->first.compare(0, prefix.size(), prefix) == 0) {
      moved[to + it->first.substr(from.size())] = std::move(it->second);
      it = remote_->tree_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [p, node] : moved) remote_->tree_[p] = std::move(node);
  return true;
}

bool TMemorySession::CheckDir(const std::string& path, TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::CheckDir, norm, err)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* n = remote_->Find(norm);
  if (n && n->folder) return true;
  return FailLocked(err, ftpeNotFound, "Not a folder: " + norm);
}

bool TMemorySession::GetDate(const std::string& path, TRemoteStat& out, TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::GetDate, norm, err)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* n = remote_->Find(norm);
  if (!n) return FailLocked(err, ftpeNotFound, "No such file: " + norm);
  // A folder is marked as having no size, though Size is still set, to 0.
  out.HasSize = !n->folder;
  out.Size = int64_t(n->data.size());
  // The tree keeps a single time for each node, so it serves for both.
  out.Modified = out.Accessed = n->modified;
  out.Permissions = n->permissions & 07777;
  return true;
}

bool TMemorySession::SetAttributes(const std::string& path, const TFtpAttributes& attrs,
                                   TDateTime& modified_set, TNetError& err) {
  // Stays 0 unless a time is really stored, so the caller can tell from it whether the time was
  // set, also after a failure.
  modified_set = 0;
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::SetAttributes, norm, err)) return false;
  TMemoryRemote::TLock lock(remote_->mu_);
  auto it = remote_->tree_.find(norm);
  if (it == remote_->tree_.end()) return FailLocked(err, ftpeNotFound, "No such file: " + norm);
  TMemoryRemote::TNode& n = it->second;
  if (attrs.HasModified) n.modified = modified_set = attrs.Modified;
  if (attrs.HasPermissions) n.permissions = attrs.Permissions & 07777;
  // A smaller size cuts the content, and a larger one pads it with zero bytes.
  if (attrs.HasSize && !n.folder) n.data.resize(size_t(attrs.Size));
  return true;
}

bool TMemorySession::RemoteChecksum(int type, const std::string& path, std::string& out,
                                    TNetError& err) {
  const std::string norm = TMemoryRemote::Normalize(path);
  if (!Begin(TRemoteOp::Checksum, norm, err)) return false;
  // Only CRC-32 (XCRC) is offered, as on many FTP servers.
  if (type != 0) return Fail(err, ftpeNotSupported, "Only CRC-32 is offered");
  TMemoryRemote::TLock lock(remote_->mu_);
  const TMemoryRemote::TNode* n = remote_->Find(norm);
  if (!n || n->folder) return FailLocked(err, ftpeNotFound, "No such file: " + norm);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(n->data.data()), uInt(n->data.size()));
  char hex[16];
  // Eight upper-case digits with leading zeros, so the text always has the same length. The
  // content "123456789" gives CBF43926 and an empty file gives 00000000.
  std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(crc));
  out = hex;
  return true;
}

// ---------------------------------------------------------------------------

void UseMemoryRemote(TFTPSite& site) {
  // The memory session opens no socket, so this address and port are not dialled; they only
  // complete the site's settings.
  site.Address = "127.0.0.1";
  site.Port = 21;
  site.Anonymous = false;
  site.UserName = "tester";
  site.Password = "secret";
  site.Timeout = 10;
}

TMemoryRemoteInstall::TMemoryRemoteInstall(std::shared_ptr<TMemoryRemote> remote) {
  // The factory holds its own share of the remote, which keeps the tree alive while it is
  // installed. Each call makes a new session, and all of them work on that same tree.
  SetSessionFactory([remote](TSessionHost& host) -> std::unique_ptr<TRemoteSession> {
    return std::make_unique<TMemorySession>(host, remote);
  });
}

TMemoryRemoteInstall::~TMemoryRemoteInstall() {
  // Clears the factory without bringing back an earlier one, so installs must not be nested.
  SetSessionFactory(nullptr);
}

}  // namespace tw::test
