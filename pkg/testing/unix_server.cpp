/*
 * UnixServer binds a stream listener to a filesystem path, uses AcceptWithin for timed accepts as
 * TcpServer does, and removes the socket file when destroyed.
 */
#include "pkg/testing/unix_server.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

#include "pkg/testing/tcp_server.h"

namespace opsagent::testing {

UnixServer::UnixServer(std::string where, int backlog) : path(std::move(where)) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path must keep room for the terminating zero, which the zeroed address already supplies.
  if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path);
  path.copy(a.sun_path, path.size());
  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind fails when a file already exists at the path, for example a socket left behind earlier.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    throw std::runtime_error("listen at " + path + " failed");
  }
}

UnixServer::~UnixServer() {
  CloseListener();
  ::unlink(path.c_str());
}

void UnixServer::CloseListener() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int UnixServer::Accept(std::chrono::milliseconds timeout) { return AcceptWithin(fd, timeout); }

}  // namespace opsagent::testing
