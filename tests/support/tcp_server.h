// A loopback TCP listener that plays the operations server in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace opsagent::testing {

// Listens on 127.0.0.1. Not thread-safe: one test thread drives it.
class TcpServer {
 public:
  // Listens on `port` (0: any free port) with the given backlog.
  explicit TcpServer(uint16_t port = 0, int backlog = 16);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Accepts one connection; -1 when none arrives in time.
  int Accept(std::chrono::milliseconds timeout);
  // Stops listening (the port then refuses connections).
  void CloseListener();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The test's end of a connection to the agent (an accepted socket, or one
// end of a socket pair), speaking framed messages. Owns the descriptor.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Writes all of `bytes`; a failed write fails the test.
  void Write(std::string_view bytes);
  // Writes `body` with its "Content-Length: N\r\n\r\n" header.
  void WriteFrame(std::string_view body);
  // The body of the next frame; nullopt at the end of the stream or when
  // nothing whole arrives in time.
  std::optional<std::string> ReadBody(std::chrono::milliseconds timeout);
  // The next frame as received, header included.
  std::optional<std::string> ReadFrame(std::chrono::milliseconds timeout);
  // The next `n` bytes, or fewer when the stream ends or time runs out.
  std::string ReadExactly(size_t n, std::chrono::milliseconds timeout);
  // Everything until the other side shuts down; nullopt when it does not in
  // time.
  std::optional<std::string> ReadToEnd(std::chrono::milliseconds timeout);
  // True when the other side closes before the timeout (bytes are dropped).
  bool WaitClosed(std::chrono::milliseconds timeout);
  void ShutdownWrite();
  void ShutdownRead();
  void Close();

 private:
  bool readMore(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string pending_;
};

// A loopback port on which nothing listens right now.
uint16_t UnusedPort();

// Counts from /proc/self: threads, open descriptors, resident kilobytes.
struct ProcessCounts {
  long threads = 0;
  long fds = 0;
  long rssKB = 0;
};
ProcessCounts ReadProcessCounts(int pid = 0);

}  // namespace opsagent::testing
