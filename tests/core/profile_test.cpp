/*
 * Drives profiles and the profile list through real files in a temporary config folder. A typical
 * test saves a profile or writes its file by hand, loads it into a second TProfile, then compares
 * the fields or the raw stored keys. Loading can also change the disk: it rewrites a file that
 * refers to an account and deletes an older filter file once it has been taken over. The paths
 * come from the shared TConfig and TAccount instances, so the fixture drops both around each test.
 * Later tests cover the list: adding, finding, loading and deleting.
 */
#include "core/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/account.h"
#include "core/config.h"
#include "core/filters.h"
#include "core/ini_file.h"
#include "core/log_file.h"
#include "core/notifier.h"
#include "core/post_actions.h"
#include "core/profile_folders.h"
#include "core/schedule_item.h"
#include "platform/locale_text.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "support/settings_rows.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// The member dir_ is built before SetUp runs and destroyed after TearDown, so the temporary folder
// outlives the shared instances that are used inside a test.
class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An instance left from an earlier test could still point at that test's folder, so both go
    // before the config folder is asked for.
    TAccount::DeleteInstance();
    TConfig::DeleteInstance();
    config_ = TConfig::GetInstance()->ConfigFolder();
  }
  void TearDown() override {
    TAccount::DeleteInstance();
    TConfig::DeleteInstance();
  }

  // The parts are joined without adding a slash, so config_ has to end in one.
  std::string ProfilePath(const std::string& id) const {
    return config_ + "profiles/" + id + ".profile";
  }
  // A hand-written profile file, as an older version or a user left it.
  void WriteProfile(const std::string& id, const std::string& body) const {
    // The folder must exist before the file is written. The section carries the identifier, since
    // keys are looked up under it, and the body has to bring its own line ends.
    ForceDirectories(config_ + "profiles/");
    test::WriteAll(ProfilePath(id), "[" + id + "]\r\n" + body);
  }
  // A fatal assertion cannot be used in a function that returns a value, so a failed load is
  // recorded and the object is still returned.
  std::unique_ptr<TProfile> LoadProfile(const std::string& id) const {
    auto p = std::make_unique<TProfile>();
    p->ID = id;
    EXPECT_TRUE(p->Load());
    return p;
  }
  // Opens the file afresh, so it sees what is on disk and not what a TProfile holds. The marker
  // "<absent>" tells a missing key from one stored with an empty value.
  std::string RawValue(const std::string& id, const std::string& key) const {
    TIniFileEx ini(ProfilePath(id));
    return ini.ReadString(id, key, "<absent>");
  }

  test::ScopedConfigDir dir_;
  std::string config_;
};

