// A server that vanishes without closing its connection: its host dies, or the
// path to it drops every packet. The client must notice within the user
// timeout even though its notifications keep unacknowledged data in flight.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "cli/client/network/client.h"
#include "pkg/errors/error.h"
#include "pkg/rpc/router/router.h"
#include "pkg/testing/log_capture.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/testing/wait.h"

namespace opsagent::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;

constexpr const char* kIpPath = "/usr/sbin/ip";

// Runs "ip <args>" quietly; true on success.
bool Ip(const std::string& args) {
  std::string cmd = std::string(kIpPath) + " " + args + " >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A named network namespace ("ip netns add"), deleted again on destruction.
class ScopedNetns {
 public:
  explicit ScopedNetns(std::string netns) : name(std::move(netns)) {
    Ip("netns del " + name);  // left behind by a run that was killed
    ok = Ip("netns add " + name);
  }
  ~ScopedNetns() {
    if (ok) Ip("netns del " + name);
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  bool Ok() const { return ok; }
  const std::string& Name() const { return name; }

  // Runs `body` on a thread that has entered the namespace; sockets it
  // creates, and threads it starts, belong to the namespace. Returns the
  // error text of entering it, or "".
  std::string Run(const std::function<void()>& body) const {
    std::string err;
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        err = "enter network namespace " + name + ": " + ErrnoText(errno);
      } else {
        body();
      }
      if (fd >= 0) ::close(fd);
    });
    t.join();
    return err;
  }

 private:
  std::string name;
  bool ok = false;
};

// Accepts one connection on `listener`; -1 when none comes in time.
int AcceptWithin(int listener, std::chrono::milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Index of the first line that starts with `prefix` at or after `from`, or -1.
int FindPrefix(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

TEST(DialUserTimeoutTest, TheAgentGivesUpUnacknowledgedDataAfter150sAndTestsMayShortenIt) {
  testing::TcpServer server;
  const std::string addr = "127.0.0.1:" + std::to_string(server.Port());
  for (auto [timeout, want] : {std::pair{kUserTimeout, 150000}, std::pair{1234ms, 1234}}) {
    auto [fd, err] = timeout == kUserTimeout ? DialTCP(addr) : DialTCP(addr, timeout);
    ASSERT_FALSE(err) << err.Message();
    unsigned int got = 0;
    socklen_t len = sizeof got;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &got, &len), 0);
    EXPECT_EQ(got, static_cast<unsigned int>(want));
    ::close(fd);
    ::close(server.Accept(5s));
  }
}

// The descriptor of this process's socket connected to 127.0.0.1:`port`, or -1.
int FindSocketConnectedTo(uint16_t port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    int fd = std::atoi(e->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (e->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) found = fd;
  }
  ::closedir(dir);
  return found;
}

TEST(DialUserTimeoutTest, TheClientDialsWithTheAgentsUserTimeout) {
  testing::TcpServer server;
  LogCapture log;
  auto client = NewClient(server.Addr(), rpc::router::NewRouter());
  client->ReconnectPause = 10ms;
  client->Start();
  testing::Peer peer(server.Accept(10s));
  ASSERT_TRUE(peer.Ok());
  // The options are set once the dial returns, before the client counts as
  // connected.
  ASSERT_TRUE(testing::WaitUntil([&] { return client->IsConnected(); }));
  int fd = FindSocketConnectedTo(server.Port());
  ASSERT_GE(fd, 0);
  unsigned int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &got, &len), 0);
  EXPECT_EQ(got, 150000u);
  client->Stop();
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
}

// The agent in one namespace, the server in another, joined by a veth pair.
// Once connected, the server's address is removed: the server's host now
// drops every packet without an answer, as a host that died would.
TEST(DeadServerTest, IsNoticedWithinTheUserTimeoutWhileDataIsInFlightThenRedialled) {
  if (::geteuid() != 0) GTEST_SKIP() << "creating network namespaces needs root";
  if (::access(kIpPath, X_OK) != 0) GTEST_SKIP() << kIpPath << " is missing; install iproute2";
  const std::string suffix = std::to_string(::getpid());
  ScopedNetns agentNs("opsagent-dead-a" + suffix), serverNs("opsagent-dead-s" + suffix);
  if (!agentNs.Ok() || !serverNs.Ok()) GTEST_SKIP() << "ip netns add failed: no namespaces here";
  if (!Ip("-n " + agentNs.Name() + " link add a0 type veth peer name s0 netns " +
          serverNs.Name())) {
    GTEST_SKIP() << "cannot create a veth pair (no veth support in this kernel)";
  }
  const std::string serverIP = "10.251.0.2";
  ASSERT_TRUE(Ip("-n " + agentNs.Name() + " addr add 10.251.0.1/24 dev a0"));
  ASSERT_TRUE(Ip("-n " + agentNs.Name() + " link set a0 up"));
  ASSERT_TRUE(Ip("-n " + serverNs.Name() + " addr add " + serverIP + "/24 dev s0"));
  ASSERT_TRUE(Ip("-n " + serverNs.Name() + " link set s0 up"));

  int listener = -1;
  uint16_t port = 0;
  ASSERT_EQ(serverNs.Run([&] {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, serverIP.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ADD_FAILURE() << "listen on " << serverIP << ": " << ErrnoText(errno);
    }
    port = ntohs(sa.sin_port);
  }),
            "");
  ASSERT_NE(port, 0);

  LogCapture log;
  auto client = NewClient(serverIP + ":" + std::to_string(port), rpc::router::NewRouter());
  constexpr auto kShortUserTimeout = 1500ms;
  client->UserTimeout = kShortUserTimeout;
  client->ReconnectPause = 100ms;
  ASSERT_EQ(agentNs.Run([&] { client->Start(); }), "");
  testing::Peer first(AcceptWithin(listener, 10s));
  ASSERT_TRUE(first.Ok());
  ASSERT_TRUE(log.WaitLine("Connected to server", 1, 10s));

  ASSERT_TRUE(Ip("-n " + serverNs.Name() + " addr del " + serverIP + "/24 dev s0"));
  // Data in flight that is never acknowledged: with keep-alive alone the
  // connection would now stay up for as long as the kernel retransmits.
  auto vanishedAt = Clock::now();
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "system.heartbeat", json::Any("beat")));
  ASSERT_TRUE(log.WaitLine("Disconnected from server", 1, 15s))
      << "the vanished server was not noticed";
  auto noticedAfter = Clock::now() - vanishedAt;
  EXPECT_GE(noticedAfter, kShortUserTimeout - 100ms);
  EXPECT_LT(noticedAfter, kShortUserTimeout + 5s);
  auto lines = log.Lines();
  int err = FindPrefix(lines, "protocol error: ");
  std::string all;
  for (const auto& l : lines) all += "\n  " + l;
  EXPECT_GE(err, 0) << "the failing read is not logged:" << all;
  EXPECT_LT(err, FindPrefix(lines, "Disconnected from server"));

  // The usual redial follows and reaches the server once it is back.
  ASSERT_TRUE(Ip("-n " + serverNs.Name() + " addr add " + serverIP + "/24 dev s0"));
  testing::Peer second(AcceptWithin(listener, 10s));
  EXPECT_TRUE(second.Ok()) << "no redial after the loss";

  client->Stop();
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_TRUE(client->SendLoopEnded().WaitFor(10s));
  ::close(listener);
}

}  // namespace
}  // namespace opsagent::network
