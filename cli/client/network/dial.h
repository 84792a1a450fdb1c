// Opening TCP connections to host:port addresses.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::network {

// Splits "host:port" or "[host]:port". Errors name the address:
// "address localhost: missing port in address".
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// Connects to `addr`: the host is resolved and each address tried in the
// resolver's order until one connects. No timeout of its own applies. The
// socket has TCP_NODELAY and keep-alive (first probe after 15 s idle, then
// every 15 s, given up after 9 unanswered probes). Returns the connected
// descriptor, owned by the caller, or an error naming the operation, the
// network, the address and the cause:
//   dial tcp 127.0.0.1:7071: connect: connection refused
//   dial tcp: lookup nosuchhost: no such host
//   dial tcp: address localhost: missing port in address
//   dial tcp: address 70000: invalid port
//   dial tcp: missing address
Result<int> DialTCP(const std::string& addr);

}  // namespace opsagent::network
