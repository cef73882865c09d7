#pragma once
// Change items: one file or folder of a run with its action, the values of
// both sides now and at the last sync, its progress and its outcome.
//
// Two storage variants sit behind one interface. TProfileNotifyRealtime keeps
// every value in the object; TProfileNotifyNormal keeps only an index into
// the overflow database so that runs of millions of items fit in memory.
// Everything that is not storage lives once in the base class on top of the
// virtual accessors.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/file_info_entry.h"

namespace tw {

class TProfile;
class TProfileNotify;

// Action flags. The names are also the keys of their display texts.
constexpr uint32_t AC_NONE = 0;
constexpr uint32_t AC_CONFLICT = 0x1;
constexpr uint32_t AC_ADD_LOCAL = 0x2;
constexpr uint32_t AC_ADD_REMOTE = 0x4;
constexpr uint32_t AC_UPDATE_LOCAL = 0x8;
constexpr uint32_t AC_UPDATE_REMOTE = 0x10;
constexpr uint32_t AC_DELETE_LOCAL = 0x20;
constexpr uint32_t AC_DELETE_REMOTE = 0x40;
constexpr uint32_t AC_SKIP = 0x80;
constexpr uint32_t AC_MARK_UNCHANGED = 0x100;
constexpr uint32_t AC_RENAME_REMOTE = 0x800;
constexpr uint32_t CA_SKIP = 0x10000;
constexpr uint32_t CA_UPLOAD = 0x20000;
constexpr uint32_t CA_DOWNLOAD = 0x40000;

// Suffix of a file while a transfer writes it.
inline constexpr const char* kBufferFileExt = ".tidewell_buffer";

// What an item needs from the queue that owns it: the profile and the
// queue's per-item bookkeeping. The file queue implements it.
class TProfileNotifyOwner {
 public:
  virtual ~TProfileNotifyOwner() = default;
  virtual const TProfile* Profile() const = 0;
  virtual int32_t GetFailedCount(const TProfileNotify* notify) const = 0;
  // Adds 1 to the item's entry of the queue's ValidChildCount.
  virtual void IncValidChildCount(const TProfileNotify* notify) = 0;
  // The profile has no live snapshot yet.
  virtual bool IsFirstRun() const = 0;
};

// The scalar accessors, each named once. HOT marks the values a scan sets
// on every item, which TProfileNotifyRealtime keeps in the object (listed
// widest first, so that they pack); COLD marks checksums, transfer
// progress, outcome and real-time values, which a no-op run of millions of
// items leaves at their defaults in nearly every item, and which it keeps
// in a block made on their first change. (The finishing time is hot: every
// skipped item gets one.)
#define TW_NOTIFY_FIELD_LIST(HOT, COLD) \
  HOT(int64_t, LocalSize)               \
  HOT(int64_t, LastLocalSize)           \
  HOT(TDateTime, LocalModified)         \
  HOT(TDateTime, LastLocalModified)     \
  HOT(int64_t, RemoteSize)              \
  HOT(int64_t, LastRemoteSize)          \
  HOT(TDateTime, RemoteModified)        \
  HOT(TDateTime, LastRemoteModified)    \
  HOT(TDateTime, FinishedTime)          \
  HOT(uint32_t, Action)                 \
  HOT(int32_t, Priority)                \
  HOT(int32_t, RemoteTimePrecision)     \
  HOT(bool, IsDirectory)                \
  COLD(int64_t, LocalCRC)               \
  COLD(int64_t, LastLocalCRC)           \
  COLD(int64_t, RemoteCRC)              \
  COLD(int64_t, LastRemoteCRC)          \
  COLD(int64_t, BytesCopied)            \
  COLD(int64_t, BlockCopied)            \
  COLD(double, TransferRate)            \
  COLD(int32_t, ErrorCode)              \
  COLD(int32_t, ImageIndex)             \
  COLD(TRemoteNode, RemoteNode)         \
  COLD(bool, Synchronizing)
#define TW_NOTIFY_NO_FIELD(T, N)
#define TW_NOTIFY_FIELDS(X) TW_NOTIFY_FIELD_LIST(X, X)
#define TW_NOTIFY_HOT_FIELDS(X) TW_NOTIFY_FIELD_LIST(X, TW_NOTIFY_NO_FIELD)
#define TW_NOTIFY_COLD_FIELDS(X) TW_NOTIFY_FIELD_LIST(TW_NOTIFY_NO_FIELD, X)

class TProfileNotify {
 public:
  explicit TProfileNotify(TProfileNotifyOwner* owner);
  virtual ~TProfileNotify();
  TProfileNotify(const TProfileNotify&) = delete;
  TProfileNotify& operator=(const TProfileNotify&) = delete;

#define TW_NOTIFY_DECLARE(T, N) \
  virtual T Get##N() const = 0; \
  virtual void Set##N(T v) = 0;
  TW_NOTIFY_FIELDS(TW_NOTIFY_DECLARE)
#undef TW_NOTIFY_DECLARE

