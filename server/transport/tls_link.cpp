// The TLS link: OpenSSL reads and writes the socket itself (no pair of
// memory buffers between them, no buffer of the link's own), gives its
// record buffers back whenever they are empty, and is not even made before
// the peer's first record has arrived whole. A connection that sends part of
// a ClientHello and stalls so costs the server its connection object and
// nothing of TLS: the bytes wait in the kernel, which is told to wake the
// loop only once the whole record is there (SO_RCVLOWAT).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/tls/server_ssl.h"
#include "server/transport/link.h"

namespace opsagent::server {
namespace {

// A TLS record's header: its type, version and length.
constexpr size_t kRecordHeader = 5;
constexpr unsigned char kHandshakeRecord = 22;
// The longest record a peer may send: 2^14 bytes and the 2048 of expansion
// the protocol allows.
constexpr size_t kMaxRecord = 16384 + 2048;
// What one read takes at most, into the loop's buffer.
constexpr size_t kTLSRead = 4096;
// Pieces of a frame shorter than this are copied together, so that a
// frame's small pieces make one record rather than one each.
constexpr size_t kTLSGathered = 1024;

// OpenSSL's own socket I/O, but with send(MSG_NOSIGNAL): a peer that has
// gone raises no SIGPIPE, whatever the process does with that signal. The
// BIO holds the descriptor, which it does not own.
int SocketOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int SocketWrite(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t sent = ::send(SocketOf(b), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(b);
  }
  return static_cast<int>(sent);
}

int SocketRead(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  ssize_t got = ::recv(SocketOf(b), data, static_cast<size_t>(n), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(b);
  }
  return static_cast<int>(got);
}

long SocketCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Made once, kept for the life of the process.
const BIO_METHOD* SocketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "opsconsole socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, SocketWrite);
    BIO_meth_set_read(m, SocketRead);
    BIO_meth_set_ctrl(m, SocketCtrl);
    return m;
  }();
  return method;
}

// A BIO over socket `fd`, or null.
BIO* NewSocketBIO(int fd) {
  const BIO_METHOD* method = SocketMethod();
  BIO* b = method == nullptr ? nullptr : BIO_new(method);
  if (b == nullptr) return nullptr;
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  BIO_set_init(b, 1);
  return b;
}

// The socket wakes the loop only once this many bytes wait in it (or it has
// ended).
void SetLowWater(int fd, size_t bytes) {
  int n = static_cast<int>(bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &n, sizeof n);
}

