// Whole runs against a scripted server whose listing never ends or is very
// large: the run stops at the profile's entry limits with an error before it
// changes anything, with its memory bounded, and a stop request (the stop
// file or SIGTERM) ends it within seconds in the middle of a listing, of the
// merging of a listing or of action building.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "apps/runner_harness.h"
#include "engine/gui_response.h"
#include "engine/profile_run.h"
#include "net/scripted_ftp_server.h"

namespace tw::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TRunnerEnd {
  int code = -1;        // -1: killed by a signal
  long max_rss_kb = 0;  // the runner's peak resident memory
};

TRunnerEnd WaitRunnerUsage(pid_t pid) {
  TRunnerEnd end;
  int status = 0;
  struct rusage usage {};
  if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid) return end;
  end.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  end.max_rss_kb = usage.ru_maxrss;
  return end;
}

std::string EndlessListing(int64_t i) {
  return ListingLines(i * 1000, 1000);
}

bool ServerSaw(ScriptedServer& server, const std::string& command) {
  const auto cmds = server.Commands();
  return std::find(cmds.begin(), cmds.end(), command) != cmds.end();
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The sanitizer build keeps shadow memory and a quarantine of freed blocks:
// the same run takes several times the memory there.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerMemoryFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kSanitizerMemoryFactor = 4;
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif
#else
constexpr long kSanitizerMemoryFactor = 1;
#endif

// Download with deletion would delete every local file that the server's
// listing does not show; a listing that did not end shows none of them.
TEST(RunnerBounds, EndlessListingStopsTheRunAtTheEntryLimitBeforeAnyChange) {
  struct Case {
    const char* name;
    int32_t per_folder;
    int32_t per_run;
    const char* key;
    long max_rss_mb;  // generous: what the limit allows, not what it takes
  };
  const Case cases[] = {
      {"the default limit per folder", TProfile::kDefaultMaxEntriesPerFolder,
       TProfile::kDefaultMaxEntriesPerRun, "MaxEntriesPerFolder", 768},
      {"a limit per run, counting the local entries", 0, 50000, "MaxEntriesPerRun", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.data_chunk = EndlessListing;
    RunnerSetup s;
    s.InitScripted(server.port, "endless", "3401");
    s.profile->SyncMethod.Value = smvUpdateLocalDelete;
    s.profile->MaxEntriesPerFolder = c.per_folder;
    s.profile->MaxEntriesPerRun = c.per_run;
    ASSERT_TRUE(s.Save());
    s.env.PutLocal("keep.txt", "mine");
    s.env.PutLocal("sub/also.txt", "mine too");
    const Tree before = ReadTree(s.local);

    const auto start = Clock::now();
    const TRunnerEnd end = WaitRunnerUsage(StartRunner(s.profile->ID, 3));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("[ figures  ] %s: exit %d after %lld ms, peak RSS %ld MB\n", c.name, end.code,
                static_cast<long long>(took.count()), end.max_rss_kb / 1024);

    EXPECT_EQ(end.code, 2);
    EXPECT_EQ(ReadTree(s.local), before) << Show(ReadTree(s.local));
    const std::string log = ReadRunLog(s);
    EXPECT_NE(log.find(c.key), std::string::npos) << log;
    // The transfer was aborted, not read to its (absent) end.
    EXPECT_TRUE(ServerSaw(server, "ABOR"));
    EXPECT_LT(end.max_rss_kb, c.max_rss_mb * 1024 * kSanitizerMemoryFactor);
  }
}

// The limits are off here, so only the stop request ends the endless
// listing. The local walk, merging a large listing and building actions for
// its items run on the run's own thread, away from its event loop, for
// seconds: the overflow database makes action building slow enough to be
// caught in it.
TEST(RunnerBounds, StopRequestEndsTheRunWithinSecondsInTheLongPhasesOfTheScan) {
  constexpr int kLocalFiles = 200000;
  enum TPhase { kLocalWalk, kEndlessListing, kMerging, kBuildingActions };
  struct Case {
    const char* name;
    TPhase phase;
    bool by_signal;
    int64_t entries;  // of the listing that ends
  };
  const Case cases[] = {
      {"SIGTERM in the local walk", kLocalWalk, true, 0},
      {"SIGTERM in an endless listing", kEndlessListing, true, 0},
      {"the stop file in an endless listing", kEndlessListing, false, 0},
      {"the stop file while a large listing is merged", kMerging, false, 400000},
      {"SIGTERM in action building", kBuildingActions, true, 800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    std::atomic<bool> all_sent{false};
    if (c.phase == kEndlessListing) {
      server.data_chunk = EndlessListing;
    } else {
      server.data_chunk = [&all_sent, n = c.entries](int64_t i) {
        if (i * 1000 < n) return ListingLines(i * 1000, 1000);
        all_sent = true;
        return std::string();
      };
    }
    RunnerSetup s;
    s.InitScripted(server.port, "stopped", "3402");
    s.profile->SyncMethod.Value = smvUpdateLocal;
    s.profile->MaxEntriesPerFolder = 0;
    s.profile->MaxEntriesPerRun = 0;
    s.profile->SavingMemory = c.phase == kBuildingActions;
    ASSERT_TRUE(s.Save());
    if (c.phase == kLocalWalk) {
      // Uploading walks the local side before it connects.
      s.profile->SyncMethod.Value = smvUpdateRemote;
      ASSERT_TRUE(s.Save());
      for (int i = 0; i < kLocalFiles; ++i) WriteAll(s.local + "f" + std::to_string(i), "");
    }

    // The runner reports its states to a window; this stand-in tells when
    // action building begins, since the scan's connection now stays open
    // for the workers and its QUIT no longer marks the end of the scan.
    TempDir runtime;
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path()};
    std::atomic<bool> building{false};
    TGUIResponseServer window;
    window.OnUpdate = [&](TGUIUpdater* u) {
      if (u->UpdateType == utProfileStateChanged && u->TaskStatus == psBeginBuildActions)
        building = true;
      window.Pending().Remove(u);
    };
    ASSERT_TRUE(window.Start()) << window.LastError();

    const pid_t pid = StartRunner(s.profile->ID, 3);
    ASSERT_GT(pid, 0);
    bool in_phase = false;
    if (c.phase == kLocalWalk) {
      // The run holds its marker from its start, just before the walk.
      const std::string marker =
          TConfig::GetInstance()->TrackingPath() + s.profile->ID + ".running";
      in_phase = WaitFor([&] { return fs::exists(marker); }, 30s);
      std::this_thread::sleep_for(200ms);
      in_phase = in_phase && server.Commands().empty();
    } else if (c.phase == kEndlessListing) {
      in_phase = WaitFor([&] { return server.data_sent >= (16 << 20); }, 60s);
    } else if (c.phase == kMerging) {
      // Reading the rest of the data takes well under a second; merging it
      // takes several.
      in_phase = WaitFor([&] { return all_sent.load(); }, 60s);
      std::this_thread::sleep_for(1s);
      in_phase = in_phase && !ServerSaw(server, "QUIT");
    } else {
      // Building actions for this many items takes seconds.
      in_phase = WaitFor([&] { return building.load(); }, 180s);
      std::this_thread::sleep_for(300ms);
    }
    if (!in_phase) kill(pid, SIGKILL);
    ASSERT_TRUE(in_phase);
    const auto asked = Clock::now();
    if (c.by_signal)
      kill(pid, SIGTERM);
    else
      WriteAll(TConfig::GetInstance()->ConfigFolder() + s.profile->ID + "_STOP", "");
    const TRunnerEnd end = WaitRunnerUsage(pid);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    std::printf("[ figures  ] %s: exit %d %lld ms after the request, peak RSS %ld MB\n", c.name,
                end.code, static_cast<long long>(took.count()), end.max_rss_kb / 1024);

    EXPECT_EQ(end.code, 3);
    // Meant to end within 2 s; the margin keeps a loaded machine from
    // failing the test.
    EXPECT_LT(took, 5s);
    if (c.phase == kLocalWalk)
      EXPECT_TRUE(server.Commands().empty());
    else
      EXPECT_TRUE(ReadTree(s.local).empty()) << Show(ReadTree(s.local));
    EXPECT_NE(ReadRunLog(s).find("ancel"), std::string::npos) << ReadRunLog(s);
  }
}

}  // namespace
}  // namespace tw::test
