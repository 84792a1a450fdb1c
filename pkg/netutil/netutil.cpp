/*
 * Implements the host:port helpers and socket keep-alive. SplitHostPort and JoinHostPort convert
 * between an address string and its parts, and FormatSockaddr renders IPv4 and IPv6 socket
 * addresses through JoinHostPort. SetKeepAlive applies four socket options in a fixed order.
 */
#include "pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>

namespace opsagent::netutil {
namespace {

// With these values, a silent peer is given up roughly 15 + 9 × 15 = 150 seconds after the last
// traffic.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;
constexpr int kKeepAliveProbes = 9;

// Every address error reads "address <addr>: <why>", with the address exactly as given.
Error AddrError(std::string_view addr, const char* why) {
  return Error::New("address " + std::string(addr) + ": " + why);
}

}  // namespace

Error SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon is taken as the port separator, so the port never holds a colon. Host and port
  // are written only on success.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddrError(addr, "missing port in address");
  std::string_view h;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return AddrError(addr, "missing ']' in address");
    if (close + 1 == addr.size()) return AddrError(addr, "missing port in address");
    // A bracketed host must be followed directly by that last colon. "[::1]::1" has another colon
    // there and is refused as too many colons; "[::1]x:1" is refused as missing port.
    if (close + 1 != colon) {
      return AddrError(
          addr, addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = addr.substr(1, close - 1);
  } else {
    h = addr.substr(0, colon);
    // Without brackets any earlier colon is refused, so "::1:22" is not read as host "::1" with
    // port "22".
    if (h.find(':') != std::string_view::npos) return AddrError(addr, "too many colons in address");
  }
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  return Error();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

std::string FormatSockaddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // The port is converted from network byte order before it becomes text.
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return "?";
}

Error SetKeepAlive(int fd) {
  struct Opt {
    int Level, Name, Value;
    const char* What;
  } const opts[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1, "setsockopt SO_KEEPALIVE"},
      {IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds, "setsockopt TCP_KEEPIDLE"},
      {IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds, "setsockopt TCP_KEEPINTVL"},
      {IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes, "setsockopt TCP_KEEPCNT"},
  };
  for (const Opt& o : opts) {
    // Options are set in table order, and the first failure returns at once, naming that option;
    // options already set stay set.
    if (::setsockopt(fd, o.Level, o.Name, &o.Value, sizeof o.Value) < 0) {
      return SyscallError(o.What, errno);
    }
  }
  return Error();
}

}  // namespace opsagent::netutil
