/*
 * Implements the change item of a run: two paths, the state of both sides at the last run and now,
 * and the action decided for them. TProfileNotify derives comparisons, progress and log text
 * through getters that its subclasses supply, so the logic is the same over either storage.
 * TProfileNotifyRealtime holds its values itself, the less used ones in a block allocated on the
 * first write that differs from the default. TProfileNotifyNormal holds an index to an entry in
 * the TFileInfoDB singleton, taken in the constructor and given back in the destructor. The
 * profile's comparison rule picks whether time, size or CRC counts.
 */
#include "engine/profile_notify.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "core/path_utils.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "core/str_utils.h"
#include "engine/assertion_error.h"
#include "engine/file_info_db.h"
#include "engine/remote_time.h"
#include "platform/locale_text.h"
#include "platform/paths.h"

namespace tw {

namespace {

const char* const kUnit = "Libs\\ProfileNotify";

// The float-to-text form the comparison has always used: 15 significant
// digits, so values that differ below that precision count as equal.
std::string FloatText(double v) {
  // For a value such as 45000.5, five digits stand before the point, so ten decimals take part in
  // a comparison.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// Doubles inner quotes, so the end of a quoted name stays recognizable: it's becomes 'it''s'.
std::string Quoted(const std::string& s) {
  return "'" + ReplaceAll(s, "'", "''") + "'";
}

std::string DateTimeText(TDateTime utc) {
  return DateTimeToStr(UTCToLocal(utc));
}

// An item without a profile is compared by file time.
TComparisonRule RuleOf(const TProfile* p) {
  return p ? p->ComparisonRule : crFileTime;
}

}  // namespace

TProfileNotify::TProfileNotify(TProfileNotifyOwner* owner) : FileQueue(owner) {}

TProfileNotify::~TProfileNotify() = default;

std::string TProfileNotify::ProfileName() const {
  const TProfile* p = Profile();
  return p ? p->Name : std::string();
}

std::string TProfileNotify::KindText() const {
  return ResText(GetIsDirectory() ? "Folder" : "File");
}

std::string TProfileNotify::LocalName() const {
  return ExtractFileName(GetLocalPath());
}

// Keeps the folder and replaces the last part. The name is appended directly, which relies on
// ExtractFilePath leaving the separator at the end of the folder.
void TProfileNotify::SetLocalName(const std::string& name) {
  const std::string folder = ExtractFilePath(GetLocalPath());
  if (folder.empty()) throw EAssertionFailed("Local path has no folder part", kUnit);
  SetLocalPath(folder + name);
}

std::string TProfileNotify::RemoteName() const {
  return ExtractRemoteName(GetRemotePath());
}

// Cuts after the last separator of either kind: "/site/a.txt" with the name "b.txt" becomes
// "/site/b.txt". An empty name changes nothing, so the item cannot end up pointing at its folder.
void TProfileNotify::SetRemoteName(const std::string& name) {
  if (name.empty()) return;
  std::string path = GetRemotePath();
  const size_t pos = path.find_last_of("\\/");
  path = pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
  SetRemotePath(IncludeTrailingSlash(path) + name);
}

bool TProfileNotify::IsTempFile() const {
  return SameText(ExtractFileExt(LocalName()), kBufferFileExt);
}

// Trailing slashes are dropped from both halves, so a folder has one key whether or not its path
// was stored with a slash.
std::string TProfileNotify::Key() const {
  // Both sides tell case apart: "A.txt" and "a.txt" are two items.
  return ExcludeTrailingSlash(GetLocalPath()) + "<>" + ExcludeTrailingSlash(GetRemotePathFTP());
}

// A modified time of -1.0 marks an absent side. Under fast sync the time from the last run also
// counts as existence, because the current one may not have been listed.
bool TProfileNotify::RemoteExists() const {
  if (GetRemoteModified() != -1.0) return true;
  const TProfile* p = Profile();
  return p && p->SyncMethod.FastSync && GetLastRemoteModified() != -1.0;
}

int32_t TProfileNotify::FailedCount() const {
  return FileQueue ? FileQueue->GetFailedCount(this) : 0;
}

// Progress from 0 to 100 for most actions: 50 bytes copied of 200 give 25. The value is not
// capped, so a source that grew during the copy can push it past 100.
int32_t TProfileNotify::Percent() const {
  const uint32_t action = GetAction();
  // A deletion has no bytes to count; it is done when the side's time has become -1.0.
  if (action & AC_DELETE_LOCAL) return GetLocalModified() == -1.0 ? 100 : 0;
  if (action & AC_DELETE_REMOTE) return GetRemoteModified() == -1.0 ? 100 : 0;
  const int64_t copied = GetBytesCopied();
  if (copied < 0) return 0;
  if (IsToLocal()) {
    const int64_t size = GetRemoteSize();
    if (size > 0) return static_cast<int32_t>(copied * 100 / size);
    // An empty source would divide by zero, so the copy counts as done as soon as the target has a
    // time.
    return GetLocalModified() == -1.0 ? 0 : 100;
  }
  if (IsToRemote()) {
    const int64_t size = GetLocalSize();
    if (size > 0) return static_cast<int32_t>(copied * 100 / size);
    return GetRemoteModified() == -1.0 ? 0 : 100;
  }
  // These actions have no partial progress: they are done when the copied count equals the local
  // size.
  if (action & (AC_MARK_UNCHANGED | AC_RENAME_REMOTE)) return copied == GetLocalSize() ? 100 : 0;
  return 0;
}

// Compares the local side with its own state at the last run, not with the remote side; LocalNewer
// does the latter.
bool TProfileNotify::LocalChanged() const {
  switch (RuleOf(Profile())) {
    case crFileSize:
      return GetLastLocalSize() != GetLocalSize();
    case crFileCRC:
      return GetLastLocalCRC() != GetLocalCRC();
    default:
      // Comparing the texts rather than the doubles keeps rounding in the last bits from reporting
      // a change.
      return !SameText(FloatText(GetLastLocalModified()), FloatText(GetLocalModified()));
  }
}

bool TProfileNotify::RemoteChanged() const {
  bool result;
  switch (RuleOf(Profile())) {
    case crFileSize:
      result = GetLastRemoteSize() != GetRemoteSize();
      break;
    case crFileCRC:
      result = GetLastRemoteCRC() != GetRemoteCRC();
      break;
    default: {
      const TDateTime last = GetLastRemoteModified();
      const TDateTime now = GetRemoteModified();
      // A listing to the minute or the day cannot tell the second the last
      // run read back after its upload; only a change of the unit counts.
      // An absent time (-1) or a folder's (0) is compared exactly.
      const int32_t precision = GetRemoteTimePrecision();
      if (precision > 1 && last > 0 && now > 0)
        result = !SameTimeUnit(last, now, precision);
      else
        result = !SameText(FloatText(last), FloatText(now));
    }
  }
  TDebug* debug = TDebug::GetInstance();
  // The texts are built in debug mode only, as this runs for many files. The result is logged as
  // -1 for true and 0 for false.
  if (debug->DebugMode()) {
    const TDateTime last = GetLastRemoteModified();
    const TDateTime now = GetRemoteModified();
    debug->Output("GetRemoteChanged, file=" + GetRemotePath());
    debug->Output(std::string("GetRemoteChanged, result=") + (result ? "-1" : "0"));
    debug->Output("LastRemoteModified=" + FloatText(last) + ", RemoteModified=" + FloatText(now));
    debug->Output("LastRemoteModified=" + DateTimeText(last) +
                  ", RemoteModified=" + DateTimeText(now));
  }
  return result;
}

// Sizes and checksums have no older or newer. Under those rules this and RemoteNewer both return
// true when the sides differ, as with 10 and 12 bytes, so one being true does not rule out the
// other.
bool TProfileNotify::LocalNewer() const {
  switch (RuleOf(Profile())) {
    case crFileTime:
      return GetLocalModified() > GetRemoteModified();
    case crFileSize:
      return GetLocalSize() != GetRemoteSize();
    case crFileCRC:
      return GetLocalCRC() != GetRemoteCRC();
  }
  return false;
}

bool TProfileNotify::RemoteNewer() const {
  switch (RuleOf(Profile())) {
    case crFileTime:
      return GetRemoteModified() > GetLocalModified();
    case crFileSize:
      return GetLocalSize() != GetRemoteSize();
    case crFileCRC:
      return GetLocalCRC() != GetRemoteCRC();
  }
  // Reached only when the rule holds a value outside the three cases.
  throw EAssertionFailed("Unknown comparison rule", kUnit);
}

// Under the time rule the size is compared instead, since the times may differ for equal contents.
// Equal sizes are a hint, not proof.
bool TProfileNotify::PossibleSame() const {
  switch (RuleOf(Profile())) {
    case crFileTime:
    case crFileSize:
      return GetLocalSize() == GetRemoteSize();
    case crFileCRC:
      return GetLocalCRC() == GetRemoteCRC();
  }
  throw EAssertionFailed("Unknown comparison rule", kUnit);
}

// Picks the one path that stands for the item in the log. A conflict resolved as upload or
// download names the side that is written. Adds, updates and deletions on the local side name the
// local path; for the rest the profile's sync method decides, and a missing profile counts as
// updating the remote side.
std::string TProfileNotify::FullPath() const {
  const uint32_t action = GetAction();
  if (action & AC_CONFLICT) {
    if (action & CA_UPLOAD) return GetRemotePath();
    if (action & CA_DOWNLOAD) return GetLocalPath();
  }
  if (action & (AC_ADD_LOCAL | AC_UPDATE_LOCAL | AC_DELETE_LOCAL)) return GetLocalPath();
  const TProfile* p = Profile();
  switch (p ? p->SyncMethod.Value : smvUpdateRemote) {
    case smvUpdateLocal:
    case smvUpdateLocalDelete:
    case smvBiSync:
      return GetLocalPath();
    default:
      return GetRemotePath();
  }
}

// Strips the root of the first profile folder that contains the path. With the root "/data",
// "/data/x/a.txt" gives "/x/a.txt", the leading separator included, and the root itself gives an
// empty text. Outside all folders the bare name is returned.
std::string TProfileNotify::RelativeLocalPath() const {
  const TProfile* p = Profile();
  const std::string local = GetLocalPath();
  if (p && p->Folders) {
    for (const auto& folder : p->Folders->Items) {
      const std::string root = ExcludeTrailingSlash(folder->RealLocalPath());
      // substr throws when the start lies past the end, so the start is limited to the length of
      // the path.
      if (IsSameOrSubPath(root, local)) return local.substr(std::min(root.size(), local.size()));
    }
  }
  return LocalName();
}

// An action can carry several flags, so the order of the tests decides the text. A conflict with
// no resolution flag falls through to the tests below.
std::string TProfileNotify::ActionDesc() const {
  const uint32_t action = GetAction();
  if (action == AC_NONE) return ResText("AC_NONE");
  if (action & AC_MARK_UNCHANGED) return ResText("AC_MARK_UNCHANGED");
  if (action & AC_CONFLICT) {
    if (action & CA_SKIP) return ResText("CA_SKIP");
    if (action & CA_UPLOAD) return ResText("CA_UPLOAD");
    if (action & CA_DOWNLOAD) return ResText("CA_DOWNLOAD");
  }
  if (action & AC_SKIP) return ResText("AC_SKIP");
  static const std::pair<uint32_t, const char*> kOrder[] = {
      {AC_ADD_LOCAL, "AC_ADD_LOCAL"},       {AC_ADD_REMOTE, "AC_ADD_REMOTE"},
      {AC_UPDATE_LOCAL, "AC_UPDATE_LOCAL"}, {AC_UPDATE_REMOTE, "AC_UPDATE_REMOTE"},
      {AC_DELETE_LOCAL, "AC_DELETE_LOCAL"}, {AC_DELETE_REMOTE, "AC_DELETE_REMOTE"}};
  // The first flag found in table order wins, and the kind of the item is appended.
  for (const auto& [flag, key] : kOrder)
    if (action & flag) return ResText(key) + " " + KindText();
  return KindText();
}

std::string TProfileNotify::ActionSummary() const {
  return ActionDesc() + " - " + ErrorMessage() + "\r\n\r\nLocal Path\r\n" + GetLocalPath() +
         "\r\n\r\nRemote Path\r\n" + GetRemotePath();
}

// Skips are tested first, so a skipped item keeps the skip color even if it also carries an add,
// update or delete flag. The last value covers what is left, such as unresolved conflicts and
// renames.
uint32_t TProfileNotify::Color() const {
  const uint32_t action = GetAction();
  if (action & (AC_SKIP | CA_SKIP)) return 0x808080;
  if (action & (AC_ADD_LOCAL | AC_ADD_REMOTE)) return 0xFF0000;
  if (action & (AC_UPDATE_LOCAL | AC_UPDATE_REMOTE)) return 0x008000;
  if (action & (AC_DELETE_LOCAL | AC_DELETE_REMOTE)) return 0x0000FF;
  return 0x000080;
}

// Raises the count of the item itself and of its ancestors up to the root: a file two folders deep
// raises three counts. Set the action first, since it decides whether the item counts, and call
// once per item, since a second call adds again.
void TProfileNotify::UpdateParentValidCount(int32_t /*val*/) {
  const uint32_t kCounted = AC_ADD_LOCAL | AC_ADD_REMOTE | AC_UPDATE_LOCAL | AC_UPDATE_REMOTE |
                            AC_DELETE_LOCAL | AC_DELETE_REMOTE | AC_MARK_UNCHANGED;
  if (!FileQueue || !(GetAction() & kCounted)) return;
  for (const TProfileNotify* n = this; n; n = n->Parent) FileQueue->IncValidChildCount(n);
}

// With do_mark false this just answers whether the item could be marked. Under fast sync after the
// first run the sides are taken as equal without a comparison, unless the CRC rule applies.
bool TProfileNotify::TryMarkAsUnchanged(bool do_mark) {
  const TProfile* p = Profile();
  bool equal;
  if (RuleOf(p) == crFileCRC)
    equal = GetLocalCRC() == GetRemoteCRC();
  else if (p && p->SyncMethod.FastSync && !(FileQueue && FileQueue->IsFirstRun()))
    equal = true;
  else
    equal = GetLocalSize() == GetRemoteSize();
  if (!equal || !(GetAction() & (AC_UPDATE_LOCAL | AC_UPDATE_REMOTE))) return false;
  // This replaces the update flag, so a second call returns false.
  if (do_mark) SetAction(AC_MARK_UNCHANGED);
  return true;
}

// Fills the log format for a finished item. It is not const because it may record the finish time.
std::string TProfileNotify::GetDescription(const std::string& format) {
  std::string result = FailedCount() < 1 ? std::string("OK") : "Failed - " + ErrorMessage();
  const std::string full_path = FullPath();
  if (TDebug::GetInstance()->DebugMode()) {
    result = DateTimeText(GetFinishedTime()) + " [" + ActionDesc() + "] [" +
             FloatText(GetLastLocalModified()) + ", " + FloatText(GetLocalModified()) + "|" +
             FloatText(GetLastRemoteModified()) + ", " + FloatText(GetRemoteModified()) + "]  " +
             result + "\t" + full_path;
  }
  // An item that never recorded its end is logged with the time of logging.
  if (DateTimeText(GetFinishedTime()) == DateTimeText(0)) SetFinishedTime(NowUTC());

  // The folder keeps its separator, so %DIR%%FILENAME% gives back the whole path: "/a/b.txt"
  // splits into "/a/" and "b.txt". Without a separator the folder is empty.
  const size_t cut = full_path.find_last_of("\\/");
  const std::string dir = cut == std::string::npos ? std::string() : full_path.substr(0, cut + 1);
  const std::string file = cut == std::string::npos ? full_path : full_path.substr(cut + 1);
  // Built after the finish time is settled, because %TIME% reads it here.
  const std::pair<const char*, std::string> kTokens[] = {
      {"%TIME%", DateTimeText(GetFinishedTime())},
      {"%ACTION%", ActionDesc()},
      {"%RESULT%", result},
      {"%TAB%", "\t"},
      {"%DIR%", dir},
      {"%FILENAME%", file}};
  // One pass over the format: names and messages that happen to contain a
  // placeholder are inserted as they are, never expanded again.
  std::string out;
  out.reserve(format.size() + full_path.size() + 64);
  for (size_t i = 0; i < format.size();) {
    bool replaced = false;
    if (format[i] == '%') {
      for (const auto& [token, value] : kTokens) {
        const size_t len = std::strlen(token);
        // Near the end of the format compare sees a shorter piece, which cannot equal the token,
        // so nothing is read past the end.
        if (format.compare(i, len, token) == 0) {
          out += value;
          i += len;
          replaced = true;
          break;
        }
      }
    }
    // A percent sign that starts no known token is copied as it is, so "100%" survives.
    if (!replaced) out += format[i++];
  }
  if (GetBlockCopied() > 0)
    out += " (Block level transfer copied " + FormatSize(GetBlockCopied()) + " of " +
           FormatSize(BytesToCopy()) + ")";
  return out;
}

// Both limits are exclusive: 1536 is shown as 1.5 KB/s, while 1024 or less gives an empty text.
std::string TProfileNotify::TransferRateText() const {
  const double rate = GetTransferRate();
  if (rate > 1048576) return FormatNumber(rate / 1048576, 1, false) + " MB/s";
  if (rate > 1024) return FormatNumber(rate / 1024, 1, false) + " KB/s";
  return std::string();
}

// The action is compared as a whole value here, not flag by flag, so a combined action gets no
// action label.
std::string TProfileNotify::GetRealtimeDesc() const {
  const uint32_t action = GetAction();
  const std::string kind = KindText();
  const std::string tail =
      Quoted(GetLocalPath()) + " -> " + Quoted(GetRemotePath()) + "\t[" + ProfileName() + "]";
  std::string text;
  if (action == AC_ADD_REMOTE)
    text = "[" + ResText("AC_ADD_REMOTE") + " " + kind + "] ";
  else if (action == AC_UPDATE_REMOTE)
    text = "[" + ResText("AC_UPDATE_REMOTE") + " " + kind + "] ";
  text += ErrorMessage().empty() ? tail : ErrorMessage() + tail;
  // A deletion discards the text built so far and names the remote path alone, as there is no
  // transfer to describe.
  if (action == AC_DELETE_REMOTE) {
    text = "[" + ResText("AC_DELETE_REMOTE") + " " + kind + "] ";
    if (GetErrorCode() != 0) text += "[" + ErrorMessage() + "] ";
    text += Quoted(GetRemotePath());
  }
  if (GetBlockCopied() > 0)
    text += " (Block level transfer copied " + FormatSize(GetBlockCopied()) + " of " +
            FormatSize(BytesToCopy()) + ")";
  return text;
}

// At 0 the line has no number, at 25 it begins with "(25%)", and from 100 on the empty text says
// there is nothing left to show.
std::string TProfileNotify::GetRealtimeProgress() const {
  const int32_t percent = Percent();
  const std::string name = Quoted(LocalName());
  if (percent == 0) return ResText("Uploading") + " " + name;
  if (percent >= 100) return std::string();
  return "(" + std::to_string(percent) + "%) " + ResText("Uploading") + " " + name;
}

// --- TProfileNotifyRealtime ---

namespace {
// The values a field reports until it is set. Storage and getters both use them, so an item
// without a cold block reads the same as one with a fresh block.
constexpr TFileInfoEntry kNewEntry = TFileInfoEntry::Defaults();
}  // namespace

// Members start at the defaults, so creating the block to store one field does not change what the
// others report.
struct TProfileNotifyRealtime::TCold {
#define TW_NOTIFY_MEMBER(T, N) T N = kNewEntry.N;
  TW_NOTIFY_COLD_FIELDS(TW_NOTIFY_MEMBER)
#undef TW_NOTIFY_MEMBER
  std::string ErrorMessage;
  std::string FileNameOld;
};

// Each expansion ends in a comma, so an initializer has to follow the list; local_len_ takes that
// place.
#define TW_NOTIFY_INIT(T, N) N##_(kNewEntry.N),
TProfileNotifyRealtime::TProfileNotifyRealtime(TProfileNotifyOwner* owner)
    : TProfileNotify(owner), TW_NOTIFY_HOT_FIELDS(TW_NOTIFY_INIT) local_len_(0) {}
#undef TW_NOTIFY_INIT

// Defined here because destroying the unique_ptr needs the complete TCold.
TProfileNotifyRealtime::~TProfileNotifyRealtime() = default;

// A run holds one of these per file; growing past 136 bytes moves every item
// of a million-file run into the next allocator size class.
static_assert(sizeof(TProfileNotifyRealtime) <= 136);

// For writers. Getters test cold_ themselves, so reading does not allocate.
TProfileNotifyRealtime::TCold& TProfileNotifyRealtime::Cold() {
  if (!cold_) cold_ = std::make_unique<TCold>();
  return *cold_;
}

// Writing a default to an item without a block is skipped, which saves the allocation. Once the
// block exists the default must be written too, or the old value would remain.
#define TW_NOTIFY_DEFINE(T, N)                   \
  T TProfileNotifyRealtime::Get##N() const {     \
    return cold_ ? cold_->N : kNewEntry.N;       \
  }                                              \
  void TProfileNotifyRealtime::Set##N(T v) {     \
    if (cold_ || v != kNewEntry.N) Cold().N = v; \
  }
