#pragma once
// Runs a profile's additional jobs for one moment of its run: the run gives
// them its log for error lines, its kind and its cancellation; the runner
// starts other profiles.
#include <string>

#include "core/additional_job.h"

namespace tw {

class TRunHost;

class TJobHost : public IJobHost {
 public:
  // runtime_info: the values of a per-file moment ("%FILEPATH%").
  explicit TJobHost(TRunHost& run, TRuntimeInfo runtime_info = {});

  void AddError(const std::string& text) override;
  bool IsPreview() const override;
  // The run was cancelled, or a stop was requested that the run has not
  // seen yet (its watcher does not run while a job holds its thread).
  bool Cancelled() const override;
  TProfile* FindProfile(const std::string& name) override;
  bool RunProfile(TProfile& profile, std::string& error) override;
  void StopProfile(TProfile& profile) override;
  TRuntimeInfo RuntimeInfo() const override { return runtime_info_; }

  // How often a running profile is checked, and how long it gets to end
  // after a stop request before it is told again by signal.
  static constexpr int kPollMs = 200;
  static constexpr int kStopGraceMs = 30000;

 private:
  TRunHost& run_;
  TRuntimeInfo runtime_info_;
};

// Executes the enabled jobs of the run's profile attached to the moment, in
// their order. Runs that are previews execute none. Workers call it for the
// per-file moments with the file's path; one job runs at a time, since a
// job's objects are shared by the workers.
void RunAdditionalJobs(TRunHost& run, TJobMoment moment, const TRuntimeInfo& runtime_info = {});
// Whether the profile has an enabled job at the moment (cheap, for the
// per-file moments).
bool HasAdditionalJobs(const TProfile& profile, TJobMoment moment);
// The per-file runtime values of a file's path.
TRuntimeInfo FileJobInfo(const std::string& path);

}  // namespace tw
