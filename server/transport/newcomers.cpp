/*
 * Keeps unidentified connections in an intrusive doubly linked list in arrival order, so adding,
 * removing and finding the oldest allocate nothing. Admit reads only the count and the oldest's
 * arrival time.
 */
#include "server/transport/newcomers.h"

#include <algorithm>

namespace opsagent::server {

Newcomers::Newcomers(size_t most, std::chrono::nanoseconds wait)
    : max(std::max<size_t>(1, most)), grace(wait) {}

void Newcomers::Add(Newcomer* n, TimePoint since) {
  if (n->listed) return;
  n->listed = true;
  n->since = since;
  n->older = newest;
  n->newer = nullptr;
  (newest != nullptr ? newest->newer : oldest) = n;
  newest = n;
  ++count;
}

bool Newcomers::Remove(Newcomer* n) {
  if (!n->listed) return false;
  (n->older != nullptr ? n->older->newer : oldest) = n->newer;
  (n->newer != nullptr ? n->newer->older : newest) = n->older;
  n->older = n->newer = nullptr;
  n->listed = false;
  --count;
  return true;
}

Newcomers::Room Newcomers::Admit(TimePoint now) const {
  Room r;
  if (count < max) {
    r.Now = true;
    return r;
  }
  // The bound is reached and max is at least one, so oldest exists: e.g. since 100 s with grace 1
  // s gives 101 s.
  r.Until = oldest->since + grace;
  if (now >= r.Until) {
    r.Now = true;
    r.Shed = oldest;
  }
  return r;
}

}  // namespace opsagent::server
