// Listing of both sides of a run: the root pairs, the local walk and the
// chain of remote listing events. Both sides are walked breadth first through
// the folder buffer; every file or folder that passes the filters becomes one
// change item in the file queue, and a remote entry whose local counterpart
// was listed merges into that item.
#include <locale.h>
#include <sys/stat.h>
#include <wctype.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "core/debug.h"
#include "core/filters.h"
#include "core/mask.h"
#include "core/path_utils.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "engine/sync_log.h"
#include "net/ftp_client.h"
#include "net/ftp_list_parser.h"
#include "net/net_errors.h"
#include "platform/dir_search.h"
#include "platform/event_loop.h"
#include "platform/file_info.h"
#include "platform/paths.h"

namespace tw {

namespace {

constexpr const char* kFastListExt = ".ferrow_dirlist";
constexpr int kRootRetryDelayMs = 1500;
// The component's code for a folder that is there but cannot be listed as
// asked; retrying would only repeat the answer.
constexpr int kNoRetryCode = 40550;
// How far ahead of the folder applied next the connections may list, per
// connection: results that come back early wait in memory for their turn.
constexpr size_t kListingWindowPerConnection = 32;

bool HasWildcard(const std::string& s) {
  return s.find_first_of("*?") != std::string::npos;
}

std::string LastComponent(const std::string& path) {
  return ExtractFileName(ExcludeTrailingPathDelimiter(path));
}

// Whole-name case mapping beyond A to Z needs the character tables of a
// UTF-8 locale; the C locale would leave "é" alone.
std::string MapCase(const std::string& name, bool upper) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return upper ? UpperCase(name) : LowerCase(name);
  const std::u16string wide = Utf8ToUtf16(name);
  std::u32string chars;
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    }
    chars.push_back(c);
  }
  std::u16string out;
  for (char32_t c : chars) {
    const auto w = static_cast<wint_t>(c);
    c = static_cast<char32_t>(upper ? towupper_l(w, utf8) : towlower_l(w, utf8));
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return Utf16ToUtf8(out);
}

std::string ApplyConversion(const std::string& name, TNameConversion conversion) {
  switch (conversion) {
    case ncCapitalize:
      return CapitalizeWords(name);
    case ncLowercase:
      return MapCase(name, false);
    case ncUppercase:
      return MapCase(name, true);
    default:
      return name;
  }
}

std::string JoinLocal(const std::string& folder, const std::string& name) {
  return IncludeTrailingPathDelimiter(folder) + name;
}

std::string JoinRemote(const std::string& folder, const std::string& name) {
  return IncludeTrailingSlash(folder) + name;
}

bool DeletesFolders(TSyncMethodValue m) {
  return m == smvUpdateRemoteDelete || m == smvUpdateLocalDelete || m == smvBiSync;
}

// A server's name may hold control characters or bytes that are no UTF-8
// (a Latin-1 name on a server without UTF-8); the log shows those as \xNN.
std::string EscapeEntryName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const size_t len = c < 0x80         ? 1
                       : (c >> 5) == 6  ? 2
                       : (c >> 4) == 14 ? 3
                       : (c >> 3) == 30 ? 4
                                        : 0;
    bool ok = len > 0 && i + len <= name.size();
    for (size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80;
    // C1 controls (U+0080 to U+009F) are control characters as well.
    const bool control =
        c < 0x20 || c == 0x7F ||
        (ok && len == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0);
    if (!ok || control) {
      const size_t n = ok ? len : 1;
      for (size_t k = 0; k < n; ++k) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(name[i + k]));
        out += buf;
      }
      i += n;
      continue;
    }
    out.append(name, i, len);
    i += len;
  }
  return out;
}

// The run's error for a listing past one of the profile's limits.
std::string TooManyEntriesText(const std::string& what, const char* key, int32_t limit) {
  return "Listing stopped: " + what + " (the limit " + key + " of the profile is " +
         std::to_string(limit) + "); the run changed nothing";
}

// Dot names are hidden on both sides, so that a profile that leaves hidden
// files out leaves out the server's as well.
bool IsHiddenName(const std::string& name) {
  return !name.empty() && name[0] == '.';
}

// Inflates a zlib stream (RFC 1950) from one file into another.
bool InflateFile(const std::string& from, const std::string& to, std::string& error) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) {
    error = "cannot open " + from;
    return false;
  }
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    error = "cannot create " + to;
    return false;
  }
  z_stream zs{};
  inflateInit(&zs);
  unsigned char inbuf[65536];
  unsigned char outbuf[65536];
  int rc = Z_OK;
  bool ok = true;
  while (rc != Z_STREAM_END && ok) {
    zs.avail_in = static_cast<uInt>(std::fread(inbuf, 1, sizeof inbuf, in));
    if (zs.avail_in == 0) {
      error = "the compressed list ends early";
      ok = false;
      break;
    }
    zs.next_in = inbuf;
    while (zs.avail_in > 0 && rc != Z_STREAM_END) {
      zs.avail_out = sizeof outbuf;
      zs.next_out = outbuf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        error = std::string("inflate failed: ") + (zs.msg ? zs.msg : "unknown");
        ok = false;
        break;
      }
      const size_t have = sizeof outbuf - zs.avail_out;
      if (std::fwrite(outbuf, 1, have, out) != have) {
        error = "cannot write " + to;
        ok = false;
        break;
      }
    }
  }
  inflateEnd(&zs);
  std::fclose(in);
  if (std::fclose(out) != 0 && ok) {
    error = "cannot write " + to;
    ok = false;
  }
  return ok;
}

