/*
 * Keeps a numbered history of events, bounded in bytes, and fans each event out to watchers as one
 * JSON-RPC notification text encoded once per publish. Watch can replay the history after a given
 * number, telling first how many events are no longer kept. A watcher whose sink is over its
 * backlog bound gets nothing; those events are only counted, and the count is told as a dropped
 * notice once the sink is back within its bound, either on the next delivery or on Drained.
 * Heartbeats go only to watchers that asked for them; they get no number and are never kept.
 */
#include "cli/console/server/events.h"

#include <algorithm>

#include "cli/console/server/labels.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"

namespace opsagent::console::server {
namespace {

template <typename T>
std::string Notification(std::string_view method, const T& params) {
  // Records of plain fields always encode.
  return rpc::EncodeNotification(method, json::Any(params)).value;
}

}  // namespace

// An estimate of what a kept event costs: the record's own size plus the bytes of its strings. The
// history's bound is checked against the sum of these.
size_t EventBytes(const control::Event& e) {
  return sizeof e + e.Kind.size() + e.Host.size() + e.RemoteAddr.size() + e.Detail.size() +
         e.OS.size() + e.Arch.size() + e.ClientID.size();
}

void Events::Publish(control::Event e) {
  // Numbers start at 1, so a Since of 0 replays everything still kept; 0 itself is what heartbeats
  // carry.
  e.Seq = ++lastSeq;
  e.Detail = Clip(e.Detail, limits.MaxEventDetail);
  std::string body = Notification(control::kEventNotification, e);
  historyBytes += EventBytes(e);
  history.push_back(std::move(e));
  // The oldest events go first until the total is within the bound, but the newest is always kept,
  // even when it alone is over the bound.
  while (historyBytes > limits.HistoryBytes && history.size() > 1) {
    historyBytes -= EventBytes(history.front());
    history.pop_front();
  }
  for (Watcher& w : watchers) deliver(w, body);
}

void Events::PublishHeartbeat(control::Event e) {
  e.Seq = 0;
  e.Detail = Clip(e.Detail, limits.MaxEventDetail);
  std::string body;
  for (Watcher& w : watchers) {
    if (!w.heartbeats) continue;
    if (body.empty()) body = Notification(control::kEventNotification, e);
    deliver(w, body);
  }
}

bool Events::Watch(EventSink* sink, const control::WatchParams& p) {
  if (watchers.size() >= limits.MaxWatchers || find(sink) != nullptr) return false;
  watchers.push_back(Watcher{sink, p.Heartbeats, 0});
  if (!p.Since) return true;
  Watcher& w = watchers.back();
  // With an empty history, oldest is the next number to be given. Example: history 3 to 5 and
  // Since 1: 2 < 3, so missed = 3 - 1 - 1 = 1, and that is told before 3, 4 and 5 are replayed.
  uint64_t oldest = history.empty() ? lastSeq + 1 : history.front().Seq;
  if (*p.Since + 1 < oldest) w.missed = oldest - 1 - *p.Since;
  tellMissed(w);
  for (const control::Event& e : history) {
    if (e.Seq > *p.Since) deliver(w, Notification(control::kEventNotification, e));
  }
  return true;
}

void Events::Unwatch(EventSink* sink) {
  std::erase_if(watchers, [sink](const Watcher& w) { return w.sink == sink; });
}

void Events::Drained(EventSink* sink) {
  if (Watcher* w = find(sink)) tellMissed(*w);
}

void Events::deliver(Watcher& w, const std::string& body) {
  // Events delivered to a sink over its backlog bound are only counted; the count is told before
  // the next body that gets through.
  if (w.sink->WatcherBacklog() > limits.WatcherBacklog) {
    ++w.missed;
    return;
  }
  tellMissed(w);
  w.sink->Deliver(body);
}

void Events::tellMissed(Watcher& w) {
  if (w.missed == 0 || w.sink->WatcherBacklog() > limits.WatcherBacklog) return;
  w.sink->Deliver(Notification(control::kDroppedNotification, control::Dropped{w.missed}));
  w.missed = 0;
}

Events::Watcher* Events::find(EventSink* sink) {
  auto it = std::find_if(watchers.begin(), watchers.end(),
                         [sink](const Watcher& w) { return w.sink == sink; });
  return it == watchers.end() ? nullptr : &*it;
}

}  // namespace opsagent::console::server
