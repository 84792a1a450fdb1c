/*
 * Keeps deadlines in a map keyed by time and a rising sequence number, so equal times run in the
 * order they were scheduled. The alarm is kept set for the earliest key and is touched only when
 * that time changes. Each Deadline stores its own key, so Cancel erases it in one lookup; a
 * sequence of 0 marks no deadline.
 */
#include "server/core/deadline_queue.h"

namespace opsagent::server {

DeadlineQueue::DeadlineQueue(std::shared_ptr<sync::Clock> source) : clock(std::move(source)) {}

void DeadlineQueue::SetAlarm(Alarm* a) {
  if (alarm != nullptr) alarm->Clear();
  alarm = a;
  // Resetting armedFor makes arm set the new alarm even when the earliest time is unchanged.
  armedFor = TimePoint::max();
  arm();
}

void DeadlineQueue::Schedule(Deadline* d, TimePoint when, std::function<void()> fn) {
  Cancel(d);
  if (shut) return;
  d->key = {when, ++lastSeq};
  queue.emplace(d->key, std::move(fn));
  if (when < armedFor) arm();
}

void DeadlineQueue::Cancel(Deadline* d) {
  if (d->key.second != 0) queue.erase(d->key);
  d->key = {TimePoint(), 0};
}

void DeadlineQueue::Poke() {
  // A deadline that runs may schedule and cancel others; the queue is looked
  // at afresh each time.
  while (!queue.empty()) {
    auto first = queue.begin();
    if (first->first.first > clock->Now()) break;
    // The entry is taken out before fn runs, so fn may schedule or cancel freely, including on its
    // own Deadline.
    std::function<void()> fn = std::move(first->second);
    queue.erase(first);
    fn();
  }
  arm();
}

void DeadlineQueue::AlarmWentOff() {
  // The alarm has fired and is no longer set, so armedFor must not block arm from setting it
  // again.
  armedFor = TimePoint::max();
  Poke();
}

void DeadlineQueue::arm() {
  if (queue.empty()) {
    armedFor = TimePoint::max();
    if (alarm != nullptr) alarm->Clear();
    return;
  }
  TimePoint next = queue.begin()->first.first;
  if (next == armedFor || alarm == nullptr) return;
  armedFor = next;
  alarm->Set(next);
}

void DeadlineQueue::Shutdown() {
  shut = true;
  queue.clear();
  armedFor = TimePoint::max();
  if (alarm != nullptr) alarm->Clear();
}

}  // namespace opsagent::server
