/*
 * Keeps connections that have not yet identified in a list, in arrival order. A hash map from each
 * connection to its list node makes Remove constant time and makes a repeated Add do nothing.
 * Admit only reads the front of that list to say whether a newcomer may come in.
 */
#include "cli/console/server/newcomers.h"

#include <algorithm>

namespace opsagent::console::server {

Newcomers::Newcomers(size_t most, std::chrono::nanoseconds wait)
    : max(std::max<size_t>(1, most)), grace(wait) {}

void Newcomers::Add(AgentConn* conn, TimePoint since) {
  if (at.count(conn) != 0) return;
  order.push_back(Entry{conn, since});
  at.emplace(conn, std::prev(order.end()));
}

bool Newcomers::Remove(AgentConn* conn) {
  auto it = at.find(conn);
  if (it == at.end()) return false;
  order.erase(it->second);
  at.erase(it);
  return true;
}

Newcomers::Room Newcomers::Admit(TimePoint now) const {
  Room r;
  if (order.size() < max) {
    r.Now = true;
    return r;
  }
  const Entry& oldest = order.front();
  r.Until = oldest.Since + grace;
  if (now >= r.Until) {
    r.Now = true;
    r.Shed = oldest.Conn;
  }
  return r;
}

}  // namespace opsagent::console::server
