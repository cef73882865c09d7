/*
 * Keeps the change items of one run and hands them out as work. Items owns them; the index by key,
 * the per-action deques and the count maps refer to them by position or raw pointer, so those are
 * emptied before Items. Local items are added first, then indexed, then remote items join both.
 * AddToHelperContainer sorts items into deques, Start orders the transfers and launches worker 0,
 * and NextFile deals out items and launches further workers once transfers are reached. FLock
 * guards deques, counts and worker list; it is recursive because the methods holding it call each
 * other.
 */
#include "engine/file_queue.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/config.h"
#include "core/profile.h"
#include "engine/assertion_error.h"
#include "engine/file_info_db.h"
#include "engine/queue_worker.h"
#include "engine/run_host.h"
#include "engine/snapshot.h"
#include "platform/paths.h"

namespace tw {

namespace {

const char* const kUnit = "Libs/FileQueue";

// 300 ms in days: the item-added notice goes to the window at most this often.
constexpr double kAddNoticeInterval = 0.3 / 86400.0;

// Rounds days to whole milliseconds, so two times that differ only by floating-point noise compare
// as equal. Half a day, 0.5, becomes 43200000.
int64_t ToMilliseconds(TDateTime t) {
  return static_cast<int64_t>(std::llround(t * 86400000.0));
}

// Makes every queue hash file name of this process unique, also for two runs
// that start within the same millisecond.
std::atomic<uint32_t> g_hashFileSerial{0};

}  // namespace

// The priority list is a copy: a later change of the profile's list reaches the queue only through
// Clear.
TFileQueue::TFileQueue(TRunHost& host) : FPreviousTime(NowUTC()), host_(host) {
  PriorityList = host_.Profile().PriorityList;
}

TFileQueue::~TFileQueue() {
  // The workers use this queue and its items, so they are stopped and joined before anything is
  // torn down.
  Stop();
  WaitForWorkers();
  m_workers.clear();
  m_fileQueueMap2.Reset();
  // Only a queue that indexed a run owns the profile's queue files (and
  // those a crashed run left); one made just to look at or stop a running
  // profile would take that runner's files from under it.
  if (!indexed_) return;
  const std::string folder = host_.TrackingFolder().empty()
                                 ? TConfig::GetInstance()->TrackingPath()
                                 : IncludeTrailingPathDelimiter(host_.TrackingFolder());
  for (const std::string& f : FindFiles(folder, host_.Profile().ID + ".queue.*"))
    DeleteFile(folder + ExtractFileName(f));
}

const TProfile* TFileQueue::Profile() const {
  return &host_.Profile();
}

int32_t TFileQueue::GetFailedCount(const TProfileNotify* notify) const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return CountOf(FailedItems, notify);
}

void TFileQueue::IncValidChildCount(const TProfileNotify* notify) {
  AddToCount(ValidChildCount, notify, 1);
}

bool TFileQueue::IsFirstRun() const {
  return host_.IsFirstRun();
}

// ---------------------------------------------------------------------------
// Listing.

void TFileQueue::AssignPriority(TProfileNotify* item) {
  // Directories keep the priority they came with.
  if (item->GetIsDirectory()) return;
  const std::string ext = "*" + LowerCase(ExtractFileExt(item->GetLocalPath()));
  // The first matching entry wins, and its position sets the priority: entry 0 gives 2, entry 2
  // gives 4. A file that matches nothing keeps its value, by default 9998, and so sorts after the
  // listed ones.
  for (size_t i = 0; i < PriorityList.size(); ++i) {
    if (SameText(ext, PriorityList[i])) {
      item->SetPriority(static_cast<int32_t>(i) + 2);
      return;
    }
  }
}

// Takes ownership; the returned pointer stays valid until Items is cleared. A null or excluded
// item is a caller error and throws.
TProfileNotify* TFileQueue::AddLocal(std::unique_ptr<TProfileNotify> notify) {
  if (!notify) throw EAssertionFailed("AddLocal without an item", kUnit);
  if (notify->GetPriority() == kExcludedPriority)
    throw EAssertionFailed("AddLocal of an excluded item", kUnit);
  TProfileNotify* item = notify.get();
  item->FileQueue = this;
  Items.push_back(std::move(notify));
  // The priority is read from the local path, so the host converts the name first.
  host_.ConvertName(item);
  AssignPriority(item);
  const TDateTime now = NowUTC();
  // Items added between two notices are not announced later; a thousand items added within 300 ms
  // cause one notice at most.
  if (now - FPreviousTime >= kAddNoticeInterval) {
    FPreviousTime = now;
    host_.NotifyFileAdded(item);
  }
  return item;
}

