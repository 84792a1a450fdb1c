#include "pkg/testing/fake_clock.h"

#include <algorithm>

#include "pkg/testing/wait.h"

namespace opsagent::testing {
namespace {

std::chrono::steady_clock::time_point RealDeadline() {
  return std::chrono::steady_clock::now() + kWait;
}

}  // namespace

FakeClock::FakeClock(WallTime wall) : now_(std::chrono::hours(1)), wall_(wall) {}

sync::Clock::TimePoint FakeClock::Now() {
  sync::MutexLock lock(&mu_);
  return now_;
}

sync::Clock::WallTime FakeClock::WallNow() {
  sync::MutexLock lock(&mu_);
  return wall_;
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  TimePoint deadline;
  {
    sync::MutexLock lock(&mu_);
    deadline = now_ + d;
  }
  WaitUntil(std::stop_token(), deadline);
}

bool FakeClock::WaitUntil(const std::stop_token& stop, TimePoint deadline) {
  Waiter self{deadline};
  {
    sync::MutexLock lock(&mu_);
    if (stop.stop_requested()) return true;
    if (deadline <= now_) return false;
    waiters_.push_back(&self);
    changed_.SignalAll();
  }
  // Runs at once, on this thread, when the stop was requested meanwhile.
  std::stop_callback wake(stop, [&] {
    sync::MutexLock lock(&mu_);
    release(&self);
  });
  sync::MutexLock lock(&mu_);
  while (!self.released) changed_.Wait();
  return stop.stop_requested();
}

void FakeClock::release(Waiter* w) {
  if (w->released) return;
  w->released = true;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
  changed_.SignalAll();
}

void FakeClock::releaseDue() {
  std::vector<Waiter*> due;
  for (Waiter* w : waiters_) {
    if (w->deadline <= now_) due.push_back(w);
  }
  for (Waiter* w : due) release(w);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  sync::MutexLock lock(&mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  releaseDue();
  changed_.SignalAll();
}

bool FakeClock::AdvanceToNext() {
  sync::MutexLock lock(&mu_);
  if (waiters_.empty()) return false;
  TimePoint next = (*std::min_element(waiters_.begin(), waiters_.end(), [](Waiter* a, Waiter* b) {
                     return a->deadline < b->deadline;
                   }))->deadline;
  wall_ += std::chrono::duration_cast<WallTime::duration>(next - now_);
  now_ = next;
  releaseDue();
  return true;
}

size_t FakeClock::Waiters() {
  sync::MutexLock lock(&mu_);
  return waiters_.size();
}

std::optional<sync::Clock::TimePoint> FakeClock::NextDeadline() {
  sync::MutexLock lock(&mu_);
  std::optional<TimePoint> next;
  for (Waiter* w : waiters_) {
    if (!next || w->deadline < *next) next = w->deadline;
  }
  return next;
}

bool FakeClock::AwaitWaiters(size_t n) {
  auto deadline = RealDeadline();
  sync::MutexLock lock(&mu_);
  while (waiters_.size() < n) {
    if (!changed_.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) {
      return waiters_.size() >= n;
    }
  }
  return true;
}

bool FakeClock::Run(std::chrono::nanoseconds d, size_t threads) {
  const TimePoint end = Now() + d;
  for (;;) {
    if (!AwaitWaiters(threads)) return false;
    std::optional<TimePoint> next = NextDeadline();
    if (!next || *next > end) break;
    AdvanceToNext();
  }
  Advance(end - Now());
  return true;
}

bool FakeClock::RunUntil(const std::function<bool()>& done, size_t threads) {
  auto deadline = RealDeadline();
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto ready = [&] { return done() || Waiters() >= threads; };
    if (!opsagent::testing::WaitUntil(ready, left)) return false;
    if (done()) return true;
    AdvanceToNext();
  }
  return true;
}

}  // namespace opsagent::testing