// Every stored setting set away from its default, saved and read back.
TEST_F(ProfileTest, SaveAndLoadRoundTripEveryKey) {
  TProfile p;
  p.ID = "4711";
  p.Name = "Web site";
  p.SyncMethod.Value = smvBiSync;
  p.SyncMethod.FastSync = true;
  p.SyncMethod.TwoWayNoDel = false;
  p.RealtimeEnabled = true;
  p.NetDriveAccount = "share-user";
  p.NetDrivePassword = "share-pw";
  p.FileTimeOrder = ftoOld2New;
  p.ThreadNumber = 7;
  p.TransferLimit = 512;
  p.MaxRetryTimes = 9;
  p.PriorityList = {"*.html", "*.css"};
  p.ConflictAction = kConflictDownload;
  // This is one entry holding two patterns; the semicolon is part of the text and has to come back
  // unchanged.
  p.TransferFilter->Values() = {"*.txt;*.ini"};
  p.TransferMode = tmAutoSelect;
  p.DeleteLocalExcludeDir = true;
  p.SavingMemory = true;
  p.ScheduleJobSkipTimes = 4;
  p.OverwriteTarget = true;
  // These two time updates are on when their keys are absent, so false is the value that proves
  // the key was stored.
  p.PostUpdateRemoteTime->Enabled = false;
  p.PostUpdateRemoteTime->Offset = -3;
  p.PostUpdateRemoteTime->OffsetType = otMinutes;
  p.PostRenameRemote->Enabled = true;
  p.PostRenameRemote->ConversionType = ncUppercase;
  p.PostMoveLocal->Enabled = true;
  p.PostMoveLocal->Directory = "/srv/sent/%YEAR4%";
  p.PostMoveLocal->Immediately = false;
  p.PostMoveLocal->Move = true;
  p.PostDelLocal->Enabled = true;
  p.PostDelLocal->Immediately = false;
  p.PostDelLocal->ApplyRTMode = true;
  p.PostUpdateLocalTime->Enabled = false;
  p.PostUpdateLocalTime->Offset = 2;
  p.PostUpdateLocalTime->OffsetType = otDays;
  p.PostRenameLocal->Enabled = true;
  p.PostRenameLocal->ConversionType = ncCapitalize;
  p.PostMoveLocalAfterDownload->Enabled = true;
  p.PostMoveLocalAfterDownload->Move = false;
  p.PostMoveLocalAfterDownload->Directory = "/srv/in";
  p.PostDelRemote->Enabled = true;
  p.PostDelRemote->Immediately = false;
  p.PostUnzipLocal->Enabled = true;
  p.PostUnzipLocal->Directory = "/srv/unzipped";
  p.PostUnzipLocal->CreateSubdir = true;
  p.PostRunProgram->Enabled = true;
  p.PostRunProgram->CommandLine = "/usr/bin/true";
  p.PostRunProgram->Parameters = "%FILEPATH%";
  p.PostRunProgram->WaitSeconds = 15;
  p.PostRunProgram->TimeoutKill = true;
  p.PostRunProgram->HideWindow = false;
  p.Verification = true;
  p.ListParam = "-la";
  p.KeepAlive = true;
  p.UseServAddr = true;
  p.UseTempFile = false;
  p.FollowLinksInsideRoot = true;
  p.EmailNotifier->NotifyCondition = ncEnabledCmd;
  p.EmailNotifier->NotifyIfFailed = false;
  p.EmailNotifier->LogIfFailed = false;
  p.EmailNotifier->NotifyIfSuccessful = true;
  p.EmailNotifier->LogIfSuccessful = true;
  p.EmailNotifier->NotSend = true;
  p.Recipients = "a@example.org;b@example.org";
  p.LogFile->SetPath("/var/log/tw/%PNAME%.log");
  p.LogFile->Enabled = false;
  p.LogFile->OnlyLastSync = true;
  p.LogFile->Size = 100;
  p.LogFile->IncludingUnchanged = false;
  p.LogFile->CurrentLogPath = "/var/log/tw/Web site.log";
  p.LogFile->EntryFormat = "%TIME% %FILENAME%";
  p.FTPSite.Address = "127.0.0.1";
  p.FTPSite.Anonymous = false;
  p.FTPSite.UserName = "bob";
  p.FTPSite.Port = 2222;
  p.FTPSite.Protocol = 1;
  p.FTPSite.ProxyName = "proxy.local";
  p.FTPSite.ProxyType = 2;
  p.FTPSite.ProxyPort = 1080;
  p.FTPSite.ProxyUserName = "pu";
  p.FTPSite.ProxyPassword = "proxy-pw";
  p.FTPSite.Passive = false;
  p.FTPSite.Timeout = 45;
  p.FTPSite.CertAuthEnabled = true;
  p.FTPSite.SSHPrivateKeyFile = "/home/bob/.ssh/id_ed25519";
  p.FTPSite.SSHPrivateKeyPassword = "key-pw";
  p.FTPSite.UTF8Mode = utf8No;
  p.FTPSite.SpecifiedIP = "10.0.0.5";
  p.FTPSite.MinDataPort = 50000;
  p.FTPSite.MaxDataPort = 50100;
  p.FTPSite.DaylightSaving = true;
  p.Folders->Add("/home/bob/site", "/www");
  p.Folders->Add("/home/bob/img", "/www/img");
  p.Folders->IncludingSubDirs = false;
  p.Include->Values() = {"*.html;*.png"};
  p.Exclude->Values() = {"*.bak;/www/tmp"};
  p.Exclude->ExcludeSystemFiles = true;
  p.Exclude->ExcludeHiddenFiles = true;
  p.Exclude->ExcludeReadOnlyFiles = true;
  p.Exclude->TimeExclusionOption = toNewerThan;
  p.Exclude->TimeExclusionType = ttHours;
  p.Exclude->TimeExclusionValue = 6;
  p.Exclude->ExcludeOneSideFiles = true;
  p.Exclude->ExcludeBothSideFiles = true;
  p.Exclude->ExcludeFileSizeGreater = true;
  p.Exclude->FileSizeGreater = 2048;
  p.Exclude->ExcludeFileSizeSmaller = true;
  p.Exclude->FileSizeSmaller = 1;
  p.ComparisonRule = crFileCRC;
  p.AlwaysSync = true;
  p.StopSyncCodes = "550;Permission denied";
  // Zero is a valid setting here and must come back as zero, not as the default of 50. The same
  // holds for MaxEntriesPerFolder, whose default is 1000000.
  p.MassDeletePercent = 0;
  p.MassDeleteMinFiles = 3;
  p.MaxEntriesPerFolder = 0;
  p.MaxEntriesPerRun = 5000;
  p.ForceUTF8 = true;
  p.SyncOnce = true;
  // Everything below depends on the file, so a failed save ends the test here. A successful one
  // also clears IsNewlyAdded.
  ASSERT_TRUE(p.Save());
  EXPECT_FALSE(p.IsNewlyAdded);

  // A second object is used so that the values can come from nowhere but the file.
  auto q = LoadProfile("4711");
  EXPECT_FALSE(q->IsNewlyAdded);
  EXPECT_EQ(q->Name, "Web site");
  EXPECT_EQ(q->SyncMethod.Value, smvBiSync);
  EXPECT_TRUE(q->SyncMethod.FastSync);
  EXPECT_FALSE(q->SyncMethod.TwoWayNoDel);
  EXPECT_TRUE(q->RealtimeEnabled);
  EXPECT_EQ(q->NetDriveAccount, "share-user");
  EXPECT_EQ(q->NetDrivePassword, "share-pw");
  EXPECT_EQ(q->FileTimeOrder, ftoOld2New);
  EXPECT_EQ(q->ThreadNumber, 7);
  EXPECT_EQ(q->TransferLimit, 512);
  EXPECT_EQ(q->MaxRetryTimes, 9);
  EXPECT_EQ(q->PriorityList, (TStringList{"*.html", "*.css"}));
  EXPECT_EQ(q->ConflictAction, kConflictDownload);
  EXPECT_EQ(q->TransferFilter->ValuesText(), "*.txt;*.ini");
  EXPECT_EQ(q->TransferMode, tmAutoSelect);
  EXPECT_TRUE(q->DeleteLocalExcludeDir);
  EXPECT_TRUE(q->SavingMemory);
  EXPECT_EQ(q->ScheduleJobSkipTimes, 4);
  EXPECT_TRUE(q->OverwriteTarget);
  EXPECT_FALSE(q->PostUpdateRemoteTime->Enabled);
  EXPECT_EQ(q->PostUpdateRemoteTime->Offset, -3);
  EXPECT_EQ(q->PostUpdateRemoteTime->OffsetType, otMinutes);
  EXPECT_TRUE(q->PostRenameRemote->Enabled);
  EXPECT_EQ(q->PostRenameRemote->ConversionType, ncUppercase);
  EXPECT_TRUE(q->PostMoveLocal->Enabled);
  EXPECT_EQ(q->PostMoveLocal->Directory, "/srv/sent/%YEAR4%");
  EXPECT_FALSE(q->PostMoveLocal->Immediately);
  EXPECT_TRUE(q->PostMoveLocal->Move);
  EXPECT_TRUE(q->PostDelLocal->Enabled);
  EXPECT_FALSE(q->PostDelLocal->Immediately);
  EXPECT_TRUE(q->PostDelLocal->ApplyRTMode);
  EXPECT_FALSE(q->PostUpdateLocalTime->Enabled);
  EXPECT_EQ(q->PostUpdateLocalTime->Offset, 2);
  EXPECT_EQ(q->PostUpdateLocalTime->OffsetType, otDays);
  EXPECT_TRUE(q->PostRenameLocal->Enabled);
  EXPECT_EQ(q->PostRenameLocal->ConversionType, ncCapitalize);
  EXPECT_TRUE(q->PostMoveLocalAfterDownload->Enabled);
  EXPECT_FALSE(q->PostMoveLocalAfterDownload->Move);
  EXPECT_EQ(q->PostMoveLocalAfterDownload->Directory, "/srv/in");
  EXPECT_TRUE(q->PostDelRemote->Enabled);
  EXPECT_FALSE(q->PostDelRemote->Immediately);
  EXPECT_TRUE(q->PostUnzipLocal->Enabled);
  EXPECT_EQ(q->PostUnzipLocal->Directory, "/srv/unzipped");
  EXPECT_TRUE(q->PostUnzipLocal->CreateSubdir);
  EXPECT_TRUE(q->PostRunProgram->Enabled);
  EXPECT_EQ(q->PostRunProgram->CommandLine, "/usr/bin/true");
  EXPECT_EQ(q->PostRunProgram->Parameters, "%FILEPATH%");
  EXPECT_EQ(q->PostRunProgram->WaitSeconds, 15);
  EXPECT_TRUE(q->PostRunProgram->TimeoutKill);
  EXPECT_FALSE(q->PostRunProgram->HideWindow);
  EXPECT_TRUE(q->Verification);
  EXPECT_EQ(q->ListParam, "-la");
  EXPECT_TRUE(q->KeepAlive);
  EXPECT_TRUE(q->UseServAddr);
  EXPECT_FALSE(q->UseTempFile);
  EXPECT_TRUE(q->FollowLinksInsideRoot);
  EXPECT_EQ(q->EmailNotifier->NotifyCondition, ncEnabledCmd);
  EXPECT_FALSE(q->EmailNotifier->NotifyIfFailed);
  EXPECT_FALSE(q->EmailNotifier->LogIfFailed);
  EXPECT_TRUE(q->EmailNotifier->NotifyIfSuccessful);
  EXPECT_TRUE(q->EmailNotifier->LogIfSuccessful);
  EXPECT_TRUE(q->EmailNotifier->NotSend);
  EXPECT_EQ(q->Recipients, "a@example.org;b@example.org");
  EXPECT_EQ(q->LogFile->Path(), "/var/log/tw/%PNAME%.log");
  EXPECT_FALSE(q->LogFile->Enabled);
  EXPECT_TRUE(q->LogFile->OnlyLastSync);
  EXPECT_EQ(q->LogFile->Size, 100);
  EXPECT_FALSE(q->LogFile->IncludingUnchanged);
  EXPECT_EQ(q->LogFile->CurrentLogPath, "/var/log/tw/Web site.log");
  EXPECT_EQ(q->LogFile->EntryFormat, "%TIME% %FILENAME%");
  const TFTPSite& f = q->FTPSite;
  EXPECT_EQ(f.Address, "127.0.0.1");
  EXPECT_FALSE(f.Anonymous);
  EXPECT_EQ(f.UserName, "bob");
  EXPECT_EQ(f.Port, 2222);
  EXPECT_EQ(f.Protocol, 1);
  EXPECT_EQ(f.ProxyName, "proxy.local");
  EXPECT_EQ(f.ProxyType, 2);
  EXPECT_EQ(f.ProxyPort, 1080);
  EXPECT_EQ(f.ProxyUserName, "pu");
  EXPECT_EQ(f.ProxyPassword, "proxy-pw");
  EXPECT_FALSE(f.Passive);
  EXPECT_EQ(f.Timeout, 45);
  EXPECT_TRUE(f.CertAuthEnabled);
  EXPECT_EQ(f.SSHPrivateKeyFile, "/home/bob/.ssh/id_ed25519");
  EXPECT_EQ(f.SSHPrivateKeyPassword, "key-pw");
  EXPECT_EQ(f.UTF8Mode, utf8No);
  EXPECT_EQ(f.SpecifiedIP, "10.0.0.5");
  EXPECT_EQ(f.MinDataPort, 50000);
  EXPECT_EQ(f.MaxDataPort, 50100);
  EXPECT_TRUE(f.DaylightSaving);
  // The count is asserted first because the lines below index into the list.
  ASSERT_EQ(q->Folders->Count(), 2u);
  EXPECT_EQ((*q->Folders)[0]->LocalPath, "/home/bob/site");
  EXPECT_EQ((*q->Folders)[0]->RemotePath, "/www");
  EXPECT_EQ((*q->Folders)[1]->LocalPath, "/home/bob/img");
  EXPECT_EQ((*q->Folders)[1]->RemotePath, "/www/img");
  EXPECT_FALSE(q->Folders->IncludingSubDirs);
  EXPECT_EQ(q->Include->ValuesText(), "*.html;*.png");
  // The text keeps the remote entry as typed. The compiled list holds its local form: the pair
  // /home/bob/site and /www turns /www/tmp into /home/bob/site/tmp, so the pairs have to be loaded
  // before the filters are compiled.
  EXPECT_EQ(q->Exclude->ValuesText(), "*.bak;/www/tmp");
  // The remote exclusion entry is compiled against the loaded folder pairs.
  EXPECT_NE(
      std::find(q->Exclude->Filters().begin(), q->Exclude->Filters().end(), "/home/bob/site/tmp"),
      q->Exclude->Filters().end());
  const TExclude& e = *q->Exclude;
  EXPECT_TRUE(e.ExcludeSystemFiles);
  EXPECT_TRUE(e.ExcludeHiddenFiles);
  EXPECT_TRUE(e.ExcludeReadOnlyFiles);
  EXPECT_EQ(e.TimeExclusionOption, toNewerThan);
  EXPECT_EQ(e.TimeExclusionType, ttHours);
  EXPECT_EQ(e.TimeExclusionValue, 6);
  EXPECT_TRUE(e.ExcludeOneSideFiles);
  EXPECT_TRUE(e.ExcludeBothSideFiles);
  EXPECT_TRUE(e.ExcludeFileSizeGreater);
  EXPECT_EQ(e.FileSizeGreater, 2048);
  EXPECT_TRUE(e.ExcludeFileSizeSmaller);
  EXPECT_EQ(e.FileSizeSmaller, 1);
  EXPECT_EQ(q->ComparisonRule, crFileCRC);
  EXPECT_TRUE(q->AlwaysSync);
  EXPECT_EQ(q->StopSyncCodes, "550;Permission denied");
  EXPECT_EQ(q->MassDeletePercent, 0);
  EXPECT_EQ(q->MassDeleteMinFiles, 3);
  EXPECT_EQ(q->MaxEntriesPerFolder, 0);
  EXPECT_EQ(q->MaxEntriesPerRun, 5000);
  EXPECT_TRUE(q->ForceUTF8);
  EXPECT_TRUE(q->SyncOnce);
}

