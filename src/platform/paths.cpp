/*
 * Works out where the program keeps its files, takes path names apart as plain text and wraps
 * common file system calls. The configuration and runtime folders come from environment variables,
 * with fallbacks built from the home folder or user id, and end in "/" so that a name can be
 * appended directly. ForceDirectories climbs a path with the text helpers, and FindFiles filters
 * names with MatchesMask.
 */
#include "platform/paths.h"

#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/private_files.h"

namespace tw {

namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& def = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : def;
}

std::string HomeFolder() {
  std::string home = EnvOr("HOME");
  if (!home.empty()) return home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  // pw_dir points into buf, so it is copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "/tmp";
}

}  // namespace

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of it; the call is repeated with twice the size.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ProgramFolder() {
  return ExtractFilePath(ExecutablePath());
}

std::string DefaultConfigFolder() {
  // Taken as the complete folder: unlike the XDG value below it may be relative and gets no
  // "Tidewell/" added.
  std::string dir = EnvOr("TIDEWELL_CONFIG_DIR");
  if (!dir.empty()) return IncludeTrailingPathDelimiter(dir);
  std::string data = EnvOr("XDG_DATA_HOME");
  // The base directory spec says relative values are to be ignored.
  if (data.empty() || data[0] != '/') data = HomeFolder() + "/.local/share";
  return IncludeTrailingPathDelimiter(data) + "Tidewell/";
}

std::string UserConfigHome() {
  std::string config = EnvOr("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = HomeFolder() + "/.config";
  return IncludeTrailingPathDelimiter(config);
}

std::string RuntimeDir() {
  std::string xdg = EnvOr("XDG_RUNTIME_DIR");
  if (!xdg.empty() && xdg[0] == '/') return IncludeTrailingPathDelimiter(xdg);
  const uid_t uid = getuid();
  std::string dir = "/tmp/tidewell-" + std::to_string(uid);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // lstat looks at the name itself, so a link fails the folder test below even when it leads to a
  // folder.
  if (lstat(dir.c_str(), &st) != 0) return {};
  // Anyone can create names in /tmp: a folder planted by another user (or a
  // link to one) would let them reach or impersonate our sockets.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid) {
    // No system call failed here, so errno is set by hand for the caller.
    errno = EPERM;
    return {};
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) return {};
  return dir + "/";
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string s(path);
  if (s.empty() || s.back() != kPathDelim) s += kPathDelim;
  return s;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  std::string s(path);
  if (s.size() > 1 && s.back() == kPathDelim) s.pop_back();
  return s;
}

std::string ExtractFilePath(std::string_view path) {
  size_t p = path.rfind(kPathDelim);
  return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

std::string ExtractFileDir(std::string_view path) {
  size_t p = path.rfind(kPathDelim);
  if (p == std::string_view::npos) return {};
  // For "/a" p is 0 and one character is kept, giving "/"; for "a/b" p is 1, giving "a".
  return std::string(path.substr(0, p == 0 ? 1 : p));
}

std::string ExtractFileName(std::string_view path) {
  size_t p = path.rfind(kPathDelim);
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string ExtractFileExt(std::string_view path) {
  size_t slash = path.rfind(kPathDelim);
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.d/b" has no extension. A name such as
  // ".profile" is all extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  size_t slash = path.rfind(kPathDelim);
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    dot = path.size();
  return std::string(path.substr(0, dot)) + std::string(ext);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // With its slash kept, "a/b/" would have "a/b" as its parent and not "a".
  std::string p = ExcludeTrailingPathDelimiter(path);
  if (DirectoryExists(p)) return true;
  std::string parent = ExtractFileDir(p);
  // The climb ends at an existing folder, at "/", which is its own parent, or at a relative name
  // without a folder part.
  if (!parent.empty() && parent != p && !ForceDirectories(parent)) return false;
  // Folders of the program's own tree are its user's only; the mode is
  // set again so that no umask leaves one unusable or wider.
  if (InPrivateFolder(p)) {
    if (mkdir(p.c_str(), 0700) == 0) return chmod(p.c_str(), 0700) == 0;
  } else if (mkdir(p.c_str(), 0777) == 0) {
    return true;
  }
  // Another process may have made it meanwhile.
  return errno == EEXIST && DirectoryExists(p);
}

bool DeleteFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool RemoveDir(const std::string& path) {
  return rmdir(path.c_str()) == 0;
}

bool RenameFile(const std::string& old_path, const std::string& new_path) {
  return rename(old_path.c_str(), new_path.c_str()) == 0;
}

bool MatchesMask(std::string_view name, std::string_view mask) {
  if (mask == "*.*" || mask == "*") return true;
  // Greedy match with one back-tracking point: linear for the masks used.
  size_t n = 0, m = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // The star first stands for nothing; mark remembers where its run ends in the name.
      star = m++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and the rest is tried again. For
      // "abcbd" and "a*bd" the "b" at 1 fits but "c" is not "d", so mark goes from 1 to 2, then 3,
      // where "bd" fits.
      m = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  // The name is used up, so only stars may be left over: "ab" fits "ab*" but not "ab?".
  return m == mask.size();
}

std::vector<std::string> FindFiles(const std::string& folder, std::string_view mask,
                                   bool include_folders) {
  std::vector<std::string> names;
  std::string base = IncludeTrailingPathDelimiter(folder);
  DIR* d = opendir(base.c_str());
  // A folder that cannot be opened gives the same result as an empty one.
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!MatchesMask(name, mask)) continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems report no type, and a link counts as what it points to, so both need a
    // stat.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) is_dir = DirectoryExists(base + name);
    if (is_dir && !include_folders) continue;
    names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string RealPathOf(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return std::string();
  // realpath allocated the text, so it is copied and then freed here.
  std::string out(resolved);
  free(resolved);
  return out;
}

}  // namespace tw
