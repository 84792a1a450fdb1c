// Opening TCP connections to host:port addresses.
#pragma once

#include <chrono>
#include <string>

#include "pkg/errors/error.h"

namespace opsagent::network {

// How long sent data may stay unacknowledged before the kernel gives the
// connection up: the keep-alive's own budget, 15 s idle + 9 probes x 15 s.
inline constexpr std::chrono::milliseconds kUserTimeout = std::chrono::seconds(150);

// Connects to `addr`: the host is resolved and each address tried in the
// resolver's order until one connects. No timeout of its own applies. The
// socket has TCP_NODELAY and keep-alive (first probe after 15 s idle, then
// every 15 s, given up after 9 unanswered probes), and TCP_USER_TIMEOUT set
// to `userTimeout` (kUserTimeout in the agent), so that a peer which vanishes
// without closing is noticed also while sent data waits for its
// acknowledgement, when keep-alive probes are never sent. Returns the
// connected descriptor, owned by the caller, or an error naming the
// operation, the network, the address and the cause:
//   dial tcp 127.0.0.1:7071: connect: connection refused
//   dial tcp: lookup nosuchhost: no such host
//   dial tcp: address localhost: missing port in address
//   dial tcp: address 70000: invalid port
//   dial tcp: missing address
Result<int> DialTCP(const std::string& addr, std::chrono::milliseconds userTimeout = kUserTimeout);

}  // namespace opsagent::network