// The same through the table itself, so a key added to it is covered at once.
TEST_F(ProfileTest, EveryTableRowSurvivesSaveAndLoad) {
  TProfile p;
  p.ID = "4712";
  // This snapshot must be taken before the next call changes p. The final check gets it together
  // with the changed values, so it can tell a row that was kept from one that fell back.
  const auto fresh = test::RowValues(ProfileSettingRows(), p);
  test::SetEveryRowAway(ProfileSettingRows(), fresh, p);
  ASSERT_TRUE(p.Save());
  auto q = LoadProfile("4712");
  test::ExpectEveryRowKept(ProfileSettingRows(), fresh, test::RowValues(ProfileSettingRows(), p),
                           *q);
}

TEST_F(ProfileTest, SavedFileIsUtf16WithKeysInStoredOrder) {
  TProfile p;
  p.ID = "1000";
  p.Name = "Order";
  // A pair and an inclusion are set so that the numbered keys ProfileFolder0 and Inclusion0 have
  // values behind them.
  p.Folders->Add("/a", "/b");
  p.Include->Values() = {"*.x"};
  ASSERT_TRUE(p.Save());
  // The raw bytes are needed here, since reading through TIniFileEx would hide the encoding. FF FE
  // is the byte order mark of little-endian UTF-16.
  std::string bytes = test::ReadAll(ProfilePath("1000"));
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));

  TIniFileEx ini(ProfilePath("1000"));
  TStringList keys = ini.ReadSection("1000");
  // A sample spanning every group of the save order.
  const TStringList expected = {"name",
                                "syncMethod",
                                "NetdrivePwd",
                                "threadNumber",
                                "priorityList",
                                "transferMode",
                                "OverwriteTarget",
                                "updateLocalTime",
                                "RunProgramHide",
                                "Verification",
                                "UsingTempFile",
                                "notifyCondition",
                                "Recipients",
                                "LogFile",
                                "EntryFormat",
                                "address",
                                "DaylightSaving",
                                "ProfileFolder0",
                                "SubDirs",
                                "Inclusion0",
                                "Exclusion0",
                                "Exclude.FileSizeSmaller",
                                "ForceUTF8",
                                "SyncOnce",
                                "ComparisonRule",
                                "AlwaysSync",
                                "StopCodes",
                                "MassDeletePercent",
                                "MassDeleteMinFiles",
                                "MaxEntriesPerFolder",
                                "MaxEntriesPerRun"};
  // Holds the position of the previous expected key. Each key has to stand at or after it, so
  // other keys may lie in between and adding one to the file does not break the test.
  size_t last = 0;
  for (const auto& key : expected) {
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const std::string& k) { return SameText(k, key); });
    ASSERT_NE(it, keys.end()) << key;
    size_t pos = static_cast<size_t>(it - keys.begin());
    EXPECT_GE(pos, last) << key << " is out of order";
    last = pos;
  }
  // Save must not write these keys. The time of the last run, for one, has its own writer in
  // TProfile::WriteLastSync.
  for (const char* never :
       {"ProfileLock", "PluginBeforeWriteLocal", "lastSync", "deleteSourceItems"})
    EXPECT_EQ(ini.ReadString("1000", never, "<absent>"), "<absent>") << never;
}

