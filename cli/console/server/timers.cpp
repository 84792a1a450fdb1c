/*
 * Keeps deadlines in a map keyed by time and then a sequence number, so deadlines with equal times
 * run in the order they were scheduled. One asio timer is armed for the earliest key; its handler
 * only calls Poke, which runs whatever the clock says is due and then arms the timer again.
 */
#include "cli/console/server/timers.h"

namespace opsagent::console::server {

Timers::Timers(asio::io_context& io, std::shared_ptr<sync::Clock> clock)
    : clock(std::move(clock)), timer(io) {}

void Timers::Schedule(Deadline* d, TimePoint when, std::function<void()> fn) {
  Cancel(d);
  if (shut) return;
  // lastSeq starts at 0 and is increased before use, so a scheduled key never has sequence 0, the
  // value that marks a Deadline that is not set.
  d->key = {when, ++lastSeq};
  queue.emplace(d->key, std::move(fn));
  if (when < armedFor) arm();
}

void Timers::Cancel(Deadline* d) {
  if (d->key.second != 0) queue.erase(d->key);
  d->key = {TimePoint(), 0};
}

void Timers::Poke() {
  // A deadline that runs may schedule and cancel others; the queue is looked
  // at afresh each time.
  while (!queue.empty()) {
    auto first = queue.begin();
    if (first->first.first > clock->Now()) break;
    std::function<void()> fn = std::move(first->second);
    queue.erase(first);
    fn();
  }
  arm();
}

void Timers::arm() {
  if (queue.empty()) {
    armedFor = TimePoint::max();
    timer.cancel();
    return;
  }
  TimePoint next = queue.begin()->first.first;
  // The timer is already waiting for this time; arming it again would cancel the wait and start a
  // new one.
  if (next == armedFor) return;
  armedFor = next;
  auto wait = next - clock->Now();
  timer.expires_after(wait.count() > 0 ? wait : decltype(wait)::zero());
  timer.async_wait([this](const asio::error_code& ec) {
    if (ec) return;  // cancelled or re-armed
    armedFor = TimePoint::max();
    Poke();
  });
}

void Timers::Shutdown() {
  shut = true;
  queue.clear();
  armedFor = TimePoint::max();
  timer.cancel();
}

}  // namespace opsagent::console::server
