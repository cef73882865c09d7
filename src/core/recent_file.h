#pragma once
// TRecentFile: the recently used entries of the input boxes (servers, user
// names, folders, proxies), kept in config.ini section "Recent" as numbered
// keys, oldest first. One object switches between the named lists.
#include <string>

#include "core/str_utils.h"

namespace tw {

class TRecentFile {
 public:
  static constexpr size_t kMaxEntries = 10;

  // ini_file: the file holding the "Recent" section; empty means config.ini
  // of the configuration folder.
  explicit TRecentFile(std::string ini_file = "");

  // Loads the named list and returns it newest first, ready for a combo box
  // whose first entry is selected.
  TStringList Fill(const std::string& list_name);
  // Moves the entry to the newest place (an entry equal to it ignoring case
  // is replaced) and drops the oldest beyond kMaxEntries. Switches to the
  // named list first when another one is current.
  void Add(const std::string& entry, const std::string& list_name);
  // Rewrites the current list; keys outside "Recent" stay untouched.
  void Save();

  const std::string& Name() const { return name_; }
  // Oldest first.
  const TStringList& Files() const { return files_; }

 private:
  void LoadList(const std::string& list_name);
  std::string IniFile() const;

  std::string ini_file_;
  TStringList files_;
  std::string name_;
};

}  // namespace tw