// Settings whose "absent" default differs from a new profile's default.
TEST_F(ProfileTest, AbsentKeysReadTheirDefaultsNotTheNewProfileDefaults) {
  // The name is the sole key in this file, so every other field compared below shows what Load
  // does with an absent key.
  WriteProfile("2000", "name=Bare\r\n");
  TProfile fresh;
  auto loaded = LoadProfile("2000");
  struct Case {
    const char* what;
    bool fresh_value, loaded_value;
  } cases[] = {
      {"UseServAddr", fresh.UseServAddr, loaded->UseServAddr},
      {"UseTempFile", fresh.UseTempFile, loaded->UseTempFile},
      {"IncludingUnchanged", fresh.LogFile->IncludingUnchanged,
       loaded->LogFile->IncludingUnchanged},
      {"TwoWayNoDel", fresh.SyncMethod.TwoWayNoDel, loaded->SyncMethod.TwoWayNoDel},
  };
  // Runs parallel to the table above, so both must keep the same order. For each row the loaded
  // value is the opposite: UseTempFile is true in a new profile but false when a stored file lacks
  // the key.
  const bool expected_fresh[] = {false, true, false, false};
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].fresh_value, expected_fresh[i]) << cases[i].what;
    EXPECT_EQ(cases[i].loaded_value, !expected_fresh[i]) << cases[i].what;
  }
  // Defaults that both agree on.
  EXPECT_EQ(loaded->Name, "Bare");
  EXPECT_EQ(loaded->MaxRetryTimes, 3);
  EXPECT_EQ(loaded->ScheduleJobSkipTimes, 1);
  EXPECT_EQ(loaded->ThreadNumber, 2);
  EXPECT_EQ(loaded->MassDeletePercent, 50);
  EXPECT_EQ(loaded->MassDeleteMinFiles, 10);
  EXPECT_EQ(loaded->MaxEntriesPerFolder, 1000000);
  EXPECT_EQ(loaded->MaxEntriesPerRun, 10000000);
  EXPECT_FALSE(loaded->FollowLinksInsideRoot);
  EXPECT_EQ(loaded->ConflictAction, kConflictSkip);
  EXPECT_EQ(loaded->TransferMode, tmBinary);
  EXPECT_FALSE(loaded->Exclude->ExcludeHiddenFiles);
  EXPECT_FALSE(fresh.Exclude->ExcludeHiddenFiles);
  EXPECT_TRUE(loaded->FTPSite.Anonymous);
  // With no user stored, the site is anonymous and both user name and password are filled in with
  // that word.
  EXPECT_EQ(loaded->FTPSite.UserName, "anonymous");
  EXPECT_EQ(loaded->FTPSite.Password, "anonymous");
  EXPECT_EQ(loaded->FTPSite.Port, 21);
  EXPECT_TRUE(loaded->PostUpdateRemoteTime->Enabled);
  EXPECT_TRUE(loaded->PostUpdateLocalTime->Enabled);
  EXPECT_EQ(loaded->LogFile->UpdateSummary, "---");
  EXPECT_EQ(loaded->NextRun, "---");
  // One schedule item exists even without a schedule file. Nothing in it is enabled, so the
  // profile does not count as scheduled.
  ASSERT_EQ(loaded->ScheduleItems.size(), 1u);
  EXPECT_FALSE(loaded->Scheduled());
}

TEST_F(ProfileTest, OlderFastUploadMethodIsConvertedAndSavedInTheNewForm) {
  // The old number 5 stood for two settings at once. Load splits it into the plain upload method
  // and the FastSync flag.
  WriteProfile("3000", "name=Fast\r\nsyncMethod=5\r\n");
  auto p = LoadProfile("3000");
  EXPECT_EQ(p->SyncMethod.Value, smvUpdateRemote);
  EXPECT_TRUE(p->SyncMethod.FastSync);
  ASSERT_TRUE(p->Save());
  // After the save the method is stored as 0 and the flag as 1, so the old number is gone from the
  // file.
  EXPECT_EQ(RawValue("3000", "syncMethod"), "0");
  EXPECT_EQ(RawValue("3000", "FastSync"), "1");
}