class TLSLink final : public Link {
 public:
  TLSLink(asio::ip::tcp::socket connected, SSL_CTX* context, ReadBuffer* shared)
      : socket(std::move(connected)), ctx(context), buffer(shared) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
  }
  ~TLSLink() override {
    if (ssl != nullptr) SSL_free(ssl);
  }

  void Handshake(DoneHandler done) override {
    SetLowWater(socket.native_handle(), kRecordHeader);
    awaitHello(std::move(done), false);
  }

  std::string HandshakeFailure(const asio::error_code& ec) override {
    if (ssl == nullptr) return "tls handshake: " + ErrorText(ec);
    unsigned long opensslError = 0;
    int sysErrno = 0;
    if (ec.category() == asio::error::get_ssl_category()) {
      opensslError = static_cast<unsigned long>(ec.value());
    } else if (ec.category() == asio::system_category()) {
      sysErrno = ec.value();
    }
    return "tls handshake: " + tls::HandshakeFailure(ssl, opensslError, sysErrno);
  }

  std::string PeerSubject() override {
    return ssl == nullptr ? std::string() : tls::PeerSubject(ssl);
  }
  std::vector<std::string> PeerNames() override {
    return ssl == nullptr ? std::vector<std::string>() : tls::PeerNames(ssl);
  }

  void Hold(bool) override {}
  void InBody(bool) override {}

  void Read(ReadHandler done) override {
    if (ssl != nullptr && SSL_has_pending(ssl) == 1) {
      // Bytes OpenSSL holds already wake nobody: read them on the next turn.
      asio::post(socket.get_executor(), [this, done = std::move(done)]() mutable {
        if (!socket.is_open()) return done(asio::error::operation_aborted, std::string_view());
        readNow(std::move(done));
      });
      return;
    }
    await(asio::socket_base::wait_read,
          [this, done = std::move(done)](const asio::error_code& ec) mutable {
            if (ec) return done(ec, std::string_view());
            readNow(std::move(done));
          });
  }

  // Each piece handed to OpenSSL becomes a record of its own: small pieces
  // next to each other are copied together first (the head and a request's
  // text before its params), large ones are encrypted from where they are.
  void Write(std::string_view head, const Pieces& body, DoneHandler done) override {
    if (ssl == nullptr) {
      asio::post(socket.get_executor(),
                 [done = std::move(done)] { done(asio::error::not_connected); });
      return;
    }
    const size_t n = body.Count() + 1;
    auto pieceAt = [&](size_t i) { return i == 0 ? head : body.At(i - 1); };
    size_t small = 0;
    for (size_t i = 0; i < n; ++i) {
      if (std::string_view p = pieceAt(i); p.size() < kTLSGathered) small += p.size();
    }
    // Reserved whole, so that the views made below stay where they point.
    gathered.reserve(small);
    parts.reserve(n);
    bool lastGathered = false;
    for (size_t i = 0; i < n; ++i) {
      std::string_view p = pieceAt(i);
      if (p.empty()) continue;
      if (p.size() >= kTLSGathered) {
        parts.push_back(p);
        lastGathered = false;
        continue;
      }
      const char* at = gathered.data() + gathered.size();
      gathered.append(p);
      if (lastGathered) {
        parts.back() = std::string_view(parts.back().data(), parts.back().size() + p.size());
      } else {
        parts.emplace_back(at, p.size());
      }
      lastGathered = true;
    }
    asio::error_code ec;
    if (writeNow(ec)) {
      finishWrite();
      asio::post(socket.get_executor(), [ec, done = std::move(done)] { done(ec); });
      return;
    }
    awaitWrite(std::move(done));
  }

  void Close() override {
    asio::error_code ignored;
    socket.close(ignored);
  }

 private:
  template <typename Step>
  void await(asio::socket_base::wait_type what, Step step) {
    socket.async_wait(what, std::move(step));
  }

  // Waits until the first record is whole in the socket, then makes the
  // connection's TLS state and starts the handshake. Anything else than the
  // start of a handshake record, or an end, is left to OpenSSL to refuse.
  void awaitHello(DoneHandler done, bool headerSeen) {
    await(asio::socket_base::wait_read, [this, done = std::move(done),
                                         headerSeen](const asio::error_code& ec) mutable {
      if (ec) return done(ec);
      unsigned char head[kRecordHeader];
      ssize_t n = ::recv(socket.native_handle(), head, sizeof head, MSG_PEEK);
      if (!headerSeen && n == static_cast<ssize_t>(kRecordHeader) && head[0] == kHandshakeRecord) {
        size_t length = (size_t{head[3]} << 8) | head[4];
        if (length <= kMaxRecord) {
          SetLowWater(socket.native_handle(), kRecordHeader + length);
          return awaitHello(std::move(done), true);
        }
      }
      SetLowWater(socket.native_handle(), 1);
      startHandshake(std::move(done));
    });
  }

  void startHandshake(DoneHandler done) {
    ssl = SSL_new(ctx);
    BIO* bio = ssl == nullptr ? nullptr : NewSocketBIO(socket.native_handle());
    if (bio == nullptr) {
      if (ssl != nullptr) SSL_free(std::exchange(ssl, nullptr));
      ERR_clear_error();
      return done(asio::error::no_memory);
    }
    SSL_set_bio(ssl, bio, bio);
    // Its record buffers go whenever they are empty: an idle connection
    // keeps none.
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    // A read takes what the socket has, up to a record's room, at once.
    SSL_set_read_ahead(ssl, 1);
    SSL_set_accept_state(ssl);
    handshakeStep(std::move(done));
  }

  void handshakeStep(DoneHandler done) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl);
    if (rc == 1) return done(asio::error_code());
    asio::error_code ec;
    if (auto wait = failure(rc, ec)) {
      return await(*wait, [this, done = std::move(done)](const asio::error_code& werr) mutable {
        if (werr) return done(werr);
        handshakeStep(std::move(done));
      });
    }
    done(ec);
  }

  void readNow(ReadHandler done) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl, buffer->Data.get(), static_cast<int>(std::min(kTLSRead, buffer->Size)));
    if (n > 0) return done(asio::error_code(), std::string_view(buffer->Data.get(), size_t(n)));
    asio::error_code ec;
    if (auto wait = failure(n, ec)) {
      return await(*wait, [this, done = std::move(done)](const asio::error_code& werr) mutable {
        if (werr) return done(werr, std::string_view());
        readNow(std::move(done));
      });
    }
    done(ec, std::string_view());
  }

  // Writes what is left of the frame: true when that is done (or failed,
  // with `ec` set), false when the socket must first take more.
  bool writeNow(asio::error_code& ec) {
    for (; written < parts.size(); ++written) {
      std::string_view& part = parts[written];
      while (!part.empty()) {
        ERR_clear_error();
        errno = 0;
        int n =
            SSL_write(ssl, part.data(), static_cast<int>(std::min<size_t>(part.size(), INT_MAX)));
        if (n > 0) {
          part.remove_prefix(static_cast<size_t>(n));
          continue;
        }
        if (auto wait = failure(n, ec)) {
          writeWait = *wait;
          return false;
        }
        return true;
      }
    }
    return true;
  }

  void awaitWrite(DoneHandler done) {
    await(writeWait, [this, done = std::move(done)](const asio::error_code& werr) mutable {
      asio::error_code ec = werr;
      if (!ec && !writeNow(ec)) return awaitWrite(std::move(done));
      finishWrite();
      done(ec);
    });
  }

  void finishWrite() {
    std::vector<std::string_view>().swap(parts);
    written = 0;
    std::string().swap(gathered);
  }

  // What a call of OpenSSL that returned `rc` waits for, or, when it failed,
  // nothing and the error in `ec` (eof when the peer ended the stream).
  std::optional<asio::socket_base::wait_type> failure(int rc, asio::error_code& ec) {
    int sysErrno = errno;
    switch (SSL_get_error(ssl, rc)) {
      case SSL_ERROR_WANT_READ:
        return asio::socket_base::wait_read;
      case SSL_ERROR_WANT_WRITE:
        return asio::socket_base::wait_write;
      case SSL_ERROR_ZERO_RETURN:
        ec = asio::error::eof;
        break;
      case SSL_ERROR_SYSCALL:
        ec = sysErrno != 0 ? asio::error_code(sysErrno, asio::system_category())
                           : asio::error_code(asio::error::eof);
        break;
      default:
        ec = asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
        if (!ec) ec = asio::error::eof;
        break;
    }
    return std::nullopt;
  }

  asio::ip::tcp::socket socket;
  SSL_CTX* const ctx;        // the server's
  ReadBuffer* const buffer;  // the loop's
  SSL* ssl = nullptr;        // made once the first record is whole
  // The frame being written: its parts (what is left of them from
  // `written` on), and its small pieces copied together.
  std::vector<std::string_view> parts;
  size_t written = 0;
  std::string gathered;
  asio::socket_base::wait_type writeWait = asio::socket_base::wait_write;
};

}  // namespace

std::unique_ptr<Link> NewTLSLink(asio::ip::tcp::socket socket, SSL_CTX* ctx, ReadBuffer* buffer) {
  return std::make_unique<TLSLink>(std::move(socket), ctx, buffer);
}

}  // namespace opsagent::server
