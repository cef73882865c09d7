#pragma once
// Additional jobs: extra steps a profile takes at chosen moments of its run
// (run a program, close running applications, run other profiles). The
// settings live here with the profile; what a job needs from the run that
// executes it comes through IJobHost, so the jobs do not depend on the
// engine.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/post_actions.h"
#include "core/str_utils.h"

namespace tw {

class TIniFileEx;
class TProfile;
template <typename Owner>
struct TSettingRow;

enum TAdditionalJobType : int32_t { jtRunProgram = 0, jtCloseApp = 1, jtRunProfile = 2 };

enum TTimeoutAction : int32_t { taIgnore = 0, taKill = 1 };

// The moments a job can be attached to, numbered in the order the settings
// dialog offers them.
enum TJobMoment : int32_t {
  jmBeforeProfileStarts = 0,
  jmAfterProfileCompletes = 1,
  jmBeforeFileUploading = 2,
  jmAfterFileUploaded = 3,
  jmBeforeFileDownloading = 4,
  jmAfterFileDownloaded = 5,
};

// What a job needs from the run of the profile it belongs to (the main
// profile). Calls may come from any thread of that run.
class IJobHost {
 public:
  virtual ~IJobHost() = default;
  // One more line for the main profile's log errors.
  virtual void AddError(const std::string& text) = 0;
  virtual bool IsPreview() const = 0;
  // The main run was asked to stop: jobs that start further work give up.
  virtual bool Cancelled() const = 0;
  // A configured profile by name, identifier or number; nullptr when none.
  virtual TProfile* FindProfile(const std::string& name) = 0;
  // Runs the profile once and returns when that run has ended. False with
  // the reason when it could not be started.
  virtual bool RunProfile(TProfile& profile, std::string& error) = 0;
  // Asks a running profile to stop; nothing when it is not running.
  virtual void StopProfile(TProfile& profile) = 0;
  // Values known only at this moment ("%FILEPATH%" for per-file moments);
  // empty when the moment has none.
  virtual TRuntimeInfo RuntimeInfo() const { return {}; }
};

class TAdditionalJob {
 public:
  TAdditionalJob() = default;
  virtual ~TAdditionalJob() = default;
  TAdditionalJob(const TAdditionalJob&) = delete;
  TAdditionalJob& operator=(const TAdditionalJob&) = delete;

  virtual TAdditionalJobType JobType() const = 0;
  virtual std::string DefaultDesc() const = 0;
  // Failures never stop the main run; they become error lines of its log.
  virtual void Execute(IJobHost& host) = 0;
  std::unique_ptr<TAdditionalJob> Clone() const;
  // May be called from another thread while Execute runs.
  virtual void Stop() { Stopped = true; }

  // The user's own description when there is one.
  std::string Desc() const { return CustomDesc.empty() ? DefaultDesc() : CustomDesc; }
  // Every setting except ActualParam.
  void Assign(const TAdditionalJob& source);

  // Run program: the program's path. Close applications: executable names
  // separated by ";". Run profiles: profile names separated by ";".
  std::string ExeName;
  std::string Param;
  // Arguments for the next start; empty means Param.
  std::string ActualParam;
  std::string WorkingDir;
  int32_t Timeout = 0;  // seconds
  TTimeoutAction TimeoutAction = taIgnore;
  bool Wait = false;
  bool Hide = false;
  std::string CustomDesc;
  bool Enabled = true;
  TJobMoment Moment = jmBeforeProfileStarts;
  std::atomic<bool> Stopped{false};

 protected:
  // ", wait up to n seconds, then terminate it" when Wait is set.
  std::string WaitDesc() const;
  // The text with the date, time and environment macros of this moment and
  // the host's run-time values replaced.
  static std::string ExpandJobText(const std::string& text, const IJobHost& host);
};

class TJobRunProgram : public TAdditionalJob {
 public:
  TAdditionalJobType JobType() const override { return jtRunProgram; }
  std::string DefaultDesc() const override;
  void Execute(IJobHost& host) override;

  // The program and its arguments as started: the arguments are split into
  // words before any macro is replaced, so a replaced value (a file name)
  // always stays one argument.
  std::vector<std::string> BuildArgv(const IJobHost& host);
};

class TJobCloseApp : public TAdditionalJob {
 public:
  TAdditionalJobType JobType() const override { return jtCloseApp; }
  std::string DefaultDesc() const override;
  void Execute(IJobHost& host) override;

  // Pause after each request to end, so that a program that ends on it is
  // not reported as still running.
  static constexpr int kGraceMs = 1000;
  static constexpr size_t kMaxProcesses = 1000;

 private:
  std::vector<int64_t> FProcessIDS;
};

class TJobRunProfile : public TAdditionalJob {
 public:
  TAdditionalJobType JobType() const override { return jtRunProfile; }
  std::string DefaultDesc() const override;
  void Execute(IJobHost& host) override;
  void Stop() override;

  TProfile* CurrentProfile() const;

 private:
  mutable std::mutex FLock;
  TProfile* FCurrentProfile = nullptr;  // not owned
  IJobHost* FHost = nullptr;            // set while Execute runs
};

// A new job of the given type number (Enabled); nullptr for an unknown one.
std::unique_ptr<TAdditionalJob> NewAdditionalJob(int32_t type);

using TAdditionalJobs = std::vector<std::unique_ptr<TAdditionalJob>>;

// The jobs stored in a profile's section: "AdditionalJobCount" and, for
// n = 1 .. count, "AdditionalJob<n>Type", "...Moment" and one key per
// setting. Entries of an unknown type are skipped.
TAdditionalJobs LoadAdditionalJobs(TIniFileEx& ini, const std::string& section);
// Replaces every stored job key, so keys of removed jobs do not stay.
void SaveAdditionalJobs(TIniFileEx& ini, const std::string& section, const TAdditionalJobs& jobs);
// The keys of one job, after "AdditionalJob<n>", in the order they are
// written (see core/settings_table.h).
const std::vector<TSettingRow<TAdditionalJob>>& AdditionalJobSettingRows();

}  // namespace tw
