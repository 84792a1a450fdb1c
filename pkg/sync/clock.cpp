#include "pkg/sync/clock.h"

#include <thread>

#include "pkg/sync/mutex.h"

namespace opsagent::sync {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
  }

  bool WaitUntil(const std::stop_token& stop, TimePoint deadline) override {
    Mutex mu;
    CondVar cv(&mu);
    // The callback takes the lock, so a stop cannot slip in between the test
    // below and the wait. It runs at once when the stop is already requested.
    std::stop_callback wake(stop, [&] {
      MutexLock lock(&mu);
      cv.SignalAll();
    });
    MutexLock lock(&mu);
    while (!stop.stop_requested()) {
      if (deadline == TimePoint::max()) {
        cv.Wait();
      } else if (!cv.WaitUntil(deadline) && Now() >= deadline) {
        return stop.stop_requested();
      }
    }
    return true;
  }
};

}  // namespace

const std::shared_ptr<Clock>& RealClock() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace opsagent::sync
