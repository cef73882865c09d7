#pragma once
// Folder pairs of a profile: a local folder joined with a folder on the
// profile's server. Paths are kept as the user typed them, macros included,
// and expanded when a run needs them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/datetime.h"

namespace tw {

class TProfile;
class TProfileFolders;

// "%PNAME%" and "%CONFIGDIR%" (exact case) after the date, time and
// environment macros of ExpandMacros; "%FTPHOME%" is left for the run.
std::string ExpandFolderPath(const std::string& path, const std::string& profile_name,
                             const std::string& config_folder, TDateTime moment);

class TProfileFolder {
 public:
  TProfileFolder(TProfileFolders* owner, std::string local_path, std::string remote_path);

  std::string LocalPath;
  std::string RemotePath;
  TProfileFolders* ProfileFolders() const { return owner_; }

  // Macros expanded at the current local time with the profile's name and
  // the configuration folder.
  std::string RealLocalPath() const;
  std::string RealRemotePath() const;

 private:
  std::string RealPath(const std::string& path) const;
  TProfileFolders* owner_;
};

class TProfileFolders {
 public:
  explicit TProfileFolders(TProfile* profile = nullptr) : Profile(profile) {}
  TProfileFolders(const TProfileFolders&) = delete;
  TProfileFolders& operator=(const TProfileFolders&) = delete;

  // Appends the pair unless one with exactly the same local and remote path
  // exists; returns the new pair or nullptr.
  TProfileFolder* Add(const std::string& local_path, const std::string& remote_path);
  void Clear() { Items.clear(); }
  size_t Count() const { return Items.size(); }
  TProfileFolder* operator[](size_t i) const { return Items[i].get(); }

  // Every pair as local + "<>" + remote + "\r\n".
  std::string FolderString() const;
  // Some remote path begins with "%FTPHOME%".
  bool ContainsRootMark() const;
  // Some local path lies on a network file system.
  bool ContainsNetworkFolder() const;
  // path equals some stored local or remote path exactly.
  bool IsRootFolder(const std::string& path) const;
  // The local place of a remote path through the first pair whose stored
  // remote path covers it; the argument itself when none does. These three
  // place filter entries the user typed, so case is ignored as in filters.
  std::string MapToLocal(const std::string& remote_path) const;
  // True when a pair's stored remote (local) path covers the path.
  bool CoveredByRemoteRoot(const std::string& path) const;
  bool CoveredByLocalRoot(const std::string& path) const;

  std::vector<std::unique_ptr<TProfileFolder>> Items;
  TProfile* Profile;
  bool IncludingSubDirs = true;
};

using TFolderPair = std::pair<std::string, std::string>;  // local, remote

// A local folder whose last name ends in a number range ("disk<01-03>")
// stands for one pair per number: (".../disk01", remote + "/disk01"), ...
// A range that cannot be read, does not ascend or is implausibly large
// gives the pair unchanged.
std::vector<TFolderPair> ExpandFolderNumbers(const std::string& local, const std::string& remote);

}  // namespace tw
