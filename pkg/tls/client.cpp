#include "pkg/tls/client.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/netutil/netutil.h"
#include "pkg/strutil/strutil.h"
#include "pkg/timeutil/duration.h"
#include "pkg/tls/handshake.h"
#include "pkg/tls/pem.h"
#include "pkg/tls/stream.h"

namespace opsagent::tls {
namespace {

// What a handshake saw, kept in the SSL object's application data.
struct HandshakeState {
  bool CertRequested = false;  // the server sent a CertificateRequest
  bool TicketSeen = false;     // a session ticket came after the handshake
  // How the stream ended while the agent looked for the server's verdict
  // after the handshake: -1 not at all, 0 closed, else the errno.
  int EndErrno = -1;
};

HandshakeState* StateOf(const SSL* ssl) {
  return static_cast<HandshakeState*>(SSL_get_app_data(ssl));
}

void InfoCallback(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_LOOP) && SSL_get_state(ssl) == TLS_ST_CR_CERT_REQ) {
    if (HandshakeState* st = StateOf(ssl)) st->CertRequested = true;
  }
}

// A session ticket means the server accepted the handshake; sessions are not
// resumed, so the ticket is not kept.
int NewSessionCallback(SSL* ssl, SSL_SESSION*) {
  if (HandshakeState* st = StateOf(ssl)) st->TicketSeen = true;
  return 0;
}

// "127.0.0.1:7071", or "the server" when the socket has no peer.
std::string PeerAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "the server";
  return netutil::FormatSockaddr(reinterpret_cast<sockaddr*>(&ss));
}

std::string VerifyFailure(long code, const PeerName& peer) {
  switch (code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return std::string("certificate is not valid for ") + (peer.IsIP ? "IP address " : "name ") +
             strutil::Quote(peer.Name);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate is not yet valid";
    default:
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(code);
  }
}

// Why a handshake (or the look after it) failed, for people.
std::string HandshakeFailure(SSL* ssl, const StepOutcome& out, const PeerName& peer, bool hasCert,
                             std::chrono::milliseconds timeout) {
  const HandshakeState* st = StateOf(ssl);
  if (out.TimedOut) {
    ERR_clear_error();
    return "no answer within " + timeutil::FormatDuration(timeout) +
           " (does the server speak TLS?)";
  }
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return VerifyFailure(verify, peer);
  }
  unsigned long e = ERR_peek_error();
  int reason = ERR_GET_LIB(e) == ERR_LIB_SSL ? ERR_GET_REASON(e) : 0;
  std::string text = out.SSLError == SSL_ERROR_SYSCALL && out.SysErrno != 0
                         ? ErrnoText(out.SysErrno)
                         : TakeOpenSSLError("the server closed the connection");
  ERR_clear_error();
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_HTTP_REQUEST:
      return "the server does not speak TLS (it sent plain text: " + text + ")";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return "the server offers no TLS version from 1.2 on (" + text + ")";
    default:
      break;
  }
  if (st != nullptr && st->CertRequested) {
    if (!hasCert) {
      return "the server asked for a client certificate and none is set (" + std::string(kCertEnv) +
             ", " + kKeyEnv + "): " + text;
    }
    return "the server refused the client certificate: " + text;
  }
  return text;
}

int Connect(SSL* ssl, void*) { return SSL_connect(ssl); }

// Waits for the server's first word after a TLS 1.3 handshake in which it
// asked for a certificate: it judges the certificate only after the
// handshake has finished on this side, and says no with an alert. Data or a
// session ticket means yes. A close or reset without an alert is recorded
// for the stream's first read, as if it had come later.
int Peek(SSL* ssl, void*) {
  char b;
  size_t n = 0;
  errno = 0;
  int rc = SSL_peek_ex(ssl, &b, 1, &n);
  if (rc == 1) return 1;
  HandshakeState* st = StateOf(ssl);
  int e = SSL_get_error(ssl, rc);
  if ((e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL) && ERR_peek_error() == 0) {
    st->EndErrno = e == SSL_ERROR_SYSCALL ? errno : 0;
    return 1;
  }
  if (st->TicketSeen && e == SSL_ERROR_WANT_READ) return 1;
  return rc;
}

}  // namespace

Result<std::shared_ptr<ClientConfig>> ClientConfig::Load(const Settings& s,
                                                         std::string_view serverAddr) {
  Init();
  auto [peer, perr] = ServerIdentity(s, serverAddr);
  if (perr) return {nullptr, perr};
  std::shared_ptr<ClientConfig> cfg(new ClientConfig());
  cfg->peer = std::move(peer);
  cfg->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = cfg->ctx.get();
  if (ctx == nullptr) return {nullptr, Error::New("tls: " + TakeOpenSSLError("out of memory"))};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_security_level(ctx, 2);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, NewSessionCallback);
  PEMFiles files{kCAEnv, s.CA, kCertEnv, s.Cert, kKeyEnv, s.Key};
  if (Error err = LoadFiles(ctx, files)) return {nullptr, err};
  cfg->hasCert = !s.Cert.empty();
  return {std::move(cfg), Error()};
}

Result<std::unique_ptr<rpc::Stream>> ClientConfig::Connect(
    int fd, std::chrono::milliseconds timeout) const {
  std::string where = "tls handshake with " + PeerAddr(fd) + ": ";
  auto fail = [&](std::string why) {
    ::close(fd);
    return Result<std::unique_ptr<rpc::Stream>>{nullptr, Error::New(where + why)};
  };
  auto [ssl, err] = NewSSL(ctx.get(), fd);
  if (err) return fail(err.Message());
  HandshakeState state;
  SSL_set_app_data(ssl.get(), &state);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (peer.IsIP) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, peer.Name.c_str()) != 1) {
      return fail(TakeOpenSSLError("bad IP address"));
    }
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), peer.Name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), peer.Name.c_str()) != 1) {
      return fail(TakeOpenSSLError("bad server name"));
    }
  }
  const Clock::time_point deadline = Clock::now() + timeout;
  StepOutcome out = RunStep(ssl.get(), fd, deadline, tls::Connect, nullptr);
  if (out.Ok && state.CertRequested && SSL_version(ssl.get()) == TLS1_3_VERSION) {
    out = RunStep(ssl.get(), fd, deadline, Peek, nullptr);
    // A server that stays silent has not refused.
    if (out.TimedOut) out = StepOutcome{true};
  }
  if (!out.Ok) return fail(HandshakeFailure(ssl.get(), out, peer, hasCert, timeout));
  SSL_set_app_data(ssl.get(), nullptr);
  return {std::make_unique<TLSStream>(std::move(ssl), fd, state.EndErrno), Error()};
}

}  // namespace opsagent::tls
