// Test helpers: the server's end of a socket pair, and a capture of the log.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/logger/log.h"
#include "pkg/rpc/conn.h"
#include "tests/support/tcp_server.h"

namespace opsagent::rpc::testing {

// How long a test waits for something that should happen at once.
inline constexpr std::chrono::seconds kWait{10};

// A connected AF_UNIX stream pair: the test keeps one end and plays the
// server on it; the other end is handed to an RPCConn. Reads give up after
// kWait so that a broken connection fails a test instead of hanging it.
class TestPeer {
 public:
  TestPeer();
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  // The connection's end; the caller owns it from now on.
  int TakeConnEnd();

  // Writes all of `bytes`.
  void Write(std::string_view bytes) { peer_.Write(bytes); }
  // Writes `body` with its "Content-Length: N\r\n\r\n" header.
  void WriteFrame(std::string_view body) { peer_.WriteFrame(body); }
  // The next whole frame as received, header included; "" when the stream
  // ends or nothing whole arrives in time.
  std::string ReadFrame() { return peer_.ReadFrame(kWait).value_or(""); }
  // The body of the next frame; "" as above.
  std::string ReadBody() { return peer_.ReadBody(kWait).value_or(""); }
  // The next `n` bytes, or fewer when the stream ends or time runs out.
  std::string ReadExactly(size_t n) { return peer_.ReadExactly(n, kWait); }
  // Everything received until the connection's end shuts down; nullopt
  // when it does not shut down in time.
  std::optional<std::string> ReadToEnd() { return peer_.ReadToEnd(kWait); }

  void ShutdownWrite() { peer_.ShutdownWrite(); }
  void ShutdownRead() { peer_.ShutdownRead(); }
  // Closes the test's end.
  void Close() { peer_.Close(); }

 private:
  explicit TestPeer(std::pair<int, int> fds);

  opsagent::testing::Peer peer_;  // the test's end
  int connFd_ = -1;               // the connection's end until taken
};

// One record of the structured logger.
struct LogRecord {
  std::string msg;
  std::optional<std::string> error;  // the attached error, when present
};

// Captures both loggers for the life of the object.
class LogCapture {
 public:
  LogCapture();
  // The line logger's messages, without time stamp and line feed.
  std::vector<std::string> Lines();
  // The structured logger's records.
  std::vector<LogRecord> Records();
  // Waits until at least `n` lines and records in all have arrived.
  bool WaitFor(size_t n);

 private:
  std::mutex mu_;
  std::vector<std::string> raw_;  // guarded by mu_
  // Last, so that it is released first and the sink never sees a dead capture.
  logger::ScopedSink sink_;
};

}  // namespace opsagent::rpc::testing
