#include "core/config.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "core/debug.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/str_utils.h"
#include "platform/atomic_file.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "platform/private_files.h"
#include "platform/secret.h"

namespace tw {

namespace {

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
TConfig* g_instance = nullptr;

}  // namespace

std::string UserLocaleName() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return "";
}

std::string LanguageFromLocale(const std::string& locale) {
  // "ll_TT.codeset@modifier"
  const size_t lang_end = locale.find_first_of("_.@");
  const std::string lang = LowerCase(locale.substr(0, lang_end));
  std::string territory;
  if (lang_end != std::string::npos && locale[lang_end] == '_') {
    const size_t t_end = locale.find_first_of(".@", lang_end + 1);
    territory = UpperCase(locale.substr(
        lang_end + 1, t_end == std::string::npos ? std::string::npos : t_end - lang_end - 1));
  }
  if (lang == "zh") {
    if (territory == "TW") return "Chinese Traditional";
    if (territory == "CN") return "Chinese Simplified";
    return "";
  }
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

bool IsValidLanguageName(const std::string& language) {
  return language.find_first_of("/\\") == std::string::npos &&
         language.find("..") == std::string::npos;
}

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
  return Trim(text.substr(0, text.find_first_of("\r\n")));
}

std::string ConfigFolderFor(const std::string& program_folder) {
  const std::string custom = ReadCustomizedConfigFolder(program_folder);
  return custom.empty() ? DefaultConfigFolder() : IncludeTrailingPathDelimiter(custom);
}

TConfig::TConfig() {
  ResolveConfigFolder();
}

TConfig::~TConfig() = default;

TConfig* TConfig::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(g_instance_mu);
  if (!g_instance) {
    g_instance = new TConfig();
    g_instance->profiles_ = std::make_unique<TProfiles>();
  }
  return g_instance;
}

void TConfig::DeleteInstance() {
  std::lock_guard<std::recursive_mutex> lock(g_instance_mu);
  delete g_instance;
  g_instance = nullptr;
}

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
std::string TConfig::ConfigFile() const {
  return ConfigFolder() + "config.ini";
}

bool TConfig::IsDefaultConfigFolder(const std::string& folder) const {
  return SameText(folder, config_folder_);
}

bool TConfig::AutoStart() const {
  return AutoStartEnabled();
}

void TConfig::SetAutoStart(bool on) {
  if (!::tw::SetAutoStart(on, ExecutablePath()))
    DebugLog(std::string("Cannot ") + (on ? "write" : "remove") + " the autostart entry");
}

void TConfig::Load() {
  ResolveConfigFolder();
  // A folder left open by an older version or a wide umask is closed as
  // the program starts, before it writes anything there.
  for (const std::string& failure : TightenPrivateFolder(kPrivateSubFolders))
    DebugLog("Cannot make the configuration folder private: " + failure);
  {
    TIniFileEx ini(ConfigFile(), kConfigFileMode);
    LastProfile = ini.ReadString(kGeneral, "lastProfile", "");
    // Only a change is applied: rewriting an enabled entry would replace the
    // desktop's path with that of whichever program loads the settings.
    const bool current = AutoStart();
    const bool wanted = ini.ReadBool(kGeneral, "autoStart", current);
    if (wanted != current) SetAutoStart(wanted);
    ShowTips = ini.ReadBool(kGeneral, "showTips", false);
    Minimize = ini.ReadBool(kGeneral, "minimize", false);
    PlaySound = ini.ReadBool(kGeneral, "PlaySound", false);
    ShowClosingHint = ini.ReadBool(kGeneral, "closingHint", false);
    AutoMinimize = ini.ReadBool(kGeneral, "closeDirectly", false);
    IsFirstTime = ini.ReadBool(kGeneral, "isFirstTime", false);
    LeftPaneWidth = ini.ReadInteger(kGeneral, "LeftPanelWidth", -1);
    SummaryHeight = ini.ReadInteger(kGeneral, "SummaryHeight", -1);
    ShowProfileSummary = ini.ReadBool(kGeneral, "ShowSummary", true);
    ViewType = static_cast<TViewType>(ini.ReadInteger(kGeneral, "ViewType", vtDefault));
    if (ViewType < vtDefault || ViewType > vtUnchanged) ViewType = vtDefault;
    ShowCommandLineHint = ini.ReadBool(kGeneral, "ShowCmdlineHint", true);
    AutoScroll = ini.ReadBool(kGeneral, "AutoScroll", true);
    ColumnFilesize = ini.ReadBool(kGeneral, "ColFilesize", true);
    ColumnTimestamp = ini.ReadBool(kGeneral, "ColTimestamp", false);
    ShowBytes = ini.ReadBool(kGeneral, "ShowBytes", false);
    ProfilePanelWidth =
        std::max(kMinProfilePanelWidth,
                 ini.ReadInteger(kGeneral, "ProfilePanelWidth", kMinProfilePanelWidth));
    MainLeft = ini.ReadInteger(kGeneral, "MainLeft", -1);
    MainTop = ini.ReadInteger(kGeneral, "MainTop", -1);
    MainWidth = ini.ReadInteger(kGeneral, "MainWidth", -1);
    MainHeight = ini.ReadInteger(kGeneral, "MainHeight", -1);
    MainState = ini.ReadInteger(kGeneral, "MainState", 2);

    LoadEmailSettings(ini);

    Language = ResolveLanguage(ini.ReadString(kGeneral, "Language", ""), UserLocaleName(),
                               ProgramFolder() + "Languages/");
    if (!ini.UpdateFile()) DebugLog("Cannot update config.ini: " + ini.LastError());
  }
  if (profiles_) profiles_->Load();
  TrackingPath();
}

