#include "engine/transfer_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/debug.h"
#include "engine/profile_notify.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace tw {

namespace {

// A journal is a few dozen bytes per transfer a run began; one past this
// size is not ours.
constexpr uint64_t kMaxJournalBytes = uint64_t{1} << 30;
constexpr size_t kMaxKeyDigits = 10;

}  // namespace

std::string TTransferJournal::Format(const std::string& key, TDirection direction) {
  return std::string(1, static_cast<char>(direction)) + std::to_string(key.size()) + ":" + key +
         "\n";
}

std::vector<std::pair<std::string, TTransferJournal::TDirection>> TTransferJournal::Parse(
    std::string_view text) {
  std::vector<std::pair<std::string, TDirection>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const char d = text[pos];
    if (d != tdUpload && d != tdDownload) break;
    size_t i = pos + 1;
    size_t len = 0, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < kMaxKeyDigits) {
      len = len * 10 + static_cast<size_t>(text[i] - '0');
      ++i, ++digits;
    }
    if (digits == 0 || i >= text.size() || text[i] != ':') break;
    ++i;
    if (len > text.size() - i || text.size() - i - len < 1 || text[i + len] != '\n') break;
    out.emplace_back(std::string(text.substr(i, len)), static_cast<TDirection>(d));
    pos = i + len + 1;
  }
  return out;
}

void TTransferJournal::Load(const std::string& path) {
  Close();
  std::lock_guard<std::mutex> lock(lock_);
  path_ = path;
  earlier_.clear();
  begun_.clear();
  if (!FileExists(path)) return;
  std::string text, err;
  if (!ReadFileBytes(path, text, kMaxJournalBytes, &err)) {
    DebugLog("Transfer journal not read: " + err);
    return;
  }
  // A later record of a key stands: the same item may have been begun by
  // several runs, all cut off.
  for (auto& [key, direction] : Parse(text)) earlier_[key] = TEarlier{direction, nullptr};
}

TTransferJournal::TDirection TTransferJournal::Interrupted(const TProfileNotify& item) {
  std::lock_guard<std::mutex> lock(lock_);
  if (earlier_.empty()) return tdNone;
  auto it = earlier_.find(item.Key());
  if (it == earlier_.end()) return tdNone;
  it->second.item = &item;
  return it->second.direction;
}

namespace {

// Completed, or nothing to do: the record has served.
bool Resolved(const TProfileNotify& item) {
  return item.Completed() || (item.GetAction() & AC_SKIP);
}

}  // namespace

void TTransferJournal::Begin(const TProfileNotify& item, TDirection direction) {
  const std::string key = item.Key();
  const std::string record = Format(key, direction);
  std::lock_guard<std::mutex> lock(lock_);
  begun_.push_back(TBegun{&item, key, direction});
  if (path_.empty()) return;
  if (fd_ < 0) fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // One write per record: a process that dies leaves whole records and at
  // most a torn last one, which Parse drops.
  if (fd_ < 0 || write(fd_, record.data(), record.size()) != static_cast<ssize_t>(record.size()))
    DebugLog("Transfer journal not written: " + std::string(std::strerror(errno)));
}

bool TTransferJournal::Finish(std::string* error) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // This run's transfer of a key says more than an earlier one's.
    std::unordered_map<std::string, TDirection> keep;
    for (const auto& [key, rec] : earlier_)
      if (!rec.item || !Resolved(*rec.item)) keep[key] = rec.direction;
    for (const TBegun& b : begun_)
      if (!Resolved(*b.item)) keep[b.key] = b.direction;
    for (const auto& [key, direction] : keep) text += Format(key, direction);
  }
  Close();
  std::lock_guard<std::mutex> lock(lock_);
  if (path_.empty()) return true;
  if (text.empty()) {
    if (!FileExists(path_) || DeleteFile(path_)) return true;
    if (error) *error = "cannot delete " + path_;
    return false;
  }
  return WriteFileAtomic(path_, text, 0600, error);
}

void TTransferJournal::Close() {
  std::lock_guard<std::mutex> lock(lock_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace tw
