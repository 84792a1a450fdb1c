// The test's end of a connection that speaks framed messages: an accepted
// TCP connection, or one end of a socket pair whose other end goes to the
// code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/testing/wait.h"

namespace opsagent::testing {

// `body` with its "Content-Length: N\r\n\r\n" header.
std::string Frame(std::string_view body);

// Owns the descriptor. Reads give up after their timeout, so that a broken
// peer fails a test instead of hanging it. Used by one thread.
class Peer {
 public:
  explicit Peer(int fd) : fd(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Ok() const { return fd >= 0; }
  // The descriptor, for a test that drives the socket itself (still owned
  // by the peer).
  int FD() const { return fd; }
  // Writes all of `bytes`; a failed write fails the test.
  void Write(std::string_view bytes);
  // Writes as much of `bytes` as the other side takes before it closes; the
  // errno of the write that failed, or 0 when all were written. For a peer
  // that may be cut off in the middle of what it sends.
  int TryWrite(std::string_view bytes);
  // Writes Frame(body).
  void WriteFrame(std::string_view body) { Write(Frame(body)); }
  // The next frame as received, header included; nullopt at the end of the
  // stream or when nothing whole arrives in time.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout = kWait);
  // The body of the next frame; nullopt as above.
  std::optional<std::string> ReadBody(std::chrono::milliseconds timeout = kWait);
  // The next `n` bytes, or fewer when the stream ends or time runs out.
  std::string ReadExactly(size_t n, std::chrono::milliseconds timeout = kWait);
  // Everything until the other side shuts down; nullopt when it does not in
  // time.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout = kWait);
  // True when the other side closes before the timeout (bytes are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout = kWait);
  void ShutdownWrite();
  void ShutdownRead();
  // Closes the test's end.
  void Close();

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline);

  int fd;
  std::string pending;  // received, not yet returned
};

// A TCP connection to 127.0.0.1:`port`, as an agent makes one; a
// `receiveBuffer` above 0 shrinks the socket's receive buffer first. A
// failed connect fails the test.
std::unique_ptr<Peer> DialLoopback(uint16_t port, int receiveBuffer = 0);
// A connection to the local stream socket at `path`; a failed connect fails
// the test.
std::unique_ptr<Peer> DialUnix(const std::string& path);

// A connected AF_UNIX stream pair: the test plays the server on this Peer,
// and hands the other end to the code under test.
class PairedPeer : public Peer {
 public:
  PairedPeer() : PairedPeer(newPair()) {}
  ~PairedPeer();

  // The other end; the caller owns it from now on.
  int TakeConnEnd();

 private:
  struct Pair {
    int mine;
    int theirs;
  };
  static Pair newPair();
  explicit PairedPeer(Pair fds) : Peer(fds.mine), connFd(fds.theirs) {}

  int connFd;  // the other end until taken, then -1
};

}  // namespace opsagent::testing
