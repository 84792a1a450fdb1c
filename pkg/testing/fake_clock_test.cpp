/*
 * Tests of FakeClock that start a sleeper or waiter on another thread, use AwaitWaiters to know it
 * has blocked, then move time and check when it wakes, what it returns and what both readings show
 * afterwards. Each test waits for the blocked thread before moving time, because a move made
 * before the thread blocks would not release it.
 */
#include "pkg/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepEndsWhenTimeReachesItsDeadlineAndNotBefore) {
  FakeClock clock(FakeClock::WallTime(100s));
  const auto start = clock.Now();
  auto slept = std::async(std::launch::async, [&] {
    clock.Sleep(2s);
    return clock.Now();
  });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(clock.NextDeadline(), start + 2s);
  // Stopping one nanosecond short of the deadline shows that the sleeper stays blocked until time
  // reaches its deadline exactly.
  clock.Advance(2s - 1ns);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1ns);
  // Advance releases the sleeper before it returns, so the count is already zero here without
  // waiting for the other thread.
  EXPECT_EQ(clock.Waiters(), 0u) << "released by the move itself";
  EXPECT_EQ(slept.get(), start + 2s);
  EXPECT_EQ(clock.WallNow(), FakeClock::WallTime(102s));
  // Nothing to wait for: no sleep and no move.
  clock.Sleep(0s);
  // A zero or negative sleep has no deadline ahead and returns at once on the test's own thread;
  // if it blocked, the test would hang, since nothing else moves time.
  clock.Sleep(-1s);
  EXPECT_FALSE(clock.AdvanceToNext());
  EXPECT_EQ(clock.Now(), start + 2s);
}

TEST(FakeClockTest, WaitEndsAtItsDeadlineOrWhenItsStopIsRequested) {
  FakeClock clock;
  std::stop_source stop;
  // A deadline equal to Now is already due, so this returns false at once without blocking.
  EXPECT_FALSE(clock.WaitUntil(stop.get_token(), clock.Now())) << "a deadline already come";
  auto byStop = std::async(std::launch::async,
                           [&] { return clock.WaitUntil(stop.get_token(), clock.Now() + 1h); });
  auto byTime = std::async(std::launch::async,
                           [&] { return clock.WaitUntil(std::stop_token(), clock.Now() + 1s); });
  ASSERT_TRUE(clock.AwaitWaiters(2));
  stop.request_stop();
  EXPECT_TRUE(byStop.get());
  // The stop released only the waiter that held its token; the one with a default token is still
  // blocked on its deadline.
  EXPECT_EQ(clock.Waiters(), 1u);
  EXPECT_TRUE(clock.AdvanceToNext());
  // WaitUntil tells the two endings apart: true when the stop ended it, false when the deadline
  // did.
  EXPECT_FALSE(byTime.get());
  EXPECT_TRUE(clock.WaitUntil(stop.get_token(), clock.Now() + 1h)) << "a stop already requested";
}

// A thread that sleeps by turns acts at each of its own moments during a Run.
TEST(FakeClockTest, RunStopsAtEveryDeadlineOnTheWay) {
  FakeClock clock;
  const auto start = clock.Now();
  const std::chrono::nanoseconds naps[] = {1s, 1s, 1s, 500ms, 1s};
  // Read only after join, so the sleeper's writes need no lock.
  std::vector<std::chrono::nanoseconds> woke;  // written by the sleeper until joined
  std::thread sleeper([&] {
    for (auto nap : naps) {
      clock.Sleep(nap);
      woke.push_back(clock.Now() - start);
    }
  });
  // Run stops at 1s, 2s, 3s and 3.5s and lets the sleeper act at each; its next deadline, 4.5s,
  // lies beyond 4s, so time ends at 4s with the sleeper still blocked.
  ASSERT_TRUE(clock.Run(4s));
  EXPECT_EQ(clock.Now(), start + 4s);
  EXPECT_EQ(clock.NextDeadline(), start + 4500ms);
  clock.Advance(500ms);
  sleeper.join();
  EXPECT_EQ(woke, (std::vector<std::chrono::nanoseconds>{1s, 2s, 3s, 3500ms, 4500ms}));
}

}  // namespace
}  // namespace opsagent::testing