// Starts a fresh index over the items listed so far. It must run between the local listing and the
// first AddRemote, which throws while the table has no file.
void TFileQueue::AddLocalToHashtable() {
  m_fileQueueMap2.Reset();
  if (!FHashFile.empty()) DeleteFile(FHashFile);
  const std::string folder = host_.TrackingFolder().empty()
                                 ? TConfig::GetInstance()->TrackingPath()
                                 : IncludeTrailingPathDelimiter(host_.TrackingFolder());
  ForceDirectories(folder);
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
  // Set before the file is named, so the destructor also cleans up after a failure further down.
  indexed_ = true;
  FHashFile = folder + host_.Profile().ID + ".queue." + std::to_string(ticks) + "-" +
              std::to_string(++g_hashFileSerial);
  // The steady clock counts from an arbitrary point, so an earlier process could have left a file
  // of the same name.
  DeleteFile(FHashFile);
  m_fileQueueMap2.SetPersistentFile(FHashFile);
  // The index stores position plus one, which leaves 0 free to mean no item: Items[0] is stored as
  // 1.
  for (size_t i = 0; i < Items.size(); ++i)
    m_fileQueueMap2.Add(Items[i]->Key())->Notify = static_cast<uint32_t>(i + 1);
}

TProfileNotify* TFileQueue::AddRemote(std::unique_ptr<TProfileNotify> notify) {
  TProfileNotify* item = AddLocal(std::move(notify));
  if (m_fileQueueMap2.GetPersistentFile().empty())
    throw EAssertionFailed("queue key added before the table was named", kUnit);
  // AddLocal has already appended the item, so the size is its position plus one. After three
  // local items the first remote one sits at Items[3] and is stored as 4.
  m_fileQueueMap2.Add(item->Key())->Notify = static_cast<uint32_t>(Items.size());
  return item;
}

// Returns null while the index is closed, for an unknown key, and for a stored position of 0 or
// beyond the list.
TProfileNotify* TFileQueue::FindItem(const std::string& key) const {
  if (!m_fileQueueMap2.IsOpen()) return nullptr;
  const TFileQueueHashEntry* e = m_fileQueueMap2.Find(key);
  if (!e || e->Notify == 0 || e->Notify > Items.size()) return nullptr;
  return Items[e->Notify - 1].get();
}

TProfileNotify* TFileQueue::FindItem(const TProfileNotify* notify) const {
  return notify ? FindItem(notify->Key()) : nullptr;
}

// ---------------------------------------------------------------------------
// Comparison.

std::deque<TProfileNotify*>* TFileQueue::CategoryOf(const TProfileNotify* item) {
  const uint32_t a = item->GetAction();
  // The order of the tests decides when several bits are set: unchanged comes before conflict, and
  // conflict before the directory test. A conflict with no copy direction gets no list and is
  // never handed out.
  if (a & AC_MARK_UNCHANGED) return &m_markAsUnchanged;
  if (a & AC_CONFLICT) return (a & (CA_UPLOAD | CA_DOWNLOAD)) ? &m_addedUpdatedFiles : nullptr;
  if (item->GetIsDirectory()) {
    if (a & AC_ADD_LOCAL) return &m_addedLocalFolders;
    if (a & AC_ADD_REMOTE) return &m_addedRemoteFolders;
    if (a & AC_DELETE_LOCAL) return &m_deletedLocalFolders;
    if (a & AC_DELETE_REMOTE) return &m_deletedRemoteFolders;
    return nullptr;
  }
  if (a & (AC_UPDATE_LOCAL | AC_UPDATE_REMOTE | AC_ADD_LOCAL | AC_ADD_REMOTE))
    return &m_addedUpdatedFiles;
  if (a & AC_DELETE_LOCAL) return &m_deletedLocalFiles;
  if (a & AC_DELETE_REMOTE) return &m_deletedRemoteFiles;
  return nullptr;
}

