#include "core/profile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "core/account.h"
#include "core/additional_job.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/filters.h"
#include "core/ini_file.h"
#include "core/log_file.h"
#include "core/notifier.h"
#include "core/post_actions.h"
#include "core/profile_folders.h"
#include "core/res.h"
#include "core/schedule_item.h"
#include "platform/atomic_file.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/secret.h"

namespace tw {

namespace {

const char* const kSyncMethodKeys[] = {"smvUpdateRemote", "smvUpdateRemoteDelete", "smvUpdateLocal",
                                       "smvUpdateLocalDelete", "smvBiSync"};

std::string ConfigFolder() {
  return TConfig::GetInstance()->ConfigFolder();
}

// An enumeration (or another number with a valid range) stored as a number:
// a number that names no value of the type would index past the tables of
// texts and rules built on it, so it reads as the fallback.
template <typename E>
E ReadEnum(const TIniFileEx& ini, const std::string& section, const char* key, E fallback,
           int32_t max_value) {
  int32_t v = ini.ReadInteger(section, key, static_cast<int32_t>(fallback));
  if (v < 0 || v > max_value) {
    DebugLog(std::string("Profile ") + section + ": " + key + "=" + IntToStr(v) +
             " is out of range, kept " + IntToStr(static_cast<int32_t>(fallback)));
    return fallback;
  }
  return static_cast<E>(v);
}

std::string ReadSecret(const TIniFileEx& ini, const std::string& section, const char* key,
                       const std::string& current) {
  if (!ini.ValueExists(section, key)) return current;
  bool ok = true;
  std::string plain = UnprotectSecret(ini.ReadString(section, key, ""), ConfigFolder(), &ok);
  if (!ok) DebugLog(std::string("Profile ") + section + ": " + key + " cannot be decrypted");
  return plain;
}

// A secret that cannot be protected is not written at all: the protected
// value already in the file stays, and the caller reports the failed save.
bool WriteSecret(TIniFileEx& ini, const std::string& section, const char* key,
                 const std::string& plain) {
  bool ok = true;
  std::string stored = ProtectSecret(plain, ConfigFolder(), &ok);
  if (!ok) {
    DebugLog(std::string("Profile ") + section + ": " + key + " not saved, protection failed");
    return false;
  }
  ini.WriteString(section, key, stored);
  return true;
}

TPostActionSlots SlotsOf(const TProfile& p) {
  TPostActionSlots s;
  s.PostUpdateRemoteTime = p.PostUpdateRemoteTime.get();
  s.PostRenameRemote = p.PostRenameRemote.get();
  s.PostMoveLocal = p.PostMoveLocal.get();
  s.PostDelLocal = p.PostDelLocal.get();
  s.PostUpdateLocalTime = p.PostUpdateLocalTime.get();
  s.PostRenameLocal = p.PostRenameLocal.get();
  s.PostMoveLocalAfterDownload = p.PostMoveLocalAfterDownload.get();
  s.PostDelRemote = p.PostDelRemote.get();
  s.PostUnzipLocal = p.PostUnzipLocal.get();
  s.PostRunProgram = p.PostRunProgram.get();
  return s;
}

TStringList SplitLines(const std::string& text) {
  TStringList lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool IsKeyLine(const std::string& line, const char* key) {
  size_t eq = line.find('=');
  return eq != std::string::npos && SameText(Trim(std::string_view(line).substr(0, eq)), key);
}

// Values spliced into raw lines must not start new lines (and with them new
// keys) in the file.
std::string OneLine(const std::string& s) {
  std::string r = s;
  std::replace(r.begin(), r.end(), '\r', ' ');
  std::replace(r.begin(), r.end(), '\n', ' ');
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSyncMethod

bool TSyncMethod::NeedDeleteFromFtp() const {
  return Value == smvUpdateRemoteDelete || Value == smvBiSync;
}

bool TSyncMethod::MirrorsLocalDeletions() const {
  return Value == smvUpdateRemoteDelete || (Value == smvBiSync && !TwoWayNoDel);
}

bool TSyncMethod::MirrorsRemoteDeletions() const {
  return Value == smvUpdateLocalDelete || (Value == smvBiSync && !TwoWayNoDel);
}

std::string TSyncMethod::Description() const {
  int v = static_cast<int>(Value);
  // The older fast-upload number describes the method it stands for.
  if (v == smvUpdateRemoteFast) v = smvUpdateRemote;
  std::string text = (v >= 0 && v <= smvBiSync) ? ResText(kSyncMethodKeys[v]) : std::string();
  if (FastSync || Value == smvUpdateRemoteFast) text += " (" + ResText("FastSync") + ")";
  return text;
}

// ---------------------------------------------------------------------------
// TProfile

bool TProfile::IsValidID(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

TDateTime TProfile::ReadLastSync(const TIniFileEx& ini, const std::string& section,
                                 TDateTime current) {
  std::string text = ini.ReadString(section, "lastSync", "");
  TDateTime local = 0;
  if (text.empty() || !TryStrToDateTime(text, local)) return current;
  return LocalToUTC(local);
}

void TProfile::WriteLastSync(TIniFileEx& ini, const std::string& section, TDateTime utc) {
  ini.WriteString(section, "lastSync", DateTimeToStr(UTCToLocal(utc)));
}

TProfile::TProfile(TProfiles* profiles) : profiles_(profiles) {
  TransferFilter = std::make_unique<TExtFilter>();
  Include = std::make_unique<TInclude>();
  Exclude = std::make_unique<TExclude>();
  Folders = std::make_unique<TProfileFolders>(this);
  LogFile = std::make_unique<TLogFile>(this);
  EmailNotifier = std::make_unique<TNotifier>(this);

  PostUpdateRemoteTime = std::make_unique<TPostActionUpdateTime>(false);
  PostUpdateRemoteTime->Enabled = true;
  PostRenameRemote = std::make_unique<TPostActionRenameFile>(false);
  PostMoveLocal = std::make_unique<TPostActionMoveFile>(true, false);
  PostDelLocal = std::make_unique<TPostActionDeleteFile>(true);
  PostUpdateLocalTime = std::make_unique<TPostActionUpdateTime>(true);
  PostUpdateLocalTime->Enabled = true;
  PostRenameLocal = std::make_unique<TPostActionRenameFile>(true);
  PostMoveLocalAfterDownload = std::make_unique<TPostActionMoveFile>(true, true);
  PostDelRemote = std::make_unique<TPostActionDeleteFile>(false);
  PostUnzipLocal = std::make_unique<TPostUnzipFile>();
  PostRunProgram = std::make_unique<TPostRunProgram>();

  LastSyncTime = NowUTC();
  AddEmptyScheduleItem();
}

TProfile::~TProfile() = default;

std::string TProfile::ProfileFileName() const {
  return ConfigFolder() + "profiles/" + ID + ".profile";
}

std::string TProfile::ScheduleFileName() const {
  return TScheduleFile::FileName(ConfigFolder(), ID);
}

std::string TProfile::PriorityListStr() const {
  std::string s;
  for (const auto& e : PriorityList) s += e + ";";
  return s;
}

void TProfile::SetPriorityListStr(const std::string& text) {
  PriorityList.clear();
  for (auto& part : SplitString(text, ";"))
    if (!part.empty()) PriorityList.push_back(part);
}

void TProfile::AddEmptyScheduleItem() {
  ScheduleItems.push_back(std::make_unique<TScheduleItem>(this));
}

bool TProfile::Load() {
  if (!IsValidID(ID)) {
    DebugLog("Profile load refused for the identifier \"" + ID + "\"");
    return false;
  }
  const std::string path = ProfileFileName();
  if (!FileExists(path)) return false;
  {
    TIniFileEx ini(path);
    // A file that exists but cannot be read would otherwise turn every
    // setting into its default.
    if (!ini.Loaded()) {
      DebugLog("Profile file cannot be read: " + path);
      return false;
    }
    Name = ini.ReadString(ID, "name", Name);
    IsNewlyAdded = false;
    LoadSettings(ini);
    LoadSiteIdentity(ini);
    LoadSiteAndFilters(ini);
    AdditionalJobs = LoadAdditionalJobs(ini, ID);
  }
  LoadOlderFilterFile();
  TransferFilter->RefreshFilters(Folders.get());
  Include->RefreshFilters(Folders.get());
  Exclude->RefreshFilters(Folders.get());
  LoadSchedules();
  return true;
}

void TProfile::LoadSettings(TIniFileEx& ini) {
  const std::string& s = ID;
  // An older file names fast upload by its own number and may lack
  // "FastSync"; the flag must survive the conversion.
  int32_t method = ini.ReadInteger(s, "syncMethod", SyncMethod.Value);
  bool fast_from_method = false;
  if (method == smvUpdateRemoteFast) {
    SyncMethod.Value = smvUpdateRemote;
    fast_from_method = true;
  } else if (method >= smvUpdateRemote && method <= smvBiSync) {
    SyncMethod.Value = static_cast<TSyncMethodValue>(method);
  } else {
    DebugLog("Profile " + s + ": syncMethod=" + IntToStr(method) + " is out of range");
  }
  SyncMethod.FastSync = ini.ReadBool(s, "FastSync", false) || fast_from_method;
  SyncMethod.TwoWayNoDel = ini.ReadBool(s, "NoDel", true);
  RealtimeEnabled = ini.ReadBool(s, "Realtime", RealtimeEnabled);
  NetDriveAccount = ini.ReadString(s, "NetdriveAccount", "");
  NetDrivePassword = ReadSecret(ini, s, "NetdrivePwd", "");
  FileTimeOrder = ReadEnum(ini, s, "FileTimeOrder", ftoDisabled, ftoOld2New);
  LastSyncTime = ReadLastSync(ini, s, LastSyncTime);
  if (ini.ValueExists(s, "transferFilter0"))
    TransferFilter->Values() = ini.ReadStrings(s, "transferFilter");
  TransferMode = ReadEnum(ini, s, "transferMode", TransferMode, tmAutoSelect);
  ThreadNumber = ini.ReadInteger(s, "threadNumber", ThreadNumber);
  TransferLimit = ini.ReadInteger(s, "transferLimit", TransferLimit);
  MaxRetryTimes = ini.ReadInteger(s, "MaxRetrytimes", 3);
  SetPriorityListStr(ini.ReadString(s, "priorityList", PriorityListStr()));
  ConflictAction = static_cast<uint32_t>(
      ini.ReadInteger(s, "conflictAction", static_cast<int32_t>(ConflictAction)));
  DeleteLocalExcludeDir = ini.ReadBool(s, "DeleteLocalExcludeDir", false);
  SavingMemory = ini.ReadBool(s, "SavingMemory", false);
  ScheduleJobSkipTimes = ini.ReadInteger(s, "JobSkipTimes", 1);
  OverwriteTarget = ini.ReadBool(s, "OverwriteTarget", false);
  SlotsOf(*this).Load(ini, s);
  Verification = ini.ReadBool(s, "Verification", false);
  ListParam = ini.ReadString(s, "ListParam", "");
  KeepAlive = ini.ReadBool(s, "KeepAlive", false);
  UseServAddr = ini.ReadBool(s, "UserServAddr", true);
  UseTempFile = ini.ReadBool(s, "UsingTempFile", false);
  FollowLinksInsideRoot = ini.ReadBool(s, "FollowLinksInsideRoot", false);
  EmailNotifier->LoadSettings(ini, s);
  Recipients = ini.ReadString(s, "Recipients", "");
  LogFile->LoadSettings(ini, s);
}

void TProfile::LoadSiteIdentity(TIniFileEx& ini) {
  const std::string& s = ID;
  std::string account_index = ini.ReadString(s, "AccountIndex", "xxx");
  if (!SameText(account_index, "xxx")) {
    // Older files named a saved account instead of the server; the address
    // and user name move into the profile once and the reference goes.
    if (TAccountItem* account = TAccount::GetInstance()->FindAccount(account_index)) {
      FTPSite.Address = account->Address;
      FTPSite.UserName = account->UserName;
      FTPSite.Anonymous = account->Anonymous;
      ini.WriteString(s, "address", FTPSite.Address);
      ini.WriteString(s, "userName", FTPSite.UserName);
      ini.WriteBool(s, "anonymous", FTPSite.Anonymous);
    } else {
      DebugLog("Profile " + s + ": saved account " + account_index + " not found");
    }
    ini.DeleteKey(s, "AccountIndex");
    if (!ini.UpdateFile()) DebugLog("Profile " + s + ": " + ini.LastError());
  } else {
    FTPSite.Anonymous = ini.ReadBool(s, "anonymous", FTPSite.Anonymous);
    FTPSite.Address = ini.ReadString(s, "address", FTPSite.Address);
    FTPSite.UserName = ini.ReadString(s, "userName", FTPSite.UserName);
  }
  if (FTPSite.Anonymous) {
    FTPSite.UserName = "anonymous";
    FTPSite.Password = "anonymous";
  }
}

void TProfile::LoadSiteAndFilters(TIniFileEx& ini) {
  const std::string& s = ID;
  TFTPSite& f = FTPSite;
  f.Port = ini.ReadInteger(s, "port", f.Port);
  f.Protocol = ini.ReadInteger(s, "protocol", f.Protocol);
  f.Port = ini.ReadInteger(s, "port", f.Port);
  f.ProxyName = ini.ReadString(s, "proxyName", f.ProxyName);
  f.ProxyType = ini.ReadInteger(s, "proxyType", f.ProxyType);
  f.ProxyPort = ini.ReadInteger(s, "proxyPort", f.ProxyPort);
  f.ProxyUserName = ini.ReadString(s, "proxyUserName", f.ProxyUserName);
  f.ProxyPassword = ReadSecret(ini, s, "proxyUserPasswd", f.ProxyPassword);
  f.Passive = ini.ReadBool(s, "passive", f.Passive);
  f.Timeout = ini.ReadInteger(s, "timeout", f.Timeout);
  f.CertAuthEnabled = ini.ReadBool(s, "CertAuth", f.CertAuthEnabled);
  f.SSHPrivateKeyFile = ini.ReadString(s, "PKeyFile", f.SSHPrivateKeyFile);
  f.SSHPrivateKeyPassword = ReadSecret(ini, s, "PKeyPwd", f.SSHPrivateKeyPassword);
  f.UTF8Mode = ReadEnum(ini, s, "UTF8Mode", utf8Auto, utf8No);
  f.SpecifiedIP = ini.ReadString(s, "SpecifiedIP", f.SpecifiedIP);
  f.MinDataPort = ini.ReadInteger(s, "MinDataPort", f.MinDataPort);
  f.MaxDataPort = ini.ReadInteger(s, "MaxDataPort", f.MaxDataPort);
  f.DaylightSaving = ini.ReadBool(s, "DaylightSaving", false);

  Folders->Clear();
  for (const auto& element : ini.ReadStrings(s, "ProfileFolder")) {
    TStringList parts = SplitString(element, "|");
    if (parts.size() < 2) {
      DebugLog("Profile " + s + ": folder pair without \"|\" ignored: " + element);
      continue;
    }
    Folders->Add(parts[0], parts[1]);
  }

  Folders->IncludingSubDirs = ini.ReadBool(s, "SubDirs", true);
  Include->Values() = ini.ReadStrings(s, "Inclusion");
  Exclude->Values() = ini.ReadStrings(s, "Exclusion");
  TExclude& e = *Exclude;
  e.ExcludeSystemFiles = ini.ReadBool(s, "SystemFiles", e.ExcludeSystemFiles);
  e.ExcludeHiddenFiles = ini.ReadBool(s, "HiddenFiles", e.ExcludeHiddenFiles);
  e.ExcludeReadOnlyFiles = ini.ReadBool(s, "ReadOnlyFiles", e.ExcludeReadOnlyFiles);
  e.TimeExclusionOption = ReadEnum(ini, s, "TimeExclusionOption", toOlderThan, toNewerThan);
  e.TimeExclusionType = ReadEnum(ini, s, "TimeExclusionType", ttDays, ttMinutes);
  e.TimeExclusionValue = ini.ReadInteger(s, "TimeExclusionValue", 0);
  e.ExcludeOneSideFiles = ini.ReadBool(s, "ExcludeOneSide", false);
  e.ExcludeBothSideFiles = ini.ReadBool(s, "ExcludeBothSide", false);
  e.ExcludeFileSizeGreater = ini.ReadBool(s, "ExcludeFileSizeGreater", false);
  e.FileSizeGreater = ini.ReadInteger(s, "Exclude.FileSizeGreater", 0);
  e.ExcludeFileSizeSmaller = ini.ReadBool(s, "Exclude.ExcludeFileSizeSmalle", false);
  e.FileSizeSmaller = ini.ReadInteger(s, "Exclude.FileSizeSmaller", 0);
  ComparisonRule = ReadEnum(ini, s, "ComparisonRule", crFileTime, crFileCRC);
  AlwaysSync = ini.ReadBool(s, "AlwaysSync", false);
  StopSyncCodes = ini.ReadString(s, "StopCodes", "");
  // A negative share or count would read as "always stop"; a share above
  // 100 could never be reached. Both fall back to the default instead.
  MassDeletePercent = ReadEnum(ini, s, "MassDeletePercent", int32_t{50}, 100);
  MassDeleteMinFiles = ReadEnum(ini, s, "MassDeleteMinFiles", int32_t{10}, INT32_MAX);
  MaxEntriesPerFolder =
      ReadEnum(ini, s, "MaxEntriesPerFolder", kDefaultMaxEntriesPerFolder, INT32_MAX);
  MaxEntriesPerRun = ReadEnum(ini, s, "MaxEntriesPerRun", kDefaultMaxEntriesPerRun, INT32_MAX);

  ForceUTF8 = ini.ReadBool(s, "ForceUTF8", false);
  SyncOnce = ini.ReadBool(s, "SyncOnce", false);
  ProfileLock = ini.ReadBool(s, "ProfileLock", false);
  PluginBeforeWriteLocal = ini.ReadString(s, "PluginBeforeWriteLocal", "");
}

// Filters were once kept in a file of their own; its values win once and the
// file goes, so they move into the profile file at the next save.
void TProfile::LoadOlderFilterFile() {
  const std::string folder = ConfigFolder();
  std::string path;
  // The name comes from the profile file; a name that is not a plain file
  // name must not lead the lookup (or the deletion) out of the folder.
  if (IsValidID(Name) && FileExists(folder + "Filter_" + Name + ".ini"))
    path = folder + "Filter_" + Name + ".ini";
  else if (FileExists(folder + "Filter_" + ID + ".ini"))
    path = folder + "Filter_" + ID + ".ini";
  if (path.empty()) return;
  {
    TIniFileEx ini(path);
    const char* s = "filter";
    Include->Values() = ReadOlderFilterList(ini, s, "Inclusion");
    Exclude->Values() = ReadOlderFilterList(ini, s, "Exclusion");
    TExclude& e = *Exclude;
    e.ExcludeSystemFiles = ini.ReadBool(s, "SystemFiles", e.ExcludeSystemFiles);
    e.ExcludeHiddenFiles = ini.ReadBool(s, "HiddenFiles", e.ExcludeHiddenFiles);
    e.ExcludeReadOnlyFiles = ini.ReadBool(s, "ReadOnlyFiles", e.ExcludeReadOnlyFiles);
    e.TimeExclusionType = ReadEnum(ini, s, "TimeExclusionType", ttDays, ttMinutes);
    e.TimeExclusionValue = ini.ReadInteger(s, "TimeExclusionValue", 0);
  }
  if (!DeleteFile(path)) DebugLog("Older filter file not deleted: " + path);
}

// The older file holds either one ";"-separated value or a numbered list.
TStringList TProfile::ReadOlderFilterList(const TIniFileEx& ini, const std::string& section,
                                          const char* key) {
  if (ini.ValueExists(section, key)) return TStringList{ini.ReadString(section, key, "")};
  return ini.ReadStrings(section, key);
}

void TProfile::LoadSchedules() {
  NextRun = "---";
  ScheduleItems.clear();
  TScheduleEvents events;
  if (!TScheduleFile::Load(ScheduleFileName(), this, ScheduleItems, events))
    DebugLog("Schedule file of profile " + ID + " cannot be read");
  ScheduleOnLogoff = events.OnLogoff;
  ScheduleOnShutdown = events.OnShutdown;
  ScheduleOnStartup = events.OnStartup;
  ScheduleOnInsertion = events.OnInsertion;
  if (ScheduleItems.empty()) AddEmptyScheduleItem();
}

bool TProfile::SaveSchedules() const {
  const std::string folder = TConfig::GetInstance()->ScheduleFolder();
  // Older versions named the schedule file by the identifier alone.
  if (FileExists(folder + ID)) DeleteFile(folder + ID);
  TScheduleEvents events;
  events.OnLogoff = ScheduleOnLogoff;
  events.OnShutdown = ScheduleOnShutdown;
  events.OnStartup = ScheduleOnStartup;
  events.OnInsertion = ScheduleOnInsertion;
  std::string error;
  if (!TScheduleFile::Save(ScheduleFileName(), ScheduleItems, events, &error)) {
    DebugLog("Schedule file of profile " + ID + " not saved: " + error);
    return false;
  }
  return true;
}

bool TProfile::Save(const std::string& path) {
  if (!IsValidID(ID)) {
    DebugLog("Profile save refused for the identifier \"" + ID + "\"");
    return false;
  }
  const std::string target = path.empty() ? ProfileFileName() : path;
  ForceDirectories(ExtractFilePath(target));
  IsNewlyAdded = false;
  bool ok = true;
  {
    TIniFileEx ini(target);
    const std::string& s = ID;
    ini.WriteString(s, "name", Name);
    ini.WriteInteger(s, "syncMethod", SyncMethod.Value);
    ini.WriteBool(s, "FastSync", SyncMethod.FastSync);
    ini.WriteBool(s, "NoDel", SyncMethod.TwoWayNoDel);
    ini.WriteBool(s, "Realtime", RealtimeEnabled);
    ini.WriteString(s, "NetdriveAccount", NetDriveAccount);
    ok &= WriteSecret(ini, s, "NetdrivePwd", NetDrivePassword);
    ini.WriteInteger(s, "FileTimeOrder", FileTimeOrder);
    ini.WriteInteger(s, "threadNumber", ThreadNumber);
    ini.WriteInteger(s, "transferLimit", TransferLimit);
    ini.WriteInteger(s, "MaxRetrytimes", MaxRetryTimes);
    ini.WriteString(s, "priorityList", PriorityListStr());
    ini.WriteInteger(s, "conflictAction", ConflictAction);
    ini.WriteStrings(s, "transferFilter", TransferFilter->Values());
    ini.WriteInteger(s, "transferMode", TransferMode);
    ini.DeleteKey(s, "deleteSourceItems");
    ini.WriteBool(s, "DeleteLocalExcludeDir", DeleteLocalExcludeDir);
    ini.WriteBool(s, "SavingMemory", SavingMemory);
    ini.WriteInteger(s, "JobSkipTimes", ScheduleJobSkipTimes);
    ini.WriteBool(s, "OverwriteTarget", OverwriteTarget);
    SlotsOf(*this).Save(ini, s);
    ini.WriteBool(s, "Verification", Verification);
    ini.WriteString(s, "ListParam", ListParam);
    ini.WriteBool(s, "KeepAlive", KeepAlive);
    ini.WriteBool(s, "UserServAddr", UseServAddr);
    ini.WriteBool(s, "UsingTempFile", UseTempFile);
    ini.WriteBool(s, "FollowLinksInsideRoot", FollowLinksInsideRoot);
    EmailNotifier->SaveSettings(ini, s);
    ini.WriteString(s, "Recipients", Recipients);
    LogFile->SaveSettings(ini, s);

    const TFTPSite& f = FTPSite;
    ini.WriteString(s, "address", f.Address);
    ini.WriteBool(s, "anonymous", f.Anonymous);
    ini.WriteString(s, "userName", f.UserName);
    ini.WriteInteger(s, "port", f.Port);
    ini.WriteInteger(s, "protocol", f.Protocol);
    ini.WriteString(s, "proxyName", f.ProxyName);
    ini.WriteInteger(s, "proxyType", f.ProxyType);
    ini.WriteInteger(s, "proxyPort", f.ProxyPort);
    ini.WriteString(s, "proxyUserName", f.ProxyUserName);
    ok &= WriteSecret(ini, s, "proxyUserPasswd", f.ProxyPassword);
    ini.WriteBool(s, "passive", f.Passive);
    ini.WriteInteger(s, "timeout", f.Timeout);
    ini.WriteBool(s, "CertAuth", f.CertAuthEnabled);
    ini.WriteString(s, "PKeyFile", f.SSHPrivateKeyFile);
    ok &= WriteSecret(ini, s, "PKeyPwd", f.SSHPrivateKeyPassword);
    ini.WriteInteger(s, "UTF8Mode", f.UTF8Mode);
    ini.WriteString(s, "SpecifiedIP", f.SpecifiedIP);
    ini.WriteInteger(s, "MinDataPort", f.MinDataPort);
    ini.WriteInteger(s, "MaxDataPort", f.MaxDataPort);
    ini.WriteBool(s, "DaylightSaving", f.DaylightSaving);

    // Pairs written by older versions may sit anywhere in the file and past
    // the end of the current list; none may survive to be read back.
    ini.DeleteKeys("", "ProfileFolder");
    TStringList pairs;
    for (const auto& folder : Folders->Items)
      pairs.push_back(folder->LocalPath + "|" + folder->RemotePath + "|");
    ini.WriteStrings(s, "ProfileFolder", pairs);

    ini.WriteBool(s, "SubDirs", Folders->IncludingSubDirs);
    ini.WriteStrings(s, "Inclusion", Include->Values());
    ini.WriteStrings(s, "Exclusion", Exclude->Values());
    const TExclude& e = *Exclude;
    ini.WriteBool(s, "SystemFiles", e.ExcludeSystemFiles);
    ini.WriteBool(s, "HiddenFiles", e.ExcludeHiddenFiles);
    ini.WriteBool(s, "ReadOnlyFiles", e.ExcludeReadOnlyFiles);
    ini.WriteInteger(s, "TimeExclusionOption", e.TimeExclusionOption);
    ini.WriteInteger(s, "TimeExclusionType", e.TimeExclusionType);
    ini.WriteInteger(s, "TimeExclusionValue", e.TimeExclusionValue);
    ini.WriteBool(s, "ExcludeOneSide", e.ExcludeOneSideFiles);
    ini.WriteBool(s, "ExcludeBothSide", e.ExcludeBothSideFiles);
    ini.WriteBool(s, "ExcludeFileSizeGreater", e.ExcludeFileSizeGreater);
    ini.WriteInteger(s, "Exclude.FileSizeGreater", e.FileSizeGreater);
    ini.WriteBool(s, "Exclude.ExcludeFileSizeSmalle", e.ExcludeFileSizeSmaller);
    ini.WriteInteger(s, "Exclude.FileSizeSmaller", e.FileSizeSmaller);
    ini.WriteBool(s, "ForceUTF8", ForceUTF8);
    ini.WriteBool(s, "SyncOnce", SyncOnce);
    ini.WriteInteger(s, "ComparisonRule", ComparisonRule);
    ini.WriteBool(s, "AlwaysSync", AlwaysSync);
    ini.WriteString(s, "StopCodes", StopSyncCodes);
    ini.WriteInteger(s, "MassDeletePercent", MassDeletePercent);
    ini.WriteInteger(s, "MassDeleteMinFiles", MassDeleteMinFiles);
    ini.WriteInteger(s, "MaxEntriesPerFolder", MaxEntriesPerFolder);
    ini.WriteInteger(s, "MaxEntriesPerRun", MaxEntriesPerRun);
    SaveAdditionalJobs(ini, s, AdditionalJobs);
    if (!ini.UpdateFile()) {
      DebugLog("Profile file not saved: " + target + ": " + ini.LastError());
      ok = false;
    }
  }
  ok &= SaveSchedules();
  return ok;
}

void TProfile::Delete() {
  if (!IsValidID(ID)) {
    DebugLog("Profile delete refused for the identifier \"" + ID + "\"");
    return;
  }
  TConfig* config = TConfig::GetInstance();
  DeleteFile(config->TrackingPath() + ID + ".v4.ht");
  DeleteFile(ProfileFileName());
  DeleteFile(ScheduleFileName());
  if (!LogFile->CurrentLogPath.empty()) DeleteFile(LogFile->CurrentLogPath);
}

bool TProfile::CloneFrom(const TProfile& source) {
  if (!IsValidID(ID) || !IsValidID(source.ID)) return false;
  std::string bytes, err;
  if (!ReadFileBytes(source.ProfileFileName(), bytes, TIniFileEx::MaxFileSize(), &err)) {
    DebugLog("Profile " + ID + " not cloned from " + source.ID + ": " + err);
    return false;
  }
  TStringList lines = SplitLines(DecodeTextFile(bytes));
  const std::string source_section = "[" + source.ID + "]";
  bool name_done = false, log_done = false, current_done = false;
  for (auto& line : lines) {
    std::string trimmed = Trim(line);
    if (SameText(trimmed, source_section)) {
      line = "[" + ID + "]";
    } else if (!name_done && IsKeyLine(line, "name")) {
      // Quoted like any other write, so blanks or quotes around the name
      // survive the reader.
      line = "name=" + TIniFileEx::FormatValue(OneLine(Name));
      name_done = true;
    } else if (!log_done && IsKeyLine(line, "LogFile")) {
      line = "LogFile=" + TIniFileEx::FormatValue(TLogFile::GetDefaultPath(Name));
      log_done = true;
    } else if (!current_done && IsKeyLine(line, "CurrentLogPath")) {
      line = "CurrentLogPath=";
      current_done = true;
    }
  }
  std::string text = JoinStrings(lines, "\r\n") + "\r\n";
  const std::string target = ProfileFileName();
  ForceDirectories(ExtractFilePath(target));
  if (!WriteFileAtomic(target, EncodeUtf16LeBom(text), 0644, &err)) {
    DebugLog("Profile " + ID + " not cloned: " + err);
    return false;
  }
  return Load();
}

void TProfile::LoadLastSyncSummary() {
  if (!IsValidID(ID)) return;
  TIniFileEx ini(ProfileFileName());
  LogFile->LastSyncSummary = ini.ReadStrings(ID, "lastSyncSummary");
  OneLineSummary = ini.ReadString(ID, "lastSyncSummary6", "");
  LastSyncTime = ReadLastSync(ini, ID, LastSyncTime);
}

void TProfile::LoadLogFileInfo() {
  if (!IsValidID(ID)) return;
  TIniFileEx ini(ProfileFileName());
  LogFile->LoadSettings(ini, ID);
}

bool TProfile::ShouldDeleteLocal(bool is_directory) const {
  return PostDelLocal->Enabled && !(is_directory && DeleteLocalExcludeDir);
}

bool TProfile::Scheduled() const {
  return std::any_of(ScheduleItems.begin(), ScheduleItems.end(),
                     [](const auto& item) { return item->Scheduled(); });
}

TDateTime TProfile::GetNextSync(TDateTime /*check_time*/) const {
  return 0;
}

TDateTime TProfile::ProfileLockTime() const {
  // The day ends at the user's midnight, not at midnight UTC.
  TDateTime local = UTCToLocal(LastSyncTime);
  TDateTime lock = DateOf(local + 1.0) + 3600.0 / 1440.0;
  return LocalToUTC(lock);
}

// ---------------------------------------------------------------------------
// TProfiles

TProfiles::TProfiles() = default;
TProfiles::~TProfiles() = default;

void TProfiles::Clear() {
  Items.clear();
}

bool TProfiles::Load() {
  Clear();
  const std::string folder = ConfigFolder() + "profiles/";
  if (!DirectoryExists(folder)) return true;
  for (const auto& file : FindFiles(folder, "*.profile")) {
    if (file.size() <= 8) continue;  // ".profile" alone names no profile
    auto profile = std::make_unique<TProfile>(this);
    profile->ID = file.substr(0, file.size() - 8);
    profile->Load();
    Items.push_back(std::move(profile));
  }
  return true;
}

TProfile* TProfiles::LoadNewProfile(const std::string& id) {
  auto profile = std::make_unique<TProfile>(this);
  profile->ID = id;
  TProfile* p = profile.get();
  Items.push_back(std::move(profile));
  p->Load();
  return p;
}

TProfile* TProfiles::Add(const std::string& name) {
  std::mt19937 rng(
      static_cast<uint32_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> dist(1000, 9999);
  std::string id;
  do {
    id = IntToStr(dist(rng));
  } while (Find(id) != nullptr);

  std::string unique;
  for (int n = 1;; ++n) {
    unique = name + IntToStr(n);
    if (Find(unique) == nullptr) break;
  }

  auto profile = std::make_unique<TProfile>(this);
  profile->ID = id;
  profile->Name = unique;
  TConfig::GetInstance()->Save();
  Items.push_back(std::move(profile));
  return Items.back().get();
}

bool TProfiles::Delete(const TProfile* profile) {
  if (profile == nullptr) return false;
  const std::string id = profile->ID;
  auto it = std::find_if(Items.begin(), Items.end(), [&](const auto& p) { return p->ID == id; });
  if (it == Items.end()) return false;
  (*it)->Delete();
  Items.erase(it);
  return true;
}

TProfile* TProfiles::Find(const std::string& name) const {
  int32_t number = 0;
  bool is_number = TryStrToInt(name, number);
  for (const auto& p : Items) {
    if (SameText(p->Name, name) || SameText(p->ID, name)) return p.get();
    int32_t id_number = 0;
    if (is_number && TryStrToInt(p->ID, id_number) && id_number == number) return p.get();
  }
  return nullptr;
}

TStringList TProfiles::GetRelatedProfiles(const std::string& address,
                                          const std::string& user_name) const {
  TStringList names;
  for (const auto& p : Items)
    if (SameText(p->FTPSite.Address, address) && SameText(p->FTPSite.UserName, user_name))
      names.push_back(p->Name);
  return names;
}

bool TProfiles::IsProfileRunning() const {
  return false;
}

}  // namespace tw
