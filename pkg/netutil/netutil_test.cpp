/*
 * Tests the netutil helpers. A table of addresses runs through SplitHostPort, and each success is
 * joined back by JoinHostPort. FormatSockaddr is tried on IPv4, IPv6 and a Unix address.
 * SetKeepAlive is checked on a TCP socket, read back with getsockopt, and on a Unix socket where
 * the TCP options fail.
 */
#include "pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

namespace opsagent::netutil {
namespace {

// The one rule for host:port, with JoinHostPort as its inverse.
TEST(SplitHostPortTest, Table) {
  struct Case {
    const char* Addr;
    const char* Host;
    const char* Port;
    // Null when the address must split; otherwise the exact error message expected.
    const char* Err;
  } cases[] = {
      {"localhost:7071", "localhost", "7071", nullptr},
      {"127.0.0.1:1", "127.0.0.1", "1", nullptr},
      {"[::1]:22", "::1", "22", nullptr},
      {"[fe80::1%eth0]:7071", "fe80::1%eth0", "7071", nullptr},
      {"[localhost]:7071", "localhost", "7071", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {":", "", "", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"::1:22", nullptr, nullptr, "address ::1:22: too many colons in address"},
      {"::1:7071", nullptr, nullptr, "address ::1:7071: too many colons in address"},
      {"a:b:c", nullptr, nullptr, "address a:b:c: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:1", nullptr, nullptr, "address [::1]x:1: missing port in address"},
      {"[::1]::1", nullptr, nullptr, "address [::1]::1: too many colons in address"},
      {"[::1:22", nullptr, nullptr, "address [::1:22: missing ']' in address"},
  };
  for (const Case& c : cases) {
    // Sentinel values show that a failed split leaves both outputs untouched.
    std::string host = "unchanged", port = "unchanged";
    Error err = SplitHostPort(c.Addr, host, port);
    if (c.Err != nullptr) {
      EXPECT_EQ(err.Message(), c.Err) << c.Addr;
      EXPECT_EQ(host, "unchanged") << c.Addr;
      EXPECT_EQ(port, "unchanged") << c.Addr;
      continue;
    }
    ASSERT_FALSE(err) << c.Addr << ": " << err.Message();
    EXPECT_EQ(host, c.Host) << c.Addr;
    EXPECT_EQ(port, c.Port) << c.Addr;
    // A host without colons needs no brackets.
    std::string want = std::string(c.Addr) == "[localhost]:7071" ? "localhost:7071" : c.Addr;
    EXPECT_EQ(JoinHostPort(host, port), want);
  }
}

TEST(FormatSockaddrTest, BracketsIPv6AndNamesOtherFamiliesNot) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(7071);
  ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &in.sin_addr), 1);
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<sockaddr*>(&in)), "192.0.2.7:7071");
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(40412);
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::7", &in6.sin6_addr), 1);
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<sockaddr*>(&in6)), "[2001:db8::7]:40412");
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // AF_UNIX matches neither family check, so the address is shown as "?".
  EXPECT_EQ(FormatSockaddr(reinterpret_cast<sockaddr*>(&un)), "?");
}

TEST(SetKeepAliveTest, SetsTheProbesOrNamesTheOptionThatFailed) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(SetKeepAlive(fd));
  struct Opt {
    int Level, Name, Want;
  } opts[] = {{SOL_SOCKET, SO_KEEPALIVE, 1},
              {IPPROTO_TCP, TCP_KEEPIDLE, 15},
              {IPPROTO_TCP, TCP_KEEPINTVL, 15},
              {IPPROTO_TCP, TCP_KEEPCNT, 9}};
  for (const Opt& o : opts) {
    int v = -1;
    socklen_t len = sizeof v;
    // Reading each option back confirms the value the kernel holds, not only that setsockopt
    // returned success.
    ASSERT_EQ(::getsockopt(fd, o.Level, o.Name, &v, &len), 0);
    EXPECT_EQ(v, o.Want) << o.Name;
  }
  ::close(fd);
  // A local socket takes SO_KEEPALIVE but has no TCP options.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // SO_KEEPALIVE succeeds on the Unix socket, so the first failure, and the option named in the
  // error, is TCP_KEEPIDLE.
  EXPECT_EQ(SetKeepAlive(pair[0]).Message(), "setsockopt TCP_KEEPIDLE: operation not supported");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace opsagent::netutil