  virtual std::string GetLocalPath() const = 0;
  virtual std::string GetRemotePath() const = 0;
  virtual std::string GetRemotePathFTP() const {
    return GetRemotePath();
  }
  virtual void SetLocalPath(const std::string& path) = 0;
  virtual void SetRemotePath(const std::string& path) = 0;
  // Remote paths are changed through SetRemotePath only.
  virtual void SetRemotePathFTP(const std::string&) {}
  // One line of the real-time log.
  virtual std::string GetRealtimeDesc() const;

  TProfileNotifyOwner* FileQueue;
  // The item of the containing folder; nullptr for roots and real-time items.
  TProfileNotify* Parent = nullptr;

  virtual const std::string& ErrorMessage() const = 0;
  virtual void SetErrorMessage(const std::string& msg) = 0;

  const TProfile* Profile() const {
    return FileQueue ? FileQueue->Profile() : nullptr;
  }

  std::string LocalName() const;
  // Keeps the folder part, which must not be empty.
  void SetLocalName(const std::string& name);
  std::string RemoteName() const;
  std::string RemoteNameFTP() const {
    return RemoteName();
  }
  void SetRemoteName(const std::string& name);
  std::string LocalPathTemp() const {
    return GetLocalPath() + kBufferFileExt;
  }
  std::string RemotePathFTPTemp() const {
    return GetRemotePathFTP() + kBufferFileExt;
  }
  bool IsTempFile() const;
  std::string Key() const;

  bool IsFile() const {
    return !GetIsDirectory();
  }
  bool IsRootDirectory() const {
    return GetIsDirectory() && !Parent;
  }
  bool IsRealtime() const {
    return GetImageIndex() == kRealtimeImageIndex;
  }
  bool IsExcluded() const {
    return GetPriority() == kExcludedPriority;
  }
  bool IsToLocal() const {
    return (GetAction() & (AC_ADD_LOCAL | AC_UPDATE_LOCAL)) != 0;
  }
  bool IsToRemote() const {
    return (GetAction() & (AC_ADD_REMOTE | AC_UPDATE_REMOTE)) != 0;
  }
  bool LocalExists() const {
    return GetLocalModified() != -1.0;
  }
  bool RemoteExists() const;
  bool ErrorState() const {
    return GetLocalModified() == -1.0 || GetRemoteModified() == -1.0;
  }
  bool UnknownState() const {
    return GetLastLocalModified() == -1.0 && GetLastRemoteModified() == -1.0;
  }
  int64_t BytesToCopy() const {
    return IsToLocal() ? GetRemoteSize() : GetLocalSize();
  }
  int32_t FailedCount() const;
  int32_t Percent() const;
  bool Completed() const {
    return Percent() == 100 && FailedCount() == 0;
  }

