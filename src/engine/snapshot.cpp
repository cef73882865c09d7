#include "engine/snapshot.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/config.h"
#include "core/debug.h"
#include "core/profile.h"
#include "engine/assertion_error.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace tw {

namespace {

const char* const kUnit = "Libs\\Profile";
std::atomic<TSnapshot::TStepHook> g_step_hook{nullptr};

void Step(const char* name) {
  if (TSnapshot::TStepHook hook = g_step_hook.load()) hook(name);
}

void WriteCurrent(THTSnapshotEntry& e, const TProfileNotify& n) {
  e.LocalModified = n.GetLocalModified();
  e.RemoteModified = n.GetRemoteModified();
  e.LocalSize = n.GetLocalSize();
  e.RemoteSize = n.GetRemoteSize();
  e.LocalCRC = n.GetLocalCRC();
  e.RemoteCRC = n.GetRemoteCRC();
}

void WriteLast(THTSnapshotEntry& e, const TProfileNotify& n) {
  e.LocalModified = n.GetLastLocalModified();
  e.RemoteModified = n.GetLastRemoteModified();
  e.LocalSize = n.GetLastLocalSize();
  e.RemoteSize = n.GetLastRemoteSize();
  e.LocalCRC = n.GetLastLocalCRC();
  e.RemoteCRC = n.GetLastRemoteCRC();
}

bool KeysKeepCase(const TSharedHashTable<THTSnapshotEntry>& table) {
  const THTSnapshotEntry* marker = table.Find(TSnapshot::kMarkerKey);
  return marker && marker->Reserved == TSnapshot::kKeysKeepCase;
}

}  // namespace

void TSnapshot::SetStepHook(TStepHook hook) {
  g_step_hook.store(hook);
}

TSnapshot::TSnapshot(TProfile* profile, std::string tracking_folder)
    : Profile(profile), tracking_folder_(std::move(tracking_folder)) {}

std::string TSnapshot::LivePath() const {
  const std::string folder =
      tracking_folder_.empty() ? TConfig::GetInstance()->TrackingPath() : tracking_folder_;
  return folder + (Profile ? Profile->ID : std::string()) + ".v4.ht";
}

