#include "cli/client/network/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "pkg/rpc/router/router.h"
#include "pkg/testing/agent_process.h"
#include "pkg/testing/emulation.h"
#include "pkg/testing/fake_clock.h"
#include "pkg/testing/log_capture.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/testing/threads.h"
#include "pkg/testing/wait.h"

namespace opsagent::network {
namespace {

using namespace std::chrono_literals;

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OPSAGENT_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(OPSAGENT_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
using testing::FakeClock;
using testing::LogCapture;
using testing::Peer;
using testing::TcpServer;

std::shared_ptr<rpc::router::Router> PingRouter() {
  auto r = rpc::router::NewRouter();
  r->Register("ping", [](const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest&) {
    return Result<json::Any>{json::Any("pong"), Error()};
  });
  return r;
}

// Index of the first line equal to `want` at or after `from`, or -1.
int Find(const std::vector<std::string>& lines, const std::string& want, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == want) return static_cast<int>(i);
  }
  return -1;
}

bool WaitConnected(const Client& c) {
  return testing::WaitUntil([&] { return c.IsConnected(); });
}

// An address on which nothing listens.
std::string RefusedAddr() { return "127.0.0.1:" + std::to_string(testing::UnusedPort()); }

// True while a TCP socket of this network namespace waits for the answer to
// its connection request to `port` (state SYN_SENT in /proc/net/tcp).
bool DialingPort(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    size_t colon = remote.find(':');
    if (state == "02" && colon != std::string::npos &&
        std::stoul(remote.substr(colon + 1), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

// The clients of these tests run on a fake clock, and the log is captured.
class ClientTest : public ::testing::Test {
 protected:
  // A client of `addr` on the test's clock.
  std::shared_ptr<Client> NewTestClient(const std::string& addr) {
    return NewClient(addr, PingRouter(), clock);
  }

  // Stop does not cut the client's sleeps short: the clock runs on until
  // both threads have ended.
  void StopAndWait(Client& c) {
    c.Stop();
    EXPECT_TRUE(
        clock->RunUntil([&] { return c.SendLoopEnded().Fired() && c.ConnectLoopEnded().Fired(); }));
  }

  LogCapture log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

TEST_F(ClientTest, DeliversNotificationsQueuedBeforeTheFirstConnectionInOrder) {
  TcpServer server;
  auto client = NewTestClient(server.Addr());
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m" + std::to_string(i), i));
  }
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "none", json::Any()));
  client->Start();
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(peer.Ok());
  // The send thread may have tried before the connection was up; it tries
  // again after its pause.
  std::optional<std::string> first;
  ASSERT_TRUE(clock->RunUntil([&] {
    if (!first) first = peer.ReadFrame(0ms);
    return first.has_value();
  }));
  for (int i = 0; i < 5; ++i) {
    std::string body = R"({"jsonrpc":"2.0","method":"m)" + std::to_string(i) + R"(","params":)" +
                       std::to_string(i) + "}";
    std::optional<std::string> frame = i == 0 ? first : peer.ReadFrame();
    EXPECT_EQ(frame.value_or(""), "Content-Length: 42\r\n\r\n" + body);
  }
  EXPECT_EQ(peer.ReadBody().value_or(""), R"({"jsonrpc":"2.0","method":"none"})");
  // The router serves the server's requests on the same connection.
  peer.WriteFrame(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(peer.ReadBody().value_or(""), R"({"id":9,"result":"pong","jsonrpc":"2.0"})");
  StopAndWait(*client);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Connecting to server at " + server.Addr() + "...");
  EXPECT_EQ(lines[1], "Connected to server");
}

TEST_F(ClientTest, RedialsAboutASecondAfterTheServerCloses) {
  TcpServer server;
  auto client = NewTestClient(server.Addr());
  client->Start();
  {
    Peer first(server.Accept(10s));
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(log.WaitLine("Connected to server"));
  }
  auto closedAt = clock->Now();
  // The connect thread pauses on the clock before it dials again.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(server.Accept(0ms), -1) << "redialled before the pause";
  ASSERT_TRUE(clock->AdvanceToNext());
  Peer second(server.Accept(10s));
  ASSERT_TRUE(second.Ok());
  ASSERT_TRUE(WaitConnected(*client));
  auto gap = clock->Now() - closedAt;
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 3s);
  EXPECT_EQ(gap, 1s);
  StopAndWait(*client);
  auto lines = log.Lines();
  int disc = Find(lines, "Disconnected from server");
  ASSERT_GE(disc, 0);
  EXPECT_EQ(lines[disc + 1], "Connecting to server at " + server.Addr() + "...");
}

TEST_F(ClientTest, RetriesARefusedDialAfterRetryInterval) {
  uint16_t port = testing::UnusedPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto client = NewTestClient(addr);
  client->RetryInterval = 300ms;
  auto start = clock->Now();
  client->Start();
  std::string failed = "Failed to connect to server: dial tcp " + addr +
                       ": connect: connection refused. Retrying in 300ms...";
  ASSERT_TRUE(log.WaitLine(failed));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(clock->NextDeadline(), start + 300ms);
  ASSERT_TRUE(clock->AdvanceToNext());
  ASSERT_TRUE(log.WaitLine(failed, 2));
  TcpServer server(port);
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_EQ(clock->NextDeadline(), start + 600ms);
  ASSERT_TRUE(clock->AdvanceToNext());
  Peer peer(server.Accept(10s));
  EXPECT_TRUE(peer.Ok());
  StopAndWait(*client);
  auto lines = log.Lines();
  EXPECT_EQ(lines[0], "Connecting to server at " + addr + "...");
  EXPECT_EQ(lines[1], failed);
  EXPECT_EQ(lines[2], "Connecting to server at " + addr + "...");
}

TEST_F(ClientTest, DropsOnceTheDisconnectionIsOlderThanTheThresholdThenClearsTheBacklog) {
  auto client = NewTestClient(RefusedAddr());
  client->RetryInterval = 10s;
  client->MsgDropThreshold = 400ms;
  client->SendRetryPause = 500ms;
  auto created = clock->Now();
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m" + std::to_string(i), i));
  client->Start();
  // Both threads pause on the clock: the connect thread after each failed
  // dial, the send thread between attempts.
  ASSERT_TRUE(clock->RunUntil(
      [&] { return log.Count("Dropping message m2 due to long disconnect") > 0; }, 2));
  EXPECT_GE(clock->Now() - created, 400ms);
  EXPECT_EQ(clock->Now() - created, 500ms) << "dropped at the first attempt past the threshold";
  auto lines = log.Lines();
  int d0 = Find(lines, "Dropping message m0 due to long disconnect");
  int d1 = Find(lines, "Dropping message m1 due to long disconnect");
  ASSERT_GE(d0, 0);
  EXPECT_GT(d1, d0);
  // Later messages go at their first attempt, without a pause: the clock
  // stands still.
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "late", 0));
  ASSERT_TRUE(log.WaitLine("Dropping message late due to long disconnect"));
  StopAndWait(*client);
}

