#pragma once
// Walks the entries of one local folder and tells the end of the folder
// apart from a failure to read it, which a plain name list cannot: a run
// must not take a folder it could only half read for one whose other
// entries were deleted.
#include <dirent.h>

#include <string>

#include "platform/file_info.h"

namespace tw {

class TDirSearch {
 public:
  enum TResult { drEntry, drEnd, drError };

  TDirSearch() = default;
  ~TDirSearch() { Close(); }
  TDirSearch(const TDirSearch&) = delete;
  TDirSearch& operator=(const TDirSearch&) = delete;

  // False, with errno set, when the folder cannot be opened.
  bool Open(const std::string& folder);
  // The next entry other than "." and ".." with its attributes and times
  // (symbolic links followed, and marked is_link). A link whose target is
  // gone or loops comes with is_link alone; an entry that vanished is
  // passed over. drError leaves errno set.
  TResult Next(std::string& name, TFileInfo& info);
  void Close();

 private:
  DIR* dir_ = nullptr;
  std::string base_;
};

}  // namespace tw
