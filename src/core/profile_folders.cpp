/*
 * Keeps a profile's folder pairs as typed and turns them into usable paths. Expansion waits until
 * a real path is requested: the pair reaches the profile's name through its back pointer to the
 * list and adds the configuration folder and the local time. The list's own queries compare the
 * unexpanded text and scan in insertion order, so the earliest covering pair decides a mapping.
 * ExpandFolderNumbers works apart from the list, on plain strings, and turns one numbered pair
 * into several.
 */
#include "core/profile_folders.h"

#include <charconv>
#include <cstdio>

#include "core/config.h"
#include "core/path_utils.h"
#include "core/profile.h"
#include "core/str_utils.h"
#include "platform/paths.h"
#include "platform/shell_ops.h"

namespace tw {

namespace {

// One pair per number is a folder pair each; a typo such as <1-100000000>
// must not eat the memory of the process.
constexpr int64_t kMaxFolderNumbers = 10000;

// from_chars takes a minus sign but no plus, so a plus is skipped first. An empty text, a lone
// plus or trailing characters as in "12a" fail. The 32-bit limits keep the caller's last - first +
// 1 from overflowing.
bool StrictDecimal(const std::string& text, int64_t& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e && out >= INT32_MIN && out <= INT32_MAX;
}

}  // namespace

std::string ExpandFolderPath(const std::string& path, const std::string& profile_name,
                             const std::string& config_folder, TDateTime moment) {
  // Macros go first, so a profile name or configuration folder that contains macro text is not run
  // through ExpandMacros.
  std::string r = ExpandMacros(path, moment);
  r = ReplaceAll(r, "%PNAME%", profile_name);
  return ReplaceAll(r, "%CONFIGDIR%", config_folder);
}

TProfileFolder::TProfileFolder(TProfileFolders* owner, std::string local_path,
                               std::string remote_path)
    : LocalPath(std::move(local_path)), RemotePath(std::move(remote_path)), owner_(owner) {}

// Without an owner or a profile the name stays empty, and "%PNAME%" simply vanishes from the path.
std::string TProfileFolder::RealPath(const std::string& path) const {
  std::string name;
  if (owner_ && owner_->Profile) name = owner_->Profile->Name;
  // Dates in paths are the user's calendar day, not UTC.
  return ExpandFolderPath(path, name, TConfig::GetInstance()->ConfigFolder(), NowLocal());
}

std::string TProfileFolder::RealLocalPath() const {
  return RealPath(LocalPath);
}
std::string TProfileFolder::RealRemotePath() const {
  return RealPath(RemotePath);
}

TProfileFolder* TProfileFolders::Add(const std::string& local_path,
                                     const std::string& remote_path) {
  for (const auto& f : Items)
    if (f->LocalPath == local_path && f->RemotePath == remote_path) return nullptr;
  // Items owns the pair. The unique_ptr keeps the returned pointer valid while the vector grows,
  // until the pair is removed or the list is cleared.
  Items.push_back(std::make_unique<TProfileFolder>(this, local_path, remote_path));
  return Items.back().get();
}

std::string TProfileFolders::FolderString() const {
  std::string r;
  for (const auto& f : Items) r += f->LocalPath + "<>" + f->RemotePath + "\r\n";
  return r;
}

bool TProfileFolders::ContainsRootMark() const {
  for (const auto& f : Items)
    if (f->RemotePath.compare(0, 9, "%FTPHOME%") == 0) return true;
  return false;
}

bool TProfileFolders::ContainsNetworkFolder() const {
  for (const auto& f : Items)
    if (IsNetworkPath(f->LocalPath)) return true;
  return false;
}

bool TProfileFolders::IsRootFolder(const std::string& path) const {
  for (const auto& f : Items)
    if (f->LocalPath == path || f->RemotePath == path) return true;
  return false;
}

std::string TProfileFolders::MapToLocal(const std::string& remote_path) const {
  if (remote_path.empty() || remote_path[0] != '/') return remote_path;
  for (const auto& f : Items) {
    if (!IsSameOrSubPath(f->RemotePath, remote_path, true)) continue;
    // With the pair "/www" and "/data", "/www/img" leaves "/img" and gives "/data/img". A stored
    // "/www/" leaves "img", so the separator must be added. The min keeps substr from throwing
    // when the stored path is the longer one.
    std::string rest = remote_path.substr(std::min(remote_path.size(), f->RemotePath.size()));
    const char* sep = (!rest.empty() && rest[0] != '/') ? "/" : "";
    return CollapseSlashes(f->LocalPath + sep + rest);
  }
  return remote_path;
}

bool TProfileFolders::CoveredByRemoteRoot(const std::string& path) const {
  for (const auto& f : Items)
    if (IsSameOrSubPath(f->RemotePath, path, true)) return true;
  return false;
}

bool TProfileFolders::CoveredByLocalRoot(const std::string& path) const {
  for (const auto& f : Items)
    if (IsSameOrSubPath(f->LocalPath, path, true)) return true;
  return false;
}

std::vector<TFolderPair> ExpandFolderNumbers(const std::string& local, const std::string& remote) {
  std::vector<TFolderPair> result{{local, remote}};
  std::string name = ExtractFileName(local);
  // Greedy "(.*)<(.*)-(.*)>": the last ">", the last "-" before it and the
  // last "<" before that.
  size_t gt = name.rfind('>');
  // A mark at position 0 has nothing before it, and subtracting 1 would wrap around and make the
  // next rfind search the whole name.
  if (gt == std::string::npos || gt == 0) return result;
  size_t dash = name.rfind('-', gt - 1);
  if (dash == std::string::npos || dash == 0) return result;
  size_t lt = name.rfind('<', dash - 1);
  if (lt == std::string::npos) return result;

  std::string prefix = Trim(name.substr(0, lt));
  std::string first_text = Trim(name.substr(lt + 1, dash - lt - 1));
  std::string last_text = Trim(name.substr(dash + 1, gt - dash - 1));
  int64_t first = 0, last = 0;
  if (!StrictDecimal(first_text, first) || !StrictDecimal(last_text, last) || first >= last)
    return result;
  if (last - first + 1 > kMaxFolderNumbers) return result;

  // A leading zero in the first number sets the width for all: "<08-10>" gives 08, 09, 10, while
  // "<8-10>" gives 8, 9, 10.
  int width = first_text[0] == '0' ? static_cast<int>(first_text.size()) : 0;
  std::string folder = ExtractFilePath(local);
  std::string remote_folder = IncludeTrailingSlash(remote);
  result.clear();
  for (int64_t n = first; n <= last; ++n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(n));
    std::string item = prefix + buf;
    result.emplace_back(folder + item, remote_folder + item);
  }
  return result;
}

}  // namespace tw
