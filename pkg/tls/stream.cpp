/*
 * Reads and writes through an SSL session on a shared socket. Each call first takes a use of the
 * socket, then holds the lock around every SSL call. When OpenSSL needs more I/O, the call
 * releases the lock, waits on the socket and tries again. Close shuts the socket first and then
 * frees the SSL object under the lock.
 */
#include "pkg/tls/stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include "pkg/tls/handshake.h"
#include "pkg/tls/pem.h"

namespace opsagent::tls {
namespace {

// The text of a failed read or write: the system's reason, OpenSSL's, or
// the end of the stream.
std::string FailureText(int sslError, int sysErrno) {
  // Gives the system's reason only for SSL_ERROR_SYSCALL with an errno. Otherwise it returns
  // TakeOpenSSLError's text, with "connection ended" as its fallback.
  if (sslError == SSL_ERROR_SYSCALL && sysErrno != 0) return ErrnoText(sysErrno);
  return TakeOpenSSLError("connection ended");
}

}  // namespace

TLSStream::TLSStream(SSLPtr session, int conn, int ended)
    : ssl(std::move(session)), sock(conn), endErrno(ended) {}

TLSStream::~TLSStream() { Close(); }

Result<size_t> TLSStream::Read(char* buf, size_t n) {
  // endErrno records how the stream ended during the handshake: 0 reports the end of the stream, a
  // positive value reports that errno, and -1 goes on to read.
  if (endErrno == 0) return {0, Error()};
  if (endErrno > 0) return {0, Error::New("read: " + ErrnoText(endErrno))};
  rpc::SharedSocket::Use use = sock.Acquire();
  if (!use) return {0, Error::New("read: stream is closed")};
  for (;;) {
    short events;
    {
      sync::MutexLock lock(&mu);
      if (!ssl) return {0, Error::New("read: stream is closed")};
      size_t got = 0;
      // Cleared so that a value left by an earlier call is not taken as this read's cause.
      errno = 0;
      int rc = SSL_read_ex(ssl.get(), buf, n, &got);
      if (rc == 1) return {got, Error()};
      int e = SSL_get_error(ssl.get(), rc);
      int sysErrno = errno;
      if (e == SSL_ERROR_ZERO_RETURN) return {0, Error()};
      // SYSCALL with no errno and nothing queued is an EOF without close_notify, treated as the
      // end of the stream like ZERO_RETURN.
      if (e == SSL_ERROR_SYSCALL && sysErrno == 0 && ERR_peek_error() == 0) return {0, Error()};
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return {0, Error::New("read: " + FailureText(e, sysErrno))};
      }
      // A read may have to write first, so WANT_WRITE waits for POLLOUT.
      events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    }
    // Waits with no deadline and without the lock, so Write can go on meanwhile, and a Shutdown of
    // the socket can wake this wait.
    WaitSocket(use.Fd(), events, Clock::time_point::max());
  }
}

Error TLSStream::Write(std::string_view data) {
  rpc::SharedSocket::Use use = sock.Acquire();
  if (!use) return Error::New("write: stream is closed");
  while (!data.empty()) {
    short events;
    {
      sync::MutexLock lock(&mu);
      if (!ssl) return Error::New("write: stream is closed");
      size_t put = 0;
      errno = 0;
      int rc = SSL_write_ex(ssl.get(), data.data(), data.size(), &put);
      if (rc == 1) {
        // SSL_write_ex may take fewer bytes than given; the loop sends the rest.
        data.remove_prefix(put);
        continue;
      }
      int e = SSL_get_error(ssl.get(), rc);
      int sysErrno = errno;
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        return Error::New("write: " + FailureText(e, sysErrno));
      }
      events = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    }
    WaitSocket(use.Fd(), events, Clock::time_point::max());
  }
  return Error();
}

Error TLSStream::Shutdown() { return sock.Shutdown(); }

void TLSStream::Close() {
  // The socket is closed first, so a Read or Write waiting on it wakes. Only then is the SSL
  // object freed under the lock, after which every call reports the stream closed.
  sock.Close();
  sync::MutexLock lock(&mu);
  ssl.reset();
}

}  // namespace opsagent::tls
