#include "engine/job_host.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/config.h"
#include "core/debug.h"
#include "core/profile.h"
#include "engine/run_host.h"
#include "engine/runner_launch.h"

namespace tw {

TJobHost::TJobHost(TRunHost& run, TRuntimeInfo runtime_info)
    : run_(run), runtime_info_(std::move(runtime_info)) {}

void TJobHost::AddError(const std::string& text) {
  run_.LogError(text);
}

bool TJobHost::IsPreview() const {
  return run_.Kind() == rtPreview;
}

bool TJobHost::Cancelled() const {
  return run_.StopRequested();
}

TProfile* TJobHost::FindProfile(const std::string& name) {
  TProfiles* profiles = TConfig::GetInstance()->Profiles();
  return profiles ? profiles->Find(name) : nullptr;
}

bool TJobHost::RunProfile(TProfile& profile, std::string& error) {
  // A command-line run keeps its kind, so the e-mail rules for such runs
  // apply to the profiles it starts as well.
  const TRunningType type = run_.Kind() == rtCommandLine ? rtCommandLine : rtRun;
  TProcess process;
  if (!StartRunner(profile, type, process, &error)) return false;
  using Clock = std::chrono::steady_clock;
  bool stop_requested = false;
  bool terminated = false;
  Clock::time_point since;
  while (process.Wait(kPollMs) == TWaitResult::TimedOut) {
    if (!Cancelled()) continue;
    if (!stop_requested) {
      // The request only takes once the runner holds the profile.
      stop_requested = RequestStop(profile);
      since = Clock::now();
      continue;
    }
    if (Clock::now() - since < std::chrono::milliseconds(kStopGraceMs)) continue;
    // A runner that ignores the request is stopped by signal: the first
    // one cancels it, a second one ends it.
    if (!terminated) {
      process.Terminate();
      terminated = true;
    } else {
      process.Kill();
    }
    since = Clock::now();
  }
  if (process.ExitCode() != 0)
    DebugLog("Job runner of profile " + profile.Name + " ended with " +
             std::to_string(process.ExitCode()));
  return true;
}

void TJobHost::StopProfile(TProfile& profile) {
  RequestStop(profile);
}

bool HasAdditionalJobs(const TProfile& profile, TJobMoment moment) {
  for (const auto& job : profile.AdditionalJobs)
    if (job->Enabled && job->Moment == moment) return true;
  return false;
}

TRuntimeInfo FileJobInfo(const std::string& path) {
  return {{"%FILEPATH%", path}};
}

void RunAdditionalJobs(TRunHost& run, TJobMoment moment, const TRuntimeInfo& runtime_info) {
  if (run.Kind() == rtPreview || !HasAdditionalJobs(run.Profile(), moment)) return;
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  TJobHost host(run, runtime_info);
  for (const auto& job : run.Profile().AdditionalJobs) {
    if (!job->Enabled || job->Moment != moment) continue;
    DebugLog("Job: " + job->Desc());
    job->Execute(host);
  }
}

}  // namespace tw
