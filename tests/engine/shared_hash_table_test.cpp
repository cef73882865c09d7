/*
 * Pins down a hash table that lives in a file: how a key becomes a slot, the bytes of a stored
 * entry, growth, and the refusal of damaged files. A key is turned into a SHA-1 digest, and
 * SlotHash() of the digest modulo the capacity gives the slot. A table needs SetPersistentFile()
 * first; it is then filled with Add(), or read with Load() and Find(). The other way in is
 * BeginRealtime(), AddRealtime() and EndRealtime(), which works on the file in place and holds it
 * without sharing. Several tests reopen the file to prove that the entries reached it.
 */
#include "engine/shared_hash_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using test::ReadAll;
using test::TempDir;
using test::WriteAll;

std::string Hex(const uint8_t* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 15];
  }
  return s;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(SlotHash, MatchesPublishedMurmurHash3Vectors) {
  // The lengths cover the hash's four-byte blocks and its tail: 4 is one block, 3 a tail alone, 13
  // three blocks and one byte. They are given explicitly because strlen() would see the four zero
  // bytes as an empty string.
  struct Case {
    const char* data;
    size_t len;
    uint32_t seed;
    uint32_t expected;
  } cases[] = {
      {"", 0, 0, 0},
      {"", 0, 1, 0x514E28B7},
      {"", 0, 0xFFFFFFFF, 0x81F16F39},
      {"\0\0\0\0", 4, 0, 0x2362F9DE},
      {"aaaa", 4, 0x9747B28C, 0x5A97808A},
      {"abc", 3, 0, 0xB3DD93FA},
      {"Hello, world!", 13, 0x9747B28C, 0x24884CBA},
      {"The quick brown fox jumps over the lazy dog", 43, 0x9747B28C, 0x2FA826CD},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MurmurHash3_x86_32(c.data, c.len, c.seed), c.expected) << c.data;
}

TEST(SlotHash, KeyDigestIsSha1OfUtf16LeKey) {
  // Expected digests computed with Python's hashlib over
  // key.encode("utf-16-le").
  TKeyDigest a = KeyDigest("/data/a.txt<>/backup/a.txt");
  EXPECT_EQ(Hex(a.data(), a.size()), "9fc0d67a1ad59f24ec2925b25f36f6cc41316666");
  // The two UTF-8 bytes become one UTF-16 unit, so hashing the key's own bytes would give another
  // digest.
  TKeyDigest b = KeyDigest("c:/data/\xC3\xA4.txt<>/x");
  EXPECT_EQ(Hex(b.data(), b.size()), "6714ff04c33370ca232729b737278e22238b33fc");
}

TEST(SlotHash, KeyDigestDoesNotDependOnTheKeysHashedBeforeIt) {
  // Each key shares a beginning with the one before it: across whole SHA-1
  // blocks, a repeat, a key cut short, a non-ASCII key, keys longer than the
  // prefix states kept, and the empty key. Digests from Python's hashlib.
  const std::string dir = "/home/someone/documents/projects/folder_0001/";
  // `dir` is 45 characters, 90 bytes in UTF-16, so the keys built on it share one whole 64-byte
  // block and part of the next. `longer` runs to 650 characters, 1,300 bytes, so its two keys part
  // only after 20 whole blocks.
  const std::string longer = dir + std::string(600, 'x') + "<>/r/";
  const struct {
    std::string key;
    const char* sha1;
  } kSequence[] = {
      {dir + "a_file.txt<>/backup/documents/projects/folder_0001/a_file.txt",
       "c06150e38d43f1fca1e7145366535eaa79aa30e0"},
      {dir + "b_file.txt<>/backup/documents/projects/folder_0001/b_file.txt",
       "e52dc9cb589a1393ad71d2fa9dd90bfc50c072ee"},
      {dir + "b_file.txt<>/backup/documents/projects/folder_0001/b_file.txt",
       "e52dc9cb589a1393ad71d2fa9dd90bfc50c072ee"},
      {dir + "b_file.t", "cae064f5a7d6a0b6c514cc5cf690300e5296d351"},
      {dir + "\xC3\xA4_file.txt<>/x", "ce27ccc5d6d84389d79c4d642e96d498160d6724"},
      {longer + "1", "0a0b5763ebf3ddf947938e9aaaf45f774beca8ba"},
      {longer + "2", "5ae6fb235322029461ebca7320d4888386db663f"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
  };
  for (int pass = 0; pass < 2; ++pass)  // the second pass starts after the empty key
    for (const auto& c : kSequence) {
      const TKeyDigest d = KeyDigest(c.key);
      EXPECT_EQ(Hex(d.data(), d.size()), c.sha1) << "pass " << pass << ": " << c.key.size();
    }
}

class SharedHashTableTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.file("t.ht");
};

