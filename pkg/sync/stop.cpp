#include "pkg/sync/stop.h"

namespace opsagent::sync {

const Error& ErrCancelled() {
  static const Error err = Error::New("operation cancelled");
  return err;
}

void Event::Fire() {
  MutexLock lock(&mu_);
  if (fired_) return;
  fired_ = true;
  cv_.SignalAll();
}

bool Event::Fired() const {
  MutexLock lock(&mu_);
  return fired_;
}

void Event::Wait() const {
  MutexLock lock(&mu_);
  while (!fired_) cv_.Wait();
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(&mu_);
  while (!fired_) {
    if (!cv_.WaitUntil(deadline) && std::chrono::steady_clock::now() >= deadline) return fired_;
  }
  return true;
}

}  // namespace opsagent::sync