// Reads UTF-16 LE text with CR LF line ends one line at a time, so that the
// list of a large tree never has to sit in memory at once.
class TUtf16LineReader {
 public:
  explicit TUtf16LineReader(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~TUtf16LineReader() {
    if (f_) std::fclose(f_);
  }
  TUtf16LineReader(const TUtf16LineReader&) = delete;
  TUtf16LineReader& operator=(const TUtf16LineReader&) = delete;

  bool IsOpen() const { return f_ != nullptr; }
  // A line ran past kMaxUnits; its rest was passed over.
  bool TooLong() const { return too_long_; }
  // One line of a tree's list names one entry; anything longer is no list.
  static constexpr size_t kMaxUnits = 32768;

  // False at the end of the data.
  bool Next(std::string& line) {
    std::u16string units;
    for (;;) {
      char16_t c;
      if (!Get(c)) {
        if (units.empty()) return false;
        break;
      }
      if (first_) {
        first_ = false;
        if (c == 0xFEFF) continue;
      }
      if (c == u'\n') break;
      if (units.size() < kMaxUnits)
        units.push_back(c);
      else
        too_long_ = true;
    }
    if (!units.empty() && units.back() == u'\r') units.pop_back();
    line = Utf16ToUtf8(units);
    return true;
  }

 private:
  bool Get(char16_t& c) {
    if (pos_ + 1 >= len_) {
      // Keep an odd byte left over from the last block.
      size_t keep = len_ - pos_;
      if (keep) buf_[0] = buf_[pos_];
      len_ = keep + std::fread(buf_ + keep, 1, sizeof buf_ - keep, f_);
      pos_ = 0;
      if (len_ < 2) return false;
    }
    c = static_cast<char16_t>(static_cast<unsigned char>(buf_[pos_]) |
                              (static_cast<unsigned char>(buf_[pos_ + 1]) << 8));
    pos_ += 2;
    return true;
  }

  std::FILE* f_;
  char buf_[65536];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool first_ = true;
  bool too_long_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// Items and root pairs.

TProfileNotify* TProfileRun::NewItem() {
  if (Profile().SavingMemory) return new TProfileNotifyNormal(file_queue_.get());
  return new TProfileNotifyRealtime(file_queue_.get());
}

void TProfileRun::BuildRootFolders() {
  local_root_queue_.clear();
  remote_root_queue_.clear();
  if (Profile().Folders) {
    for (const auto& folder : Profile().Folders->Items) {
      for (const TFolderPair& pair :
           ExpandFolderNumbers(folder->RealLocalPath(), folder->RealRemotePath()))
        SplitRootMasks(pair.first, pair.second);
    }
  }
  FillGroups();
}

void TProfileRun::SplitRootMasks(const std::string& local, const std::string& remote) {
  const std::string local_last = LastComponent(local);
  const std::string remote_last = ExtractRemoteName(remote);
  if (HasWildcard(local_last)) {
    const std::string parent = ExtractFilePath(ExcludeTrailingPathDelimiter(local));
    for (const std::string& mask : SplitString(local_last, ";")) {
      if (mask.empty()) continue;
      for (const std::string& name : FindFiles(parent, "*", true)) {
        if (!DirectoryExists(parent + name) || !MatchesFilterMask(name, mask)) continue;
        AddRootPair(parent + name, JoinRemote(remote, name));
      }
    }
    return;
  }
  if (HasWildcard(remote_last)) {
    const std::string remote_parent = ExtractRemoteParent(ExcludeTrailingSlash(remote));
    for (const std::string& mask : SplitString(remote_last, ";")) {
      if (mask.empty()) continue;
      for (const std::string& name : FindFiles(local, "*", true)) {
        if (!DirectoryExists(JoinLocal(local, name)) || !MatchesFilterMask(name, mask)) continue;
        AddRootPair(JoinLocal(local, name), JoinRemote(remote_parent, name));
      }
    }
    return;
  }
  AddRootPair(local, remote);
}

void TProfileRun::AddRootPair(const std::string& local_in, const std::string& remote_in) {
  const std::string local = ExcludeTrailingPathDelimiter(local_in);
  const std::string remote = ExcludeTrailingSlash(remote_in);
  for (const TProfileNotify* root : remote_root_queue_)
    if (root->GetLocalPath() == local && root->GetRemotePath() == remote) return;
  std::unique_ptr<TProfileNotify> item(NewItem());
  item->SetLocalPath(local);
  item->SetRemotePath(remote);
  item->SetIsDirectory(true);
  item->SetLocalModified(DirectoryExists(local) ? 0 : -1);
  TProfileNotify* root = FileQueue().AddLocal(std::move(item));
  local_root_queue_.push_back(root);
  remote_root_queue_.push_back(root);
}

void TProfileRun::FillGroups() {
  local_group_.clear();
  remote_group_.clear();
  for (const TProfileNotify* a : local_root_queue_) {
    bool shares_remote = false, shares_local = false;
    for (const TProfileNotify* b : local_root_queue_) {
      if (a == b) continue;
      if (a->GetRemotePath() == b->GetRemotePath()) shares_remote = true;
      if (a->GetLocalPath() == b->GetLocalPath()) shares_local = true;
    }
    if (shares_remote) local_group_.push_back(a->GetLocalPath());
    if (shares_local) remote_group_.push_back(a->GetRemotePath());
  }
}

// ---------------------------------------------------------------------------
// Name conversion.

// Each conversion names the copy that a transfer writes: the upload
// conversion the server's copy of a local file, the download conversion the
// local copy of a server file. The source keeps its name, because a file
// system that tells case apart would not find it under another one.
void TProfileRun::ConvertName(TProfileNotify* item) {
  if (!item || item->IsRootDirectory()) return;
  if (item->LocalExists()) {
    const std::string name = item->RemoteName();
    const std::string converted = ConvertUploadName(name);
    if (converted != name) item->SetRemoteName(converted);
  } else {
    const std::string name = item->LocalName();
    const std::string converted = ConvertDownloadName(name);
    if (converted != name) item->SetLocalName(converted);
  }
}

std::string TProfileRun::ConvertUploadName(const std::string& name) const {
  const TPostActionRenameFile* slot = Profile().PostRenameRemote.get();
  return ApplyConversion(name, slot ? slot->EffectiveConversion() : ncNone);
}

std::string TProfileRun::ConvertDownloadName(const std::string& name) const {
  const TPostActionRenameFile* slot = Profile().PostRenameLocal.get();
  return ApplyConversion(name, slot ? slot->EffectiveConversion() : ncNone);
}

// ---------------------------------------------------------------------------
// Local side.

void TProfileRun::ListLocal() {
  if (local_root_queue_.empty() && Profile().SyncMethod.Value == smvUpdateRemote) {
    RecordRunError(esLocalRootNotExists, ResText("NoProfileFolder"));
    SetState(psEndPreview);
    return;
  }
  SetState(psBeginListLocal);
  folder_buffer_.clear();
  try {
    while (!PollCancel() && !local_root_queue_.empty()) {
      folder_buffer_.push_back(local_root_queue_.front());
      local_root_queue_.pop_front();
      while (!PollCancel() && !folder_buffer_.empty()) {
        TProfileNotify* folder = folder_buffer_.front();
        folder_buffer_.pop_front();
        ListLocalFolder(folder);
      }
    }
  } catch (const EListingError& e) {
    folder_buffer_.clear();
    ErrorState.NewError(esLocalListingFailed, e.what());
    LastErrorMessage = e.what();
    Log().AddError(e.what());
    SetState(psStopped);
    return;
  }
  States.Exclude(psBeginListLocal);
  SetState(psEndListLocal);
  if (Cancelled()) SetState(psStopped);
}

void TProfileRun::ListLocalFolder(TProfileNotify* folder) {
  WriteActivity();
  const std::string path = folder->GetLocalPath();
  TDirSearch search;
  if (!search.Open(LongPath(path))) {
    const std::string reason = std::strerror(errno);
    if (DirectoryExists(path)) {
      Profile().Exclude->RuntimeExclusion.push_back(path);
      Log().AddError("Runtime exclusion. Reason=Unable to list local folder, " + reason +
                     ". Path=" + path);
    }
    if (OnFileAdd) OnFileAdd(nullptr);
    return;
  }
  folder->SetLocalModified(0);
  struct stat self {};
  if (stat(LongPath(path).c_str(), &self) == 0)
    walked_local_folders_.emplace(static_cast<uint64_t>(self.st_dev),
                                  static_cast<uint64_t>(self.st_ino));
  std::string name;
  TFileInfo info;
  int64_t in_folder = 0;
  while (!PollCancel()) {
    const TDirSearch::TResult r = search.Next(name, info);
    if (r == TDirSearch::drEnd) break;
    if (r == TDirSearch::drError) throw EListingError(path);
    CountLocalEntry(path, ++in_folder);
    if (!Trim(name).empty()) AddLocalEntry(folder, name, info);
  }
  search.Close();
  if (OnFileAdd) OnFileAdd(nullptr);
}

void TProfileRun::CountLocalEntry(const std::string& path, int64_t in_folder) {
  const TProfile& p = Profile();
  ++entries_listed_;
  if (p.MaxEntriesPerFolder > 0 && in_folder > p.MaxEntriesPerFolder)
    throw EListingError(TooManyEntriesText("the local folder " + path + " holds more than " +
                                               std::to_string(p.MaxEntriesPerFolder) + " entries",
                                           "MaxEntriesPerFolder", p.MaxEntriesPerFolder));
  if (p.MaxEntriesPerRun > 0 && entries_listed_ > p.MaxEntriesPerRun)
    throw EListingError(TooManyEntriesText("the run listed more than " +
                                               std::to_string(p.MaxEntriesPerRun) +
                                               " entries, the last in " + path,
                                           "MaxEntriesPerRun", p.MaxEntriesPerRun));
}

void TProfileRun::AddLocalEntry(TProfileNotify* folder, const std::string& name,
                                const TFileInfo& info) {
  const TProfile& p = Profile();
  TExclude& exclude = *p.Exclude;
  const bool sub_dirs = !p.Folders || p.Folders->IncludingSubDirs;
  const std::string local = JoinLocal(folder->GetLocalPath(), name);
  // A link is remembered like a filtered entry: its path must not look
  // absent, or the server's copy would be deleted or downloaded through it.
  if (info.is_link && SkipsLocalLink(folder, local)) {
    NoteFilteredLocal(folder, local, true);
    return;
  }
  std::unique_ptr<TProfileNotify> item(NewItem());
  item->Parent = folder;
  item->SetLocalPath(local);
  item->SetRemotePath(JoinRemote(folder->GetRemotePath(), name));
  item->SetLocalModified(FileTimeToDateTime(info.modified, info.created));
  item->SetLocalSize(info.size);
  item->SetIsDirectory(info.is_dir);
  const bool dir = info.is_dir;
  if (dir && !sub_dirs) return;
  if (!dir && !p.Include->IsIncluded(local)) {
    NoteFilteredLocal(folder, local, false);
    return;
  }
  // These filters read what only this side knows (attributes, size, time):
  // the server's entry of the same path would pass them.
  if (exclude.IsExcludedAttributes(info.attr) || (!dir && exclude.IsExcludedSize(info.size)) ||
      exclude.IsLocalTimeExcluded(item->Key(), dir, item->GetLocalModified(), info.modified,
                                  info.created)) {
    NoteFilteredLocal(folder, local, true);
    return;
  }
  if (exclude.IsExcluded(local)) {
    NoteFilteredLocal(folder, local, false);
    return;
  }
  TProfileNotify* added = FileQueue().AddLocal(std::move(item));
  if (dir) folder_buffer_.push_back(added);
  ++LocalFileNumber;
}

void TProfileRun::NoteFilteredLocal(TProfileNotify* folder, const std::string& local_path,
                                    bool remember) {
  if (remember) filtered_local_paths_.insert(local_path);
  // What is left out still lies in the folder, which therefore is not empty.
  if (DeletesFolders(Profile().SyncMethod.Value)) CountExcludedSubItem(folder);
}

bool TProfileRun::SkipsLocalLink(TProfileNotify* folder, const std::string& local) {
  auto skip = [&] {
    Log().AddError("Symbolic link skipped: " + local);
    return true;
  };
  if (!Profile().FollowLinksInsideRoot) return skip();
  // Both sides resolved, so that a root reached through a link of its own
  // still contains what lies below it.
  const std::string real_root = RealPathOf(LongPath(LocalRootOf(folder)));
  const std::string target = RealPathOf(LongPath(local));
  if (real_root.empty() || target.empty()) return skip();
  const std::string prefix = IncludeTrailingPathDelimiter(real_root);
  if (target != real_root && target.compare(0, prefix.size(), prefix) != 0) return skip();
  struct stat st {};
  if (stat(target.c_str(), &st) != 0) return skip();
  if (S_ISDIR(st.st_mode) &&
      !walked_local_folders_
           .emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino))
           .second)
    return skip();
  return false;
}

