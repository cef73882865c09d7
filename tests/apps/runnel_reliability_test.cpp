// Runs that are interrupted: a remote operation failing at every point of a
// run, the runner killed in the middle of a transfer, the server dropping
// away, a stop request. Whatever happens, no file is lost, nothing is left
// half-written under its final name, and the next run completes the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "apps/runner_harness.h"
#include "net/test_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

ino_t InodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Waits until the file has at least `bytes`; false after the time-out.
bool WaitForBytes(const std::string& path, int64_t bytes, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (SizeOf(path) >= bytes) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void ExpectInStep(const RunnerSetup& s) {
  Tree l = ReadTree(s.local), r = ReadTree(s.remote_fs);
  EXPECT_EQ(l, r) << "local:\n" << Show(l) << "remote:\n" << Show(r);
  EXPECT_TRUE(Leftovers(l).empty() && Leftovers(r).empty()) << "local:\n"
                                                            << Show(l) << "remote:\n"
                                                            << Show(r);
}

std::string Blob(size_t n, char seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<unsigned char>(seed) * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

class RunnerReliability : public ::testing::TestWithParam<Proto> {};
class RunnerServerDrop : public ::testing::TestWithParam<Proto> {};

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
    if (HasFailure()) break;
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

// SIGKILL in the middle of an upload, then in the middle of a download.
TEST_P(RunnerReliability, KilledRunnerLeavesNoPartialFileAndTheNextRunCompletes) {
  const Proto proto = GetParam();
  const std::string big = Blob(24 << 20, 'u');
  {
    RunnerSetup s;
    TW_INIT_RUNNER(s, proto, std::string("killup-") + ProtoName(proto), "3001");
    s.profile->SyncMethod.Value = smvUpdateRemote;
    s.profile->TransferLimit = 4096;  // KB/s: six seconds for the file
    ASSERT_TRUE(s.Save());
    s.env.PutLocal("big.bin", big);
    s.env.PutLocal("small.txt", "small");
    pid_t pid = StartRunner(s.profile->ID, 3);
    ASSERT_TRUE(WaitForBytes(s.remote_fs + "big.bin.tidewell_buffer", 1 << 20, 20s))
        << Show(ReadTree(s.remote_fs));
    kill(pid, SIGKILL);
    WaitRunner(pid);
    EXPECT_FALSE(std::filesystem::exists(s.remote_fs + "big.bin"))
        << "a partial upload appeared under its final name";
    EXPECT_EQ(ReadTree(s.local).at("big.bin").size(), big.size());

    s.profile->TransferLimit = 0;
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    ExpectInStep(s);
    // The snapshot is whole: a third run transfers nothing.
    ino_t before = InodeOf(s.remote_fs + "big.bin");
    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    EXPECT_EQ(InodeOf(s.remote_fs + "big.bin"), before);
  }
  {
    RunnerSetup s;
    TW_INIT_RUNNER(s, proto, std::string("killdown-") + ProtoName(proto), "3002");
    s.profile->SyncMethod.Value = smvUpdateLocal;
    s.profile->TransferLimit = 4096;
    ASSERT_TRUE(s.Save());
    s.env.PutRemote("big.bin", big);
    pid_t pid = StartRunner(s.profile->ID, 3);
    ASSERT_TRUE(WaitForBytes(s.local + "big.bin.tidewell_buffer", 1 << 20, 20s))
        << Show(ReadTree(s.local));
    kill(pid, SIGKILL);
    WaitRunner(pid);
    EXPECT_FALSE(std::filesystem::exists(s.local + "big.bin"))
        << "a partial download appeared under its final name";

    s.profile->TransferLimit = 0;
    ASSERT_TRUE(s.Save());
    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    ExpectInStep(s);
    ino_t before = InodeOf(s.local + "big.bin");
    EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
    EXPECT_EQ(InodeOf(s.local + "big.bin"), before);
  }
}

// A stop request ends a run quickly with the cancelled code; the next run
// finishes what it left.
TEST_P(RunnerReliability, StopRequestCancelsTheRun) {
  const Proto proto = GetParam();
  RunnerSetup s;
  TW_INIT_RUNNER(s, proto, std::string("stop-") + ProtoName(proto), "3003");
  s.profile->SyncMethod.Value = smvUpdateRemote;
  s.profile->TransferLimit = 2048;
  ASSERT_TRUE(s.Save());
  s.env.PutLocal("big.bin", Blob(16 << 20, 's'));
  pid_t pid = StartRunner(s.profile->ID, 3);
  ASSERT_TRUE(WaitForBytes(s.remote_fs + "big.bin.tidewell_buffer", 256 << 10, 20s));
  WriteAll(TConfig::GetInstance()->ConfigFolder() + s.profile->ID + "_STOP", "");
  auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitRunner(pid), 3);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_FALSE(std::filesystem::exists(s.remote_fs + "big.bin"));
  EXPECT_FALSE(
      std::filesystem::exists(TConfig::GetInstance()->ConfigFolder() + s.profile->ID + "_STOP"));
  s.profile->TransferLimit = 0;
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
  ExpectInStep(s);
}

// SIGTERM (systemctl stop, kill) ends a run the way a stop request does.
TEST(RunnerSignals, TermSignalCancelsTheRunCleanly) {
  RunnerSetup s;
  TW_INIT_RUNNER(s, Proto::kFtp, "sigterm", "3005");
  s.profile->SyncMethod.Value = smvUpdateRemote;
  s.profile->TransferLimit = 2048;
  ASSERT_TRUE(s.Save());
  s.env.PutLocal("big.bin", Blob(16 << 20, 't'));
  pid_t pid = StartRunner(s.profile->ID, 3);
  ASSERT_TRUE(WaitForBytes(s.remote_fs + "big.bin.tidewell_buffer", 256 << 10, 20s));
  kill(pid, SIGTERM);
  EXPECT_EQ(WaitRunner(pid), 3);
  EXPECT_FALSE(std::filesystem::exists(s.remote_fs + "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(AllServers, RunnerReliability,
                         ::testing::Values(Proto::kFtp, Proto::kSftp, Proto::kVsftpd),
                         [](const ::testing::TestParamInfo<Proto>& info) {
                           return std::string(ProtoName(info.param));
                         });

// The server goes away in the middle of a run and comes back: the run either
// carries through on reconnects or marks what it could not move as failed,
// and the next run completes it.
TEST_P(RunnerServerDrop, RunSurvivesTheServerGoingAwayAndComingBack) {
  const Proto proto = GetParam();
  RunnerSetup s;
  TW_INIT_RUNNER(s, proto, std::string("drop-") + ProtoName(proto), "3004");
  s.profile->SyncMethod.Value = smvUpdateRemote;
  s.profile->TransferLimit = 3072;
  ASSERT_TRUE(s.Save());
  for (int i = 0; i < 12; ++i)
    s.env.PutLocal("f" + std::to_string(i) + ".bin", Blob(400 << 10, char('a' + i)));
  const std::string folder =
      proto == Proto::kFtp ? s.Get<ProftpdServer>()->folder() : s.Get<VsftpdServer>()->folder();
  const std::string script = std::string(TW_SOURCE_DIR) + "/scripts/test-servers/" +
                             (proto == Proto::kFtp ? "proftpd.sh " : "vsftpd.sh ");
  const std::string dir = folder + "server";

  pid_t pid = StartRunner(s.profile->ID, 3);
  std::this_thread::sleep_for(1200ms);
  RunCommand(script + "stop " + dir);
  std::this_thread::sleep_for(1500ms);
  std::string out = RunCommand(script + "resume " + dir + " 2>&1");
  ASSERT_NE(out.find("FTP_PORT="), std::string::npos) << out;
  int rc = WaitRunner(pid);
  EXPECT_TRUE(rc == 0 || rc == 1) << "exit code " << rc;
  s.profile->TransferLimit = 0;
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(RunRunner(s.profile->ID, 3), 0);
  ExpectInStep(s);
}

INSTANTIATE_TEST_SUITE_P(BothFtpServers, RunnerServerDrop,
                         ::testing::Values(Proto::kFtp, Proto::kVsftpd),
                         [](const ::testing::TestParamInfo<Proto>& info) {
                           return std::string(ProtoName(info.param));
                         });

}  // namespace tw::test
