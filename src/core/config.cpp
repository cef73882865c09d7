/*
 * Finds the configuration folder, keeps the settings of config.ini in one process-wide TConfig and
 * hands out the paths of the folders below it. GetInstance resolves the folder and makes the
 * profile list but does not call Load, so the members hold their defaults until the caller does.
 * Load, LoadEmailSettings and Save run over shared tables of rows, each tying a key to a member;
 * rows with their own functions convert or check the value on its way. The instance lock covers
 * creation and deletion only, not the use of the members. DebugLog itself asks GetInstance for the
 * debug folder, so logging and configuration depend on each other.
 */
#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/debug.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/settings_table.h"
#include "core/str_utils.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/secret.h"

namespace tw {

namespace {

// Range errors of config.ini are corrected silently.
constexpr const char* kSettingLogName = "";
constexpr const char* kGeneral = "GENERAL";
// config.ini holds the (protected) e-mail password; others have no business
// reading it.
constexpr uint32_t kConfigFileMode = 0600;
constexpr uint64_t kMaxConfigDirFileSize = 64 * 1024;
// The configuration folder's own sub-folders ("Debug/" included), whose
// modes are checked at every start; their contents are not walked.
const std::vector<std::string> kPrivateSubFolders = {
    "profiles/", "log/", "Schedule/", "Emails/", "tracking/", "treebuffer/", "Debug/", ".keys/"};

// Recursive: the profile list made during creation may ask for the instance.
std::recursive_mutex g_instance_mu;
// Guarded by g_instance_mu; null before the first GetInstance and after DeleteInstance.
TConfig* g_instance = nullptr;

}  // namespace

// A variable that is set but empty counts as unset: LC_ALL="" with LANG="de_DE.UTF-8" gives
// "de_DE.UTF-8".
std::string UserLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

// Cuts the name at its first separator and looks the language up in a fixed list; upper and lower
// case do not matter. An empty result makes ResolveLanguage settle on English.
std::string LanguageFromLocale(const std::string& locale) {
  // "ll_TT.codeset@modifier"
  const size_t lang_end = locale.find_first_of("_.@");
  // Without a separator lang_end is npos and substr takes the whole name, so a plain "de" works
  // too.
  const std::string lang = LowerCase(locale.substr(0, lang_end));
  std::string territory;
  // Only "_" introduces a territory; in "de.UTF-8" the first separator is the dot and the
  // territory stays empty.
  if (lang_end != std::string::npos && locale[lang_end] == '_') {
    const size_t t_end = locale.find_first_of(".@", lang_end + 1);
    // For "zh_TW.UTF-8" lang_end is 2 and t_end is 5, so 5 - 2 - 1 = 2 characters are taken: "TW".
    territory = UpperCase(locale.substr(
        lang_end + 1, t_end == std::string::npos ? std::string::npos : t_end - lang_end - 1));
  }
  // The two scripts have separate texts, so Chinese needs a known territory: "zh" alone or "zh_HK"
  // finds nothing.
  if (lang == "zh") {
    if (territory == "TW") return "Chinese Traditional";
    if (territory == "CN") return "Chinese Simplified";
    return "";
  }
  // The territory plays no part for these: "de_AT" and "de_DE" both give German.
  static const struct {
    const char* code;
    const char* name;
  } kLanguages[] = {{"de", "German"}, {"en", "English"}, {"es", "Spanish"},
                    {"fr", "French"}, {"it", "Italian"}, {"nl", "Dutch"},
                    {"pl", "Polish"}, {"ru", "Russian"}, {"sv", "Swedish"}};
  for (const auto& l : kLanguages)
    if (lang == l.code) return l.name;
  return "";
}

// An empty name passes; ResolveLanguage deals with that case itself.
bool IsValidLanguageName(const std::string& language) {
  return language.find_first_of("/\\") == std::string::npos &&
         language.find("..") == std::string::npos;
}

// The locale is asked only when the configured name is empty or refused. A valid name without a
// language file goes straight to English, even if the locale's language is installed. The file for
// English itself is not looked for.
std::string ResolveLanguage(const std::string& configured, const std::string& locale,
                            const std::string& languages_folder) {
  std::string language = Trim(configured);
  // The name becomes part of a file name; a crafted config.ini must not
  // point the lookup outside the language folder.
  if (!IsValidLanguageName(language)) language.clear();
  if (language.empty()) language = LanguageFromLocale(locale);
  if (language.empty() || !FileExists(IncludeTrailingPathDelimiter(languages_folder) +
                                      "TidewellRes-" + language + ".ini"))
    language = "English";
  return language;
}

std::string ReadCustomizedConfigFolder(const std::string& program_folder) {
  std::string bytes;
  if (!ReadFileBytes(IncludeTrailingPathDelimiter(program_folder) + "ConfigDir.txt", bytes,
                     kMaxConfigDirFileSize))
    return "";
  const std::string text = DecodeTextFile(bytes);
  // Without a line break find_first_of returns npos and the whole text is the line. A blank first
  // line gives an empty result, whatever follows it, and so the default folder.
  return Trim(text.substr(0, text.find_first_of("\r\n")));
}

std::string ConfigFolderFor(const std::string& program_folder) {
  const std::string custom = ReadCustomizedConfigFolder(program_folder);
  return custom.empty() ? DefaultConfigFolder() : IncludeTrailingPathDelimiter(custom);
}

// Resolved here already, so that the folder methods work before Load is called.
TConfig::TConfig() {
  ResolveConfigFolder();
}

// Defined here because the header only declares TProfiles, and destroying the unique_ptr needs the
// complete type.
TConfig::~TConfig() = default;

TConfig* TConfig::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(g_instance_mu);
  if (!g_instance) {
    g_instance = new TConfig();
    // Must come after g_instance is set: a GetInstance call made while the list is built then gets
    // this object, with Profiles() still null, instead of creating another one.
    g_instance->profiles_ = std::make_unique<TProfiles>();
  }
  return g_instance;
}

