/*
 * Keeps a hash table in a file that is accessed through a memory view, as fixed-size slots that
 * each begin with the key's digest. Load opens an existing table for lookups, while BeginRealtime
 * and CreateForEntries prepare one for adding. AddSlot finds or claims a slot and first lets Grow
 * rebuild the file at the next capacity when the load limit is reached. AddSlot, Grow and FindSlot
 * must follow the same probe sequence, or stored entries can no longer be found. Slot pointers
 * lead straight into the current page and are invalid once it is replaced or reset.
 */
#include "engine/shared_hash_table.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/debug.h"
#include "platform/paths.h"

namespace tw {

namespace {
const char* const kUnit = "Libs\\SharedHashTable";
const uint8_t kEmptyBuf[20] = {};
}  // namespace

// Must stay ascending, since NextCapacity takes the first match. None is divisible by 2, 3 or 5,
// so each probe step from 1 to 6 visits every slot before it repeats.
const uint32_t TSharedHashTableBase::kCapacities[kCapacityCount] = {
    17519,   36353,   52361,   75431,   90523,   156437,  187751,  270371,  389357,
    467237,  560689,  672827,  807403,  968897,  1162687, 1395263, 1674319, 2009191,
    2411033, 2893249, 3471899, 4166287, 4999559, 5999471, 7199369};

// Strictly greater than n: 17519 gives 36353. From 7199369 on there is no larger capacity and the
// result is 0.
uint32_t TSharedHashTableBase::NextCapacity(uint64_t n) {
  for (uint32_t c : kCapacities)
    if (c > n) return c;
  return 0;
}

TSharedHashTableBase::TSharedHashTableBase(size_t entry_size) : entry_size_(entry_size) {}

TSharedHashTableBase::~TSharedHashTableBase() {
  Reset();
}

void TSharedHashTableBase::SetPersistentFile(const std::string& file_name) {
  m_persistentFilePath = file_name;
}

int64_t TSharedHashTableBase::Capacity() const {
  return m_currentPage && m_currentPage->Size() > 0
             ? m_currentPage->Size() / static_cast<int64_t>(entry_size_)
             : 0;
}

int TSharedHashTableBase::Flush() {
  if (!m_currentPage) return 0;
  int rc = m_currentPage->Flush();
  if (rc != 0) error_text_ = m_currentPage->ErrorText();
  return rc;
}

void TSharedHashTableBase::Reset() {
  m_currentPage.reset();
  m_currentEntryCount = 0;
}

// A slot counts as empty when its first 20 bytes are zero; the rest of the entry is not looked at.
bool TSharedHashTableBase::SlotEmpty(const uint8_t* slot) const {
  return std::memcmp(slot, kEmptyBuf, sizeof kEmptyBuf) == 0;
}

bool TSharedHashTableBase::Load() {
  Reset();
  error_text_.clear();
  auto page = std::make_unique<TMemoryFile>(m_persistentFilePath);
  if (page->OpenForRead(true) != 0) {
    error_text_ = page->ErrorText();
    return false;
  }
  // Capacity is derived from the file size, so a partial slot means damage. A size of 0 passes,
  // and lookups then find nothing.
  if (page->Size() % static_cast<int64_t>(entry_size_) != 0) {
    error_text_ = "Damaged hash table \"" + m_persistentFilePath + "\": its size " +
                  std::to_string(page->Size()) + " is not a multiple of " +
                  std::to_string(entry_size_) + " bytes";
    return false;
  }
  m_currentPage = std::move(page);
  return true;
}

int TSharedHashTableBase::BeginRealtime() {
  Reset();
  error_text_.clear();
  auto page = std::make_unique<TMemoryFile>(m_persistentFilePath);
  int rc = page->OpenForReadWrite();
  if (rc != 0) {
    error_text_ = page->ErrorText();
    // A new or empty file is kept open: it counts as a full table and grows
    // on the first AddRealtime.
    if (page->IsOpen() && page->Size() == 0) m_currentPage = std::move(page);
    return rc;
  }
  if (page->Size() % static_cast<int64_t>(entry_size_) != 0) {
    error_text_ = "Damaged hash table \"" + m_persistentFilePath + "\": its size " +
                  std::to_string(page->Size()) + " is not a multiple of " +
                  std::to_string(entry_size_) + " bytes";
    return EINVAL;
  }
  const uint8_t* p = page->ViewPointer();
  const int64_t cap = page->Size() / static_cast<int64_t>(entry_size_);
  int32_t count = 0;
  // The file stores no entry count, so the occupied slots are counted; AddSlot's growth check
  // depends on this number.
  for (int64_t i = 0; i < cap; ++i)
    if (!SlotEmpty(p + i * entry_size_)) ++count;
  m_currentPage = std::move(page);
  m_currentEntryCount = count;
  return 0;
}

// Sizes the table so that adding this many distinct keys does not trigger growth. When no capacity
// is large enough, the largest one is used and Grow throws once its load limit is reached.
void TSharedHashTableBase::CreateForEntries(uint64_t entries) {
  if (m_persistentFilePath.empty()) throw EAssertionFailed("Hash table file not set", kUnit);
  Reset();
  // Growth comes at kGrowthLoad of the capacity, checked before each add.
  const uint32_t capacity =
      NextCapacity(static_cast<uint64_t>(static_cast<double>(entries) / kGrowthLoad) + 1);
  CreateFresh(capacity ? capacity : kCapacities[kCapacityCount - 1]);
}

// Discards any table already at this path. Probing relies on the new slots reading as zero.
void TSharedHashTableBase::CreateFresh(uint32_t capacity) {
  DeleteFile(m_persistentFilePath);
  auto page = std::make_unique<TMemoryFile>(m_persistentFilePath);
  int rc = page->OpenForWrite(static_cast<int64_t>(capacity) * entry_size_, true);
  if (rc != 0) {
    error_text_ = std::string("Hash table write error: ") + std::strerror(rc > 0 ? rc : ENOMEM);
    throw EAssertionFailed(error_text_ + " (" + m_persistentFilePath + ")", kUnit);
  }
  m_currentPage = std::move(page);
  m_currentEntryCount = 0;
}

// Rebuilds the table at the next capacity. Every entry must be placed again because its home slot
// is the hash modulo the capacity; the entry count stays the same.
void TSharedHashTableBase::Grow() {
  const int64_t old_size = m_currentPage->Size();
  const int64_t old_cap = old_size / static_cast<int64_t>(entry_size_);
  const uint32_t new_cap =
      old_size <= 0 ? NextCapacity(kCapacities[0]) : NextCapacity(static_cast<uint64_t>(old_cap));
  // Checked before anything is moved: the full table stays where it is and
  // keeps answering lookups.
  if (new_cap == 0) {
    error_text_ = "Hash table full: \"" + m_persistentFilePath + "\" holds " +
                  std::to_string(m_currentEntryCount) + " entries, the most it can hold";
    throw EHashTableFull(error_text_, kUnit);
  }
  const std::string old_path = m_persistentFilePath + ".old";
  // The page is let go before its file is renamed. Until the new page is set at the end, the table
  // has none, so an exception from here on leaves it closed.
  m_currentPage.reset();
  DeleteFile(old_path);
  if (!RenameFile(m_persistentFilePath, old_path)) {
    error_text_ = "Cannot move \"" + m_persistentFilePath + "\" aside: " + std::strerror(errno);
    throw EAssertionFailed(error_text_, kUnit);
  }
  TMemoryFile old_file(old_path);
  int rc = old_file.OpenForRead(true);
  if (rc != 0) {
    error_text_ = old_file.ErrorText();
    RenameFile(old_path, m_persistentFilePath);
    throw EAssertionFailed(error_text_, kUnit);
  }
  auto page = std::make_unique<TMemoryFile>(m_persistentFilePath);
  rc = page->OpenForWrite(static_cast<int64_t>(new_cap) * entry_size_, true);
  if (rc != 0) {
    error_text_ = "Unable to open new ht for write: " + page->ErrorText();
    DebugLog("Unable to open new ht for write");
    page.reset();
    old_file.Close();
    // Put the old table back so that its entries are not lost with the
    // failed growth.
    DeleteFile(m_persistentFilePath);
    RenameFile(old_path, m_persistentFilePath);
    throw EAssertionFailed(error_text_, kUnit);
  }
  uint8_t* dst = page->ViewPointer();
  const uint8_t* src = old_file.ViewPointer();
  // Slots move in batches: the home slots of a batch are prefetched first,
  // so the random writes into the new table overlap instead of each waiting
  // for memory in turn.
  constexpr int kBatch = 64;
  const uint8_t* batch_slot[kBatch];
  uint32_t batch_hash[kBatch];
  int64_t s = 0;
  while (src && s < old_cap) {
    int n = 0;
    // Only occupied slots count toward the batch, so one batch may scan far more than 64 slots; s
    // carries on into the next.
    for (; s < old_cap && n < kBatch; ++s) {
      const uint8_t* slot = src + s * entry_size_;
      if (SlotEmpty(slot)) continue;
      TKeyDigest d;
      std::memcpy(d.data(), slot, d.size());
      const uint32_t h = SlotHash(d);
      __builtin_prefetch(dst + (h % new_cap) * entry_size_, 1);
      batch_slot[n] = slot;
      batch_hash[n] = h;
      ++n;
    }
    // Digests in the old table are already unique, so the first empty slot is taken without
    // comparing keys.
    for (int k = 0; k < n; ++k) {
      const uint32_t h = batch_hash[k];
      uint64_t i = h % new_cap;
      const uint64_t step = 6 - (h % 6);
      while (!SlotEmpty(dst + i * entry_size_)) i = (i + step) % new_cap;
      std::memcpy(dst + i * entry_size_, batch_slot[k], entry_size_);
    }
  }
  old_file.Close();
  // The old file goes only after every slot has been copied.
  DeleteFile(old_path);
  m_currentPage = std::move(page);
}

// Returns the slot for the digest, claiming an empty one if the key is new. A key already present
// gets its existing slot back and leaves the count unchanged; the bytes after the digest are the
// caller's to fill.
uint8_t* TSharedHashTableBase::AddSlot(const TKeyDigest& d, bool allow_create) {
  if (m_persistentFilePath.empty()) throw EAssertionFailed("Hash table file not set", kUnit);
  if (!m_currentPage) {
    if (!allow_create) {
      // An error left by a failed open is kept, as it says more than this general text.
      if (error_text_.empty())
        error_text_ = "Hash table \"" + m_persistentFilePath + "\" is not open";
      return nullptr;
    }
    CreateFresh(kCapacities[0]);
  }
  if (m_currentPage->ReadOnly() && m_currentPage->Size() > 0)
    throw EAssertionFailed("Hash table \"" + m_persistentFilePath + "\" is open for reading only",
                           kUnit);
  // An empty file meets this condition at once (0 >= 0), so Grow gives it a capacity before the
  // modulo below would divide by zero. The check precedes the search, so adding an existing key
  // can also cause growth.
  if (m_currentEntryCount >=
      static_cast<double>(m_currentPage->Size()) * kGrowthLoad / static_cast<double>(entry_size_))
    Grow();
  uint8_t* base = m_currentPage->ViewPointer();
  const uint64_t cap = static_cast<uint64_t>(m_currentPage->Size()) / entry_size_;
  const uint32_t h = SlotHash(d);
  uint64_t i = h % cap;
  // The step comes from the hash and lies between 1 and 6. With capacity 17519, hash 17520 starts
  // at slot 1 with step 6 and probes 1, 7, 13.
  const uint64_t step = 6 - (h % 6);
  uint8_t* slot = base + i * entry_size_;
  // This loop has no bound of its own; for a new key it ends only because the growth check keeps
  // some slots empty.
  while (!SlotEmpty(slot) && std::memcmp(slot, d.data(), d.size()) != 0) {
    i = (i + step) % cap;
    slot = base + i * entry_size_;
  }
  if (SlotEmpty(slot)) ++m_currentEntryCount;
  std::memcpy(slot, d.data(), d.size());
  return slot;
}

uint8_t* TSharedHashTableBase::FindSlot(const TKeyDigest& d) const {
  if (!m_currentPage || m_currentPage->Size() <= 0 || !m_currentPage->ViewPointer()) return nullptr;
  uint8_t* base = m_currentPage->ViewPointer();
  const uint64_t cap = static_cast<uint64_t>(m_currentPage->Size()) / entry_size_;
  const uint32_t h = SlotHash(d);
  uint64_t i = h % cap;
  const uint64_t step = 6 - (h % 6);
  // Bounded by the capacity: a damaged file with no empty slot must not
  // spin forever.
  for (uint64_t n = 0; n < cap; ++n) {
    uint8_t* slot = base + i * entry_size_;
    if (std::memcmp(slot, d.data(), d.size()) == 0) return slot;
    // An empty slot proves the key absent, since AddSlot would have used it. Clearing a single
    // slot would therefore hide entries placed further along the same probe path.
    if (SlotEmpty(slot)) return nullptr;
    i = (i + step) % cap;
  }
  return nullptr;
}

}  // namespace tw
