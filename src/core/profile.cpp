/*
 * Keeps profiles in memory and in their files: one table of rows describes the keys of a profile
 * section, and TProfile walks it for both loading and saving. Load reads the profile file first,
 * then lets an older filter file override the masks, refreshes the filters and finally reads the
 * separate schedule file. Save writes the same rows and then the schedules. The ID is both the
 * section name and part of the file names, so it is checked before files are touched. Times are
 * UTC in memory, while the last sync is stored as local time. TProfiles owns the profiles and
 * hands out plain pointers that end with the list entry.
 */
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
#include "core/settings_table.h"
#include "platform/atomic_file.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/secret.h"

namespace tw {

namespace {

// Description uses the method number as an index into this table, so the order must follow the
// enumeration and smvBiSync must stay the last entry.
const char* const kSyncMethodKeys[] = {"smvUpdateRemote", "smvUpdateRemoteDelete", "smvUpdateLocal",
                                       "smvUpdateLocalDelete", "smvBiSync"};

std::string ConfigFolder() {
  return TConfig::GetInstance()->ConfigFolder();
}

constexpr const char* kSettingLogName = "Profile ";
// Used by the row table and by CloneFrom, which edits the raw line; both must look for the same
// key.
constexpr const char* kNameKey = "name";
// This key has no row in the table. It is read and written through ReadLastSync and WriteLastSync,
// so an ordinary Save does not write the time.
constexpr const char* kLastSyncKey = "lastSync";
// Both list names serve the profile section and the older filter file, where the list may have
// another form (see ReadOlderFilterList).
constexpr const char* kInclusionKey = "Inclusion";
constexpr const char* kExclusionKey = "Exclusion";
// Rows whose keys an older filter file may hold as well.
constexpr uint32_t kInOlderFilterFile = 1;

std::string ReadSecret(const TIniFileEx& ini, const std::string& section, const std::string& key,
                       const std::string& current) {
  // An absent key keeps the secret already held, which is different from a key stored with an
  // empty value.
  if (!ini.ValueExists(section, key)) return current;
  bool ok = true;
  std::string plain = UnprotectSecret(ini.ReadString(section, key, ""), ConfigFolder(), &ok);
  // The message names the section and the key but not the value, so nothing secret reaches the
  // debug output. Loading goes on with whatever UnprotectSecret returned.
  if (!ok) DebugLog("Profile " + section + ": " + key + " cannot be decrypted");
  return plain;
}

// A secret that cannot be protected is not written at all: the protected
// value already in the file stays, and the caller reports the failed save.
bool WriteSecret(TIniFileEx& ini, const std::string& section, const std::string& key,
                 const std::string& plain) {
  bool ok = true;
  std::string stored = ProtectSecret(plain, ConfigFolder(), &ok);
  if (!ok) {
    DebugLog("Profile " + section + ": " + key + " not saved, protection failed");
    return false;
  }
  ini.WriteString(section, key, stored);
  return true;
}

// Splits at "\n" and drops one "\r" before it, so both kinds of line end are accepted. A line end
// at the very end adds no empty line: "a\r\nb\r\n" gives "a" and "b", and an empty text gives no
// lines. CloneFrom relies on this when it puts the line ends back.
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
  // Only the text before the first "=" counts, with blanks around it removed, so " name = x" is a
  // name line while "title=name" is not. Section headers without "=" never match.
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
// The keys of the profile section, in the order they are written. Rows with
// code of their own stand where their keys go.

namespace {

using TRow = TSettingRow<TProfile>;
using Keep = std::nullopt_t;
// As the default of a row this means "no default": an absent key leaves the field as it is. Rows
// with a real default reset the field instead, which matters when a profile is loaded again over
// changed values.
constexpr Keep kKeep = std::nullopt;

TRow Flagged(TRow row, uint32_t flags) {
  // Replaces the whole flag word instead of adding to it, so several flags must be passed in one
  // call.
  row.Flags = flags;
  return row;
}

// A numbered list of masks (key0, key1, ...).
template <typename Access>
TRow MaskListRow(const char* key, Access values) {
  // The accessor is a generic lambda returning a reference, so the same one gives a writable list
  // for loading and a const list for saving.
  return OtherSettingRow<TProfile>(
      key,
      [values](TIniFileEx& ini, const std::string& s, const std::string& k, TProfile& p) {
        // The held list is replaced as a whole. The transferFilter row differs: it keeps the held
        // values when no first entry is stored.
        values(p) = ini.ReadStrings(s, k);
      },
      [values](TIniFileEx& ini, const std::string& s, const std::string& k, const TProfile& p) {
        ini.WriteStrings(s, k, values(p));
        return true;
      });
}

// address, anonymous, userName: also written when an older file's saved
// account moves into the profile.
const std::vector<TRow>& SiteIdentityRows() {
  // A list of its own because AccountIndexRow writes exactly these keys and MakeProfileRows puts
  // the same rows into the full table.
  static const std::vector<TRow> rows = {
      TW_SETTING_TEXT(TProfile, "address", FTPSite.Address, kKeep),
      TW_SETTING_BOOL(TProfile, "anonymous", FTPSite.Anonymous, kKeep),
      TW_SETTING_TEXT(TProfile, "userName", FTPSite.UserName, kKeep),
  };
  return rows;
}

// Older files named a saved account instead of the server; the address and
// user name move into the profile once and the reference goes.
TRow AccountIndexRow() {
  return OtherSettingRow<TProfile>(
      "AccountIndex",
      [](TIniFileEx& ini, const std::string& s, const std::string& k, TProfile& p) {
        // "xxx" is the answer for an absent key; a profile without the old reference leaves here
        // and its file is not touched.
        std::string account_index = ini.ReadString(s, k, "xxx");
        if (SameText(account_index, "xxx")) return;
        if (TAccountItem* account = TAccount::GetInstance()->FindAccount(account_index)) {
          p.FTPSite.Address = account->Address;
          p.FTPSite.UserName = account->UserName;
          p.FTPSite.Anonymous = account->Anonymous;
          // The rows for these keys follow this one in the table and read from the same ini
          // object. Without this write they would load the old or missing values over the ones
          // just taken from the account.
          SaveSettingRows(SiteIdentityRows(), ini, s, p);
        } else {
          DebugLog("Profile " + s + ": saved account " + account_index + " not found");
        }
        // The reference goes even when the account was not found, so the lookup is not repeated at
        // every load. Loading such a profile therefore changes its file.
        ini.DeleteKey(s, k);
        if (!ini.UpdateFile()) DebugLog("Profile " + s + ": " + ini.LastError());
      },
      [](TIniFileEx&, const std::string&, const std::string&, const TProfile&) { return true; });
}

std::vector<TRow> MakeProfileRows() {
  std::vector<TRow> rows = {
      TW_SETTING_TEXT(TProfile, kNameKey, Name, kKeep),
      TW_SETTING_RANGE(TProfile, "syncMethod", SyncMethod.Value, kKeep, smvUpdateRemoteFast),
      // An older file names fast upload by its own method number and may
      // lack this key; the flag must survive the conversion. The method is
      // read just before.
      WithLoad(TW_SETTING_BOOL(TProfile, "FastSync", SyncMethod.FastSync, false),
               [](TIniFileEx& ini, const std::string& s, const std::string& k, TProfile& p) {
                 TSyncMethod& m = p.SyncMethod;
                 // The flag is derived before the next line changes the method number; in the
                 // reverse order the fast upload would be lost. A stored smvUpdateRemoteFast with
                 // no FastSync key ends as smvUpdateRemote with FastSync set.
                 m.FastSync = ini.ReadBool(s, k, false) || m.Value == smvUpdateRemoteFast;
                 if (m.Value == smvUpdateRemoteFast) m.Value = smvUpdateRemote;
               }),
      TW_SETTING_BOOL(TProfile, "NoDel", SyncMethod.TwoWayNoDel, true),
      TW_SETTING_BOOL(TProfile, "Realtime", RealtimeEnabled, kKeep),
      TW_SETTING_TEXT(TProfile, "NetdriveAccount", NetDriveAccount, ""),
      TW_SETTING_SECRET(TProfile, "NetdrivePwd", NetDrivePassword, "", ReadSecret, WriteSecret),
      TW_SETTING_RANGE(TProfile, "FileTimeOrder", FileTimeOrder, ftoDisabled, ftoOld2New),
      TW_SETTING_INT(TProfile, "threadNumber", ThreadNumber, kKeep),
      TW_SETTING_INT(TProfile, "transferLimit", TransferLimit, kKeep),
      TW_SETTING_INT(TProfile, "MaxRetrytimes", MaxRetryTimes, 3),
      TRow{"priorityList", TSettingKind::Text, kKeep, -1,
           [](TIniFileEx& ini, const std::string& s, const std::string& k, TProfile& p) {
             // The current list serves as the default text, so an absent key parses back to the
             // same entries.
             p.SetPriorityListStr(ini.ReadString(s, k, p.PriorityListStr()));
           },
           [](TIniFileEx& ini, const std::string& s, const std::string& k, const TProfile& p) {
             ini.WriteString(s, k, p.PriorityListStr());
             return true;
           },
           [](const TProfile& p) { return TSettingValue(p.PriorityListStr()); },
           [](TProfile& p, const TSettingValue& v) {
             p.SetPriorityListStr(std::get<std::string>(v));
           }},
      TW_SETTING_INT(TProfile, "conflictAction", ConflictAction, kKeep),
      OtherSettingRow<TProfile>(
          "transferFilter",
          [](TIniFileEx& ini, const std::string& s, const std::string& k, TProfile& p) {
            // Entries are numbered from 0, so the first key tells whether the file holds a list at
            // all. A profile without one keeps the filter values it has.
            if (ini.ValueExists(s, k + "0")) p.TransferFilter->Values() = ini.ReadStrings(s, k);
          },
          [](TIniFileEx& ini, const std::string& s, const std::string& k, const TProfile& p) {
            ini.WriteStrings(s, k, p.TransferFilter->Values());
            return true;
          }),
      TW_SETTING_RANGE(TProfile, "transferMode", TransferMode, kKeep, tmAutoSelect),
      // Written by older versions and no longer read; it goes at the next save.
      OtherSettingRow<TProfile>(
          "deleteSourceItems",
          [](TIniFileEx&, const std::string&, const std::string&, TProfile&) {},
          [](TIniFileEx& ini, const std::string& s, const std::string& k, const TProfile&) {
            ini.DeleteKey(s, k);
            return true;
          }),
      TW_SETTING_BOOL(TProfile, "DeleteLocalExcludeDir", DeleteLocalExcludeDir, false),
      TW_SETTING_BOOL(TProfile, "SavingMemory", SavingMemory, false),
      TW_SETTING_INT(TProfile, "JobSkipTimes", ScheduleJobSkipTimes, 1),
      TW_SETTING_BOOL(TProfile, "OverwriteTarget", OverwriteTarget, false),
      OtherSettingRow<TProfile>(
          "",
          [](TIniFileEx& ini, const std::string& s, const std::string&, TProfile& p) {
            // This row stands for many keys, all in the profile's own section, and so has no key
            // name itself. Its place in the table fixes where the slot keys are written.
            p.PostActionSlots().Load(ini, s);
          },
          [](TIniFileEx& ini, const std::string& s, const std::string&, const TProfile& p) {
            p.PostActionSlots().Save(ini, s);
            return true;
          }),
      TW_SETTING_BOOL(TProfile, "Verification", Verification, false),
      TW_SETTING_TEXT(TProfile, "ListParam", ListParam, ""),
      TW_SETTING_BOOL(TProfile, "KeepAlive", KeepAlive, false),
      TW_SETTING_BOOL(TProfile, "UserServAddr", UseServAddr, true),
      TW_SETTING_BOOL(TProfile, "UsingTempFile", UseTempFile, false),
      TW_SETTING_BOOL(TProfile, "FollowLinksInsideRoot", FollowLinksInsideRoot, false),
      OtherSettingRow<TProfile>(
          "",
          [](TIniFileEx& ini, const std::string& s, const std::string&, TProfile& p) {
            p.EmailNotifier->LoadSettings(ini, s);
          },
          [](TIniFileEx& ini, const std::string& s, const std::string&, const TProfile& p) {
            p.EmailNotifier->SaveSettings(ini, s);
            return true;
          }),
      TW_SETTING_TEXT(TProfile, "Recipients", Recipients, ""),
      OtherSettingRow<TProfile>(
          "",
          [](TIniFileEx& ini, const std::string& s, const std::string&, TProfile& p) {
            p.LogFile->LoadSettings(ini, s);
          },
          [](TIniFileEx& ini, const std::string& s, const std::string&, const TProfile& p) {
            p.LogFile->SaveSettings(ini, s);
            return true;
          }),
      AccountIndexRow(),
  };
  // The shared rows go in directly behind AccountIndexRow. They must not move in front of it,
  // because the account's values have to be in the ini object before these rows read them.
  rows.insert(rows.end(), SiteIdentityRows().begin(), SiteIdentityRows().end());
  std::vector<TRow> more = {
      TW_SETTING_INT(TProfile, "port", FTPSite.Port, kKeep),
      TW_SETTING_INT(TProfile, "protocol", FTPSite.Protocol, kKeep),
      TW_SETTING_TEXT(TProfile, "proxyName", FTPSite.ProxyName, kKeep),
      TW_SETTING_INT(TProfile, "proxyType", FTPSite.ProxyType, kKeep),
      TW_SETTING_INT(TProfile, "proxyPort", FTPSite.ProxyPort, kKeep),
      TW_SETTING_TEXT(TProfile, "proxyUserName", FTPSite.ProxyUserName, kKeep),
      TW_SETTING_SECRET(TProfile, "proxyUserPasswd", FTPSite.ProxyPassword, kKeep, ReadSecret,
                        WriteSecret),
      TW_SETTING_BOOL(TProfile, "passive", FTPSite.Passive, kKeep),
      TW_SETTING_INT(TProfile, "timeout", FTPSite.Timeout, kKeep),
      TW_SETTING_BOOL(TProfile, "CertAuth", FTPSite.CertAuthEnabled, kKeep),
      TW_SETTING_TEXT(TProfile, "PKeyFile", FTPSite.SSHPrivateKeyFile, kKeep),
      TW_SETTING_SECRET(TProfile, "PKeyPwd", FTPSite.SSHPrivateKeyPassword, kKeep, ReadSecret,
                        WriteSecret),
      TW_SETTING_RANGE(TProfile, "UTF8Mode", FTPSite.UTF8Mode, utf8Auto, utf8No),
      TW_SETTING_TEXT(TProfile, "SpecifiedIP", FTPSite.SpecifiedIP, kKeep),
      TW_SETTING_INT(TProfile, "MinDataPort", FTPSite.MinDataPort, kKeep),
      TW_SETTING_INT(TProfile, "MaxDataPort", FTPSite.MaxDataPort, kKeep),
      TW_SETTING_BOOL(TProfile, "DaylightSaving", FTPSite.DaylightSaving, false),
      OtherSettingRow<TProfile>(
          "ProfileFolder",
          [](TIniFileEx& ini, const std::string& s, const std::string& k, TProfile& p) {
            // Without this, loading a profile a second time would append its folder pairs to those
            // already held.
            p.Folders->Clear();
            for (const auto& element : ini.ReadStrings(s, k)) {
              // A pair is stored as "local|remote|", so "/home/a|/www|" gives the parts "/home/a"
              // and "/www"; what follows the second part is ignored. A line with fewer than two
              // parts is logged and skipped, and the remaining pairs still load.
              TStringList parts = SplitString(element, "|");
              if (parts.size() < 2) {
                DebugLog("Profile " + s + ": folder pair without \"|\" ignored: " + element);
                continue;
              }
              p.Folders->Add(parts[0], parts[1]);
            }
          },
          [](TIniFileEx& ini, const std::string& s, const std::string& k, const TProfile& p) {
            // Pairs written by older versions may sit anywhere in the file and
            // past the end of the current list; none may survive to be read back.
            ini.DeleteKeys("", k);
            TStringList pairs;
            for (const auto& folder : p.Folders->Items)
              pairs.push_back(folder->LocalPath + "|" + folder->RemotePath + "|");
            ini.WriteStrings(s, k, pairs);
            return true;
          }),
      TW_SETTING_BOOL(TProfile, "SubDirs", Folders->IncludingSubDirs, true),
      MaskListRow(
          kInclusionKey, [](auto& p) -> auto& { return p.Include->Values(); }),
      MaskListRow(
          kExclusionKey, [](auto& p) -> auto& { return p.Exclude->Values(); }),
      Flagged(TW_SETTING_BOOL(TProfile, "SystemFiles", Exclude->ExcludeSystemFiles, kKeep),
              kInOlderFilterFile),
      Flagged(TW_SETTING_BOOL(TProfile, "HiddenFiles", Exclude->ExcludeHiddenFiles, kKeep),
              kInOlderFilterFile),
      Flagged(TW_SETTING_BOOL(TProfile, "ReadOnlyFiles", Exclude->ExcludeReadOnlyFiles, kKeep),
              kInOlderFilterFile),
      TW_SETTING_RANGE(TProfile, "TimeExclusionOption", Exclude->TimeExclusionOption, toOlderThan,
                       toNewerThan),
      Flagged(TW_SETTING_RANGE(TProfile, "TimeExclusionType", Exclude->TimeExclusionType, ttDays,
                               ttMinutes),
              kInOlderFilterFile),
      Flagged(TW_SETTING_INT(TProfile, "TimeExclusionValue", Exclude->TimeExclusionValue, 0),
              kInOlderFilterFile),
      TW_SETTING_BOOL(TProfile, "ExcludeOneSide", Exclude->ExcludeOneSideFiles, false),
      TW_SETTING_BOOL(TProfile, "ExcludeBothSide", Exclude->ExcludeBothSideFiles, false),
      TW_SETTING_BOOL(TProfile, "ExcludeFileSizeGreater", Exclude->ExcludeFileSizeGreater, false),
      TW_SETTING_INT(TProfile, "Exclude.FileSizeGreater", Exclude->FileSizeGreater, 0),
      TW_SETTING_BOOL(TProfile, "Exclude.ExcludeFileSizeSmalle", Exclude->ExcludeFileSizeSmaller,
                      false),
      TW_SETTING_INT(TProfile, "Exclude.FileSizeSmaller", Exclude->FileSizeSmaller, 0),
      TW_SETTING_BOOL(TProfile, "ForceUTF8", ForceUTF8, false),
      TW_SETTING_BOOL(TProfile, "SyncOnce", SyncOnce, false),
      TW_SETTING_RANGE(TProfile, "ComparisonRule", ComparisonRule, crFileTime, crFileCRC),
      TW_SETTING_BOOL(TProfile, "AlwaysSync", AlwaysSync, false),
      TW_SETTING_TEXT(TProfile, "StopCodes", StopSyncCodes, ""),
      // A negative share or count would read as "always stop"; a share
      // above 100 could never be reached. Both fall back to the default.
      TW_SETTING_RANGE(TProfile, "MassDeletePercent", MassDeletePercent, 50, 100),
      TW_SETTING_RANGE(TProfile, "MassDeleteMinFiles", MassDeleteMinFiles, 10, INT32_MAX),
      TW_SETTING_RANGE(TProfile, "MaxEntriesPerFolder", MaxEntriesPerFolder,
                       TProfile::kDefaultMaxEntriesPerFolder, INT32_MAX),
      TW_SETTING_RANGE(TProfile, "MaxEntriesPerRun", MaxEntriesPerRun,
                       TProfile::kDefaultMaxEntriesPerRun, INT32_MAX),
      OtherSettingRow<TProfile>(
          "",
          [](TIniFileEx& ini, const std::string& s, const std::string&, TProfile& p) {
            // The job list is replaced as a whole by what the section holds.
            p.AdditionalJobs = LoadAdditionalJobs(ini, s);
          },
          [](TIniFileEx& ini, const std::string& s, const std::string&, const TProfile& p) {
            SaveAdditionalJobs(ini, s, p.AdditionalJobs);
            return true;
          }),
      // Read, but left as the file holds them when the profile is saved.
      ReadOnlySetting(TW_SETTING_BOOL(TProfile, "ProfileLock", ProfileLock, false)),
      ReadOnlySetting(
          TW_SETTING_TEXT(TProfile, "PluginBeforeWriteLocal", PluginBeforeWriteLocal, "")),
  };
  // Table order is load order as well as write order. A row that depends on another, as FastSync
  // does on syncMethod, must stay behind it.
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

}  // namespace

const std::vector<TSettingRow<TProfile>>& ProfileSettingRows() {
  // Built at the first call and shared by every profile. The rows hold no profile of their own;
  // the profile is passed in with each load or save.
  static const std::vector<TSettingRow<TProfile>> rows = MakeProfileRows();
  return rows;
}

// ---------------------------------------------------------------------------
// TSyncMethod

bool TSyncMethod::NeedDeleteFromFtp() const {
  // TwoWayNoDel plays no part here, so smvBiSync answers true even when it is set, unlike in the
  // two methods below.
  return Value == smvUpdateRemoteDelete || Value == smvBiSync;
}

bool TSyncMethod::MirrorsLocalDeletions() const {
  // With smvBiSync the answer hangs on TwoWayNoDel: set, neither direction mirrors deletions; not
  // set, both do. The one-way delete methods ignore the flag and mirror in their own direction
  // only.
  return Value == smvUpdateRemoteDelete || (Value == smvBiSync && !TwoWayNoDel);
}

bool TSyncMethod::MirrorsRemoteDeletions() const {
  return Value == smvUpdateLocalDelete || (Value == smvBiSync && !TwoWayNoDel);
}

std::string TSyncMethod::Description() const {
  int v = static_cast<int>(Value);
  // The older fast-upload number describes the method it stands for.
  if (v == smvUpdateRemoteFast) v = smvUpdateRemote;
  // The range test keeps an unknown number from reading past the table; such a method gets an
  // empty name.
  std::string text = (v >= 0 && v <= smvBiSync) ? ResText(kSyncMethodKeys[v]) : std::string();
  if (FastSync || Value == smvUpdateRemoteFast) text += " (" + ResText("FastSync") + ")";
  return text;
}

// ---------------------------------------------------------------------------
// TProfile

bool TProfile::IsValidID(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The length 3 is needed because the set ends in a NUL character, at which a plain C string
  // would stop. Since the identifier becomes part of file names, a separator in it would point to
  // another folder and a NUL would cut the path short.
  return id.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

TDateTime TProfile::ReadLastSync(const TIniFileEx& ini, const std::string& section,
                                 TDateTime current) {
  // Returns the caller's value when the key is absent, empty or no readable date, so a damaged
  // entry does not turn into time 0. The stored text is local time and is converted on the way in;
  // WriteLastSync does the reverse, and the two must change together.
  std::string text = ini.ReadString(section, kLastSyncKey, "");
  TDateTime local = 0;
  if (text.empty() || !TryStrToDateTime(text, local)) return current;
  return LocalToUTC(local);
}

void TProfile::WriteLastSync(TIniFileEx& ini, const std::string& section, TDateTime utc) {
  ini.WriteString(section, kLastSyncKey, DateTimeToStr(UTCToLocal(utc)));
}

TProfile::TProfile(TProfiles* profiles) : profiles_(profiles) {
  TransferFilter = std::make_unique<TExtFilter>();
  Include = std::make_unique<TInclude>();
  Exclude = std::make_unique<TExclude>();
  // These owned objects receive this while the constructor is still running, when the slots and
  // the schedule list below are not yet set up.
  Folders = std::make_unique<TProfileFolders>(this);
  LogFile = std::make_unique<TLogFile>(this);
  EmailNotifier = std::make_unique<TNotifier>(this);

  PostUpdateRemoteTime = std::make_unique<TPostActionUpdateTime>(false);
  PostUpdateRemoteTime->Enabled = true;
  PostRenameRemote = std::make_unique<TPostActionRenameFile>(false);
  // The second argument is the initial choice between moving and copying: copy here, move for
  // PostMoveLocalAfterDownload. These match the defaults of the "Move" and
  // "MoveLocalAfterDl_MoveOp" rows and should stay equal to them.
  PostMoveLocal = std::make_unique<TPostActionMoveFile>(true, false);
  PostDelLocal = std::make_unique<TPostActionDeleteFile>(true);
  PostUpdateLocalTime = std::make_unique<TPostActionUpdateTime>(true);
  PostUpdateLocalTime->Enabled = true;
  PostRenameLocal = std::make_unique<TPostActionRenameFile>(true);
  PostMoveLocalAfterDownload = std::make_unique<TPostActionMoveFile>(true, true);
  PostDelRemote = std::make_unique<TPostActionDeleteFile>(false);
  PostUnzipLocal = std::make_unique<TPostUnzipFile>();
  PostRunProgram = std::make_unique<TPostRunProgram>();

  // Gives a profile that was never loaded a usable date; it is also what Load keeps when the file
  // has no last sync.
  LastSyncTime = NowUTC();
  // ScheduleItems holds at least one item from the start, and LoadSchedules restores that after
  // reading.
  AddEmptyScheduleItem();
}

// Destroying the unique_ptr members needs their complete types, which the includes of this file
// supply.
TProfile::~TProfile() = default;

std::string TProfile::ProfileFileName() const {
  // The identifier goes in unchecked; Load, Save, Delete and CloneFrom call IsValidID before they
  // use the path.
  return ConfigFolder() + "profiles/" + ID + ".profile";
}

std::string TProfile::ScheduleFileName() const {
  return TScheduleFile::FileName(ConfigFolder(), ID);
}

std::string TProfile::PriorityListStr() const {
  std::string s;
  // Every entry gets its own ";", the last one too, so "a" and "b" become "a;b;".
  // SetPriorityListStr drops the empty part behind the last separator. An entry that contains ";"
  // would come back as two.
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
  // A missing file is an ordinary answer and is not logged, unlike one that exists but cannot be
  // read.
  if (!FileExists(path)) return false;
  {
    TIniFileEx ini(path);
    // A file that exists but cannot be read would otherwise turn every
    // setting into its default.
    if (!ini.Loaded()) {
      DebugLog("Profile file cannot be read: " + path);
      return false;
    }
    // Nothing has been changed up to here, so a refused or failed load leaves the profile as it
    // was.
    IsNewlyAdded = false;
    LastSyncTime = ReadLastSync(ini, ID, LastSyncTime);
    LoadSettingRows(ProfileSettingRows(), ini, ID, *this);
  }
  // Must follow the rows, which have just read the stored user name; an anonymous login replaces
  // both values in memory.
  if (FTPSite.Anonymous) {
    FTPSite.UserName = "anonymous";
    FTPSite.Password = "anonymous";
  }
  // Needs the Name read by the rows to find the file, and must come after them because its values
  // are to win over those of the profile file.
  LoadOlderFilterFile();
  // The filters are refreshed once all masks and folder pairs are final. Doing this before the
  // older filter file was read would leave them built from the wrong lists.
  TransferFilter->RefreshFilters(Folders.get());
  Include->RefreshFilters(Folders.get());
  Exclude->RefreshFilters(Folders.get());
  // A schedule file that cannot be read is logged there but does not make the profile load fail.
  LoadSchedules();
  return true;
}

// Filters were once kept in a file of their own; its values win once and the
// file goes, so they move into the profile file at the next save.
void TProfile::LoadOlderFilterFile() {
  // Looks for a file named after the profile first and tries the identifier only when there is
  // none, so at most one older file is taken per load.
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
    // The two lists are read here and not through flagged rows, because the older file may hold
    // them in a form the rows do not know.
    Include->Values() = ReadOlderFilterList(ini, s, kInclusionKey);
    Exclude->Values() = ReadOlderFilterList(ini, s, kExclusionKey);
    // The flagged rows are run against the older file's section with their usual keys. A row whose
    // key is missing there falls back by its own rule: kKeep leaves the profile's value, a fixed
    // default replaces it.
    for (const auto& row : ProfileSettingRows())
      if (row.Flags & kInOlderFilterFile) row.Load(ini, s, row.Key, *this);
  }
  // The block above has ended, so the ini object is gone before its file is deleted. A file that
  // cannot be deleted is read again at the next load and its values win again.
  if (!DeleteFile(path)) DebugLog("Older filter file not deleted: " + path);
}

TStringList TProfile::ReadOlderFilterList(const TIniFileEx& ini, const std::string& section,
                                          const char* key) {
  // A key without a number holds one single value and becomes a list of one; otherwise the
  // numbered entries are read.
  if (ini.ValueExists(section, key)) return TStringList{ini.ReadString(section, key, "")};
  return ini.ReadStrings(section, key);
}

void TProfile::LoadSchedules() {
  NextRun = "---";
  // Cleared first so that a repeated load does not add the same items again.
  ScheduleItems.clear();
  TScheduleEvents events;
  if (!TScheduleFile::Load(ScheduleFileName(), this, ScheduleItems, events))
    DebugLog("Schedule file of profile " + ID + " cannot be read");
  // Copied even after a failed read, so the flags held before are replaced by whatever events
  // contains by then.
  ScheduleOnLogoff = events.OnLogoff;
  ScheduleOnShutdown = events.OnShutdown;
  ScheduleOnStartup = events.OnStartup;
  ScheduleOnInsertion = events.OnInsertion;
  // Restores the rule set by the constructor that a profile has at least one schedule item, even
  // if the file held none.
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
  // The items and the four event flags go into one file, so a failure here means that neither can
  // be taken as saved.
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
  // Only the profile file follows a given path; the schedules are still saved under their usual
  // name.
  const std::string target = path.empty() ? ProfileFileName() : path;
  ForceDirectories(ExtractFilePath(target));
  // Cleared before anything is written, so the mark is gone even when the save fails.
  IsNewlyAdded = false;
  bool ok = true;
  {
    TIniFileEx ini(target);
    // The rows update an ini object opened on the existing file, so keys that no row writes, such
    // as the last sync, can stay. "&=" does not short-circuit: after a secret that could not be
    // protected, the other settings and the schedules are still written, and the result is false.
    ok &= SaveSettingRows(ProfileSettingRows(), ini, ID, *this);
    if (!ini.UpdateFile()) {
      DebugLog("Profile file not saved: " + target + ": " + ini.LastError());
      ok = false;
    }
  }
  ok &= SaveSchedules();
  return ok;
}

// Removes the files that belong to the profile; the object stays usable, and taking it out of the
// list is left to TProfiles::Delete. The results of the deletions are not reported.
void TProfile::Delete() {
  if (!IsValidID(ID)) {
    DebugLog("Profile delete refused for the identifier \"" + ID + "\"");
    return;
  }
  TConfig* config = TConfig::GetInstance();
  DeleteFile(config->TrackingPath() + ID + ".v4.ht");
  DeleteFile(ProfileFileName());
  DeleteFile(ScheduleFileName());
  // An empty path means there is no current log. Older logs under other names are not touched.
  if (!LogFile->CurrentLogPath.empty()) DeleteFile(LogFile->CurrentLogPath);
}

// Copies the source's file as text and changes only the lines that identify the profile, so keys
// without a row and secrets in their protected form come along unchanged. ID and Name must be set
// beforehand. The file is what counts: changes to the source that were not saved are not in the
// clone, and schedules are not copied because they have a file of their own.
bool TProfile::CloneFrom(const TProfile& source) {
  if (!IsValidID(ID) || !IsValidID(source.ID)) return false;
  std::string bytes, err;
  if (!ReadFileBytes(source.ProfileFileName(), bytes, TIniFileEx::MaxFileSize(), &err)) {
    DebugLog("Profile " + ID + " not cloned from " + source.ID + ": " + err);
    return false;
  }
  TStringList lines = SplitLines(DecodeTextFile(bytes));
  const std::string source_section = "[" + source.ID + "]";
  // Each flag limits its replacement to the first matching line, so the same key further down, in
  // another section for example, keeps its value.
  bool name_done = false, log_done = false, current_done = false;
  for (auto& line : lines) {
    std::string trimmed = Trim(line);
    if (SameText(trimmed, source_section)) {
      // Load reads the section named by the identifier. With source 1234 and clone 5678, a header
      // left as "[1234]" would hide every copied setting from the clone.
      line = "[" + ID + "]";
    } else if (!name_done && IsKeyLine(line, kNameKey)) {
      // Quoted like any other write, so blanks or quotes around the name
      // survive the reader.
      line = std::string(kNameKey) + "=" + TIniFileEx::FormatValue(OneLine(Name));
      name_done = true;
    } else if (!log_done && IsKeyLine(line, "LogFile")) {
      // The clone gets the default log path for its own name, so that the two profiles do not
      // share the source's log.
      line = "LogFile=" + TIniFileEx::FormatValue(TLogFile::GetDefaultPath(Name));
      log_done = true;
    } else if (!current_done && IsKeyLine(line, "CurrentLogPath")) {
      // The clone begins without a current log. Delete removes the file this path names, so a
      // copied value would let deleting the clone take the source's log with it.
      line = "CurrentLogPath=";
      current_done = true;
    }
  }
  // SplitLines dropped the final line end, so it is added here again.
  std::string text = JoinStrings(lines, "\r\n") + "\r\n";
  const std::string target = ProfileFileName();
  ForceDirectories(ExtractFilePath(target));
  if (!WriteFileAtomic(target, EncodeUtf16LeBom(text), 0644, &err)) {
    DebugLog("Profile " + ID + " not cloned: " + err);
    return false;
  }
  // Reading the new file back fills the object, so memory and file agree; its result is the result
  // of the clone.
  return Load();
}

// Reads just the outcome of the last run. Settings changed in memory but not yet saved are kept,
// which a full Load would overwrite.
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
  // Like LoadLastSyncSummary this leaves the other settings alone and refreshes the log settings
  // only.
  LogFile->LoadSettings(ini, ID);
}

// The returned view only borrows the slots and is valid no longer than the profile. Although the
// method is const, the pointers allow writing, which is how the load row fills the slots. A
// pointer left out here stays null and would break the walk over the rows.
TPostActionSlots TProfile::PostActionSlots() const {
  TPostActionSlots s;
  s.PostUpdateRemoteTime = PostUpdateRemoteTime.get();
  s.PostRenameRemote = PostRenameRemote.get();
  s.PostMoveLocal = PostMoveLocal.get();
  s.PostDelLocal = PostDelLocal.get();
  s.PostUpdateLocalTime = PostUpdateLocalTime.get();
  s.PostRenameLocal = PostRenameLocal.get();
  s.PostMoveLocalAfterDownload = PostMoveLocalAfterDownload.get();
  s.PostDelRemote = PostDelRemote.get();
  s.PostUnzipLocal = PostUnzipLocal.get();
  s.PostRunProgram = PostRunProgram.get();
  return s;
}

bool TProfile::ShouldDeleteLocal(bool is_directory) const {
  // DeleteLocalExcludeDir matters for folders only: with it set, files are still deleted and
  // folders stay. With the slot disabled nothing is deleted.
  return PostDelLocal->Enabled && !(is_directory && DeleteLocalExcludeDir);
}

bool TProfile::Scheduled() const {
  return std::any_of(ScheduleItems.begin(), ScheduleItems.end(),
                     [](const auto& item) { return item->Scheduled(); });
}

TDateTime TProfile::GetNextSync(TDateTime check_time) const {
  // Every item is asked, not only those read from the file: an item just
  // made in the editor already has the next run the user set. Unscheduled
  // items answer 0 and change nothing.
  TDateTime best = 0;
  for (const auto& item : ScheduleItems) {
    TDateTime last_due = 0;
    const TDateTime next = item->GetNextSync(check_time, last_due);
    // 0 means "no next run" both from an item and as the result. The test for best == 0 lets the
    // first real time in; without it no time could be smaller than the initial 0. Answers of 0,
    // 45000.5 and 45000.25 give 45000.25.
    if (next != 0 && (best == 0 || next < best)) best = next;
  }
  return best;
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
  // Destroys the profiles, so pointers obtained from Find, Add or LoadNewProfile are dead
  // afterwards; Load calls this as well.
  Items.clear();
}

bool TProfiles::Load() {
  Clear();
  const std::string folder = ConfigFolder() + "profiles/";
  // A missing folder simply means that there are no profiles yet and counts as success.
  if (!DirectoryExists(folder)) return true;
  for (const auto& file : FindFiles(folder, "*.profile")) {
    if (file.size() <= 8) continue;  // ".profile" alone names no profile
    auto profile = std::make_unique<TProfile>(this);
    // 8 is the length of ".profile", so "1234.profile" gives the identifier "1234". It must be set
    // before Load, which builds the path and the section name from it.
    profile->ID = file.substr(0, file.size() - 8);
    // The result is not used: a profile whose file cannot be read stays in the list with its
    // initial settings.
    profile->Load();
    Items.push_back(std::move(profile));
  }
  return true;
}

TProfile* TProfiles::LoadNewProfile(const std::string& id) {
  auto profile = std::make_unique<TProfile>(this);
  profile->ID = id;
  // Taken before the move, which empties the local pointer. The object itself does not move when
  // Items grows, so the address stays good until the entry is erased. The caller gets a profile
  // even when its file could not be loaded.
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
    // Draws four-digit numbers until one is free, which needs at least one unused number between
    // 1000 and 9999. Find compares names too, so the new identifier does not equal an existing
    // profile's name either.
    id = IntToStr(dist(rng));
  } while (Find(id) != nullptr);

