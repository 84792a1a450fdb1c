// The steps of a TLS handshake over a connected, non-blocking socket, shared
// by the agent's side and the console's.
#pragma once

#include <openssl/ssl.h>

#include <chrono>

#include "pkg/errors/error.h"
#include "pkg/tls/handles.h"

namespace opsagent::tls {

using Clock = std::chrono::steady_clock;

// A new SSL object of `ctx` over `fd`, which is made non-blocking. Socket
// writes use send(MSG_NOSIGNAL), so a vanished peer is an error, never a
// signal.
Result<SSLPtr> NewSSL(SSL_CTX* ctx, int fd);

// How one step of a handshake ended.
struct StepOutcome {
  bool Ok = false;
  bool TimedOut = false;
  int SSLError = SSL_ERROR_NONE;  // SSL_get_error of the failure
  int SysErrno = 0;               // errno of a SSL_ERROR_SYSCALL failure
};

// Runs `op` (SSL_connect, SSL_accept, a peek...) on the non-blocking `fd`
// until it succeeds, fails or `deadline` passes, waiting for the socket as
// it asks. OpenSSL's error queue is left for the caller to read.
StepOutcome RunStep(SSL* ssl, int fd, Clock::time_point deadline, int (*op)(SSL*, void*),
                    void* arg);

// Waits for `events` on `fd` until `deadline` (none for time_point::max());
// false when the deadline passed first. A failing poll returns true, so that
// the next call on the socket reports the failure.
bool WaitSocket(int fd, short events, Clock::time_point deadline);

}  // namespace opsagent::tls
