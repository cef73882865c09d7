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
  m_name = list_name;
  m_files = ini.ReadStrings(kRecent, list_name);
}

TStringList TRecentFile::Fill(const std::string& list_name) {
  LoadList(list_name);
  return TStringList(m_files.rbegin(), m_files.rend());
}

void TRecentFile::Add(const std::string& entry, const std::string& list_name) {
  if (m_name.empty() || !SameText(m_name, list_name)) LoadList(list_name);
  m_files.erase(std::remove_if(m_files.begin(), m_files.end(),
                               [&](const std::string& f) { return SameText(f, entry); }),
                m_files.end());
  m_files.push_back(entry);
  while (m_files.size() > kMaxEntries) m_files.erase(m_files.begin());
}

void TRecentFile::Save() {
  if (m_name.empty()) return;
  TIniFileEx ini(IniFile(), 0600);
  ini.DeleteKeys(kRecent, m_name);
  int index = 0;
  for (const std::string& f : m_files) {
    const std::string entry = Trim(f);
    if (!entry.empty()) ini.WriteString(kRecent, m_name + IntToStr(index++), entry);
  }
  if (!ini.UpdateFile()) DebugLog("Cannot save the recent list " + m_name + ": " + ini.LastError());
}

}  // namespace tw
