/*
 * Tests for stop tokens, Event, the real clock, BoundedQueue and Ticker. Blocking calls run on
 * extra threads. Before the main thread moves fake time, fires or cancels, it waits until those
 * threads are parked, counting them with FakeClock::AwaitWaiters, the queue's Waiters or
 * testing::AwaitSleeping. That way each release is the one the test means to check. Fake time
 * moves only through Advance or AdvanceToNext, so deadlines are exact.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>

#include "pkg/sync/bounded_queue.h"
#include "pkg/sync/clock.h"
#include "pkg/sync/stop.h"
#include "pkg/sync/ticker.h"
#include "pkg/testing/fake_clock.h"
#include "pkg/testing/threads.h"
#include "pkg/testing/wait.h"

namespace opsagent::sync {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(StopTest, RootNeverCancelledAndSourceCancelsItsTokens) {
  EXPECT_FALSE(StopToken::Root().Cancelled());
  EXPECT_FALSE(StopToken::Root().Err());
  StopSource source;
  StopToken a = source.Token();
  StopToken b = a;
  EXPECT_FALSE(b.Cancelled());
  source.Cancel();
  // A second Cancel must leave the tokens cancelled and must not fail.
  source.Cancel();
  EXPECT_TRUE(a.Cancelled());
  // Copies share the state, so b, copied before Cancel, sees it.
  EXPECT_TRUE(b.Err().Is(ErrCancelled()));
  EXPECT_EQ(b.Err().Message(), "operation cancelled");
}

TEST(EventTest, ReleasesWaitersBeforeAndAfterFiring) {
  FakeClock clock;
  Event ev;
  // A timed wait ends at its deadline on the clock it is given.
  auto timedOut = std::async(std::launch::async, [&] { return ev.WaitFor(10ms, clock); });
  // The waiter must be registered before time moves; otherwise the wait would take its deadline
  // from the advanced time and never end.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(10ms);
  EXPECT_FALSE(timedOut.get());
  std::atomic<int> released{0};
  std::atomic<pid_t> t1ID{0};
  std::thread t1([&] {
    t1ID = ::gettid();
    ev.Wait();  // on the real clock, without a deadline
    ++released;
  });
  std::thread t2([&] {
    if (ev.WaitFor(10s, clock)) ++released;
  });
  // Both wait before the signal fires.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // t1 waits on the real clock, which FakeClock cannot count, so its thread state is polled
  // instead.
  ASSERT_TRUE(testing::AwaitSleeping(t1ID));
  EXPECT_EQ(released.load(), 0);
  ev.Fire();
  // A second Fire does nothing.
  ev.Fire();
  t1.join();
  t2.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(ev.Fired());
  // Once fired, even a zero timeout on the real clock reports fired.
  EXPECT_TRUE(ev.WaitFor(0ms));
  EXPECT_TRUE(ev.WaitFor(1h, clock));
  ev.Wait();
}

TEST(RealClockTest, SleepsAndWaitsInRealTime) {
  Clock& clock = *RealClock();
  auto start = clock.Now();
  clock.Sleep(20ms);
  EXPECT_GE(clock.Now() - start, 20ms);
  auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow() -
                                                               std::chrono::system_clock::now());
  // The real wall clock must agree with system_clock to within one second.
  EXPECT_LE(std::abs(wall.count()), 1);

  StopSource source;
  start = clock.Now();
  // With no cancel, the wait runs to its deadline and returns false.
  EXPECT_FALSE(clock.WaitUntil(source.Token().native(), start + 20ms));
  EXPECT_GE(clock.Now() - start, 20ms);
  // The cancel comes while this thread waits.
  const std::atomic<pid_t> waiter{::gettid()};
  std::thread canceller([&] {
    // Cancel only once the main thread sleeps in WaitUntil, so the wake-up path is tested rather
    // than the early check.
    EXPECT_TRUE(testing::AwaitSleeping(waiter));
    source.Cancel();
  });
  EXPECT_TRUE(clock.WaitUntil(source.Token().native(), start + 1h));
  canceller.join();
  // A cancelled token wins over a deadline that has already passed.
  EXPECT_TRUE(clock.WaitUntil(source.Token().native(), start));
}

TEST(BoundedQueueTest, KeepsOrderAndBlocksWhenFullUntilTaken) {
  BoundedQueue<int> q(2);
  ASSERT_FALSE(q.Push(1, StopToken::Root()));
  ASSERT_FALSE(q.Push(2, StopToken::Root()));
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    EXPECT_FALSE(q.Push(3, StopToken::Root()));
    pushed = true;
  });
  // One waiter shows that the third Push is blocked on the full queue.
  ASSERT_TRUE(testing::WaitUntil([&] { return q.Waiters() == 1; }));
  EXPECT_FALSE(pushed.load());
  // Taking one item frees room and releases the producer.
  EXPECT_EQ(q.Pop(StopToken::Root()), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Waiters(), 0u);
  EXPECT_EQ(q.Pop(StopToken::Root()), 2);
  EXPECT_EQ(q.Pop(StopToken::Root()), 3);
}

TEST(BoundedQueueTest, CancelEndsWaitsOfProducersAndConsumers) {
  BoundedQueue<int> q(1);
  StopSource source;
  // Pop on the empty queue blocks until the cancel, then gives nullopt.
  std::thread consumer([&] { EXPECT_EQ(q.Pop(source.Token()), std::nullopt); });
  ASSERT_TRUE(testing::WaitUntil([&] { return q.Waiters() == 1; }));
  source.Cancel();
  consumer.join();

  StopSource producerStop;
  ASSERT_FALSE(q.Push(1, StopToken::Root()));
  Error err;
  // Push on the full queue blocks; cancelling its own token returns ErrCancelled and leaves the
  // queue's one item in place.
  std::thread producer([&] { err = q.Push(2, producerStop.Token()); });
  ASSERT_TRUE(testing::WaitUntil([&] { return q.Waiters() == 1; }));
  producerStop.Cancel();
  producer.join();
  EXPECT_TRUE(err.Is(ErrCancelled()));
  EXPECT_EQ(q.Waiters(), 0u);
  EXPECT_EQ(q.Size(), 1u);
  // An already-cancelled token still takes an item that is there.
  EXPECT_EQ(q.Pop(StopToken::Root()), 1);
  // source is still cancelled and the queue is now empty, so Pop returns nullopt.
  EXPECT_EQ(q.Pop(source.Token()), std::nullopt);
}

TEST(TickerTest, FirstTickAfterOnePeriodAndMissedTicksCollapse) {
  FakeClock clock;
  Event stop;
  auto start = clock.Now();
  Ticker ticker(200ms, clock);
  // A Wait that blocks runs on a thread of its own while the test moves time;
  // it gives the tick and the time it returned.
  auto waitTick = [&] {
    return std::async(std::launch::async, [&] {
      bool tick = ticker.Wait(stop);
      return std::pair(tick, clock.Now() - start);
    });
  };
  auto first = waitTick();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // After 199 ms the waiter is still there: no tick comes before one period.
  clock.Advance(199ms);
  EXPECT_EQ(clock.Waiters(), 1u) << "a tick before one period";
  clock.Advance(1ms);
  auto [tick1, at1] = first.get();
  ASSERT_TRUE(tick1);
  EXPECT_GE(at1, 200ms);
  // Miss the ticks at 400 and 600 ms: one tick is taken at once, and the next
  // comes at 800 ms on the original schedule (not 200 ms after the late one).
  clock.Advance(500ms);
  // The first tick set next to 400 ms and now is 700 ms, so the wait returns at once. missed =
  // (700 - 400) / 200 = 1, so next becomes 400 + 200 * 2 = 800 ms.
  ASSERT_TRUE(ticker.Wait(stop));
  auto third = waitTick();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(clock.NextDeadline(), start + 800ms);
  ASSERT_TRUE(clock.AdvanceToNext());
  auto [tick3, at3] = third.get();
  ASSERT_TRUE(tick3);
  EXPECT_GE(at3, 800ms);
  // The upper bound shows the tick did not skip a further period.
  EXPECT_LT(at3, 880ms);
  stop.Fire();
  // With stop fired, Wait returns false without waiting.
  EXPECT_FALSE(ticker.Wait(stop));
}

TEST(TickerTest, StopEndsAWaitBeforeTheTick) {
  FakeClock clock;
  Event stop;
  Ticker ticker(1h, clock);
  auto waited = std::async(std::launch::async, [&] { return ticker.Wait(stop); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  stop.Fire();
  // The one-hour tick never came; the fired stop released the waiter, and it left the clock's
  // list.
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace opsagent::sync
