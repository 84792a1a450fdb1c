#include "cli/console/server/timers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/testing/fake_clock.h"

namespace opsagent::console::server {
namespace {

using namespace std::chrono_literals;

// The loop is this thread: the test runs what is due with Poke.
class TimersTest : public ::testing::Test {
 protected:
  void Advance(std::chrono::nanoseconds d) {
    clock->Advance(d);
    timers.Poke();
  }

  asio::io_context io;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  Timers timers{io, clock};
  std::vector<std::string> ran;
};

TEST_F(TimersTest, RunsWhatHasComeInTimeOrderAndNothingEarly) {
  Timers::Deadline a, b, c;
  timers.ScheduleIn(&b, 2s, [&] { ran.push_back("b"); });
  timers.ScheduleIn(&a, 1s, [&] { ran.push_back("a"); });
  timers.ScheduleIn(&c, 2s, [&] { ran.push_back("c"); });
  Advance(999ms);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(timers.Pending(a));
  Advance(1s + 1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));  // equal times: in the order set
  EXPECT_FALSE(timers.Pending(a));
  EXPECT_EQ(timers.Size(), 0u);
}

TEST_F(TimersTest, CancelAndRescheduleReplaceTheDeadline) {
  Timers::Deadline d;
  timers.ScheduleIn(&d, 1s, [&] { ran.push_back("first"); });
  timers.ScheduleIn(&d, 3s, [&] { ran.push_back("second"); });
  Advance(2s);
  EXPECT_TRUE(ran.empty());
  timers.Cancel(&d);
  Advance(5s);
  EXPECT_TRUE(ran.empty());
  timers.Cancel(&d);  // nothing to cancel
  EXPECT_EQ(timers.Size(), 0u);
}

TEST_F(TimersTest, ADeadlineThatRunsMaySetOthersAndThoseDueRunToo) {
  Timers::Deadline d, next, later;
  timers.ScheduleIn(&d, 1s, [&] {
    ran.push_back("d");
    timers.ScheduleIn(&next, 0s, [&] { ran.push_back("next"); });
    timers.ScheduleIn(&later, 1s, [&] { ran.push_back("later"); });
  });
  Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "next"}));
  Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "next", "later"}));
}

TEST_F(TimersTest, TheRealTimerOnlyMakesTheLoopLookAgain) {
  // The asio timer is armed for the fake interval; when it fires, only what
  // the clock says has come runs.
  Timers::Deadline d;
  timers.ScheduleIn(&d, 1ms, [&] { ran.push_back("d"); });
  ASSERT_EQ(io.run_one_for(10s), 1u);  // the timer's handler, after 1 ms
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(timers.Pending(d));
  clock->Advance(1ms);
  ASSERT_EQ(io.run_one_for(10s), 1u);  // armed again for 1 ms, and now it has come
  EXPECT_EQ(ran, (std::vector<std::string>{"d"}));
}

TEST_F(TimersTest, AfterShutdownNothingIsKept) {
  Timers::Deadline d;
  timers.ScheduleIn(&d, 1s, [&] { ran.push_back("d"); });
  timers.Shutdown();
  timers.ScheduleIn(&d, 1s, [&] { ran.push_back("after"); });
  EXPECT_EQ(timers.Size(), 0u);
  Advance(2s);
  EXPECT_TRUE(ran.empty());
  io.run();  // no timer keeps the loop
}

}  // namespace
}  // namespace opsagent::console::server
