// A whole run with additional jobs on the loopback FTP server: jobs before
// the run change what it synchronises, jobs after it see it done, and a job
// runs a second profile in a runner of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "apps/runner_harness.h"
#include "core/additional_job.h"
#include "core/ini_file.h"
#include "core/str_utils.h"

namespace tw::test {
namespace {

std::unique_ptr<TAdditionalJob> Job(TAdditionalJobType type, TJobMoment moment,
                                    const std::function<void(TAdditionalJob&)>& setup) {
  auto job = NewAdditionalJob(type);
  job->Moment = moment;
  job->Wait = true;
  job->Timeout = 20;
  setup(*job);
  return job;
}

std::string LogText(const TProfile& profile) {
  TIniFileEx ini(profile.ProfileFileName());
  const std::string path = ini.ReadString(profile.ID, "CurrentLogPath", "");
  return path.empty() ? std::string() : DecodeTextFile(ReadAll(path));
}

TEST(RunnelJobs, JobsRunBeforeAndAfterTheRunAndStartOtherProfiles) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "JobsMain", "5301");
  TProfile& main = *setup.profile;
  main.SyncMethod.Value = smvUpdateRemote;

  // Writes its second argument into the file named by the first.
  const std::string writer = setup.scratch.file("write-file");
  WriteAll(writer, "#!/bin/sh\nprintf '%s' \"$2\" > \"$1\"\n");
  fs::permissions(writer, fs::perms::owner_all);
  const std::string after_file = setup.scratch.file("after.txt");

  auto& jobs = main.AdditionalJobs;
  jobs.push_back(Job(jtRunProgram, jmBeforeProfileStarts, [&](auto& j) {
    j.ExeName = writer;
    j.Param = "\"" + setup.local + "made before.txt\" \"made by a job\"";
  }));
  jobs.push_back(Job(jtRunProgram, jmBeforeProfileStarts, [&](auto& j) {
    j.ExeName = writer;
    j.Param = "\"" + setup.local + "disabled.txt\" x";
    j.Enabled = false;
  }));
  // Its error line must survive the scan that follows.
  jobs.push_back(Job(jtRunProgram, jmBeforeProfileStarts,
                     [&](auto& j) { j.ExeName = setup.scratch.file("no-such-program"); }));
  jobs.push_back(Job(jtRunProgram, jmAfterProfileCompletes, [&](auto& j) {
    j.ExeName = writer;
    j.Param = "\"" + after_file + "\" done";
  }));
  // The profile itself is running, so its own name starts a runner that
  // ends at once instead of waiting for this one.
  jobs.push_back(Job(jtRunProfile, jmAfterProfileCompletes,
                     [&](auto& j) { j.ExeName = "JobsMain;JobsSecond;No Such Profile"; }));
  ASSERT_TRUE(setup.Save());

  // A second profile on the same server with a folder pair of its own.
  const std::string root =
      setup.remote_fs.substr(0, setup.remote_fs.size() - std::string("JobsMain/").size());
  const std::string second_remote = root + "JobsSecond/";
  fs::remove_all(second_remote);
  fs::create_directories(second_remote);
  chmod(second_remote.c_str(), 0777);
  const std::string second_local = setup.scratch.path() + "local2/";
  fs::create_directories(second_local);
  setup.env.Put(second_local, "second.txt", "from the second profile");
  TProfile second(TConfig::GetInstance()->Profiles());
  second.ID = "5302";
  second.Name = "JobsSecond";
  second.FTPSite = main.FTPSite;
  second.Folders->Add(second_local.substr(0, second_local.size() - 1), "/JobsSecond");
  ASSERT_TRUE(second.Save());

  setup.env.PutLocal("a.txt", "alpha");
  EXPECT_EQ(RunRunner(main.ID, 3), 0);

  EXPECT_EQ(ReadTree(setup.remote_fs),
            (Tree{{"a.txt", "alpha"}, {"made before.txt", "made by a job"}}));
  EXPECT_FALSE(fs::exists(setup.local + "disabled.txt"));
  EXPECT_EQ(ReadAll(after_file), "done");
  EXPECT_EQ(ReadTree(second_remote), (Tree{{"second.txt", "from the second profile"}}));

  const std::string log = LogText(main);
  EXPECT_NE(log.find("could not be started: No such file or directory"), std::string::npos) << log;
  EXPECT_NE(log.find("found no profile named \"No Such Profile\""), std::string::npos) << log;
  fs::remove_all(second_remote);
}

// A stop request for the main run reaches the profile its job is running.
TEST(RunnelJobs, StopRequestStopsTheProfileAJobRuns) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "JobsStop", "5303");
  TProfile& main = *setup.profile;
  main.AdditionalJobs.push_back(
      Job(jtRunProfile, jmBeforeProfileStarts, [](auto& j) { j.ExeName = "JobsSlow"; }));
  ASSERT_TRUE(setup.Save());

  const std::string root =
      setup.remote_fs.substr(0, setup.remote_fs.size() - std::string("JobsStop/").size());
  const std::string slow_remote = root + "JobsSlow/";
  fs::remove_all(slow_remote);
  fs::create_directories(slow_remote);
  chmod(slow_remote.c_str(), 0777);
  const std::string slow_local = setup.scratch.path() + "slow/";
  setup.env.Put(slow_local, "big.bin", std::string(16 << 20, 's'));
  TProfile slow(TConfig::GetInstance()->Profiles());
  slow.ID = "5304";
  slow.Name = "JobsSlow";
  slow.FTPSite = main.FTPSite;
  slow.TransferLimit = 2048;  // KB/s: eight seconds for the file
  slow.Folders->Add(slow_local.substr(0, slow_local.size() - 1), "/JobsSlow");
  ASSERT_TRUE(slow.Save());

  const pid_t pid = StartRunner(main.ID, 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string buffer = slow_remote + "big.bin.tidewell_buffer";
  while (!(fs::exists(buffer) && fs::file_size(buffer) > (256u << 10)) &&
         std::chrono::steady_clock::now() < until)
    usleep(50000);
  ASSERT_TRUE(fs::exists(buffer)) << "the job did not start the second profile";
  WriteAll(TConfig::GetInstance()->ConfigFolder() + main.ID + "_STOP", "");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitRunner(pid), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(slow_remote + "big.bin")) << "the second profile was not stopped";
  fs::remove_all(slow_remote);
}

}  // namespace
}  // namespace tw::test
