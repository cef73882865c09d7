/*
 * Translates between the system's file metadata and TFileInfo, and changes the write time and
 * write permissions. Apart from IsSymbolicLink, the calls follow links, so they report or change
 * the target. GetFileInfo prefers statx for the birth time and falls back to stat; both paths must
 * fill the same fields.
 */
#include "platform/file_info.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"

namespace tw {

namespace {

TDateTime FromTs(int64_t sec, int64_t nsec) {
  return UnixToDateTime(sec, static_cast<int32_t>(nsec));
}

uint32_t AttrOf(const std::string& path, mode_t mode) {
  uint32_t attr = 0;
  if (S_ISDIR(mode)) attr |= faDirectory;
  if ((mode & S_IWUSR) == 0) attr |= faReadOnly;
  std::string name = ExtractFileName(ExcludeTrailingPathDelimiter(path));
  // The trailing delimiter is removed first, so "/a/.git/" is hidden as ".git"; "." and ".." are
  // not.
  if (name.size() > 1 && name[0] == '.' && name != "..") attr |= faHidden;
  return attr;
}

}  // namespace

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool GetFileInfo(const std::string& path, TFileInfo& info) {
  return GetFileInfo(path, IsSymbolicLink(path), info);
}

bool GetFileInfo(const std::string& path, bool link, TFileInfo& info) {
  info = TFileInfo{};
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0) {
    info.exists = true;
    info.is_link = link;
    info.is_dir = S_ISDIR(sx.stx_mode);
    info.attr = AttrOf(path, sx.stx_mode);
    info.size = info.is_dir ? 0 : static_cast<int64_t>(sx.stx_size);
    info.modified = FromTs(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // The mask tells whether the file system supplied a birth time; without that bit stx_btime
    // holds no usable value.
    info.created = (sx.stx_mask & STATX_BTIME) ? FromTs(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                               : FromTs(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    return true;
  }
  // Only a missing system call leads to the fallback; other errors return with errno intact for
  // the caller.
  if (errno != ENOSYS) return false;
  // Kernels before 4.11 lack statx.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  info.exists = true;
  info.is_link = link;
  info.is_dir = S_ISDIR(st.st_mode);
  info.attr = AttrOf(path, st.st_mode);
  info.size = info.is_dir ? 0 : static_cast<int64_t>(st.st_size);
  info.modified = FromTs(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  info.created = FromTs(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  return true;
}

int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SetFileModified(const std::string& path, TDateTime utc) {
  const int64_t ms = DateTimeToUnixMs(utc);
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;
  // Division truncates toward zero, but tv_nsec may not be negative. For -1500 ms, sec -1 and rem
  // -500 become -2 and 500, which is the same instant.
  if (rem < 0) {
    rem += 1000;
    --sec;
  }
  struct timespec times[2];
  times[0].tv_sec = 0;
  // Leaves the access time as it is.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(rem * 1000000);
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool SetFileReadOnly(const std::string& path, bool read_only) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // The round trip is not exact: 0664 becomes 0444, and clearing read-only then gives 0644,
  // without the group's write bit.
  mode = read_only ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
  return chmod(path.c_str(), mode) == 0;
}

}  // namespace tw
