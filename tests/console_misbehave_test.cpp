// opsconsole against agents that misbehave: garbage, oversized frames, too
// many values, errors, unreadable results and a disconnect mid-answer. The
// console drops such an agent with a clear message and carries on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "pkg/json/value.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Connects to 127.0.0.1:`port` as an agent would.
std::unique_ptr<Peer> Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return std::make_unique<Peer>(fd);
}

// A console started with `-listen 127.0.0.1:0 ARGS...`, and fake agents.
class MisbehaveTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    std::vector<std::string> argv = {kConsoleBinary, "-listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    console = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"TZ=UTC"});
    auto addr = console->WaitStderr("listening on 127.0.0.1:", kWait);
    ASSERT_TRUE(addr);
    port = static_cast<uint16_t>(std::stoi(*addr));
  }
  // A fake agent that has answered system.os_info (request id 1) as `host`.
  std::unique_ptr<Peer> Agent(const std::string& host) {
    auto peer = Dial(port);
    EXPECT_EQ(peer->ReadBody(kWait), R"({"jsonrpc":"2.0","id":1,"method":"system.os_info"})");
    peer->WriteFrame(R"({"id":1,"result":{"hostname":")" + host +
                     R"(","os":"linux","arch":"arm64","cpus":4},"jsonrpc":"2.0"})");
    return peer;
  }
  // Runs the one-shot command to its end: status and standard error.
  std::pair<int, std::string> Finish() {
    int status = console->Wait(kWait).value_or(-100);
    return {status, console->Stderr()};
  }

  std::unique_ptr<ChildProcess> console;
  uint16_t port = 0;
};

TEST_F(MisbehaveTest, BadAgentsAreDroppedWithAClearMessageAndTheConsoleCarriesOn) {
  Start({"watch"});
  ASSERT_TRUE(console->WaitStdout("Ctrl-C stops\n", kWait));
  std::string manyValues = "[";
  for (size_t i = 0; i <= json::kMaxValues; ++i) manyValues += "0,";
  manyValues += "0]";
  const std::pair<std::string, std::string> cases[] = {
      {"Content-Length: 9\rgarbage", "line endings must be \\r\\n"},
      {"Content-Length: 100000000\r\n\r\n{",
       "Content-Length 100000000 exceeds the limit of 67108864 bytes"},
      {std::string(70000, 'x'), "header line longer than 65536 bytes"},
      {"Content-Length: 99999999999\r\n\r\n",
       "invalid Content-Length \"99999999999\": out of range"},
      {"Content-Length: " + std::to_string(manyValues.size()) + "\r\n\r\n" + manyValues,
       "json: more than 1048576 values at offset "},
      {"Content-Length: 7\r\n\r\n{\"id\":1", "unexpected end of JSON input"},
      {"Content-Length: 4\r\n\r\ntrue", "json: cannot"},
  };
  int id = 0;
  for (const auto& [bytes, why] : cases) {
    SCOPED_TRACE(why);
    auto bad = Dial(port);
    ++id;
    bad->ReadBody(kWait);
    bad->Write(bytes);
    EXPECT_TRUE(bad->WaitClosed(kWait));
    ASSERT_TRUE(console->WaitStdout(" agent " + std::to_string(id) + " (127.0.0.1:", kWait));
    ASSERT_TRUE(console->WaitStdout("dropped: " + why, kWait)) << console->Stdout();
  }
  // A well-behaved agent after them is served as usual.
  auto good = Agent("good");
  good->WriteFrame(
      R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1797310280,"client_id":"cli-client-1","load":0}})");
  EXPECT_TRUE(console->WaitStdout(
      "agent 8 (good) heartbeat from cli-client-1, timestamp 1797310280\n", kWait))
      << console->Stdout();
  console->Signal(SIGINT);
  EXPECT_EQ(Finish().first, 0);
  std::string out = console->Stdout();
  EXPECT_NE(out.find(" agent 1 (127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find("agent 8 (good) connected from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(out.find("linux/arm64, 4 CPUs\n"), std::string::npos);
}

TEST_F(MisbehaveTest, OneShotFailuresExitNonZeroWithOneLine) {
  struct Case {
    std::vector<std::string> Command;
    // Written after the command's request is read: a response framed by the
    // test, raw bytes (then the connection is closed), "" to close at once,
    // or "-" for no answer.
    std::string Answer;
    std::string Err;
  };
  const Case cases[] = {
      {{"scan", "--all"},
       R"({"id":2,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})",
       "opsconsole: agent 1 (fake) answered with error -32602: params is required\n"},
      {{"scan", "--all"},
       R"({"id":2,"result":{"processes":"none"},"jsonrpc":"2.0"})",
       "opsconsole: agent 1 (fake) sent an unreadable result: json: cannot decode string into "
       "field ScanResponse.processes of type []ProcessInfo\n"},
      {{"ping"}, "", "opsconsole: agent 1 (fake) disconnected before answering\n"},
      {{"osinfo"},
       "Content-Length: 50\r\n\r\n{\"id\":2,\"res",
       "opsconsole: agent 1 (fake) disconnected before answering\n"},
      {{"ping"},
       "Content-Length: 100000000\r\n\r\n",
       "opsconsole: agent 1 (fake) disconnected before answering: Content-Length 100000000 "
       "exceeds the limit of 67108864 bytes\n"},
      {{"-timeout", "300ms", "ping"},
       "-",
       "opsconsole: agent 1 (fake) did not answer within 300ms\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Err);
    std::vector<std::string> args = {"-wait", "20s"};
    args.insert(args.end(), c.Command.begin(), c.Command.end());
    Start(args);
    auto agent = Agent("fake");
    agent->ReadBody(kWait);
    if (c.Answer.empty()) {
      agent->Close();
    } else if (c.Answer.rfind("Content-Length", 0) == 0) {
      agent->Write(c.Answer);
      agent->Close();
    } else if (c.Answer != "-") {
      agent->WriteFrame(c.Answer);
    }
    auto [status, err] = Finish();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "listening on 127.0.0.1:" + std::to_string(port) + "\n" + c.Err);
  }
}

TEST_F(MisbehaveTest, NoAgentInTime) {
  Start({"-wait", "300ms", "scan", "--name", "nginx"});
  auto [status, err] = Finish();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "listening on 127.0.0.1:" + std::to_string(port) + "\n" +
                     "opsconsole: no agent connected within 300ms\n");
}

}  // namespace
}  // namespace opsagent::testing
