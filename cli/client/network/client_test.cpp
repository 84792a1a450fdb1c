#include "cli/client/network/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <thread>

#include "pkg/rpc/router/router.h"
#include "pkg/rpc/test_peer.h"
#include "tests/support/emulation.h"
#include "tests/support/tcp_server.h"

namespace opsagent::network {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
using rpc::testing::LogCapture;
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

// Waits until `line` has been logged `count` times.
bool WaitLine(LogCapture& log, const std::string& line, int count = 1,
              std::chrono::milliseconds timeout = 10s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int n = 0;
    for (const auto& l : log.Lines()) n += l == line;
    if (n >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool WaitConnected(const Client& c) {
  auto deadline = Clock::now() + 10s;
  while (!c.IsConnected()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void StopAndWait(Client& c) {
  c.Stop();
  EXPECT_TRUE(c.SendLoopEnded().WaitFor(10s));
  EXPECT_TRUE(c.ConnectLoopEnded().WaitFor(10s));
}

TEST(ClientTest, DeliversNotificationsQueuedBeforeTheFirstConnectionInOrder) {
  LogCapture log;
  TcpServer server;
  auto client = NewClient(server.addr(), PingRouter());
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m" + std::to_string(i), i));
  }
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "none", json::Any()));
  client->Start();
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(peer.ok());
  for (int i = 0; i < 5; ++i) {
    std::string body = R"({"jsonrpc":"2.0","method":"m)" + std::to_string(i) + R"(","params":)" +
                       std::to_string(i) + "}";
    EXPECT_EQ(peer.ReadFrame(10s).value_or(""), "Content-Length: 42\r\n\r\n" + body);
  }
  EXPECT_EQ(peer.ReadBody(10s).value_or(""), R"({"jsonrpc":"2.0","method":"none"})");
  // The router serves the server's requests on the same connection.
  peer.WriteFrame(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
  EXPECT_EQ(peer.ReadBody(10s).value_or(""), R"({"id":9,"result":"pong","jsonrpc":"2.0"})");
  StopAndWait(*client);
  auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Connecting to server at " + server.addr() + "...");
  EXPECT_EQ(lines[1], "Connected to server");
}

TEST(ClientTest, RedialsAboutASecondAfterTheServerCloses) {
  LogCapture log;
  TcpServer server;
  auto client = NewClient(server.addr(), PingRouter());
  client->Start();
  {
    Peer first(server.Accept(10s));
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(WaitLine(log, "Connected to server"));
  }
  auto closedAt = Clock::now();
  Peer second(server.Accept(10s));
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(WaitConnected(*client));
  auto gap = Clock::now() - closedAt;
  EXPECT_GE(gap, 900ms);
  EXPECT_LT(gap, 3s);
  StopAndWait(*client);
  auto lines = log.Lines();
  int disc = Find(lines, "Disconnected from server");
  ASSERT_GE(disc, 0);
  EXPECT_EQ(lines[disc + 1], "Connecting to server at " + server.addr() + "...");
}

TEST(ClientTest, RetriesARefusedDialAfterRetryInterval) {
  LogCapture log;
  uint16_t port = testing::UnusedPort();
  std::string addr = "127.0.0.1:" + std::to_string(port);
  auto client = NewClient(addr, PingRouter());
  client->RetryInterval = 300ms;
  client->Start();
  std::string failed = "Failed to connect to server: dial tcp " + addr +
                       ": connect: connection refused. Retrying in 300ms...";
  ASSERT_TRUE(WaitLine(log, failed, 2));
  TcpServer server(port);
  Peer peer(server.Accept(10s));
  EXPECT_TRUE(peer.ok());
  StopAndWait(*client);
  auto lines = log.Lines();
  EXPECT_EQ(lines[0], "Connecting to server at " + addr + "...");
  EXPECT_EQ(lines[1], failed);
  EXPECT_EQ(lines[2], "Connecting to server at " + addr + "...");
}

TEST(ClientTest, DropsOnceTheDisconnectionIsOlderThanTheThresholdThenClearsTheBacklog) {
  LogCapture log;
  auto client = NewClient("127.0.0.1:" + std::to_string(testing::UnusedPort()), PingRouter());
  client->RetryInterval = 10s;
  client->MsgDropThreshold = 400ms;
  client->SendRetryPause = 500ms;
  auto created = Clock::now();
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m" + std::to_string(i), i));
  client->Start();
  ASSERT_TRUE(WaitLine(log, "Dropping message m2 due to long disconnect"));
  EXPECT_GE(Clock::now() - created, 400ms);
  auto lines = log.Lines();
  int d0 = Find(lines, "Dropping message m0 due to long disconnect");
  int d1 = Find(lines, "Dropping message m1 due to long disconnect");
  ASSERT_GE(d0, 0);
  EXPECT_GT(d1, d0);
  // Later messages go at their first attempt, without a pause.
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "late", 0));
  auto queuedAt = Clock::now();
  ASSERT_TRUE(WaitLine(log, "Dropping message late due to long disconnect"));
  EXPECT_LT(Clock::now() - queuedAt, 400ms);
  client->Stop();
  EXPECT_TRUE(client->SendLoopEnded().WaitFor(10s));
}

TEST(ClientTest, AgeCountsFromTheLastLossNotFromCreation) {
  LogCapture log;
  TcpServer server;
  auto client = NewClient(server.addr(), PingRouter());
  client->MsgDropThreshold = 400ms;
  client->SendRetryPause = 50ms;
  client->ReconnectPause = 3s;  // stay disconnected after the loss
  client->Start();
  auto peer = std::make_unique<Peer>(server.Accept(10s));
  ASSERT_TRUE(WaitConnected(*client));
  std::this_thread::sleep_for(600ms);  // older than the threshold since creation
  peer.reset();
  ASSERT_TRUE(WaitLine(log, "Disconnected from server"));
  auto lostAt = Clock::now();
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m", 1));
  ASSERT_TRUE(WaitLine(log, "Dropping message m due to long disconnect"));
  EXPECT_GE(Clock::now() - lostAt, 400ms);
  client->Stop();
}

TEST(ClientTest, AFailingSendWhileConnectedIsRetriedAndNeverDropped) {
  LogCapture log;
  TcpServer server;
  auto client = NewClient(server.addr(), PingRouter());
  client->MsgDropThreshold = 1ns;
  client->SendRetryPause = 50ms;
  client->Start();
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(WaitConnected(*client));
  // A value that cannot be encoded fails every attempt on a live connection.
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "bad", std::nan("")));
  ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "good", 1));
  const std::string failed = "Failed to send message bad: json: unsupported value: NaN";
  ASSERT_TRUE(WaitLine(log, failed, 4));
  EXPECT_EQ(Find(log.Lines(), "Dropping message bad due to long disconnect"), -1);
  // Once the connection is gone the threshold applies again.
  peer.Close();
  ASSERT_TRUE(WaitLine(log, "Dropping message bad due to long disconnect"));
  client->Stop();
}

