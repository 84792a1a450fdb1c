#include "server/transport/loop_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/testing/fake_clock.h"

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;

class LoopTimerTest : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  DeadlineQueue deadlines{clock};
  LoopTimer timer{io, deadlines};
  std::vector<std::string> ran;
};

TEST_F(LoopTimerTest, TheRealTimerOnlyMakesTheQueueLookAgain) {
  // The asio timer is set for the fake interval; when it fires, only what
  // the clock says has come runs.
  DeadlineQueue::Deadline d;
  deadlines.ScheduleIn(&d, 1ms, [&] { ran.push_back("d"); });
  ASSERT_EQ(io.run_one_for(10s), 1u);  // the timer's handler, after 1 ms
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(deadlines.Pending(d));
  clock->Advance(1ms);
  ASSERT_EQ(io.run_one_for(10s), 1u);  // set again for 1 ms, and now it has come
  EXPECT_EQ(ran, (std::vector<std::string>{"d"}));
}

TEST_F(LoopTimerTest, NothingKeepsTheLoopOnceTheQueueIsEmptyOrShut) {
  DeadlineQueue::Deadline d, e;
  deadlines.ScheduleIn(&d, 1h, [&] { ran.push_back("d"); });
  deadlines.Cancel(&d);
  deadlines.ScheduleIn(&e, 1h, [&] { ran.push_back("e"); });
  deadlines.Shutdown();
  io.run();  // returns: the timer was cancelled
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace opsagent::server
