#pragma once
// TLogFile: the settings of a profile's sync log and the values the log
// carries between runs in the profile file. Writing the log of a run is
// added to this class by the engine.
#include <cstdint>
#include <string>

#include "core/str_utils.h"
#include "platform/datetime.h"

namespace tw {

class TIniFileEx;
class TProfile;

class TLogFile {
 public:
  static constexpr const char* kDefaultPath = "%CONFIGDIR%/log/%PNAME%.log";
  static constexpr const char* kDefaultEntryFormat =
      "%TIME% [%ACTION%] [%RESULT%]%TAB%%DIR%%FILENAME%";

  explicit TLogFile(TProfile* profile = nullptr);
  TLogFile(const TLogFile&) = delete;
  TLogFile& operator=(const TLogFile&) = delete;

  // The configured path template, macros unexpanded; an empty template turns
  // into the default on first read.
  const std::string& Path();
  void SetPath(const std::string& path) { path_ = path; }
  // The profile name does not enter the template: the name is expanded when
  // a run starts, so a renamed profile keeps logging under its new name.
  static std::string GetDefaultPath(const std::string& profile_name = std::string());

  // The log path of a run: the date and environment macros expanded at
  // `now`, then %PNAME% (the profile name without characters that cannot
  // stand in a file name), then %CONFIGDIR% (ends with "/"), and runs of "/"
  // collapsed into one.
  static std::string ExpandLogPath(const std::string& path_template,
                                   const std::string& profile_name,
                                   const std::string& config_folder, TDateTime now);
  // Sets CurrentLogPath from Path for the given profile.
  void GenerateLogpath(const std::string& profile_name, const std::string& config_folder,
                       TDateTime now);
  // A file exists at CurrentLogPath.
  bool IsExists() const;

  // Profile-file keys. Load reads "LogFile", "logEnabled", "onlyLastSync",
  // "size", "lastSyncSummary", "updateSummary", "IncludingUnchanged",
  // "CurrentLogPath", "EntryFormat" in that order; keys without a fixed
  // default keep the value held. Save writes "LogFile", "logEnabled", "size",
  // "onlyLastSync", "IncludingUnchanged", "CurrentLogPath", "EntryFormat";
  // the summary keys are written by the log at the end of a run.
  void LoadSettings(const TIniFileEx& ini, const std::string& section);
  void SaveSettings(TIniFileEx& ini, const std::string& section);

  TStringList AdditionalErrors;
  TStringList LastSyncSummary;
  std::string UpdateSummary = "---";
  std::string LastSyncLogFile;
  std::string CurrentLogPath;
  std::string EntryFormat = kDefaultEntryFormat;
  bool Enabled = true;
  bool OnlyLastSync = false;
  // False in a new object; a profile file without the key reads true.
  bool IncludingUnchanged = false;
  // Stored and shown; no limit is applied.
  int32_t Size = 0;

 protected:
  TProfile* profile_;
  std::string path_;
};

}  // namespace tw
