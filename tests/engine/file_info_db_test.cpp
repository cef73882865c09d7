/*
 * Checks how the entry store splits its data between memory and a scratch SQLite file. The tests
 * create numbered entries until batches spill, then look at the store's own counters and buffers
 * and, through a second connection, at the rows on disk. Reading far-away entries in steps of one
 * batch forces earlier ones to be written back and evicted, and a foreign write lock makes those
 * writes fail. The entry counts are chosen around the spill at 5000 entries and the read batch of
 * 1000, so a change to either size means working the numbers out again.
 */
#include "engine/file_info_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "engine/assertion_error.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Reads the scratch database behind the instance's back.
class TPeek {
 public:
  // Read-only mode does not create a file, so a wrong or missing path fails here instead of
  // showing up as an empty database.
  explicit TPeek(const std::string& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~TPeek() { sqlite3_close(db_); }
  // Returns the first column of the first row, or an empty string when the query fails or finds no
  // row.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const void* p = sqlite3_column_blob(st, 0);
      // The length comes from SQLite, since the value block contains zero bytes that would end a C
      // string early.
      out.assign(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    // Runs on the failure path too, where st is still null and finalizing does nothing. An open
    // statement would keep the destructor from closing the connection.
    sqlite3_finalize(st);
    return out;
  }
  // A failed query gives an empty text, on which stoi throws, so an error cannot pass for a count
  // of 0.
  int Count() { return std::stoi(Text("SELECT count(*) FROM items")); }

 private:
  sqlite3* db_ = nullptr;
};

std::string Hex(const std::string& s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  // Unsigned, because a byte such as 0xf5 would be negative as a signed char and give an index
  // outside the digits. Here it becomes "f5".
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

void CreateEntries(TFileInfoDB& db, int n) {
  for (int i = 0; i < n; ++i) {
    // The paths take their number from the returned index, not from i, so a second call carries on
    // where the first stopped: after 4999 entries the next one is /data/f4999.
    const int32_t index = db.NewEntry();
    db.SetLocalPath(index, "/data/f" + std::to_string(index));
    db.SetRemotePath(index, "/backup/f" + std::to_string(index));
  }
}

TEST(FileInfoDB, NewEntriesHaveTheItemDefaults) {
  TFileInfoDB db;
  const int32_t i = db.NewEntry();
  EXPECT_EQ(i, 0);
  EXPECT_EQ(db.NewEntry(), 1);
  const TFileInfoEntry e = db.GetEntry(i);
  // Unset byte counts and times read as -1, which keeps them apart from a real 0, while sizes and
  // the action start at 0.
  EXPECT_EQ(e.BytesCopied, -1);
  EXPECT_EQ(e.Priority, 9998);
  EXPECT_EQ(e.FinishedTime, -1.0);
  EXPECT_EQ(e.LocalModified, -1.0);
  EXPECT_EQ(e.LastRemoteModified, -1.0);
  EXPECT_EQ(e.LocalSize, 0);
  EXPECT_EQ(e.Action, 0u);
}

TEST(FileInfoDB, TableAndValueBlockHaveTheStoredLayout) {
  TFileInfoDB db;
  const int32_t i = db.NewEntry();
  // Four different bytes make the byte order visible: the stored block has to begin with 04 03 02
  // 01.
  db.SetValue<TRemoteNode>(i, offsetof(TFileInfoEntry, RemoteNode), 0x01020304);
  db.SetValue<int64_t>(i, offsetof(TFileInfoEntry, BytesCopied), 1234);
  db.SetValue<int64_t>(i, offsetof(TFileInfoEntry, BlockCopied), 567);
  db.SetValue<double>(i, offsetof(TFileInfoEntry, TransferRate), 2.5);
  db.SetValue<uint32_t>(i, offsetof(TFileInfoEntry, Action), 0x10010);
  db.SetValue<bool>(i, offsetof(TFileInfoEntry, IsDirectory), true);
  db.SetValue<int32_t>(i, offsetof(TFileInfoEntry, ErrorCode), -1);
  db.SetValue<int32_t>(i, offsetof(TFileInfoEntry, Priority), 7);
  db.SetValue<double>(i, offsetof(TFileInfoEntry, FinishedTime), 45001.25);
  db.SetValue<int32_t>(i, offsetof(TFileInfoEntry, ImageIndex), -11);
  // The remaining values are addressed by their distance from LocalSize in steps of 8 bytes. In
  // the expected block LocalSize sits at offset 64 and the last value at 64 + 88, which gives 160
  // bytes in all.
  const size_t o = offsetof(TFileInfoEntry, LocalSize);
  db.SetValue<int64_t>(i, o, 100);
  db.SetValue<int64_t>(i, o + 8, 90);
  db.SetValue<double>(i, o + 16, 45000.5);
  db.SetValue<double>(i, o + 24, 45000.25);
  db.SetValue<int64_t>(i, o + 32, 200);
  db.SetValue<int64_t>(i, o + 40, 190);
  db.SetValue<double>(i, o + 48, 45002.0);
  db.SetValue<double>(i, o + 56, -1.0);
  for (int k = 0; k < 4; ++k) db.SetValue<int64_t>(i, o + 64 + 8 * k, 11 + k);
  db.SetLocalPath(i, "/data/\xC3\xA4.txt");
  CreateEntries(db, 5000);  // spills entry 0

  TPeek peek(db.FileName());
  EXPECT_EQ(peek.Text("SELECT sql FROM sqlite_master WHERE name='items'"),
            "CREATE TABLE \"items\" ( `entry_index`\tINTEGER,`basic_info`\tBLOB,"
            "`local_path`\tTEXT,`remote_path`\tTEXT)");
  // Golden block from Python's struct.pack('<I4xqqdI??2xiidi4xqqddqqddqqqq', ...).
  EXPECT_EQ(Hex(peek.Text("SELECT basic_info FROM items WHERE entry_index=0")),
            "0403020100000000d204000000000000370200000000000000000000000004401000010001000000"
            "ffffffff070000000000000028f9e540f5ffffff0000000064000000000000005a00000000000000"
            "0000000010f9e5400000000008f9e540c800000000000000be000000000000000000000040f9e540"
            "000000000000f0bf0b000000000000000c000000000000000d000000000000000e00000000000000");
  EXPECT_EQ(peek.Text("SELECT local_path FROM items WHERE entry_index=0"), "/data/\xC3\xA4.txt");
}

TEST(FileInfoDB, NewEntriesSpillInOneBatchOutsideTheWindow) {
  TFileInfoDB db;
  CreateEntries(db, 4999);
  EXPECT_EQ(db.writtimes, 0);
  CreateEntries(db, 1);
  EXPECT_EQ(db.writtimes, 1);
  // With 5000 entries the last index is 4999. The batch writes 0 to 4898, which is 4899 rows, and
  // keeps the remaining 101 in memory.
  EXPECT_EQ(db.NewItemsCount(), 101u);  // indexes 4899 ... 4999
  TPeek peek(db.FileName());
  EXPECT_EQ(peek.Count(), 4899);
  EXPECT_FALSE(db.IsBuffered(4898));
  EXPECT_TRUE(db.IsBuffered(4899));
}

TEST(FileInfoDB, ReadingASpilledEntryBringsInTheNextThousand) {
  TFileInfoDB db;
  CreateEntries(db, 5000);
  EXPECT_EQ(db.GetRemotePath(0), "/backup/f0");
  // The single read fetched indexes 0 to 999, so the loop below must leave the counter at 1.
  EXPECT_EQ(db.readtimes, 1);
  EXPECT_EQ(db.UpdatedItemsCount(), 1000u);
  EXPECT_TRUE(db.IsBuffered(999));
  EXPECT_FALSE(db.IsBuffered(1000));
  // The rest of the batch is served from the buffer.
  for (int32_t i = 1; i < 1000; ++i) db.GetValue<int64_t>(i, offsetof(TFileInfoEntry, LocalSize));
  EXPECT_EQ(db.readtimes, 1);
}

// Fills the read-back buffer far from entry 0 so that entry 0 is written
// back and evicted.
// Reads one entry per batch from `from` up to `to`.
void ReadBatches(TFileInfoDB& db, int32_t from, int32_t to) {
  // The returned paths do not matter, the loads do. From 1000 up to 12000 this makes 11 reads,
  // each at the start of another batch.
  for (int32_t i = from; i < to; i += 1000) db.GetLocalPath(i);
}

// Needs at least 12000 entries, with those indexes already spilled, or the reads would not fill
// the buffer with other batches.
void EvictEntryZero(TFileInfoDB& db) {
  ReadBatches(db, 1000, 12000);
  ASSERT_FALSE(db.IsBuffered(0));
}

TEST(FileInfoDB, WritesAfterEvictionAreKept) {
  TFileInfoDB db;
  CreateEntries(db, 20000);
  ASSERT_FALSE(db.IsBuffered(0));
  db.SetValue<int64_t>(0, offsetof(TFileInfoEntry, LocalSize), 4711);
  db.SetRemotePath(0, "/renamed");
  EvictEntryZero(db);
  EXPECT_EQ(db.GetValue<int64_t>(0, offsetof(TFileInfoEntry, LocalSize)), 4711);
  EXPECT_EQ(db.GetRemotePath(0), "/renamed");
  // The local path was not changed, so this shows that writing the entry back keeps its other
  // columns.
  EXPECT_EQ(db.GetLocalPath(0), "/data/f0");
}

// Another connection holds the write lock on the file: SQLite refuses our
// batches, as it would on a full disk, while reads still work.
class TWriteLockHolder {
 public:
  explicit TWriteLockHolder(const std::string& file) {
    EXPECT_EQ(sqlite3_open(file.c_str(), &db_), SQLITE_OK);
    // A plain BEGIN would take no lock until the first write. IMMEDIATE takes the write lock at
    // once and still lets other connections read.
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~TWriteLockHolder() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(FileInfoDB, EntriesThatCannotBeWrittenStayBuffered) {
  TFileInfoDB db;
  // Creates the scratch file before the lock holder opens it.
  CreateEntries(db, 1);
  {
    TWriteLockHolder lock(db.FileName());
    // The count passes 5000 while the file is locked, so a spill is due but fails. The table stays
    // empty and entry 0 has to remain in memory.
    CreateEntries(db, 5000);
    EXPECT_EQ(TPeek(db.FileName()).Count(), 0);
    EXPECT_TRUE(db.IsBuffered(0));
  }
  CreateEntries(db, 30000);  // a later batch writes them
  EXPECT_FALSE(db.IsBuffered(0));
  EXPECT_EQ(db.GetRemotePath(0), "/backup/f0");

  // Changes an entry that is already on disk, so the next part covers failed write-backs from the
  // read buffer rather than failed first writes.
  db.SetValue<int64_t>(0, offsetof(TFileInfoEntry, LocalSize), 4711);
  {
    TWriteLockHolder lock(db.FileName());
    ReadBatches(db, 1000, 12000);  // the read-back buffer is full
    EXPECT_TRUE(db.IsBuffered(0));
  }
  // With the lock gone, 18 further batches give the store another chance to write entry 0 and drop
  // it.
  ReadBatches(db, 12000, 30000);
  EXPECT_FALSE(db.IsBuffered(0));
  EXPECT_EQ(db.GetValue<int64_t>(0, offsetof(TFileInfoEntry, LocalSize)), 4711);
}

TEST(FileInfoDB, ResetEmptiesTableAndRestartsIndexes) {
  TFileInfoDB db;
  // More than 5000, so that rows have reached the file and the empty table below is the work of
  // Reset.
  CreateEntries(db, 6000);
  const std::string file = db.FileName();
  db.Reset();
  EXPECT_TRUE(FileExists(file));
  EXPECT_EQ(TPeek(file).Count(), 0);
  // Index 10 was valid before the reset. Old indexes are refused rather than read as empty
  // entries.
  EXPECT_THROW(db.GetLocalPath(10), EAssertionFailed);
  EXPECT_EQ(db.NewEntry(), 0);
}

TEST(FileInfoDB, PageCacheGrowsWithTheEntriesWithinItsBoundsAndShrinksOnReset) {
  TFileInfoDB db;
  CreateEntries(db, 1);
  EXPECT_EQ(db.CacheKiB(), TFileInfoDB::kMinCacheKiB);
  // Past the minimum: 64 Ki entries of 32 bytes.
  CreateEntries(db, 65536 - 1);
  // The one entry above and these 65535 make 65536, and at 32 bytes each that is 2048 KiB.
  EXPECT_EQ(db.CacheKiB(), 65536 * TFileInfoDB::kCacheBytesPerEntry / 1024);
  static_assert(65536 * TFileInfoDB::kCacheBytesPerEntry / 1024 > TFileInfoDB::kMinCacheKiB);
  db.Reset();
  EXPECT_EQ(db.CacheKiB(), TFileInfoDB::kMinCacheKiB);
}

TEST(FileInfoDB, DestructionDeletesTheFile) {
  std::string file;
  {
    TFileInfoDB db;
    CreateEntries(db, 1);
    file = db.FileName();
    ASSERT_TRUE(FileExists(file));
  }
  EXPECT_FALSE(FileExists(file));
}

TEST(FileInfoDB, UnusableTemporaryFolderRaisesAClearError) {
  test::TempDir dir;
  test::ScopedEnv tmpdir("TMPDIR", dir.file("missing"));
  // Construction succeeds even with the missing folder. The error comes with the first entry, when
  // the scratch file is needed.
  TFileInfoDB db;
  EXPECT_THROW(db.NewEntry(), EFileInfoDBError);
}

TEST(FileInfoDB, WorkersShareOneInstance) {
  TFileInfoDB db;
  // Far more than memory holds, so the workers cause loads and write-backs while the others are
  // writing.
  CreateEntries(db, 40000);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop goes on changing it. Worker 1 takes 1, 5, 9 and so on, so no
    // two workers write the same entry, yet all four share each batch.
    workers.emplace_back([&db, w] {
      for (int32_t i = w; i < 40000; i += 4)
        db.SetValue<int64_t>(i, offsetof(TFileInfoEntry, BytesCopied), i);
    });
  }
  for (auto& t : workers) t.join();
  // An entry whose write was lost would show its default of -1 or a neighbour's value.
  for (int32_t i = 0; i < 40000; ++i)
    ASSERT_EQ(db.GetValue<int64_t>(i, offsetof(TFileInfoEntry, BytesCopied)), i) << i;
}

}  // namespace
}  // namespace tw