std::string LocalRootOf(const TProfileNotify* item) {
  while (item->Parent && !item->IsRootDirectory()) item = item->Parent;
  return item->IsRootDirectory() ? item->GetLocalPath() : std::string();
}

// A download alone walks no local folder, so its links are met here.
bool TProfileRun::DownloadMeetsSkippedLink(TProfileNotify* folder, const std::string& local) {
  return Profile().SyncMethod.Value == smvUpdateLocal && IsSymbolicLink(LongPath(local)) &&
         SkipsLocalLink(folder, local);
}

// ---------------------------------------------------------------------------
// Remote side.

void TProfileRun::StartRemoteListing() {
  const TProfile& p = Profile();
  ftp_client_->FTPHome = ftp_client_->CurrentDirectory();
  const std::string home = ftp_client_->FTPHome.empty() ? std::string("/") : ftp_client_->FTPHome;
  // The local walk ran before the home was known, so the items below a
  // root still carry the macro too; their keys must match the server's
  // entries.
  for (const auto& item : FileQueue().Items) {
    const std::string path = item->GetRemotePath();
    if (path.find("%FTPHOME%") == std::string::npos) continue;
    item->SetRemotePath(ExcludeTrailingSlash(CollapseSlashes(ReplaceAll(path, "%FTPHOME%", home))));
  }
  FileQueue().AddLocalToHashtable();
  IndexConvertedNames();

  if (p.SyncMethod.Value == smvUpdateRemote && p.SyncMethod.FastSync && !IsFirstRun() &&
      !p.MarkAsUnchanged) {
    // The connection was needed only to learn the FTP home; a worker
    // takes it over.
    EndRemoteScan();
    return;
  }

  ExpandRemoteMasks();
  if (Stopped()) return;
  check_stage_ = csListRemoteDir;
  if (remote_root_queue_.empty()) {
    FileQueue().Clear();
    RecordRunError(esRemoteListingFailed,
                   ResFormat("NoProfileFolder", {p.FTPSite.Address, ftp_client_->LastErrorMsg()}));
    SetState(psEndPreview);
    return;
  }
  SetState(psBeginListRemote);
  folder_buffer_.clear();
  taken_folders_.clear();
  primary_folder_ = nullptr;
  folder_buffer_.push_back(remote_root_queue_.front());
  remote_root_queue_.pop_front();
  ListWaitingFolders();
}