TEST_F(ClientTest, AgeCountsFromTheLastLossNotFromCreation) {
  TcpServer server;
  auto client = NewTestClient(server.Addr());
  client->MsgDropThreshold = 400ms;
  client->SendRetryPause = 50ms;
  client->ReconnectPause = 3s;  // stay disconnected after the loss
  client->Start();
  auto peer = std::make_unique<Peer>(server.Accept(10s));
  ASSERT_TRUE(WaitConnected(*client));
  clock->Advance(600ms);  // older than the threshold since creation
  peer.reset();
  ASSERT_TRUE(log.WaitLine("Disconnected from server"));
  auto lostAt = clock->Now();
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m", 1));
  ASSERT_TRUE(clock->RunUntil(
      [&] { return log.Count("Dropping message m due to long disconnect") > 0; }, 2));
  EXPECT_GE(clock->Now() - lostAt, 400ms);
  // Attempts every 50 ms; at 400 ms the age is not greater than the threshold.
  EXPECT_EQ(clock->Now() - lostAt, 450ms);
  StopAndWait(*client);
}

TEST_F(ClientTest, AFailingSendWhileConnectedIsRetriedAndNeverDropped) {
  TcpServer server;
  auto client = NewTestClient(server.Addr());
  client->MsgDropThreshold = 1ns;
  client->SendRetryPause = 50ms;
  client->Start();
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(WaitConnected(*client));
  // A value that cannot be encoded fails every attempt on a live connection.
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "bad", std::nan("")));
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "good", 1));
  const std::string failed = "Failed to send message bad: json: unsupported value: NaN";
  ASSERT_TRUE(clock->RunUntil([&] { return log.Count(failed) >= 4; }));
  EXPECT_EQ(Find(log.Lines(), "Dropping message bad due to long disconnect"), -1);
  // Once the connection is gone the threshold applies again. Both threads
  // then pause on the clock, the connect thread for the longer pause, so the
  // message is dropped before a redial.
  peer.Close();
  ASSERT_TRUE(clock->RunUntil(
      [&] { return log.Count("Dropping message bad due to long disconnect") > 0; }, 2));
  StopAndWait(*client);
}

TEST_F(ClientTest, NotifyBlocksOnAFullQueueUntilAMessageIsTakenOrItsTokenIsCancelled) {
  auto client = NewTestClient(RefusedAddr());
  client->RetryInterval = 10s;
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m", json::Any()));
  }
  sync::StopSource source;
  Error cancelled;
  std::atomic<pid_t> waiter{0};
  std::thread t([&] {
    waiter = ::gettid();
    cancelled = client->Notify(source.Token(), "x", json::Any());
  });
  // The cancel comes while Notify waits for room.
  ASSERT_TRUE(testing::AwaitSleeping(waiter));
  source.Cancel();
  t.join();
  EXPECT_TRUE(cancelled.Is(sync::ErrCancelled()));

  std::atomic<bool> queued{false};
  std::atomic<pid_t> blockedID{0};
  std::thread blocked([&] {
    blockedID = ::gettid();
    EXPECT_FALSE(client->Notify(sync::StopToken::Root(), "y", json::Any()));
    queued = true;
  });
  ASSERT_TRUE(testing::AwaitSleeping(blockedID));
  EXPECT_FALSE(queued.load());
  client->Start();  // the send thread takes one message: room for one more
  blocked.join();
  EXPECT_TRUE(queued.load());
  // The messages still queued are abandoned.
  StopAndWait(*client);
}

