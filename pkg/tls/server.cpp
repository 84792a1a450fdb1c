/*
 * Builds the console's TLS server context and runs the server side of each handshake. Load
 * configures one SSL_CTX from the certificate, the key and an optional client CA file, and every
 * later Accept shares it. Accept makes an SSL object from that context and drives SSL_accept
 * through RunStep until the handshake ends or the deadline passes. It then hands the session and
 * the descriptor to a TLSStream, and on every failure it closes the descriptor itself.
 */
#include "pkg/tls/server.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include "pkg/tls/server_ssl.h"
#include "pkg/tls/stream.h"

namespace opsagent::tls {
namespace {

// Adapts SSL_accept to the step signature that RunStep takes; the void* argument is not used.
int Accept(SSL* ssl, void*) { return SSL_accept(ssl); }

}  // namespace

ServerConfig::ServerConfig() : context(std::make_unique<Context>()) {}
ServerConfig::~ServerConfig() = default;

Result<std::shared_ptr<ServerConfig>> ServerConfig::Load(const ServerFiles& files) {
  Init();
  std::shared_ptr<ServerConfig> cfg(new ServerConfig());
  cfg->context->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = cfg->context->ctx.get();
  if (ctx == nullptr) return {nullptr, Error::New("tls: " + TakeOpenSSLError("out of memory"))};
  // Requires TLS 1.2 or later and security level 2, and turns off renegotiation and compression.
  // The session cache is off, so every connection makes a full handshake.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The option names become the prefix of error messages, such as "-tls-key /k.pem: the key does
  // not belong ...".
  PEMFiles pem{"-tls-client-ca", files.ClientCA, "-tls-cert", files.Cert, "-tls-key", files.Key};
  if (Error err = LoadFiles(ctx, pem)) return {nullptr, err};
  if (!files.ClientCA.empty()) {
    // With a client CA, a handshake in which the agent shows no certificate fails.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Tells agents which authorities their certificate must come from.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.ClientCA.c_str());
    if (names != nullptr) SSL_CTX_set0_CA_list(ctx, names);
    // Clears anything the CA list load left on the error queue, so a later ERR_get_error in Accept
    // does not report it.
    ERR_clear_error();
  }
  return {std::move(cfg), Error()};
}

Result<ServerConfig::Accepted> ServerConfig::Accept(int fd,
                                                    std::chrono::milliseconds timeout) const {
  auto fail = [fd](std::string why) {
    ::close(fd);
    return Result<Accepted>{Accepted(), Error::New("tls handshake: " + why)};
  };
  auto [ssl, err] = NewSSL(context->ctx.get(), fd);
  if (err) return fail(err.Message());
  StepOutcome out = RunStep(ssl.get(), fd, Clock::now() + timeout, tls::Accept, nullptr);
  if (!out.ok) {
    if (out.timedOut) return fail("timed out");
    // errno has meaning only for SSL_ERROR_SYSCALL; otherwise 0 is passed, so HandshakeFailure
    // goes on to OpenSSL's reason.
    bool sys = out.sslError == SSL_ERROR_SYSCALL;
    return fail(HandshakeFailure(ssl.get(), ERR_get_error(), sys ? out.sysErrno : 0));
  }
  Accepted a;
  a.Subject = PeerSubject(ssl.get());
  // From here the stream owns fd; every earlier failure closed it through fail.
  a.Stream = std::make_unique<TLSStream>(std::move(ssl), fd);
  return {std::move(a), Error()};
}

}  // namespace opsagent::tls