// Must name exactly the lists that NextFile takes with back(), or HandBack would return an item to
// the wrong end.
bool TFileQueue::TakenFromBack(const std::deque<TProfileNotify*>* list) const {
  return list == &m_deletedLocalFolders || list == &m_deletedRemoteFiles ||
         list == &m_deletedRemoteFolders;
}

void TFileQueue::AddToHelperContainer(TProfileNotify* item) {
  if (!item) return;
  if (item->IsExcluded()) {
    // An excluded item is not queued; if it had been marked as skipped, it is taken out of the
    // host's count again.
    if (item->GetAction() & AC_SKIP) host_.UncountSkipped();
    return;
  }
  if (std::deque<TProfileNotify*>* list = CategoryOf(item)) list->push_back(item);
}

void TFileQueue::ClearHelpContainer() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  for (auto* list : {&m_markAsUnchanged, &m_deletedLocalFiles, &m_deletedLocalFolders,
                     &m_addedLocalFolders, &m_deletedRemoteFiles, &m_deletedRemoteFolders,
                     &m_addedRemoteFolders, &m_addedUpdatedFiles})
    list->clear();
  UnknownItems.clear();
}

void TFileQueue::IncPendingAddedCount(const TProfileNotify* folder) {
  AddToCount(PendingAddedCount, folder, 1);
}

// Counts only what still waits in the eight lists; an item already handed to a worker is no longer
// included.
int32_t TFileQueue::ValidFileInQueue() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return static_cast<int32_t>(m_markAsUnchanged.size() + m_deletedLocalFiles.size() +
                              m_deletedLocalFolders.size() + m_addedLocalFolders.size() +
                              m_deletedRemoteFiles.size() + m_deletedRemoteFolders.size() +
                              m_addedRemoteFolders.size() + m_addedUpdatedFiles.size());
}

// ---------------------------------------------------------------------------
// Per-item bookkeeping.

int32_t TFileQueue::CountOf(const TItemCounts& counts, const TProfileNotify* item) const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  auto it = counts.find(item);
  // A missing entry means 0, which is why AddToCount and SetFailedCount erase an entry that
  // reaches 0.
  return it == counts.end() ? 0 : it->second;
}

void TFileQueue::AddToCount(TItemCounts& counts, const TProfileNotify* item, int32_t delta) {
  if (!item) return;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  int32_t& v = counts[item];
  v += delta;
  if (v == 0) counts.erase(item);
}

void TFileQueue::AddToAncestors(TItemCounts& counts, const TProfileNotify* item, int32_t delta) {
  if (!item) return;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // Starts at the parent, so the item's own count is untouched: for a/b/c, the counts of b and a
  // change.
  for (const TProfileNotify* p = item->Parent; p; p = p->Parent) AddToCount(counts, p, delta);
}

void TFileQueue::PushToErrorQueue(TProfileNotify* item) {
  if (!item || item->GetErrorCode() == 0) return;
  AddToCount(FailedItems, item, 1);
}

void TFileQueue::SetFailedCount(const TProfileNotify* notify, int32_t value) {
  if (!notify) return;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  if (value == 0)
    FailedItems.erase(notify);
  else
    FailedItems[notify] = value;
}

// ---------------------------------------------------------------------------
// Run control.

void TFileQueue::Clear() {
  // Joining happens before the lock is taken: a worker waiting for FLock in NextFile could
  // otherwise never finish.
  Stop();
  WaitForWorkers();
  std::lock_guard<std::recursive_mutex> lock(FLock);
  m_workers.clear();
  FailedItems.clear();
  FailedSubitemDeletion.clear();
  ExcludedSubItems.clear();
  ValidChildCount.clear();
  PendingAddedCount.clear();
  CompletedAddedCount.clear();
  m_fileQueueMap2.Reset();
  // The index is scratch data of one run; a long-lived process (real-time
  // runs) would otherwise collect one file per run until it ends.
  if (!FHashFile.empty()) DeleteFile(FHashFile);
  FHashFile.clear();
  ClearHelpContainer();
  LocalFoldersToDelete.clear();
  RemoteFoldersToDelete.clear();
  m_iterCRC = 0;
  // Goes after the containers above, which hold pointers into it, and before the store's reset,
  // which restarts entry indexes at 0 and would leave a surviving item pointing at another's
  // values.
  Items.clear();
  TFileInfoDB::Instance().Reset();
  PriorityList = host_.Profile().PriorityList;
}