TEST(ClientTest, NotifyBlocksOnAFullQueueUntilAMessageIsTakenOrItsTokenIsCancelled) {
  auto client = NewClient("127.0.0.1:" + std::to_string(testing::UnusedPort()), PingRouter());
  client->RetryInterval = 10s;
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_FALSE(client->Notify(sync::StopToken::Root(), "m", json::Any()));
  }
  sync::StopSource source;
  Error cancelled;
  std::thread t([&] { cancelled = client->Notify(source.Token(), "x", json::Any()); });
  std::this_thread::sleep_for(50ms);
  source.Cancel();
  t.join();
  EXPECT_TRUE(cancelled.Is(sync::ErrCancelled()));

  std::atomic<bool> queued{false};
  std::thread blocked([&] {
    EXPECT_FALSE(client->Notify(sync::StopToken::Root(), "y", json::Any()));
    queued = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued.load());
  client->Start();  // the send thread takes one message: room for one more
  blocked.join();
  EXPECT_TRUE(queued.load());
  client->Stop();
  // After Stop, Notify still queues while there is room.
  EXPECT_TRUE(client->SendLoopEnded().WaitFor(10s));
}

TEST(ClientTest, StopWhileConnectedClosesTheConnection) {
  LogCapture log;
  TcpServer server;
  auto client = NewClient(server.addr(), PingRouter());
  client->ReconnectPause = 50ms;
  client->Start();
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(WaitConnected(*client));
  client->Stop();
  EXPECT_TRUE(peer.WaitClosed(5s));
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_TRUE(client->SendLoopEnded().WaitFor(10s));
  EXPECT_TRUE(WaitLine(log, "Disconnected from server"));
  EXPECT_EQ(server.Accept(200ms), -1) << "no redial after Stop";
}

TEST(ClientTest, StopWhileSleepingEndsAfterTheSleepWithoutAnotherLine) {
  LogCapture log;
  auto client = NewClient("127.0.0.1:" + std::to_string(testing::UnusedPort()), PingRouter());
  client->RetryInterval = 300ms;
  client->Start();
  ASSERT_TRUE(log.WaitFor(2));
  client->Stop();
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_EQ(log.Lines().size(), 2u);
}

TEST(ClientTest, ADialThatSucceedsAfterStopIsClosedAtOnce) {
  LogCapture log;
  // A full accept queue holds the client's connect in SYN retries.
  TcpServer server(0, 0);
  int filler = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(server.port());
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto client = NewClient(server.addr(), PingRouter());
  client->Start();
  ASSERT_TRUE(log.WaitFor(1));
  std::this_thread::sleep_for(200ms);
  client->Stop();
  Peer fillerPeer(server.Accept(5s));
  Peer late(server.Accept(10s));  // completes after a SYN retransmission
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late.WaitClosed(5s));
  EXPECT_TRUE(client->ConnectLoopEnded().WaitFor(10s));
  EXPECT_EQ(Find(log.Lines(), "Connected to server"), -1);
  ::close(filler);
}

TEST(ClientTest, NothingLeaksAcrossHundredsOfConnections) {
  OPSAGENT_SKIP_IF_EMULATED(
      "resident memory includes the emulator's code cache, which grows as it translates");
  TcpServer server;
  auto client = NewClient(server.addr(), PingRouter());
  client->ReconnectPause = 1ms;
  LogCapture log;  // keep the test's output quiet
  client->Start();
  auto cycle = [&] {
    Peer peer(server.Accept(10s));
    ASSERT_TRUE(peer.ok());
    peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    ASSERT_TRUE(peer.ReadBody(10s).has_value());
  };
  for (int i = 0; i < 20; ++i) cycle();
  auto settle = [] {
    // The reader thread of the last connection ends just after the close.
    std::this_thread::sleep_for(100ms);
    return testing::ReadProcessCounts();
  };
  auto before = settle();
  for (int i = 0; i < 300; ++i) cycle();
  auto after = settle();
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.fds, before.fds);
  // Sanitizers keep freed memory in quarantine, so only a plain build
  // measures resident memory.
  if (!kSanitized) {
    EXPECT_LT(after.rssKB - before.rssKB, 1024) << "resident memory grew";
  }
  client->Stop();
}

}  // namespace
}  // namespace opsagent::network
