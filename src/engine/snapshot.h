#pragma once
// TSnapshot: what the last run left in sync, per item key: modification
// times, sizes and checksums of both sides. A run reads the live table
// ("<ID>.v4.ht") to give every item its last values, writes a new table
// ("<ID>.v4.ht.new") while it transfers, and replaces the live one with it
// when the sync phase ends.
//
// The marker slot's reserved word tells how the table's keys were made:
// kKeysKeepCase when they are the paths as they are. A table without it was
// keyed by lower-cased paths, which on a file system that tells case apart
// would give one name's history to another; it counts as no snapshot.
#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "engine/profile_notify.h"
#include "engine/shared_hash_table.h"
#include "engine/transfer_journal.h"

namespace tw {

class TProfile;

class TSnapshot {
 public:
  // Written into every new snapshot, so that a sync always leaves a live
  // snapshot file behind even when no item qualified.
  static constexpr const char* kMarkerKey = "~not @#$%^&_+";
  // The marker's reserved word in a table whose keys keep their case.
  static constexpr uint32_t kKeysKeepCase = 1;

  // tracking_folder (trailing "/") holds the snapshot files; empty means the
  // configuration's tracking folder.
  explicit TSnapshot(TProfile* profile, std::string tracking_folder = std::string());
  TSnapshot(const TSnapshot&) = delete;
  TSnapshot& operator=(const TSnapshot&) = delete;

  std::string LivePath() const;
  std::string NewPath() const { return LivePath() + ".new"; }
  // True when there is no live snapshot, or only one keyed the old way. A
  // live snapshot that cannot be read is not a first run: Load reports it.
  bool IsFirstRun() const;

  // Opens the live snapshot for lookups. False when it cannot be opened (a
  // missing file included); ErrorText says why. A snapshot keyed the old way
  // loads as an empty one, so that no item takes a wrong name's history.
  bool Load();
  void Unload() { m_readHT.Reset(); }
  // Gives the item the values recorded for its key, or marks it unknown.
  void GetLastModification(TProfileNotify& item) const;

  // Starts the new snapshot with the items that need no more work: skipped
  // and completed ones. items: the queue's item list (pointers or owning
  // pointers). keep_unseen: the run did not see every folder whole, so the
  // new snapshot starts as a copy of the live one; what the run could not
  // see keeps its record, as after an interrupted run.
  template <class Items>
  void BeginAdd(const Items& items, bool keep_unseen = false) {
    StartNew(keep_unseen, items.size());
    for (const auto& item : items) AddSkipped(*item);
    FinishStart();
  }
  // Records a finished item; called from every worker thread.
  void Add(TProfileNotify& notify);
  // Replaces the live snapshot with the new one in one atomic step. False,
  // with the live snapshot untouched, when that fails.
  bool EndAdd();
  // Updates the live snapshot in place for a completed real-time upload.
  void AddRealtime(TProfileNotify& notify);
  // Deletes the live snapshot. True when it is gone.
  bool Delete();

  const std::string& ErrorText() const { return error_text_; }

  // The transfers begun and not seen through, this run's and earlier ones';
  // Load reads it, EndAdd keeps what is still unresolved.
  TTransferJournal& Journal() { return journal_; }
  std::string JournalPath() const;

  TProfile* Profile;
  int32_t SnapshotSkipped = 0;

  // Called between the steps of EndAdd with the name of the step just done
  // ("flushed", "closed", "renamed"); lets a crash test stop a process there.
  using TStepHook = void (*)(const char* step);
  static void SetStepHook(TStepHook hook);

 private:
  void StartNew(bool keep_unseen, size_t items);
  void AddSkipped(TProfileNotify& item);
  void FinishStart();
  void AddLocked(TProfileNotify& notify);
  enum class TLiveState { kMissing, kOldKeys, kCurrent, kUnreadable };
  // Cached per version of the file: the comparison asks for every item.
  // Writers here forget it, since a replaced file can show the same stamp
  // within one clock tick.
  TLiveState LiveState() const;
  void ForgetLiveState();

  TSharedHashTable<THTSnapshotEntry> m_readHT;
  TTransferJournal journal_;
  TSharedHashTable<THTSnapshotEntry> m_writeHT;
  std::mutex FLock;
  mutable std::mutex state_lock_;
  struct TFileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    int64_t mtime_ns = -1;
    bool operator==(const TFileStamp&) const = default;
  };
  mutable TFileStamp state_stamp_;
  mutable TLiveState state_ = TLiveState::kMissing;
  mutable bool state_known_ = false;
  std::string tracking_folder_;
  std::string error_text_;
};

}  // namespace tw
