/*
 * Tests the jobs attached to a profile, which run a program, close applications or run other
 * profiles, from three sides: the model, storage in ini sections, and execution. Execution tests
 * pass a FakeHost to Execute and then compare the errors, starts and stops it recorded. Storage
 * tests write through a scratch config folder and drop the TConfig singleton before and after, so
 * no state carries over between them. Program tests start real processes from copies with unusual
 * names, so that a search by name finds those copies and not the machine's own programs.
 */
#include "core/additional_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "core/config.h"
#include "core/ini_file.h"
#include "core/profile.h"
#include "core/res.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/settings_rows.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The run a job belongs to, recorded instead of carried out.
class FakeHost : public IJobHost {
 public:
  void AddError(const std::string& text) override { errors.push_back(text); }
  bool IsPreview() const override { return preview; }
  bool Cancelled() const override { return cancelled; }
  // An unregistered name gives null, which is how a test makes a profile "missing". The pointers
  // are borrowed, so the profiles must live as long as the host is used.
  TProfile* FindProfile(const std::string& name) override {
    auto it = profiles.find(name);
    return it == profiles.end() ? nullptr : it->second;
  }
  // The start is recorded before the hook and before the failure check, so a profile that fails to
  // start still appears in started.
  bool RunProfile(TProfile& profile, std::string& error) override {
    started.push_back(profile.Name);
    // The hook fires while the job is in the middle of its list, which lets a test call Stop or
    // set cancelled at exactly that moment.
    if (on_run) on_run(profile);
    if (profile.Name == fail_name) {
      error = "cannot start";
      return false;
    }
    return true;
  }
  void StopProfile(TProfile& profile) override { stopped.push_back(profile.Name); }
  TRuntimeInfo RuntimeInfo() const override { return runtime; }

  TStringList errors, started, stopped;
  bool preview = false;
  bool cancelled = false;
  std::map<std::string, TProfile*> profiles;
  std::function<void(TProfile&)> on_run;
  std::string fail_name;
  // Keys carry their percent signs, as in "%FILEPATH%", and the values replace them in the job's
  // parameters.
  TRuntimeInfo runtime;
};

// Builds a job through the factory and lets the caller fill it before ownership passes on. The
// factory's result is dereferenced unchecked, so the type must be one it knows; for others it
// returns null.
std::unique_ptr<TAdditionalJob> Job(TAdditionalJobType type,
                                    const std::function<void(TAdditionalJob&)>& setup) {
  auto job = NewAdditionalJob(type);
  setup(*job);
  return job;
}

TEST(AdditionalJobDesc, DefaultTextsFollowSettingsAndCustomTextWins) {
  struct Case {
    const char* name;
    std::unique_ptr<TAdditionalJob> job;
    const char* expected;
  };
  Case cases[] = {
      {"program alone", Job(jtRunProgram, [](auto& j) { j.ExeName = "/opt/tools/backup"; }),
       "Run backup"},
      {"program, every option",
       Job(jtRunProgram,
           [](auto& j) {
             j.ExeName = "/opt/tools/backup";
             j.Param = "-v";
             j.Hide = true;
             j.Wait = true;
             j.Timeout = 30;
             j.TimeoutAction = taKill;
           }),
       "Run backup, arguments: -v, hidden, wait up to 30 seconds, then terminate it"},
      // The time-out texts belong to waiting only.
      {"program, kill without wait",
       Job(jtRunProgram,
           [](auto& j) {
             j.ExeName = "backup";
             j.Timeout = 30;
             j.TimeoutAction = taKill;
           }),
       "Run backup"},
      {"close, wait and ignore",
       Job(jtCloseApp,
           [](auto& j) {
             // A close job shows its list as written, in quotes, while a program job shortens
             // "/opt/tools/backup" to "backup".
             j.ExeName = "notepad;word.exe";
             j.Wait = true;
             j.Timeout = 5;
           }),
       "Close \"notepad;word.exe\", wait up to 5 seconds"},
      {"run profiles", Job(jtRunProfile, [](auto& j) { j.ExeName = "Nightly;Backup"; }),
       "Run the profile(s) Nightly;Backup"},
      {"own description",
       Job(jtRunProfile,
           [](auto& j) {
             j.ExeName = "Nightly";
             j.CustomDesc = "Mine";
           }),
       "Mine"},
  };
  // Iterates by reference because a Case owns its job through a unique_ptr and cannot be copied.
  for (auto& c : cases) EXPECT_EQ(c.job->Desc(), c.expected) << c.name;
}