// Pointers obtained from GetInstance or Profiles() are invalid afterwards. The next GetInstance
// starts with default values again and needs a new Load.
void TConfig::DeleteInstance() {
  std::lock_guard<std::recursive_mutex> lock(g_instance_mu);
  delete g_instance;
  g_instance = nullptr;
}

// Runs in the constructor and again at each Load, which thus picks up a changed ConfigDir.txt. Do
// not call DebugLog from here: during construction g_instance is still null, and logging would
// enter GetInstance again.
void TConfig::ResolveConfigFolder() {
  CustomizedConfigFolder = ReadCustomizedConfigFolder(ProgramFolder());
  config_folder_ = ConfigFolderFor(ProgramFolder());
  // What the program keeps here (passwords, keys, logs that name servers
  // and files) is its user's alone.
  SetPrivateFolder(config_folder_);
}

std::string TConfig::ConfigFolder() const {
  ForceDirectories(config_folder_);
  return config_folder_;
}

// The name must end with "/", since callers append file names directly, as TDebug does with
// "Debug.txt".
std::string TConfig::SubFolder(const char* name) const {
  std::string folder = config_folder_ + name;
  ForceDirectories(folder);
  return folder;
}

std::string TConfig::DebugFolder() const {
  return SubFolder("Debug/");
}
std::string TConfig::EmailFolder() const {
  return SubFolder("Emails/");
}
std::string TConfig::ScheduleFolder() const {
  return SubFolder("Schedule/");
}
std::string TConfig::TrackingPath() const {
  return SubFolder("tracking/");
}
std::string TConfig::TreeBufferPath() const {
  return SubFolder("treebuffer/");
}
std::string TConfig::ProfilesFolder() const {
  return SubFolder("profiles/");
}
std::string TConfig::LogFolder() const {
  return SubFolder("log/");
}
// Creates the folder if needed, but not the file.
std::string TConfig::ConfigFile() const {
  return ConfigFolder() + "config.ini";
}

// Compares with the folder in use, which is the customised one when ConfigDir.txt names one, not
// with the platform's default.
bool TConfig::IsDefaultConfigFolder(const std::string& folder) const {
  return SameText(folder, config_folder_);
}

bool TConfig::AutoStart() const {
  return AutoStartEnabled();
}

void TConfig::SetAutoStart(bool on) {
  // The qualified name is needed because this method hides the platform function of the same name.
  // A failure is only logged; AutoStart() asks the system again and shows the real state.
  if (!::tw::SetAutoStart(on, ExecutablePath()))
    DebugLog(std::string("Cannot ") + (on ? "write" : "remove") + " the autostart entry");
}