void TProfileRun::ExpandRemoteMasks() {
  const TProfile& p = Profile();
  if (!p.Folders) return;
  check_stage_ = csExpandRemoteFolders;
  const std::string home = ftp_client_->FTPHome.empty() ? std::string("/") : ftp_client_->FTPHome;
  for (const auto& folder : p.Folders->Items) {
    const std::string remote = ExcludeTrailingSlash(
        CollapseSlashes(ReplaceAll(folder->RealRemotePath(), "%FTPHOME%", home)));
    const std::string last = ExtractRemoteName(remote);
    if (!HasWildcard(last)) continue;
    const std::string parent = ExtractRemoteParent(remote);
    const std::string local = ExcludeTrailingPathDelimiter(folder->RealLocalPath());
    SetListParams();
    if (parent.empty() || !ftp_client_->ListDirInPlace(parent)) {
      if (ftp_client_->LastErrorCode() == ftpeTooManyEntries) {
        StopForTooManyEntries(ftp_client_->LastErrorMsg());
        return;
      }
      DebugLog("Expanding remote masks, unable to list " + parent + ": " +
               ftp_client_->LastErrorMsg());
      continue;
    }
    const TStringList masks = SplitString(last, ";");
    const std::vector<TFtpDirItem> entries = ftp_client_->DirItems();
    entries_listed_ += static_cast<int64_t>(entries.size());
    for (const TFtpDirItem& e : entries) {
      if (PollCancel()) break;
      if (e.Name == "." || e.Name == ".." || e.Type != fitFolder) continue;
      for (const std::string& mask : masks) {
        if (mask.empty() || !MatchesFilterMask(e.Name, mask)) continue;
        const std::string local_path = JoinLocal(local, e.Name);
        if (p.SyncMethod.Value == smvUpdateRemote && !DirectoryExists(local_path)) continue;
        AddRootPair(local_path, JoinRemote(parent, e.Name));
      }
    }
  }
}

void TProfileRun::SetListParams() {
  if (ftp_client_) SetListParams(*ftp_client_, list_limit_is_run_);
}

void TProfileRun::SetListParams(TFTPClient& client, bool& run_limit) {
  client.SetListParam(Profile().ListParam);
  client.SetListLimit(NextListLimit(run_limit));
}

int64_t TProfileRun::NextListLimit(bool& run_limit) const {
  const TProfile& p = Profile();
  int64_t limit = p.MaxEntriesPerFolder > 0 ? p.MaxEntriesPerFolder : -1;
  run_limit = false;
  if (p.MaxEntriesPerRun > 0) {
    // What the run may still read; the component then stops a listing
    // that would take the run past its limit while it comes in.
    const int64_t left = std::max<int64_t>(0, p.MaxEntriesPerRun - entries_listed_);
    if (limit < 0 || left < limit) {
      limit = left;
      run_limit = true;
    }
  }
  return limit;
}

void TProfileRun::StopForTooManyEntries(const std::string& text) {
  const TProfile& p = Profile();
  const std::string path =
      folder_buffer_.empty() ? std::string() : folder_buffer_.front()->GetRemotePath();
  RecordRunError(
      esRemoteListingFailed,
      list_limit_is_run_
          ? TooManyEntriesText("the run listed more than " + std::to_string(p.MaxEntriesPerRun) +
                                   " entries, the last in " + path + " on the server",
                               "MaxEntriesPerRun", p.MaxEntriesPerRun)
          : TooManyEntriesText(text, "MaxEntriesPerFolder", p.MaxEntriesPerFolder));
  SetState(psEndPreview);
  ftp_client_->Disconnect(false);
}

bool TProfileRun::PrimaryFree() const {
  return ftp_client_ && ftp_client_->IsConnected() && !primary_folder_ && !processing_;
}

void TProfileRun::ListWaitingFolders() {
  if (folder_buffer_.empty() || Stopped() || Cancelled() || States.Contains(psEndPreview)) return;
  TProfileNotify* head = folder_buffer_.front();
  // A root is listed alone and on the scan's own connection: a failure of
  // it is judged by asking that connection again, and a fast list covers
  // its whole tree.
  if (head->IsRootDirectory()) {
    if (!taken_folders_.count(head) && PrimaryFree()) ListOnPrimary(head);
    return;
  }
  auto free_lister = [this]() -> TLister* {
    for (const auto& l : listers_)
      if (l->logged_on && !l->dead && !l->folder) return l.get();
    return nullptr;
  };
  const size_t window = kListingWindowPerConnection * (listers_.size() + 1);
  for (size_t i = 0; i < folder_buffer_.size() && i < window; ++i) {
    TProfileNotify* folder = folder_buffer_[i];
    if (taken_folders_.count(folder)) continue;
    if (PrimaryFree())
      ListOnPrimary(folder);
    else if (TLister* lister = free_lister())
      ListOnLister(*lister, folder);
    else
      break;
  }
  // Another log-on pays only while folders keep waiting for a connection.
  // Without an event loop the events of several connections would arrive
  // on threads of their own, at once.
  if (!TEventLoop::Current() || taken_folders_.size() >= folder_buffer_.size()) return;
  const size_t waiting = folder_buffer_.size() - taken_folders_.size();
  size_t alive = 0, logging_on = 0;
  for (const auto& l : listers_) {
    if (l->dead) continue;
    ++alive;
    if (!l->logged_on) ++logging_on;
  }
  const size_t wanted = static_cast<size_t>(std::max(Profile().ThreadNumber, 1));
  while (!listers_refused_ && alive + 1 < wanted && waiting >= 2 + 2 * logging_on &&
         AnotherListerPays(waiting, alive + 1)) {
    StartLister();
    ++alive;
    ++logging_on;
  }
}

void TProfileRun::TimeLogOn(std::chrono::steady_clock::time_point since) {
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - since;
  logon_ms_ += (took.count() - logon_ms_) / ++logons_timed_;
}

void TProfileRun::TimeListing(std::chrono::steady_clock::time_point since) {
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - since;
  list_ms_ += (took.count() - list_ms_) / ++lists_timed_;
}

bool TProfileRun::AnotherListerPays(size_t waiting, size_t connections) const {
  // Below this a log-on costs less than the noise in measuring it, and
  // another connection is always worth having.
  constexpr double kCheapLogOnMs = 10;
  if (logons_timed_ == 0 || lists_timed_ == 0 || logon_ms_ < kCheapLogOnMs) return true;
  // The new connection lists nothing until it is logged on, and each one
  // costs the server a session: it pays when the folders waiting would
  // keep the connections there are busy for well over a log-on. A small
  // tree is then listed on one connection, where opening more only slowed
  // the server down.
  return static_cast<double>(waiting) * list_ms_ >
         2.0 * logon_ms_ * static_cast<double>(connections);
}

void TProfileRun::ListOnPrimary(TProfileNotify* folder) {
  primary_folder_ = folder;
  primary_list_since_ = std::chrono::steady_clock::now();
  TTakenFolder& taken = taken_folders_[folder];
  SetListParams(*ftp_client_, taken.run_limit);
  list_limit_is_run_ = taken.run_limit;
  // A fast list covers a whole tree, so it is asked for roots only; their
  // sub-folders never reach the buffer.
  if (Profile().FTPSite.FastList && folder->IsRootDirectory()) {
    static std::mt19937 rng(std::random_device{}());
    fast_list_id_ = std::to_string(std::uniform_int_distribution<int>(10000, 99999)(rng));
    check_stage_ = csDownloadFilelist;
    const std::string local = JoinLocal(folder->GetLocalPath(), fast_list_id_ + kFastListExt);
    const std::string remote = JoinRemote(folder->GetRemotePathFTP(), fast_list_id_ + kFastListExt);
    if (!ftp_client_->DownloadWithoutTimeout(local, remote))
      DebugLog("Fast list download did not start: " + ftp_client_->LastErrorMsg());
    return;
  }
  check_stage_ = csListRemoteDir;
  if (!ftp_client_->ListDir(folder->GetRemotePathFTP()))
    DebugLog("Folder listing did not start: " + folder->GetRemotePathFTP() + ", " +
             ftp_client_->LastErrorMsg());
}

