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

// A further profile on the main profile's server; its folder pair joins a
// scratch folder with a fresh server folder, both named after it.
struct OtherProfile {
  std::unique_ptr<TProfile> profile;
  std::string local;      // trailing "/"
  std::string remote_fs;  // trailing "/"
};

OtherProfile AddProfile(RunnerSetup& setup, const std::string& id, const std::string& name) {
  OtherProfile o;
  const std::string root =
      setup.remote_fs.substr(0, setup.remote_fs.size() - setup.profile->Name.size() - 1);
  o.remote_fs = root + name + "/";
  fs::remove_all(o.remote_fs);
  fs::create_directories(o.remote_fs);
  chmod(o.remote_fs.c_str(), 0777);
  o.local = setup.scratch.path() + name + "/";
  fs::create_directories(o.local);
  o.profile = std::make_unique<TProfile>(TConfig::GetInstance()->Profiles());
  o.profile->ID = id;
  o.profile->Name = name;
  o.profile->FTPSite = setup.profile->FTPSite;
  o.profile->Folders->Add(o.local.substr(0, o.local.size() - 1), "/" + name);
  return o;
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
  OtherProfile second = AddProfile(setup, "5302", "JobsSecond");
  setup.env.Put(second.local, "second.txt", "from the second profile");
  ASSERT_TRUE(second.profile->Save());

  setup.env.PutLocal("a.txt", "alpha");
  EXPECT_EQ(RunRunner(main.ID, 3), 0);

  EXPECT_EQ(ReadTree(setup.remote_fs),
            (Tree{{"a.txt", "alpha"}, {"made before.txt", "made by a job"}}));
  EXPECT_FALSE(fs::exists(setup.local + "disabled.txt"));
  EXPECT_EQ(ReadAll(after_file), "done");
  EXPECT_EQ(ReadTree(second.remote_fs), (Tree{{"second.txt", "from the second profile"}}));

  const std::string log = ReadRunLog(setup);
  EXPECT_NE(log.find("could not be started: No such file or directory"), std::string::npos) << log;
  EXPECT_NE(log.find("found no profile named \"No Such Profile\""), std::string::npos) << log;
  fs::remove_all(second.remote_fs);
}

// Per-file moments: each job gets the file's local path as one argument and
// runs while the file is where that path says.
TEST(RunnelJobs, FileJobsSeeEachTransferredFile) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "JobsFiles", "5305");
  TProfile& main = *setup.profile;
  main.SyncMethod.Value = smvBiSync;
  main.PostDelLocal->Enabled = false;

  // Appends the moment, the path and whether the file is there.
  const std::string recorder = setup.scratch.file("record");
  const std::string record = setup.scratch.file("record.txt");
  WriteAll(recorder,
           "#!/bin/sh\nif [ -f \"$2\" ]; then t=there; else t=missing; fi\n"
           "printf '%s %s %s\\n' \"$1\" \"$2\" $t >> '" +
               record + "'\n");
  fs::permissions(recorder, fs::perms::owner_all);
  const struct {
    TJobMoment moment;
    const char* name;
  } moments[] = {{jmBeforeFileUploading, "before-up"},
                 {jmAfterFileUploaded, "after-up"},
                 {jmBeforeFileDownloading, "before-down"},
                 {jmAfterFileDownloaded, "after-down"}};
  for (const auto& m : moments)
    main.AdditionalJobs.push_back(Job(jtRunProgram, m.moment, [&](auto& j) {
      j.ExeName = recorder;
      j.Param = std::string(m.name) + " %FILEPATH%";
    }));
  ASSERT_TRUE(setup.Save());
  setup.env.PutLocal("up; $(x).txt", "u");
  setup.env.PutRemote("down.txt", "d");

  EXPECT_EQ(RunRunner(main.ID, 3), 0);
  const std::string got = ReadAll(record);
  for (const std::string& line : {"before-up " + setup.local + "up; $(x).txt there\n",
                                  "after-up " + setup.local + "up; $(x).txt there\n",
                                  "before-down " + setup.local + "down.txt missing\n",
                                  "after-down " + setup.local + "down.txt there\n"})
    EXPECT_NE(got.find(line), std::string::npos) << "missing: " << line << "got:\n" << got;
}

// A stop request for the main run reaches the profile its job is running.
TEST(RunnelJobs, StopRequestStopsTheProfileAJobRuns) {
  RunnerSetup setup;
  TW_INIT_RUNNER(setup, Proto::kFtp, "JobsStop", "5303");
  TProfile& main = *setup.profile;
  main.AdditionalJobs.push_back(
      Job(jtRunProfile, jmBeforeProfileStarts, [](auto& j) { j.ExeName = "JobsSlow"; }));
  ASSERT_TRUE(setup.Save());

  OtherProfile slow = AddProfile(setup, "5304", "JobsSlow");
  setup.env.Put(slow.local, "big.bin", std::string(16 << 20, 's'));
  slow.profile->TransferLimit = 2048;  // KB/s: eight seconds for the file
  ASSERT_TRUE(slow.profile->Save());

  const pid_t pid = StartRunner(main.ID, 3);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string buffer = slow.remote_fs + "big.bin.tidewell_buffer";
  while (!(fs::exists(buffer) && fs::file_size(buffer) > (256u << 10)) &&
         std::chrono::steady_clock::now() < until)
    usleep(50000);
  ASSERT_TRUE(fs::exists(buffer)) << "the job did not start the second profile";
  WriteAll(TConfig::GetInstance()->ConfigFolder() + main.ID + "_STOP", "");
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitRunner(pid), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6));
  EXPECT_FALSE(fs::exists(slow.remote_fs + "big.bin")) << "the second profile was not stopped";
  fs::remove_all(slow.remote_fs);
}

}  // namespace
}  // namespace tw::test
