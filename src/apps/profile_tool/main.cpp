// tidewell-profile: lists the profiles of the configuration folder, checks
// that a profile survives a save and a load unchanged, and creates profiles
// from the command line for servers and scripts without the desktop, and
// reads or changes single settings of a profile by their profile-file keys,
// and gives profiles their schedules.
// A scheduler that runs meanwhile is told about every profile written.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "apps/profile_tool/schedule_commands.h"
#include "cadence/schedule_service.h"
#include "core/account.h"
#include "core/config.h"
#include "core/debug.h"
#include "core/ini_file.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "core/settings_table.h"
#include "platform/locale_text.h"

using namespace tw;

namespace {

// A running scheduler otherwise keeps the schedule it read before. Most
// machines run none while the tool is used, so that case stays silent.
void TellScheduler(const TProfile& p) {
  // Call this only after the profile has been written, since the scheduler is told just the ID.
  // The outcome goes to the debug log and never changes the exit code: the profile is already
  // stored, whether or not anyone was listening.
  TScheduleServiceClient scheduler;
  scheduler.AddUpdateProfile(p.ID);
  switch (scheduler.LastResult()) {
    case TScheduleCallResult::Delivered:
      DebugLog("Told the scheduler that profile " + p.ID + " changed");
      break;
    case TScheduleCallResult::NotListening:
      break;
    case TScheduleCallResult::Failed:
      DebugLog("The scheduler was not told that profile " + p.ID +
               " changed: " + scheduler.LastError());
      break;
  }
}

// The first line gives the count and the folder, so an empty list still shows where the tool
// looked. Each profile then takes one line, followed by one indented line for each folder pair.
int List() {
  TConfig* config = TConfig::GetInstance();
  config->Load();
  TProfiles* profiles = config->Profiles();
  std::printf("%zu profile(s) in %s\n", profiles->Count(), config->ProfilesFolder().c_str());
  for (size_t i = 0; i < profiles->Count(); ++i) {
    const TProfile* p = (*profiles)[i];
    std::printf("%s  %-24s %-28s %s@%s:%d  last sync %s\n", p->ID.c_str(), p->Name.c_str(),
                p->SyncMethod.Description().c_str(), p->FTPSite.UserName.c_str(),
                p->FTPSite.Address.c_str(), p->FTPSite.Port,
                DateTimeToStr(UTCToLocal(p->LastSyncTime)).c_str());
    for (const auto& f : p->Folders->Items)
      std::printf("      %s <> %s\n", f->LocalPath.c_str(), f->RemotePath.c_str());
  }
  return 0;
}

// Writes a real profile into the configuration folder, reads it into a second object and compares
// the two. The profile is not removed at the end. Exit code 1 stands for a failed save, a failed
// load or a difference.
int SelfCheck() {
  TConfig* config = TConfig::GetInstance();
  config->Load();
  TProfile* p = config->Profiles()->Add("Selfcheck");
  p->FTPSite.Address = "127.0.0.1";
  p->FTPSite.Anonymous = false;
  p->FTPSite.UserName = "tidewell";
  p->FTPSite.ProxyPassword = "proxy secret";
  p->Folders->Add(config->ConfigFolder() + "selfcheck-local", "/selfcheck");
  p->ThreadNumber = 4;
  if (!p->Save()) {
    std::fprintf(stderr, "selfcheck: cannot save profile %s\n", p->ID.c_str());
    return 1;
  }
  TellScheduler(*p);
  // The copy starts with nothing but the ID, so a matching value can only have come from the
  // stored profile and not from p's memory.
  TProfile copy(config->Profiles());
  copy.ID = p->ID;
  if (!copy.Load()) {
    std::fprintf(stderr, "selfcheck: cannot load profile %s\n", p->ID.c_str());
    return 1;
  }
  // A sample of the fields is compared, one or more of each kind: name, number, site text, a
  // password and the folder list, of which only the length is checked.
  bool same = copy.Name == p->Name && copy.ThreadNumber == 4 &&
              copy.FTPSite.Address == "127.0.0.1" && copy.FTPSite.UserName == "tidewell" &&
              copy.FTPSite.ProxyPassword == "proxy secret" && copy.Folders->Items.size() == 1;
  std::printf("selfcheck: profile %s \"%s\" %s\n", p->ID.c_str(), p->Name.c_str(),
              same ? "saved and loaded back unchanged" : "CHANGED on the way");
  return same ? 0 : 1;
}

const char kNewUsage[] =
    "usage: tidewell-profile --new NAME --local DIR --remote PATH --host HOST\n"
    "         [--port N] [--user USER] [--protocol ftp|ftps|ftps-implicit|sftp]\n"
    "         [--method upload|upload-delete|download|download-delete|two-way]\n"
    "         [--threads N] [--key PRIVATE_KEY_FILE]\n"
    "       The password is read from the environment variable TIDEWELL_SITE_PASSWORD\n"
    "       (never from the command line, where other users could read it) and kept\n"
    "       in the saved accounts. With --key, SFTP logs on with that private key; the\n"
    "       server's host key must then be in \"known_hosts\" of the configuration folder.\n";

// Syntax, required options, protocol, method and the name are all checked before a profile is
// added. The account is saved next and the profile last, so a failure with the account ends the
// command before the profile is saved.
int NewProfile(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  // Arguments are read as pairs from argv[1] on, so "--new NAME" is simply the first pair and
  // lands in opt["new"]. A last word without a partner is not read here; the parity test after the
  // loop catches it.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      std::fputs(kNewUsage, stderr);
      return 2;
    }
    opt[argv[i] + 2] = argv[i + 1];
  }
  // With four complete pairs argc is 9, and 8 is even; one stray word makes it 10, and the odd 9
  // is refused.
  if ((argc - 1) % 2 != 0 || !opt.count("new") || !opt.count("local") || !opt.count("remote") ||
      !opt.count("host")) {
    std::fputs(kNewUsage, stderr);
    return 2;
  }
  // These numbers are stored in FTPSite.Protocol as they are, so they must stay in step with what
  // the rest of the program reads from that field.
  static const std::map<std::string, int> kProtocols = {
      {"ftp", 0}, {"sftp", 1}, {"ftps", 3}, {"ftps-implicit", 4}};
  static const std::map<std::string, TSyncMethodValue> kMethods = {
      {"upload", smvUpdateRemote},
      {"upload-delete", smvUpdateRemoteDelete},
      {"download", smvUpdateLocal},
      {"download-delete", smvUpdateLocalDelete},
      {"two-way", smvBiSync}};
  std::string protocol = opt.count("protocol") ? opt["protocol"] : "ftp";
  std::string method = opt.count("method") ? opt["method"] : "upload";
  if (!kProtocols.count(protocol) || !kMethods.count(method)) {
    std::fputs(kNewUsage, stderr);
    return 2;
  }
  TConfig* config = TConfig::GetInstance();
  config->Load();
  // The other commands find a profile by its name, so a second one with the same name could not be
  // addressed reliably.
  if (config->Profiles()->Find(opt["new"])) {
    std::fprintf(stderr, "tidewell-profile: a profile named \"%s\" exists already\n",
                 opt["new"].c_str());
    return 1;
  }
  TProfile* p = config->Profiles()->Add(opt["new"]);
  // Add numbers the name for the desktop's "New profile"; here the user
  // chose it.
  p->Name = opt["new"];
  p->FTPSite.Address = opt["host"];
  p->FTPSite.Protocol = kProtocols.at(protocol);
  // An explicit --port wins. Otherwise the protocol decides: 22 for sftp, 990 for ftps-implicit,
  // and 21 for both ftp and ftps, because explicit TLS starts on the ordinary FTP port.
  p->FTPSite.Port = opt.count("port")             ? std::atoi(opt["port"].c_str())
                    : protocol == "sftp"          ? 22
                    : protocol == "ftps-implicit" ? 990
                                                  : 21;
  p->SyncMethod.Value = kMethods.at(method);
  if (opt.count("threads")) p->ThreadNumber = std::atoi(opt["threads"].c_str());
  // The path is stored, not the key, so the file has to stay where it is for later runs.
  if (opt.count("key")) {
    p->FTPSite.CertAuthEnabled = true;
    p->FTPSite.SSHPrivateKeyFile = opt["key"];
  }
  const char* password = std::getenv("TIDEWELL_SITE_PASSWORD");
  // Without --user, or with "anonymous", the profile keeps the login setting it got when it was
  // added, no account is touched and the password variable has no effect.
  if (opt.count("user") && opt["user"] != "anonymous") {
    p->FTPSite.Anonymous = false;
    p->FTPSite.UserName = opt["user"];
    TAccount* accounts = TAccount::GetInstance();
    // Accounts are looked up by host and user together, so a second profile for the same login
    // reuses the entry instead of adding a duplicate.
    TAccountItem* account = accounts->FindAccount(opt["host"], opt["user"]);
    if (!account) account = accounts->Add();
    account->Address = opt["host"];
    account->UserName = opt["user"];
    account->Password = password ? password : "";
    if (!accounts->Save(account)) {
      std::fprintf(stderr, "tidewell-profile: cannot save the account\n");
      return 1;
    }
  }
  p->Folders->Add(opt["local"], opt["remote"]);
  if (!p->Save()) {
    std::fprintf(stderr, "tidewell-profile: cannot save profile %s\n", p->ID.c_str());
    return 1;
  }
  TellScheduler(*p);
  // The ID stands alone on stdout so that a script can capture it; every message of this command
  // goes to stderr.
  std::printf("%s\n", p->ID.c_str());
  return 0;
}

