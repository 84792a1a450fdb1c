#include "pkg/rpc/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace opsagent::rpc {

Error ShutdownSocket(int fd) {
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return SyscallError("shutdown", errno);
  return Error();
}

FdStream::~FdStream() { Close(); }

Error FdStream::Shutdown() { return ShutdownSocket(fd); }

void FdStream::Close() {
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

}  // namespace opsagent::rpc
