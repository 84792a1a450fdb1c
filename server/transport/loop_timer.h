// The alarm of a DeadlineQueue on the event loop: one Asio timer, set for
// the queue's earliest deadline, that makes the queue look when it goes off.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "server/core/deadline_queue.h"

namespace opsagent::server {

// Used only on the loop thread. Sets itself as `queue`'s alarm, and unsets
// itself when destroyed; the queue must outlive it.
class LoopTimer final : public DeadlineQueue::Alarm {
 public:
  LoopTimer(asio::io_context& io, DeadlineQueue& queue);
  ~LoopTimer();
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  void Set(DeadlineQueue::TimePoint when) override;
  void Clear() override;

 private:
  DeadlineQueue& deadlines;
  asio::steady_timer timer;
};

}  // namespace opsagent::server