  std::string unique;
  for (int n = 1;; ++n) {
    // The number is always appended, starting at 1: "Job" becomes "Job1", or "Job2" when "Job1" is
    // taken as a name or an identifier.
    unique = name + IntToStr(n);
    if (Find(unique) == nullptr) break;
  }

  auto profile = std::make_unique<TProfile>(this);
  profile->ID = id;
  profile->Name = unique;
  TConfig::GetInstance()->Save();
  // Added only after both searches, so they did not see the new entry. The profile has no file
  // yet; it gets one with its first Save.
  Items.push_back(std::move(profile));
  return Items.back().get();
}

bool TProfiles::Delete(const TProfile* profile) {
  if (profile == nullptr) return false;
  const std::string id = profile->ID;
  // Matches by identifier and not by address, so a separate object with the same ID also selects
  // the entry.
  auto it = std::find_if(Items.begin(), Items.end(), [&](const auto& p) { return p->ID == id; });
  if (it == Items.end()) return false;
  (*it)->Delete();
  // The files must be deleted before this line, since erasing destroys the profile. If the
  // argument pointed to the list entry, it must not be used after a true result.
  Items.erase(it);
  return true;
}

// Each profile is tested by name, then identifier, then number, before the next one is looked at,
// so the first match in list order wins. An earlier profile named "1234" is found before a later
// one with that identifier.
TProfile* TProfiles::Find(const std::string& name) const {
  int32_t number = 0;
  bool is_number = TryStrToInt(name, number);
  for (const auto& p : Items) {
    if (SameText(p->Name, name) || SameText(p->ID, name)) return p.get();
    int32_t id_number = 0;
    // Comparing as numbers lets "0012" find the identifier "12". Identifiers that are not numbers
    // can only match as text.
    if (is_number && TryStrToInt(p->ID, id_number) && id_number == number) return p.get();
  }
  return nullptr;
}

// Only address and user name are compared; port and protocol are not, so profiles for different
// services of one server count as related. A profile that matches is listed itself, too.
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
