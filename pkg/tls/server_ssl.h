// The OpenSSL side of the console's TLS server, for a server that drives its
// handshakes itself (on an event loop) over connections it makes from
// ServerConfig::Native(): how a failed handshake or the agent's certificate
// read in a log line. Only code that holds OpenSSL objects includes this
// header.
#pragma once

#include <openssl/ssl.h>

#include <string>
#include <string_view>
#include <vector>

namespace opsagent::tls {

// Why a server's handshake over `ssl` failed, for a log line: "agent
// certificate: <reason>" when the agent's certificate was refused; else the
// system's reason for `sysErrno` (non-zero); else OpenSSL's reason for
// `opensslError` (an ERR_get_error code, non-zero); else "the agent closed
// the connection". Empties OpenSSL's error queue of this thread.
std::string HandshakeFailure(SSL* ssl, unsigned long opensslError, int sysErrno);

// The subject of the certificate the peer showed, in one line; "" without one.
std::string PeerSubject(SSL* ssl);

// The names the certificate the peer showed is for: its subjectAltName DNS
// entries, then its common name when that is not among them; none without
// a certificate.
std::vector<std::string> PeerNames(SSL* ssl);

// True when `host` is one of `names`, without regard to ASCII letter case; a
// name "*.example.com" stands for any one label in front of ".example.com".
bool NameMatches(const std::vector<std::string>& names, std::string_view host);

}  // namespace opsagent::tls
