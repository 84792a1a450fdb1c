/*
 * Guards a socket descriptor shared by a reader, a writer and the threads that end the stream.
 * Each Read or Write takes a Use, which raises a count under the mutex; destroying the Use lowers
 * it. Close marks the socket closing so that no new Use is granted, shuts the socket down to wake
 * blocked calls, waits for the count to reach zero and only then closes the descriptor, once.
 */
#include "pkg/rpc/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace opsagent::rpc {

Error ShutdownSocket(int fd) {
  // ENOTCONN counts as success, so a peer that already reset the connection does not fail Shutdown
  // or Close.
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) return SyscallError("shutdown", errno);
  return Error();
}

SharedSocket::Use::~Use() {
  if (owner == nullptr) return;
  sync::MutexLock lock(&owner->mu);
  if (--owner->uses == 0) owner->usesEnded.SignalAll();
}

SharedSocket::Use SharedSocket::Acquire() {
  sync::MutexLock lock(&mu);
  // Once closing, the count can only fall, so Close's wait ends.
  if (closing) return Use(nullptr, -1);
  ++uses;
  return Use(this, fd);
}

Error SharedSocket::Shutdown() {
  sync::MutexLock lock(&mu);
  // Holding mu keeps Close from closing the descriptor while shutdown(2) runs on it.
  if (fd < 0) return Error();
  return ShutdownSocket(fd);
}

void SharedSocket::Close() {
  sync::MutexLock lock(&mu);
  if (!closing) {
    closing = true;
    // Wakes the uses in progress; a failure leaves nothing else to do.
    (void)ShutdownSocket(fd);
  }
  // A Close that overlaps another returns only once the descriptor is closed.
  while (uses > 0) usesEnded.Wait();
  // A second, overlapping Close wakes here after the first has already set fd to -1.
  if (fd < 0) return;
  ::close(fd);
  fd = -1;
}

FdStream::~FdStream() { Close(); }

Result<size_t> FdStream::Read(char* buf, size_t n) {
  SharedSocket::Use use = sock.Acquire();
  if (!use) return {0, Error::New("read: stream is closed")};
  return FdSource(use.Fd()).Read(buf, n);
}

Error FdStream::Write(std::string_view data) {
  SharedSocket::Use use = sock.Acquire();
  if (!use) return Error::New("write: stream is closed");
  return FdSink(use.Fd()).Write(data);
}

Error FdStream::Shutdown() { return sock.Shutdown(); }

void FdStream::Close() { sock.Close(); }

}  // namespace opsagent::rpc