TEST_F(ClientTest, StopWhileConnectedClosesTheConnection) {
  TcpServer server;
  auto client = NewTestClient(server.Addr());
  client->ReconnectPause = 50ms;
  client->Start();
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(WaitConnected(*client));
  client->Stop();
  EXPECT_TRUE(peer.WaitClosed(5s));
  EXPECT_TRUE(client->SendLoopEnded().WaitFor(10s));
  // The connect thread still makes its pause after the loss, then ends.
  ASSERT_TRUE(clock->AwaitWaiters(1));
  EXPECT_FALSE(client->ConnectLoopEnded().Fired());
  ASSERT_TRUE(clock->AdvanceToNext());
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_TRUE(log.WaitLine("Disconnected from server"));
  EXPECT_EQ(server.Accept(0ms), -1) << "no redial after Stop";
}

TEST_F(ClientTest, StopWhileSleepingEndsAfterTheSleepWithoutAnotherLine) {
  auto client = NewTestClient(RefusedAddr());
  client->RetryInterval = 300ms;
  client->Start();
  ASSERT_TRUE(log.WaitFor(2));
  ASSERT_TRUE(clock->AwaitWaiters(1));
  client->Stop();
  // Stop does not cut the sleep short.
  clock->Advance(300ms - 1ns);
  EXPECT_EQ(clock->Waiters(), 1u);
  EXPECT_FALSE(client->ConnectLoopEnded().Fired());
  clock->Advance(1ns);
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST_F(ClientTest, ADialThatSucceedsAfterStopIsClosedAtOnce) {
  // A full accept queue holds the client's connect in SYN retries.
  TcpServer server(0, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.Port());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Real time: the dial itself is what the test holds up.
  auto client = NewClient(server.Addr(), PingRouter());
  client->Start();
  ASSERT_TRUE(log.WaitFor(1));
  // Stop comes while the connection request waits for its answer.
  ASSERT_TRUE(testing::WaitUntil([&] { return DialingPort(server.Port()); }));
  client->Stop();
  Peer fillerPeer(server.Accept(5s));
  Peer late(server.Accept(10s));  // completes after a SYN retransmission
  ASSERT_TRUE(late.Ok());
  EXPECT_TRUE(late.WaitClosed(5s));
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_EQ(Find(log.Lines(), "Connected to server"), -1);
  ::close(filler);
}

TEST_F(ClientTest, NothingLeaksAcrossHundredsOfConnections) {
  OPSAGENT_SKIP_IF_EMULATED(
      "resident memory includes the emulator's code cache, which grows as it translates");
  TcpServer server;
  auto client = NewTestClient(server.Addr());
  client->ReconnectPause = 1ms;
  // A thread made and joined first, so that a runtime's own helper threads
  // that start with the process's first thread (ThreadSanitizer's) are
  // counted among the others.
  std::thread([] {}).join();
  const std::vector<pid_t> others = testing::ThreadIds();
  client->Start();
  auto cycle = [&] {
    Peer peer(server.Accept(10s));
    ASSERT_TRUE(peer.Ok());
    peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_TRUE(peer.ReadBody(10s).has_value());
    peer.Close();
    // The client pauses on the clock before it dials again.
    ASSERT_TRUE(clock->AwaitWaiters(1));
    ASSERT_TRUE(clock->AdvanceToNext());
  };
  for (int i = 0; i < 20; ++i) cycle();
  // The client's threads: those that were not there before it started.
  auto clientThreads = [&] {
    std::vector<pid_t> now = testing::ThreadIds();
    return std::count_if(now.begin(), now.end(), [&](pid_t id) {
      return std::find(others.begin(), others.end(), id) == others.end();
    });
  };
  auto settle = [&] {
    // The client has dialled again; the reader thread of the connection
    // before ends just after the close. Then it keeps three: its connect and
    // send threads and the reader of the new connection.
    EXPECT_TRUE(testing::WaitUntil([&] { return client->IsConnected() && clientThreads() == 3; }))
        << clientThreads() << " threads of the client";
    return testing::ReadProcessCounts();
  };
  auto before = settle();
  for (int i = 0; i < 300; ++i) cycle();
  auto after = settle();
  EXPECT_EQ(after.Threads, before.Threads);
  EXPECT_EQ(after.Fds, before.Fds);
  // Sanitizers keep freed memory in quarantine, so only a plain build
  // measures resident memory.
  if (!kSanitized) {
    EXPECT_LT(after.RssKB - before.RssKB, 1024) << "resident memory grew";
  }
  StopAndWait(*client);
}

}  // namespace
}  // namespace opsagent::network