TW_NOTIFY_COLD_FIELDS(TW_NOTIFY_DEFINE)
#undef TW_NOTIFY_DEFINE

void TProfileNotifyRealtime::StorePaths(std::string_view local, std::string_view remote) {
  // The new block is filled before the old one is released, so a failed allocation leaves the
  // paths and lengths as they were.
  std::unique_ptr<char[]> block;
  if (!local.empty() || !remote.empty()) {
    // Both paths share one allocation without terminators: "/a/x" and "/rem/x" take 4 + 6 bytes,
    // and the remote path starts at offset 4. The lengths are the only boundary, so they must
    // change together with the block.
    block = std::make_unique<char[]>(local.size() + remote.size());
    std::memcpy(block.get(), local.data(), local.size());
    std::memcpy(block.get() + local.size(), remote.data(), remote.size());
  }
  paths_ = std::move(block);
  local_len_ = static_cast<uint32_t>(local.size());
  remote_len_ = static_cast<uint32_t>(remote.size());
}

std::string TProfileNotifyRealtime::GetLocalPath() const {
  return local_len_ ? std::string(paths_.get(), local_len_) : std::string();
}

std::string TProfileNotifyRealtime::GetRemotePath() const {
  return remote_len_ ? std::string(paths_.get() + local_len_, remote_len_) : std::string();
}