TEST(AdditionalJobModel, FactoryCloneAndAssign) {
  // Numbers outside the known types give null rather than some fallback job, so a caller has to
  // check the result before using it.
  EXPECT_EQ(NewAdditionalJob(3), nullptr);
  EXPECT_EQ(NewAdditionalJob(-1), nullptr);
  for (int32_t type : {jtRunProgram, jtCloseApp, jtRunProfile}) {
    auto job = NewAdditionalJob(type);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->JobType(), type);
    EXPECT_TRUE(job->Enabled);

    // The text fields get four different values, so a copy that mixed up two of them would fail as
    // well as one that forgot a field. Enabled starts as true and is therefore set to false.
    job->ExeName = "exe";
    job->Param = "p";
    job->ActualParam = "actual";
    job->WorkingDir = "/w";
    job->Timeout = 10;
    job->TimeoutAction = taKill;
    job->Wait = true;
    job->Hide = true;
    job->CustomDesc = "d";
    job->Enabled = false;
    job->Moment = jmAfterFileDownloaded;
    auto copy = job->Clone();
    EXPECT_EQ(copy->JobType(), type);
    EXPECT_EQ(copy->ExeName, "exe");
    EXPECT_EQ(copy->Param, "p");
    EXPECT_EQ(copy->ActualParam, "") << "the next start's arguments are not a setting";
    EXPECT_EQ(copy->WorkingDir, "/w");
    EXPECT_EQ(copy->Timeout, 10);
    EXPECT_EQ(copy->TimeoutAction, taKill);
    EXPECT_TRUE(copy->Wait);
    EXPECT_TRUE(copy->Hide);
    EXPECT_EQ(copy->CustomDesc, "d");
    EXPECT_FALSE(copy->Enabled);
    EXPECT_EQ(copy->Moment, jmAfterFileDownloaded);
  }
}

// The scratch folder is a member, so it exists before SetUp and outlives TearDown. The singleton
// is thus created and deleted while the folder it points to is in place.
class AdditionalJobStorage : public ::testing::Test {
 protected:
  void SetUp() override { TConfig::DeleteInstance(); }
  void TearDown() override { TConfig::DeleteInstance(); }
  test::ScopedConfigDir dir_;
};

TEST_F(AdditionalJobStorage, JobsRoundTripAfterTheOtherKeysAndLeaveNoStaleKeys) {
  TProfile p;
  // The ID names the ini section as well: the keys are read back below from section "5100".
  p.ID = "5100";
  p.Name = "Jobs";
  p.AdditionalJobs.push_back(Job(jtRunProgram, [](auto& j) {
    j.ExeName = "/usr/bin/backup tool";
    j.Param = "\"a b\" %YEAR4%";
    // The blanks at both ends belong to the value. A reader that trimmed them would return
    // "/tmp/x" and fail the comparison below.
    j.WorkingDir = " /tmp/x ";
    j.Timeout = 30;
    j.TimeoutAction = taKill;
    j.Wait = true;
    j.Hide = true;
    j.CustomDesc = "Backup";
    j.Moment = jmAfterProfileCompletes;
  }));
  p.AdditionalJobs.push_back(Job(jtCloseApp, [](auto& j) {
    j.ExeName = "notepad;word";
    j.Enabled = false;
    j.Moment = jmBeforeFileUploading;
  }));
  p.AdditionalJobs.push_back(Job(jtRunProfile, [](auto& j) {
    j.ExeName = "A;B";
    j.Moment = jmAfterFileDownloaded;
  }));
  ASSERT_TRUE(p.Save());

  TProfile q;
  q.ID = "5100";
  ASSERT_TRUE(q.Load());
  // An ASSERT, because the loop indexes both lists up to 3 and a shorter result would be read past
  // its end.
  ASSERT_EQ(q.AdditionalJobs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const TAdditionalJob& a = *p.AdditionalJobs[i];
    const TAdditionalJob& b = *q.AdditionalJobs[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(b.JobType(), a.JobType());
    EXPECT_EQ(b.Moment, a.Moment);
    EXPECT_EQ(b.Enabled, a.Enabled);
    EXPECT_EQ(b.CustomDesc, a.CustomDesc);
    EXPECT_EQ(b.ExeName, a.ExeName);
    EXPECT_EQ(b.Param, a.Param);
    EXPECT_EQ(b.WorkingDir, a.WorkingDir);
    EXPECT_EQ(b.Timeout, a.Timeout);
    EXPECT_EQ(b.TimeoutAction, a.TimeoutAction);
    EXPECT_EQ(b.Wait, a.Wait);
    EXPECT_EQ(b.Hide, a.Hide);
  }

  // The existing keys keep their order; the jobs come after them.
  TStringList keys = TIniFileEx(q.ProfileFileName()).ReadSection("5100");
  // The lambda holds keys by reference, so after keys is read again further down, the same lambda
  // searches the new list.
  auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k); };
  EXPECT_LT(pos("StopCodes"), pos("AdditionalJob1Type"));

  // Fewer jobs: the third one's keys must not come back.
  q.AdditionalJobs.resize(1);
  // Saves over a file that still holds three numbered jobs. Writing job 1 alone is not enough; the
  // keys of jobs 2 and 3 have to be removed too.
  ASSERT_TRUE(q.Save());
  TProfile r;
  r.ID = "5100";
  ASSERT_TRUE(r.Load());
  EXPECT_EQ(r.AdditionalJobs.size(), 1u);
  keys = TIniFileEx(q.ProfileFileName()).ReadSection("5100");
  EXPECT_EQ(pos("AdditionalJob3ExeName"), keys.end());
}

