// Stop tokens and one-shot signals.
#pragma once

#include <chrono>
#include <stop_token>

#include "pkg/errors/error.h"
#include "pkg/sync/clock.h"

namespace opsagent::sync {

// The error of a wait that a cancelled stop token ended: "operation cancelled".
const Error& ErrCancelled();

// A view of a cancellation state. The root token is never cancelled; tokens
// from a StopSource are cancelled by its Cancel. Copies share the state.
// Safe to use from any thread.
class StopToken {
 public:
  // The root token: never cancelled.
  static StopToken Root() { return StopToken(); }
  explicit StopToken(std::stop_token t) : token(std::move(t)) {}

  bool Cancelled() const { return token.stop_requested(); }
  // ErrCancelled() once cancelled, else the absent error.
  Error Err() const { return Cancelled() ? ErrCancelled() : Error(); }
  const std::stop_token& native() const { return token; }

 private:
  StopToken() = default;
  std::stop_token token;
};

// A cancellable token derived from the root. Safe to use from any thread.
class StopSource {
 public:
  StopSource() = default;
  StopToken Token() const { return StopToken(source.get_token()); }
  // Cancels every token of this source. Idempotent.
  void Cancel() { source.request_stop(); }

 private:
  std::stop_source source;
};

// A one-shot signal without data: fires once and stays fired. Any number of
// threads may wait on it, before or after it fires. Timed waits take their
// time from a Clock, the real one unless another is given. Safe to use from
// any thread.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the signal; later calls do nothing.
  void Fire() { source.request_stop(); }
  bool Fired() const { return source.stop_requested(); }
  // Waits until the signal has fired.
  void Wait() const { WaitUntil(Clock::TimePoint::max()); }
  // Waits until the signal has fired or `deadline` has come on `clock`;
  // true when fired.
  bool WaitUntil(Clock::TimePoint deadline, Clock& clock = *RealClock()) const {
    return clock.WaitUntil(source.get_token(), deadline);
  }
  bool WaitFor(std::chrono::nanoseconds timeout, Clock& clock = *RealClock()) const {
    return WaitUntil(clock.Now() + timeout, clock);
  }

 private:
  // Requested when the signal fires: a stop request is a one-shot signal
  // that clocks already know how to wait for.
  std::stop_source source;
};

}  // namespace opsagent::sync
