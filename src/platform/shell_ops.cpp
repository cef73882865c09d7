/*
 * Copies, moves, deletes and locks folders with POSIX calls and std::filesystem, and recognises
 * network mounts by file system type. A move tries a plain rename and falls back to copy and
 * delete only when source and target lie on different file systems. Copying recurses through
 * CopyTree, which stops at the first failure and leaves what it has already made. No state is kept
 * between calls.
 */
#include "platform/shell_ops.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/paths.h"

namespace tw {

namespace fs = std::filesystem;

namespace {

// st is the caller's lstat of the source, taken before the copy reads it, so the access time set
// here is the one from before the copy.
int CopyFileKeepTime(const std::string& from, const std::string& to, const struct stat& st) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return ec.value() ? ec.value() : EIO;
  // A copy keeps the original's last-write time, as the shell's does; the
  // next comparison would otherwise see a changed file.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) return errno;
  return 0;
}

int CopyTree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    // A link is copied as a link, never followed. copy_symlink fails on an existing name, so that
    // goes first; a filled folder resists fs::remove, and copy_symlink then reports the error.
    if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) fs::remove(to, ec);
    fs::copy_symlink(from, to, ec);
    return ec ? ec.value() : 0;
  }
  if (!S_ISDIR(st.st_mode)) return CopyFileKeepTime(from, to, st);
  // Made writable for the copy; a read-only source folder passes its mode on
  // only once its content is in.
  bool made = mkdir(to.c_str(), (st.st_mode & 07777) | S_IRWXU) == 0;
  // A folder that already exists is merged into and keeps its own mode, since made stays false and
  // the chmod at the end is skipped.
  if (!made) {
    if (errno != EEXIST) return errno;
    if (!DirectoryExists(to)) return ENOTDIR;
  }
  DIR* d = opendir(from.c_str());
  if (!d) return errno;
  // The names are collected and the folder closed before recursing, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  closedir(d);
  const std::string src = IncludeTrailingPathDelimiter(from);
  const std::string dst = IncludeTrailingPathDelimiter(to);
  for (const auto& n : names) {
    if (int rc = CopyTree(src + n, dst + n)) return rc;
  }
  // A source of mode 0555 is created with 0755 requested, filled, and set to 0555 here; doing that
  // earlier would block writing its content.
  if (made && (st.st_mode & S_IRWXU) != S_IRWXU && chmod(to.c_str(), st.st_mode & 07777) != 0)
    return errno;
  return 0;
}

std::string ErrorText(int code) {
  return std::strerror(code);
}

}  // namespace

int ShellDelete(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a dangling link still counts as present and is removed, while
  // its target stays.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec ? ec.value() : 0;
}

int ShellCopy(const std::string& from, const std::string& to) {
  const std::string src = ExcludeTrailingPathDelimiter(from);
  const std::string dst = ExcludeTrailingPathDelimiter(to);
  // Copying a folder into itself would never end.
  const std::string src_dir = IncludeTrailingPathDelimiter(src);
  // The trailing delimiter limits the match to real subfolders: from /a/b, the target /a/b/c is
  // refused but /a/bc is not.
  if (DirectoryExists(src) && dst.compare(0, src_dir.size(), src_dir) == 0) return EINVAL;
  return CopyTree(src, dst);
}

int ShellMove(const std::string& from, const std::string& to) {
  const std::string src = ExcludeTrailingPathDelimiter(from);
  const std::string dst = ExcludeTrailingPathDelimiter(to);
  if (rename(src.c_str(), dst.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  // The source is deleted only after the whole copy returned 0, so a failed copy leaves it
  // complete.
  if (int rc = ShellCopy(src, dst)) return rc;
  return ShellDelete(src);
}

int LockFolder(const std::string& path, std::string* message) {
  if (chmod(path.c_str(), 0) == 0) return 0;
  // errno is saved before the message is built, because the string work may change it.
  int e = errno;
  if (message) *message = "cannot lock folder " + path + ": " + ErrorText(e);
  return e;
}

int UnlockFolder(const std::string& path, std::string* message) {
  struct stat st {};
  int e = 0;
  if (stat(path.c_str(), &st) != 0 || chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0)
    e = errno;
  if (e && message) *message = "cannot unlock folder " + path + ": " + ErrorText(e);
  return e;
}

bool IsNetworkPath(const std::string& path) {
  std::string p = path.empty() ? "." : ExcludeTrailingPathDelimiter(path);
  struct statfs sf {};
  // A folder that is still to be made lies on the file system of its parent.
  while (statfs(p.c_str(), &sf) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    std::string parent = ExtractFileDir(p);
    // The climb ends when there is no further parent; the answer is then false.
    if (parent.empty() || parent == p) return false;
    p = parent;
  }
  switch (static_cast<unsigned long>(sf.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x564CUL:      // NCP
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x00C36400UL:  // Ceph
    case 0x0BD00BD0UL:  // Lustre
    case 0x01021997UL:  // 9P
      return true;
    default:
      return false;
  }
}

int LoginNetworkShare(const std::string& share, const std::string& user,
                      const std::string& password, std::string* message) {
  (void)user;
  (void)password;
  if (message)
    *message = "log-on to network share " + share +
               " is not supported here; mount it with the system's tools";
  return ENOTSUP;
}

}  // namespace tw
