#pragma once
// TFileInfoDB: the overflow store of change item values in memory-saving
// mode. Entries around the position a run is working at stay in two small
// buffers; everything else is spilled into a scratch SQLite database in the
// temporary folder, written in large transactions and read back 1,000
// entries at a time in index order, which is the order runs walk their
// items. One lock serialises every operation of an instance.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "engine/file_info_entry.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tw {

struct TFileInfoDBEntry {
  int32_t Index = 0;
  // The value block differs from the table row.
  bool IsDirty = false;
  // A path changed after the row was written; the block-only update would
  // lose it.
  bool PathsDirty = false;
  TFileInfoEntry BasicInfo{};
  std::string Localpath;
  std::string Remotepath;
};

// The database file could not be opened.
class EFileInfoDBError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TFileInfoDB {
 public:
  static constexpr size_t kNewItemsLimit = 5000;
  static constexpr size_t kUpdatedItemsLimit = 10000;
  static constexpr int kReadBatch = 1000;
  static constexpr int32_t kWindowBehind = 100;
  static constexpr int32_t kNewWindowAhead = 300;
  static constexpr int32_t kUpdatedWindowAhead = 3333;

  // The process-wide instance behind every database-backed change item;
  // destroyed (and its file deleted) when the program ends.
  static TFileInfoDB& Instance();

  TFileInfoDB();
  ~TFileInfoDB();
  TFileInfoDB(const TFileInfoDB&) = delete;
  TFileInfoDB& operator=(const TFileInfoDB&) = delete;

  // Opens the database unless it is open; throws EFileInfoDBError when it
  // cannot. Lets a run find out before its listing that it cannot keep
  // its items.
  void Open();
  // The kind of the database's process temporary file ("tidewell-items-").
  static constexpr const char* kTempKind = "items";
  // A new entry with the defaults of a new item; returns its index.
  int32_t NewEntry();
  // Drops a buffered entry; its table row, if any, stays until Reset.
  bool RemoveEntry(int32_t index);
  bool IsBuffered(int32_t index);
  // Reads the batch of entries from index on; the index must be among them.
  void LoadEntryToBuffer(int32_t index);
  void ShrinkBuffer(int32_t current_index);
  // Empties both buffers and the table; the next index is 0 again.
  void Reset();

  std::string GetLocalPath(int32_t index);
  std::string GetRemotePath(int32_t index);
  void SetLocalPath(int32_t index, const std::string& path);
  void SetRemotePath(int32_t index, const std::string& path);

  // One field of the value block, given its offset.
  template <class V>
  V GetValue(int32_t index, size_t offset) {
    static_assert(std::is_trivially_copyable_v<V>);
    V v;
    ReadBytes(index, offset, &v, sizeof v);
    return v;
  }
  // Marks the entry dirty only when the bytes change, so re-setting a value
  // never causes a database write.
  template <class V>
  void SetValue(int32_t index, size_t offset, V v) {
    static_assert(std::is_trivially_copyable_v<V>);
    WriteBytes(index, offset, &v, sizeof v);
  }
  TFileInfoEntry GetEntry(int32_t index);

  const std::string& FileName() const { return FDBFileName; }
  bool DatabaseOpen() const { return FDB != nullptr; }
  size_t NewItemsCount();
  size_t UpdatedItemsCount();
  int32_t NextIndex();
  // The database's page cache limit in KiB, as SQLite reports it; 0 while
  // the database is closed.
  int64_t CacheKiB();

  // The page cache grows with the entries, kCacheBytesPerEntry each, within
  // these bounds (KiB).
  static constexpr int64_t kCacheBytesPerEntry = 32;
  static constexpr int64_t kMinCacheKiB = 1024;
  static constexpr int64_t kMaxCacheKiB = 16 * 1024;

  // Read and write batches since the run reset them.
  std::atomic<int32_t> readtimes{0};
  std::atomic<int32_t> writtimes{0};

 private:
  using TEntryMap = std::unordered_map<int32_t, TFileInfoDBEntry>;

  TFileInfoDBEntry* FindLocked(int32_t index);
  // Buffered entry, read back from the table when needed; throws when the
  // entry is neither buffered nor stored.
  TFileInfoDBEntry& Require(int32_t index);
  void LoadLocked(int32_t index);
  void ShrinkLocked(int32_t current_index);
  void OpenDatabase();
  void SizeCache();
  void CloseDatabase();
  bool Exec(const char* sql);
  static bool StepOnce(sqlite3_stmt* st);
  bool InsertRow(const TFileInfoDBEntry& e);
  bool UpdateRow(const TFileInfoDBEntry& e);
  void WriteBatch(TEntryMap& buffer, size_t& retry_size, size_t limit, int32_t current_index,
                  int32_t ahead, bool (TFileInfoDB::*write)(const TFileInfoDBEntry&));
  sqlite3_stmt* Prepare(const char* sql);
  void ReadBytes(int32_t index, size_t offset, void* out, size_t size);
  void WriteBytes(int32_t index, size_t offset, const void* in, size_t size);

  std::mutex FLock;
  TEntryMap FNewItems;
  TEntryMap FUpdatedItems;
  int32_t FEntryIndex = 0;
  int64_t cache_kib_ = 0;  // the limit last set
  // Buffer sizes at which a refused batch is tried again; 0 after success.
  size_t FNewRetrySize = 0;
  size_t FUpdatedRetrySize = 0;
  sqlite3* FDB = nullptr;
  std::string FDBFileName;
  sqlite3_stmt* insert_stmt_ = nullptr;
  sqlite3_stmt* update_stmt_ = nullptr;
  sqlite3_stmt* update_paths_stmt_ = nullptr;
  sqlite3_stmt* select_stmt_ = nullptr;
};

}  // namespace tw
