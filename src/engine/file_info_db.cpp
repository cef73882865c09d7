#include "engine/file_info_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/debug.h"
#include "engine/assertion_error.h"
#include "platform/paths.h"
#include "platform/temp_file.h"

namespace tw {

namespace {
const char* const kUnit = "Libs\\FileInfoDB";

const char* const kCreateTable =
    "CREATE TABLE \"items\" ( `entry_index`\tINTEGER,`basic_info`\tBLOB,`local_path`\tTEXT,"
    "`remote_path`\tTEXT)";
const char* const kCreateIndex = "CREATE INDEX key_index ON items (entry_index)";
const char* const kInsert =
    "INSERT INTO items (entry_index, basic_info, local_path, remote_path) VALUES (?,?,?,?)";
const char* const kUpdate = "UPDATE items SET basic_info=? WHERE entry_index=?";
const char* const kUpdateWithPaths =
    "UPDATE items SET basic_info=?, local_path=?, remote_path=? WHERE entry_index=?";
const char* const kSelect =
    "SELECT entry_index, basic_info, local_path, remote_path FROM items WHERE entry_index >= ? "
    "LIMIT 0, ?";

bool InWindow(int32_t index, int32_t current, int32_t behind, int32_t ahead) {
  return static_cast<int64_t>(index) >= static_cast<int64_t>(current) - behind &&
         static_cast<int64_t>(index) <= static_cast<int64_t>(current) + ahead;
}

int64_t PragmaValue(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int64_t value = 0;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return value;
}

std::string ColumnText(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<size_t>(sqlite3_column_bytes(st, col)))
           : std::string();
}
}  // namespace

TFileInfoDB& TFileInfoDB::Instance() {
  static TFileInfoDB instance;
  return instance;
}

TFileInfoDB::TFileInfoDB() = default;

TFileInfoDB::~TFileInfoDB() {
  CloseDatabase();
  if (!FDBFileName.empty()) {
    DeleteFile(FDBFileName);
    DeleteFile(FDBFileName + "-journal");
  }
}

void TFileInfoDB::CloseDatabase() {
  for (sqlite3_stmt** st : {&insert_stmt_, &update_stmt_, &update_paths_stmt_, &select_stmt_}) {
    sqlite3_finalize(*st);
    *st = nullptr;
  }
  if (FDB) sqlite3_close(FDB);
  FDB = nullptr;
}

// Statement failures are not reported: the table statements fail harmlessly
// on a fresh file ("DROP TABLE"). A batch that fails keeps its entries in
// the buffer instead (see WriteBatch).
bool TFileInfoDB::Exec(const char* sql) {
  char* err = nullptr;
  const bool ok = sqlite3_exec(FDB, sql, nullptr, nullptr, &err) == SQLITE_OK;
  sqlite3_free(err);
  return ok;
}

