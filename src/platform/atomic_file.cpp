#include "platform/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/private_files.h"

namespace tw {

namespace {

bool Fail(std::string* err, const std::string& what, const std::string& path, int code) {
  if (err) *err = what + " " + path + ": " + std::strerror(code);
  errno = code;
  return false;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFileBytes(const std::string& path, std::string& out, uint64_t max_size, std::string* err) {
  out.clear();
  // Non-blocking so that opening a pipe does not wait for a writer; it has no
  // effect on the regular files that are read below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(err, "cannot open", path, errno);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return Fail(err, "cannot read", path, e);
  }
  // A folder, pipe or device is never a settings file; reading one could
  // block or never end.
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Fail(err, "not a regular file:", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  auto too_large = [&](uint64_t size) {
    close(fd);
    if (err)
      *err = "file too large: " + path + " (" + std::to_string(size) + " bytes, limit " +
             std::to_string(max_size) + ")";
    errno = EFBIG;
    return false;
  };
  if (static_cast<uint64_t>(st.st_size) > max_size)
    return too_large(static_cast<uint64_t>(st.st_size));
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      out.clear();
      return Fail(err, "cannot read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow while we read it.
    if (out.size() > max_size) {
      uint64_t size = out.size();
      out.clear();
      return too_large(size);
    }
  }
  close(fd);
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view bytes, uint32_t create_mode,
                     std::string* err) {
  std::string folder = ExtractFilePath(path);
  if (folder.empty()) folder = "./";
  mode_t mode = static_cast<mode_t>(create_mode & 07777);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(err, "cannot replace folder", path, EISDIR);
    mode = st.st_mode & 07777;
  }
  // The program's own files (profiles, settings, snapshots) are its user's
  // only, also when an older copy was readable by others.
  mode = static_cast<mode_t>(CreationMode(path, mode));
  // Hidden name beside the target: the rename must not cross file systems,
  // and folder listings (which skip dot files) should not pick it up.
  std::string tmp = folder + "." + ExtractFileName(path) + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(err, "cannot create a temporary file for", path, errno);
  auto abandon = [&](const char* what, int code) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return Fail(err, what, path, code);
  };
  if (fchmod(fd, mode) != 0) return abandon("cannot set the mode of", errno);
  if (!WriteAll(fd, bytes)) return abandon("cannot write", errno);
  if (fsync(fd) != 0) return abandon("cannot flush", errno);
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return abandon("cannot write", errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return abandon("cannot replace", errno);
  // Makes the rename itself durable; some file systems cannot sync a folder,
  // which costs durability only, not the new content.
  SyncFolder(folder);
  return true;
}

bool SyncFolder(const std::string& folder) {
  int dfd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  const bool ok = fsync(dfd) == 0;
  const int e = errno;
  close(dfd);
  if (!ok) errno = e;
  return ok;
}

}  // namespace tw