// A table of its own, so that LoadEmailSettings can read these keys without touching the autostart
// entry, the language or the profiles.
const std::vector<TSettingRow<TConfig>>& TConfig::EmailSettingRows() {
  using C = TConfig;
  static const std::vector<TSettingRow<C>> rows = {
      TW_SETTING_TEXT(C, "emailServerAddr", EmailServerAddr, ""),
      TW_SETTING_INT(C, "emailServerPort", EmailServerPort, 25),
      TW_SETTING_RANGE(C, "emailSecureConn", EmailSecureType, estNo, estSSL),
      // Older files had a flag for SSL only; it wins once and goes.
      OtherSettingRow<C>(
          "useSSL",
          [](TIniFileEx& ini, const std::string& s, const std::string& k, C& c) {
            if (!ini.ReadBool(s, k, false)) return;
            c.EmailSecureType = estSSL;
            ini.DeleteKey(s, k);
          },
          nullptr),
      TW_SETTING_BOOL(C, "emailServerLogin", EmailServerLogin, false),
      TW_SETTING_TEXT(C, "emailServerUserName", EmailServerUserName, ""),
      WithSave(
          WithLoad(TW_SETTING_SECRET(C, "emailServerPassword", EmailServerPassword, "", nullptr,
                                     nullptr),
                   [](TIniFileEx& ini, const std::string& s, const std::string& k, C& c) {
                     bool ok = true;
                     // Uses the same folder argument as ProtectSecret below; the two must stay in
                     // step for a stored password to be read back.
                     c.EmailServerPassword =
                         UnprotectSecret(ini.ReadString(s, k, ""), c.config_folder_, &ok);
                     if (!ok)
                       DebugLog(
                           "The stored e-mail password cannot be decrypted; it reads as empty");
                   }),
          [](TIniFileEx& ini, const std::string& s, const std::string& k, const C& c) {
            bool ok = true;
            const std::string stored = ProtectSecret(c.EmailServerPassword, c.config_folder_, &ok);
            // Never fall back to clear text; the value on disk stays as it was.
            if (ok)
              ini.WriteString(s, k, stored);
            else
              DebugLog("Cannot protect the e-mail password; config.ini keeps its stored value");
            return true;
          }),
      TW_SETTING_TEXT(C, "Recipients", Recipients, ""),
      TW_SETTING_TEXT(C, "fromName", FromName, "Tidewell"),
      TW_SETTING_TEXT(C, "fromAddr", FromAddr, kDefaultFromAddr),
  };
  return rows;
}

