#include "platform/dir_search.h"

#include <cerrno>

#include "platform/paths.h"

namespace tw {

bool TDirSearch::Open(const std::string& folder) {
  Close();
  base_ = IncludeTrailingPathDelimiter(folder);
  dir_ = opendir(base_.c_str());
  return dir_ != nullptr;
}

TDirSearch::TResult TDirSearch::Next(std::string& name, TFileInfo& info) {
  if (!dir_) {
    errno = EBADF;
    return drError;
  }
  for (;;) {
    errno = 0;
    const struct dirent* e = readdir(dir_);
    if (!e) return errno == 0 ? drEnd : drError;
    name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool known = e->d_type != DT_UNKNOWN;
    if (known ? GetFileInfo(base_ + name, e->d_type == DT_LNK, info)
              : GetFileInfo(base_ + name, info))
      return drEntry;
    if (errno == ENOENT || errno == ELOOP) {
      // A link whose target is gone or loops is still an entry of this
      // folder: passed over, its name would look deleted to the run.
      if (IsSymbolicLink(base_ + name)) {
        info = TFileInfo{};
        info.is_link = true;
        return drEntry;
      }
      continue;
    }
    return drError;
  }
}

void TDirSearch::Close() {
  if (dir_) closedir(dir_);
  dir_ = nullptr;
}

}  // namespace tw
