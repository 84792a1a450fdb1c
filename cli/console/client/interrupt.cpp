/*
 * A self-pipe flag: Raise writes a byte, Raised polls the read end without blocking, and Clear
 * drains it.
 */
#include "cli/console/client/interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace opsagent::console::client {

Interrupt::Interrupt() {
  int fds[2];
  // Non-blocking ends keep Raise from stalling on a full pipe and let Clear stop once it is empty.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  readFd = fds[0];
  writeFd = fds[1];
}

Interrupt::~Interrupt() {
  ::close(readFd);
  ::close(writeFd);
}

void Interrupt::Raise() {
  // Only write(2), which signal handlers may call; a full pipe is raised too.
  int saved = errno;
  char byte = 1;
  while (::write(writeFd, &byte, 1) < 0 && errno == EINTR) {
  }
  errno = saved;
}

bool Interrupt::Raised() const {
  pollfd p{readFd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void Interrupt::Clear() {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace opsagent::console::client