TSnapshot::TLiveState TSnapshot::LiveState() const {
  const std::string path = LivePath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return TLiveState::kMissing;
  const TFileStamp stamp{st.st_dev, st.st_ino, st.st_size,
                         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  std::lock_guard<std::mutex> lock(state_lock_);
  if (state_known_ && stamp == state_stamp_) return state_;
  TSharedHashTable<THTSnapshotEntry> table;
  table.SetPersistentFile(path);
  if (!table.Load())
    state_ = TLiveState::kUnreadable;
  else
    state_ = KeysKeepCase(table) ? TLiveState::kCurrent : TLiveState::kOldKeys;
  state_stamp_ = stamp;
  state_known_ = true;
  return state_;
}

void TSnapshot::ForgetLiveState() {
  std::lock_guard<std::mutex> lock(state_lock_);
  state_known_ = false;
}

bool TSnapshot::IsFirstRun() const {
  const TLiveState state = LiveState();
  return state == TLiveState::kMissing || state == TLiveState::kOldKeys;
}

std::string TSnapshot::JournalPath() const {
  const std::string live = LivePath();
  return live.substr(0, live.size() - std::string(".v4.ht").size()) + ".transfers";
}

bool TSnapshot::Load() {
  journal_.Load(JournalPath());
  m_readHT.SetPersistentFile(LivePath());
  const bool ok = m_readHT.Load();
  error_text_ = ok ? std::string() : m_readHT.ErrorText();
  if (ok && !KeysKeepCase(m_readHT)) {
    DebugLog("Snapshot with lower-cased keys ignored: " + LivePath());
    m_readHT.Reset();
  }
  return ok;
}

void TSnapshot::GetLastModification(TProfileNotify& item) const {
  if (const THTSnapshotEntry* e = m_readHT.Find(item.Key())) {
    item.SetLastLocalModified(e->LocalModified);
    item.SetLastRemoteModified(e->RemoteModified);
    item.SetLastLocalSize(e->LocalSize);
    item.SetLastRemoteSize(e->RemoteSize);
    item.SetLastLocalCRC(e->LocalCRC);
    item.SetLastRemoteCRC(e->RemoteCRC);
    return;
  }
  item.SetLastLocalModified(-1.0);
  item.SetLastRemoteModified(-1.0);
  item.SetLastLocalSize(item.GetLocalSize());
  item.SetLastRemoteSize(item.GetRemoteSize());
  item.SetLastLocalCRC(0);
  item.SetLastRemoteCRC(0);
}

void TSnapshot::StartNew(bool keep_unseen, size_t items) {
  m_writeHT.Reset();
  m_writeHT.SetPersistentFile(NewPath());
  SnapshotSkipped = 0;
  // Room for every item and the marker: a run records nearly all of them.
  if (!keep_unseen || LiveState() != TLiveState::kCurrent) {
    m_writeHT.CreateForEntries(items + 1);
    return;
  }
  // Files of a folder whose listing was not whole are not items of the run;
  // without their records the next run would take a file deleted on one
  // side for a new one on the other and bring it back.
  std::error_code ec;
  std::filesystem::copy_file(LivePath(), NewPath(),
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec || m_writeHT.BeginRealtime() != 0) {
    DebugLog("Snapshot records of unseen files not kept: " +
             (ec ? ec.message() : m_writeHT.ErrorText()));
    m_writeHT.Reset();
    DeleteFile(NewPath());
    m_writeHT.SetPersistentFile(NewPath());
    m_writeHT.CreateForEntries(items + 1);
  }
}

void TSnapshot::AddSkipped(TProfileNotify& item) {
  const uint32_t action = item.GetAction();
  if (action & AC_MARK_UNCHANGED) return;
  if ((action & (AC_SKIP | CA_SKIP)) || item.Completed()) {
    Add(item);
    ++SnapshotSkipped;
  }
}

void TSnapshot::FinishStart() {
  std::lock_guard<std::mutex> lock(FLock);
  m_writeHT.Add(kMarkerKey)->Reserved = kKeysKeepCase;
}

void TSnapshot::Add(TProfileNotify& notify) {
  std::lock_guard<std::mutex> lock(FLock);
  AddLocked(notify);
}

void TSnapshot::AddLocked(TProfileNotify& notify) {
  const uint32_t action = notify.GetAction();
  if (!(action & AC_SKIP) && !notify.Completed()) {
    // The work failed or was not done.
    if (action & (AC_DELETE_LOCAL | AC_DELETE_REMOTE)) {
      WriteCurrent(*m_writeHT.Add(notify.Key()), notify);
    } else if (action & (AC_UPDATE_LOCAL | AC_UPDATE_REMOTE | AC_CONFLICT | CA_SKIP)) {
      // The old values make the next run see the same change again. A
      // conflict whose resolution was not carried out counts too: without a
      // record the next run would take both sides for new and send one
      // over the other's edit.
      WriteLast(*m_writeHT.Add(notify.Key()), notify);
    }
    return;
  }
  const std::string key = notify.Key();
  if (key.empty()) throw EAssertionFailed("Empty item key", kUnit);
  THTSnapshotEntry& e = *m_writeHT.Add(key);
  WriteCurrent(e, notify);
  // Fast uploads do not list the server; what the last snapshot knew about
  // the remote side stands for it.
  const TProfile* p = notify.Profile();
  if (p && p->SyncMethod.Value == smvUpdateRemote && p->SyncMethod.FastSync &&
      notify.GetRemoteModified() == -1.0) {
    e.RemoteModified = notify.GetLastRemoteModified();
    e.RemoteSize = notify.GetLastRemoteSize();
    e.RemoteCRC = notify.GetLastRemoteCRC();
  }
}

bool TSnapshot::EndAdd() {
  const std::string new_path = NewPath();
  const std::string live_path = LivePath();
  // Only a table written by this run may replace the live one: a leftover
  // of a crashed run is never promoted.
  journal_.Close();
  if (!m_writeHT.IsOpen()) {
    error_text_ = "No new snapshot was written";
    return false;
  }
  // The new table must be whole on disk before it can take the live name;
  // the rename below is the single step that switches from old to new.
  if (m_writeHT.Flush() != 0) {
    error_text_ = m_writeHT.ErrorText();
    m_writeHT.Reset();
    DebugLog("Snapshot not replaced: " + error_text_);
    return false;
  }
  Step("flushed");
  m_writeHT.Reset();
  Step("closed");
  ForgetLiveState();
  if (!RenameFile(new_path, live_path)) {
    error_text_ = "Cannot replace \"" + live_path + "\": " + std::strerror(errno);
    DebugLog("Snapshot not replaced: " + error_text_);
    return false;
  }
  Step("renamed");
  // After the rename: a record that outlives the snapshot it was written
  // for costs at most one transfer more; one dropped too early, a conflict.
  std::string journal_error;
  if (!journal_.Finish(&journal_error))
    DebugLog("Transfer journal not rewritten: " + journal_error);
  // Makes the rename survive a power loss; a failure only weakens that
  // promise, the new snapshot is in place either way.
  if (!SyncFolder(ExtractFilePath(live_path)))
    DebugLog("Snapshot folder not synced: " + std::string(std::strerror(errno)));
  error_text_.clear();
  return true;
}

void TSnapshot::AddRealtime(TProfileNotify& notify) {
  if (!notify.Completed()) return;
  // Deletions are not recorded; checking first also keeps them from
  // creating an empty live snapshot that would end the profile's first run.
  const uint32_t action = notify.GetAction();
  if (action != AC_ADD_REMOTE && action != AC_UPDATE_REMOTE && action != AC_RENAME_REMOTE) return;
  ForgetLiveState();
  TSharedHashTable<THTSnapshotEntry> table;
  table.SetPersistentFile(LivePath());
  table.BeginRealtime();
  // A live snapshot made here must say how its keys were made, or the next
  // run would ignore it.
  if (table.IsOpen() && table.EntryCount() == 0)
    if (THTSnapshotEntry* marker = table.AddRealtime(kMarkerKey)) marker->Reserved = kKeysKeepCase;
  if (THTSnapshotEntry* e = table.AddRealtime(notify.Key()))
    WriteCurrent(*e, notify);
  else
    DebugLog("Real-time snapshot update skipped: " + table.ErrorText());
  table.EndRealtime();
}

bool TSnapshot::Delete() {
  const std::string live = LivePath();
  ForgetLiveState();
  return DeleteFile(live) || errno == ENOENT;
}

}  // namespace tw
