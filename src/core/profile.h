#pragma once
// TProfile: one synchronisation job (folder pairs, method, rules, filters,
// connection, post actions, logging, e-mail, schedules) and its profile file
// "<config>/profiles/<ID>.profile". TProfiles: every profile of the
// installation.
//
// The run-time state of a profile (run driver, counters, queue) is added by
// the engine; this class carries the stored settings only.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/str_utils.h"
#include "platform/datetime.h"

namespace tw {

class TProfileFolders;
class TInclude;
class TExclude;
class TExtFilter;
class TLogFile;
class TNotifier;
class TScheduleItem;
class TPostActionUpdateTime;
class TPostActionRenameFile;
class TPostActionMoveFile;
class TPostActionDeleteFile;
class TPostUnzipFile;
class TPostRunProgram;
class TProfiles;
class TIniFileEx;
struct TPostActionSlots;
class TAdditionalJob;
template <typename Owner>
struct TSettingRow;

enum TSyncMethodValue : int32_t {
  smvUpdateRemote = 0,
  smvUpdateRemoteDelete = 1,
  smvUpdateLocal = 2,
  smvUpdateLocalDelete = 3,
  smvBiSync = 4,
  // Older files only: read as smvUpdateRemote with FastSync.
  smvUpdateRemoteFast = 5,
};

enum TComparisonRule : int32_t { crFileTime = 0, crFileSize = 1, crFileCRC = 2 };

enum TTransferMode : int32_t { tmAscII = 0, tmBinary = 1, tmAutoSelect = 2 };

enum TFileTimeOrder : int32_t { ftoDisabled = 0, ftoNew2Old = 1, ftoOld2New = 2 };

enum TUTF8Mode : int32_t { utf8Auto = 0, utf8Force = 1, utf8No = 2 };

// Conflict resolutions; the same bits as a change item's action.
constexpr uint32_t kConflictSkip = 0x10000;
constexpr uint32_t kConflictUpload = 0x20000;
constexpr uint32_t kConflictDownload = 0x40000;

struct TSyncMethod {
  TSyncMethodValue Value = smvUpdateRemote;
  bool FastSync = false;
  bool TwoWayNoDel = false;

  // Whether deletions on one side may remove files on the server.
  bool NeedDeleteFromFtp() const;
  // Whether a file missing locally is deleted on the server by the next
  // run, and the reverse. Removing the source of a transfer then removes
  // the transferred copy too.
  bool MirrorsLocalDeletions() const;
  bool MirrorsRemoteDeletions() const;
  // Language text of the method, with the FastSync note when set.
  std::string Description() const;
};

struct TFTPSite {
  // Stored in the profile file.
  std::string Address;
  int32_t Port = 21;
  int32_t Protocol = 0;
  bool Anonymous = true;
  std::string UserName;
  bool Passive = true;
  int32_t Timeout = 30;
  int32_t ProxyType = 0;
  std::string ProxyName;
  int32_t ProxyPort = 80;
  std::string ProxyUserName;
  std::string ProxyPassword;
  bool CertAuthEnabled = false;
  std::string SSHPrivateKeyFile;
  std::string SSHPrivateKeyPassword;
  TUTF8Mode UTF8Mode = utf8Auto;
  std::string SpecifiedIP;
  int32_t MinDataPort = 0;
  int32_t MaxDataPort = 0;
  bool DaylightSaving = false;

  // Not stored: the log-on password comes from the saved accounts.
  std::string Password;
  int32_t TimeZone = -1;

  // Learned from the server at each connection.
  bool MLSTSupported = false;
  bool MDTMSupported = false;
  bool XCRCSupported = false;
  bool XMD5Supported = false;
  bool XSHA1Supported = false;
  bool RESTSupported = false;
  bool BlockTransfer = false;
  bool FastList = false;
  std::string FEATReply;