void TFileQueue::Sort() {
  if (!PriorityList.empty()) {
    std::sort(m_addedUpdatedFiles.begin(), m_addedUpdatedFiles.end(),
              [](const TProfileNotify* a, const TProfileNotify* b) {
                return a->GetPriority() < b->GetPriority();
              });
  }
  const TFileTimeOrder order = host_.Profile().FileTimeOrder;
  // Without a time order the list stays as the priority sort left it.
  if (order == ftoDisabled) return;
  std::deque<TProfileNotify*> uploads, downloads;
  // An item that writes the local side is a download and is ordered by its remote time; the rest
  // are ordered by their local time. Uploads end up first.
  for (TProfileNotify* item : m_addedUpdatedFiles)
    (item->GetAction() & (AC_ADD_LOCAL | AC_UPDATE_LOCAL) ? downloads : uploads).push_back(item);
  auto by_time = [order](auto time_of) {
    return [order, time_of](const TProfileNotify* a, const TProfileNotify* b) {
      const int64_t ta = ToMilliseconds(time_of(a)), tb = ToMilliseconds(time_of(b));
      // Equal times must compare as false both ways, as std::sort requires, hence the strict
      // operators.
      return order == ftoNew2Old ? ta > tb : ta < tb;
    };
  };
  std::sort(uploads.begin(), uploads.end(),
            by_time([](const TProfileNotify* n) { return n->GetLocalModified(); }));
  std::sort(downloads.begin(), downloads.end(),
            by_time([](const TProfileNotify* n) { return n->GetRemoteModified(); }));
  m_addedUpdatedFiles = std::move(uploads);
  m_addedUpdatedFiles.insert(m_addedUpdatedFiles.end(), downloads.begin(), downloads.end());
}

void TFileQueue::Start() {
  host_.SetState(psBeginSync);
  ProcessingRemotePostActions = false;
  ProcessingLocalPostActions = false;
  MarkingUnchanged = false;
  // Workers of an earlier run could still change the counters reset below, so they are joined
  // first.
  WaitForWorkers();
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    m_workers.clear();
    ActiveConnectedWorkers = 0;
  }
  SyncedFiles = 0;
  WorkingThreadNumber = 0;
  if (host_.Kind() == rtPreview || host_.Kind() == rtPreviewRun) m_fileQueueMap2.Reset();
  Sort();
  // Only worker 0 starts here. With nothing queued, or no threads allowed, no worker would end the
  // run, so the closing states are set directly.
  if (std::min(TotalThreadNumber, ValidFileInQueue()) > 0) {
    StartWorker(0);
  } else {
    host_.SetState(psEndSync);
    host_.SetState(psStopped);
  }
}

void TFileQueue::StartWorker(int32_t index) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  auto worker = std::make_unique<TFileQueueWorkerThread>(host_, *this, index);
  // Counted before the thread runs: a worker that has not yet begun must
  // already keep the others from taking it for the last one.
  WorkingThreadNumber++;
  TFileQueueWorkerThread* w = worker.get();
  // Listed before it starts, so Stop and WaitForWorkers can find it as soon as it runs.
  m_workers.push_back(std::move(worker));
  w->Start();
}

void TFileQueue::Stop() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // Only asks the workers to stop and wakes those waiting on a connection; WaitForWorkers does the
  // joining.
  for (auto& w : m_workers) w->Stop();
  FConnectDone.notify_all();
}

void TFileQueue::WaitForWorkers() {
  // The list is searched anew after each join because a running worker can add others through
  // NextFile.
  for (;;) {
    TFileQueueWorkerThread* next = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(FLock);
      for (auto& w : m_workers)
        if (w->Joinable()) {
          next = w.get();
          break;
        }
    }
    if (!next) return;
    // Joined without the lock, which the worker may need in order to finish. The pointer stays
    // valid because m_workers is cleared only after this wait.
    next->Join();
  }
}