const char kSetUsage[] =
    "usage: tidewell-profile --get PROFILE [KEY ...]\n"
    "       tidewell-profile --set PROFILE KEY=VALUE [KEY=VALUE ...]\n"
    "       KEY is a key of the profile file (\"DeleteLocal\", \"MoveLocalDir\",\n"
    "       \"notifyCondition\", ...). After --set the profile is loaded and saved\n"
    "       again, so a value it cannot take falls back to its default, and the\n"
    "       result is printed.\n";

// Reloads the configuration on each call and reports a missing name itself, so callers only have
// to turn a null result into exit code 5. The pointer comes from the configuration's profile list
// and must not be used after TConfig::DeleteInstance.
TProfile* FindProfile(const std::string& name) {
  TConfig* config = TConfig::GetInstance();
  config->Load();
  TProfile* p = config->Profiles()->Find(name);
  if (!p) std::fprintf(stderr, "tidewell-profile: no profile named \"%s\"\n", name.c_str());
  return p;
}

// Reads the profile file rather than the members of p, so the output is the text as stored. The
// section is named by the profile's ID. With no keys given, every key of that section is printed.
int GetKeys(const TProfile& p, const std::vector<std::string>& keys) {
  TIniFileEx ini(p.ProfileFileName());
  const TStringList names = keys.empty() ? ini.ReadSection(p.ID) : TStringList(keys);
  int rc = 0;
  for (const std::string& key : names) {
    if (!ini.ValueExists(p.ID, key)) {
      std::fprintf(stderr, "tidewell-profile: no key \"%s\" in profile \"%s\"\n", key.c_str(),
                   p.Name.c_str());
      // A missing key makes the exit code 1 but does not stop the loop, so the keys that do exist
      // are still printed.
      rc = 1;
      continue;
    }
    // The same KEY=VALUE form --set takes, so a line can be fed back as an argument.
    std::printf("%s=%s\n", key.c_str(), ini.ReadString(p.ID, key, "").c_str());
  }
  return rc;
}

