// What happened to agents, for watchers: a history bounded in bytes that
// refers to agents by id and holds only small facts (no copies of their
// records), and the watchers, each of which misses events, and is told how
// many, rather than make the server hold more for it.
//
// Connections, disconnections and refusals are numbered (1, 2, ...) and
// kept; heartbeats go only to the watchers that asked for them, are not
// kept, and carry the number 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/control/control.h"
#include "server/core/limits.h"
#include "server/core/record_ring.h"

namespace opsagent::server {

// A watcher's connection, as the events see it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Bytes queued for the connection and not yet sent.
  virtual size_t WatcherBacklog() const = 0;
  // Queues the body of one notification.
  virtual void Deliver(std::string_view body) = 0;
};

// Used only on the loop thread.
class Events {
 public:
  explicit Events(const Limits& given) : limits(given), history(given.HistoryBytes) {}

  // Numbers `e` (kind "connected", "disconnected" or "refused"), keeps it,
  // dropping the oldest past the history's bound, and sends it to every
  // watcher. Its detail is cut to the bound for details.
  void Publish(control::Event e);
  // Sends a heartbeat to the watchers that asked for heartbeats.
  void PublishHeartbeat(control::Event e);

  // Adds the watcher `sink`: first the kept events after `p.Since` (with a
  // count of those after it that are no longer kept), then every event.
  // False when there are as many watchers as allowed, or `sink` already
  // watches.
  bool Watch(EventSink* sink, const control::WatchParams& p);
  void Unwatch(EventSink* sink);
  // The sink's backlog went down: what it missed is told now.
  void Drained(EventSink* sink);

  uint64_t LastSeq() const { return lastSeq; }
  size_t HistorySize() const { return history.Size(); }
  size_t HistoryBytes() const { return history.Bytes(); }
  size_t Watchers() const { return watchers.size(); }

 private:
  struct Watcher {
    EventSink* Sink = nullptr;
    bool Heartbeats = false;
    uint64_t Missed = 0;  // events not delivered since the last count sent
  };

  void deliver(Watcher& w, std::string_view body);
  // Sends the count of missed events, when there is one and room for it.
  void tellMissed(Watcher& w);
  Watcher* find(EventSink* sink);

  const Limits& limits;
  uint64_t lastSeq = 0;
  // The kept events: each its number (8 bytes, as the machine stores it)
  // and then the body of its notification.
  RecordRing history;
  std::vector<Watcher> watchers;
};

// Bytes an event takes in the history: its number and its notification.
size_t EventBytes(const control::Event& e);

}  // namespace opsagent::server
