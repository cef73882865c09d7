#pragma once
// Writes below a local root that never pass through a symbolic link: every
// folder from the root down is opened without following links, so a link
// planted anywhere below the root (or at the written name itself) cannot
// turn a download into a write elsewhere. An empty root means no such
// guard: the path is used as given.
#include <string>

namespace tw {

// Creates the missing folders of `folder` below `root`. 0, or the errno of
// the failure (ELOOP/ENOTDIR where a link stands in the way).
int MakeFoldersBelow(const std::string& root, const std::string& folder);
// Opens `path` for writing a download: a symbolic link at its name is
// removed (the link, never its target) and the file is created anew, or,
// with `append`, the regular file there is continued. The fd, or -1 with
// errno set.
int OpenDownloadFile(const std::string& root, const std::string& path, bool append);

}  // namespace tw
