#include "pkg/tls/handshake.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "pkg/tls/pem.h"

namespace opsagent::tls {
namespace {

int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int SocketWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(SocketOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int SocketRead(BIO* b, char* buf, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(SocketOf(b), buf, static_cast<size_t>(len), 0);
  if (n < 0 && WouldBlock(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket, no SIGPIPE");
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    BIO_meth_set_create(m, SocketCreate);
    return m;
  }();
  return method;
}

}  // namespace

Result<SSLPtr> NewSSL(SSL_CTX* ctx, int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return {nullptr, SyscallError("fcntl", errno)};
  }
  SSLPtr ssl(SSL_new(ctx));
  BIO* bio = BIO_new(SocketMethod());
  if (!ssl || bio == nullptr) {
    BIO_free(bio);
    return {nullptr, Error::New(TakeOpenSSLError("out of memory"))};
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  SSL_set_bio(ssl.get(), bio, bio);
  return {std::move(ssl), Error()};
}

StepOutcome RunStep(SSL* ssl, int fd, Clock::time_point deadline, int (*op)(SSL*, void*),
                    void* arg) {
  for (;;) {
    errno = 0;
    int rc = op(ssl, arg);
    if (rc > 0) return StepOutcome{true};
    int e = SSL_get_error(ssl, rc);
    StepOutcome out;
    out.SSLError = e;
    out.SysErrno = errno;
    short events = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) return out;
    if (!WaitSocket(fd, events, deadline)) {
      out.TimedOut = true;
      return out;
    }
  }
}

bool WaitSocket(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeoutMs = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the SSL call report the failure
  }
}

}  // namespace opsagent::tls
