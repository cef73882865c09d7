// Runs where one remote operation fails, at every point of a run: the
// operation fails, or a listing comes back empty with a success reply (as
// vsftpd answers for a folder it cannot open), or breaks off. Whatever
// happens, no file is lost and the next run completes the work. And runs
// interrupted at every point: by the stop request file, SIGTERM or SIGKILL;
// every change of either side still reaches the other one.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "apps/runner_harness.h"

namespace tw::test {
namespace {

// How the injected fault strikes (TIDEWELL_FAIL_REMOTE_MODE): "error" fails
// the n-th remote operation of the run; "lie" answers the n-th listing with
// nothing and a success reply, as vsftpd does for a folder it cannot open;
// "cut" ends the n-th listing in the middle with an error.
struct SweepCase {
  Proto proto;
  const char* mode;
  int positions;  // the operations (listings) of the run that are tried
  int first_id;
};

class RunnerFaultSweep : public ::testing::TestWithParam<SweepCase> {};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << ProtoName(c.proto) << " " << c.mode;
}

// The files of `before` that are gone from `after`, leaving out those whose
// copy on the other side a real change deleted (the run may follow that).
// An update replaces a file by deleting it and renaming its transfer buffer:
// a run stopped in between leaves the new content under the buffer's name,
// which the next run completes.
std::vector<std::string> Lost(const Tree& before, const Tree& after, const Tree& synced,
                              const Tree& other_side) {
  std::vector<std::string> lost;
  for (const auto& [path, content] : before) {
    if (path.back() == '/' || after.count(path) || after.count(path + ".tidewell_buffer")) continue;
    if (synced.count(path) && !other_side.count(path)) continue;
    lost.push_back(path);
  }
  return lost;
}

}  // namespace

