// A loopback TCP listener that plays the operations server in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace opsagent::testing {

// Listens on 127.0.0.1. Used by one thread.
class TcpServer {
 public:
  // Listens on `wanted` (0: any free port) with the given backlog.
  explicit TcpServer(uint16_t wanted = 0, int backlog = 16);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t Port() const { return port; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  // Accepts one connection; -1 when none arrives in time.
  int Accept(std::chrono::milliseconds timeout);
  // Stops listening (the port then refuses connections).
  void CloseListener();

 private:
  int fd = -1;
  uint16_t port = 0;
};

// A loopback port on which nothing listens right now.
uint16_t UnusedPort();

// Accepts one connection on the listening socket `fd` (any family); -1 when
// none arrives in time.
int AcceptWithin(int fd, std::chrono::milliseconds timeout);

}  // namespace opsagent::testing
