#pragma once
// TConfig: the process-wide configuration. It knows where the system keeps
// its files (shared by the desktop program, every runner and the service, so
// all of them must resolve the folder the same way), holds the desktop's
// preferences and the e-mail server settings from config.ini, and owns the
// list of profiles.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tw {

class TProfiles;
class TIniFileEx;
template <typename Owner>
struct TSettingRow;

enum TEmailSecureType : int32_t { estNo = 0, estTLS = 1, estSSL = 2 };

enum TViewType : int32_t { vtDefault = 0, vtToBeSynced = 1, vtObsolete = 2, vtUnchanged = 3 };

// The language name that a locale name ("de_DE.UTF-8", "zh_TW") stands for,
// or empty when the system has no texts for it.
std::string LanguageFromLocale(const std::string& locale);
// The locale of the user's messages: LC_ALL, else LC_MESSAGES, else LANG.
std::string UserLocaleName();
// A language name that can safely become part of a file name: no path
// separators and no "..".
bool IsValidLanguageName(const std::string& language);
// The language to use: the configured one, else the one of the locale; any
// language without "TidewellRes-<language>.ini" in languages_folder becomes
// "English".
std::string ResolveLanguage(const std::string& configured, const std::string& locale,
                            const std::string& languages_folder);

// The first line of "ConfigDir.txt" in the program folder, trimmed; empty
// when the file is missing.
std::string ReadCustomizedConfigFolder(const std::string& program_folder);
// The configuration folder for a program folder: the customised one with a
// trailing "/", else the default one of the platform.
std::string ConfigFolderFor(const std::string& program_folder);

class TConfig {
 public:
  // Placeholder sender until the user gives one; ".invalid" never resolves.
  static constexpr const char* kDefaultFromAddr = "no-reply@tidewell.invalid";
  static constexpr int32_t kMinProfilePanelWidth = 250;

  static TConfig* GetInstance();
  static void DeleteInstance();

  // "ConfigDir.txt", config.ini, the e-mail settings, the language, then the
  // profile list. Creates the tracking folder.
  void Load();
  void LoadEmailSettings();
  // Every stored key; failures leave the settings in memory only.
  void Save();
  // The keys of config.ini's section in the order Save writes them (see
  // core/settings_table.h); the e-mail ones are a run of them.
  static const std::vector<TSettingRow<TConfig>>& SettingRows();
  static const std::vector<TSettingRow<TConfig>>& EmailSettingRows();

  // Folders; each ends with "/" and reading one creates it.
  std::string ConfigFolder() const;
  std::string DebugFolder() const;
  std::string EmailFolder() const;
  std::string ScheduleFolder() const;
  std::string TrackingPath() const;
  std::string TreeBufferPath() const;
  std::string ProfilesFolder() const;
  std::string LogFolder() const;
  std::string ConfigFile() const;  // config.ini
  bool IsDefaultConfigFolder(const std::string& folder) const;

  // Start with the user's session (desktop autostart entry). Read from and
  // written to the system at once.
  bool AutoStart() const;
  void SetAutoStart(bool on);

  TProfiles* Profiles() const { return profiles_.get(); }

  // First line of "ConfigDir.txt" in the program folder; empty when absent.
  std::string CustomizedConfigFolder;

  std::string LastProfile;
  bool ShowTips = false;
  bool Minimize = false;
  bool PlaySound = false;
  bool ShowClosingHint = false;
  bool AutoMinimize = false;
  bool IsFirstTime = false;

  std::string EmailServerAddr;
  int32_t EmailServerPort = 25;
  TEmailSecureType EmailSecureType = estNo;
  bool EmailServerLogin = false;
  std::string EmailServerUserName;
  std::string EmailServerPassword;  // clear text in memory only
  std::string Recipients;
  std::string FromName = "Tidewell";
  std::string FromAddr = kDefaultFromAddr;

  int32_t LeftPaneWidth = -1;
  int32_t SummaryHeight = -1;
  bool ShowProfileSummary = true;
  TViewType ViewType = vtDefault;
  bool ShowCommandLineHint = true;
  bool AutoScroll = true;
  bool ColumnFilesize = true;
  bool ColumnTimestamp = false;
  bool ShowBytes = false;
  int32_t ProfilePanelWidth = kMinProfilePanelWidth;
  int32_t MainLeft = -1;
  int32_t MainTop = -1;
  int32_t MainWidth = -1;
  int32_t MainHeight = -1;
  int32_t MainState = 2;  // 0 normal, 1 minimised, 2 maximised
  std::string Language;
  bool Shutdown = false;  // not stored

 private:
  TConfig();
  ~TConfig();
  TConfig(const TConfig&) = delete;
  TConfig& operator=(const TConfig&) = delete;

  void ResolveConfigFolder();
  std::string SubFolder(const char* name) const;

  std::string config_folder_;
  std::unique_ptr<TProfiles> profiles_;
};

}  // namespace tw