// Text that is no number, or a number that names no value, reads as the
// key's default ("current" keys keep what the profile held).
TEST_F(ProfileTest, MalformedValuesReadAsDefaults) {
  WriteProfile("3100",
               "name=Broken\r\n"
               "syncMethod=two\r\n"
               "MaxRetrytimes=lots\r\n"
               "JobSkipTimes=\r\n"
               "threadNumber=4x\r\n"
               "transferMode=9\r\n"
               "FileTimeOrder=-1\r\n"
               "ComparisonRule=3\r\n"
               "UTF8Mode=7\r\n"
               "port=ftp\r\n"
               "UserServAddr=yes\r\n"
               "MassDeletePercent=101\r\n"
               "MassDeleteMinFiles=-1\r\n"
               "MaxEntriesPerFolder=-1\r\n"
               "MaxEntriesPerRun=many\r\n"
               "lastSync=not a date\r\n");
  // The profile is built here and not by LoadProfile because its sync method must be set before
  // loading. That tells a kept value from a default one.
  TProfile p;
  p.ID = "3100";
  p.SyncMethod.Value = smvUpdateLocal;
  // The stored time cannot be parsed, so the time the object held before loading is what must
  // remain.
  const TDateTime before = p.LastSyncTime;
  ASSERT_TRUE(p.Load());
  EXPECT_EQ(p.SyncMethod.Value, smvUpdateLocal);
  EXPECT_EQ(p.MaxRetryTimes, 3);
  EXPECT_EQ(p.ScheduleJobSkipTimes, 1);
  // The text "4x" is refused as a whole; its leading digit is not taken as 4.
  EXPECT_EQ(p.ThreadNumber, 2);
  EXPECT_EQ(p.TransferMode, tmBinary);
  EXPECT_EQ(p.FileTimeOrder, ftoDisabled);
  EXPECT_EQ(p.ComparisonRule, crFileTime);
  EXPECT_EQ(p.FTPSite.UTF8Mode, utf8Auto);
  EXPECT_EQ(p.FTPSite.Port, 21);
  // The text "yes" is no number, so the key counts as absent, and an absent key reads as true here
  // although a new profile starts with false.
  EXPECT_TRUE(p.UseServAddr);
  // 101 is out of range for a percentage and gives the default of 50. For the three limits below,
  // -1 and plain text are refused in the same way, while zero would be accepted.
  EXPECT_EQ(p.MassDeletePercent, 50);
  EXPECT_EQ(p.MassDeleteMinFiles, 10);
  EXPECT_EQ(p.MaxEntriesPerFolder, 1000000);
  EXPECT_EQ(p.MaxEntriesPerRun, 10000000);
  EXPECT_DOUBLE_EQ(p.LastSyncTime, before);
  // Any non-zero integer is true.
  WriteProfile("3101", "KeepAlive=-5\r\nSyncOnce=0\r\n");
  auto q = LoadProfile("3101");
  EXPECT_TRUE(q->KeepAlive);
  EXPECT_FALSE(q->SyncOnce);
}

TEST_F(ProfileTest, LastSyncIsLocalTextThatReadsBackToTheSecond) {
  const TDateTime utc = EncodeDateTime(2024, 7, 14, 21, 5, 9, 0);
  WriteProfile("3200", "name=Synced\r\n");
  {
    // The inner block closes this ini object before the file is opened again for checking.
    TIniFileEx ini(ProfilePath("3200"));
    // A TDateTime counts days, so 0.4 / 86400 adds 0.4 seconds. The stored text has whole seconds,
    // and the fraction must be dropped without moving the second.
    TProfile::WriteLastSync(ini, "3200", utc + 0.4 / 86400.0);
    ASSERT_TRUE(ini.UpdateFile());
  }
  // The argument was UTC but the stored text is local time, so the expected text is converted
  // first.
  EXPECT_EQ(RawValue("3200", "lastSync"), DateTimeToStr(UTCToLocal(utc)));
  auto p = LoadProfile("3200");
  // Going to local text and back may leave a tiny rounding error, so half a second is allowed; a
  // shift by a whole second would still fail.
  EXPECT_NEAR(p->LastSyncTime, utc, 0.5 / 86400.0);

  // LoadLastSyncSummary re-reads the summary lines and the time.
  {
    TIniFileEx ini(ProfilePath("3200"));
    // Seven lines are stored, the first of them empty, and all seven must be counted after
    // reading. The one-line summary is the closing line with the equals signs.
    ini.WriteStrings("3200", "lastSyncSummary",
                     {"", "a", "b", "c", "d", "e", "===== 3 files ====="});
    // Adding 1.0 moves the time by one day, far beyond the tolerance, so a time left over from the
    // first load would be noticed.
    TProfile::WriteLastSync(ini, "3200", utc + 1.0);
    ASSERT_TRUE(ini.UpdateFile());
  }
  p->LoadLastSyncSummary();
  EXPECT_EQ(p->LogFile->LastSyncSummary.size(), 7u);
  EXPECT_EQ(p->OneLineSummary, "===== 3 files =====");
  EXPECT_NEAR(p->LastSyncTime, utc + 1.0, 0.5 / 86400.0);
}

TEST_F(ProfileTest, SecretsAreStoredProtectedAndOlderPlainValuesStillRead) {
  WriteProfile("3300",
               "name=Secrets\r\nNetdrivePwd=plain-share\r\nproxyUserPasswd=plain-proxy\r\n"
               "PKeyPwd=plain-key\r\n");
  auto p = LoadProfile("3300");
  EXPECT_EQ(p->NetDrivePassword, "plain-share");
  EXPECT_EQ(p->FTPSite.ProxyPassword, "plain-proxy");
  EXPECT_EQ(p->FTPSite.SSHPrivateKeyPassword, "plain-key");
  ASSERT_TRUE(p->Save());
  // The file is UTF-16, so it has to be decoded before the search. In the raw bytes the plain
  // words would not be found even if they were there, and the check would prove nothing.
  std::string file_text = DecodeTextFile(test::ReadAll(ProfilePath("3300")));
  for (const char* plain : {"plain-share", "plain-proxy", "plain-key"})
    EXPECT_EQ(file_text.find(plain), std::string::npos) << plain << " left in clear";
  for (const char* key : {"NetdrivePwd", "proxyUserPasswd", "PKeyPwd"})
    EXPECT_TRUE(IsProtectedSecret(RawValue("3300", key))) << key;
  // Loading once more shows that the protected form can be turned back into the same text.
  auto q = LoadProfile("3300");
  EXPECT_EQ(q->NetDrivePassword, "plain-share");
  EXPECT_EQ(q->FTPSite.ProxyPassword, "plain-proxy");
  EXPECT_EQ(q->FTPSite.SSHPrivateKeyPassword, "plain-key");
}

