// Runs that are interrupted: the runner killed in the middle of a transfer,
// the server dropping away, a stop request (the failing remote operations
// are in runnel_fault_sweep_test.cpp). Whatever happens, no file is lost, nothing is left
// half-written under its final name, and the next run completes the work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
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

}  // namespace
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