bool TFileInfoDB::StepOnce(sqlite3_stmt* st) {
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

bool TFileInfoDB::InsertRow(const TFileInfoDBEntry& e) {
  sqlite3_stmt* st = insert_stmt_;
  if (!st) return false;
  sqlite3_reset(st);
  sqlite3_bind_int(st, 1, e.Index);
  sqlite3_bind_blob(st, 2, &e.BasicInfo, sizeof e.BasicInfo, SQLITE_STATIC);
  sqlite3_bind_text(st, 3, e.Localpath.data(), static_cast<int>(e.Localpath.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 4, e.Remotepath.data(), static_cast<int>(e.Remotepath.size()),
                    SQLITE_STATIC);
  return StepOnce(st);
}

bool TFileInfoDB::UpdateRow(const TFileInfoDBEntry& e) {
  sqlite3_stmt* st = e.PathsDirty ? update_paths_stmt_ : update_stmt_;
  if (!st) return false;
  sqlite3_reset(st);
  sqlite3_bind_blob(st, 1, &e.BasicInfo, sizeof e.BasicInfo, SQLITE_STATIC);
  if (e.PathsDirty) {
    sqlite3_bind_text(st, 2, e.Localpath.data(), static_cast<int>(e.Localpath.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(st, 3, e.Remotepath.data(), static_cast<int>(e.Remotepath.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int(st, 4, e.Index);
  } else {
    sqlite3_bind_int(st, 2, e.Index);
  }
  return StepOnce(st);
}

// Writes the dirty entries of one buffer outside the window in one
// transaction and evicts them. Entries leave the buffer only once their rows
// are committed: a refused batch (a full disk, a locked file) would
// otherwise lose their values, and the next read of one of them would end
// the run. They are tried again once the buffer has grown by another
// limit's worth, so that a disk that stays full does not cost a whole pass
// over the buffer for every new entry.
void TFileInfoDB::WriteBatch(TEntryMap& buffer, size_t& retry_size, size_t limit,
                             int32_t current_index, int32_t ahead,
                             bool (TFileInfoDB::*write)(const TFileInfoDBEntry&)) {
  if (buffer.size() < std::max(limit, retry_size)) return;
  ++writtimes;
  std::vector<int32_t> written;
  bool ok = Exec("BEGIN");
  for (auto it = buffer.begin(); it != buffer.end();) {
    TFileInfoDBEntry& e = it->second;
    if (InWindow(e.Index, current_index, kWindowBehind, ahead)) {
      ++it;
      continue;
    }
    if (!e.IsDirty && !e.PathsDirty) {
      it = buffer.erase(it);
      continue;
    }
    if (ok) {
      ok = (this->*write)(e);
      if (ok) written.push_back(e.Index);
    }
    ++it;
  }
  if (ok && Exec("COMMIT")) {
    for (int32_t index : written) buffer.erase(index);
    retry_size = 0;
    return;
  }
  const std::string reason = sqlite3_errmsg(FDB);
  Exec("ROLLBACK");
  retry_size = buffer.size() + limit;
  DebugLog("FileInfoDB: batch not written, entries kept in memory: " + reason);
}

sqlite3_stmt* TFileInfoDB::Prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(FDB, sql, -1, &st, nullptr) != SQLITE_OK) {
    DebugLog(std::string("FileInfoDB: cannot prepare \"") + sql + "\": " + sqlite3_errmsg(FDB));
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

void TFileInfoDB::OpenDatabase() {
  if (FDBFileName.empty()) {
    // A runner that was killed could not delete its database; at millions
    // of items it holds gigabytes.
    if (int n = RemoveStaleProcessFiles(TempFolder(), kTempKind))
      DebugLog("FileInfoDB: removed " + std::to_string(n) + " file(s) of ended runs");
    FDBFileName = CreateProcessTempFile(kTempKind);
    if (FDBFileName.empty())
      throw EFileInfoDBError(std::string("Cannot create a temporary database file: ") +
                             std::strerror(errno));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(FDBFileName.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw EFileInfoDBError("Cannot open the database \"" + FDBFileName + "\": " + msg);
  }
  FDB = db;
  Exec("DROP TABLE items");
  cache_kib_ = 0;
  SizeCache();
  Exec("PRAGMA synchronous = OFF");
  Exec(kCreateTable);
  Exec(kCreateIndex);
  insert_stmt_ = Prepare(kInsert);
  update_stmt_ = Prepare(kUpdate);
  update_paths_stmt_ = Prepare(kUpdateWithPaths);
  select_stmt_ = Prepare(kSelect);
}

// The database exists so that a run's items need not stay in memory. A
// cache sized for the largest runs held the whole table of a run of tens of
// thousands of items and made memory-saving mode the larger of the two
// modes; reads go in index order and writes in batches, so the operating
// system's file cache serves what a small cache misses.
void TFileInfoDB::SizeCache() {
  const int64_t kib = std::clamp<int64_t>(int64_t{FEntryIndex} * kCacheBytesPerEntry / 1024,
                                          kMinCacheKiB, kMaxCacheKiB);
  if (!FDB || kib == cache_kib_) return;
  if (Exec(("PRAGMA cache_size=-" + std::to_string(kib)).c_str())) cache_kib_ = kib;
}

int64_t TFileInfoDB::CacheKiB() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FDB) return 0;
  // A negative limit is in KiB, a positive one in pages.
  const int64_t limit = PragmaValue(FDB, "PRAGMA cache_size");
  return limit < 0 ? -limit : limit * PragmaValue(FDB, "PRAGMA page_size") / 1024;
}

void TFileInfoDB::Open() {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FDB) OpenDatabase();
}

int32_t TFileInfoDB::NewEntry() {
  std::lock_guard<std::mutex> lock(FLock);
  const int32_t index = FEntryIndex;
  TFileInfoDBEntry& e = FNewItems[index];
  e.Index = index;
  e.IsDirty = true;
  e.BasicInfo = TFileInfoEntry::Defaults();
  ++FEntryIndex;
  ShrinkLocked(index);
  if (FEntryIndex % 4096 == 0) SizeCache();
  return index;
}

bool TFileInfoDB::RemoveEntry(int32_t index) {
  std::lock_guard<std::mutex> lock(FLock);
  return FNewItems.erase(index) > 0 || FUpdatedItems.erase(index) > 0;
}

bool TFileInfoDB::IsBuffered(int32_t index) {
  std::lock_guard<std::mutex> lock(FLock);
  return FindLocked(index) != nullptr;
}

TFileInfoDBEntry* TFileInfoDB::FindLocked(int32_t index) {
  auto it = FNewItems.find(index);
  if (it != FNewItems.end()) return &it->second;
  it = FUpdatedItems.find(index);
  if (it != FUpdatedItems.end()) return &it->second;
  return nullptr;
}

TFileInfoDBEntry& TFileInfoDB::Require(int32_t index) {
  if (TFileInfoDBEntry* e = FindLocked(index)) return *e;
  LoadLocked(index);
  // The shrink after the load keeps the window around index, so the entry
  // is still buffered.
  TFileInfoDBEntry* e = FindLocked(index);
  if (!e) throw EAssertionFailed("Entry " + std::to_string(index) + " not found", kUnit);
  return *e;
}

void TFileInfoDB::LoadEntryToBuffer(int32_t index) {
  std::lock_guard<std::mutex> lock(FLock);
  LoadLocked(index);
}

void TFileInfoDB::LoadLocked(int32_t index) {
  bool found = false;
  if (FDB && select_stmt_) {
    ++readtimes;
    sqlite3_stmt* st = select_stmt_;
    sqlite3_reset(st);
    sqlite3_bind_int(st, 1, index);
    sqlite3_bind_int(st, 2, kReadBatch);
    while (sqlite3_step(st) == SQLITE_ROW) {
      const int32_t row_index = sqlite3_column_int(st, 0);
      if (row_index == index) found = true;
      if (FUpdatedItems.count(row_index) || FNewItems.count(row_index)) continue;
      TFileInfoDBEntry& e = FUpdatedItems[row_index];
      e.Index = row_index;
      const void* blob = sqlite3_column_blob(st, 1);
      const int n = sqlite3_column_bytes(st, 1);
      e.BasicInfo = TFileInfoEntry{};
      if (blob) std::memcpy(&e.BasicInfo, blob, std::min<size_t>(n, sizeof e.BasicInfo));
      e.Localpath = ColumnText(st, 2);
      e.Remotepath = ColumnText(st, 3);
      e.IsDirty = false;
      e.PathsDirty = false;
    }
    sqlite3_reset(st);
  }
  if (!found) throw EAssertionFailed("Entry " + std::to_string(index) + " not found", kUnit);
  ShrinkLocked(index);
}

void TFileInfoDB::ShrinkBuffer(int32_t current_index) {
  std::lock_guard<std::mutex> lock(FLock);
  ShrinkLocked(current_index);
}

void TFileInfoDB::ShrinkLocked(int32_t current_index) {
  if (!FDB) OpenDatabase();
  WriteBatch(FNewItems, FNewRetrySize, kNewItemsLimit, current_index, kNewWindowAhead,
             &TFileInfoDB::InsertRow);
  WriteBatch(FUpdatedItems, FUpdatedRetrySize, kUpdatedItemsLimit, current_index,
             kUpdatedWindowAhead, &TFileInfoDB::UpdateRow);
}

void TFileInfoDB::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FNewItems.clear();
  FUpdatedItems.clear();
  FEntryIndex = 0;
  FNewRetrySize = FUpdatedRetrySize = 0;
  if (FDB) Exec("DELETE FROM items");
  SizeCache();
}

std::string TFileInfoDB::GetLocalPath(int32_t index) {
  std::lock_guard<std::mutex> lock(FLock);
  return Require(index).Localpath;
}

std::string TFileInfoDB::GetRemotePath(int32_t index) {
  std::lock_guard<std::mutex> lock(FLock);
  return Require(index).Remotepath;
}

// Writes load an entry that is not buffered first: a write that arrives
// after its entry was evicted must not be lost.
void TFileInfoDB::SetLocalPath(int32_t index, const std::string& path) {
  std::lock_guard<std::mutex> lock(FLock);
  TFileInfoDBEntry& e = Require(index);
  if (e.Localpath == path) return;
  e.Localpath = path;
  e.PathsDirty = true;
}

void TFileInfoDB::SetRemotePath(int32_t index, const std::string& path) {
  std::lock_guard<std::mutex> lock(FLock);
  TFileInfoDBEntry& e = Require(index);
  if (e.Remotepath == path) return;
  e.Remotepath = path;
  e.PathsDirty = true;
}

void TFileInfoDB::ReadBytes(int32_t index, size_t offset, void* out, size_t size) {
  std::lock_guard<std::mutex> lock(FLock);
  const TFileInfoDBEntry& e = Require(index);
  std::memcpy(out, reinterpret_cast<const uint8_t*>(&e.BasicInfo) + offset, size);
}

void TFileInfoDB::WriteBytes(int32_t index, size_t offset, const void* in, size_t size) {
  std::lock_guard<std::mutex> lock(FLock);
  TFileInfoDBEntry& e = Require(index);
  uint8_t* field = reinterpret_cast<uint8_t*>(&e.BasicInfo) + offset;
  if (std::memcmp(field, in, size) == 0) return;
  std::memcpy(field, in, size);
  e.IsDirty = true;
}

TFileInfoEntry TFileInfoDB::GetEntry(int32_t index) {
  std::lock_guard<std::mutex> lock(FLock);
  return Require(index).BasicInfo;
}

size_t TFileInfoDB::NewItemsCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FNewItems.size();
}

size_t TFileInfoDB::UpdatedItemsCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return FUpdatedItems.size();
}

int32_t TFileInfoDB::NextIndex() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEntryIndex;
}

}  // namespace tw
