/*
 * Simulated time for tests. A thread that waits on the clock registers a Waiter on its own stack
 * with a deadline. It sleeps on one condition variable until Advance or AdvanceToNext moves time
 * past that deadline, or until its stop token fires. The mutex guards now, wall and the waiter
 * list. AwaitWaiters, Run and RunUntil block in real time, bounded by kWait, until enough threads
 * are parked before moving time.
 */
#include "pkg/testing/fake_clock.h"

#include <algorithm>

#include "pkg/testing/wait.h"

namespace opsagent::testing {
namespace {

std::chrono::steady_clock::time_point RealDeadline() {
  return std::chrono::steady_clock::now() + kWait;
}

}  // namespace

// Monotonic time starts one hour past the steady epoch; wall time starts at start.
FakeClock::FakeClock(WallTime start) : now(std::chrono::hours(1)), wall(start) {}

sync::Clock::TimePoint FakeClock::Now() {
  sync::MutexLock lock(&mu);
  return now;
}

sync::Clock::WallTime FakeClock::WallNow() {
  sync::MutexLock lock(&mu);
  return wall;
}

void FakeClock::Sleep(std::chrono::nanoseconds d) {
  TimePoint deadline;
  {
    sync::MutexLock lock(&mu);
    deadline = now + d;
  }
  WaitUntil(std::stop_token(), deadline);
}

bool FakeClock::WaitUntil(const std::stop_token& stop, TimePoint deadline) {
  // self lives on this stack, and release removes its address from the list before the wait
  // returns.
  Waiter self{deadline};
  {
    sync::MutexLock lock(&mu);
    // A requested stop wins over a deadline that has already passed.
    if (stop.stop_requested()) return true;
    if (deadline <= now) return false;
    waiters.push_back(&self);
    // Wakes AwaitWaiters, which counts the list.
    changed.SignalAll();
  }
  // Runs at once, on this thread, when the stop was requested meanwhile.
  std::stop_callback wake(stop, [&] {
    sync::MutexLock lock(&mu);
    release(&self);
  });
  sync::MutexLock lock(&mu);
  while (!self.Released) changed.Wait();
  // Returns true when the stop was requested, even if the deadline also came.
  return stop.stop_requested();
}

void FakeClock::release(Waiter* w) {
  if (w->Released) return;
  w->Released = true;
  waiters.erase(std::find(waiters.begin(), waiters.end(), w));
  changed.SignalAll();
}

void FakeClock::releaseDue() {
  // Due waiters are collected first, because release erases entries from the list being scanned.
  std::vector<Waiter*> due;
  for (Waiter* w : waiters) {
    if (w->Deadline <= now) due.push_back(w);
  }
  for (Waiter* w : due) release(w);
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  sync::MutexLock lock(&mu);
  now += d;
  wall += std::chrono::duration_cast<WallTime::duration>(d);
  releaseDue();
  changed.SignalAll();
}

bool FakeClock::AdvanceToNext() {
  sync::MutexLock lock(&mu);
  if (waiters.empty()) return false;
  // Jumps to the earliest deadline and moves wall time by the same amount.
  TimePoint next = (*std::min_element(waiters.begin(), waiters.end(), [](Waiter* a, Waiter* b) {
                     return a->Deadline < b->Deadline;
                   }))->Deadline;
  wall += std::chrono::duration_cast<WallTime::duration>(next - now);
  now = next;
  releaseDue();
  return true;
}

size_t FakeClock::Waiters() {
  sync::MutexLock lock(&mu);
  return waiters.size();
}

std::optional<sync::Clock::TimePoint> FakeClock::NextDeadline() {
  sync::MutexLock lock(&mu);
  std::optional<TimePoint> next;
  for (Waiter* w : waiters) {
    if (!next || w->Deadline < *next) next = w->Deadline;
  }
  return next;
}

bool FakeClock::AwaitWaiters(size_t n) {
  auto deadline = RealDeadline();
  sync::MutexLock lock(&mu);
  while (waiters.size() < n) {
    // Only a real timeout ends the loop; spurious wakeups recheck the count.
    if (!changed.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) {
      return waiters.size() >= n;
    }
  }
  return true;
}

bool FakeClock::Run(std::chrono::nanoseconds d, size_t threads) {
  // Moves from deadline to deadline up to end, each time first waiting until threads waiters are
  // parked, then advances the rest of the way to end. For example, Run(1s) with one waiter due at
  // +300 ms stops there first.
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
    // Each pass waits in real time for done or enough waiters, then releases the earliest
    // deadline.
    AdvanceToNext();
  }
  return true;
}

}  // namespace opsagent::testing
