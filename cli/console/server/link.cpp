#include "cli/console/server/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <asio/error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <sstream>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/tls/server_ssl.h"

namespace opsagent::console::server {
namespace {

constexpr int kKeepAliveSeconds = 15;
constexpr int kKeepAliveProbes = 9;
// The read buffer of one TLS link.
constexpr size_t kTLSReadBuffer = 4096;

std::array<asio::const_buffer, 2> Buffers(std::string_view head, std::string_view body) {
  return {asio::buffer(head.data(), head.size()), asio::buffer(body.data(), body.size())};
}

template <typename Socket>
class PlainLink final : public Link {
 public:
  PlainLink(Socket socket, ReadBuffer* buffer) : socket(std::move(socket)), buffer(buffer) {
    asio::error_code ignored;
    this->socket.non_blocking(true, ignored);
  }

  void Handshake(DoneHandler done) override { done(asio::error_code()); }
  std::string HandshakeFailure(const asio::error_code& ec) override { return ErrorText(ec); }
  std::string PeerSubject() override { return std::string(); }

  void Read(ReadHandler done) override {
    socket.async_wait(Socket::wait_read,
                      [this, done = std::move(done)](const asio::error_code& ec) mutable {
                        if (ec) {
                          done(ec, std::string_view());
                          return;
                        }
                        readNow(std::move(done));
                      });
  }

  void Write(std::string_view head, std::string_view body, DoneHandler done) override {
    asio::async_write(socket, Buffers(head, body),
                      [done = std::move(done)](const asio::error_code& ec, size_t) { done(ec); });
  }

  void Close() override {
    asio::error_code ignored;
    socket.close(ignored);
  }

 private:
  void readNow(ReadHandler done) {
    asio::error_code ec;
    size_t n = socket.read_some(asio::buffer(buffer->Data.get(), buffer->Size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      Read(std::move(done));  // woken for nothing
      return;
    }
    done(ec, std::string_view(buffer->Data.get(), n));
  }

  Socket socket;
  ReadBuffer* const buffer;  // the loop's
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
    if (ec.category() == asio::error::get_ssl_category()) {
      opensslError = static_cast<unsigned long>(ec.value());
    } else if (ec.category() == asio::system_category()) {
      sysErrno = ec.value();
    }
    return "tls handshake: " +
           tls::HandshakeFailure(stream.native_handle(), opensslError, sysErrno);
  }

  std::string PeerSubject() override { return tls::PeerSubject(stream.native_handle()); }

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

std::string FormatEndpoint(const asio::ip::tcp::endpoint& e) {
  std::ostringstream out;
  out << e;
  return out.str();
}

void SetAgentSocketOptions(asio::ip::tcp::socket& socket) {
  int fd = socket.native_handle();
  int one = 1, idle = kKeepAliveSeconds, probes = kKeepAliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

std::string ErrorText(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return ErrnoText(ec.value());
  if (ec == asio::error::eof) return "end of stream";
  return ec.message();
}

}  // namespace opsagent::console::server