// Every row of the table, for a job of each type, through the same walk.
TEST_F(AdditionalJobStorage, EveryTableRowSurvivesSaveAndLoad) {
  const auto& rows = AdditionalJobSettingRows();
  TAdditionalJobs jobs;
  // Holds, for each job, the row values it had when newly made, at the same index as in jobs.
  std::vector<std::vector<TSettingValue>> fresh;
  for (int32_t type : {jtRunProgram, jtCloseApp, jtRunProfile}) {
    jobs.push_back(NewAdditionalJob(type));
    // Has to be taken before the next line changes the job. A row left at its fresh value would
    // look kept even if it had never been written.
    fresh.push_back(test::RowValues(rows, *jobs.back()));
    test::SetEveryRowAway(rows, fresh.back(), *jobs.back());
  }
  const std::string path = TConfig::GetInstance()->ConfigFolder() + "jobs.ini";
  {
    // The writer lives in its own block and is gone before the file is opened again, so the second
    // object has to read what reached the disk.
    TIniFileEx ini(path);
    SaveAdditionalJobs(ini, "5101", jobs);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError();
  }
  TIniFileEx ini(path);
  const TAdditionalJobs loaded = LoadAdditionalJobs(ini, "5101");
  ASSERT_EQ(loaded.size(), jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(loaded[i]->JobType(), jobs[i]->JobType());
    test::ExpectEveryRowKept(rows, fresh[i], test::RowValues(rows, *jobs[i]), *loaded[i]);
  }
}

TEST_F(AdditionalJobStorage, UnknownTypesAndMomentsAreSkippedAndTheRestLoads) {
  ForceDirectories(TConfig::GetInstance()->ProfilesFolder());
  // Job 1 has an unknown type and job 2 an unknown moment, so both are dropped whole. Job 3 must
  // still load although the numbers before it yielded nothing, and it then sits at index 0.
  test::WriteAll(TConfig::GetInstance()->ProfilesFolder() + "5200.profile",
                 "[5200]\r\nname=x\r\n"
                 "AdditionalJob1Type=7\r\nAdditionalJob1ExeName=future\r\n"
                 "AdditionalJob2Type=0\r\nAdditionalJob2Moment=9\r\n"
                 "AdditionalJob3Type=2\r\nAdditionalJob3ExeName=B\r\n"
                 "AdditionalJob3Moment=1\r\nAdditionalJob3TimeoutAction=5\r\n");
  TProfile p;
  p.ID = "5200";
  ASSERT_TRUE(p.Load());
  ASSERT_EQ(p.AdditionalJobs.size(), 1u);
  EXPECT_EQ(p.AdditionalJobs[0]->JobType(), jtRunProfile);
  EXPECT_EQ(p.AdditionalJobs[0]->ExeName, "B");
  EXPECT_EQ(p.AdditionalJobs[0]->Moment, jmAfterProfileCompletes);
  // An out-of-range time-out action costs only that setting: the stored 5 becomes taIgnore and the
  // job stays.
  EXPECT_EQ(p.AdditionalJobs[0]->TimeoutAction, taIgnore);
  // The text has no key for this, so a missing one has to count as enabled.
  EXPECT_TRUE(p.AdditionalJobs[0]->Enabled);
}

// ------------------------------------------------------------ execution

