// The source of time for everything driven by it: monotonic and wall-clock
// readings, sleeps and timed waits.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

namespace opsagent::sync {

// The agent reads time and waits only through a Clock, so that tests can hand
// the code a fake one and move its time themselves instead of sleeping.
// Implementations are safe to use from any thread.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // The monotonic reading: never goes back, and setting the wall clock does
  // not move it.
  virtual TimePoint Now() = 0;
  // The wall-clock reading.
  virtual WallTime WallNow() = 0;
  // Sleeps for `d`; nothing cuts the sleep short. Returns at once when `d`
  // is not positive.
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
  // Waits until a stop is requested on `stop` or `deadline` has come on this
  // clock, whichever is first. True when the stop was requested (also when
  // both hold). A token without a stop state waits for the deadline alone;
  // TimePoint::max() waits for the stop alone.
  virtual bool WaitUntil(const std::stop_token& stop, TimePoint deadline) = 0;
};

// The system's clocks: steady_clock, system_clock and real sleeps. Shared by
// the whole process and never destroyed.
const std::shared_ptr<Clock>& RealClock();

}  // namespace opsagent::sync
