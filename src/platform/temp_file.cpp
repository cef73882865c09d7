#include "platform/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/paths.h"

namespace tw {

std::string TempFolder() {
  const char* t = std::getenv("TMPDIR");
  return IncludeTrailingPathDelimiter(t && *t ? t : "/tmp");
}

std::string CreateTempFile(const std::string& prefix) {
  std::string path = TempFolder() + prefix + "XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return {};
  close(fd);
  return path;
}

}  // namespace tw
