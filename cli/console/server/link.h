// The byte stream under a connection of the server: a plain socket (TCP or
// local), or TLS over TCP. A plain link keeps a small buffer of its own
// (256 bytes) that each read starts with, so that a read is under way before
// the socket becomes readable and a frame as small as a heartbeat takes one
// system call; when it fills, the read goes on into the loop's one shared
// buffer. A TLS link keeps a larger buffer of its own, as the TLS layer needs
// one for each read it starts.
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
#include <vector>

namespace opsagent::console::server {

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
  // scarce. A TLS link reads no more than its own buffer in any case.
  virtual void InBody(bool inBody) = 0;
  // Writes all of `head` and then all of `body`, which the caller keeps
  // alive until `done`.
  virtual void Write(std::string_view head, std::string_view body, DoneHandler done) = 0;
  // Closes the socket. Idempotent.
  virtual void Close() = 0;
};

std::unique_ptr<Link> NewPlainLink(asio::ip::tcp::socket socket, ReadBuffer* buffer);
std::unique_ptr<Link> NewPlainLink(asio::local::stream_protocol::socket socket, ReadBuffer* buffer);
// Takes ownership of `ssl`, a new server-side connection object.
std::unique_ptr<Link> NewTLSLink(asio::ip::tcp::socket socket, SSL* ssl);

// Sets what an agent connection needs: no delay for small frames, and
// keep-alive probes, so that an agent that vanishes without closing is
// noticed within a few minutes.
void SetAgentSocketOptions(asio::ip::tcp::socket& socket);

// The text of an error of the socket layer, as the system words it.
std::string ErrorText(const asio::error_code& ec);

}  // namespace opsagent::console::server
