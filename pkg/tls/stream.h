// TLS over a connected socket: the handshake and the encrypted stream that
// a connection reads and writes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/rpc/stream.h"
#include "pkg/sync/mutex.h"

namespace opsagent::tls {

using Clock = std::chrono::steady_clock;

struct SSLFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SSLPtr = std::unique_ptr<SSL, SSLFree>;

// A new SSL object of `ctx` over `fd`, which is made non-blocking. Socket
// writes use send(MSG_NOSIGNAL), so a vanished peer is an error, never a
// signal.
Result<SSLPtr> NewSSL(SSL_CTX* ctx, int fd);

// How one step of a handshake ended.
struct StepOutcome {
  bool ok = false;
  bool timedOut = false;
  int sslError = SSL_ERROR_NONE;  // SSL_get_error of the failure
  int sysErrno = 0;               // errno of a SSL_ERROR_SYSCALL failure
};

// Runs `op` (SSL_connect, SSL_accept, a peek...) on the non-blocking `fd`
// until it succeeds, fails or `deadline` passes, waiting for the socket as
// it asks. OpenSSL's error queue is left for the caller to read.
StepOutcome RunStep(SSL* ssl, int fd, Clock::time_point deadline, int (*op)(SSL*, void*),
                    void* arg);

// The encrypted stream over a connected socket after its handshake. Owns the
// SSL object and the descriptor. Read (one thread) and Write (one other
// thread) may run at the same time: every call into the SSL object is made
// under one lock, which is never held while waiting for the socket. Reads
// and writes fail as the plain stream's do: "read: <reason>",
// "write: <reason>"; the peer closing the connection, with or without
// close_notify, is the end of the stream.
class TLSStream final : public rpc::Stream {
 public:
  // `endErrno`: how the stream already ended while the handshake was being
  // finished (0: closed by the peer, else the errno), which every read then
  // reports; -1 when it did not.
  TLSStream(SSLPtr ssl, int fd, int endErrno = -1);
  ~TLSStream() override;
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override EXCLUDES(mu);
  Error Write(std::string_view data) override EXCLUDES(mu);
  Error Shutdown() override;
  void Close() override EXCLUDES(mu);

 private:
  sync::Mutex mu;
  SSLPtr ssl GUARDED_BY(mu);
  int fd;              // constant until Close, which no Read or Write overlaps
  const int endErrno;  // constant
};

}  // namespace opsagent::tls
