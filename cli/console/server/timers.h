// Deadlines on the event loop: one queue, ordered by time, served by one
// asio timer armed for the earliest. Time is read from a sync::Clock, so
// tests hand in a fake clock, move it, and call Poke to make the loop look.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "pkg/sync/clock.h"

namespace opsagent::console::server {

// Used only on the loop thread.
class Timers {
 public:
  using TimePoint = sync::Clock::TimePoint;

  // One scheduled deadline, as its owner keeps it; the default names none.
  class Deadline {
   public:
    Deadline() = default;

   private:
    friend class Timers;
    std::pair<TimePoint, uint64_t> key{TimePoint(), 0};
  };

  Timers(asio::io_context& io, std::shared_ptr<sync::Clock> clock);
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  TimePoint Now() const { return clock->Now(); }

  // Runs `fn` on the loop once the clock reads `when` or later. A deadline
  // already in *d is cancelled first.
  void Schedule(Deadline* d, TimePoint when, std::function<void()> fn);
  // Schedules `fn` after `after` from now.
  void ScheduleIn(Deadline* d, std::chrono::nanoseconds after, std::function<void()> fn) {
    Schedule(d, Now() + after, std::move(fn));
  }
  // Forgets *d; nothing when it has run or was never set.
  void Cancel(Deadline* d);
  // True while *d is scheduled and has not run.
  bool Pending(const Deadline& d) const { return d.key.second != 0 && queue.count(d.key) != 0; }

  // Reads the clock, runs every deadline that has come (in time order), and
  // arms the timer for the next one.
  void Poke();
  // Drops every deadline and stops the timer; later ones are not kept.
  void Shutdown();
  size_t Size() const { return queue.size(); }

 private:
  void arm();

  // Constant after construction.
  const std::shared_ptr<sync::Clock> clock;

  asio::steady_timer timer;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue;
  uint64_t lastSeq = 0;
  // The deadline the timer is armed for; TimePoint::max() when it is not.
  TimePoint armedFor = TimePoint::max();
  bool shut = false;
};

}  // namespace opsagent::console::server
