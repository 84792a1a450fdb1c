/*
 * Counts freed bytes and trims the heap from one deadline, reset on each free.
 */
#include "server/transport/memory_reclaimer.h"

#include <algorithm>

#include "pkg/memory/memory.h"

namespace opsagent::server {

void MemoryReclaimer::Freed(size_t bytes) {
  DeadlineQueue::TimePoint now = deadlines.Now();
  if (freed == 0) firstFreed = now;
  freed += bytes;
  // Frees every 400 ms still trim by first plus 3 s.
  deadlines.Schedule(&settled, std::min(now + kQuiet, firstFreed + kLongestWait), [this] {
    if (freed > 0) trim();
  });
}

void MemoryReclaimer::trim() {
  freed = 0;
  memory::ReleaseFreedMemory();
}

}  // namespace opsagent::server
