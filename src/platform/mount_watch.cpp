/*
 * Finds newly mounted file systems by comparing two readings of the mount table. Open clears the
 * baseline; NewMounts then reads the whole table through ReadTable, gets the mount points from
 * ParseMountInfo and compares their counts with those of the last successful reading. Nothing here
 * takes a lock, so calls on one object must not overlap.
 */
#include "platform/mount_watch.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/sys_error.h"

namespace tw {

namespace {

bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

// The kernel writes blank, tab, newline and backslash in paths as "\ooo".
std::string Unescape(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && IsOctal(field[i + 1]) &&
        IsOctal(field[i + 2]) && IsOctal(field[i + 3])) {
      // Three octal digits make one byte: "\040" gives 0<<6 | 4<<3 | 0 = 32, a blank.
      out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> ParseMountInfo(std::string_view text) {
  std::vector<std::string> points;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // id, parent id, major:minor, root, mount point, ...
    int field = 0;
    size_t pos = 0;
    // In "36 35 98:0 / /mnt/usb rw" pos moves to 3, 6, 11 and 13, where the mount point starts.
    // Blanks inside a path are still escaped here, so unescaping has to come after the split.
    while (pos < line.size() && field < 4) {
      const size_t sp = line.find(' ', pos);
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
      ++field;
    }
    if (field < 4 || pos >= line.size()) continue;  // not a table line
    const size_t end = line.find(' ', pos);
    points.push_back(Unescape(line.substr(pos, end == std::string_view::npos ? end : end - pos)));
  }
  return points;
}

TMountWatch::TMountWatch(std::string mountinfo_path) : path_(std::move(mountinfo_path)) {}

TMountWatch::~TMountWatch() {
  if (fd_ >= 0) close(fd_);
}

bool TMountWatch::Open(std::string* error) {
  if (fd_ >= 0) close(fd_);
  have_baseline_ = false;
  known_.clear();
  fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    if (error) *error = "Cannot open " + path_ + ": " + SysErrorMessage(errno);
    return false;
  }
  return true;
}

bool TMountWatch::ReadTable(std::string& text) const {
  // Reading again through the descriptor that poll() watches keeps it tied
  // to the same mount namespace.
  if (fd_ < 0 || lseek(fd_, 0, SEEK_SET) < 0) return false;
  text.clear();
  char buf[16384];
  for (;;) {
    const ssize_t got = read(fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    text.append(buf, static_cast<size_t>(got));
  }
}

std::vector<std::string> TMountWatch::NewMounts() {
  std::string text;
  // A failed read leaves known_ alone, so the next good one still reports what appeared in
  // between.
  if (!ReadTable(text)) return {};
  std::map<std::string, int> now;
  std::vector<std::string> appeared;
  for (std::string& point : ParseMountInfo(text)) {
    // Counts this point's lines so far. If it was known once and is now listed twice, the first
    // line (1 > 1) is skipped and the second (2 > 1) is reported.
    const int count = ++now[point];
    auto was = known_.find(point);
    if (have_baseline_ && (was == known_.end() || count > was->second))
      appeared.push_back(std::move(point));
  }
  // Replaced, not merged: a point that was unmounted drops out and is reported when it returns.
  known_ = std::move(now);
  have_baseline_ = true;
  return appeared;
}

}  // namespace tw
