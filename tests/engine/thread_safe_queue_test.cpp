/*
 * Checks the order, ownership and locking of a queue of raw pointers. The constructor's flag
 * decides who frees: an owning queue deletes what Remove, Clear and its destructor drop, while Pop
 * hands the object to the caller in either case.
 */
#include "engine/thread_safe_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tw {
namespace {

// Counts its own destruction through the optional pointer, which makes frees by the queue visible.
struct TTracked {
  explicit TTracked(int v, int* freed = nullptr) : value(v), freed_(freed) {}
  ~TTracked() {
    if (freed_) ++*freed_;
  }
  int value;
  int* freed_;
};

TEST(ThreadSafeQueue, FirstInFirstOut) {
  TThreadSafeQueue<TTracked> q(true);
  EXPECT_EQ(q.Pop(), nullptr);
  EXPECT_EQ(q.Peek(), nullptr);
  q.Add(new TTracked(1));
  q.Add(new TTracked(2));
  EXPECT_EQ(q.Count(), 2u);
  EXPECT_EQ(q.Peek()->value, 1);
  std::unique_ptr<TTracked> a(q.Pop());
  EXPECT_EQ(a->value, 1);
  EXPECT_EQ(q.Peek()->value, 2);
  std::unique_ptr<TTracked> b(q.Pop());
  EXPECT_TRUE(q.Empty());
}

TEST(ThreadSafeQueue, OnlyAnOwningQueueFreesObjects) {
  int freed = 0;
  {
    TThreadSafeQueue<TTracked> owning(true);
    TTracked* a = new TTracked(1, &freed);
    owning.Add(a);
    owning.Add(new TTracked(2, &freed));
    owning.Add(new TTracked(3, &freed));
    EXPECT_TRUE(owning.Remove(a));
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(owning.Count(), 2u);
    owning.Clear();
    EXPECT_EQ(freed, 3);
    owning.Add(new TTracked(4, &freed));
  }
  EXPECT_EQ(freed, 4);  // the destructor clears

  // Lives on the stack, so a borrowing queue must never delete it. Its own destructor runs after
  // the last check, which is why freed stays at 4.
  TTracked kept(5, &freed);
  TThreadSafeQueue<TTracked> borrowing(false);
  borrowing.Add(&kept);
  EXPECT_TRUE(borrowing.Remove(&kept));
  EXPECT_FALSE(borrowing.Remove(&kept));
  borrowing.Add(&kept);
  borrowing.Clear();
  EXPECT_EQ(freed, 4);
}

TEST(ThreadSafeQueue, ProducersAndConsumerLoseNothing) {
  TThreadSafeQueue<TTracked> q(true);
  constexpr int kPerProducer = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p)
    producers.emplace_back([&q] {
      for (int i = 0; i < kPerProducer; ++i) q.Add(new TTracked(i));
    });
  int taken = 0;
  long long sum = 0;
  while (taken < 3 * kPerProducer) {
    // Pop gives null while the producers lag behind, so objects are counted and not calls.
    if (TTracked* t = q.Pop()) {
      sum += t->value;
      delete t;
      ++taken;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.Empty());
  // Each producer adds 0 to 19999, which sums to 199,990,000; three give 599,970,000.
  EXPECT_EQ(sum, 3LL * kPerProducer * (kPerProducer - 1) / 2);
}

}  // namespace
}  // namespace tw
