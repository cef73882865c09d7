#pragma once
// Whether a transfer moved one whole version of a file: a download is held
// against the size the server stated for it, an upload against the local
// file as it was when the upload began. FTP and SFTP share these rules.
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace tw {

// The byte count past which a download of a file stated at `stated` bytes is
// cut off. The slack lets a file that grew a little since it was sized end
// on its own (it still fails) instead of through an abort, which some
// servers answer badly; beyond it a server that keeps sending would fill
// the disk.
int64_t DownloadCutOff(int64_t stated);

// 0 when `received` bytes are the whole of a file stated at `stated` bytes,
// or when nothing was stated (stated < 0). Otherwise ftpeShortTransfer or
// ftpeOverlongTransfer, with the text for it in `text`.
int CheckDownloadSize(int64_t received, int64_t stated, std::string& text);

// The text for a download cut off at `received` bytes, past the cut-off.
std::string CutOffText(int64_t received, int64_t stated);

// What tells one version of a local file from another.
struct TSourceStamp {
  int64_t size = -1;
  int64_t modified_ns = 0;
  uint64_t device = 0, inode = 0;
  bool operator==(const TSourceStamp&) const = default;
};

TSourceStamp SourceStampOf(const struct stat& st);

// 0 when the file at `path` still has the stamp `before`; else
// ftpeSourceChanged and its text (also when the file is gone).
int CheckSourceUnchanged(const std::string& path, const TSourceStamp& before, std::string& text);

// "Cannot read /a/b: No such file or directory": a failed call on the local
// file `path`, with errno's reason.
std::string LocalErrorText(const std::string& what, const std::string& path);

}  // namespace tw
