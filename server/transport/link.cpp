#include "server/transport/link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/netutil/netutil.h"
#include "server/core/limits.h"

namespace opsagent::server {
namespace {

// Buffers of one gathering write kept on the stack (a head and three pieces:
// a frame as most are made); frames of more pieces take a list.
constexpr size_t kFewBuffers = 4;

// Runs `write` with the buffers of `head` and `body`, in order: a fixed
// array for the common frame, a vector for more pieces.
template <typename Write>
void WithBuffers(std::string_view head, const Pieces& body, Write write) {
  if (body.Count() + 1 <= kFewBuffers) {
    std::array<asio::const_buffer, kFewBuffers> few;  // the unused ones are empty
    few[0] = asio::buffer(head.data(), head.size());
    for (size_t i = 0; i < body.Count(); ++i) {
      std::string_view p = body.At(i);
      few[i + 1] = asio::buffer(p.data(), p.size());
    }
    write(few);
    return;
  }
  std::vector<asio::const_buffer> many;
  many.reserve(body.Count() + 1);
  many.push_back(asio::buffer(head.data(), head.size()));
  for (size_t i = 0; i < body.Count(); ++i) {
    std::string_view p = body.At(i);
    many.push_back(asio::buffer(p.data(), p.size()));
  }
  write(many);
}

template <typename Socket>
class PlainLink final : public Link {
 public:
  PlainLink(Socket connected, ReadBuffer* shared) : socket(std::move(connected)), buffer(shared) {
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
  }

  void Handshake(DoneHandler done) override { done(asio::error_code()); }
  std::string HandshakeFailure(const asio::error_code& ec) override { return ErrorText(ec); }
  std::string PeerSubject() override { return std::string(); }
  std::vector<std::string> PeerNames() override { return {}; }

  void Read(ReadHandler done) override {
    if (deferred) {
      asio::post(socket.get_executor(), [ec = std::exchange(deferred, {}), done = std::move(done)] {
        done(ec, std::string_view());
      });
      return;
    }
    socket.async_receive(
        asio::buffer(first), [this, done = std::move(done)](const asio::error_code& ec, size_t n) {
          if (ec || n < first.size() || held || (buffer->Scarce && !inBody)) {
            done(ec, std::string_view(first.data(), n));
            return;
          }
          // The small buffer is full, so more may be waiting: read it on
          // into the loop's buffer, behind what is here.
          std::memcpy(buffer->Data.get(), first.data(), n);
          asio::error_code more;
          size_t m = socket.read_some(asio::buffer(buffer->Data.get() + n, buffer->Size - n), more);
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

  void Write(std::string_view head, const Pieces& body, DoneHandler done) override {
    WithBuffers(head, body, [&](const auto& buffers) {
      asio::async_write(socket, buffers,
                        [done = std::move(done)](const asio::error_code& ec, size_t) { done(ec); });
    });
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
  std::array<char, Limits::kPlainLinkReadBuffer> first;
};

}  // namespace

void Pieces::Add(std::string text) {
  size += text.size();
  append().Own = std::move(text);
}

void Pieces::AddShared(std::shared_ptr<const void> keeper, std::string_view bytes) {
  size += bytes.size();
  shared += bytes.size();
  Piece& p = append();
  p.Keeper = std::move(keeper);
  p.View = bytes;
}

Pieces::Piece& Pieces::append() {
  if (count < kInline) return first[count++];
  ++count;
  return more.emplace_back();
}

std::string_view Pieces::At(size_t i) const {
  const Piece& p = piece(i);
  return p.Keeper ? p.View : std::string_view(p.Own);
}

size_t Pieces::OwnedCapacity() const {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const Piece& p = piece(i);
    // A short text lives inside the piece itself, not in a buffer.
    if (!p.Keeper && p.Own.capacity() > std::string().capacity()) n += p.Own.capacity();
  }
  return n;
}

std::unique_ptr<Link> NewPlainLink(asio::ip::tcp::socket socket, ReadBuffer* buffer) {
  return std::make_unique<PlainLink<asio::ip::tcp::socket>>(std::move(socket), buffer);
}

std::unique_ptr<Link> NewPlainLink(asio::local::stream_protocol::socket socket,
                                   ReadBuffer* buffer) {
  return std::make_unique<PlainLink<asio::local::stream_protocol::socket>>(std::move(socket),
                                                                           buffer);
}

void SetAgentSocketOptions(asio::ip::tcp::socket& socket) {
  int fd = socket.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  (void)netutil::SetKeepAlive(fd);
}

std::string ErrorText(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return ErrnoText(ec.value());
  if (ec == asio::error::eof) return "end of stream";
  return ec.message();
}

}  // namespace opsagent::server
