#include "platform/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/paths.h"

namespace tw {

namespace {

std::mutex g_private_mu;
std::string g_private_folder;

// "a//b/" and "a/b" name the same place; the folder comparison is by text.
std::string CollapsedFolder(const std::string& path) {
  std::string out;
  for (char c : path)
    if (!(c == kPathDelim && !out.empty() && out.back() == kPathDelim)) out += c;
  return IncludeTrailingPathDelimiter(out);
}

// Removes group and other bits from what the descriptor names.
bool StripGroupOther(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  if ((st.st_mode & 077) == 0) return true;
  return fchmod(fd, st.st_mode & 07700) == 0;
}

}  // namespace

void SetPrivateFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(g_private_mu);
  g_private_folder = folder.empty() ? std::string() : CollapsedFolder(folder);
}

std::string PrivateFolder() {
  std::lock_guard<std::mutex> lock(g_private_mu);
  return g_private_folder;
}

bool InPrivateFolder(const std::string& path) {
  const std::string folder = PrivateFolder();
  if (folder.empty() || path.empty()) return false;
  return CollapsedFolder(path).compare(0, folder.size(), folder) == 0;
}

uint32_t CreationMode(const std::string& path, uint32_t mode) {
  return InPrivateFolder(path) ? (mode & 0700) : mode;
}

std::FILE* OpenFile(const std::string& path, const char* mode) {
  int flags = O_CLOEXEC | O_NOCTTY;
  const bool plus = std::strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  if (std::strchr(mode, 'x')) flags |= O_EXCL;
  const bool is_private = InPrivateFolder(path);
  const int fd = open(path.c_str(), flags, is_private ? 0600 : 0666);
  if (fd < 0) return nullptr;
  // A file from before the folder was private, or one a user made (an
  // empty Debug.txt switches debug mode on), is tightened when written.
  if (is_private && (flags & O_ACCMODE) != O_RDONLY) StripGroupOther(fd);
  // fdopen knows no "x"; the flag is already applied.
  std::string fd_mode;
  for (const char* m = mode; *m; ++m)
    if (*m != 'x') fd_mode += *m;
  std::FILE* f = fdopen(fd, fd_mode.c_str());
  if (!f) {
    const int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

std::vector<std::string> TightenPrivateFolder(const std::vector<std::string>& sub_folders) {
  std::vector<std::string> failed;
  const std::string root = PrivateFolder();
  if (root.empty()) return failed;
  std::vector<std::string> folders = {root};
  for (const std::string& name : sub_folders)
    folders.push_back(ExcludeTrailingPathDelimiter(root + name));
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string& folder = folders[i];
    // The folder itself may be a link the user made; a link in place of a
    // sub-folder is not followed, so it cannot make us change the modes of
    // what it points to.
    const int fd =
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (i == 0 ? 0 : O_NOFOLLOW));
    if (fd < 0) {
      if (errno != ENOENT) failed.push_back(folder + ": " + std::strerror(errno));
      continue;
    }
    if (!StripGroupOther(fd)) failed.push_back(folder + ": " + std::strerror(errno));
    close(fd);
  }
  return failed;
}

}  // namespace tw
