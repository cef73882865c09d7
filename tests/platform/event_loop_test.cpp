/*
 * Drives TEventLoop through posted tasks, timers, conditions and nested use of Quit and Run.
 * Callbacks run on the thread that owns the loop, which is why the tests share plain variables
 * with them.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw {
namespace {

TEST(EventLoop, TasksFromOtherThreadsRunOnOwnerInOrder) {
  TEventLoop loop;
  EXPECT_EQ(TEventLoop::Current(), &loop);
  std::vector<int> seen;
  std::atomic<bool> wrong_thread{false};
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i)
      loop.Post([&, i] {
        if (!loop.IsOwnerThread()) wrong_thread = true;
        seen.push_back(i);
      });
    // Posted after the 100 numbers, so a loop that keeps the order has run them all before Run
    // returns 7.
    loop.Post([&] { loop.Quit(7); });
  });
  EXPECT_EQ(loop.Run(), 7);
  producer.join();
  EXPECT_FALSE(wrong_thread);
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

TEST(EventLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
  TEventLoop loop;
  std::vector<int> order;
  loop.AddTimer(30, [&] { order.push_back(30); });
  loop.AddTimer(10, [&] { order.push_back(10); });
  auto cancelled = loop.AddTimer(20, [&] { order.push_back(20); });
  EXPECT_TRUE(loop.CancelTimer(cancelled));
  EXPECT_FALSE(loop.CancelTimer(cancelled));
  // Ends the loop well after the cancelled timer's deadline of 20, so that timer would have shown
  // up in order had it still been active.
  loop.AddTimer(50, [&] { loop.Quit(); });
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{10, 30}));
}

TEST(EventLoop, RepeatingTimerStopsWhenItCancelsItself) {
  TEventLoop loop;
  int ticks = 0;
  // Declared before AddTimer because the callback captures it by reference and reads it only when
  // the timer fires.
  TEventLoop::TimerId id = 0;
  id = loop.AddTimer(
      1,
      [&] {
        if (++ticks == 3) loop.CancelTimer(id);
      },
      true);
  // The wait lasts far longer than three ticks of 1, so a timer that survived its own cancelling
  // would push the count past 3.
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 100));
  EXPECT_EQ(ticks, 3);
}

TEST(EventLoop, RunUntilReturnsOnConditionOrTimeout) {
  TEventLoop loop;
  bool done = false;
  std::thread worker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The worker only posts; done is written and read on the loop's thread and needs no atomic.
    loop.Post([&] { done = true; });
  });
  EXPECT_TRUE(loop.RunUntil([&] { return done; }, 5000));
  worker.join();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(loop.RunUntil([] { return false; }, 50));
  // The 5 ms below the timeout allow for rounding in the wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
}

TEST(EventLoop, EachThreadSeesItsOwnLoop) {
  TEventLoop main_loop;
  // Starts as a non-null pointer, so the nullptr expected later must come from the other thread.
  // That thread puts this value back if its own loop is not the current one.
  TEventLoop* seen_in_thread = &main_loop;
  std::thread other([&] {
    seen_in_thread = TEventLoop::Current();
    TEventLoop inner;
    if (TEventLoop::Current() != &inner) seen_in_thread = &main_loop;
  });
  other.join();
  EXPECT_EQ(seen_in_thread, nullptr);
  EXPECT_EQ(TEventLoop::Current(), &main_loop);
}

TEST(EventLoop, QuitBeforeRunStillLetsALaterRunWork) {
  TEventLoop loop;
  int n = 0;
  loop.Post([&] { ++n; });
  // The return value counts the tasks that were run.
  EXPECT_EQ(loop.ProcessPending(), 1);
  loop.Post([&] { loop.Quit(1); });
  EXPECT_EQ(loop.Run(), 1);
  loop.Post([&] {
    ++n;
    loop.Quit(2);
  });
  // The earlier Quit(1) must not linger: this Run still executes its task and returns the new
  // code.
  EXPECT_EQ(loop.Run(), 2);
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace tw
