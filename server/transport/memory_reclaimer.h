#pragma once

#include <chrono>
#include <cstddef>

#include "server/core/deadline_queue.h"

namespace opsagent::server {

// Gives freed memory back to the system once the loop has freed nothing
// more for a moment, or a few seconds after the first of what is still to
// give back, whichever comes first. Not at once: memory freed while the loop
// is busy (a fan-out's answers, a wave of connections) is taken again by
// what comes next, and giving it back and faulting it in anew would only
// cost time. Used only on the loop thread.
class MemoryReclaimer {
 public:
  explicit MemoryReclaimer(DeadlineQueue& queue) : deadlines(queue) {}
  // Notes that `bytes` were just freed, or are about to be within this turn
  // of the loop.
  void Freed(size_t bytes);
  // A trim waits for its deadline.
  bool TrimDue() const { return deadlines.Pending(settled); }
  // Frames smaller than this are not counted: they come and go without
  // leaving the heap in pieces.
  static constexpr size_t kLargeBlock = 64 * 1024;
  // About what a connection takes besides its buffers (its object, socket,
  // parser, the loop's state for it, its record), counted when it goes.
  static constexpr size_t kConnection = 2048;
  // How long the loop must free nothing more before a trim, and the longest
  // what was freed waits for one.
  static constexpr std::chrono::milliseconds kQuiet{500};
  static constexpr std::chrono::seconds kLongestWait{3};

 private:
  void trim();

  DeadlineQueue& deadlines;
  size_t freed = 0;                     // since the last trim
  DeadlineQueue::TimePoint firstFreed;  // of what `freed` counts
  DeadlineQueue::Deadline settled;
};

}  // namespace opsagent::server