class AdditionalJobRun : public ::testing::Test {
 protected:
  // Ends whatever a test left running, also after an ASSERT cut it short, while the folder with
  // the copied programs still exists.
  void TearDown() override {
    for (auto& p : procs_) p->Kill();
  }
  // A copy of a system program under a name no other process has.
  std::string ProgramCopy(const std::string& from, const std::string& name) {
    const std::string to = dir_.file(name);
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_all);
    return to;
  }
  // The returned reference stays valid when later starts grow the list, because the vector holds
  // pointers and not the processes themselves. The check is an EXPECT since gtest's ASSERT macros
  // need a function returning void.
  TProcess& Start(const std::vector<std::string>& argv) {
    procs_.push_back(std::make_unique<TProcess>());
    EXPECT_EQ(procs_.back()->Start(argv), 0) << argv[0];
    return *procs_.back();
  }
  // Writes its start-in folder and then each argument, one a line, to
  // "args.txt" in that folder.
  std::string ArgsScript() {
    const std::string path = dir_.file("show-args");
    // The shell's printf repeats its format for each argument, giving one line apiece. The -P
    // resolves symbolic links, which is why the expectations use the canonical folder.
    test::WriteAll(path, "#!/bin/sh\nprintf '%s\\n' \"$(pwd -P)\" \"$@\" > args.txt\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  static TStringList Lines(const std::string& path) {
    TStringList lines = SplitString(test::ReadAll(path), "\n");
    // The file ends in a line break, so splitting leaves one empty piece at the end. Just that one
    // is removed; an empty argument elsewhere would stay visible.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  test::TempDir dir_;
  FakeHost host_;
  std::vector<std::unique_ptr<TProcess>> procs_;
};

TEST_F(AdditionalJobRun, EveryParameterWordArrivesAsOneArgumentAndNothingElseRuns) {
  const std::string work = dir_.path() + "work dir";
  fs::create_directories(work);
  TJobRunProgram job;
  job.ExeName = ArgsScript();
  // Doubled quotes inside a quoted word stand for one quote, so "say ""hi""" arrives as say "hi".
  // The backticks do not quote, so that text splits at its blank into two arguments.
  job.Param =
      "\"two words\" \"say \"\"hi\"\"\" a;b \"$(touch pwned)\" `touch pwned2` %HOME% "
      "%FILEPATH%";
  job.WorkingDir = work;
  // Without waiting, args.txt could be read before the script has written it.
  job.Wait = true;
  job.Timeout = 10;
  // The value contains blanks, a semicolon and a command substitution, yet must arrive as a single
  // argument: what replaces a placeholder is not split again.
  host_.runtime["%FILEPATH%"] = "/data/my file; rm x $(touch pwned3)";
  job.Execute(host_);
  // gtest evaluates the streamed part only when the check fails, so errors[0] is read only when
  // the list has an entry.
  EXPECT_TRUE(host_.errors.empty()) << host_.errors[0];
  const TStringList expected = {fs::canonical(work).string(),
                                "two words",
                                "say \"hi\"",
                                "a;b",
                                "$(touch pwned)",
                                "`touch",
                                "pwned2`",
                                std::getenv("HOME"),
                                "/data/my file; rm x $(touch pwned3)"};
  EXPECT_EQ(Lines(work + "/args.txt"), expected);
  // Had a shell interpreted the parameters, touch would have left these files behind. Both the
  // start-in folder and its parent are searched.
  for (const char* name : {"pwned", "pwned2", "pwned3"}) {
    EXPECT_FALSE(FileExists(work + "/" + name)) << name;
    EXPECT_FALSE(FileExists(dir_.file(name))) << name;
  }
  // After the run the field still holds the text with its placeholders, not the expanded
  // arguments.
  EXPECT_EQ(job.ActualParam, job.Param);
}

TEST_F(AdditionalJobRun, EmptyWorkingFolderIsTheCallersFolder) {
  const std::string old = fs::current_path().string();
  fs::current_path(dir_.path());
  TJobRunProgram job;
  job.ExeName = ArgsScript();
  job.Wait = true;
  job.Timeout = 10;
  job.Execute(host_);
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before the scratch folder is removed.
  fs::current_path(old);
  EXPECT_TRUE(host_.errors.empty());
  // A single line is expected: the folder, with no argument after it. An empty Param must not turn
  // into one empty argument.
  EXPECT_EQ(Lines(dir_.file("args.txt")), TStringList{fs::canonical(dir_.path()).string()});
}

TEST_F(AdditionalJobRun, StartFailuresBecomeLogErrors) {
  struct Case {
    const char* exe;
    const char* working_dir;
    const char* expected;
  };
  // The second program exists, so its failure can come only from the start-in folder. Both cases
  // report the same system text, and the description names the program without its path.
  const Case cases[] = {
      {"/nonexistent/nosuch", "",
       "The action \"Run nosuch\" could not be started: No such file or directory"},
      {"/bin/true", "/nonexistent/folder",
       "The action \"Run true\" could not be started: No such file or directory"},
  };
  for (const Case& c : cases) {
    FakeHost host;
    TJobRunProgram job;
    job.ExeName = c.exe;
    job.WorkingDir = c.working_dir;
    job.Execute(host);
    EXPECT_EQ(host.errors, TStringList{c.expected}) << c.exe;
  }
}

TEST_F(AdditionalJobRun, WaitEndsAfterTheTimeoutAndKillsOnlyWhenAsked) {
  const std::string sleeper = ProgramCopy("/bin/sleep", "twjobsleeper");
  // The program sleeps 30 seconds and the job waits 1, so a return within 10 seconds shows that
  // the wait was given up. With taKill no process may remain; with taIgnore the sleeper must still
  // be there.
  for (TTimeoutAction action : {taKill, taIgnore}) {
    TJobRunProgram job;
    job.ExeName = sleeper;
    job.Param = "30";
    job.Wait = true;
    job.Timeout = 1;
    job.TimeoutAction = action;
    const auto begin = std::chrono::steady_clock::now();
    job.Execute(host_);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
    EXPECT_EQ(FindProcessesByName("twjobsleeper").empty(), action == taKill);
    // The job started this process itself, so TearDown does not know it. Waiting for its end keeps
    // it out of later searches for the same name.
    for (TProcessId pid : FindProcessesByName("twjobsleeper")) {
      KillProcessId(pid);
      WaitProcessIdEnd(pid, 5000);
    }
  }
  // Running into the time-out is not reported as an error, whichever action is set.
  EXPECT_TRUE(host_.errors.empty());
}

TEST_F(AdditionalJobRun, CloseAppsEndsProgramsByNameWithOrWithoutExe) {
  const std::string app = ProgramCopy("/bin/sleep", "twjobtestapp");
  // The second list reaches the same program through blanks, upper case and an .exe ending, and
  // after an entry that matches nothing.
  for (const char* names : {"twjobtestapp", " nothing-like-it ; TWJOBTESTAPP.exe "}) {
    TProcess& p = Start({app, "30"});
    FakeHost host;
    TJobCloseApp job;
    job.ExeName = names;
    job.Execute(host);
    // The program would sleep for 30 seconds, so an exit within 5 must come from the job.
    EXPECT_EQ(p.Wait(5000), TWaitResult::Exited) << names;
    EXPECT_TRUE(host.errors.empty()) << names;
  }
}

TEST_F(AdditionalJobRun, CloseAppsLeavesItsOwnProcessAndMissingNamesAlone) {
  TJobCloseApp job;
  job.ExeName = "twjob-not-running";
  job.Execute(host_);
  EXPECT_TRUE(host_.errors.empty());

  // A job naming its own program runs in a copy of this test program under
  // a name of its own: under the test's own name it would reach the other
  // test programs running at the same time.
  const std::string copy = ProgramCopy(ExecutablePath(), "twjobselfcheck");
  // Declared outside the block so that the variable set inside it is gone again as soon as the
  // copy has started. The child keeps the environment it was started with.
  TProcess* started;
  {
    test::ScopedEnv self_check("TW_JOB_SELF_CHECK", "1");
    // Without the filter the copy would run this test too and start further copies of itself.
    started = &Start({copy, "--gtest_filter=AdditionalJobSelf.*"});
  }
  TProcess& p = *started;
  ASSERT_EQ(p.Wait(20000), TWaitResult::Exited);
  EXPECT_EQ(p.ExitCode(), 0) << "the copy was closed by its own job, or its check failed";
}

TEST(AdditionalJobSelf, NamingItsOwnProgramClosesNothing) {
  // The variable is set by the test above for its child. In a normal run this test would otherwise
  // look for the name shared by the test programs running at the same time.
  if (!std::getenv("TW_JOB_SELF_CHECK")) GTEST_SKIP() << "runs inside a renamed copy only";
  FakeHost host;
  TJobCloseApp job;
  job.ExeName = ExtractFileName(ExecutablePath());
  // If the job did not leave out its own process, the copy would end here and the parent would see
  // a failing exit.
  job.Execute(host);
  EXPECT_TRUE(host.errors.empty());
}

TEST_F(AdditionalJobRun, CloseAppsEscalatesForProgramsThatRefuseToQuit) {
  const std::string shell = ProgramCopy("/bin/sh", "twjobstubborn");
  struct Case {
    bool wait;
    TTimeoutAction action;
    bool reported;
  };
  // A kill action without Wait has no effect: the refusal is reported and the program goes on.
  // Waiting with taIgnore ends the same way after 1 second, and only waiting with taKill ends the
  // program and reports nothing.
  for (Case c :
       {Case{false, taKill, true}, Case{true, taIgnore, true}, Case{true, taKill, false}}) {
    // The shell ignores the polite request to terminate, but a forced kill cannot be trapped. The
    // loop keeps it alive until then.
    TProcess& p = Start({shell, "-c", "trap '' TERM; while :; do sleep 1; done"});
    // Give the shell time to set its trap.
    ASSERT_EQ(p.Wait(300), TWaitResult::TimedOut);
    FakeHost host;
    TJobCloseApp job;
    job.ExeName = "twjobstubborn";
    job.Wait = c.wait;
    job.Timeout = 1;
    job.TimeoutAction = c.action;
    job.Execute(host);
    SCOPED_TRACE(std::to_string(c.wait) + "/" + std::to_string(c.action));
    if (c.reported) {
      EXPECT_EQ(host.errors,
                TStringList{"The action \"" + job.Desc() + "\" could not close all applications."});
      EXPECT_TRUE(p.Running());
      // The survivor has to go before the next round, which searches for the same name.
      p.Kill();
    } else {
      EXPECT_TRUE(host.errors.empty());
    }
    EXPECT_EQ(p.Wait(5000), TWaitResult::Exited);
  }
}

class AdditionalJobProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"A", "B", "C"}) {
      profiles_.push_back(std::make_unique<TProfile>());
      profiles_.back()->Name = name;
      // The host keeps a plain pointer. profiles_ is declared before host_ and so destroyed after
      // it.
      host_.profiles[name] = profiles_.back().get();
    }
  }
  std::vector<std::unique_ptr<TProfile>> profiles_;
  FakeHost host_;
  TJobRunProfile job_;
};