void TProfileNotifyRealtime::SetLocalPath(const std::string& path) {
  // GetRemotePath returns a copy that lives until the call ends, so the view passed on stays valid
  // while the block is replaced.
  StorePaths(path, GetRemotePath());
}

void TProfileNotifyRealtime::SetRemotePath(const std::string& path) {
  StorePaths(GetLocalPath(), path);
}

const std::string& TProfileNotifyRealtime::ErrorMessage() const {
  // The return type is a reference, so an item without a block needs a string that outlives the
  // call.
  static const std::string kEmpty;
  return cold_ ? cold_->ErrorMessage : kEmpty;
}

void TProfileNotifyRealtime::SetErrorMessage(const std::string& msg) {
  // Clearing the message empties the text but keeps the block, which may hold other fields.
  if (cold_ || !msg.empty()) Cold().ErrorMessage = msg;
}

const std::string& TProfileNotifyRealtime::FileNameOld() const {
  static const std::string kEmpty;
  return cold_ ? cold_->FileNameOld : kEmpty;
}

void TProfileNotifyRealtime::SetFileNameOld(const std::string& name) {
  if (cold_ || !name.empty()) Cold().FileNameOld = name;
}

// Only a rename is worded differently. The old name is joined to the parent of the new path:
// "/r/new.txt" with the old name "old.txt" is shown as '/r/old.txt' -> '/r/new.txt'. This fits
// renames within one folder.
std::string TProfileNotifyRealtime::GetRealtimeDesc() const {
  if (GetAction() != AC_RENAME_REMOTE) return TProfileNotify::GetRealtimeDesc();
  const std::string remote = GetRemotePath();
  const std::string old_path = IncludeTrailingSlash(ExtractRemoteParent(remote)) + FileNameOld();
  return "[" + ResText("RENAME_REMOTE") + " " + KindText() + "] " + Quoted(old_path) + " -> " +
         Quoted(remote) + "\t[" + ProfileName() + "]";
}