// The row that holds KEY as one value (case ignored); nullptr for keys no
// such row holds (lists, keys only read, the e-mail and log settings).
template <typename Owner>
const TSettingRow<Owner>* SingleValueRow(const std::vector<TSettingRow<Owner>>& rows,
                                         const std::string& key) {
  const TSettingRow<Owner>* row = FindSettingRow(rows, key);
  return row && row->Get && row->Save ? row : nullptr;
}

// Sets the row's member from VALUE as a load of the profile file reads it.
template <typename Owner>
void SetThroughRow(const TSettingRow<Owner>& row, Owner& owner, const std::string& section,
                   const std::string& value) {
  // An ini text with a single key is built in memory, so the value passes through the same reader
  // as a stored one. With section P1, key DeleteLocal and a value of 1 that FormatValue leaves as
  // it is, the text is "[P1]", then "DeleteLocal=1". The row's own spelling of the key is used, so
  // the case the user typed does not matter.
  TIniFileEx text("");
  text.LoadFromBytes("[" + section + "]\n" + row.Key + "=" + TIniFileEx::FormatValue(value) + "\n");
  row.Load(text, section, row.Key, owner);
}

// Keys take one of two routes. Those without a single-value row are written to the file before
// Load, because Load is what brings them into the profile. Those with a row are set on the members
// after Load, because Load would overwrite them. The save and load that follow bring both
// together.
int SetKeys(int argc, char** argv) {
  if (argc < 4) {
    std::fputs(kSetUsage, stderr);
    return 2;
  }
  std::vector<std::string> keys;
  std::vector<std::pair<std::string, std::string>> values;
  for (int i = 3; i < argc; ++i) {
    // Only the first equals sign separates, so "a=b=c" sets a to "b=c". "KEY=" is accepted and
    // gives an empty value, while "=x" has no key and is refused.
    const char* eq = std::strchr(argv[i], '=');
    if (!eq || eq == argv[i]) {
      std::fputs(kSetUsage, stderr);
      return 2;
    }
    values.emplace_back(std::string(argv[i], static_cast<size_t>(eq - argv[i])),
                        std::string(eq + 1));
    // The keys are kept in the order given for the printout at the end. A key named twice is set
    // twice, so the later value stands, and it is printed twice.
    keys.push_back(values.back().first);
  }
  // Looked up only after every argument has been split, so a malformed one ends the command before
  // any file is written.
  TProfile* p = FindProfile(argv[2]);
  if (!p) return 5;
  {
    // Keys outside the tables go into the file as text and are read by
    // the load below, as the profile would read them after a hand edit.
    TIniFileEx ini(p->ProfileFileName());
    for (const auto& [key, value] : values)
      if (!SingleValueRow(ProfileSettingRows(), key) &&
          !SingleValueRow(PostActionSettingRows(), key))
        ini.WriteString(p->ID, key, value);
    // The texts set above reach the disk here, and the block then ends the reader's life before
    // Load opens the same file.
    if (!ini.UpdateFile()) {
      std::fprintf(stderr, "tidewell-profile: cannot write %s\n", p->ProfileFileName().c_str());
      return 1;
    }
  }
  const bool loaded = p->Load();
  // The post-action rows work on this type instead of on the profile, which is why the loop below
  // needs two owners.
  TPostActionSlots slots = p->PostActionSlots();
  // The profile table is asked first, then the post-action table. A key found in neither was
  // already written to the file and is passed over here.
  for (const auto& [key, value] : values) {
    if (const auto* row = SingleValueRow(ProfileSettingRows(), key))
      SetThroughRow(*row, *p, p->ID, value);
    else if (const auto* slot_row = SingleValueRow(PostActionSettingRows(), key))
      SetThroughRow(*slot_row, slots, p->ID, value);
  }
  // Saving and loading again gives the stored form the program itself
  // writes, so a value it cannot take shows up as its default at once, and
  // settings read together (an older method number and its flag) settle.
  if (!loaded || !p->Save() || !p->Load() || !p->Save()) {
    // The chain of tests stops at the first failure, so a profile that did not load is never saved
    // over its file.
    std::fprintf(stderr, "tidewell-profile: cannot load and save profile \"%s\" again\n",
                 p->Name.c_str());
    return 1;
  }
  TellScheduler(*p);
  // Prints what the file holds now, which can differ from what was typed. A key that did not
  // survive the save is reported as missing and makes the exit code 1.
  return GetKeys(*p, keys);
}

