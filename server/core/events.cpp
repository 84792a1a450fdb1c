/*
 * Numbers, keeps and fans out agent events to watchers. Publish clips the detail and encodes the
 * notification once. It stores that body in the byte-bounded ring behind its 8-byte number and
 * hands the same body to each watcher. Heartbeats carry number 0, are encoded only when some
 * watcher wants them, and are never stored. Watch replays kept records newer than Since. A watcher
 * whose sink is over its backlog bound is skipped but counted in Missed, and that count goes out
 * before its next delivery or on Drained.
 */
#include "server/core/events.h"

#include <algorithm>
#include <cstring>

#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "server/core/labels.h"

namespace opsagent::server {
namespace {

template <typename T>
std::string Notification(std::string_view method, const T& params) {
  // Records of plain fields always encode.
  return rpc::EncodeNotification(method, json::Any(params)).ValueOrFallback();
}

// A kept event: its number, then the body of its notification.
std::string Record(uint64_t seq, std::string_view body) {
  // The number goes first in native byte order, and RecordSeq copies it back out with memcpy, so a
  // record needs no alignment.
  std::string r(sizeof seq, '\0');
  std::memcpy(r.data(), &seq, sizeof seq);
  r.append(body);
  return r;
}

uint64_t RecordSeq(std::string_view record) {
  uint64_t seq = 0;
  std::memcpy(&seq, record.data(), sizeof seq);
  return seq;
}

std::string_view RecordBody(std::string_view record) { return record.substr(sizeof(uint64_t)); }

}  // namespace

size_t EventBytes(const control::Event& e) {
  // Matches the size of what Record builds, so a caller can size the history in whole events.
  return sizeof e.Seq + Notification(control::kEventNotification, e).size();
}

void Events::Publish(control::Event e) {
  e.Seq = ++lastSeq;
  e.Detail = Clip(e.Detail, limits.MaxEventDetail);
  std::string body = Notification(control::kEventNotification, e);
  history.Add(Record(e.Seq, body));
  for (Watcher& w : watchers) deliver(w, body);
}

void Events::PublishHeartbeat(control::Event e) {
  e.Seq = 0;
  e.Detail = Clip(e.Detail, limits.MaxEventDetail);
  std::string body;
  for (Watcher& w : watchers) {
    if (!w.Heartbeats) continue;
    if (body.empty()) body = Notification(control::kEventNotification, e);
    deliver(w, body);
  }
}

bool Events::Watch(EventSink* sink, const control::WatchParams& p) {
  if (watchers.size() >= limits.MaxWatchers || find(sink) != nullptr) return false;
  watchers.push_back(Watcher{sink, p.Heartbeats, 0});
  if (!p.Since) return true;
  Watcher& w = watchers.back();
  // With nothing kept, every event after Since counts as missed. Example: with 3..5 kept, Since 1
  // gives Missed 3 - 1 - 1 = 1 (event 2), and Since 3 gives no count.
  uint64_t oldest = history.Empty() ? lastSeq + 1 : RecordSeq(history.At(0));
  if (*p.Since + 1 < oldest) w.Missed = oldest - 1 - *p.Since;
  tellMissed(w);
  for (size_t i = 0; i < history.Size(); i++) {
    std::string_view r = history.At(i);
    if (RecordSeq(r) > *p.Since) deliver(w, RecordBody(r));
  }
  return true;
}

void Events::Unwatch(EventSink* sink) {
  std::erase_if(watchers, [sink](const Watcher& w) { return w.Sink == sink; });
}

void Events::Drained(EventSink* sink) {
  if (Watcher* w = find(sink)) tellMissed(*w);
}

void Events::deliver(Watcher& w, std::string_view body) {
  if (w.Sink->WatcherBacklog() > limits.WatcherBacklog) {
    ++w.Missed;
    return;
  }
  tellMissed(w);
  w.Sink->Deliver(body);
}

void Events::tellMissed(Watcher& w) {
  if (w.Missed == 0 || w.Sink->WatcherBacklog() > limits.WatcherBacklog) return;
  w.Sink->Deliver(Notification(control::kDroppedNotification, control::Dropped{w.Missed}));
  w.Missed = 0;
}

Events::Watcher* Events::find(EventSink* sink) {
  auto it = std::find_if(watchers.begin(), watchers.end(),
                         [sink](const Watcher& w) { return w.Sink == sink; });
  return it == watchers.end() ? nullptr : &*it;
}

}  // namespace opsagent::server