TEST_F(ProfileTest, FolderPairsParseDedupeStopAtGapsAndLeaveNoStaleKeys) {
  WriteProfile("3400",
               "name=Pairs\r\n"
               "ProfileFolder0=/data/a|/remote/a|\r\n"
               "ProfileFolder1=/data/a|/remote/a|\r\n"
               "ProfileFolder2=/DATA/A|/Remote/A|\r\n"  // other folders, not a repeat
               "ProfileFolder3=/data/b|/remote/b|\r\n"
               "ProfileFolder5=/data/after-gap|/x|\r\n"
               "[other]\r\nProfileFolder9=stray\r\n");
  auto p = LoadProfile("3400");
  // Pair 1 repeats pair 0 and is skipped without ending the read. Pair 2 differs in case and
  // counts, pair 3 counts too, and the missing number 4 stops the read before 5. That leaves
  // three.
  ASSERT_EQ(p->Folders->Count(), 3u);
  EXPECT_EQ((*p->Folders)[0]->LocalPath, "/data/a");
  EXPECT_EQ((*p->Folders)[0]->RemotePath, "/remote/a");
  EXPECT_EQ((*p->Folders)[1]->LocalPath, "/DATA/A");
  EXPECT_EQ((*p->Folders)[2]->LocalPath, "/data/b");

  // Shrinking to one pair: neither the old numbers nor keys past the gap or
  // in other sections may remain to be read later.
  p->Folders->Clear();
  p->Folders->Add("/only", "/one");
  ASSERT_TRUE(p->Save());
  // The second save works on a file that is already in the new form; it must not bring old keys
  // back or lose the pair.
  ASSERT_TRUE(p->Save());
  // The whole text is searched, because looking up keys in the profile's own section would miss
  // the stray one under [other].
  std::string text = DecodeTextFile(test::ReadAll(ProfilePath("3400")));
  EXPECT_NE(text.find("ProfileFolder0=/only|/one|"), std::string::npos);
  for (const char* stale :
       {"ProfileFolder1", "ProfileFolder2", "ProfileFolder3", "ProfileFolder5", "ProfileFolder9"})
    EXPECT_EQ(text.find(stale), std::string::npos) << stale;
  auto q = LoadProfile("3400");
  ASSERT_EQ(q->Folders->Count(), 1u);
  EXPECT_EQ((*q->Folders)[0]->RemotePath, "/one");
}

TEST_F(ProfileTest, LoadOfAMissingOrUnsafeProfileChangesNothing) {
  // 9999 is well formed but has no file. The others are empty, consist of dots or contain a slash,
  // so they cannot serve as a plain file name.
  for (const char* id : {"9999", "", "..", "../escape", "a/b"}) {
    TProfile p;
    p.ID = id;
    p.Name = "kept";
    EXPECT_FALSE(p.Load()) << id;
    EXPECT_EQ(p.Name, "kept");
    // A failed load must not mark the profile as stored.
    EXPECT_TRUE(p.IsNewlyAdded);
  }
  TProfile bad;
  bad.ID = "../outside";
  EXPECT_FALSE(bad.Save());
  // Joined to the profiles folder, "../outside" would land one level up, which is exactly the path
  // checked here.
  EXPECT_FALSE(FileExists(config_ + "outside.profile"));
}

TEST_F(ProfileTest, AccountIndexMovesTheAccountIdentityIntoTheProfile) {
  TAccountItem* account = TAccount::GetInstance()->Add();
  account->Address = "127.0.0.1";
  account->UserName = "carol";
  account->Password = "pw";
  account->Anonymous = false;
  // The account has to be stored before a profile refers to it by its identifier.
  ASSERT_TRUE(TAccount::GetInstance()->Save(account));
  // The file also carries an address of its own, to show that the account's address wins over it.
  WriteProfile("3500", "name=Old\r\nAccountIndex=" + account->ID + "\r\naddress=stale\r\n");
  WriteProfile("3501", "name=Gone\r\nAccountIndex=0000\r\n");

  auto p = LoadProfile("3500");
  EXPECT_EQ(p->FTPSite.Address, "127.0.0.1");
  EXPECT_EQ(p->FTPSite.UserName, "carol");
  EXPECT_FALSE(p->FTPSite.Anonymous);
  // No profile is saved in this test, so the new keys on disk show that Load itself rewrote the
  // file.
  EXPECT_EQ(RawValue("3500", "address"), "127.0.0.1");
  EXPECT_EQ(RawValue("3500", "userName"), "carol");
  EXPECT_EQ(RawValue("3500", "anonymous"), "0");
  EXPECT_EQ(RawValue("3500", "AccountIndex"), "<absent>");

  // An account that no longer exists: the reference still goes.
  LoadProfile("3501");
  EXPECT_EQ(RawValue("3501", "AccountIndex"), "<absent>");
}

TEST_F(ProfileTest, OlderFilterFileReplacesTheFiltersOnceAndIsDeleted) {
  WriteProfile("3600",
               "name=Legacy\r\nInclusion0=*.new\r\nTimeExclusionType=3\r\nHiddenFiles=1\r\n");
  // The older file is found by the profile's name, Legacy. It and the profile disagree on the
  // inclusions and on HiddenFiles, so the checks below show which side wins.
  test::WriteAll(config_ + "Filter_Legacy.ini",
                 "[filter]\r\nInclusion=*.doc;*.xls\r\nExclusion=*.tmp\r\nHiddenFiles=0\r\n"
                 "TimeExclusionValue=5\r\n");
  auto p = LoadProfile("3600");
  EXPECT_EQ(p->Include->ValuesText(), "*.doc;*.xls");
  EXPECT_EQ(p->Exclude->ValuesText(), "*.tmp");
  EXPECT_FALSE(p->Exclude->ExcludeHiddenFiles);
  EXPECT_EQ(p->Exclude->TimeExclusionType, ttDays);
  EXPECT_EQ(p->Exclude->TimeExclusionValue, 5);
  // Once deleted, the file cannot replace the filters again at the next load, when they may have
  // been edited.
  EXPECT_FALSE(FileExists(config_ + "Filter_Legacy.ini"));

  // The identifier names the file when no file carries the name.
  test::WriteAll(config_ + "Filter_3600.ini", "[filter]\r\nInclusion=*.pdf\r\n");
  // The file named after Legacy is already gone, so this second load falls back to the one named
  // after the identifier.
  p->Load();
  EXPECT_EQ(p->Include->ValuesText(), "*.pdf");
  EXPECT_FALSE(FileExists(config_ + "Filter_3600.ini"));
}

