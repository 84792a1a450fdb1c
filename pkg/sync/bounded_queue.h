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
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends `item`, waiting while the queue is full. Returns the token's error,
  // without queueing, when `stop` is cancelled before there is room.
  Error Push(T item, const StopToken& stop) EXCLUDES(mu_) {
    // The callback takes the lock so that a cancel cannot slip in between the
    // waiter's test and its wait. It must outlive the lock below.
    std::stop_callback wake(stop.native(), [this] {
      MutexLock lock(&mu_);
      notFull_.SignalAll();
    });
    MutexLock lock(&mu_);
    while (items_.size() >= capacity_) {
      if (stop.Cancelled()) return stop.Err();
      notFull_.Wait();
    }
    items_.push_back(std::move(item));
    notEmpty_.Signal();
    return Error();
  }

  // Takes the oldest item, waiting while the queue is empty. Returns nullopt
  // when `stop` is cancelled before an item is there.
  std::optional<T> Pop(const StopToken& stop) EXCLUDES(mu_) {
    std::stop_callback wake(stop.native(), [this] {
      MutexLock lock(&mu_);
      notEmpty_.SignalAll();
    });
    MutexLock lock(&mu_);
    while (items_.empty()) {
      if (stop.Cancelled()) return std::nullopt;
      notEmpty_.Wait();
    }
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.Signal();
    return item;
  }

  size_t Size() const EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable Mutex mu_;
  CondVar notFull_{&mu_};
  CondVar notEmpty_{&mu_};
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace opsagent::sync