TEST_F(SharedHashTableTest, SnapshotSlotHasTheStoredByteLayout) {
  const std::string key = "/data/a.txt<>/backup/a.txt";
  {
    TSharedHashTable<THTSnapshotEntry> t;
    t.SetPersistentFile(path);
    THTSnapshotEntry* e = t.Add(key);
    e->LocalModified = 45000.5;
    e->RemoteModified = -1.0;
    e->LocalSize = 0x0102030405060708;
    e->RemoteSize = -2;
    e->LocalCRC = 0x1122334455667788;
    e->RemoteCRC = 3;
  }
  const std::string bytes = ReadAll(path);
  // An entry takes 72 bytes: 20 of digest, 4 of padding so that the doubles start on a multiple of
  // 8, and six 8-byte values. 17519 is the capacity that a first Add() creates.
  ASSERT_EQ(bytes.size(), 17519u * 72);
  const TKeyDigest d = KeyDigest(key);
  // The table has no other key, so the entry sits in its home slot with no collision to move it.
  const size_t slot = SlotHash(d) % 17519;
  // Golden value from Python: struct.pack('<20s4xddqqqq', digest, ...).
  EXPECT_EQ(Hex(reinterpret_cast<const uint8_t*>(bytes.data()) + slot * 72, 72),
            "9fc0d67a1ad59f24ec2925b25f36f6cc41316666000000000000000010f9e540000000000000f0bf"
            "0807060504030201feffffffffffffff88776655443322110300000000000000");
  size_t nonzero = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] != 0 && (i < slot * 72 || i >= slot * 72 + 72)) ++nonzero;
  EXPECT_EQ(nonzero, 0u);
}

TEST_F(SharedHashTableTest, TableMadeForAKnownCountTakesItWithoutGrowing) {
  WriteAll(path, std::string(1000, 'x'));
  TSharedHashTable<THTSnapshotEntry> t;
  t.SetPersistentFile(path);
  t.CreateForEntries(20000);
  // The first capacity above 20,000 / 0.72.
  EXPECT_EQ(t.Capacity(), 36353);
  // 20,000 entries fill 55 % of 36,353 slots, below the 72 % at which a table grows; 17,519 slots
  // could not hold them.
  for (int i = 0; i < 20000; ++i) t.Add("k" + std::to_string(i))->LocalSize = i;
  EXPECT_EQ(t.Capacity(), 36353);
  EXPECT_EQ(t.EntryCount(), 20000);
  t.Reset();
  ASSERT_TRUE(t.Load());
  ASSERT_NE(t.Find("k19999"), nullptr);
  EXPECT_EQ(t.Find("k19999")->LocalSize, 19999);
}

TEST_F(SharedHashTableTest, FirstAddReplacesLeftoverFile) {
  WriteAll(path, std::string(1000, 'x'));
  TSharedHashTable<TFileQueueHashEntry> t;
  t.SetPersistentFile(path);
  ASSERT_NE(t.Add("k"), nullptr);
  // An entry of this type is 24 bytes, the 20-byte digest and Notify. The 1,000 leftover bytes are
  // replaced, neither counted nor extended.
  EXPECT_EQ(SizeOf(path), 17519 * 24);
  EXPECT_EQ(t.EntryCount(), 1);
}

