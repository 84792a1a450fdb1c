// Agents that try to hold, freeze, flood or bloat the server: each is cut at
// its bound with one log line, and nothing else waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <atomic>
#include <cerrno>
#include <ostream>
#include <string>
#include <thread>

#include "pkg/memory/memory.h"
#include "pkg/testing/agent_process.h"
#include "server/transport/server_fixture.h"

namespace opsagent::server {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// What the agent does once connected (and, when `identified`, after it
// has said who it is).
struct HostileCase {
  const char* Name;
  bool Identified;
  std::string Sends;
  // Fake time to let pass after sending, in steps of one second, with one
  // more byte of `trickle` sent at each step.
  std::chrono::seconds Waits;
  std::string Trickle;
  std::string Logged;  // how the log line about it ends
};

// Shown by its name in test listings, rather than as the bytes of the record.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

class HostileTest : public ServerTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileTest, IsCutAtItsBoundWithOneLine) {
  const HostileCase& c = GetParam();
  StartServer();
  std::unique_ptr<testing::Peer> peer;
  if (c.Identified) {
    peer = Agent("web1");
  } else {
    peer = Dial();
    EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Connections == 1; }));
  }
  size_t linesBefore = log.Lines().size();
  peer->Write(c.Sends);
  if (c.Waits > 0s) {
    // The frame's deadline runs from the first byte the server got, so wait
    // until it has one (the identification deadline is there from the accept).
    size_t expected = (c.Identified ? 0 : 1) + (c.Sends.empty() ? 0 : 1);
    EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Deadlines == expected; }));
    size_t next = 0;
    for (auto left = c.Waits; left > 1s; left -= 1s) {
      Advance(1s);
      if (next < c.Trickle.size()) peer->Write(c.Trickle.substr(next++, 1));
    }
    Advance(999ms);
    EXPECT_EQ(server->Snapshot().Connections, 1u) << "cut before its time";
    Advance(1ms);
  }
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(log.WaitFor(linesBefore + 1));
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), linesBefore + 1);
  EXPECT_THAT(lines.back(), EndsWith(c.Logged));
  EXPECT_THAT(lines.back(), ::testing::StartsWith(c.Identified ? "agent 1 (web1) dropped: "
                                                               : "connection from 127.0.0.1:"));
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Connections == 0; }));
  EXPECT_EQ(server->Snapshot().Deadlines, 0u);
}

std::string Lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "X-Padding: " + std::to_string(i) + "\r\n";
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTest,
    ::testing::Values(
        HostileCase{"Silent", false, "", 10s, "",
                    " refused: no answer to system.os_info within 10s"},
        HostileCase{"SilentAfterHalfAHeader", false, "Content-Len", 10s, "",
                    " refused: no answer to system.os_info within 10s"},
        HostileCase{"Slowloris", true, "C", 30s,
                    "ontent-Length: 2\r\nX-Slow: " + std::string(40, 'x'),
                    " dropped: no complete frame within 30s of its first byte"},
        HostileCase{"DeclaredBodyNeverSent", true, "Content-Length: 1000\r\n\r\n{", 30s, "",
                    " dropped: no complete frame within 30s of its first byte"},
        HostileCase{"EndlessHeaderLine", true, std::string(70000, 'x'), 0s, "",
                    " dropped: header line longer than 65536 bytes"},
        HostileCase{"EndlessHeaderBlock", true, Lines(40), 0s, "",
                    " dropped: more than 32 header lines"},
        HostileCase{"LargeUnaskedBody", true, "Content-Length: 65537\r\n\r\n", 0s, "",
                    " dropped: a body of 65537 bytes that nothing asked for (the limit is 65536 "
                    "bytes)"},
        HostileCase{"HugeDeclaredBody", true, "Content-Length: 4294967295\r\n\r\n", 0s, "",
                    " dropped: Content-Length 4294967295 exceeds the limit of 67108864 bytes"},
        HostileCase{"Garbage", true, "Content-Length: 2\rxx", 0s, "",
                    " dropped: line endings must be \\r\\n"},
        HostileCase{
            "NotJSON", true, "Content-Length: 3\r\n\r\n{{{", 0s, "",
            " dropped: json: invalid character '{' looking for beginning of object key string at "
            "offset 1"},
        HostileCase{"LongHostName", false,
                    testing::Frame(R"({"id":1,"result":{"hostname":")" + std::string(256, 'h') +
                                   R"(","os":"linux","arch":"arm64","cpus":4},"jsonrpc":"2.0"})"),
                    0s, "", " refused: host name longer than 255 bytes"},
        // An identity must be the record the agent writes, with a CPU or more.
        HostileCase{"NullIdentity", false,
                    testing::Frame(R"({"id":1,"result":null,"jsonrpc":"2.0"})"), 0s, "",
                    " refused: unexpected system.os_info result: json: cannot decode null into "
                    "value of type OSInfoResponse"},
        HostileCase{
            "IdentityWithoutHostName", false,
            testing::Frame(
                R"({"id":1,"result":{"os":"linux","arch":"arm64","cpus":4},"jsonrpc":"2.0"})"),
            0s, "",
            " refused: unexpected system.os_info result: json: no value for field "
            "OSInfoResponse.hostname"},
        HostileCase{
            "NegativeCPUs", false,
            testing::Frame(
                R"({"id":1,"result":{"hostname":"h","os":"linux","arch":"arm64","cpus":-1},"jsonrpc":"2.0"})"),
            0s, "",
            " refused: unexpected system.os_info result: cpus is -1 (an agent has 1 CPU "
            "or more)"},
        HostileCase{"LargeIdentity", false,
                    "Content-Length: 1048576\r\n\r\n{\"id\":1,\"result\":{\"hostname\":\"", 0s, "",
                    " refused: a body of 1048576 bytes that nothing asked for (the limit is "
                    "65536 bytes)"}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return p.param.Name; });

