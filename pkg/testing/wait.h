// Waiting in tests for something another thread or process does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

namespace opsagent::testing {

// How long a test waits for something that should happen at once. Only a
// broken test ever waits this long: it bounds a hang, it measures nothing.
inline constexpr std::chrono::seconds kWait{10};

// Asks `done` every `poll` until it holds or `timeout` has passed; returns
// its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWait,
               std::chrono::milliseconds poll = std::chrono::milliseconds(1));

// Drops the caller's reference and waits until every other owner (a thread
// that still runs, typically) has let go of the object too.
template <typename T>
bool WaitReleased(std::shared_ptr<T> last, std::chrono::milliseconds timeout = kWait) {
  std::weak_ptr<T> weak = last;
  last.reset();
  return WaitUntil([&] { return weak.expired(); }, timeout);
}

}  // namespace opsagent::testing