TEST_F(SharedHashTableTest, ReAddKeepsCountAndSlot) {
  TSharedHashTable<TFileQueueHashEntry> t;
  t.SetPersistentFile(path);
  TFileQueueHashEntry* first = t.Add("k");
  first->Notify = 7;
  t.Add("other");
  // Adding a key that exists gives back its slot with the values still in it, so a caller that
  // needs a fresh entry must clear it.
  TFileQueueHashEntry* again = t.Add("k");
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->Notify, 7u);
  EXPECT_EQ(t.EntryCount(), 2);
  EXPECT_EQ(t.Find("missing"), nullptr);
}

TEST_F(SharedHashTableTest, GrowsAtThresholdAndKeepsEveryKey) {
  TSharedHashTable<TFileQueueHashEntry> t;
  t.SetPersistentFile(path);
  // 12,614 is the first count at or above 72 % of 17,519 slots.
  for (uint32_t i = 0; i < 12614; ++i) t.Add("key" + std::to_string(i))->Notify = i + 1;
  // The load is checked before an entry goes in. The 12,614th Add() saw 12,613 entries, 71.996 %,
  // and stayed; the next one sees 12,614, 72.002 %, and grows the file first.
  EXPECT_EQ(t.Capacity(), 17519);
  t.Add("key12614")->Notify = 12615;
  EXPECT_EQ(t.Capacity(), 36353);
  EXPECT_EQ(SizeOf(path), 36353 * 24);
  EXPECT_FALSE(FileExists(path + ".old"));
  EXPECT_EQ(t.EntryCount(), 12615);
  for (uint32_t i = 0; i <= 12614; ++i) {
    const TFileQueueHashEntry* e = t.Find("key" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    ASSERT_EQ(e->Notify, i + 1);
  }
  // The grown file reads back as a table of its own.
  t.Reset();
  ASSERT_TRUE(t.Load());
  EXPECT_EQ(t.Find("key4711")->Notify, 4712u);
}

TEST_F(SharedHashTableTest, LoadRejectsDamagedFilesWithoutTouchingThem) {
  TSharedHashTable<THTSnapshotEntry> t;
  t.SetPersistentFile(path);
  EXPECT_FALSE(t.Load());  // missing
  EXPECT_NE(t.ErrorText().find(path), std::string::npos);

  WriteAll(path, std::string(72 * 3 + 5, '\1'));
  EXPECT_FALSE(t.Load());
  EXPECT_NE(t.ErrorText().find("not a multiple"), std::string::npos);
  EXPECT_NE(t.BeginRealtime(), 0);
  EXPECT_EQ(t.AddRealtime("k"), nullptr);
  t.EndRealtime();
  EXPECT_EQ(SizeOf(path), 72 * 3 + 5);

  // Zero bytes are a multiple of 72, so this passes as a table without slots. Find() must end
  // early there, as no slot can be worked out from a capacity of 0.
  WriteAll(path, "");
  EXPECT_TRUE(t.Load());  // an empty table: nothing is found
  EXPECT_EQ(t.Find("k"), nullptr);
}

TEST_F(SharedHashTableTest, FindOnFullForeignTableEnds) {
  // Every slot occupied and the key absent: a lookup must still stop.
  std::string bytes(72 * 7, '\x5A');
  WriteAll(path, bytes);
  TSharedHashTable<THTSnapshotEntry> t;
  t.SetPersistentFile(path);
  ASSERT_TRUE(t.Load());
  EXPECT_EQ(t.Find("k"), nullptr);
}

TEST_F(SharedHashTableTest, RealtimeCountsEntriesAndGrowsAnEmptyFile) {
  {
    TSharedHashTable<TFileQueueHashEntry> t;
    t.SetPersistentFile(path);
    EXPECT_NE(t.BeginRealtime(), 0);  // created empty: cannot be mapped
    // The failed mapping is not final: the first AddRealtime() grows the empty file, straight to
    // 36,353 slots where Add() would start with 17,519.
    TFileQueueHashEntry* e = t.AddRealtime("a");
    ASSERT_NE(e, nullptr);
    e->Notify = 1;
    EXPECT_EQ(t.Capacity(), 36353);
    t.EndRealtime();
  }
  TSharedHashTable<TFileQueueHashEntry> t;
  t.SetPersistentFile(path);
  ASSERT_EQ(t.BeginRealtime(), 0);
  // Opening counts the entries already in the file, which the 72 % check depends on.
  EXPECT_EQ(t.EntryCount(), 1);
  t.AddRealtime("b")->Notify = 2;
  EXPECT_EQ(t.EntryCount(), 2);
  // The table is open without sharing: a reader is turned away meanwhile.
  TSharedHashTable<TFileQueueHashEntry> reader;
  reader.SetPersistentFile(path);
  EXPECT_FALSE(reader.Load());
  t.EndRealtime();
  ASSERT_TRUE(reader.Load());
  EXPECT_EQ(reader.Find("a")->Notify, 1u);
  EXPECT_EQ(reader.Find("b")->Notify, 2u);
}

TEST_F(SharedHashTableTest, FullTableAtLastCapacityStaysIntactAndReadable) {
  const uint32_t cap = TSharedHashTableBase::kCapacities[TSharedHashTableBase::kCapacityCount - 1];
  ASSERT_EQ(TSharedHashTableBase::NextCapacity(cap), 0u);
  // Occupy the first 72 % of the slots with distinct fake digests, and put
  // a real key into its home slot.
  const uint64_t occupied = 5183546;
  {
    std::ofstream out(path, std::ios::binary);
    std::vector<TFileQueueHashEntry> chunk(65536);
    for (uint64_t base = 0; base < cap; base += chunk.size()) {
      const size_t n = std::min<uint64_t>(chunk.size(), cap - base);
      for (size_t k = 0; k < n; ++k) {
        std::memset(&chunk[k], 0, sizeof chunk[k]);
        if (base + k < occupied) {
          // Counting from 1 keeps each fake digest distinct and non-zero; an all-zero slot would
          // pass for an unused one.
          const uint64_t v = base + k + 1;
          std::memcpy(chunk[k].KeyHash, &v, sizeof v);
          chunk[k].KeyHash[19] = 0xEE;
        }
      }
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(n * sizeof chunk[0]));
    }
  }
  const TKeyDigest kept = KeyDigest("kept");
  const uint64_t home = SlotHash(kept) % cap;
  {
    // Opening for input as well as output keeps the existing contents; output alone would truncate
    // the file.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(home * 24));
    TFileQueueHashEntry e{};
    std::memcpy(e.KeyHash, kept.data(), 20);
    e.Notify = 42;
    f.write(reinterpret_cast<const char*>(&e), sizeof e);
  }
  const int64_t size = SizeOf(path);
  TSharedHashTable<TFileQueueHashEntry> t;
  t.SetPersistentFile(path);
  ASSERT_EQ(t.BeginRealtime(), 0);
  // The kept key either overwrote a fake entry or filled a free slot, so the count is 5,183,546 or
  // one more.
  EXPECT_GE(t.EntryCount(), static_cast<int32_t>(occupied));
  // At 72 % the table has to grow, but the last capacity has no successor. The failed add must
  // leave the table open, the kept entry readable and the file at its size.
  EXPECT_THROW(t.AddRealtime("one more"), EHashTableFull);
  EXPECT_NE(t.ErrorText().find("full"), std::string::npos);
  EXPECT_TRUE(t.IsOpen());
  ASSERT_NE(t.Find("kept"), nullptr);
  EXPECT_EQ(t.Find("kept")->Notify, 42u);
  t.EndRealtime();
  EXPECT_EQ(SizeOf(path), size);
  EXPECT_FALSE(FileExists(path + ".old"));
}

TEST_F(SharedHashTableTest, AddWithoutFileIsABookkeepingError) {
  TSharedHashTable<THTSnapshotEntry> t;
  EXPECT_THROW(t.Add("k"), EAssertionFailed);
  // A path is set this time, but its folder does not exist, so the file cannot be created and the
  // error carries the reason.
  t.SetPersistentFile(dir.file("no/such/folder/t.ht"));
  try {
    t.Add("k");
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(std::string(e.what()).find("Hash table write error: "), std::string::npos);
  }
}

}  // namespace
}  // namespace tw