  bool VerifySupported() const { return XCRCSupported || XMD5Supported || XSHA1Supported; }
};

class TProfile {
 public:
  explicit TProfile(TProfiles* profiles = nullptr);
  virtual ~TProfile();
  TProfile(const TProfile&) = delete;
  TProfile& operator=(const TProfile&) = delete;

  // Reads the profile file of ID and the schedule file. False, and nothing
  // changed, when the profile file does not exist or cannot be read, or the
  // ID cannot name a file.
  bool Load();
  // Empty path: the standard profile file; otherwise an exported copy. The
  // schedule file is written in either case.
  bool Save(const std::string& path = std::string());
  // Writes only the schedule file (items and event triggers), for tools that
  // change a profile's schedule and leave its settings alone.
  bool SaveSchedules() const;
  // Removes the snapshot, profile file, schedule file and current log.
  void Delete();
  // Makes this (already named and numbered) profile a copy of source.
  bool CloneFrom(const TProfile& source);
  void LoadLastSyncSummary();
  void LoadLogFileInfo();
  // The ten post-action slots, borrowed.
  TPostActionSlots PostActionSlots() const;
  // The delete-local post action applies to this item (folders are spared
  // when DeleteLocalExcludeDir is set).
  bool ShouldDeleteLocal(bool is_directory) const;
  bool Scheduled() const;
  // Earliest next run over the schedule items (local time); 0 while none
  // gives one.
  TDateTime GetNextSync(TDateTime check_time) const;
  // The user's midnight that ends the day of the last sync, plus 3,600
  // minutes (UTC, like LastSyncTime).
  TDateTime ProfileLockTime() const;

  // "<config>/profiles/<ID>.profile" and "<config>/Schedule/<ID>.schedule".
  std::string ProfileFileName() const;
  std::string ScheduleFileName() const;

  // The queue's priority list as stored: every entry followed by ";".
  std::string PriorityListStr() const;
  void SetPriorityListStr(const std::string& text);

  TProfiles* Profiles() const { return profiles_; }

  // An identifier (or name) that can stand in a file name: not empty, no
  // path separator, not "." or "..".
  static bool IsValidID(const std::string& id);
  // "lastSync" holds the local time as the user's regional text; in memory
  // the time is UTC. Unreadable or absent text gives `current`.
  static TDateTime ReadLastSync(const TIniFileEx& ini, const std::string& section,
                                TDateTime current);
  static void WriteLastSync(TIniFileEx& ini, const std::string& section, TDateTime utc);

  std::string ID;
  std::string Name;
  TSyncMethod SyncMethod;
  TComparisonRule ComparisonRule = crFileTime;
  uint32_t ConflictAction = kConflictSkip;
  TTransferMode TransferMode = tmBinary;
  int32_t ThreadNumber = 2;
  int32_t TransferLimit = 0;
  int32_t MaxRetryTimes = 3;
  TFileTimeOrder FileTimeOrder = ftoDisabled;
  bool AlwaysSync = false;
  bool SyncOnce = false;
  bool OverwriteTarget = false;
  bool MarkAsUnchanged = false;
  bool Verification = false;
  bool UseTempFile = true;
  // A local symbolic link is never followed unless this is on and its
  // target lies inside the folder pair's local root.
  bool FollowLinksInsideRoot = false;
  bool KeepAlive = false;
  bool UseServAddr = false;
  bool ForceUTF8 = false;
  std::string ListParam;
  std::string StopSyncCodes;
  bool DeleteLocalExcludeDir = false;
  bool SavingMemory = false;
  int32_t ScheduleJobSkipTimes = 1;
  bool RealtimeEnabled = false;
  std::string NetDriveAccount;
  std::string NetDrivePassword;
  bool ProfileLock = false;
  std::string PluginBeforeWriteLocal;
  // A run (not a preview) stops before transferring when it would delete
  // more than MassDeletePercent % of one side's files and more than
  // MassDeleteMinFiles of them; 0 % turns the check off.
  int32_t MassDeletePercent = 50;
  int32_t MassDeleteMinFiles = 10;
  // Most entries one folder may list with, and most entries the listings of
  // one run may read on both sides together. A listing past either stops
  // the run before it changes anything: a broken or hostile server could
  // otherwise send an endless listing. 0: no limit.
  int32_t MaxEntriesPerFolder = kDefaultMaxEntriesPerFolder;
  int32_t MaxEntriesPerRun = kDefaultMaxEntriesPerRun;
  static constexpr int32_t kDefaultMaxEntriesPerFolder = 1000000;
  static constexpr int32_t kDefaultMaxEntriesPerRun = 10000000;
  std::string Recipients;
  TDateTime LastSyncTime = 0;
  // Extension masks ("*.txt") in transfer priority order.
  TStringList PriorityList;

