/*
 * Puts timers, wake events, folder watches and process ends through the same WaitReadable call,
 * each as a file descriptor. The wait returns true on a timeout as well, so the ready flag of an
 * entry is what tells whether it fired. After a wait the source itself is read or cleared, and the
 * tests check that nothing is reported twice.
 */
#include "platform/wait_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/datetime.h"
#include "platform/paths.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(WaitSetTest, TheTimerFiresAtItsMomentAndAMomentPastFiresAtOnce) {
  TRealTimeTimer timer;
  ASSERT_TRUE(timer.Valid());
  std::vector<TWaitFd> fds{{timer.Fd()}};

  const auto begin = Clock::now();
  ASSERT_TRUE(timer.ArmAt(DateTimeToUnixMs(NowUTC()) + 150));
  ASSERT_TRUE(WaitReadable(fds, 5000));
  EXPECT_TRUE(fds[0].ready);
  // The bound is 10 ms below the 150 asked for, which leaves room for rounding between the wall
  // clock that sets the moment and the steady clock that measures the wait.
  EXPECT_GE(MsSince(begin), 140);
  EXPECT_EQ(timer.Read(), TTimerEvent::Expired);
  // The first Read consumed the expiry, so a second finds nothing and does not block.
  EXPECT_EQ(timer.Read(), TTimerEvent::None);

  ASSERT_TRUE(timer.ArmAt(DateTimeToUnixMs(NowUTC()) - 60000));
  ASSERT_TRUE(WaitReadable(fds, 1000));
  EXPECT_TRUE(fds[0].ready);
  EXPECT_EQ(timer.Read(), TTimerEvent::Expired);

  timer.ArmAt(DateTimeToUnixMs(NowUTC()) + 100);
  timer.Disarm();
  // The wait runs well past the 100 ms moment, so a timer that was still armed would show up.
  ASSERT_TRUE(WaitReadable(fds, 250));
  EXPECT_FALSE(fds[0].ready);
}

TEST(WaitSetTest, AWakeUpGivenBeforeTheWaitIsNotLost) {
  TWakeEvent wake;
  ASSERT_TRUE(wake.Valid());
  wake.Signal();
  wake.Signal();
  // An entry with descriptor -1 may stay in the list; it is passed over and never becomes ready.
  std::vector<TWaitFd> fds{{wake.Fd()}, {-1}};
  ASSERT_TRUE(WaitReadable(fds, 1000));
  EXPECT_TRUE(fds[0].ready);
  EXPECT_FALSE(fds[1].ready);
  wake.Clear();
  ASSERT_TRUE(WaitReadable(fds, 50));
  EXPECT_FALSE(fds[0].ready) << "cleared once for any number of signals";

  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wake.Signal();
  });
  ASSERT_TRUE(WaitReadable(fds, 5000));
  EXPECT_TRUE(fds[0].ready);
  other.join();
}

TEST(WaitSetTest, FolderWatchReportsSavedRenamedAndRemovedFilesOfEachFolder) {
  test::TempDir a, b;
  TFolderWatch watch;
  ASSERT_TRUE(watch.Valid());
  ASSERT_EQ(watch.Add(a.path()), 0);
  ASSERT_EQ(watch.Add(b.path()), 1);
  EXPECT_EQ(watch.Add(a.file("missing")), -1);
  EXPECT_NE(watch.LastError().find("missing"), std::string::npos);

  test::WriteAll(b.file(".x.tmp"), "1");
  ASSERT_TRUE(RenameFile(b.file(".x.tmp"), b.file("x.profile")));
  test::WriteAll(a.file("y.schedule"), "2");
  ASSERT_TRUE(DeleteFile(b.file("x.profile")));
  std::vector<TWaitFd> fds{{watch.Fd()}};
  ASSERT_TRUE(WaitReadable(fds, 2000));
  std::vector<std::string> seen;
  for (const auto& c : watch.Read())
    seen.push_back(std::to_string(c.folder) + ":" + c.name + (c.removed ? " gone" : ""));
  // Events keep the order in which they happened across both folders, with the number Add returned
  // in front. The rename shows as the old name gone followed by the new name.
  EXPECT_EQ(seen, (std::vector<std::string>{"1:.x.tmp", "1:.x.tmp gone", "1:x.profile",
                                            "0:y.schedule", "1:x.profile gone"}));
  EXPECT_TRUE(watch.Read().empty());
}

TEST(WaitSetTest, AProcessEndIsSeenWithoutTakingTheExitCodeFromItsOwner) {
  TProcess child;
  ASSERT_EQ(child.Start({"/bin/sh", "-c", "sleep 0.1; exit 7"}), 0);
  TProcessEndFd end(child.Pid());
  ASSERT_TRUE(end.Valid()) << end.Error();
  std::vector<TWaitFd> fds{{end.Fd()}};
  // With a timeout of 0 this only polls, while the child is still in its sleep.
  ASSERT_TRUE(WaitReadable(fds, 0));
  EXPECT_FALSE(fds[0].ready);
  ASSERT_TRUE(WaitReadable(fds, 5000));
  EXPECT_TRUE(fds[0].ready);
  EXPECT_FALSE(child.Running());
  // The exit code can be collected only once, so it must still be there for TProcess after the end
  // was seen through the descriptor.
  EXPECT_EQ(child.ExitCode(), 7);

  TProcessEndFd gone(999999999);
  EXPECT_FALSE(gone.Valid());
  EXPECT_NE(gone.Error(), 0);
}

}  // namespace
}  // namespace tw
