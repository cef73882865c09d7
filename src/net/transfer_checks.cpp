/*
 * Judges transfers by byte counts and file stamps. The checks return 0 or an ftpe code and set the
 * text only on failure; nothing here stops a transfer itself.
 */
#include "net/transfer_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/net_errors.h"

namespace tw {

int64_t DownloadCutOff(int64_t stated) {
  constexpr int64_t kMinSlack = 64 * 1024;
  // The larger slack wins: 1000000 bytes allow 65536 more, 100000000 allow 1000000 more.
  return stated + std::max(kMinSlack, stated / 100);
}

int CheckDownloadSize(int64_t received, int64_t stated, std::string& text) {
  if (stated < 0 || received == stated) return 0;
  const std::string counts = std::to_string(received) + " of " + std::to_string(stated) + " bytes";
  if (received < stated) {
    text = "Short transfer: " + counts;
    return ftpeShortTransfer;
  }
  text = "Long transfer: " + counts;
  return ftpeOverlongTransfer;
}

std::string CutOffText(int64_t received, int64_t stated) {
  return "Long transfer: more than " + std::to_string(received) + " of " + std::to_string(stated) +
         " bytes; stopped";
}

TSourceStamp SourceStampOf(const struct stat& st) {
  TSourceStamp s;
  s.size = int64_t(st.st_size);
  // Nanoseconds let a rewrite within the same second show, even at equal size.
  s.modified_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  return s;
}

int CheckSourceUnchanged(const std::string& path, const TSourceStamp& before, std::string& text) {
  struct stat st;
  // A failed stat counts as a change.
  if (::stat(path.c_str(), &st) == 0 && SourceStampOf(st) == before) return 0;
  text = "The file changed while it was uploaded: " + path;
  return ftpeSourceChanged;
}

std::string LocalErrorText(const std::string& what, const std::string& path) {
  // Reads errno, so call it before anything else can overwrite the failed call's value.
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace tw
