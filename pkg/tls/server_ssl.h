// The OpenSSL side of the console's TLS configuration, for a server that
// drives its handshakes itself (on an event loop): the context its
// connections are made from, and how a failed handshake or the agent's
// certificate read in a log line. Only code that holds OpenSSL objects
// includes this header.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "pkg/tls/pem.h"
#include "pkg/tls/server.h"

namespace opsagent::tls {

struct ServerConfig::Context {
  CtxPtr ctx;
};

// The context of a loaded configuration; valid while the configuration
// lives. New connections are made from it with SSL_new.
inline SSL_CTX* NativeContext(const ServerConfig& cfg) { return cfg.Native().ctx.get(); }

// Why a server's handshake over `ssl` failed, for a log line: "agent
// certificate: <reason>" when the agent's certificate was refused; else the
// system's reason for `sysErrno` (non-zero); else OpenSSL's reason for
// `opensslError` (an ERR_get_error code, non-zero); else "the agent closed
// the connection". Empties OpenSSL's error queue of this thread.
std::string HandshakeFailure(SSL* ssl, unsigned long opensslError, int sysErrno);

// The subject of the certificate the peer showed, in one line; "" without one.
std::string PeerSubject(SSL* ssl);

}  // namespace opsagent::tls
