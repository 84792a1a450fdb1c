// A periodic ticker that drops the ticks a slow receiver misses.
#pragma once

#include <chrono>

#include "pkg/sync/clock.h"
#include "pkg/sync/stop.h"

namespace opsagent::sync {

// Ticks at start + k * period for k = 1, 2, ... on `clock`; the first tick
// comes one full period after construction. Ticks that fall due while nobody
// waits collapse into one, taken at once by the next Wait; later ticks keep
// the original schedule. Used by one thread; the clock must outlive it.
class Ticker {
 public:
  explicit Ticker(std::chrono::nanoseconds every, Clock& time = *RealClock())
      : clock(time), period(every), next(time.Now() + every) {}

  // Waits for the next tick or for `stop` to fire. Returns true for a tick,
  // false when `stop` has fired. When both hold, either may win.
  bool Wait(const Event& stop) {
    if (stop.WaitUntil(next, clock)) return false;
    Clock::TimePoint now = clock.Now();
    // Skip every schedule point already passed: they are the one tick taken now.
    auto missed = (now - next) / period;
    next += period * (missed + 1);
    return true;
  }

 private:
  Clock& clock;
  const std::chrono::nanoseconds period;
  Clock::TimePoint next;
};

}  // namespace opsagent::sync
