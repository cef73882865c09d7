/*
 * Unpacks an archive with libzip, entry by entry, into one folder. ExtractZipArchive opens it
 * read-only, turns each stored name into a relative path with SafeZipEntryPath, sets links aside,
 * makes the folders and hands file contents to WriteEntry. An entry that fails becomes a line in
 * the report and the loop goes on; only a failed open ends the run early. The unique_ptr deleters
 * close the handles on early returns.
 */
#include "engine/zip_extract.h"

#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/str_utils.h"
#include "platform/datetime.h"
#include "platform/file_info.h"
#include "platform/paths.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

// Unix file-type bits as zip archivers store them in the upper half of the
// external attributes.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeLink = 0120000;

// zip_discard closes without writing anything back, which fits an archive opened with ZIP_RDONLY.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// A link with mode 0120777 has 0xA1FF in the upper 16 bits; the mask leaves 0xA000, which is
// kTypeLink. The bits are read only for entries marked as made on Unix.
bool IsSymlinkEntry(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & kTypeMask) == kTypeLink;
}

// Streams one entry into place. It is written beside its final name first
// and renamed over it, so an existing symbolic link of that name is
// replaced, never followed, and a failed entry leaves the old file intact.
std::string WriteEntry(zip_t* z, zip_uint64_t index, const std::string& path) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(z, index, 0));
  if (!in) return zip_strerror(z);
  const std::string temp = path + ".ferrow_temp";
  // A leftover from an interrupted run would make the exclusive open below fail.
  DeleteFile(temp);
  // "x": refuses a name that appeared meanwhile, link or not.
  std::unique_ptr<std::FILE, FileCloser> out(std::fopen(temp.c_str(), "wbx"));
  if (!out) return SysErrorMessage(errno);
  char buf[64 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n < 0) {
      std::string why = zip_file_strerror(in.get());
      // Closed before the delete, since some systems refuse to remove an open file.
      out.reset();
      DeleteFile(temp);
      return why;
    }
    if (n == 0) break;
    if (std::fwrite(buf, 1, static_cast<size_t>(n), out.get()) != static_cast<size_t>(n)) {
      // Saved first, because closing and deleting may overwrite errno.
      const int e = errno;
      out.reset();
      DeleteFile(temp);
      return SysErrorMessage(e);
    }
  }
  // Buffered bytes may reach the disk only in fclose, so a full disk can show up here. release()
  // keeps the deleter from closing the stream a second time.
  if (std::fclose(out.release()) != 0 || !RenameFile(temp, path)) {
    const int e = errno;
    DeleteFile(temp);
    return SysErrorMessage(e);
  }
  return std::string();
}

}  // namespace

std::string SafeZipEntryPath(const std::string& entry_name) {
  const std::string name = ReplaceAll(entry_name, "\\", "/");
  if (name.empty() || name[0] == '/') return std::string();
  // "C:..." would be a drive on the system that made the archive.
  if (name.size() >= 2 && name[1] == ':') return std::string();
  std::string out;
  for (const std::string& part : SplitString(name, "/")) {
    if (part.empty() || part == ".") continue;
    // One ".." refuses the whole name, even "a/../b", which would stay inside.
    if (part == "..") return std::string();
    if (!out.empty()) out += '/';
    out += part;
  }
  // The trailing slash tells the caller that the entry is a folder: "docs//" becomes "docs/". Of
  // "./" nothing is left, so it counts as refused.
  if (!out.empty() && name.back() == '/') out += '/';
  return out;
}

bool ExtractZipArchive(const std::string& archive, const std::string& destination,
                       TZipExtractReport& report) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!z) {
    // Without an open archive there is only the code to go by, so an error object is built from
    // it; its text is copied before zip_error_fini releases it.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    report.ArchiveError = zip_error_strerror(&error);
    zip_error_fini(&error);
    return false;
  }
  const std::string root = IncludeTrailingPathDelimiter(destination);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      report.Failed.push_back("#" + std::to_string(i) + ": " + zip_strerror(z.get()));
      continue;
    }
    const std::string name = st.name;
    const std::string rel = SafeZipEntryPath(name);
    if (rel.empty()) {
      report.Refused.push_back(name + ": the name points outside the destination folder");
      continue;
    }
    if (IsSymlinkEntry(z.get(), index)) {
      report.Refused.push_back(name + ": symbolic links are not extracted");
      continue;
    }
    const std::string path = root + rel;
    if (rel.back() == '/') {
      if (ForceDirectories(path))
        report.Extracted++;
      else
        report.Failed.push_back(name + ": " + SysErrorMessage(errno));
      continue;
    }
    // An archive need not list its folders, so the parent is made for each file.
    if (!ForceDirectories(ExtractFileDir(path))) {
      report.Failed.push_back(name + ": " + SysErrorMessage(errno));
      continue;
    }
    const std::string why = WriteEntry(z.get(), index, path);
    if (!why.empty()) {
      report.Failed.push_back(name + ": " + why);
      continue;
    }
    // Set after the rename, on the final file; an entry without a time keeps the time of writing.
    if (st.valid & ZIP_STAT_MTIME) SetFileModified(path, UnixToDateTime(st.mtime));
    report.Extracted++;
  }
  return true;
}

}  // namespace tw
