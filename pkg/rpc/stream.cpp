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

Error FdStream::Shutdown() { return ShutdownSocket(fd_); }

void FdStream::Close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace opsagent::rpc
