#pragma once
// TSnapshot: what the last run left in sync, per item key: modification
// times, sizes and checksums of both sides. A run reads the live table
// ("<ID>.v4.ht") to give every item its last values, writes a new table
// ("<ID>.v4.ht.new") while it transfers, and replaces the live one with it
// when the sync phase ends.
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/profile_notify.h"
#include "engine/shared_hash_table.h"

namespace tw {

class TProfile;

class TSnapshot {
 public:
  // Written into every new snapshot, so that a sync always leaves a live
  // snapshot file behind even when no item qualified.
  static constexpr const char* kMarkerKey = "~not @#$%^&_+";

  // tracking_folder (trailing "/") holds the snapshot files; empty means the
  // configuration's tracking folder.
  explicit TSnapshot(TProfile* profile, std::string tracking_folder = std::string());
  TSnapshot(const TSnapshot&) = delete;
  TSnapshot& operator=(const TSnapshot&) = delete;

  std::string LivePath() const;
  std::string NewPath() const { return LivePath() + ".new"; }
  bool IsFirstRun() const;

  // Opens the live snapshot for lookups. False when it cannot be opened (a
  // missing file included); ErrorText says why.
  bool Load();
  void Unload() { m_readHT.Reset(); }
  // Gives the item the values recorded for its key, or marks it unknown.
  void GetLastModification(TProfileNotify& item) const;

  // Starts the new snapshot with the items that need no more work: skipped
  // and completed ones. items: the queue's item list (pointers or owning
  // pointers).
  template <class Items>
  void BeginAdd(const Items& items) {
    StartNew();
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

  TProfile* Profile;
  int32_t SnapshotSkipped = 0;

  // Called between the steps of EndAdd with the name of the step just done
  // ("flushed", "closed", "renamed"); lets a crash test stop a process there.
  using TStepHook = void (*)(const char* step);
  static void SetStepHook(TStepHook hook);

 private:
  void StartNew();
  void AddSkipped(TProfileNotify& item);
  void FinishStart();
  void AddLocked(TProfileNotify& notify);

  TSharedHashTable<THTSnapshotEntry> m_readHT;
  TSharedHashTable<THTSnapshotEntry> m_writeHT;
  std::mutex FLock;
  std::string tracking_folder_;
  std::string error_text_;
};

}  // namespace tw