void TProfileRun::ListOnLister(TLister& lister, TProfileNotify* folder) {
  TTakenFolder& taken = taken_folders_[folder];
  SetListParams(*lister.client, taken.run_limit);
  lister.folder = folder;
  lister.since = std::chrono::steady_clock::now();
  if (lister.client->ListDir(folder->GetRemotePathFTP())) return;
  // The folder waits for another connection; this one is not asked again.
  DebugLog("Folder listing did not start: " + folder->GetRemotePathFTP() + ", " +
           lister.client->LastErrorMsg());
  lister.folder = nullptr;
  lister.dead = true;
  taken_folders_.erase(folder);
}

void TProfileRun::StartLister() {
  auto owned = std::make_unique<TLister>();
  TLister* lister = owned.get();
  lister->client = tw::NewFTPClient(m_profile);
  lister->client->OnConnected = [this, lister](int code, const std::string& text) {
    Guarded([&] {
      if (code != 0) DebugLog("Further listing connection not logged on: " + text);
      OnListerConnected(*lister, code);
    });
  };
  lister->client->OnDone = [this, lister](int code, const std::string& text) {
    Guarded([&] { OnListerDone(*lister, code, text); });
  };
  // A listing under way when the connection goes ends with its error.
  lister->client->OnDisconnected = [lister] { lister->dead = true; };
  listers_.push_back(std::move(owned));
  lister->since = std::chrono::steady_clock::now();
  lister->client->Connect();
}

void TProfileRun::OnListerConnected(TLister& lister, int code) {
  if (code != 0) {
    // A server that takes fewer connections than the profile asks for
    // refuses the further ones; the scan goes on with those it has.
    lister.dead = true;
    listers_refused_ = true;
    return;
  }
  lister.logged_on = true;
  TimeLogOn(lister.since);
  ListWaitingFolders();
}

void TProfileRun::OnListerDone(TLister& lister, int code, const std::string& text) {
  WriteActivity();
  TListingResult result;
  result.folder = lister.folder;
  lister.folder = nullptr;
  if (code == 0) TimeListing(lister.since);
  result.code = code;
  result.text = text;
  if (code == 0) result.entries = lister.client->DirItems();
  // A broken connection is not asked again; the scan's own one, which
  // reconnects, and the others take over.
  if (!lister.client->IsConnected()) lister.dead = true;
  if (!result.folder) {
    DebugLog("Listing result of a further connection without a folder");
    return;
  }
  DeliverListing(std::move(result));
}

void TProfileRun::DeliverListing(TListingResult result) {
  if (!result.folder) {
    ApplyListing(result);
    return;
  }
  const auto it = taken_folders_.find(result.folder);
  if (it == taken_folders_.end()) {
    DebugLog("Listing result of a folder not asked for: " + result.folder->GetRemotePath());
    return;
  }
  result.run_limit = it->second.run_limit;
  it->second.result = std::move(result);
  it->second.done = true;
  ApplyHeadIfDone();
}

void TProfileRun::ApplyHeadIfDone() {
  // Applying a result advances the buffer, which comes back here; the loop
  // that runs already takes the next head.
  if (applying_) return;
  applying_ = true;
  while (!folder_buffer_.empty() && !Stopped()) {
    const auto it = taken_folders_.find(folder_buffer_.front());
    if (it == taken_folders_.end() || !it->second.done) break;
    const TListingResult result = std::move(it->second.result);
    taken_folders_.erase(it);
    ApplyListing(result);
  }
  applying_ = false;
  ListWaitingFolders();
}

bool TProfileRun::MatchStopCode(int code, const std::string& text) const {
  if (code == 0 || Profile().StopSyncCodes.empty()) return false;
  const std::string code_text = std::to_string(code);
  for (const std::string& part : SplitString(Profile().StopSyncCodes, ";")) {
    const std::string entry = Trim(part);
    // An empty entry (a trailing ";") would match an error without text.
    if (entry.empty()) continue;
    if (SameText(entry, code_text) || SameText(entry, text)) return true;
  }
  return false;
}

void TProfileRun::OnListingDone(int code, const std::string& text) {
  WriteActivity();
  TListingResult result;
  result.folder = primary_folder_;
  primary_folder_ = nullptr;
  if (code == 0) TimeListing(primary_list_since_);
  result.code = code;
  result.text = text;
  result.fast_list = check_stage_ == csDownloadFilelist || check_stage_ == csProcessingFileList;
  if (code == 0 && !result.fast_list) result.entries = ftp_client_->DirItems();
  DeliverListing(std::move(result));
}

// Every folder's listing result, whoever fetched it, enters the run here.
void TProfileRun::ApplyListing(const TListingResult& result) {
  list_limit_is_run_ = result.run_limit;
  if (result.fast_list && result.code != 0 && result.folder)
    DeleteFile(JoinLocal(result.folder->GetLocalPath(), fast_list_id_ + kFastListExt));
  if (ListingEndsScan(result)) return;
  if (!result.folder) {
    // A success with nothing being listed cannot belong to this scan.
    DebugLog("Listing result without a folder being listed");
    return;
  }
  if (result.code == 0)
    MergeListing(result);
  else if (result.folder->IsRootDirectory())
    OnRootListingFailed(result);
  else
    OnFolderListingFailed(result);
}

bool TProfileRun::ListingEndsScan(const TListingResult& result) {
  const int code = result.code;
  const std::string& text = result.text;
  if (code != 0 && MatchStopCode(code, text)) {
    const std::string path = result.folder ? result.folder->GetRemotePath() : std::string();
    Log().AddError("Stop code matched: unable to list remote root folder: " + path + ", " + text);
    const std::string msg =
        "Stop code matched: unable to list remote folder: " + path + ", " + text;
    LastErrorMessage = msg;
    ErrorState.NewError(esRemoteListingFailed, msg);
    SetState(psEndPreview);
    ftp_client_->Disconnect();
    return true;
  }
  if (PollCancel()) {
    ftp_client_->Disconnect(false);
    return true;
  }
  // Reading on, or retrying, would only bring the same flood again.
  if (code == ftpeTooManyEntries) {
    StopForTooManyEntries(text);
    return true;
  }
  if (code != 0 && !result.folder) {
    RecordRunError(esConnectionFailed, ResFormat("UnableConn", {Profile().FTPSite.Address, text}));
    CheckingLog("OnDone: m_dirbuffer.Count = 0, err=" + text);
    ftp_client_->Disconnect();
    return true;
  }
  return false;
}

bool TProfileRun::RetryListing(const TListingResult& result, int32_t retries, int delay_ms) {
  char line[64];
  std::snprintf(line, sizeof line, "Retry list remote folder (%d times): ", ScanRetryTimes);
  DebugLog(line + result.folder->GetRemotePath() + ", reason: " + result.text);
  ++ScanRetryTimes;
  if (ScanRetryTimes > retries) return false;
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  // The head waits for the first connection that is free; the scan's own
  // one, when it is gone, reconnects through its disconnected event.
  if (!ftp_client_->IsConnected()) check_stage_ = csListRemoteDirRetry;
  ListWaitingFolders();
  return true;
}

