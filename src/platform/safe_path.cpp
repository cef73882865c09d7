#include "platform/safe_path.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/paths.h"

namespace tw {

namespace {

// The names of `path` below `root`; false when `path` lies elsewhere.
bool PartsBelow(const std::string& root, const std::string& path, std::vector<std::string>& parts) {
  const std::string base = IncludeTrailingPathDelimiter(root);
  const std::string p = ExcludeTrailingPathDelimiter(path);
  if (p.compare(0, base.size(), base) != 0) return p == ExcludeTrailingPathDelimiter(root);
  size_t start = base.size();
  while (start < p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string::npos) slash = p.size();
    const std::string part = p.substr(start, slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return true;
}

int OpenFolder(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens the folder of `parts` (all of them when `create`d, else all but the
// last) below root, making the missing ones when `create`. An fd or -1.
int OpenParents(const std::string& root, const std::vector<std::string>& parts, size_t count,
                bool create) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i < count; ++i) {
    int next = OpenFolder(fd, parts[i].c_str());
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, parts[i].c_str(), 0777) == 0 || errno == EEXIST)
        next = OpenFolder(fd, parts[i].c_str());
    }
    const int e = errno;
    close(fd);
    errno = e;
    fd = next;
  }
  return fd;
}

}  // namespace

int MakeFoldersBelow(const std::string& root, const std::string& folder) {
  if (root.empty()) return ForceDirectories(folder) ? 0 : errno;
  std::vector<std::string> parts;
  if (!PartsBelow(root, folder, parts)) return EXDEV;
  const int fd = OpenParents(root, parts, parts.size(), true);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

int OpenDownloadFile(const std::string& root, const std::string& path, bool append) {
  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  if (root.empty())
    return open(path.c_str(), flags | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
  std::vector<std::string> parts;
  if (!PartsBelow(root, path, parts) || parts.empty()) {
    errno = EXDEV;
    return -1;
  }
  const int dir = OpenParents(root, parts, parts.size() - 1, false);
  if (dir < 0) return -1;
  const char* name = parts.back().c_str();
  auto fail = [dir] {
    const int e = errno;
    close(dir);
    errno = e;
    return -1;
  };
  struct stat st {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (unlinkat(dir, name, 0) != 0) return fail();
    append = false;  // nothing of this download lies behind a link
  }
  int fd = -1;
  if (append) {
    fd = openat(dir, name, flags | O_APPEND);
  } else {
    // A file left at the name is replaced, not truncated in place: it may
    // be a hard link to a file elsewhere.
    if (unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail();
    fd = openat(dir, name, flags | O_CREAT | O_EXCL, 0644);
  }
  const int e = errno;
  close(dir);
  errno = e;
  return fd;
}

}  // namespace tw
