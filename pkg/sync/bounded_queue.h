// A bounded first-in-first-out queue between threads.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <stop_token>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/stop.h"

namespace opsagent::sync {

// Any number of producers and consumers; safe to use from any thread.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t size) : capacity(size) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, waiting while the queue is full. Returns the token's error,
  // without queueing, when `stop` is cancelled before there is room.
  Error Push(T item, const StopToken& stop) EXCLUDES(mu) {
    // The callback takes the lock so that a cancel cannot slip in between the
    // waiter's test and its wait. It must outlive the lock below.
    std::stop_callback wake(stop.native(), [this] {
      MutexLock lock(&mu);
      notFull.SignalAll();
    });
    MutexLock lock(&mu);
    while (items.size() >= capacity) {
      if (stop.Cancelled()) return stop.Err();
      ++waiters;
      notFull.Wait();
      --waiters;
    }
    items.push_back(std::move(item));
    notEmpty.Signal();
    return Error();
  }

  // Takes the oldest item, waiting while the queue is empty. Returns nullopt
  // when `stop` is cancelled before an item is there.
  std::optional<T> Pop(const StopToken& stop) EXCLUDES(mu) {
    std::stop_callback wake(stop.native(), [this] {
      MutexLock lock(&mu);
      notEmpty.SignalAll();
    });
    MutexLock lock(&mu);
    while (items.empty()) {
      if (stop.Cancelled()) return std::nullopt;
      ++waiters;
      notEmpty.Wait();
      --waiters;
    }
    T item = std::move(items.front());
    items.pop_front();
    notFull.Signal();
    return item;
  }

  size_t Size() const EXCLUDES(mu) {
    MutexLock lock(&mu);
    return items.size();
  }

  // Threads now blocked in Push (the queue full) or Pop (the queue empty).
  size_t Waiters() const EXCLUDES(mu) {
    MutexLock lock(&mu);
    return waiters;
  }

 private:
  const size_t capacity;
  mutable Mutex mu;
  CondVar notFull{&mu};
  CondVar notEmpty{&mu};
  std::deque<T> items GUARDED_BY(mu);
  size_t waiters GUARDED_BY(mu) = 0;
};

}  // namespace opsagent::sync