TEST_F(AdditionalJobProfiles, RunsFoundProfilesInOrderAndReportsUnknownNames) {
  // Names are trimmed and empty entries skipped: this list yields B, missing and A. The unknown
  // name in the middle must not keep A from being tried.
  job_.ExeName = "B; missing ;A;;";
  host_.fail_name = "A";
  job_.Execute(host_);
  EXPECT_EQ(host_.started, (TStringList{"B", "A"}));
  // The job still points to the last profile it tried after Execute has returned, even though that
  // start failed.
  EXPECT_EQ(job_.CurrentProfile(), host_.profiles["A"]);
  EXPECT_EQ(host_.errors,
            (TStringList{"The action \"Run the profile(s) B; missing ;A;;\" found no profile named "
                         "\"missing\".",
                         "The action \"Run the profile(s) B; missing ;A;;\" could not be started: "
                         "cannot start"}));
}

TEST_F(AdditionalJobProfiles, PreviewsRunNothing) {
  job_.ExeName = "A;missing";
  // In a preview even the unknown name goes unreported.
  host_.preview = true;
  job_.Execute(host_);
  EXPECT_TRUE(host_.started.empty());
  EXPECT_TRUE(host_.errors.empty());
}

TEST_F(AdditionalJobProfiles, StopAndCancelEndTheJob) {
  job_.ExeName = "A;B;C";
  // Stop arrives while A runs: A is asked to stop, B and C never start.
  host_.on_run = [&](TProfile&) { job_.Stop(); };
  job_.Execute(host_);
  EXPECT_EQ(host_.started, TStringList{"A"});
  EXPECT_EQ(host_.stopped, TStringList{"A"});

  // A new host and a new job, so that the stop requested above has no influence on the cancel
  // case.
  FakeHost host;
  host.profiles = host_.profiles;
  TJobRunProfile job;
  job.ExeName = "A;B;C";
  // The flag is still false when A starts and is set during its run, so the job has to ask again
  // before B.
  host.on_run = [&](TProfile&) { host.cancelled = true; };
  job.Execute(host);
  EXPECT_EQ(host.started, TStringList{"A"});
}

}  // namespace
}  // namespace tw
