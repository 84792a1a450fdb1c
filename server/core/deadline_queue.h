// Deadlines: one queue, ordered by time, served by one alarm set for the
// earliest. Time is read from a sync::Clock, so tests hand in a fake clock,
// move it, and call Poke to make the queue look. The queue knows no event
// loop: whoever runs it sets an Alarm (the server's is an Asio timer on its
// loop, LoopTimer) that calls Poke when it goes off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "pkg/sync/clock.h"

namespace opsagent::server {

// Used only on the thread that runs the queue (the server's loop thread).
class DeadlineQueue {
 public:
  using TimePoint = sync::Clock::TimePoint;

  // One scheduled deadline, as its owner keeps it; the default names none.
  class Deadline {
   public:
    Deadline() = default;

   private:
    friend class DeadlineQueue;
    std::pair<TimePoint, uint64_t> key{TimePoint(), 0};
  };

  // What wakes the queue: set for a time (replacing any earlier setting),
  // or cleared. When it goes off, its owner calls AlarmWentOff.
  class Alarm {
   public:
    virtual void Set(TimePoint when) = 0;
    virtual void Clear() = 0;

   protected:
    ~Alarm() = default;
  };

  explicit DeadlineQueue(std::shared_ptr<sync::Clock> clock);
  DeadlineQueue(const DeadlineQueue&) = delete;
  DeadlineQueue& operator=(const DeadlineQueue&) = delete;

  // The alarm the queue sets for its earliest deadline; it must outlive
  // the queue's use, or be replaced by nullptr first.
  void SetAlarm(Alarm* a);

  TimePoint Now() const { return clock->Now(); }

  // Runs `fn` once the clock reads `when` or later. A deadline already in
  // *d is cancelled first.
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
  // sets the alarm for the next one.
  void Poke();
  // The alarm went off: it is set no more, and the queue looks.
  void AlarmWentOff();
  // Drops every deadline and clears the alarm; later ones are not kept.
  void Shutdown();
  size_t Size() const { return queue.size(); }

 private:
  void arm();

  // Constant after construction.
  const std::shared_ptr<sync::Clock> clock;

  Alarm* alarm = nullptr;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> queue;
  uint64_t lastSeq = 0;
  // The deadline the alarm is set for; TimePoint::max() when it is not.
  TimePoint armedFor = TimePoint::max();
  bool shut = false;
};

}  // namespace opsagent::server
