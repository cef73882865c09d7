/*
 * Implements the extra steps a profile can carry: starting a program, closing running programs by
 * name, and running other profiles. NewAdditionalJob maps the stored type number to a class;
 * loading and cloning both go through it, and the settings table then fills or writes the shared
 * fields. Execute gets its surroundings from an IJobHost, which supplies macro values, finds and
 * runs profiles and collects errors, so a failing job reports there instead of returning a status.
 * Execute and Stop of a profile job may run on different threads and share the host and current
 * profile under FLock.
 */
#include "core/additional_job.h"

#include <algorithm>
#include <chrono>
#include <climits>

#include "core/debug.h"
#include "core/ini_file.h"
#include "core/path_utils.h"
#include "core/res.h"
#include "core/settings_table.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/process_owner.h"
#include "platform/sys_error.h"

namespace tw {

namespace {

constexpr const char* kKeyPrefix = "AdditionalJob";
constexpr const char* kTypeKey = "Type";
constexpr const char* kMomentKey = "Moment";
constexpr const char* kSettingLogName = "Profile ";

// Clamps instead of overflowing: 30 gives 30000, zero or less gives 0, and from 2147483 seconds on
// the result is INT_MAX. A negative setting therefore never reaches a wait call as a negative
// time-out.
int SecondsToMs(int32_t seconds) {
  if (seconds <= 0) return 0;
  return seconds >= INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// Builds names such as "AdditionalJob2Type". With an empty field it gives the bare
// "AdditionalJob2" that the settings table uses as the prefix for its own keys.
std::string JobKey(size_t n, const char* field) {
  return std::string(kKeyPrefix) + std::to_string(n) + field;
}

bool AnyAlive(const std::vector<int64_t>& pids) {
  return std::any_of(pids.begin(), pids.end(), [](int64_t pid) { return ProcessAlive(pid); });
}

// Gives every process up to timeout_ms in all to end.
void WaitAllEnd(const std::vector<int64_t>& pids, int timeout_ms) {
  // One deadline serves the whole list: with 5000 ms in all, a first process that takes 3000
  // leaves 2000 for the second. Once the time is used up, the clamp to 0 keeps the remaining waits
  // from getting a negative value.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int64_t pid : pids) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    WaitProcessIdEnd(pid, static_cast<int>(std::max<int64_t>(left, 0)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TAdditionalJob

std::unique_ptr<TAdditionalJob> TAdditionalJob::Clone() const {
  // The factory returns null for a type it does not know, so a new job class has to be added there
  // before it can be cloned.
  std::unique_ptr<TAdditionalJob> copy = NewAdditionalJob(JobType());
  copy->Assign(*this);
  return copy;
}

// Copies the settings and the stop flag, so a copy of a stopped job is stopped too. What belongs
// to a run, such as the process list or the current profile, is not carried over; a new setting
// must be added here or clones lose it.
void TAdditionalJob::Assign(const TAdditionalJob& source) {
  ExeName = source.ExeName;
  Param = source.Param;
  WorkingDir = source.WorkingDir;
  Timeout = source.Timeout;
  TimeoutAction = source.TimeoutAction;
  Wait = source.Wait;
  Hide = source.Hide;
  CustomDesc = source.CustomDesc;
  Enabled = source.Enabled;
  Moment = source.Moment;
  Stopped = source.Stopped.load();
}

std::string TAdditionalJob::WaitDesc() const {
  // The time-out plays no part without Wait, so the description leaves it out.
  if (!Wait) return std::string();
  std::string text = ResFormat("TimeoutSec", {Timeout});
  if (TimeoutAction == taKill) text += ResText("TimeoutKill");
  return text;
}

std::string TAdditionalJob::ExpandJobText(const std::string& text, const IJobHost& host) {
  // Run-time values go in last: a file name that happens to hold "%...%"
  // must reach the program as it is.
  std::string result = ExpandMacros(text, NowLocal());
  for (const auto& [macro, value] : host.RuntimeInfo()) result = ReplaceText(result, macro, value);
  return result;
}

// ---------------------------------------------------------------------------
// TJobRunProgram

std::string TJobRunProgram::DefaultDesc() const {
  std::string text = ResFormat("RunProgram", {ExtractFileName(ExeName)});
  if (!Param.empty()) text += ResFormat("Param", {Param});
  if (Hide) text += ResText("RunHide");
  return text + WaitDesc();
}

std::vector<std::string> TJobRunProgram::BuildArgv(const IJobHost& host) {
  // A value already in ActualParam wins over Param. It is handed on unexpanded together with the
  // run-time values, whereas the program name is expanded here.
  if (ActualParam.empty()) ActualParam = Param;
  // The run-program post action starts its program by the same rules.
  return ProgramArguments(ExpandJobText(ExeName, host), ActualParam, host.RuntimeInfo(),
                          NowLocal());
}

void TJobRunProgram::Execute(IJobHost& host) {
  TSpawnOptions options;
  options.hide = Hide;
  // A bare program name is found the way a command line would find it.
  options.search_path = true;
  if (!WorkingDir.empty()) options.working_dir = ExpandJobText(WorkingDir, host);
  TProcess process;
  // Start returns 0 or a system error code, and only a failed start is reported; how the program
  // ends later is not looked at.
  const int err = process.Start(BuildArgv(host), options);
  if (err != 0) {
    host.AddError(ResFormat("ActionFailed", {Desc(), SysErrorMessage(err)}));
    return;
  }
  if (!Wait) {
    // Lets go of the process so that it can run on after this job and its local TProcess are gone.
    process.Detach();
    return;
  }
  // Any outcome other than a time-out finishes the job. After a time-out the program is either
  // killed and waited for, or left running on its own.
  if (process.Wait(SecondsToMs(Timeout)) != TWaitResult::TimedOut) return;
  if (TimeoutAction == taKill) {
    process.Kill();
    process.Wait(-1);
  } else {
    process.Detach();
  }
}

// ---------------------------------------------------------------------------
// TJobCloseApp

std::string TJobCloseApp::DefaultDesc() const {
  return ResText("CloseApp") + " \"" + ExeName + "\"" + WaitDesc();
}

void TJobCloseApp::Execute(IJobHost& host) {
  // The list is a member, so process IDs from an earlier run must go first; they may belong to
  // other programs by now.
  FProcessIDS.clear();
  // Names match other users' programs and our own runner as well; neither
  // is ours to close.
  const TProcessId self = CurrentProcessId();
  const TProcessId parent = ParentProcessId();
  for (const auto& part : SplitString(ExpandJobText(ExeName, host), ";")) {
    const std::string name = Trim(part);
    if (name.empty()) continue;
    // Names written for Windows ("notepad.exe") name programs that carry
    // no extension here.
    TStringList variants{name};
    if (EndsText(".exe", name)) variants.push_back(name.substr(0, name.size() - 4));
    for (const auto& variant : variants) {
      for (TProcessId pid : FindProcessesByName(variant)) {
        if (pid == self || pid == parent || !IsOwnUserProcess(pid)) continue;
        // The same process can turn up under several names: "notepad.exe;notepad" looks for
        // "notepad" twice.
        if (std::find(FProcessIDS.begin(), FProcessIDS.end(), pid) != FProcessIDS.end()) continue;
        // Leaves only the innermost loop, but with the list full the searches that follow cannot
        // add anything either.
        if (FProcessIDS.size() >= kMaxProcesses) break;
        FProcessIDS.push_back(pid);
      }
    }
  }
  // Nothing running under these names counts as done, not as an error.
  if (FProcessIDS.empty()) return;

  // First the polite request, then the same request once more for programs
  // that ask before they quit.
  for (int round = 0; round < 2 && AnyAlive(FProcessIDS); ++round) {
    for (int64_t pid : FProcessIDS)
      if (ProcessAlive(pid)) TerminateProcessId(pid);
    WaitAllEnd(FProcessIDS, kGraceMs);
  }
  // Starts after the grace rounds and gives each process its own full time-out, one after the
  // other: three that refuse to end with a Timeout of 10 can take 30 seconds. Killing happens only
  // in here, so without Wait the taKill setting has no effect.
  if (Wait && AnyAlive(FProcessIDS)) {
    for (int64_t pid : FProcessIDS) {
      if (WaitProcessIdEnd(pid, SecondsToMs(Timeout)) || TimeoutAction != taKill) continue;
      KillProcessId(pid);
      WaitProcessIdEnd(pid, kGraceMs);
    }
  }
  if (AnyAlive(FProcessIDS)) host.AddError(ResFormat("UnableCloseAllProcess", {Desc()}));
}

// ---------------------------------------------------------------------------
// TJobRunProfile

std::string TJobRunProfile::DefaultDesc() const {
  return ResFormat("RunTasks", {ExeName});
}

TProfile* TJobRunProfile::CurrentProfile() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FCurrentProfile;
}

void TJobRunProfile::Execute(IJobHost& host) {
  // A preview must not start real profiles.
  if (host.IsPreview()) return;
  std::vector<TProfile*> found;
  for (const auto& part : SplitString(ExeName, ";")) {
    const std::string name = Trim(part);
    if (name.empty()) continue;
    // Names are resolved before the first profile runs. A missing one is reported and the others
    // still run, in the order given; a name listed twice runs twice.
    if (TProfile* profile = host.FindProfile(name))
      found.push_back(profile);
    else
      host.AddError(ResFormat("JobProfileNotFound", {Desc(), name}));
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FHost = &host;
  }
  for (TProfile* profile : found) {
    if (Stopped || host.Cancelled()) break;
    {
      // The lock covers only the assignment. Holding it during RunProfile would block Stop until
      // the profile had finished.
      std::lock_guard<std::mutex> lock(FLock);
      FCurrentProfile = profile;
    }
    std::string error;
    if (!host.RunProfile(*profile, error))
      host.AddError(ResFormat("ActionFailed", {Desc(), error}));
  }
  // From here on Stop no longer reaches the host, which need not outlive this call.
  // FCurrentProfile is left set, so CurrentProfile still names the last profile started.
  std::lock_guard<std::mutex> lock(FLock);
  FHost = nullptr;
}

void TJobRunProfile::Stop() {
  // The flag is set before the lock is taken and keeps Execute from going on to the next profile;
  // the call below ends the one in progress. StopProfile runs under FLock, so it must not call
  // back into CurrentProfile or Stop of this job.
  Stopped = true;
  std::lock_guard<std::mutex> lock(FLock);
  if (FHost && FCurrentProfile) FHost->StopProfile(*FCurrentProfile);
}

// ---------------------------------------------------------------------------

std::unique_ptr<TAdditionalJob> NewAdditionalJob(int32_t type) {
  switch (type) {
    case jtRunProgram:
      return std::make_unique<TJobRunProgram>();
    case jtCloseApp:
      return std::make_unique<TJobCloseApp>();
    case jtRunProfile:
      return std::make_unique<TJobRunProfile>();
    default:
      return nullptr;
  }
}

// One table drives both loading and saving, so a key added here is read and written alike. The
// defaults apply to keys a stored job lacks; a job without "Enabled", for instance, is active.
const std::vector<TSettingRow<TAdditionalJob>>& AdditionalJobSettingRows() {
  using J = TAdditionalJob;
  static const std::vector<TSettingRow<J>> rows = {
      // The type picks the class, so it is read before the job exists.
      OtherSettingRow<J>(
          kTypeKey, [](TIniFileEx&, const std::string&, const std::string&, J&) {},
          [](TIniFileEx& ini, const std::string& s, const std::string& k, const J& job) {
            ini.WriteInteger(s, k, job.JobType());
            return true;
          }),
      TW_SETTING_RANGE(J, kMomentKey, Moment, jmBeforeProfileStarts, jmAfterFileDownloaded),
      TW_SETTING_BOOL(J, "Enabled", Enabled, true),
      TW_SETTING_TEXT(J, "Desc", CustomDesc, ""),
      TW_SETTING_TEXT(J, "ExeName", ExeName, ""),
      TW_SETTING_TEXT(J, "Param", Param, ""),
      TW_SETTING_TEXT(J, "WorkingDir", WorkingDir, ""),
      TW_SETTING_INT(J, "Timeout", Timeout, 0),
      TW_SETTING_RANGE(J, "TimeoutAction", TimeoutAction, taIgnore, taKill),
      TW_SETTING_BOOL(J, "Wait", Wait, false),
      TW_SETTING_BOOL(J, "Hide", Hide, false),
  };
  return rows;
}

TAdditionalJobs LoadAdditionalJobs(TIniFileEx& ini, const std::string& s) {
  TAdditionalJobs jobs;
  // Numbers start at 1 and the first one without a type key ends the list: with jobs 1, 2 and 4
  // stored, job 4 is not read.
  for (size_t n = 1; ini.ValueExists(s, JobKey(n, kTypeKey)); ++n) {
    const int32_t type = ini.ReadInteger(s, JobKey(n, kTypeKey), -1);
    const int32_t moment = ini.ReadInteger(s, JobKey(n, kMomentKey), jmBeforeProfileStarts);
    std::unique_ptr<TAdditionalJob> job = NewAdditionalJob(type);
    // A job of unknown type or with a moment out of range is dropped whole and logged, and the
    // count goes on to the next number.
    if (!job || moment < jmBeforeProfileStarts || moment > jmAfterFileDownloaded) {
      DebugLog("Profile " + s + ": job " + std::to_string(n) + " of type " + IntToStr(type) +
               " at moment " + IntToStr(moment) + " skipped");
      continue;
    }
    LoadSettingRows(AdditionalJobSettingRows(), ini, s, *job, JobKey(n, ""));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

void SaveAdditionalJobs(TIniFileEx& ini, const std::string& s, const TAdditionalJobs& jobs) {
  // Old keys go first, because a list cut from three jobs to two would otherwise leave the third
  // behind for the next load. The jobs are then numbered from 1 without gaps, as the loader
  // requires.
  ini.DeleteKeys(s, kKeyPrefix);
  size_t n = 0;
  for (const auto& job : jobs)
    SaveSettingRows(AdditionalJobSettingRows(), ini, s, *job, JobKey(++n, ""));
}

}  // namespace tw