// --schedule, --unschedule and --show-schedule: argv[2] names the profile.
int ScheduleCommand(int argc, char** argv) {
  // Passing this test means argc is at least 3, so argv + 3 below is at most the end of the array,
  // and the list is empty when only the profile was named.
  if (argc < 3) {
    std::fputs(kScheduleUsage, stderr);
    return 2;
  }
  const std::string command = argv[1];
  const std::vector<std::string> rest(argv + 3, argv + argc);
  // --show-schedule takes nothing after the profile, while the other two need at least one word.
  // Whether the words make sense is left to AddSchedule and RemoveSchedule.
  if ((command == "--show-schedule" && !rest.empty()) ||
      (command != "--show-schedule" && rest.empty())) {
    std::fputs(kScheduleUsage, stderr);
    return 2;
  }
  TProfile* p = FindProfile(argv[2]);
  if (!p) return 5;
  if (command == "--show-schedule") {
    ShowSchedule(*p);
    return 0;
  }
  const TScheduleCommandResult result =
      command == "--schedule" ? AddSchedule(*p, rest) : RemoveSchedule(*p, rest);
  // The written flag decides, not the exit code: the scheduler hears of a profile only when its
  // schedule has really reached the disk.
  if (result.written) TellScheduler(*p);
  return result.code;
}

