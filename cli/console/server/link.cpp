/*
 * Implements the two kinds of Link: a plain one over a TCP or local stream socket, and a TLS one
 * over TCP. A plain read lands first in the link's own 256-byte array. Only when that fills does
 * it take what else is ready, without waiting, into the loop's shared ReadBuffer; an error met
 * there is kept in `deferred` and handed to the next Read, so the bytes already read come first. A
 * TLS read goes through its own 4096-byte array and reports a truncated stream as end of stream.
 * Both send head then body in one gather write, and ErrorText words socket errors.
 */
#include "cli/console/server/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/netutil/netutil.h"
#include "pkg/tls/server_ssl.h"

namespace opsagent::console::server {
namespace {

// The read buffer of one TLS link.
constexpr size_t kTLSReadBuffer = 4096;
// The read buffer of one plain link: a heartbeat fits in it whole.
constexpr size_t kPlainReadBuffer = 256;

// The buffers point into the caller's head and body rather than copying them, so both must outlive
// the write that uses them.
std::array<asio::const_buffer, 2> Buffers(std::string_view head, std::string_view body) {
  return {asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
}

template <typename Socket>
class PlainLink final : public Link {
 public:
  PlainLink(Socket connected, ReadBuffer* shared) : socket(std::move(connected)), buffer(shared) {
    asio::error_code ignored;
    // Non-blocking mode lets the synchronous read_some in Read return would_block at once when
    // nothing more is queued, instead of waiting.
    socket.non_blocking(true, ignored);
  }

  void Handshake(DoneHandler done) override { done(asio::error_code()); }
  std::string HandshakeFailure(const asio::error_code& ec) override { return ErrorText(ec); }
  std::string PeerSubject() override { return std::string(); }
  std::vector<std::string> PeerNames() override { return {}; }

  void Read(ReadHandler done) override {
    if (deferred) {
      // The deferred error is cleared as it is taken. The handler is posted rather than called, so
      // it never runs inside Read itself, and it gets no bytes.
      asio::post(socket.get_executor(), [ec = std::exchange(deferred, {}), done = std::move(done)] {
        done(ec, std::string_view());
      });
      return;
    }
    socket.async_receive(
        asio::buffer(first), [this, done = std::move(done)](const asio::error_code& ec, size_t n) {
          // The read stops at the small array when it failed, when it came short of filling it,
          // when the link is held, or when the shared buffer is scarce and no granted body is
          // being read. For example, a 40-byte heartbeat gives n = 40 < 256 and is handed on as it
          // is.
          if (ec || n < first.size() || held || (buffer->Scarce && !inBody)) {
            done(ec, std::string_view(first.data(), n));
            return;
          }
          // The small buffer is full, so more may be waiting: read it on
          // into the loop's buffer, behind what is here.
          std::memcpy(buffer->Data.get(), first.data(), n);
          asio::error_code more;
          // Reads past the n copied bytes into the rest of the shared buffer: with a Size of 1024
          // and n = 256, up to 768 more bytes.
          size_t m = socket.read_some(asio::buffer(buffer->Data.get() + n, buffer->Size - n), more);
          // Any failure here still delivers the n bytes already copied, with no error; only m is
          // dropped.
          if (more) {
            m = 0;
            // The end or an error is told by the next read, after these bytes.
            if (more != asio::error::would_block && more != asio::error::try_again) deferred = more;
          }
          done(asio::error_code(), std::string_view(buffer->Data.get(), n + m));
        });
  }

  void Hold(bool h) override { held = h; }
  void InBody(bool b) override { inBody = b; }

  void Write(std::string_view head, std::string_view body, DoneHandler done) override {
    asio::async_write(socket, Buffers(head, body),
                      [done = std::move(done)](const asio::error_code& ec, size_t) { done(ec); });
  }

  void Close() override {
    asio::error_code ignored;
    socket.close(ignored);
  }

 private:
  Socket socket;
  ReadBuffer* const buffer;  // the loop's
  bool held = false;
  bool inBody = false;
  // An error met after the bytes a read delivered, for the next read.
  asio::error_code deferred;
  std::array<char, kPlainReadBuffer> first;
};

class TLSLink final : public Link {
 public:
  TLSLink(asio::ip::tcp::socket socket, SSL* ssl) : stream(std::move(socket), ssl) {}

  void Handshake(DoneHandler done) override {
    stream.async_handshake(asio::ssl::stream_base::server, std::move(done));
  }

  std::string HandshakeFailure(const asio::error_code& ec) override {
    unsigned long opensslError = 0;
    int sysErrno = 0;
    // Splits ec by category: an SSL-category value is passed on as the OpenSSL error code and a
    // system-category value as errno. For any other category both stay 0.
    if (ec.category() == asio::error::get_ssl_category()) {
      opensslError = static_cast<unsigned long>(ec.value());
    } else if (ec.category() == asio::system_category()) {
      sysErrno = ec.value();
    }
    return "tls handshake: " +
           tls::HandshakeFailure(stream.native_handle(), opensslError, sysErrno);
  }

  std::string PeerSubject() override { return tls::PeerSubject(stream.native_handle()); }
  std::vector<std::string> PeerNames() override { return tls::PeerNames(stream.native_handle()); }

  void Hold(bool) override {}
  void InBody(bool) override {}

  void Read(ReadHandler done) override {
    stream.async_read_some(asio::buffer(buffer),
                           [this, done = std::move(done)](const asio::error_code& ec, size_t n) {
                             // A peer that ends without close_notify has still ended.
                             if (ec == asio::ssl::error::stream_truncated) {
                               done(asio::error::eof, std::string_view());
                               return;
                             }
                             done(ec, std::string_view(buffer.data(), n));
                           });
  }

  void Write(std::string_view head, std::string_view body, DoneHandler done) override {
    asio::async_write(stream, Buffers(head, body),
                      [done = std::move(done)](const asio::error_code& ec, size_t) { done(ec); });
  }

  void Close() override {
    asio::error_code ignored;
    // Closes the TCP socket under the stream rather than shutting TLS down, so no close_notify
    // exchange is awaited.
    stream.lowest_layer().close(ignored);
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  std::array<char, kTLSReadBuffer> buffer;
};

}  // namespace

std::unique_ptr<Link> NewPlainLink(asio::ip::tcp::socket socket, ReadBuffer* buffer) {
  return std::make_unique<PlainLink<asio::ip::tcp::socket>>(std::move(socket), buffer);
}

std::unique_ptr<Link> NewPlainLink(asio::local::stream_protocol::socket socket,
                                   ReadBuffer* buffer) {
  return std::make_unique<PlainLink<asio::local::stream_protocol::socket>>(std::move(socket),
                                                                           buffer);
}

std::unique_ptr<Link> NewTLSLink(asio::ip::tcp::socket socket, SSL* ssl) {
  return std::make_unique<TLSLink>(std::move(socket), ssl);
}

// TCP_NODELAY turns off Nagle's algorithm, so a small frame goes out without waiting for earlier
// data to be acknowledged.
void SetAgentSocketOptions(asio::ip::tcp::socket& socket) {
  int fd = socket.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)netutil::SetKeepAlive(fd);
}

std::string ErrorText(const asio::error_code& ec) {
  // System errors are worded by ErrnoText from their errno value. End of stream, which asio
  // reports outside the system category, gets a fixed phrase; anything else falls back to the
  // category's own message.
  if (ec.category() == asio::system_category()) return ErrnoText(ec.value());
  if (ec == asio::error::eof) return "end of stream";
  return ec.message();
}

}  // namespace opsagent::console::server