void TProfileRun::OnRootListingFailed(const TListingResult& result) {
  const TProfile& p = Profile();
  // A root that cannot be listed is not proven to be there. The upload
  // methods and a first two-way run create it; every other method would
  // read it as an empty server folder: the download method with deletion
  // would delete every local file under it, two-way sync would once the
  // snapshot knows the files, and a plain download would report success
  // for a run that fetched nothing.
  const TSyncMethodValue method = p.SyncMethod.Value;
  const bool may_create = !(method == smvUpdateLocal || method == smvUpdateLocalDelete ||
                            (method == smvBiSync && !IsFirstRun()));
  // Asking again for a root the server called missing only delays the run
  // that is about to create it.
  const bool retry = result.code != kNoRetryCode && !(may_create && result.code == ftpeNotFound);
  if (retry && RetryListing(result, p.MaxRetryTimes - 1, kRootRetryDelayMs)) return;
  ScanRetryTimes = 0;
  if (RootListingBrokeOff(result) || !may_create) {
    RecordRunError(esRemoteRootNotExists,
                   ResFormat("NoRemoteFolder", {result.folder->GetRemotePath(), result.text}));
    SetState(psEndPreview);
    return;
  }
  AdvanceFolderBuffer();
}

bool TProfileRun::RootListingBrokeOff(const TListingResult& result) {
  // A root whose listing broke off exists; reading it as empty would send
  // every file again and hide the failure. A server's refusal (a reply
  // code) leaves it unproven, which upload methods may create: an
  // upload-only drop folder refuses to be listed.
  if (result.code < ftpeConnectFailed) return false;
  if (result.code != ftpeListingIncomplete) return true;
  // Servers answer for a missing folder in the form of an incomplete
  // listing too (vsftpd): only one the server shows as a folder broke off.
  return ftp_client_ && ftp_client_->IsConnected() &&
         ftp_client_->FolderExistsInPlace(result.folder->GetRemotePathFTP());
}

void TProfileRun::OnFolderListingFailed(const TListingResult& result) {
  // A listing with a line that cannot be read comes back the same on every
  // try.
  if (result.code != ftpeListingIncomplete && RetryListing(result, Profile().MaxRetryTimes, 0))
    return;
  ScanRetryTimes = 0;
  const std::string ftp_path = result.folder->GetRemotePathFTP();
  Profile().Exclude->RuntimeExclusion.push_back(ftp_path);
  if (!SameText(result.text, "Permission denied - User disabled access of sub-folders"))
    Log().AddError("Runtime exclusion. Reason=" + result.text + ". Path=" + ftp_path);
  AdvanceFolderBuffer();
}

void TProfileRun::MergeListing(const TListingResult& result) {
  TProfileNotify* folder = result.folder;
  ScanRetryTimes = 0;
  processing_ = true;
  folder->SetRemoteModified(0);
  if (result.fast_list) {
    check_stage_ = csProcessingFileList;
    ReadFastList(folder);
  } else {
    const size_t count = result.entries.size();
    entries_listed_ += static_cast<int64_t>(count);
    // Listings under way at once were each bounded by what the run had
    // left when they were asked for; together they may pass it.
    const int64_t run_max = Profile().MaxEntriesPerRun;
    if (run_max > 0 && entries_listed_ > run_max) {
      processing_ = false;
      list_limit_is_run_ = true;
      StopForTooManyEntries(std::string());
      return;
    }
    if (OnDirListed) OnDirListed(static_cast<int32_t>(count), folder->GetRemotePath());
    ReadListing(folder, result.entries);
    if (OnFileAdd) OnFileAdd(nullptr);
  }
  if (Stopped() || PollCancel()) {
    // The cancellation or the error ends the scan through the disconnected
    // event.
    processing_ = false;
    if (!Stopped()) ftp_client_->Disconnect(false);
    return;
  }
  AdvanceFolderBuffer();
}

void TProfileRun::AdvanceFolderBuffer() {
  processing_ = false;
  // A fast list is over; a reconnect under way keeps its stage.
  if (check_stage_ == csDownloadFilelist || check_stage_ == csProcessingFileList)
    check_stage_ = csListRemoteDir;
  if (!folder_buffer_.empty()) folder_buffer_.pop_front();
  if (folder_buffer_.empty() && !remote_root_queue_.empty()) {
    folder_buffer_.push_back(remote_root_queue_.front());
    remote_root_queue_.pop_front();
  }
  if (folder_buffer_.empty()) {
    EndRemoteListing();
    return;
  }
  ApplyHeadIfDone();
}

void TProfileRun::EndRemoteListing() {
  ExcludeCollidedItems();
  AddLocalLeftovers();
  States.Exclude(psBeginListRemote);
  SetState(psEndListRemote);
  if (Profile().FTPSite.VerifySupported() && Profile().ComparisonRule == crFileCRC) {
    StartRemoteChecksums();
  } else {
    CheckingLog("[Listing completed]");
    // The connections stay logged on for the queue's workers.
    EndRemoteScan();
  }
}

namespace {

bool TakesPart(const TFtpDirItem& e, bool sub_dirs) {
  if (e.Name == "." || e.Name == "..") return false;
  if (e.Type == fitFolder && !sub_dirs) return false;
  if (e.Type == fitSkipped || e.Type == fitLink) return false;
  return !Trim(e.Name).empty();
}

}  // namespace

std::unordered_set<std::string> TProfileRun::FindNameCollisions(
    TProfileNotify* folder, const std::vector<TFtpDirItem>& entries) {
  const TProfile& p = Profile();
  const bool sub_dirs = !p.Folders || p.Folders->IncludingSubDirs;
  // Ordered, so that the log names the collisions in a stable order.
  std::map<std::string, std::vector<const TFtpDirItem*>> by_local_name;
  for (const TFtpDirItem& e : entries) {
    if (PollCancel()) return {};
    if (TakesPart(e, sub_dirs)) by_local_name[ConvertDownloadName(e.Name)].push_back(&e);
  }
  std::unordered_set<std::string> collided;
  const std::string local = folder->GetLocalPath();
  for (const auto& [local_name, group] : by_local_name) {
    if (group.size() < 2) continue;
    std::string names;
    for (const TFtpDirItem* e : group) {
      collided.insert(e->Name);
      collided_local_paths_.push_back(JoinLocal(local, e->Name));
      names += (names.empty() ? "\"" : ", \"") +
               EscapeEntryName(e->RawName.empty() ? e->Name : e->RawName) + "\"";
    }
    collided_local_paths_.push_back(JoinLocal(local, local_name));
    Log().AddError("Name collision: " + names + " in " + folder->GetRemotePath() +
                   " map to one local name, " + EscapeEntryName(local_name) +
                   "; none of them is synchronised");
  }
  return collided;
}

void TProfileRun::ExcludeCollidedItems() {
  if (collided_local_paths_.empty() && skipped_remote_links_.empty()) return;
  auto left_out = [](const std::string& path, const TStringList& paths) {
    for (const std::string& out : paths) {
      const std::string below = IncludeTrailingPathDelimiter(out);
      if (path == out || path.compare(0, below.size(), below) == 0) return true;
    }
    return false;
  };
  for (const auto& item : FileQueue().Items) {
    const std::string path = item->GetLocalPath();
    if (left_out(path, collided_local_paths_) || left_out(path, skipped_remote_links_))
      item->SetPriority(kExcludedPriority);
  }
}

