/*
 * TcpServer opens a loopback listener in its constructor and reads the actual port back from the
 * socket. Accept goes through AcceptWithin, which polls with a timeout so a test never blocks in
 * accept. UnusedPort obtains a port by opening a listener and closing it again.
 */
#include "pkg/testing/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace opsagent::testing {

TcpServer::TcpServer(uint16_t wanted, int backlog) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(wanted);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
}

TcpServer::~TcpServer() { CloseListener(); }

void TcpServer::CloseListener() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int TcpServer::Accept(std::chrono::milliseconds timeout) { return AcceptWithin(fd, timeout); }

int AcceptWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    // After EINTR the poll starts again with the full timeout.
    rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  // A timeout and a poll error both give -1.
  if (rc <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

uint16_t UnusedPort() {
  // The listener closes when probe goes out of scope, so the port is free on return, though any
  // other bind may take it before the caller does.
  TcpServer probe;
  return probe.Port();
}

}  // namespace opsagent::testing
