/*
 * Creates uniquely named temporary files and sweeps up those whose process has ended.
 * CreateProcessTempFile puts the process id into the name and RemoveStaleProcessFiles parses it
 * back, so the two must agree on the format.
 */
#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/process.h"

namespace tw {

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return IncludeTrailingPathDelimiter(t && *t ? t : "/tmp");
}

std::string CreateTempFile(const std::string& prefix) {
  std::string path = TempFolder() + prefix + "XXXXXX";
  // mkostemp replaces the six X in place, so path holds the final name afterwards.
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  close(fd);
  return path;
}

namespace {

std::string ProcessFilePrefix(const std::string& kind) {
  return "tidewell-" + kind + "-";
}

}  // namespace

std::string CreateProcessTempFile(const std::string& kind) {
  return CreateTempFile(ProcessFilePrefix(kind) + std::to_string(getpid()) + "-");
}

int RemoveStaleProcessFiles(const std::string& folder, const std::string& kind) {
  int removed = 0;
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  const std::string prefix = ProcessFilePrefix(kind);
  for (const std::string& name : FindFiles(dir, prefix + "*")) {
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    const long long pid = std::strtoll(digits, &end, 10);
    // For kind "db", "tidewell-db-1234-AbC123" yields 1234 with end at the dash;
    // "tidewell-db-x-99-AbC123" has no digits there and is skipped.
    if (end == digits || *end != '-' || pid <= 0) continue;
    if (pid == static_cast<long long>(getpid()) || ProcessAlive(pid)) continue;
    struct stat st {};
    const std::string path = dir + name;
    // lstat keeps a link from passing as the regular file it points to.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) continue;
    if (unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tw
