#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "server/transport/link.h"

namespace opsagent::server {

// What a connection waiting for room in the BodyBudget shows it. Used only
// on the loop thread.
class BodyWaiter {
 public:
  // Whether it still waits, unpaused, in the place that `ticket` was given
  // for: not when it ended, was given room, was paused, or was queued again
  // since.
  virtual bool WaitsForRoom(uint64_t ticket) const = 0;
  // Room for its body of `bytes` was given; it must give it back (Give)
  // once the body is read or it ends.
  virtual void RoomGiven(size_t bytes) = 0;

 protected:
  ~BodyWaiter() = default;
};

// Room for the large bodies being read on the loop, so that many peers that
// answer at once cannot make the server hold all their answers at once. A
// connection whose header announces a large body takes its length; when that
// would pass the bound while other bodies are being read, it waits, reading
// nothing more (the deadline of its frame still runs), and connections are
// given room in the order they came. A connection paused while it waits
// leaves the queue and joins its end again when resumed, so that it neither
// holds room it would not read into nor holds up those behind it.
// While any wait, or no room is left, the loop's buffer is scarce: plain
// links read no further than their own small buffer unless they read a body
// given room, so that the next answers wait in the kernel. Used only on the
// loop thread.
class BodyBudget {
 public:
  BodyBudget(size_t limit, ReadBuffer& buffer) : bound(limit), shared(buffer) {}

  // Takes room for a body of `bytes` for `conn`: true when given at once;
  // false when `conn` must wait, and is given room later (RoomGiven) once
  // it is queued: at once unless it is `paused`, else when it is resumed.
  // Queued, *ticket is its place's ticket.
  bool Take(size_t bytes, const std::shared_ptr<BodyWaiter>& conn, bool paused, uint64_t* ticket);
  // `conn`, which waits for room for `bytes`, was resumed: it joins the
  // queue again, under a new *ticket.
  void Resumed(size_t bytes, const std::shared_ptr<BodyWaiter>& conn, uint64_t* ticket);
  // Gives back room taken, and gives it to those waiting that now fit.
  void Give(size_t bytes);

  size_t InUse() const { return used; }
  // Connections waiting for room, paused ones not counted.
  size_t Waiting() const;

 private:
  struct Waiter {
    std::weak_ptr<BodyWaiter> Conn;
    size_t Bytes = 0;
    uint64_t Ticket = 0;  // given to the connection when it was queued
  };
  bool fits(size_t bytes) const { return used == 0 || used + bytes <= bound; }
  void enqueue(size_t bytes, const std::shared_ptr<BodyWaiter>& conn, uint64_t* ticket);
  // Whether `w` no longer stands for a connection that waits unpaused: it
  // ended, was given room, was paused, or was queued again since.
  static bool stale(const Waiter& w);
  // Gives room, in order, to the waiting that fit; drops stale entries on
  // the way, so that the queue's first entry, if any, is one that waits.
  void grant();
  void update() { shared.Scarce = used >= bound || !waiting.empty(); }

  // Constant after construction.
  const size_t bound;

  ReadBuffer& shared;
  size_t used = 0;
  // Oldest first. Stale entries are dropped when they come first, so each
  // costs its removal once.
  std::deque<Waiter> waiting;
  uint64_t tickets = 0;  // the last ticket given
};

}  // namespace opsagent::server
