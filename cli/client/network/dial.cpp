/*
 * Resolves a host:port string and opens a TCP connection to the first resolved address that
 * accepts it. DialTCP splits the address and checks the port with NormalizePort, then resolves it
 * with getaddrinfo. It tries each IPv4 or IPv6 result in turn through ConnectOne, which creates
 * the socket, connects, applies SetOptions and closes the socket again on any failure. Every error
 * starts with "dial tcp", and a connect failure also names the address tried. The resolver's list
 * is freed on every return after a successful lookup by a unique_ptr guard.
 */
#include "cli/client/network/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>

#include "pkg/netutil/netutil.h"

namespace opsagent::network {
namespace {

Error AddrError(std::string_view addr, const char* why) {
  return Error::New("address " + std::string(addr) + ": " + why);
}

// Waits for a connect that a signal interrupted to finish.
int FinishInterruptedConnect(int fd) {
  // After an interrupted connect the attempt goes on in the kernel; waiting for the socket to
  // become writable and then reading SO_ERROR yields its real outcome, 0 on success.
  pollfd p{fd, POLLOUT, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, -1);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return errno;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) return errno;
  return soerr;
}

// No delay, the keep-alive, and `userTimeoutMs` for unacknowledged data.
Error SetOptions(int fd, int userTimeoutMs) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) < 0) {
    return SyscallError("setsockopt TCP_NODELAY", errno);
  }
  if (Error err = netutil::SetKeepAlive(fd)) return err;
  // Keep-alive probes are sent only while no data is outstanding, so this bound covers a peer that
  // vanishes while sent data waits for its acknowledgement.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs) < 0) {
    return SyscallError("setsockopt TCP_USER_TIMEOUT", errno);
  }
  return Error();
}

// Connects one resolved address; returns the descriptor or an error.
Result<int> ConnectOne(const addrinfo* ai, int userTimeoutMs) {
  std::string where = "dial tcp " + netutil::FormatSockaddr(ai->ai_addr) + ": ";
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, Wrap(where, SyscallError("socket", errno))};
  int err = 0;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
    // EINTR does not end the attempt, so calling connect again is not used; the outcome of the
    // same attempt is collected instead.
    err = errno == EINTR ? FinishInterruptedConnect(fd) : errno;
  }
  if (err != 0) {
    ::close(fd);
    return {-1, Wrap(where, SyscallError("connect", err))};
  }
  if (Error optErr = SetOptions(fd, userTimeoutMs)) {
    ::close(fd);
    return {-1, Wrap(where, optErr)};
  }
  return {fd, Error()};
}

// A numeric port (digits after an optional sign) must lie in 0..65535 and is
// passed on in plain decimal: the resolver would silently reduce 103989 to
// 38453 and dial another service. An empty port is port 0; anything else is
// a service name for the resolver.
Error NormalizePort(std::string& port) {
  std::string_view digits = port;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Any non-digit after the optional sign makes the text a service name, e.g. "-http" stays as it
  // is for the resolver.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return Error();
  // Only a truly empty port lands here; a lone "+" or "-" leaves digits empty but port not, and
  // fails below as an invalid port.
  if (digits.empty() && port.empty()) {
    port = "0";
    return Error();
  }
  uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A sign is allowed only on zero: "-0" passes as 0, "-1" fails, "+80" passes.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
      value > 65535 || (negative && value != 0)) {
    return AddrError(port, "invalid port");
  }
  // Rewriting drops the sign and leading zeros, e.g. "+080" becomes "80".
  port = std::to_string(value);
  return Error();
}

}  // namespace

Result<int> DialTCP(const std::string& addr, std::chrono::milliseconds userTimeout) {
  if (addr.empty()) return {-1, Error::New("dial tcp: missing address")};
  std::string host, port;
  if (Error err = netutil::SplitHostPort(addr, host, port)) return {-1, Wrap("dial tcp: ", err)};
  if (Error err = NormalizePort(port)) return {-1, Wrap("dial tcp: ", err)};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // An empty host means this machine.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_NONAME   ? "no such host"
                      : rc == EAI_SYSTEM ? ErrnoText(errno)
                                         : ::gai_strerror(rc);
    // Resolver texts may start with a capital letter; lowering it keeps the message in the style
    // "lookup host: no such host".
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z')
      why[0] = static_cast<char>(why[0] - 'A' + 'a');
    std::string what = host;
    // An unknown service name is reported against "tcp/<port>" rather than the host.
    if (rc == EAI_SERVICE) what = "tcp/" + port;
    return {-1, Error::New("dial tcp: lookup " + what + ": " + why)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
  // A negative timeout becomes 0 and one too large for the int option becomes INT_MAX.
  const int userTimeoutMs =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(userTimeout.count(), 0, INT_MAX));
  Error first;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Only IPv4 and IPv6 results are tried.
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto [fd, err] = ConnectOne(ai, userTimeoutMs);
    if (!err) return {fd, Error()};
    if (!first) first = err;  // the first failure says the most
  }
  // Reached when the list held no IPv4 or IPv6 entry.
  if (!first) first = Error::New("dial tcp: lookup " + host + ": no suitable address found");
  return {-1, first};
}

}  // namespace opsagent::network
