#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/sync/bounded_queue.h"
#include "pkg/sync/stop.h"
#include "pkg/sync/ticker.h"

namespace opsagent::sync {
namespace {

using namespace std::chrono_literals;

TEST(StopTest, RootNeverCancelledAndSourceCancelsItsTokens) {
  EXPECT_FALSE(StopToken::Root().Cancelled());
  EXPECT_FALSE(StopToken::Root().Err());
  StopSource source;
  StopToken a = source.Token();
  StopToken b = a;
  EXPECT_FALSE(b.Cancelled());
  source.Cancel();
  source.Cancel();
  EXPECT_TRUE(a.Cancelled());
  EXPECT_TRUE(b.Err().Is(ErrCancelled()));
  EXPECT_EQ(b.Err().Message(), "operation cancelled");
}

TEST(EventTest, ReleasesWaitersBeforeAndAfterFiring) {
  Event ev;
  EXPECT_FALSE(ev.WaitFor(10ms));
  std::atomic<int> released{0};
  std::thread t1([&] {
    ev.Wait();
    ++released;
  });
  std::thread t2([&] {
    if (ev.WaitFor(10s)) ++released;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 0);
  ev.Fire();
  ev.Fire();
  t1.join();
  t2.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_TRUE(ev.Fired());
  EXPECT_TRUE(ev.WaitFor(0ms));
  ev.Wait();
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
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Pop(StopToken::Root()), 1);
  producer.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Pop(StopToken::Root()), 2);
  EXPECT_EQ(q.Pop(StopToken::Root()), 3);
}

TEST(BoundedQueueTest, CancelEndsWaitsOfProducersAndConsumers) {
  BoundedQueue<int> q(1);
  StopSource source;
  std::thread consumer([&] { EXPECT_EQ(q.Pop(source.Token()), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  source.Cancel();
  consumer.join();

  StopSource producerStop;
  ASSERT_FALSE(q.Push(1, StopToken::Root()));
  Error err;
  std::thread producer([&] { err = q.Push(2, producerStop.Token()); });
  std::this_thread::sleep_for(20ms);
  producerStop.Cancel();
  producer.join();
  EXPECT_TRUE(err.Is(ErrCancelled()));
  EXPECT_EQ(q.Size(), 1u);
  // An already-cancelled token still takes an item that is there.
  EXPECT_EQ(q.Pop(StopToken::Root()), 1);
  EXPECT_EQ(q.Pop(source.Token()), std::nullopt);
}

TEST(TickerTest, FirstTickAfterOnePeriodAndMissedTicksCollapse) {
  Event stop;
  auto start = std::chrono::steady_clock::now();
  Ticker ticker(200ms);
  ASSERT_TRUE(ticker.Wait(stop));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // Miss the ticks at 400 and 600 ms: one tick is taken at once, and the next
  // comes at 800 ms on the original schedule (not 200 ms after the late one).
  std::this_thread::sleep_until(start + 700ms);
  ASSERT_TRUE(ticker.Wait(stop));
  ASSERT_TRUE(ticker.Wait(stop));
  auto third = std::chrono::steady_clock::now() - start;
  EXPECT_GE(third, 800ms);
  EXPECT_LT(third, 880ms);
  stop.Fire();
  EXPECT_FALSE(ticker.Wait(stop));
}

}  // namespace
}  // namespace opsagent::sync
