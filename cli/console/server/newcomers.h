// Connections that have not yet said who they are (their TLS handshake or
// their answer to system.os_info in progress), kept apart from the agents:
// they have a bound of their own, so that however many come, a connection
// that identifies finds an agent's place while the agents are under
// -max-agents; and when the bound is reached, the oldest is the one to go,
// once it has had a moment to identify.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <unordered_map>

#include "pkg/sync/clock.h"

namespace opsagent::console::server {

class AgentConn;

// Used only on the loop thread.
class Newcomers {
 public:
  using TimePoint = sync::Clock::TimePoint;

  // At most `max` at once (at least one); the oldest may be closed to make
  // room once it has waited `grace`.
  Newcomers(size_t max, std::chrono::nanoseconds grace);

  // `conn` was accepted at `since` (never earlier than the one added before).
  void Add(AgentConn* conn, TimePoint since);
  // `conn` identified or ended; false when it was not here.
  bool Remove(AgentConn* conn);
  size_t Size() const { return order.size(); }
  size_t Max() const { return max; }

  // What a new connection must do by `now`: come in (there is room), come
  // in in the place of `Oldest` (which is then to be closed: it has waited
  // its grace), or wait until `Until` (while the oldest's grace runs).
  struct Room {
    bool Now = false;
    AgentConn* Shed = nullptr;
    TimePoint Until;
  };
  Room Admit(TimePoint now) const;
  // The oldest, or null.
  AgentConn* Oldest() const { return order.empty() ? nullptr : order.front().Conn; }

 private:
  struct Entry {
    AgentConn* Conn;
    TimePoint Since;
  };

  const size_t max;
  const std::chrono::nanoseconds grace;
  std::list<Entry> order;  // oldest first
  std::unordered_map<AgentConn*, std::list<Entry>::iterator> at;
};

}  // namespace opsagent::console::server
