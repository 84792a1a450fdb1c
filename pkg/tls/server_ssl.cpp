#include "pkg/tls/server_ssl.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace opsagent::tls {

std::string HandshakeFailure(SSL* ssl, unsigned long opensslError, int sysErrno) {
  long verify = SSL_get_verify_result(ssl);
  std::string why;
  if (verify != X509_V_OK) {
    why = std::string("agent certificate: ") + X509_verify_cert_error_string(verify);
  } else if (sysErrno != 0) {
    why = ErrnoText(sysErrno);
  } else if (const char* reason =
                 opensslError == 0 ? nullptr : ERR_reason_error_string(opensslError)) {
    why = reason;
  } else {
    why = "the agent closed the connection";
  }
  ERR_clear_error();
  return why;
}

std::string PeerSubject(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  std::string subject = SubjectLine(peer);
  X509_free(peer);
  return subject;
}

}  // namespace opsagent::tls
