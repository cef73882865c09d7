/*
 * Keeps a profile's log path template, expands it into a concrete path for a run, and moves the
 * log settings to and from one ini section. The template stays unexpanded in path_;
 * GenerateLogpath puts it through ExpandLogPath and stores the result in CurrentLogPath. IsExists
 * tests that stored path, so a changed template has no effect on it until GenerateLogpath runs
 * again.
 */
#include "core/log_file.h"

#include "core/ini_file.h"
#include "core/path_utils.h"
#include "platform/paths.h"

namespace tw {

namespace {

// Characters that would split the profile name into folders or that file
// systems reject; the name only ever yields one file name.
bool IsNameBreaker(char c) {
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '?':
    case '\'':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string FileNameSafe(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  // The rejected characters are single ASCII bytes, so multi-byte UTF-8 letters pass whole. A name
  // made up of nothing else gives "".
  for (char c : name)
    if (!IsNameBreaker(c)) out += c;
  return out;
}

}  // namespace

TLogFile::TLogFile(TProfile* profile) : profile_(profile) {}

const std::string& TLogFile::Path() {
  // The default is stored in path_, which is why this getter and SaveSettings are not const.
  if (path_.empty()) path_ = GetDefaultPath();
  return path_;
}

std::string TLogFile::GetDefaultPath(const std::string& /*profile_name*/) {
  return kDefaultPath;
}

std::string TLogFile::ExpandLogPath(const std::string& path_template,
                                    const std::string& profile_name,
                                    const std::string& config_folder, TDateTime now) {
  // Date and environment macros go first, so a profile called "%YEAR4%" keeps that text. With
  // folder "/cfg" and profile "a/b", the default template becomes "/cfg//log/ab.log", and the
  // final collapse gives "/cfg/log/ab.log".
  std::string path = ExpandMacros(path_template, now);
  path = ReplaceAll(path, "%PNAME%", FileNameSafe(profile_name));
  path = ReplaceAll(path, "%CONFIGDIR%", IncludeTrailingPathDelimiter(config_folder));
  return CollapseSlashes(path);
}

void TLogFile::GenerateLogpath(const std::string& profile_name, const std::string& config_folder,
                               TDateTime now) {
  CurrentLogPath = ExpandLogPath(Path(), profile_name, config_folder, now);
}

bool TLogFile::IsExists() const {
  return !CurrentLogPath.empty() && FileExists(CurrentLogPath);
}

void TLogFile::LoadSettings(const TIniFileEx& ini, const std::string& s) {
  path_ = ini.ReadString(s, "LogFile", Path());
  Enabled = ini.ReadBool(s, "logEnabled", Enabled);
  OnlyLastSync = ini.ReadBool(s, "onlyLastSync", OnlyLastSync);
  Size = ini.ReadInteger(s, "size", Size);
  LastSyncSummary = ini.ReadStrings(s, "lastSyncSummary");
  UpdateSummary = ini.ReadString(s, "updateSummary", "---");
  IncludingUnchanged = ini.ReadBool(s, "IncludingUnchanged", true);
  // Unlike the template, a missing key clears the held path, and IsExists is then false.
  CurrentLogPath = ini.ReadString(s, "CurrentLogPath", "");
  EntryFormat = ini.ReadString(s, "EntryFormat", kDefaultEntryFormat);
}

void TLogFile::SaveSettings(TIniFileEx& ini, const std::string& s) {
  ini.WriteString(s, "LogFile", Path());
  ini.WriteBool(s, "logEnabled", Enabled);
  ini.WriteInteger(s, "size", Size);
  ini.WriteBool(s, "onlyLastSync", OnlyLastSync);
  ini.WriteBool(s, "IncludingUnchanged", IncludingUnchanged);
  ini.WriteString(s, "CurrentLogPath", CurrentLogPath);
  ini.WriteString(s, "EntryFormat", EntryFormat);
}

}  // namespace tw
