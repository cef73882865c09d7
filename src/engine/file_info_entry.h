#pragma once
// TFileInfoEntry: the scalar values of one change item. Its memory layout is
// the stored layout of the overflow database's value block (160 bytes,
// little-endian), so a block is written and read as raw bytes.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/datetime.h"

namespace tw {

static_assert(std::endian::native == std::endian::little,
              "the value block is stored as laid out in memory");

// The desktop's handle of an item's row. 32 bits so that the stored block
// keeps its layout on 64-bit hosts; the desktop keeps row ids, not pointers.
using TRemoteNode = uint32_t;

struct TFileInfoEntry {
  TRemoteNode RemoteNode;
  uint32_t Reserved0;
  int64_t BytesCopied;
  int64_t BlockCopied;
  double TransferRate;
  uint32_t Action;
  bool IsDirectory;
  bool Synchronizing;
  uint16_t Reserved1;
  int32_t ErrorCode;
  int32_t Priority;
  TDateTime FinishedTime;
  int32_t ImageIndex;
  // Seconds one unit of RemoteModified stands for (60 for a listing to the
  // minute, 86400 to the day); 0 or 1 when the time is exact to the second.
  int32_t RemoteTimePrecision;
  int64_t LocalSize;
  int64_t LastLocalSize;
  TDateTime LocalModified;
  TDateTime LastLocalModified;
  int64_t RemoteSize;
  int64_t LastRemoteSize;
  TDateTime RemoteModified;
  TDateTime LastRemoteModified;
  int64_t LocalCRC;
  int64_t LastLocalCRC;
  int64_t RemoteCRC;
  int64_t LastRemoteCRC;

  // All zero, then the defaults of a new item: nothing copied, default
  // priority, and neither side known to exist.
  static constexpr TFileInfoEntry Defaults() {
    TFileInfoEntry e{};
    e.BytesCopied = -1;
    e.Priority = 9998;
    e.FinishedTime = -1.0;
    e.LocalModified = e.LastLocalModified = -1.0;
    e.RemoteModified = e.LastRemoteModified = -1.0;
    return e;
  }
};

static_assert(sizeof(TFileInfoEntry) == 160);
static_assert(offsetof(TFileInfoEntry, BytesCopied) == 8);
static_assert(offsetof(TFileInfoEntry, Action) == 32);
static_assert(offsetof(TFileInfoEntry, IsDirectory) == 36);
static_assert(offsetof(TFileInfoEntry, ErrorCode) == 40);
static_assert(offsetof(TFileInfoEntry, FinishedTime) == 48);
static_assert(offsetof(TFileInfoEntry, ImageIndex) == 56);
static_assert(offsetof(TFileInfoEntry, RemoteTimePrecision) == 60);
static_assert(offsetof(TFileInfoEntry, LocalSize) == 64);
static_assert(offsetof(TFileInfoEntry, RemoteSize) == 96);
static_assert(offsetof(TFileInfoEntry, LocalCRC) == 128);
static_assert(offsetof(TFileInfoEntry, LastRemoteCRC) == 152);

// Default priority of an item, and the marker of an excluded one.
constexpr int32_t kDefaultPriority = 9998;
constexpr int32_t kExcludedPriority = -1;
// ImageIndex of an item created by real-time processing.
constexpr int32_t kRealtimeImageIndex = -11;

}  // namespace tw