  bool LocalChanged() const;
  bool RemoteChanged() const;
  bool IsConflict() const {
    return LocalChanged() && RemoteChanged();
  }
  bool LocalNewer() const;
  bool RemoteNewer() const;
  bool PossibleSame() const;

  std::string FullPath() const;
  std::string RelativeLocalPath() const;
  std::string ActionDesc() const;
  std::string ActionSummary() const;
  uint32_t Color() const;

  void UpdateParentValidCount(int32_t val);
  bool TryMarkAsUnchanged(bool do_mark);
  std::string GetDescription(const std::string& format);
  // The running transfer's speed as "0.0 MB/s" or "0.0 KB/s"; empty below 1 KB/s.
  std::string TransferRateText() const;
  std::string GetRealtimeProgress() const;

 protected:
  // "File" or "Folder" in the user's language.
  std::string KindText() const;
  std::string ProfileName() const;
};

// Values held in the object: normal mode and every real-time item.
class TProfileNotifyRealtime : public TProfileNotify {
 public:
  explicit TProfileNotifyRealtime(TProfileNotifyOwner* owner);
  ~TProfileNotifyRealtime() override;

#define TW_NOTIFY_HOT(T, N)   \
  T Get##N() const override { \
    return N##_;              \
  }                           \
  void Set##N(T v) override { \
    N##_ = v;                 \
  }
  TW_NOTIFY_HOT_FIELDS(TW_NOTIFY_HOT)
#undef TW_NOTIFY_HOT
#define TW_NOTIFY_COLD(T, N) \
  T Get##N() const override; \
  void Set##N(T v) override;
  TW_NOTIFY_COLD_FIELDS(TW_NOTIFY_COLD)
#undef TW_NOTIFY_COLD

  std::string GetLocalPath() const override;
  std::string GetRemotePath() const override;
  void SetLocalPath(const std::string& path) override;
  void SetRemotePath(const std::string& path) override;
  std::string GetRealtimeDesc() const override;
  const std::string& ErrorMessage() const override;
  void SetErrorMessage(const std::string& msg) override;

  const std::string& FileNameOld() const;
  void SetFileNameOld(const std::string& name);

 private:
  struct TCold;
  // Created by the first value that differs from its default, so an item
  // that never had a checksum, a transfer, a message or an outcome pays one
  // pointer for them instead of carrying them all in the object.
  TCold& Cold();
  void StorePaths(std::string_view local, std::string_view remote);

#define TW_NOTIFY_MEMBER(T, N) T N##_;
  TW_NOTIFY_HOT_FIELDS(TW_NOTIFY_MEMBER)
#undef TW_NOTIFY_MEMBER
  uint32_t local_len_ = 0;
  uint32_t remote_len_ = 0;
  // Both paths in one block: two separate strings would cost a large share
  // of the item's footprint in runs of millions of items.
  std::unique_ptr<char[]> paths_;
  std::unique_ptr<TCold> cold_;
};

// Values held in the overflow database (memory-saving mode).
class TProfileNotifyNormal : public TProfileNotify {
 public:
  explicit TProfileNotifyNormal(TProfileNotifyOwner* owner);
  ~TProfileNotifyNormal() override;

#define TW_NOTIFY_OVERRIDE(T, N) \
  T Get##N() const override;     \
  void Set##N(T v) override;
  TW_NOTIFY_FIELDS(TW_NOTIFY_OVERRIDE)
#undef TW_NOTIFY_OVERRIDE

  std::string GetLocalPath() const override;
  std::string GetRemotePath() const override;
  void SetLocalPath(const std::string& path) override;
  void SetRemotePath(const std::string& path) override;
  const std::string& ErrorMessage() const override;
  void SetErrorMessage(const std::string& msg) override;

  const int32_t DBIndex;

 private:
  std::unique_ptr<std::string> error_message_;  // most items never get one
};

// The local folder of the folder pair that `item` belongs to; "" for an
// item outside any pair.
std::string LocalRootOf(const TProfileNotify* item);

}  // namespace tw
