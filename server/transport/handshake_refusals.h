// Refused TLS handshakes, for the log and the watchers: one at a time while
// they are rare, each in a line of its own at once ("connection from ADDR
// refused: tls handshake: REASON"); in a flood, one summary a period (a
// second) of what was refused in it ("refused 658 TLS handshakes in the
// last second: REASON, e.g. ADDR"), so that a handshake flood cannot flood
// the log or bury the agents' comings and goings in the event history.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/core/deadline_queue.h"

namespace opsagent::server {

// Used only on the loop thread.
class HandshakeRefusals {
 public:
  // What is said: `line` for the log; for the watchers' event, the address
  // `addr` ("" for a summary) and the reason `detail`.
  using SayFunc = std::function<void(const std::string& line, const std::string& addr,
                                     const std::string& detail)>;

  HandshakeRefusals(DeadlineQueue* deadlines, std::chrono::nanoseconds period, SayFunc say);

  // A connection from `addr` failed its TLS handshake; `why` is the reason
  // as the connection gives it ("tls handshake: ..." or "tls handshake not
  // done within 10s"). Said at once when nothing was refused in the period
  // before; counted for the period's summary otherwise.
  void Note(const std::string& addr, const std::string& why);

  // Distinct reasons a summary names; the others are counted together.
  static constexpr size_t kMaxReasons = 4;

 private:
  struct Reason {
    std::string Text;     // without "tls handshake" and what joins it
    std::string Example;  // the first address refused for it
    uint64_t Count = 0;
  };
  void endPeriod();

  DeadlineQueue* const deadlines;
  const std::chrono::nanoseconds period;
  const SayFunc say;
  // A period runs from the first refusal said at once for as long as
  // refusals keep coming; each of its ends that counted some says them.
  DeadlineQueue::Deadline periodEnd;
  std::vector<Reason> reasons;  // counted in this period, at most kMaxReasons
  uint64_t total = 0;
  uint64_t others = 0;  // of reasons past kMaxReasons
};

}  // namespace opsagent::server
