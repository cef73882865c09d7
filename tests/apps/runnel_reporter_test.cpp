// The runner's reports to the window: every state change goes out, progress
// texts at most every 300 ms and only when they changed, and a runner
// without a window loses no time.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/runnel/run_reporter.h"
#include "core/config.h"
#include "core/profile.h"
#include "engine/gui_response.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

// Sends reports for one command-line run through two reporters, first to a channel path where
// nothing listens, then to a response server in the same process. The server's callback turns each
// update into a line of text, and the collected lines are compared, in order, with the expected
// sequence.
TEST(ChannelRunReporter, StatesAlwaysProgressThrottledAndNoWindowCostsNothing) {
  test::ScopedConfigDir config;
  TConfig::GetInstance()->Load();
  test::TempDir dir;
  {
    TProfile profile;
    profile.ID = "0005";
    profile.Name = "Reported";
    TProfileRun run(profile);
    run.RunningType = rtCommandLine;

    const auto t0 = std::chrono::steady_clock::now();
    TChannelRunReporter nobody(dir.file("absent"));
    for (int i = 0; i < 50; ++i) {
      nobody.StateChanged(run, psBeginSync, "");
      nobody.Progress(run, "text " + std::to_string(i));
    }
    // 100 calls within 500 ms leave an average of 5 ms each, so waiting for a window on every
    // report would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));

    std::mutex m;
    std::vector<std::string> got;
    // Declared after the mutex and the list, so it is destroyed before the two objects its
    // callback uses.
    TGUIResponseServer window;
    window.OnUpdate = [&](TGUIUpdater* u) {
      std::lock_guard<std::mutex> g(m);
      got.push_back(u->UpdateType == utRefreshProgressStr
                        ? u->TaskID + " progress " + u->ProgressStr
                        : u->TaskID + " state " + std::to_string(u->TaskStatus) + " type " +
                              std::to_string(u->RunningType));
      window.Pending().Remove(u);
    };
    ASSERT_TRUE(window.Start(dir.file("chan"))) << window.LastError();
    TChannelRunReporter reporter(dir.file("chan"));
    const auto pause = std::chrono::milliseconds(TChannelRunReporter::kProgressIntervalMs + 50);
    reporter.StateChanged(run, psStarted, "");
    reporter.Progress(run, "a");
    reporter.Progress(run, "b");  // too soon
    reporter.StateChanged(run, psBeginSync, "");
    std::this_thread::sleep_for(pause);
    // The dropped "b" must not count as already sent, or this call would be suppressed as
    // unchanged.
    reporter.Progress(run, "b");
    std::this_thread::sleep_for(pause);
    // The interval has passed again, so only the repeated text can hold this one back.
    reporter.Progress(run, "b");  // unchanged
    reporter.StateChanged(run, psStopped, "");

    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(got, (std::vector<std::string>{"0005 state 2 type 3", "0005 progress a",
                                             "0005 state 9 type 3", "0005 progress b",
                                             "0005 state 4 type 3"}));
  }
  // Runs after the inner block has destroyed the profile and the run.
  TConfig::DeleteInstance();
}

}  // namespace
}  // namespace tw