// A two-way sync with changes and deletions on both sides, where one remote
// operation of the run fails; every position in the run is tried. Whatever
// the failed run did, a file is gone from a side only when a real change on
// the other side deleted it, no file is on neither side, and a second run
// always ends with the expected trees: nothing lost, nothing resurrected.
TEST_P(RunnerFaultSweep, NoFileIsLostAndTheNextRunRecovers) {
  const SweepCase c = GetParam();
  int first = 1, step = 1;
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  // The sanitizer build runs every third position of the long sweeps; the
  // two servers take different ones.
  if (std::string(c.mode) == "error") first = c.proto == Proto::kVsftpd ? 2 : 1, step = 3;
#endif
#endif
  for (int n = first; n <= c.positions; n += step) {
    SCOPED_TRACE(std::string(c.mode) + " at remote operation " + std::to_string(n));
    RunnerSetup s;
    TW_INIT_RUNNER(s, c.proto, std::string("sweep-") + c.mode + std::to_string(n),
                   std::to_string(c.first_id + n));
    s.profile->SyncMethod.Value = smvBiSync;
    s.profile->ThreadNumber = 2;
    ASSERT_TRUE(s.Save());
    Env& e = s.env;
    e.PutLocal("keep.txt", "keep");
    e.PutLocal("docs/a.txt", "a1");
    e.PutLocal("docs/b.txt", "b1");
    e.PutRemote("r.txt", "r1");
    e.PutRemote("old/x.txt", "x");
    ASSERT_EQ(RunRunner(s.profile->ID, 3), 0);
    const Tree synced = ReadTree(s.local);

    e.PutLocal("docs/a.txt", "a2 local");
    e.PutRemote("r.txt", "r2 remote");
    e.DelLocal("docs/b.txt");
    e.DelRemote("old");
    e.PutLocal("docs/new.txt", "new local");
    e.PutRemote("fresh.txt", "new remote");
    const Tree expected = {{"keep.txt", "keep"},       {"docs/", ""},
                           {"docs/a.txt", "a2 local"}, {"docs/new.txt", "new local"},
                           {"r.txt", "r2 remote"},     {"fresh.txt", "new remote"}};
    const Tree local_before = ReadTree(s.local), remote_before = ReadTree(s.remote_fs);

    int rc = RunRunner(s.profile->ID, 3,
                       {"TIDEWELL_FAIL_REMOTE_OP=" + std::to_string(n),
                        std::string("TIDEWELL_FAIL_REMOTE_MODE=") + c.mode});
    EXPECT_TRUE(rc == 0 || rc == 1 || rc == 2) << "exit code " << rc;
    const Tree l = ReadTree(s.local), r = ReadTree(s.remote_fs);
    EXPECT_EQ(Lost(local_before, l, synced, remote_before), std::vector<std::string>())
        << "deleted locally by the faulted run; local now:\n"
        << Show(l) << "run log:\n"
        << ReadRunLog(s);
    EXPECT_EQ(Lost(remote_before, r, synced, local_before), std::vector<std::string>())
        << "deleted on the server by the faulted run; remote now:\n"
        << Show(r) << "run log:\n"
        << ReadRunLog(s);
    for (const auto& [path, content] : expected) {
      if (path.back() == '/') continue;
      EXPECT_TRUE(l.count(path) || r.count(path)) << path << " is on neither side";
    }

    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    EXPECT_EQ(ReadTree(s.local), expected) << Show(ReadTree(s.local));
    EXPECT_EQ(ReadTree(s.remote_fs), expected) << Show(ReadTree(s.remote_fs));
    if (HasFailure()) {
      ADD_FAILURE() << "run log:\n" << ReadRunLog(s);
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothFtpServers, RunnerFaultSweep,
                         ::testing::Values(SweepCase{Proto::kFtp, "error", 32, 2000},
                                           SweepCase{Proto::kVsftpd, "error", 32, 2100},
                                           SweepCase{Proto::kFtp, "lie", 4, 2200},
                                           SweepCase{Proto::kVsftpd, "lie", 4, 2300},
                                           SweepCase{Proto::kFtp, "cut", 4, 2400},
                                           SweepCase{Proto::kVsftpd, "cut", 4, 2500}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(ProtoName(info.param.proto)) + "_" + info.param.mode;
                         });

namespace {

// The two-way run with edits on both sides that the sweeps interrupt or
// fault, from its first sync to the moment before the run under test.
struct TwoWayEdits {
  Tree synced;  // both sides after the first sync
  Tree expected;
  Tree local_before, remote_before;  // both sides before the run under test
};

void SetUpTwoWayEdits(RunnerSetup& s, TwoWayEdits& w) {
  Env& e = s.env;
  e.PutLocal("keep.txt", "keep");
  e.PutLocal("docs/a.txt", "a1");
  e.PutLocal("docs/b.txt", "b1");
  e.PutLocal("docs/c.txt", "c1");
  e.PutRemote("r.txt", "r1");
  e.PutRemote("s.txt", "s1");
  e.PutRemote("old/x.txt", "x");
  ASSERT_EQ(RunRunner(s.profile->ID, 3), 0) << ReadRunLog(s);
  w.synced = ReadTree(s.local);

  e.PutLocal("docs/a.txt", "a2 local");
  e.PutRemote("r.txt", "r2 remote");
  e.DelLocal("docs/b.txt");
  e.DelRemote("old");
  e.DelRemote("s.txt");
  e.PutLocal("docs/new.txt", "new local");
  e.PutRemote("fresh.txt", "new remote");
  e.PutRemote("docs/c.txt", "c2 remote, longer");
  w.expected = {{"keep.txt", "keep"},          {"docs/", ""},
                {"docs/a.txt", "a2 local"},    {"docs/c.txt", "c2 remote, longer"},
                {"docs/new.txt", "new local"}, {"r.txt", "r2 remote"},
                {"fresh.txt", "new remote"}};
  w.local_before = ReadTree(s.local);
  w.remote_before = ReadTree(s.remote_fs);
}

struct InterruptCase {
  Proto proto;
  const char* mode;  // "stop" (the stop request file), "term" (SIGTERM), "kill" (SIGKILL)
  int positions;
  int step;
  int first_id;
};

class RunnerInterruptSweep : public ::testing::TestWithParam<InterruptCase> {};

void PrintTo(const InterruptCase& c, std::ostream* os) {
  *os << ProtoName(c.proto) << " " << c.mode;
}

}  // namespace

// A two-way run with new, changed and deleted files on both sides is
// interrupted when it starts its n-th remote operation; every position is
// tried. The interrupted run loses nothing, and two further runs carry every
// edit to the other side: none is forgotten as done, none is taken back,
// and no file whose sides are equal is left as a conflict.
TEST_P(RunnerInterruptSweep, EveryEditOfEitherSideSurvivesTheInterruption) {
  const InterruptCase c = GetParam();
  int step = c.step;
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
  step *= 3;
#endif
#endif
  for (int n = 1; n <= c.positions; n += step) {
    SCOPED_TRACE(std::string(c.mode) + " at remote operation " + std::to_string(n));
    RunnerSetup s;
    TW_INIT_RUNNER(s, c.proto, std::string("interrupt-") + c.mode + std::to_string(n),
                   std::to_string(c.first_id + n));
    s.profile->SyncMethod.Value = smvBiSync;
    s.profile->ThreadNumber = 2;
    ASSERT_TRUE(s.Save());
    TwoWayEdits w;
    ASSERT_NO_FATAL_FAILURE(SetUpTwoWayEdits(s, w));

    const std::string stop_file = TConfig::GetInstance()->ConfigFolder() + s.profile->ID + "_STOP";
    const int rc = RunRunner(s.profile->ID, 3,
                             {"TIDEWELL_FAIL_REMOTE_OP=" + std::to_string(n),
                              std::string("TIDEWELL_FAIL_REMOTE_MODE=") + c.mode,
                              "TIDEWELL_FAIL_STOP_FILE=" + stop_file});
    if (std::string(c.mode) == "kill")
      EXPECT_TRUE(rc == -1 || rc == 0) << "exit code " << rc;
    else
      EXPECT_TRUE(rc == 3 || rc == 0) << "exit code " << rc;
    fs::remove(stop_file);
    const Tree l = ReadTree(s.local), r = ReadTree(s.remote_fs);
    EXPECT_EQ(Lost(w.local_before, l, w.synced, w.remote_before), std::vector<std::string>())
        << "deleted locally by the interrupted run; local now:\n"
        << Show(l);
    EXPECT_EQ(Lost(w.remote_before, r, w.synced, w.local_before), std::vector<std::string>())
        << "deleted on the server by the interrupted run; remote now:\n"
        << Show(r);

    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    const size_t log_before_last = ReadRunLog(s).size();
    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    EXPECT_EQ(ReadTree(s.local), w.expected) << Show(ReadTree(s.local));
    EXPECT_EQ(ReadTree(s.remote_fs), w.expected) << Show(ReadTree(s.remote_fs));
    const std::string last_run = ReadRunLog(s).substr(log_before_last);
    EXPECT_EQ(last_run.find("conflicts "), std::string::npos) << last_run;
    if (HasFailure()) {
      ADD_FAILURE() << "run log:\n" << ReadRunLog(s);
      break;
    }
    // The run ended before its n-th remote operation: no later position
    // interrupts it either.
    if (rc == 0) break;
  }
}

INSTANTIATE_TEST_SUITE_P(AllServers, RunnerInterruptSweep,
                         ::testing::Values(InterruptCase{Proto::kFtp, "stop", 40, 2, 2600},
                                           InterruptCase{Proto::kFtp, "term", 40, 2, 2700},
                                           InterruptCase{Proto::kFtp, "kill", 40, 1, 2800},
                                           InterruptCase{Proto::kVsftpd, "stop", 40, 2, 2900},
                                           InterruptCase{Proto::kVsftpd, "term", 40, 2, 3000},
                                           InterruptCase{Proto::kVsftpd, "kill", 40, 1, 3100},
                                           InterruptCase{Proto::kSftp, "stop", 40, 2, 3200},
                                           InterruptCase{Proto::kSftp, "term", 40, 2, 3300},
                                           InterruptCase{Proto::kSftp, "kill", 40, 1, 3400}),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                           return std::string(ProtoName(info.param.proto)) + "_" + info.param.mode;
                         });

}  // namespace tw::test
