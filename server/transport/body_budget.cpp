/*
 * Shares one byte bound among large bodies, and queues a connection in arrival order when its body
 * would not fit. Each public call first lets grant hand room to queued waiters that now fit. It
 * then refreshes the shared buffer's Scarce flag, so that the flag reflects the state after the
 * call.
 */
#include "server/transport/body_budget.h"

#include <algorithm>
#include <utility>

namespace opsagent::server {

bool BodyBudget::Take(size_t bytes, const std::shared_ptr<BodyWaiter>& conn, bool paused,
                      uint64_t* ticket) {
  grant();
  // A body is taken at once only when nobody waits ahead of it, so no body overtakes the queue;
  // when nothing is in use, any size fits, even one larger than the bound.
  if (!paused && waiting.empty() && fits(bytes)) {
    used += bytes;
    update();
    return true;
  }
  if (!paused) enqueue(bytes, conn, ticket);
  update();
  return false;
}

void BodyBudget::Resumed(size_t bytes, const std::shared_ptr<BodyWaiter>& conn, uint64_t* ticket) {
  enqueue(bytes, conn, ticket);
  grant();
  update();
}

void BodyBudget::Give(size_t bytes) {
  used -= bytes;
  grant();
  update();
}

size_t BodyBudget::Waiting() const {
  return static_cast<size_t>(
      std::count_if(waiting.begin(), waiting.end(), [](const Waiter& w) { return !stale(w); }));
}

void BodyBudget::enqueue(size_t bytes, const std::shared_ptr<BodyWaiter>& conn, uint64_t* ticket) {
  *ticket = ++tickets;
  waiting.push_back(Waiter{conn, bytes, tickets});
}

bool BodyBudget::stale(const Waiter& w) {
  std::shared_ptr<BodyWaiter> c = w.Conn.lock();
  return c == nullptr || !c->WaitsForRoom(w.Ticket);
}

void BodyBudget::grant() {
  while (!waiting.empty()) {
    if (stale(waiting.front())) {
      waiting.pop_front();
      continue;
    }
    if (!fits(waiting.front().Bytes)) return;
    Waiter w = std::move(waiting.front());
    waiting.pop_front();
    used += w.Bytes;
    // This entry was found not stale just above, on the one loop thread, so lock yields its
    // connection.
    w.Conn.lock()->RoomGiven(w.Bytes);
  }
}

}  // namespace opsagent::server
