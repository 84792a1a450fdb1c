// Small helpers of TCP networking shared by the agent's dialler, the
// console's listener and the TLS settings: host:port addresses, socket
// addresses as text, and the keep-alive both ends of a connection use.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::netutil {

// Splits "host:port", or "[host]:port" for a host that holds colons (an
// IPv6 address); a colon in an unbracketed host is refused, so "::1:7071"
// is no address. The host and the port may be empty (":80", "host:"). Errors
// name the address: "address localhost: missing port in address",
// "address ::1:7071: too many colons in address",
// "address [::1:7071: missing ']' in address".
Error SplitHostPort(std::string_view addr, std::string& host, std::string& port);

// "host:port", with the host in brackets when it holds a colon:
// "[::1]:7071". The inverse of SplitHostPort.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 socket address as "127.0.0.1:7071" or "[::1]:7071"; "?"
// for any other family.
std::string FormatSockaddr(const sockaddr* sa);

// The keep-alive of every connection between agent and server, at both ends:
// the first probe after 15 s of silence, then one every 15 s, the
// connection given up after 9 unanswered probes. Fails with
// "setsockopt SO_KEEPALIVE: <reason>" (or the option that failed).
Error SetKeepAlive(int fd);

}  // namespace opsagent::netutil