TEST_F(ServerTest, AnAgentThatStopsReadingIsDroppedWhileACallToAnotherCompletes) {
  Options o;
  o.Limits.AgentOutputBytes = 64 * 1024;
  StartServer(o);
  auto reader = Agent("reader");
  auto flooder = Agent("flooder", 4096);
  // Requests that it never reads the answers to, each answered with about
  // as many bytes as it sent.
  std::string method(1000, 'm');
  std::string request = testing::Frame(R"({"jsonrpc":"2.0","id":1,"method":")" + method + "\"}");
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string batch;
    for (int i = 0; i < 100; ++i) batch += request;
    for (size_t at = 0; !stop;) {
      ssize_t n =
          ::send(flooder->FD(), batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) break;  // dropped
      if (n > 0) at = (at + static_cast<size_t>(n)) % batch.size();
      if (n < 0) std::this_thread::yield();
    }
  });
  auto c = Control();
  Request(*c, 1, "agents.call", R"({"method":"ping","targets":{"hosts":["reader"]}})");
  Received ping = ReadRequest(reader->ReadBody().value_or(""));
  Answer(*reader, ping.ID, R"("pong")");
  EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"("host":"reader","result":"pong")"));
  EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"("answered":1,)"));
  EXPECT_TRUE(log.WaitLine(
      "agent 2 (flooder) dropped: more than 65536 bytes waiting to be sent (it does not read)"));
  stop = true;
  flood.join();
  EXPECT_EQ(server->Snapshot().Agents, 1u);
}

TEST_F(ServerTest, ConnectionsPastTheCapAreClosedAtOnceWithOneSummaryLine) {
  Options o;
  o.Limits.MaxAgents = 2;
  StartServer(o);
  auto a = Agent("a"), b = Agent("b");
  EXPECT_TRUE(log.WaitFor(4));
  std::vector<std::unique_ptr<testing::Peer>> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(Dial());
  for (auto& p : peers) EXPECT_TRUE(p->WaitClosed());
  EXPECT_EQ(server->Snapshot().Connections, 2u);
  EXPECT_EQ(log.Lines().size(), 4u);  // no line per connection
  Advance(1s);
  EXPECT_EQ(log.Lines().size(), 5u);
  EXPECT_EQ(log.Count("refused 3 connections: the limit of 2 agents (-max-agents) is reached"), 1);
  // The two held are served as usual.
  auto c = Control();
  std::string list = Ask(*c, 1, "agents.list");
  EXPECT_THAT(list, HasSubstr(R"("hostname":"a")"));
  EXPECT_THAT(list, HasSubstr(R"("hostname":"b")"));
  peers.push_back(Dial());
  EXPECT_TRUE(peers.back()->WaitClosed());
  Advance(1s);
  EXPECT_EQ(log.Count("refused 1 connection: the limit of 2 agents (-max-agents) is reached"), 1);
}

// Connections that have not said who they are take no agent's place: while
// the agents are under -max-agents, one that identifies gets in however
// many others are still identifying; past it, it is refused as a connection
// over the cap is.
TEST_F(ServerTest, ConnectionsNotYetIdentifiedTakeNoAgentsPlace) {
  Options o;
  o.Limits.MaxAgents = 2;
  StartServer(o);
  std::vector<std::unique_ptr<testing::Peer>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(Dial());
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Unidentified == 5; }));
  auto a = Agent("a");
  auto third = Dial();  // accepted while there is a place
  EXPECT_EQ(third->ReadBody(), kOSInfoRequest);
  auto b = Agent("b");
  EXPECT_EQ(server->Snapshot().Agents, 2u);
  EXPECT_EQ(server->Snapshot().Unidentified, 6u);
  // The third identifies once the places are taken: it finds none.
  Answer(*third, 1, R"({"hostname":"c","os":"linux","arch":"arm64","cpus":4})");
  EXPECT_TRUE(third->WaitClosed());
  Advance(1s);
  EXPECT_EQ(log.Count("refused 1 connection: the limit of 2 agents (-max-agents) is reached"), 1);
  EXPECT_EQ(server->Snapshot().Agents, 2u);
  for (auto& p : silent) EXPECT_FALSE(p->WaitClosed(0ms)) << "cut before its deadline";
}

