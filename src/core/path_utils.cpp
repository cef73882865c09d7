/*
 * Provides helpers for macro expansion, path text, file facts, network shares, folder locks,
 * versions, digests and desktop commands. Both macro functions share SubstituteMacros;
 * ReplaceMacros returns its text as it is, while ExpandMacros also removes surplus slashes. Two
 * pieces of state outlive a call: the environment table, built on first use, and g_runner, guarded
 * by its mutex. SetCommandRunner installs a runner, and OpenInExplorer and ShutDown take a copy
 * and use it in place of the system call.
 */
#include "core/path_utils.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/debug.h"
#include "core/str_utils.h"
#include "platform/file_info.h"
#include "platform/locale_text.h"
#include "platform/process.h"
#include "platform/shell_ops.h"

namespace tw {

namespace {

using TMacroTable = std::unordered_map<std::string, std::string>;

// The environment is taken once: paths must expand the same way for the
// whole life of a run even if something changes the environment meanwhile.
const TMacroTable& EnvironmentMacros() {
  // Initialisation of a local static runs once even with several threads, and the table is const
  // afterwards, so readers need no lock.
  static const TMacroTable table = [] {
    TMacroTable t;
    for (const std::string& e : EnvironmentStrings()) {
      TStringList parts = SplitString(e, "=");
      // Takes entries that split into exactly two parts; macros for others stay unexpanded. If a
      // name repeats, emplace keeps the first value.
      if (parts.size() == 2) t.emplace("%" + parts[0] + "%", parts[1]);
    }
    return t;
  }();
  return table;
}

// Names ending in "2" give two digits, padded with zero. For 5 March 2024, %YEAR2% is "24",
// %MONTH% is "3" and %MONTH2% is "03".
TMacroTable DateTimeMacros(TDateTime moment) {
  int y, m, d, h, n, s, ms;
  DecodeDateTime(moment, &y, &m, &d, &h, &n, &s, &ms);
  auto num = [](int v, bool two) {
    char buf[16];
    std::snprintf(buf, sizeof buf, two ? "%02d" : "%d", v);
    return std::string(buf);
  };
  return {
      {"%YEAR2%", num(y % 100, true)}, {"%YEAR4%", num(y, true)},   {"%MONTH%", num(m, false)},
      {"%MONTH2%", num(m, true)},      {"%DAY%", num(d, false)},    {"%DAY2%", num(d, true)},
      {"%HOUR%", num(h, false)},       {"%HOUR2%", num(h, true)},   {"%MINUTE%", num(n, false)},
      {"%MINUTE2%", num(n, true)},     {"%SECOND%", num(s, false)}, {"%SECOND2%", num(s, true)}};
}

// Removes one slash at most and keeps a lone "/", so the root does not turn into an empty path.
std::string StripOneSlash(std::string_view p) {
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

bool IsUsableDate(TDateTime v) {
  // 0001-01-01 to 9999-12-31, the range a date-time can be decoded in.
  return std::isfinite(v) && v >= -693593.0 && v < 2958466.0;
}

std::mutex g_runner_mutex;
TCommandRunner g_runner;

// Hands out a copy so that the runner is called after the lock is released; a runner that itself
// calls SetCommandRunner would otherwise block on the mutex.
TCommandRunner CurrentRunner() {
  std::lock_guard<std::mutex> lock(g_runner_mutex);
  return g_runner;
}

}  // namespace

namespace {

// ReplaceMacros into `result`; false when the text holds no "%...%" run.
bool SubstituteMacros(const std::string& text, TDateTime moment, std::string& result) {
  // Set before the early returns, because both callers use result even when this gives false.
  result = text;
  if (text.find('%') == std::string::npos) return false;

  // Shortest runs from one "%" to the next, left to right, not overlapping.
  TStringList matches;
  for (size_t i = text.find('%'); i != std::string::npos;) {
    size_t j = text.find('%', i + 1);
    if (j == std::string::npos) break;
    matches.push_back(text.substr(i, j - i + 1));
    // The search resumes after the closing "%", so a stray one shifts the pairing: "100% of
    // %YEAR4%" yields "% of %", and the year stays unexpanded.
    i = text.find('%', j + 1);
  }
  if (matches.empty()) return false;

  const TMacroTable dates = DateTimeMacros(moment);
  const TMacroTable& env = EnvironmentMacros();
  // Date names win over environment variables of the same name, and lookup is case-sensitive.
  // Unknown macros stay in the text, which lets ExpandLogPath fill in %PNAME% and %CONFIGDIR%
  // afterwards.
  for (const auto& m : matches) {
    if (auto it = dates.find(m); it != dates.end()) {
      result = ReplaceAll(result, m, it->second);
    } else if (auto e = env.find(m); e != env.end()) {
      result = ReplaceAll(result, m, e->second);
    }
  }
  // True means a pair was found, even if its name was unknown, so ExpandMacros still tidies the
  // slashes.
  return true;
}

}  // namespace

std::string ReplaceMacros(const std::string& text, TDateTime moment) {
  std::string result;
  SubstituteMacros(text, moment, result);
  return result;
}

std::string ExpandMacros(const std::string& text, TDateTime moment) {
  std::string result;
  // Text without a pair comes back untouched, doubled slashes included.
  if (!SubstituteMacros(text, moment, result)) return result;
  // A macro that expands to nothing, or a value with its own separators,
  // leaves doubled separators behind. Network shares are mounted folders
  // here, so a leading "//" has no meaning to keep. The same expansion runs
  // over program parameters, where "scheme://" must survive.
  std::string out;
  out.reserve(result.size());
  size_t run = 0;           // length of the current run of "/"
  bool scheme_run = false;  // the run follows a ":", as in "https://"
  for (char c : result) {
    if (c != '/') {
      run = 0;
      out += c;
      continue;
    }
    if (run == 0) scheme_run = !out.empty() && out.back() == ':';
    ++run;
    if (run == 1 || (run == 2 && scheme_run)) out += c;
  }
  return out;
}

std::string LongPath(const std::string& path) {
  return path;
}

// An empty path becomes "/", the root, so callers that mean "no folder" must test for that first.
std::string IncludeTrailingSlash(std::string_view path) {
  std::string r(path);
  if (r.empty() || r.back() != '/') r += '/';
  return r;
}

std::string ExcludeTrailingSlash(std::string_view path) {
  return StripOneSlash(path);
}

// One final slash is ignored: "/a/b/" gives "b", and "/" gives "".
std::string ExtractRemoteName(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string CollapseSlashes(std::string_view path) {
  std::string r;
  r.reserve(path.size());
  for (char c : path)
    if (c != '/' || r.empty() || r.back() != '/') r += c;
  return r;
}

std::string ExtractRemoteParent(std::string_view path) {
  // The root is its own parent, so a loop that climbs upwards must stop when the result equals its
  // input.
  if (path.size() <= 1) return std::string(path);
  // "/a/" is a folder in the root just like "/a", so the final separator
  // goes before the parent is looked for.
  if (path.back() == '/') path.remove_suffix(1);
  size_t p = path.rfind('/');
  if (p == std::string_view::npos) return std::string();
  // The slash found is the root itself, so "/a" gives "/" instead of an empty string.
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

bool IsSameOrSubPath(std::string_view parent_in, std::string_view path_in, bool ignore_case) {
  std::string parent = StripOneSlash(parent_in), path = StripOneSlash(path_in);
  if (ignore_case ? SameText(parent, path) : parent == path) return true;
  // An empty path is related only to another empty one. The length test also keeps the index
  // path[parent.size()] below within range.
  if (parent.empty() || path.empty() || parent.size() >= path.size()) return false;
  if (ignore_case ? !StartsText(parent, path) : path.compare(0, parent.size(), parent) != 0)
    return false;
  // The root keeps its separator, so the character after it is the first
  // name: every absolute path lies below "/".
  return parent.back() == '/' || path[parent.size()] == '/';
}

// Cuts local_path by the length of local_root without comparing the text, so the caller must pass
// a path below that root. "/home/u", "/backup" and "/home/u/a.txt" give "/backup/a.txt". If
// local_root ends in "/", remote_root must too, or the names run together.
std::string MapLocalToRemote(std::string_view local_root, std::string_view remote_root,
                             std::string_view local_path) {
  std::string r(remote_root);
  if (local_path.size() > local_root.size()) r.append(local_path.substr(local_root.size()));
  return CollapseSlashes(r);
}

TDateTime FileTimeToDateTime(TDateTime modified, TDateTime created) {
  if (IsUsableDate(modified)) return modified;
  if (IsUsableDate(created)) return created;
  // With neither time usable the file counts as modified now, so callers still get a date that can
  // be decoded.
  return NowUTC();
}

bool GetFileTimeAndSize(const std::string& path, TDateTime& time, int64_t& size) {
  TFileInfo info;
  // On failure, time and size keep the values the caller gave them.
  if (!GetFileInfo(LongPath(path), info) || !info.exists) return false;
  time = FileTimeToDateTime(info.modified, info.created);
  size = info.size;
  return true;
}

int64_t LocalFileSize(const std::string& path) {
  int64_t size = FileSizeOf(LongPath(path));
  // A failed lookup reads as 0, just like an empty file; GetFileTimeAndSize tells the two apart.
  return size < 0 ? 0 : size;
}

// Picks decimals to show about three digits: 1536 bytes is k = 1.5 and gets two decimals, while
// 150 KB gets none. Limits are tested before rounding, and sizes beyond 1024 GB stay in GB.
std::string FormatSize(int64_t bytes) {
  double k = static_cast<double>(bytes) / 1024.0;
  if (k < 1) return FormatNumber(static_cast<double>(bytes), 0, true) + " bytes";
  if (k < 10) return FormatNumber(k, 2, true) + " KB";
  if (k < 100) return FormatNumber(k, 1, true) + " KB";
  double m = k / 1024.0;
  if (m < 1) return FormatNumber(k, 0, true) + " KB";
  if (m < 10) return FormatNumber(m, 2, true) + " MB";
  if (m < 100) return FormatNumber(m, 1, true) + " MB";
  double g = m / 1024.0;
  if (g < 1) return FormatNumber(m, 0, true) + " MB";
  if (g < 10) return FormatNumber(g, 2, true) + " GB";
  if (g < 100) return FormatNumber(g, 1, true) + " GB";
  return FormatNumber(g, 0, true) + " GB";
}

// Raises a to z at the start and after a blank; other bytes, including those of accented letters,
// stay unchanged.
std::string CapitalizeWords(std::string_view text) {
  std::string r(text);
  for (size_t i = 0; i < r.size(); ++i)
    if ((i == 0 || r[i - 1] == ' ') && r[i] >= 'a' && r[i] <= 'z') r[i] = char(r[i] - 32);
  return r;
}

// "//srv/share/dir" gives "//srv/share", and "//srv" comes back whole. Paths without exactly two
// leading slashes give "", so this must run before slashes are collapsed.
std::string ShareRootOf(const std::string& path) {
  if (path.size() < 3 || path[0] != '/' || path[1] != '/' || path[2] == '/') return std::string();
  size_t server_end = path.find('/', 2);
  if (server_end == std::string::npos) return path;
  size_t share_end = path.find('/', server_end + 1);
  return share_end == std::string::npos ? path : path.substr(0, share_end);
}

int ConnectNetworkShare(const std::string& path, const std::string& user,
                        const std::string& password) {
  std::string root = ShareRootOf(path);
  if (root.empty()) root = path;
  std::string message;
  int rc = LoginNetworkShare(root, user, password, &message);
  // Names the share and the user but leaves the password out; keep it that way when extending the
  // text.
  DebugLog("LoginNetworkShare " + root + " (" + (user.empty() ? "current user" : user) +
           "): " + std::to_string(rc) + (message.empty() ? "" : " " + message));
  return rc;
}

bool SetFolderLock(const std::string& path, bool lock) {
  DebugLog(std::string("Lock:") + (lock ? "true" : "false"));
  // The access entry is the folder's mode here; working it out cannot fail,
  // applying it to the folder can.
  DebugLog("Lock Success, setACL");
  std::string message;
  int rc = lock ? LockFolder(LongPath(path), &message) : UnlockFolder(LongPath(path), &message);
  if (rc != 0) {
    // Falls back to the number so that the log line still carries a cause.
    if (message.empty()) message = std::to_string(rc);
    DebugLog("Lock failed, setSecurityInfo:" + path + " Error Message:" + message);
    return false;
  }
  DebugLog("Lock Success, setSecurityInfo");
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::array<int32_t, 4> n{};
    TStringList s = SplitString(v, ".");
    for (size_t i = 0; i < s.size() && i < n.size(); ++i) n[i] = StrToIntDef(Trim(s[i]), 0);
    return n;
  };
  auto x = parts(a), y = parts(b);
  for (size_t i = 0; i < x.size(); ++i)
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  return 0;
}

TTextDigest TextDigest(std::string_view text) {
  // The SHA-1 is taken over UTF-16LE units, not the UTF-8 bytes, so hashing text directly gives
  // another digest. The array must hold the 20 bytes that SHA-1 writes.
  std::string units = EncodeUtf16Le(text);
  TTextDigest d{};
  unsigned int len = 0;
  EVP_Digest(units.data(), units.size(), d.data(), &len, EVP_sha1(), nullptr);
  return d;
}

bool OpenInExplorer(const std::string& path) {
  // The path is an argument of its own, so blanks in it need no quoting.
  std::vector<std::string> argv{"xdg-open", path};
  TCommandRunner runner = CurrentRunner();
  int rc = 0;
  if (runner) {
    rc = runner(argv);
  } else {
    TSpawnOptions options;
    options.search_path = true;
    rc = StartDetached(argv, options);
  }
  if (rc != 0) DebugLog("OpenInExplorer " + path + ": " + std::to_string(rc));
  return rc == 0;
}

bool ShutDown() {
  // An installed runner receives the power-off command and its return code decides the result;
  // PowerOff is then not called.
  if (TCommandRunner runner = CurrentRunner()) {
    int rc = runner(PowerOffCommand());
    if (rc != 0) DebugLog("ShutDown: " + std::to_string(rc));
    return rc == 0;
  }
  std::string message;
  if (PowerOff(&message)) return true;
  DebugLog("ShutDown: " + message);
  return false;
}

// An empty runner brings back the built-in behaviour. A call that has already taken its copy
// finishes with the old one.
void SetCommandRunner(TCommandRunner runner) {
  std::lock_guard<std::mutex> lock(g_runner_mutex);
  g_runner = std::move(runner);
}

}  // namespace tw