const std::vector<TSettingRow<TConfig>>& TConfig::SettingRows() {
  using C = TConfig;
  // Built once, on first use, by a function called on the spot, because the e-mail rows have to be
  // spliced in between two lists. The order of the pieces is the order of the keys in the file.
  static const std::vector<TSettingRow<C>> rows = [] {
    std::vector<TSettingRow<C>> r = {
        TW_SETTING_TEXT(C, "lastProfile", LastProfile, ""),
        OtherSettingRow<C>(
            "autoStart",
            [](TIniFileEx& ini, const std::string& s, const std::string& k, C& c) {
              // Only a change is applied: rewriting an enabled entry would
              // replace the desktop's path with that of whichever program
              // loads the settings.
              const bool current = c.AutoStart();
              // The present state is the default, so a missing key never changes the entry.
              const bool wanted = ini.ReadBool(s, k, current);
              if (wanted != current) c.SetAutoStart(wanted);
            },
            [](TIniFileEx& ini, const std::string& s, const std::string& k, const C& c) {
              // No member holds this setting; what gets stored is the state of the system at the
              // time of saving.
              ini.WriteBool(s, k, c.AutoStart());
              return true;
            }),
        TW_SETTING_BOOL(C, "showTips", ShowTips, false),
        TW_SETTING_BOOL(C, "minimize", Minimize, false),
        TW_SETTING_BOOL(C, "PlaySound", PlaySound, false),
        TW_SETTING_BOOL(C, "closingHint", ShowClosingHint, false),
        TW_SETTING_BOOL(C, "closeDirectly", AutoMinimize, false),
        TW_SETTING_BOOL(C, "isFirstTime", IsFirstTime, false),
    };
    r.insert(r.end(), EmailSettingRows().begin(), EmailSettingRows().end());
    const std::vector<TSettingRow<C>> more = {
        TW_SETTING_INT(C, "LeftPanelWidth", LeftPaneWidth, -1),
        TW_SETTING_INT(C, "SummaryHeight", SummaryHeight, -1),
        TW_SETTING_BOOL(C, "ShowSummary", ShowProfileSummary, true),
        TW_SETTING_RANGE(C, "ViewType", ViewType, vtDefault, vtUnchanged),
        TW_SETTING_BOOL(C, "ShowCmdlineHint", ShowCommandLineHint, true),
        TW_SETTING_BOOL(C, "AutoScroll", AutoScroll, true),
        TW_SETTING_BOOL(C, "ColFilesize", ColumnFilesize, true),
        TW_SETTING_BOOL(C, "ColTimestamp", ColumnTimestamp, false),
        TW_SETTING_BOOL(C, "ShowBytes", ShowBytes, false),
        // Narrower panels are widened, as they are read and as they are stored.
        WithSave(WithLoad(TW_SETTING_INT(C, "ProfilePanelWidth", ProfilePanelWidth,
                                         kMinProfilePanelWidth),
                          [](TIniFileEx& ini, const std::string& s, const std::string& k, C& c) {
                            // A stored 180 becomes 250, while 400 stays 400.
                            c.ProfilePanelWidth =
                                std::max(kMinProfilePanelWidth,
                                         ini.ReadInteger(s, k, kMinProfilePanelWidth));
                          }),
                 [](TIniFileEx& ini, const std::string& s, const std::string& k, const C& c) {
                   // Only the written value is raised; the member keeps its own, as the object is
                   // const here.
                   ini.WriteInteger(s, k, std::max(kMinProfilePanelWidth, c.ProfilePanelWidth));
                   return true;
                 }),
        TW_SETTING_INT(C, "MainLeft", MainLeft, -1),
        TW_SETTING_INT(C, "MainTop", MainTop, -1),
        TW_SETTING_INT(C, "MainWidth", MainWidth, -1),
        TW_SETTING_INT(C, "MainHeight", MainHeight, -1),
        TW_SETTING_INT(C, "MainState", MainState, 2),
        // Resolved against the installed language files at every load.
        WithLoad(TW_SETTING_TEXT(C, "Language", Language, ""),
                 [](TIniFileEx& ini, const std::string& s, const std::string& k, C& c) {
                   // The member gets the resolved name, so it is not empty after a load, and the
                   // next Save stores that name.
                   c.Language = ResolveLanguage(ini.ReadString(s, k, ""), UserLocaleName(),
                                                ProgramFolder() + "Languages/");
                 }),
    };
    r.insert(r.end(), more.begin(), more.end());
    return r;
  }();
  return rows;
}

// The folder comes first because the path of config.ini and the sub-folders depend on it; the
// profiles are loaded once the settings are in place and the ini object is gone.
void TConfig::Load() {
  ResolveConfigFolder();
  // A folder left open by an older version or a wide umask is closed as
  // the program starts, before it writes anything there.
  for (const std::string& failure : TightenPrivateFolder(kPrivateSubFolders))
    DebugLog("Cannot make the configuration folder private: " + failure);
  {
    TIniFileEx ini(ConfigFile(), kConfigFileMode);
    LoadSettingRows(SettingRows(), ini, kGeneral, *this);
    // Loading can change the file as well, for instance when the old "useSSL" key is deleted, so
    // changes are written back here.
    if (!ini.UpdateFile()) DebugLog("Cannot update config.ini: " + ini.LastError());
  }
  // Null only while GetInstance is still building the list.
  if (profiles_) profiles_->Load();
  // Called only to create the folder; the path is not needed.
  TrackingPath();
}

// Uses the folder found by the constructor or the last Load; ConfigDir.txt is not read again.
void TConfig::LoadEmailSettings() {
  TIniFileEx ini(ConfigFile(), kConfigFileMode);
  LoadSettingRows(EmailSettingRows(), ini, kGeneral, *this);
  if (!ini.UpdateFile()) DebugLog("Cannot update config.ini: " + ini.LastError());
}

// Stores the rows of SettingRows only; the profile list is not saved from here.
void TConfig::Save() {
  TIniFileEx ini(ConfigFile(), kConfigFileMode);
  SaveSettingRows(SettingRows(), ini, kGeneral, *this);
  if (!ini.UpdateFile()) DebugLog("Cannot save config.ini: " + ini.LastError());
}

}  // namespace tw
