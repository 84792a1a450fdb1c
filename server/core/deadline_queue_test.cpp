/*
 * Tests the deadline queue with a fake clock and with the fixture itself as the alarm. Each test
 * schedules work, moves the clock, and pokes the queue, then checks what ran, in what order, and
 * how the alarm was set or cleared. Times are recorded as offsets from start, so expectations read
 * as plain durations.
 */
#include "server/core/deadline_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/testing/fake_clock.h"

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;

// The loop is this thread: the test runs what is due with Poke. The alarm
// records what the queue asks of it.
class DeadlineQueueTest : public ::testing::Test, public DeadlineQueue::Alarm {
 protected:
  // Setting the alarm with an empty queue records a clear, so tests that check alarms empty the
  // log first.
  void SetUp() override { deadlines.SetAlarm(this); }
  void TearDown() override { deadlines.SetAlarm(nullptr); }
  void Set(DeadlineQueue::TimePoint when) override { alarms.push_back(when - start); }
  void Clear() override { alarms.push_back(std::nullopt); }

  void Advance(std::chrono::nanoseconds d) {
    clock->Advance(d);
    deadlines.Poke();
  }

  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  DeadlineQueue deadlines{clock};
  const DeadlineQueue::TimePoint start = clock->Now();
  std::vector<std::string> ran;
  // What the alarm was set for, from `start`; nullopt: cleared.
  std::vector<std::optional<std::chrono::nanoseconds>> alarms;
};

TEST_F(DeadlineQueueTest, RunsWhatHasComeInTimeOrderAndNothingEarly) {
  DeadlineQueue::Deadline a, b, c;
  deadlines.ScheduleIn(&b, 2s, [&] { ran.push_back("b"); });
  deadlines.ScheduleIn(&a, 1s, [&] { ran.push_back("a"); });
  deadlines.ScheduleIn(&c, 2s, [&] { ran.push_back("c"); });
  // At 999ms nothing is due, since a falls due at 1s.
  Advance(999ms);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(deadlines.Pending(a));
  // The clock now reads 2s, so a, b and c are all due in this one Poke.
  Advance(1s + 1ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));  // equal times: in the order set
  EXPECT_FALSE(deadlines.Pending(a));
  EXPECT_EQ(deadlines.Size(), 0u);
}

TEST_F(DeadlineQueueTest, CancelAndRescheduleReplaceTheDeadline) {
  DeadlineQueue::Deadline d;
  deadlines.ScheduleIn(&d, 1s, [&] { ran.push_back("first"); });
  deadlines.ScheduleIn(&d, 3s, [&] { ran.push_back("second"); });
  // At 2s the first setting would have run, so its absence shows that rescheduling replaced it.
  Advance(2s);
  EXPECT_TRUE(ran.empty());
  deadlines.Cancel(&d);
  Advance(5s);
  EXPECT_TRUE(ran.empty());
  deadlines.Cancel(&d);  // nothing to cancel
  EXPECT_EQ(deadlines.Size(), 0u);
}

TEST_F(DeadlineQueueTest, ADeadlineThatRunsMaySetOthersAndThoseDueRunToo) {
  DeadlineQueue::Deadline d, next, later;
  deadlines.ScheduleIn(&d, 1s, [&] {
    ran.push_back("d");
    // A delay of 0s is due at once, so the same Poke runs it, while later waits until 2s.
    deadlines.ScheduleIn(&next, 0s, [&] { ran.push_back("next"); });
    deadlines.ScheduleIn(&later, 1s, [&] { ran.push_back("later"); });
  });
  Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "next"}));
  Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"d", "next", "later"}));
}

TEST_F(DeadlineQueueTest, TheAlarmIsSetForTheEarliestOnlyWhenItChanges) {
  DeadlineQueue::Deadline a, b;
  alarms.clear();
  deadlines.ScheduleIn(&a, 2s, [&] { ran.push_back("a"); });
  deadlines.ScheduleIn(&b, 3s, [&] { ran.push_back("b"); });  // later: the alarm stays
  deadlines.ScheduleIn(&b, 1s, [&] { ran.push_back("b"); });  // earlier: set again
  using Set = std::vector<std::optional<std::chrono::nanoseconds>>;
  // Moving b from 3s to 1s cancels its 3s entry and sets the alarm only for the new earliest time.
  EXPECT_EQ(alarms, (Set{2s, 1s}));
  deadlines.AlarmWentOff();  // early (the fake clock has not moved): set again, nothing runs
  EXPECT_TRUE(ran.empty());
  // AlarmWentOff resets armedFor, so arm sets the same 1s again.
  EXPECT_EQ(alarms, (Set{2s, 1s, 1s}));
  Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
  Advance(1s);
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a"}));
  // After b runs the alarm moves to 2s, and after a runs the empty queue clears it.
  EXPECT_EQ(alarms, (Set{2s, 1s, 1s, 2s, std::nullopt}));
}

TEST_F(DeadlineQueueTest, AfterShutdownNothingIsKept) {
  DeadlineQueue::Deadline d;
  deadlines.ScheduleIn(&d, 1s, [&] { ran.push_back("d"); });
  deadlines.Shutdown();
  // After Shutdown, Schedule drops the deadline, so the queue stays empty.
  deadlines.ScheduleIn(&d, 1s, [&] { ran.push_back("after"); });
  EXPECT_EQ(deadlines.Size(), 0u);
  Advance(2s);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(alarms.back(), std::nullopt);  // nothing keeps the loop
}

}  // namespace
}  // namespace opsagent::server
