#pragma once
// TSharedHashTable<T>: an open-addressing hash table whose slots are the
// bytes of one memory-mapped file. The file has no header: it is exactly
// capacity x sizeof(T) bytes, and a slot whose first 20 bytes (the key
// digest) are zero is empty. Capacities come from a fixed prime table and the
// table grows at 72 % occupancy, so lookups stay a few memory reads however
// large the tree.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/assertion_error.h"
#include "engine/key_digest.h"
#include "engine/memory_file.h"

namespace tw {

static_assert(std::endian::native == std::endian::little,
              "table slots and value blocks are stored little-endian as laid out in memory");

// Snapshot slot: the values of both sides at the end of the last sync.
struct THTSnapshotEntry {
  uint8_t KeyHash[20];
  uint32_t Reserved;
  double LocalModified;
  double RemoteModified;
  int64_t LocalSize;
  int64_t RemoteSize;
  int64_t LocalCRC;
  int64_t RemoteCRC;
};
static_assert(sizeof(THTSnapshotEntry) == 72);
static_assert(offsetof(THTSnapshotEntry, LocalModified) == 24);
static_assert(offsetof(THTSnapshotEntry, RemoteCRC) == 64);

// File queue index slot. Notify is the item's 32-bit handle inside the
// process that wrote the table (its position in the queue's item list); a
// 64-bit pointer does not fit the 24-byte slot.
struct TFileQueueHashEntry {
  uint8_t KeyHash[20];
  uint32_t Notify;
};
static_assert(sizeof(TFileQueueHashEntry) == 24);

// Thrown when the table would have to grow beyond the largest capacity. The
// table stays open, intact and readable.
class EHashTableFull : public EAssertionFailed {
 public:
  using EAssertionFailed::EAssertionFailed;
};

class TSharedHashTableBase {
 public:
  static constexpr int kCapacityCount = 25;
  static const uint32_t kCapacities[kCapacityCount];
  static constexpr double kGrowthLoad = 0.72;
  // First entry of the prime table greater than n, or 0 when there is none.
  static uint32_t NextCapacity(uint64_t n);

  explicit TSharedHashTableBase(size_t entry_size);
  ~TSharedHashTableBase();
  TSharedHashTableBase(const TSharedHashTableBase&) = delete;
  TSharedHashTableBase& operator=(const TSharedHashTableBase&) = delete;

  void SetPersistentFile(const std::string& file_name);
  const std::string& GetPersistentFile() const { return m_persistentFilePath; }

  // Opens the table file read-only, mapped whole. False when it cannot be
  // opened or is not a whole number of slots (ErrorText says why).
  bool Load();
  // Closes the file; it stays on disk.
  void Reset();
  // Replaces the file with an empty table that takes `entries` entries
  // before it first grows. A table written whole, whose size is known, then
  // skips the growth steps, each of which copies every slot and keeps the
  // old file mapped beside the new one.
  void CreateForEntries(uint64_t entries);
  // Opens or creates the file for in-place updates and counts its entries.
  // 0 or an errno value. An empty file stays open and counts as full, so the
  // first AddRealtime grows it.
  int BeginRealtime();
  void EndRealtime() { Reset(); }
  // Writes the mapped slots and the file's data to the disk; 0 or an errno
  // value.
  int Flush();

  bool IsOpen() const { return m_currentPage != nullptr; }
  int32_t EntryCount() const { return m_currentEntryCount; }
  int64_t Capacity() const;
  size_t EntrySize() const { return entry_size_; }
  const std::string& ErrorText() const { return error_text_; }

 protected:
  // Slot of the digest, created when missing. Creates the file on the first
  // call when allow_create; otherwise a table that is not open gives nullptr,
  // so an in-place update can never replace a file it failed to open.
  uint8_t* AddSlot(const TKeyDigest& d, bool allow_create);
  uint8_t* FindSlot(const TKeyDigest& d) const;

 private:
  bool SlotEmpty(const uint8_t* slot) const;
  void CreateFresh(uint32_t capacity);
  void Grow();
  std::unique_ptr<TMemoryFile> m_currentPage;
  int32_t m_currentEntryCount = 0;
  std::string m_persistentFilePath;
  const size_t entry_size_;
  std::string error_text_;
};

template <class T>
class TSharedHashTable : public TSharedHashTableBase {
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) >= 20);

 public:
  TSharedHashTable() : TSharedHashTableBase(sizeof(T)) {}

  // The caller fills the slot's other fields; re-adding a key overwrites its
  // values in place.
  T* Add(std::string_view key) { return AddDigest(KeyDigest(key)); }
  T* Find(std::string_view key) const { return FindDigest(KeyDigest(key)); }
  // For a table opened by BeginRealtime; nullptr when it is not open.
  T* AddRealtime(std::string_view key) {
    return reinterpret_cast<T*>(AddSlot(KeyDigest(key), false));
  }

  T* AddDigest(const TKeyDigest& d) { return reinterpret_cast<T*>(AddSlot(d, true)); }
  T* FindDigest(const TKeyDigest& d) const { return reinterpret_cast<T*>(FindSlot(d)); }
};

}  // namespace tw