TEST_F(ProfileTest, ScheduleFileIsWrittenBySaveAndReadByLoad) {
  TProfile p;
  p.ID = "3700";
  p.Name = "Timed";
  // A new profile already has one schedule item, so it can be set without adding one.
  p.ScheduleItems[0]->DailyEnabled = true;
  p.ScheduleOnStartup = true;
  // An older schedule file named by the identifier alone goes.
  const std::string schedule_folder = TConfig::GetInstance()->ScheduleFolder();
  test::WriteAll(schedule_folder + "3700", "old");
  const std::string export_path = config_ + "export/copy.profile";
  // Saving to another path creates the missing export folder and leaves the profile's own file
  // unwritten. The schedule file still goes to its usual place, and the older one is removed.
  ASSERT_TRUE(p.Save(export_path));
  EXPECT_TRUE(FileExists(export_path));
  EXPECT_FALSE(FileExists(ProfilePath("3700")));
  EXPECT_TRUE(FileExists(p.ScheduleFileName()));
  EXPECT_FALSE(FileExists(schedule_folder + "3700"));

  // The export did not create the profile's own file, so a plain save is needed before it can be
  // loaded.
  ASSERT_TRUE(p.Save());
  auto q = LoadProfile("3700");
  ASSERT_EQ(q->ScheduleItems.size(), 1u);
  EXPECT_TRUE(q->ScheduleItems[0]->DailyEnabled);
  EXPECT_TRUE(q->Scheduled());
  EXPECT_TRUE(q->ScheduleOnStartup);
  // Daily: due within the next day.
  const TDateTime now = NowLocal();
  // One second of slack, 1.0 / 86400 of a day, covers a due time that falls on the present moment
  // but loses its fraction.
  EXPECT_GE(q->GetNextSync(now), now - 1.0 / 86400);
  EXPECT_LE(q->GetNextSync(now), now + 1);
}

TEST_F(ProfileTest, CloneFromCopiesSettingsUnderOwnIdentityAndFreshLog) {
  TProfile source;
  source.ID = "5000";
  source.Name = "Original";
  source.ThreadNumber = 5;
  source.FTPSite.Address = "127.0.0.1";
  source.Folders->Add("/src", "/dst");
  source.LogFile->SetPath("/logs/original.log");
  source.LogFile->CurrentLogPath = "/logs/original.log";
  source.ScheduleItems[0]->WeeklyEnabled = true;
  // CloneFrom works from the stored file and not from the object in memory, so the source must be
  // saved first.
  ASSERT_TRUE(source.Save());

  TProfile copy;
  copy.ID = "5001";
  // Blanks and quotes around the name must survive the line edit.
  const std::string copy_name = " \"Copy\" of Original ";
  copy.Name = copy_name;
  ASSERT_TRUE(copy.CloneFrom(source));
  EXPECT_EQ(copy.Name, copy_name);
  EXPECT_EQ(copy.ThreadNumber, 5);
  EXPECT_EQ(copy.FTPSite.Address, "127.0.0.1");
  ASSERT_EQ(copy.Folders->Count(), 1u);
  // The copy gets the default log path for its own name and no current log, so the two profiles do
  // not write into one file.
  EXPECT_EQ(copy.LogFile->Path(), TLogFile::GetDefaultPath(copy_name));
  EXPECT_EQ(copy.LogFile->CurrentLogPath, "");
  // The weekly schedule of the source is not carried over.
  EXPECT_FALSE(copy.Scheduled());
  TIniFileEx ini(ProfilePath("5001"));
  // The section is renamed along with the identifier; a leftover section 5000 would show up here.
  EXPECT_EQ(ini.ReadSections(), TStringList{"5001"});
  // The source is untouched.
  EXPECT_EQ(RawValue("5000", "name"), "Original");

  TProfile orphan;
  orphan.ID = "5002";
  TProfile never_saved;
  never_saved.ID = "5003";
  // The source has no file on disk, so there is nothing to copy and the call reports failure.
  EXPECT_FALSE(orphan.CloneFrom(never_saved));
}

TEST_F(ProfileTest, DeleteRemovesStoredStateAndIgnoresMissingFiles) {
  TProfile p;
  p.ID = "6000";
  p.Name = "Doomed";
  ASSERT_TRUE(p.Save());
  const std::string snapshot = TConfig::GetInstance()->TrackingPath() + "6000.v4.ht";
  const std::string log = config_ + "log/Doomed.log";
  ForceDirectories(config_ + "log/");
  test::WriteAll(snapshot, "x");
  test::WriteAll(log, "x");
  // The log to delete is taken from this field, so it has to name the file written above.
  p.LogFile->CurrentLogPath = log;
  const std::string other = ProfilePath("6001");
  // A neighbouring profile shows that the deletion stays with one identifier.
  WriteProfile("6001", "name=Other\r\n");

  p.Delete();
  // The object itself lives on after Delete, so it can still be asked for its schedule file name.
  for (const auto& path : {ProfilePath("6000"), p.ScheduleFileName(), snapshot, log})
    EXPECT_FALSE(FileExists(path)) << path;
  EXPECT_TRUE(FileExists(other));
  p.Delete();  // nothing left: no failure
}

TEST_F(ProfileTest, ProfileLockTimeIsMidnightAfterTheLastSyncPlus3600Minutes) {
  TProfile p;
  p.LastSyncTime = LocalToUTC(EncodeDateTime(2024, 3, 5, 17, 30));
  // The midnight after 5 March 17:30 is 6 March 0:00. 3600 minutes are 60 hours, or two and a half
  // days, which leads to 8 March 12:00. The day is counted in local time, hence the conversions.
  // The tolerance of 1e-6 days is about 0.09 seconds.
  EXPECT_NEAR(p.ProfileLockTime(), LocalToUTC(EncodeDateTime(2024, 3, 8, 12, 0)), 1e-6);
  p.LastSyncTime = LocalToUTC(EncodeDateTime(2024, 3, 5, 0, 0));
  // A sync at exactly midnight counts to the next midnight, not to itself, so the result is the
  // same as above.
  EXPECT_NEAR(p.ProfileLockTime(), LocalToUTC(EncodeDateTime(2024, 3, 8, 12, 0)), 1e-6);
}

TEST(SyncMethodTest, DeletionOnTheServerAndDescription) {
  // The answer is true for the two methods that may delete on the server: upload with deletion and
  // the two-way sync. Download with deletion removes local files and gives false.
  const struct {
    TSyncMethodValue value;
    bool need_delete;
  } cases[] = {{smvUpdateRemote, false}, {smvUpdateRemoteDelete, true},
               {smvUpdateLocal, false},  {smvUpdateLocalDelete, false},
               {smvBiSync, true},        {smvUpdateRemoteFast, false}};
  for (const auto& c : cases) {
    TSyncMethod m;
    m.Value = c.value;
    EXPECT_EQ(m.NeedDeleteFromFtp(), c.need_delete) << c.value;
  }
  TSyncMethod plain, fast;
  fast.FastSync = true;
  const std::string base = plain.Description();
  // The fast form must be the plain text followed by a remark in parentheses. The remark's wording
  // is left open, so changing it does not break the test.
  EXPECT_EQ(fast.Description().substr(0, base.size() + 2), base + " (");
  EXPECT_EQ(fast.Description().back(), ')');
}