  std::unique_ptr<TExtFilter> TransferFilter;
  std::unique_ptr<TInclude> Include;
  std::unique_ptr<TExclude> Exclude;
  std::unique_ptr<TProfileFolders> Folders;
  TFTPSite FTPSite;
  std::unique_ptr<TLogFile> LogFile;
  std::unique_ptr<TNotifier> EmailNotifier;

  std::unique_ptr<TPostActionUpdateTime> PostUpdateRemoteTime;
  std::unique_ptr<TPostActionRenameFile> PostRenameRemote;
  std::unique_ptr<TPostActionMoveFile> PostMoveLocal;
  std::unique_ptr<TPostActionDeleteFile> PostDelLocal;
  std::unique_ptr<TPostActionUpdateTime> PostUpdateLocalTime;
  std::unique_ptr<TPostActionRenameFile> PostRenameLocal;
  std::unique_ptr<TPostActionMoveFile> PostMoveLocalAfterDownload;
  std::unique_ptr<TPostActionDeleteFile> PostDelRemote;
  std::unique_ptr<TPostUnzipFile> PostUnzipLocal;
  std::unique_ptr<TPostRunProgram> PostRunProgram;

  std::vector<std::unique_ptr<TScheduleItem>> ScheduleItems;
  bool ScheduleOnShutdown = false;
  bool ScheduleOnLogoff = false;
  bool ScheduleOnStartup = false;
  bool ScheduleOnInsertion = false;

  // Extra steps at chosen moments of a run, in the order they run.
  std::vector<std::unique_ptr<TAdditionalJob>> AdditionalJobs;

  bool IsNewlyAdded = true;
  // Shown by the desktop; "---" until a schedule computes a time.
  std::string NextRun = "---";
  std::string OneLineSummary;

 private:
  void LoadOlderFilterFile();
  static TStringList ReadOlderFilterList(const TIniFileEx& ini, const std::string& section,
                                         const char* key);
  void LoadSchedules();
  void AddEmptyScheduleItem();

  TProfiles* profiles_;
};

// Every key of the profile's section in the order Save writes them (see
// core/settings_table.h). Rows with an empty key stand for the keys of a
// part with a table or code of its own (post actions, e-mail, log, jobs).
const std::vector<TSettingRow<TProfile>>& ProfileSettingRows();

class TProfiles {
 public:
  TProfiles();
  ~TProfiles();
  TProfiles(const TProfiles&) = delete;
  TProfiles& operator=(const TProfiles&) = delete;

  // One profile per "*.profile" file of the profiles folder. Always true.
  bool Load();
  TProfile* LoadNewProfile(const std::string& id);
  // New ID and unique name (the number is always appended); the profile file
  // is written by a later Save.
  TProfile* Add(const std::string& name);
  bool Delete(const TProfile* profile);
  // By name, by ID (case ignored) or by ID read as a number.
  TProfile* Find(const std::string& name) const;
  TStringList GetRelatedProfiles(const std::string& address, const std::string& user_name) const;
  bool IsProfileRunning() const;
  bool IsRealtimeWorking() const { return false; }
  void Clear();

  size_t Count() const { return Items.size(); }
  TProfile* operator[](size_t i) const { return Items[i].get(); }

  std::vector<std::unique_ptr<TProfile>> Items;
};

}  // namespace tw
