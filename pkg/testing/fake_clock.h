// Fake time for tests of code driven by time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "pkg/sync/clock.h"
#include "pkg/sync/mutex.h"

namespace opsagent::testing {

// A Clock whose time moves only when the test moves it. Sleeps and timed
// waits on it block until the test brings their deadline (or, for waits,
// until their stop is requested), so a test shows exactly when the code under
// test acts, without sleeping and without margins. Both readings, monotonic
// and wall, move together. Safe to use from any thread.
//
//   auto clock = std::make_shared<FakeClock>();
//   ... start the code under test with `clock` ...
//   clock->Run(5s);  // as if five seconds passed
class FakeClock final : public sync::Clock {
 public:
  // The wall clock starts at `wall`; the monotonic one at an arbitrary point.
  explicit FakeClock(WallTime wall = WallTime(std::chrono::seconds(1700000000)));

  TimePoint Now() override EXCLUDES(mu);
  WallTime WallNow() override EXCLUDES(mu);
  void Sleep(std::chrono::nanoseconds d) override EXCLUDES(mu);
  bool WaitUntil(const std::stop_token& stop, TimePoint deadline) override EXCLUDES(mu);

  // Moves time forward by `d` (not negative) in one step, and releases every
  // sleeper and waiter whose deadline has come. Returns at once.
  void Advance(std::chrono::nanoseconds d) EXCLUDES(mu);
  // Moves time to the earliest deadline anybody waits for, as Advance does;
  // false, without moving, when nobody waits.
  bool AdvanceToNext() EXCLUDES(mu);

  // Threads now blocked in Sleep or WaitUntil.
  size_t Waiters() EXCLUDES(mu);
  // The earliest deadline of those threads, if any.
  std::optional<TimePoint> NextDeadline() EXCLUDES(mu);
  // Waits, in real time up to kWait, until at least `n` threads are blocked.
  bool AwaitWaiters(size_t n) EXCLUDES(mu);

  // Moves time forward by `d` as if it passed: first waits until `threads`
  // threads are blocked, then goes from deadline to deadline within `d`,
  // each time waiting until `threads` threads are blocked again before it
  // goes on, so that every thread acts at its own moment. `threads` is the
  // number of threads that wait on the clock while nothing is due. False
  // when they do not come back within kWait (real time).
  bool Run(std::chrono::nanoseconds d, size_t threads = 1);
  // Goes from deadline to deadline as Run does, for as long as it takes,
  // until `done` holds; false when it does not within kWait of real time.
  // `done` is asked many times and must keep saying true once it has.
  bool RunUntil(const std::function<bool()>& done, size_t threads = 1);

 private:
  // One thread blocked on the clock; lives on that thread's stack.
  struct Waiter {
    TimePoint Deadline;
    bool Released = false;
  };

  void release(Waiter* w) REQUIRES(mu);
  void releaseDue() REQUIRES(mu);

  sync::Mutex mu;
  // Signalled whenever time moves, a waiter comes or goes.
  sync::CondVar changed{&mu};
  TimePoint now GUARDED_BY(mu);
  WallTime wall GUARDED_BY(mu);
  std::vector<Waiter*> waiters GUARDED_BY(mu);  // not yet released
};

}  // namespace opsagent::testing