void TConfig::LoadEmailSettings() {
  TIniFileEx ini(ConfigFile(), kConfigFileMode);
  LoadEmailSettings(ini);
  if (!ini.UpdateFile()) DebugLog("Cannot update config.ini: " + ini.LastError());
}

void TConfig::LoadEmailSettings(TIniFileEx& ini) {
  EmailServerAddr = ini.ReadString(kGeneral, "emailServerAddr", "");
  EmailServerPort = ini.ReadInteger(kGeneral, "emailServerPort", 25);
  if (ini.ReadBool(kGeneral, "useSSL", false)) {
    EmailSecureType = estSSL;
    ini.DeleteKey(kGeneral, "useSSL");
  } else {
    const int32_t t = ini.ReadInteger(kGeneral, "emailSecureConn", estNo);
    EmailSecureType = (t >= estNo && t <= estSSL) ? static_cast<TEmailSecureType>(t) : estNo;
  }
  EmailServerLogin = ini.ReadBool(kGeneral, "emailServerLogin", false);
  EmailServerUserName = ini.ReadString(kGeneral, "emailServerUserName", "");
  bool ok = true;
  EmailServerPassword =
      UnprotectSecret(ini.ReadString(kGeneral, "emailServerPassword", ""), config_folder_, &ok);
  if (!ok) DebugLog("The stored e-mail password cannot be decrypted; it reads as empty");
  Recipients = ini.ReadString(kGeneral, "Recipients", "");
  FromName = ini.ReadString(kGeneral, "fromName", "Tidewell");
  FromAddr = ini.ReadString(kGeneral, "fromAddr", kDefaultFromAddr);
}

void TConfig::Save() {
  TIniFileEx ini(ConfigFile(), kConfigFileMode);
  ini.WriteString(kGeneral, "lastProfile", LastProfile);
  ini.WriteBool(kGeneral, "autoStart", AutoStart());
  ini.WriteBool(kGeneral, "showTips", ShowTips);
  ini.WriteBool(kGeneral, "minimize", Minimize);
  ini.WriteBool(kGeneral, "PlaySound", PlaySound);
  ini.WriteBool(kGeneral, "closingHint", ShowClosingHint);
  ini.WriteBool(kGeneral, "closeDirectly", AutoMinimize);
  ini.WriteBool(kGeneral, "isFirstTime", IsFirstTime);
  ini.WriteString(kGeneral, "emailServerAddr", EmailServerAddr);
  ini.WriteInteger(kGeneral, "emailServerPort", EmailServerPort);
  ini.WriteInteger(kGeneral, "emailSecureConn", EmailSecureType);
  ini.WriteBool(kGeneral, "emailServerLogin", EmailServerLogin);
  ini.WriteString(kGeneral, "emailServerUserName", EmailServerUserName);
  bool ok = true;
  const std::string stored = ProtectSecret(EmailServerPassword, config_folder_, &ok);
  // Never fall back to clear text; the value on disk stays as it was.
  if (ok)
    ini.WriteString(kGeneral, "emailServerPassword", stored);
  else
    DebugLog("Cannot protect the e-mail password; config.ini keeps its stored value");
  ini.WriteString(kGeneral, "Recipients", Recipients);
  ini.WriteString(kGeneral, "fromName", FromName);
  ini.WriteString(kGeneral, "fromAddr", FromAddr);
  ini.WriteInteger(kGeneral, "LeftPanelWidth", LeftPaneWidth);
  ini.WriteInteger(kGeneral, "SummaryHeight", SummaryHeight);
  ini.WriteBool(kGeneral, "ShowSummary", ShowProfileSummary);
  ini.WriteInteger(kGeneral, "ViewType", ViewType);
  ini.WriteBool(kGeneral, "ShowCmdlineHint", ShowCommandLineHint);
  ini.WriteBool(kGeneral, "AutoScroll", AutoScroll);
  ini.WriteBool(kGeneral, "ColFilesize", ColumnFilesize);
  ini.WriteBool(kGeneral, "ColTimestamp", ColumnTimestamp);
  ini.WriteBool(kGeneral, "ShowBytes", ShowBytes);
  ini.WriteInteger(kGeneral, "ProfilePanelWidth",
                   std::max(kMinProfilePanelWidth, ProfilePanelWidth));
  ini.WriteInteger(kGeneral, "MainLeft", MainLeft);
  ini.WriteInteger(kGeneral, "MainTop", MainTop);
  ini.WriteInteger(kGeneral, "MainWidth", MainWidth);
  ini.WriteInteger(kGeneral, "MainHeight", MainHeight);
  ini.WriteInteger(kGeneral, "MainState", MainState);
  ini.WriteString(kGeneral, "Language", Language);
  if (!ini.UpdateFile()) DebugLog("Cannot save config.ini: " + ini.LastError());
}

}  // namespace tw