// The threads of this process once a thread has come and gone (a
// sanitizer's runtime starts one of its own with the first).
long SettledThreads() {
  std::thread([] {}).join();
  return testing::ReadProcessCounts().Threads;
}

TEST_F(ServerTest, StopEndsEverythingItStartedBeforeItReturns) {
  const long threadsBefore = SettledThreads();
  StartServer();
  EXPECT_EQ(testing::ReadProcessCounts().Threads, threadsBefore + 1);  // the loop's
  auto watcher = Control();
  Request(*watcher, 1, "events.watch");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Watchers == 1; }));
  auto asked = Agent("asked");
  auto midFrame = Agent("mid");
  midFrame->Write("Content-Length: 100\r\n\r\n{");
  auto silent = Dial();
  EXPECT_THAT(watcher->ReadBody().value_or(""), HasSubstr("\"kind\":\"connected\""));
  EXPECT_THAT(watcher->ReadBody().value_or(""), HasSubstr("\"kind\":\"connected\""));
  auto caller = Control();
  Request(*caller, 5, "agents.call", R"({"method":"ping","targets":{"hosts":["asked"]}})");
  EXPECT_EQ(ReadRequest(asked->ReadBody().value_or("")).Method, "ping");
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Connections == 3; }));

  server->Stop();
  EXPECT_EQ(testing::ReadProcessCounts().Threads, threadsBefore);
  for (auto* p : {asked.get(), midFrame.get(), silent.get()}) EXPECT_TRUE(p->WaitClosed());
  const std::string stopping =
      R"("error":{"code":-32001,"message":"the server is stopping"},"jsonrpc":"2.0"})";
  EXPECT_EQ(watcher->ReadBody(), R"({"id":1,)" + stopping);
  EXPECT_EQ(caller->ReadBody(), R"({"id":5,)" + stopping);
  EXPECT_TRUE(watcher->WaitClosed());
  EXPECT_NE(::access((dir.Path() + "/ctl.sock").c_str(), F_OK), 0);
  server.reset();
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OPSCONSOLE_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OPSCONSOLE_OWN_ALLOCATOR 1
#endif
#endif

TEST_F(ServerTest, MemoryReturnsAfterAnAgentWithHugeRecordsLeaves) {
#if !defined(__GLIBC__) || defined(OPSCONSOLE_OWN_ALLOCATOR)
  GTEST_SKIP() << "needs the C library's allocator and its statistics";
#else
  memory::MapLargeBlocks();  // as serve does
  StartServer();
  auto inUse = [] {
    struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  server->Sync();
  const size_t before = inUse();
  const long rssBefore = testing::ReadProcessCounts().RssKB;
  {
    auto c = Control();
    auto big = Agent("big");
    // Heartbeats whose client id the server does not keep, any number of them.
    std::string hb = testing::Frame(
        R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1,"client_id":")" +
        std::string(20000, 'c') + R"(","load":0}})");
    for (int i = 0; i < 1100; ++i) big->Write(hb);
    // A 16 MiB answer to an operator's call.
    Request(*c, 1, "agents.call", R"({"method":"process.scan","params":{"rule":{"pids":[1]}}})");
    Received scan = ReadRequest(big->ReadBody().value_or(""));
    Answer(*big, scan.ID, ScanResult(std::string(16 << 20, 'p')));
    std::optional<std::string> answer = c->ReadBody();
    ASSERT_TRUE(answer);
    EXPECT_GT(answer->size(), size_t{16} << 20);
    answer.reset();
    EXPECT_THAT(c->ReadBody().value_or(""), HasSubstr(R"("answered":1,)"));
    EXPECT_THAT(Ask(*c, 2, "agents.list"), HasSubstr(R"("client_id":"")"));
  }  // the agent leaves, and so does the test's client with what it read
  EXPECT_TRUE(testing::WaitUntil([&] { return server->Snapshot().Agents == 0; }));
  server->Sync();
  EXPECT_LT(inUse(), before + (2 << 20));
  EXPECT_LT(testing::ReadProcessCounts().RssKB, rssBefore + 16 * 1024);
#endif
}

}  // namespace
}  // namespace opsagent::server