void TProfileRun::SkipRemoteLink(TProfileNotify* folder, const TFtpDirItem& e) {
  // Whatever the link leads to, a folder above (a cycle) or one outside
  // the server folder, it is not part of what is synchronised. A broken
  // link has nothing to transfer and would fail on every run.
  const std::string remote = JoinRemote(folder->GetRemotePath(), e.Name);
  Log().AddError(std::string(e.LinkToFolder ? "Server folder link skipped: "
                                            : "Broken server link skipped: ") +
                 EscapeEntryName(remote));
  // Like a filtered entry: the path must not look absent on the server, or
  // a local entry of that name would be deleted, or sent through the link.
  skipped_remote_links_.push_back(JoinLocal(folder->GetLocalPath(), e.Name));
  if (DeletesFolders(Profile().SyncMethod.Value)) CountExcludedSubItem(folder);
  for (const TProfileNotify* n = folder; n; n = n->Parent) folders_with_skipped_links_.insert(n);
}

void TProfileRun::AddLocalLeftovers() {
  if (Profile().SyncMethod.Value != smvUpdateLocal) return;
  TFileQueue& queue = FileQueue();
  const size_t folders = queue.Items.size();
  for (size_t i = 0; i < folders; ++i) {
    TProfileNotify* folder = queue.Items[i].get();
    if (!folder->GetIsDirectory() || !folder->RemoteExists() || folder->IsExcluded()) continue;
    TDirSearch search;
    if (!search.Open(LongPath(folder->GetLocalPath()))) continue;
    std::string name;
    TFileInfo info;
    while (search.Next(name, info) == TDirSearch::drEntry) {
      if (info.is_dir || info.is_link || !SameText(ExtractFileExt(name), kBufferFileExt)) continue;
      std::unique_ptr<TProfileNotify> item(NewItem());
      item->Parent = folder;
      item->SetLocalPath(JoinLocal(folder->GetLocalPath(), name));
      item->SetRemotePath(JoinRemote(folder->GetRemotePath(), name));
      // The server's entry of that name already took the local values.
      if (queue.FindItem(item->Key())) continue;
      item->SetLocalModified(FileTimeToDateTime(info.modified, info.created));
      item->SetLocalSize(info.size);
      queue.AddRemote(std::move(item));
    }
  }
}

void TProfileRun::ReadListing(TProfileNotify* folder, const std::vector<TFtpDirItem>& entries) {
  const TProfile& p = Profile();
  const bool sub_dirs = !p.Folders || p.Folders->IncludingSubDirs;
  const std::string local = folder->GetLocalPath();
  const std::string remote = folder->GetRemotePath();
  const std::unordered_set<std::string> collided = FindNameCollisions(folder, entries);
  for (const TFtpDirItem& e : entries) {
    if (PollCancel()) break;
    if (e.Type == fitLink && !Trim(e.Name).empty()) {
      SkipRemoteLink(folder, e);
      continue;
    }
    if (!TakesPart(e, sub_dirs)) continue;
    if (!collided.empty() && collided.count(e.Name)) {
      // Neither copy can be written without losing the other; what stays on
      // the server keeps its folder from reading as empty.
      if (DeletesFolders(p.SyncMethod.Value)) CountExcludedSubItem(folder);
      continue;
    }
    std::unique_ptr<TProfileNotify> entry(NewItem());
    entry->Parent = folder;
    entry->SetLocalPath(JoinLocal(local, e.Name));
    entry->SetRemotePath(JoinRemote(remote, e.Name));
    entry->SetIsDirectory(e.Type == fitFolder);
    entry->SetRemoteModified(e.Type == fitFolder ? 0 : e.Modified);
    entry->SetRemoteTimePrecision(e.TimePrecision);
    entry->SetRemoteSize(static_cast<int64_t>(e.SizeHi()) * 4294967296LL + e.SizeLo());
    MergeRemoteEntry(folder, std::move(entry), false);
  }
}

void TProfileRun::ReadFastList(TProfileNotify* folder) {
  const std::string file = JoinLocal(folder->GetLocalPath(), fast_list_id_ + kFastListExt);
  if (!InflateFastList(folder, file)) return;
  fast_list_parents_.assign(2, nullptr);
  fast_list_parents_[1] = folder;
  const bool too_many = ReadFastListLines(folder, file);
  DeleteFile(file);
  fast_list_parents_.clear();
  if (too_many) {
    list_limit_is_run_ = true;
    StopForTooManyEntries(std::string());
  }
}

bool TProfileRun::InflateFastList(TProfileNotify* folder, const std::string& file) {
  const std::string inflated = file + ".out";
  std::string error;
  const bool ok = InflateFile(file, inflated, error);
  DeleteFile(file);
  if (!ok) {
    DeleteFile(inflated);
    // Nothing of the tree is known: leave it out rather than let its local
    // side read as deleted on the server.
    Profile().Exclude->RuntimeExclusion.push_back(folder->GetRemotePathFTP());
    Log().AddError("Runtime exclusion. Reason=Unable to read the fast list, " + error +
                   ". Path=" + folder->GetRemotePathFTP());
    return false;
  }
  RenameFile(inflated, file);
  return true;
}

bool TProfileRun::ReadFastListLines(TProfileNotify* folder, const std::string& file) {
  const TProfile& p = Profile();
  int32_t skip_depth = 0;  // content of a dropped folder
  TUtf16LineReader reader(file);
  std::string line;
  while (reader.IsOpen() && !PollCancel() && reader.Next(line)) {
    if (reader.TooLong()) {
      // What the line held is unknown, so the tree is not known in full.
      p.Exclude->RuntimeExclusion.push_back(folder->GetRemotePathFTP());
      Log().AddError("Runtime exclusion. Reason=A fast list line longer than " +
                     std::to_string(TUtf16LineReader::kMaxUnits) +
                     " characters. Path=" + folder->GetRemotePathFTP());
      break;
    }
    if (line.empty()) break;
    ++entries_listed_;
    if (p.MaxEntriesPerRun > 0 && entries_listed_ > p.MaxEntriesPerRun) return true;
    ReadFastListLine(line, skip_depth);
  }
  return false;
}

void TProfileRun::ReadFastListLine(const std::string& line, int32_t& skip_depth) {
  const TStringList fields = SplitString(line, "|");
  int32_t depth = 0;
  if (fields.size() < 5 || !TryStrToInt(fields[4], depth) || depth < 1) {
    DebugLog("Fast list line not understood: " + line);
    return;
  }
  if (skip_depth > 0) {
    if (depth > skip_depth) return;
    skip_depth = 0;
  }
  const bool dir = fields[0] == "d";
  // Deeper records belong to an earlier folder once a shallower entry
  // comes.
  if (static_cast<size_t>(depth) + 1 < fast_list_parents_.size())
    fast_list_parents_.resize(static_cast<size_t>(depth) + 1);
  TProfileNotify* parent =
      static_cast<size_t>(depth) < fast_list_parents_.size() ? fast_list_parents_[depth] : nullptr;
  const std::string& name = fields[3];
  if (!parent || !IsSafeEntryName(name) || Trim(name).empty()) {
    if (!Trim(name).empty()) {
      DebugLog("Fast list entry passed over: " + line);
      // An entry that cannot be taken still keeps its folder from being
      // deleted as empty.
      if (parent && DeletesFolders(Profile().SyncMethod.Value)) CountExcludedSubItem(parent);
    }
    if (dir) skip_depth = depth;
    return;
  }
  TProfileNotify* merged = MergeRemoteEntry(parent, NewFastListEntry(parent, fields), true);
  if (!dir) return;
  if (merged) {
    fast_list_parents_.resize(static_cast<size_t>(depth) + 2);
    fast_list_parents_[depth + 1] = merged;
  } else {
    skip_depth = depth;
  }
}