const char kShortUsage[] =
    "usage: tidewell-profile --list | --selfcheck | --new NAME ... |\n"
    "       --get PROFILE [KEY ...] | --set PROFILE KEY=VALUE ... |\n"
    "       --schedule PROFILE SPEC... | --unschedule PROFILE all|N|on EVENT |\n"
    "       --show-schedule PROFILE | --help\n";

}  // namespace

// Exit codes are 0 for success, 1 for a failed operation, 2 for wrong usage and 5 for an unknown
// profile. A bare "--get" ends in the short usage because it needs three arguments here, while a
// bare "--set" reaches SetKeys, which prints its own text.
int main(int argc, char** argv) {
  InitProcessLocale();
  int rc = 2;
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0)
    rc = List();
  else if (argc == 2 && std::strcmp(argv[1], "--selfcheck") == 0)
    rc = SelfCheck();
  else if (argc >= 2 && std::strcmp(argv[1], "--new") == 0)
    rc = NewProfile(argc, argv);
  else if (argc >= 3 && std::strcmp(argv[1], "--get") == 0) {
    TProfile* p = FindProfile(argv[2]);
    rc = p ? GetKeys(*p, std::vector<std::string>(argv + 3, argv + argc)) : 5;
  } else if (argc >= 2 && std::strcmp(argv[1], "--set") == 0)
    rc = SetKeys(argc, argv);
  else if (argc >= 2 &&
           (std::strcmp(argv[1], "--schedule") == 0 || std::strcmp(argv[1], "--unschedule") == 0 ||
            std::strcmp(argv[1], "--show-schedule") == 0))
    rc = ScheduleCommand(argc, argv);
  else if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    // Help that was asked for goes to stdout with code 0; the same texts go to stderr when they
    // answer a mistake.
    std::printf("%s\n%s\n%s\n%s", kShortUsage, kNewUsage, kSetUsage, kScheduleUsage);
    rc = 0;
  } else
    std::fputs(kShortUsage, stderr);
  // Each command returns its code instead of calling exit, so these run after every one of them.
  // No profile pointer may be used past this point.
  TDebug::DeleteInstance();
  TAccount::DeleteInstance();
  TConfig::DeleteInstance();
  return rc;
}
