// Connections that have not yet said who they are (their TLS handshake or
// their answer to system.os_info in progress), kept apart from the agents:
// they have a bound of their own, so that however many come, a connection
// that identifies finds an agent's place while the agents are under
// -max-agents; and when the bound is reached, the oldest is the one to go,
// once it has had a moment to identify.
#pragma once

#include <chrono>
#include <cstddef>

#include "pkg/sync/clock.h"

namespace opsagent::server {

// What a connection not yet identified carries for Newcomers: its place in
// their order and when it came, so that keeping it there allocates nothing.
// Touched only by Newcomers, on the loop thread; removed from them before
// it is destroyed.
class Newcomer {
 private:
  friend class Newcomers;
  Newcomer* older = nullptr;
  Newcomer* newer = nullptr;
  sync::Clock::TimePoint since;
  bool listed = false;
};

// Used only on the loop thread.
class Newcomers {
 public:
  using TimePoint = sync::Clock::TimePoint;

  // At most `max` at once (at least one); the oldest may be closed to make
  // room once it has waited `grace`.
  Newcomers(size_t max, std::chrono::nanoseconds grace);
  Newcomers(const Newcomers&) = delete;
  Newcomers& operator=(const Newcomers&) = delete;

  // `n` was accepted at `since` (never earlier than the one added before).
  void Add(Newcomer* n, TimePoint since);
  // `n` identified or ended; false when it was not here.
  bool Remove(Newcomer* n);
  size_t Size() const { return count; }
  size_t Max() const { return max; }

  // What a new connection must do by `now`: come in (there is room), come
  // in in the place of `Shed` (the oldest, which is then to be closed: it
  // has waited its grace), or wait until `Until` (while the oldest's grace
  // runs).
  struct Room {
    bool Now = false;
    Newcomer* Shed = nullptr;
    TimePoint Until;
  };
  Room Admit(TimePoint now) const;
  // The oldest, or null.
  Newcomer* Oldest() const { return oldest; }

 private:
  const size_t max;
  const std::chrono::nanoseconds grace;
  Newcomer* oldest = nullptr;
  Newcomer* newest = nullptr;
  size_t count = 0;
};

}  // namespace opsagent::server