std::unique_ptr<TProfileNotify> TProfileRun::NewFastListEntry(TProfileNotify* parent,
                                                              const TStringList& fields) {
  const bool dir = fields[0] == "d";
  std::unique_ptr<TProfileNotify> entry(NewItem());
  entry->Parent = parent;
  entry->SetLocalPath(JoinLocal(parent->GetLocalPath(), fields[3]));
  entry->SetRemotePath(JoinRemote(parent->GetRemotePath(), fields[3]));
  entry->SetIsDirectory(dir);
  entry->SetRemoteSize(StrToInt64Def(fields[1], 0));
  TDateTime modified = 0;
  if (!dir && !ParseFtpTimestamp(fields[2], modified)) modified = 0;
  entry->SetRemoteModified(dir ? 0 : modified);
  if (fields.size() > 5 && !fields[5].empty()) {
    const std::string ftp_path = entry->GetRemotePathFTP();
    Profile().Exclude->RuntimeExclusion.push_back(ftp_path);
    if (!SameText(fields[5], "User disabled access of sub-folders"))
      Log().AddError("Runtime exclusion. Reason=" + fields[5] + ". Path=" + ftp_path);
  }
  return entry;
}

// The name conversions change only the case of a name, so a local file and
// the server's copy of it are one pair when their paths differ in case
// alone. Without a conversion names pair exactly: on a file system that
// tells case apart, "A.txt" and "a.txt" are two files.
void TProfileRun::IndexConvertedNames() {
  converted_names_.clear();
  if (ConvertUploadName("a") == "a" && ConvertDownloadName("a") == "a" &&
      ConvertUploadName("A") == "A" && ConvertDownloadName("A") == "A")
    return;
  for (const auto& item : FileQueue().Items)
    if (!item->IsRootDirectory()) converted_names_.emplace(LowerCase(item->Key()), item.get());
}

TProfileNotify* TProfileRun::FindPair(const TProfileNotify& entry) {
  if (TProfileNotify* found = FileQueue().FindItem(entry.Key())) return found;
  if (converted_names_.empty()) return nullptr;
  const auto it = converted_names_.find(LowerCase(entry.Key()));
  if (it == converted_names_.end()) return nullptr;
  // Commands must name the server's file as the server spells it.
  if (it->second->RemoteName() != entry.RemoteName()) it->second->SetRemoteName(entry.RemoteName());
  return it->second;
}

TProfileNotify* TProfileRun::MergeRemoteEntry(TProfileNotify* folder,
                                              std::unique_ptr<TProfileNotify> entry,
                                              bool fast_list) {
  const TProfile& p = Profile();
  TExclude& exclude = *p.Exclude;
  TFileQueue& queue = FileQueue();
  if (TProfileNotify* found = FindPair(*entry)) {
    // A server file that a filter leaves out keeps its local copy out too:
    // it must neither overwrite that copy nor be overwritten by it.
    const bool filtered = RemoteEntryFiltered(*entry);
    if (found->GetIsDirectory() && !filtered) {
      found->SetRemoteModified(entry->GetRemoteModified());
      found->SetRemoteSize(entry->GetRemoteSize());
      if (fast_list) found->SetRemoteName(entry->RemoteName());
      if (!fast_list) folder_buffer_.push_back(found);
    } else if (!found->GetIsDirectory() && !filtered && !exclude.ExcludeBothSideFiles) {
      found->SetRemoteModified(entry->GetRemoteModified());
      found->SetRemoteTimePrecision(entry->GetRemoteTimePrecision());
      found->SetRemoteSize(entry->GetRemoteSize());
      if (fast_list) found->SetRemoteName(entry->RemoteName());
    } else {
      found->SetPriority(kExcludedPriority);
      if (filtered && DeletesFolders(p.SyncMethod.Value)) CountExcludedSubItem(folder);
    }
    if (!found->IsExcluded()) ++RemoteFileNumber;
    return found;
  }

  const bool dir = entry->GetIsDirectory();
  const std::string local = entry->GetLocalPath();
  const bool sub_dirs = !p.Folders || p.Folders->IncludingSubDirs;
  // An upload keeps nothing that is on the server alone, except what a
  // transfer left behind there, which it removes.
  const bool keep = (p.SyncMethod.Value != smvUpdateRemote || (!dir && entry->IsTempFile())) &&
                    (!dir || sub_dirs) && (dir || p.Include->IsIncluded(local)) &&
                    !exclude.IsRemoteTimeExcluded(entry->Key(), dir, entry->GetRemoteModified()) &&
                    !exclude.IsExcluded(local) &&
                    ((dir && !fast_list) || !exclude.IsExcludedSize(entry->GetRemoteSize())) &&
                    !(exclude.ExcludeHiddenFiles && IsHiddenName(entry->RemoteName())) &&
                    !exclude.ExcludeOneSideFiles &&
                    (filtered_local_paths_.empty() || !filtered_local_paths_.count(local)) &&
                    !DownloadMeetsSkippedLink(folder, local);
  if (!keep) {
    if (DeletesFolders(p.SyncMethod.Value)) CountExcludedSubItem(folder);
    return nullptr;
  }
  TProfileNotify* added = queue.AddRemote(std::move(entry));
  if (dir && !fast_list) folder_buffer_.push_back(added);
  if (p.SyncMethod.Value == smvUpdateLocal) {
    TFileInfo info;
    if (GetFileInfo(LongPath(added->GetLocalPath()), info)) {
      added->SetLocalModified(info.is_dir ? 0 : FileTimeToDateTime(info.modified, info.created));
      added->SetLocalSize(info.size);
      // The local side was not listed, so its filters and the exclusion of
      // files present on both sides are applied here, or the download
      // would overwrite a local file that they leave out.
      if (!info.is_dir &&
          (exclude.ExcludeBothSideFiles || exclude.IsExcludedAttributes(info.attr) ||
           exclude.IsExcludedSize(info.size)))
        added->SetPriority(kExcludedPriority);
    }
  }
  if (!added->IsExcluded()) ++RemoteFileNumber;
  return added;
}

bool TProfileRun::RemoteEntryFiltered(const TProfileNotify& entry) const {
  const TExclude& exclude = *Profile().Exclude;
  if (exclude.ExcludeHiddenFiles && IsHiddenName(entry.RemoteName())) return true;
  if (entry.GetIsDirectory()) return false;
  return exclude.IsExcludedSize(entry.GetRemoteSize()) ||
         exclude.IsRemoteTimeExcluded(entry.Key(), false, entry.GetRemoteModified());
}

void TProfileRun::CountExcludedSubItem(TProfileNotify* folder) {
  for (TProfileNotify* n = folder; n; n = n->Parent)
    FileQueue().AddToCount(FileQueue().ExcludedSubItems, n, 1);
}

}  // namespace tw
