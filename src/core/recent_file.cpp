/*
 * Keeps one named list in memory at a time and moves it between the ini file and the caller. Fill
 * and a switch of lists in Add reload from the file, so entries added but not yet saved are lost
 * unless Save runs first.
 */
#include "core/recent_file.h"

#include <algorithm>

#include "core/config.h"
#include "core/debug.h"
#include "core/ini_file.h"

namespace tw {

namespace {
constexpr const char* kRecent = "Recent";
}

TRecentFile::TRecentFile(std::string ini_file) : ini_file_(std::move(ini_file)) {}

std::string TRecentFile::IniFile() const {
  return ini_file_.empty() ? TConfig::GetInstance()->ConfigFile() : ini_file_;
}

void TRecentFile::LoadList(const std::string& list_name) {
  TIniFileEx ini(IniFile(), 0600);
  name_ = list_name;
  files_ = ini.ReadStrings(kRecent, list_name);
}

TStringList TRecentFile::Fill(const std::string& list_name) {
  LoadList(list_name);
  return TStringList(files_.rbegin(), files_.rend());
}

void TRecentFile::Add(const std::string& entry, const std::string& list_name) {
  if (name_.empty() || !SameText(name_, list_name)) LoadList(list_name);
  // Removing the equal entry before appending makes a repeated one move to the newest end instead
  // of appearing twice.
  files_.erase(std::remove_if(files_.begin(), files_.end(),
                              [&](const std::string& f) { return SameText(f, entry); }),
               files_.end());
  files_.push_back(entry);
  while (files_.size() > kMaxEntries) files_.erase(files_.begin());
}

void TRecentFile::Save() {
  if (name_.empty()) return;
  TIniFileEx ini(IniFile(), 0600);
  // Old keys go first, so a shorter list leaves no stale entries behind. Blank entries take no
  // number, which keeps the numbering unbroken.
  ini.DeleteKeys(kRecent, name_);
  int index = 0;
  for (const std::string& f : files_) {
    const std::string entry = Trim(f);
    if (!entry.empty()) ini.WriteString(kRecent, name_ + IntToStr(index++), entry);
  }
  if (!ini.UpdateFile()) DebugLog("Cannot save the recent list " + name_ + ": " + ini.LastError());
}

}  // namespace tw
