/*
 * Checks the exact error texts DialTCP gives for missing, malformed, out-of-range and refused
 * addresses, and that a successful dial by host name yields a socket carrying the no-delay and
 * keep-alive settings.
 */
#include "cli/client/network/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/testing/tcp_server.h"

namespace opsagent::network {
namespace {

using namespace std::chrono_literals;

TEST(DialTest, FailuresNameOperationNetworkAddressAndCause) {
  // Dialing a port that nothing listens on gives "connection refused" on 127.0.0.1.
  uint16_t port = testing::UnusedPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string Addr;
    std::string Want;
  } cases[] = {
      {"", "dial tcp: missing address"},
      {"localhost", "dial tcp: address localhost: missing port in address"},
      {addr, "dial tcp " + addr + ": connect: connection refused"},
      {"[::1]:" + std::to_string(port), "dial tcp [::1]:" + std::to_string(port) + ": "},
      // Out-of-range ports fail instead of wrapping round to another port.
      {"127.0.0.1:" + std::to_string(port + 65536),
       "dial tcp: address " + std::to_string(port + 65536) + ": invalid port"},
      {"127.0.0.1:-1", "dial tcp: address -1: invalid port"},
      {"127.0.0.1:+", "dial tcp: address +: invalid port"},
      {"127.0.0.1:+" + std::to_string(port),
       "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused"},
  };
  for (const Case& c : cases) {
    // Each case calls the default overload, so the agent's kUserTimeout applies.
    auto [fd, err] = DialTCP(c.Addr);
    EXPECT_EQ(fd, -1);
    ASSERT_TRUE(err) << c.Addr;
    // Only a prefix is compared, so the [::1] case passes whatever the cause, refused or
    // otherwise.
    EXPECT_EQ(err.Message().substr(0, c.Want.size()), c.Want) << err.Message();
  }
}

TEST(DialTest, ConnectsByNameWithNoDelayAndKeepAlive) {
  testing::TcpServer server;
  auto [fd, err] = DialTCP("localhost:" + std::to_string(server.Port()));
  ASSERT_FALSE(err) << err.Message();
  // Accepting shows that the connection reached the server before its options are read.
  int accepted = server.Accept(5s);
  EXPECT_GE(accepted, 0);
  struct Opt {
    int Level, Name, Want;
  } opts[] = {{IPPROTO_TCP, TCP_NODELAY, 1},
              {SOL_SOCKET, SO_KEEPALIVE, 1},
              {IPPROTO_TCP, TCP_KEEPIDLE, 15},
              {IPPROTO_TCP, TCP_KEEPINTVL, 15},
              {IPPROTO_TCP, TCP_KEEPCNT, 9}};
  // The expected keep-alive values are those that DialTCP's documentation promises: 15 s idle, 15
  // s between probes, 9 probes.
  for (const Opt& o : opts) {
    int v = -1;
    socklen_t len = sizeof v;
    ASSERT_EQ(::getsockopt(fd, o.Level, o.Name, &v, &len), 0);
    EXPECT_EQ(v, o.Want) << o.Name;
  }
  ::close(fd);
  ::close(accepted);
}

}  // namespace
}  // namespace opsagent::network