// --- TProfileNotifyNormal ---

TProfileNotifyNormal::TProfileNotifyNormal(TProfileNotifyOwner* owner)
    : TProfileNotify(owner), DBIndex(TFileInfoDB::Instance().NewEntry()) {}

// Gives back the entry taken in the constructor; DBIndex must not be used afterwards.
TProfileNotifyNormal::~TProfileNotifyNormal() {
  TFileInfoDB::Instance().RemoveEntry(DBIndex);
}

// The database finds a field by its byte offset, which carries no type, so T in the field list
// must match the member's type in TFileInfoEntry.
#define TW_NOTIFY_DEFINE(T, N)                                                        \
  T TProfileNotifyNormal::Get##N() const {                                            \
    return TFileInfoDB::Instance().GetValue<T>(DBIndex, offsetof(TFileInfoEntry, N)); \
  }                                                                                   \
  void TProfileNotifyNormal::Set##N(T v) {                                            \
    TFileInfoDB::Instance().SetValue<T>(DBIndex, offsetof(TFileInfoEntry, N), v);     \
  }
TW_NOTIFY_FIELDS(TW_NOTIFY_DEFINE)
#undef TW_NOTIFY_DEFINE

const std::string& TProfileNotifyNormal::ErrorMessage() const {
  static const std::string kEmpty;
  return error_message_ ? *error_message_ : kEmpty;
}

void TProfileNotifyNormal::SetErrorMessage(const std::string& msg) {
  // An empty message frees the string, so an item without an error costs just the pointer.
  if (msg.empty())
    error_message_.reset();
  else if (error_message_)
    *error_message_ = msg;
  else
    error_message_ = std::make_unique<std::string>(msg);
}

std::string TProfileNotifyNormal::GetLocalPath() const {
  return TFileInfoDB::Instance().GetLocalPath(DBIndex);
}

std::string TProfileNotifyNormal::GetRemotePath() const {
  return TFileInfoDB::Instance().GetRemotePath(DBIndex);
}

void TProfileNotifyNormal::SetLocalPath(const std::string& path) {
  TFileInfoDB::Instance().SetLocalPath(DBIndex, path);
}

void TProfileNotifyNormal::SetRemotePath(const std::string& path) {
  TFileInfoDB::Instance().SetRemotePath(DBIndex, path);
}

}  // namespace tw
