#include "server/transport/loop_timer.h"

namespace opsagent::server {

LoopTimer::LoopTimer(asio::io_context& io, DeadlineQueue& queue) : deadlines(queue), timer(io) {
  deadlines.SetAlarm(this);
}

LoopTimer::~LoopTimer() { deadlines.SetAlarm(nullptr); }

void LoopTimer::Set(DeadlineQueue::TimePoint when) {
  // The queue's clock may be a fake one: the wait is measured from it, and
  // the timer runs on the steady clock for that long.
  auto wait = when - deadlines.Now();
  timer.expires_after(wait.count() > 0 ? wait : decltype(wait)::zero());
  timer.async_wait([this](const asio::error_code& ec) {
    if (ec) return;  // cancelled or set again
    deadlines.AlarmWentOff();
  });
}

void LoopTimer::Clear() { timer.cancel(); }

}  // namespace opsagent::server
