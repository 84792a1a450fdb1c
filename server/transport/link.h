// The byte stream under a connection of the server: a plain socket (TCP or
// local), or TLS over TCP. A plain link keeps a small buffer of its own
// (256 bytes) that each read starts with, so that a read is under way before
// the socket becomes readable and a frame as small as a heartbeat takes one
// system call; when it fills, the read goes on into the loop's one shared
// buffer. A TLS link reads into the loop's buffer too (at most 4 KiB at a
// time), and makes its TLS state only once the peer's first record has
// arrived whole (tls_link.cpp).
#pragma once

#include <openssl/ssl.h>

#include <asio/error_code.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace opsagent::server {

// Bytes written one piece after another, as one frame's body: texts of its
// own, and windows on immutable bytes that others share (one request's
// params queued for many agents, an answer's bytes inside a notification),
// so that bytes sent to many peers are held once. Pieces of one frame are
// written with one gathering write where the link allows. Movable; used on
// one thread.
class Pieces {
 public:
  Pieces() = default;
  explicit Pieces(std::string text) { Add(std::move(text)); }

  // Appends a text of its own.
  void Add(std::string text);
  // Appends `bytes`, which lie in what `keeper` keeps alive and stay
  // unchanged while any frame holds them.
  void AddShared(std::shared_ptr<const void> keeper, std::string_view bytes);
  void AddShared(const std::shared_ptr<const std::string>& text) { AddShared(text, *text); }

  size_t Count() const { return count; }
  // Piece `i` (below Count), valid while this object lives and is not moved.
  std::string_view At(size_t i) const;
  // Bytes of all pieces, and of its own texts alone.
  size_t Size() const { return size; }
  size_t OwnedSize() const { return size - shared; }
  // Bytes the texts of its own hold in their buffers; shared bytes not
  // counted.
  size_t OwnedCapacity() const;
  // Calls `fn(keeper, bytes)` for each shared piece.
  template <typename Fn>
  void ForEachShared(Fn fn) const {
    for (size_t i = 0; i < count; ++i) {
      const Piece& p = piece(i);
      if (p.Keeper) fn(p.Keeper.get(), p.View.size());
    }
  }

 private:
  struct Piece {
    std::string Own;
    std::shared_ptr<const void> Keeper;  // set for a shared piece
    std::string_view View;               // the shared bytes
  };
  // Frames rarely have more than three pieces: around one shared text, a
  // text before and one after.
  static constexpr size_t kInline = 3;

  Piece& append();
  const Piece& piece(size_t i) const { return i < kInline ? first[i] : more[i - kInline]; }

  Piece first[kInline];
  std::vector<Piece> more;
  size_t count = 0;
  size_t size = 0;
  size_t shared = 0;  // bytes of the shared pieces
};

// The loop's read buffer, shared by every plain link: a read hands its bytes
// on before the next read starts. Owned by the loop.
struct ReadBuffer {
  explicit ReadBuffer(size_t size) : Data(new char[size]), Size(size) {}
  std::unique_ptr<char[]> Data;
  size_t Size;
  // While set (by the loop's budget of bodies, when it is spent), a plain
  // link reads on into this buffer only while it reads a body granted room.
  bool Scarce = false;
};

// What one read got (valid only during the call), or the error that ended
// the stream: asio::error::eof when the peer closed it.
using ReadHandler = std::function<void(const asio::error_code&, std::string_view)>;
using DoneHandler = std::function<void(const asio::error_code&)>;

// Used only on the loop thread. Handlers run on the loop; after Close the
// operations in progress end with asio::error::operation_aborted.
class Link {
 public:
  virtual ~Link() = default;

  // The TLS handshake; for a plain link `done` runs at once with no error.
  virtual void Handshake(DoneHandler done) = 0;
  // Why a handshake that ended with `ec` failed, for a log line.
  virtual std::string HandshakeFailure(const asio::error_code& ec) = 0;
  // The subject of the certificate the peer showed; "" without one.
  virtual std::string PeerSubject() = 0;
  // The names that certificate is for (tls::PeerNames); none without one.
  virtual std::vector<std::string> PeerNames() = 0;

  // Waits for bytes and reads what is there, once.
  virtual void Read(ReadHandler done) = 0;
  // While held, a read in progress takes at most what fits the link's own
  // buffer, so that the rest of what the peer sends waits in the kernel.
  virtual void Hold(bool held) = 0;
  // The connection reads a body the loop's budget has made room for: a
  // plain link reads on past its own buffer even while the loop's buffer is
  // scarce. A TLS link reads no more than 4 KiB at a time in any case.
  virtual void InBody(bool inBody) = 0;
  // Writes all of `head` and then every piece of `body`, which the caller
  // keeps alive and unchanged until `done`.
  virtual void Write(std::string_view head, const Pieces& body, DoneHandler done) = 0;
  // Closes the socket. Idempotent.
  virtual void Close() = 0;
};

std::unique_ptr<Link> NewPlainLink(asio::ip::tcp::socket socket, ReadBuffer* buffer);
std::unique_ptr<Link> NewPlainLink(asio::local::stream_protocol::socket socket, ReadBuffer* buffer);
// The server's side of TLS with the settings of `ctx`, which outlives the
// link; its connection object is made once the peer's first record is
// whole.
std::unique_ptr<Link> NewTLSLink(asio::ip::tcp::socket socket, SSL_CTX* ctx, ReadBuffer* buffer);

// Sets what an agent connection needs: no delay for small frames, and
// keep-alive probes, so that an agent that vanishes without closing is
// noticed within a few minutes.
void SetAgentSocketOptions(asio::ip::tcp::socket& socket);

// The text of an error of the socket layer, as the system words it.
std::string ErrorText(const asio::error_code& ec);

}  // namespace opsagent::server