TEST(FTPSiteTest, VerifySupportedByAnyChecksumCommand) {
  TFTPSite s;
  EXPECT_FALSE(s.VerifySupported());
  // These three abilities have nothing to do with checksums, and even together they must not
  // count.
  s.MDTMSupported = s.MLSTSupported = s.RESTSupported = true;
  EXPECT_FALSE(s.VerifySupported());
  for (bool TFTPSite::*flag :
       {&TFTPSite::XCRCSupported, &TFTPSite::XMD5Supported, &TFTPSite::XSHA1Supported}) {
    // A fresh site in each round makes sure that one flag alone is enough.
    TFTPSite t;
    t.*flag = true;
    EXPECT_TRUE(t.VerifySupported());
  }
}

TEST_F(ProfileTest, ShouldDeleteLocalSparesFoldersOnlyWhenAsked) {
  TProfile p;
  // Nothing is deleted while the action is off. When it is on, the exclusion matters for folders
  // alone: with both set, a folder stays but a file still goes.
  const struct {
    bool enabled, exclude_dir, is_dir, expected;
  } cases[] = {{false, false, false, false},
               {true, false, false, true},
               {true, false, true, true},
               {true, true, true, false},
               {true, true, false, true}};
  for (const auto& c : cases) {
    p.PostDelLocal->Enabled = c.enabled;
    p.DeleteLocalExcludeDir = c.exclude_dir;
    EXPECT_EQ(p.ShouldDeleteLocal(c.is_dir), c.expected) << c.enabled << c.exclude_dir << c.is_dir;
  }
}

// ---------------------------------------------------------------------------

TEST_F(ProfileTest, AddDrawsFreshIdsAndAlwaysNumbersTheName) {
  // The list owns the profiles; the pointers returned by Add stay usable as long as the list keeps
  // them.
  TProfiles list;
  TProfile* a = list.Add("Profile");
  TProfile* b = list.Add("Profile");
  TProfile* c = list.Add("profile1");
  EXPECT_EQ(a->Name, "Profile1");
  EXPECT_EQ(b->Name, "Profile2");
  // The digit in the requested name is not read as a number to count on from. A new one is
  // appended, so "profile1" becomes "profile11".
  EXPECT_EQ(c->Name, "profile11");
  for (TProfile* p : {a, b, c}) {
    // Identifiers are text but must be numbers of four digits, from 1000 to 9999.
    int32_t id = 0;
    ASSERT_TRUE(TryStrToInt(p->ID, id));
    EXPECT_GE(id, 1000);
    EXPECT_LE(id, 9999);
    EXPECT_TRUE(p->IsNewlyAdded);
    // Adding works in memory; the file first appears with Save.
    EXPECT_FALSE(FileExists(ProfilePath(p->ID)));
  }
  EXPECT_NE(a->ID, b->ID);
  EXPECT_NE(b->ID, c->ID);
  EXPECT_EQ(list.Count(), 3u);
}

TEST_F(ProfileTest, FindByNameIdOrNumberInListOrder) {
  TProfiles list;
  // Items are put in by hand because Add would draw its own identifiers and number the names. The
  // list holds unique pointers, so the returned address stays valid when the vector grows.
  auto add = [&](const std::string& id, const std::string& name) {
    auto p = std::make_unique<TProfile>(&list);
    p->ID = id;
    p->Name = name;
    list.Items.push_back(std::move(p));
    return list.Items.back().get();
  };
  TProfile* first = add("1234", "Alpha");
  TProfile* second = add("2000", "1234");
  TProfile* third = add("3000", "Gamma");
  // "1234" is the identifier of the first profile and the name of the second; the first wins
  // because the list is walked in order and a name has no priority. "01234" and " 3000" match as
  // numbers, although their text differs from the identifiers.
  const struct {
    const char* query;
    TProfile* expected;
  } cases[] = {{"alpha", first},   {"GAMMA", third}, {"2000", second},
               {"1234", first},    {"01234", first}, {" 3000", third},
               {"Delta", nullptr}, {"", nullptr},    {"99", nullptr}};
  for (const auto& c : cases) EXPECT_EQ(list.Find(c.query), c.expected) << c.query;
}

TEST_F(ProfileTest, ListLoadsProfileFilesAndDeletesByIdentifier) {
  TProfiles list;
  // A missing folder counts as an empty list, not as a failure.
  EXPECT_TRUE(list.Load());  // no profiles folder yet
  EXPECT_EQ(list.Count(), 0u);

  WriteProfile("1111", "name=One\r\naddress=127.0.0.1\r\nanonymous=0\r\nuserName=Bob\r\n");
  WriteProfile("2222", "name=Two\r\naddress=127.0.0.1\r\nanonymous=0\r\nuserName=eve\r\n");
  WriteProfile("3333", "name=Three\r\naddress=LOCALHOST\r\nanonymous=0\r\nuserName=bob\r\n");
  // This file, the backup and the one in the subfolder must all be passed over: the extension has
  // to end the name, and subfolders are not searched.
  test::WriteAll(config_ + "profiles/notes.txt", "x");
  test::WriteAll(config_ + "profiles/4444.profile.bak", "x");
  ForceDirectories(config_ + "profiles/sub/");
  test::WriteAll(config_ + "profiles/sub/5555.profile", "[5555]\r\nname=Deep\r\n");
  ASSERT_TRUE(list.Load());
  ASSERT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Find("Two")->ID, "2222");
  EXPECT_FALSE(list.Find("One")->IsNewlyAdded);
  EXPECT_EQ(list.GetRelatedProfiles("127.0.0.1", "BOB"), TStringList{"One"});
  EXPECT_EQ(list.GetRelatedProfiles("localhost", "bob"), TStringList{"Three"});
  EXPECT_FALSE(list.IsProfileRunning());
  EXPECT_FALSE(list.IsRealtimeWorking());

  // No file exists for this identifier, yet a profile is added and returned.
  TProfile* loaded = list.LoadNewProfile("7777");
  EXPECT_EQ(list.Count(), 4u);
  EXPECT_EQ(loaded->ID, "7777");

  TProfile stranger;
  stranger.ID = "8888";
  EXPECT_FALSE(list.Delete(&stranger));
  TProfile same_id;
  // This object is not in the list either, but it shares an identifier with a member. Delete goes
  // by that identifier, not by the address of the object, and removes the member and its file.
  same_id.ID = "2222";
  EXPECT_TRUE(list.Delete(&same_id));
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Find("Two"), nullptr);
  EXPECT_FALSE(FileExists(ProfilePath("2222")));
}

}  // namespace
}  // namespace tw