bool TFileQueue::NextFile(TProfileNotify*& file, int32_t worker_index, bool only_local,
                          bool /*realtime*/) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  // The caller passes in the item it is done with. It is released first, so this happens even when
  // no further item follows.
  if (file) {
    file->UpdateParentValidCount(-1);
    file = nullptr;
  }
  const int32_t valid = ValidFileInQueue();
  if (valid == 0) return false;

  TProfileNotify* taken = nullptr;
  auto front = [&taken](std::deque<TProfileNotify*>& list) {
    if (list.empty()) return false;
    taken = list.front();
    list.pop_front();
    return true;
  };
  auto back = [&taken](std::deque<TProfileNotify*>& list) {
    if (list.empty()) return false;
    taken = list.back();
    list.pop_back();
    return true;
  };

  // The chain stops at the first list that yields an item. Deleted files precede deleted folders,
  // and folders come from the back, so a child queued after its parent is handed out before it.
  bool got = front(m_markAsUnchanged) || front(m_deletedLocalFiles) ||
             back(m_deletedLocalFolders) || front(m_addedLocalFolders);
  // False does not mean an empty queue: remote work may remain for a caller that is not limited to
  // local items.
  if (!got && only_local) return false;
  // Remote folder deletions go to worker 0 alone; another worker passes over them and may get
  // false while some still wait.
  if (!got)
    got = back(m_deletedRemoteFiles) || (worker_index == 0 && back(m_deletedRemoteFolders)) ||
          front(m_addedRemoteFolders);
  if (!got && !m_addedUpdatedFiles.empty()) {
    // True only while worker 0 is alone, so the pool grows once. With 4 threads allowed and 3
    // items left, workers 1 and 2 join it, three in all.
    if (m_workers.size() == 1 && TotalThreadNumber > 1) {
      const int32_t wanted = std::min(TotalThreadNumber, valid);
      for (int32_t i = 1; i < wanted; ++i) {
        if (host_.Cancelled()) break;
        StartWorker(i);
      }
    }
    got = front(m_addedUpdatedFiles);
  }
  if (!got) return false;

  // The prefix test keeps an item that was handed back and taken again from collecting the prefix
  // twice.
  if (taken->GetBlockCopied() > 0 && !StartsText("Block-Level ", taken->ErrorMessage()))
    taken->SetErrorMessage("Block-Level " + taken->ErrorMessage());
  file = taken;
  return true;
}

// Returns an unfinished item to the end it was taken from, so it is the next one out of its list.
// The list is chosen from the current action; if that no longer maps to one, the item is not
// queued again.
void TFileQueue::HandBack(TProfileNotify* item) {
  if (!item) return;
  std::lock_guard<std::recursive_mutex> lock(FLock);
  std::deque<TProfileNotify*>* list = CategoryOf(item);
  if (!list) return;
  if (TakenFromBack(list))
    list->push_back(item);
  else
    list->push_front(item);
}

int64_t TFileQueue::InProgressBytesCopied() const {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  int64_t sum = 0;
  for (const auto& w : m_workers) {
    // Loaded once, since the worker may move on to another item between the checks.
    const TProfileNotify* item = w->CurrentFile.load();
    // Finished items are left out, and so is the initial -1, which would lower the sum: values of
    // -1 and 500 give 500.
    if (item && item->Percent() < 100 && item->GetBytesCopied() > 0) sum += item->GetBytesCopied();
  }
  return sum;
}

TProfileNotify* TFileQueue::NextLocalFile(bool from_start) {
  // The position is shared with NextRemoteFile, so the two walks cannot be interleaved; each
  // begins with from_start set.
  if (from_start) m_iterCRC = 0;
  while (m_iterCRC < Items.size()) {
    TProfileNotify* item = Items[m_iterCRC++].get();
    if (item->IsFile() && item->LocalExists()) return item;
  }
  return nullptr;
}

TProfileNotify* TFileQueue::NextRemoteFile(bool from_start) {
  if (from_start) m_iterCRC = 0;
  while (m_iterCRC < Items.size()) {
    TProfileNotify* item = Items[m_iterCRC++].get();
    // A remote time of -1 is the default of a new item and means the remote side is not known to
    // exist.
    if (item->IsFile() && item->GetRemoteModified() != -1.0) return item;
  }
  return nullptr;
}

std::string TFileQueue::PriorityListStr() const {
  std::string text;
  for (const std::string& s : PriorityList) text += s + ";";
  return text;
}

// Reads back what PriorityListStr writes; empty parts, such as the one after the final semicolon,
// are dropped. Items already added keep their priority, as it is assigned in AddLocal.
void TFileQueue::SetPriorityListStr(const std::string& text) {
  PriorityList.clear();
  for (const std::string& s : SplitString(text, ";"))
    if (!s.empty()) PriorityList.push_back(s);
}

}  // namespace tw
