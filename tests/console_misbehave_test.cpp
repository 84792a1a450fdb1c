// The server against agents that misbehave: garbage, oversized frames, too
// many values, errors, unreadable results and a disconnect mid-answer. It
// drops such an agent with a clear message that a watcher sees, carries on,
// and the operator's command says in one line what went wrong.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>

#include "pkg/json/value.h"
#include "pkg/testing/agent_process.h"
#include "pkg/testing/peer.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;

// Connects to `addr` ("127.0.0.1:PORT") as an agent would.
std::unique_ptr<Peer> Dial(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return std::make_unique<Peer>(fd);
}

// The id of a request the server sent.
std::string IDOf(const std::string& body) {
  std::smatch m;
  return std::regex_search(body, m, std::regex(R"("id":([0-9]+))")) ? m[1].str() : "?";
}

// A server, and fake agents that dial it.
class MisbehaveTest : public ::testing::Test {
 protected:
  void SetUp() override { server = std::make_unique<ConsoleServer>(); }
  // A fake agent that has answered system.os_info as `host`, and -32601 to
  // system.facts.
  std::unique_ptr<Peer> Agent(const std::string& host) {
    auto peer = Dial(server->Listen());
    std::string request = peer->ReadBody(kWait).value_or("");
    EXPECT_NE(request.find(R"("method":"system.os_info")"), std::string::npos) << request;
    peer->WriteFrame(R"({"id":)" + IDOf(request) + R"(,"result":{"hostname":")" + host +
                     R"(","os":"linux","arch":"arm64","cpus":4},"jsonrpc":"2.0"})");
    // Identified, it is asked its facts: it knows no such method.
    request = peer->ReadBody(kWait).value_or("");
    EXPECT_NE(request.find(R"("method":"system.facts")"), std::string::npos) << request;
    peer->WriteFrame(R"({"id":)" + IDOf(request) +
                     R"(,"error":{"code":-32601,"message":"method not found"},"jsonrpc":"2.0"})");
    return peer;
  }
  // A command of the console as a child process.
  std::unique_ptr<ChildProcess> Command(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kConsoleBinary, "-control", server->Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"TZ=UTC"});
  }

  std::unique_ptr<ConsoleServer> server;
};

TEST_F(MisbehaveTest, BadAgentsAreDroppedWithAClearMessageAndTheServerCarriesOn) {
  auto watch = Command({"watch"});
  ASSERT_TRUE(watch->WaitStderr("Ctrl-C stops", kWait)) << watch->Stderr();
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
      // Only the answer to an operator's call may be that large.
      {"Content-Length: " + std::to_string(manyValues.size()) + "\r\n\r\n" + manyValues,
       "a body of " + std::to_string(manyValues.size()) +
           " bytes that nothing asked for (the limit is 65536 bytes)"},
      {"Content-Length: 7\r\n\r\n{\"id\":1", "unexpected end of JSON input"},
      {"Content-Length: 4\r\n\r\ntrue", "json: cannot"},
  };
  for (const auto& [bytes, why] : cases) {
    SCOPED_TRACE(why);
    auto bad = Dial(server->Listen());
    bad->ReadBody(kWait);
    // The server may cut it off before it has sent everything.
    bad->TryWrite(bytes);
    EXPECT_TRUE(bad->WaitClosed(kWait));
    // It never said who it is: a refused connection, with the reason.
    ASSERT_TRUE(watch->WaitStdout(" refused: " + why, kWait)) << watch->Stdout();
  }
  // A well-behaved agent after them is served as usual.
  auto good = Agent("good");
  good->WriteFrame(
      R"({"jsonrpc":"2.0","method":"system.heartbeat","params":{"timestamp":1797310280,"client_id":"cli-client-1","load":0}})");
  ASSERT_TRUE(
      watch->WaitStdout("(good) heartbeat from cli-client-1, timestamp 1797310280\n", kWait))
      << watch->Stdout();
  watch->Signal(SIGINT);
  EXPECT_EQ(watch->Wait(kWait), 0);
  std::string out = watch->Stdout();
  EXPECT_TRUE(std::regex_search(out, std::regex("agent [0-9]+ \\(good\\) connected from "
                                                "127\\.0\\.0\\.1:[0-9]+: linux/arm64, 4 CPUs\n")))
      << out;
  EXPECT_EQ(watch->Stderr(), "watching 0 connected agent(s); Ctrl-C stops\n");
  EXPECT_EQ(server->Process().Wait(0ms), std::nullopt);  // still serving
}

TEST_F(MisbehaveTest, CommandFailuresExitNonZeroWithOneLine) {
  struct Case {
    std::vector<std::string> Command;
    // Written after the command's request is read: a response framed by the
    // test (its "id" filled in), raw bytes (then the connection is closed),
    // "" to close at once, or "-" for no answer.
    std::string Answer;
    std::string Err;  // a pattern of the one line on standard error
  };
  const Case cases[] = {
      {{"scan", "--all"},
       R"({"id":ID,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})",
       R"(opsconsole: agent [0-9]+ \(fake\) answered with error -32602: params is required)"},
      {{"scan", "--all"},
       R"({"id":ID,"result":{"processes":"none"},"jsonrpc":"2.0"})",
       R"(opsconsole: agent [0-9]+ \(fake\) .*cannot decode string into field ScanResponse\.processes.*)"},
      {{"ping"}, "", R"(opsconsole: agent [0-9]+ \(fake\) disconnected before answering.*)"},
      {{"osinfo"},
       "Content-Length: 50\r\n\r\n{\"id\":2,\"res",
       R"(opsconsole: agent [0-9]+ \(fake\) disconnected before answering.*)"},
      {{"ping"},
       "Content-Length: 100000000\r\n\r\n",
       R"(opsconsole: agent [0-9]+ \(fake\) disconnected before answering: .*Content-Length 100000000 exceeds the limit of 67108864 bytes)"},
      {{"-timeout", "300ms", "ping"},
       "-",
       R"(opsconsole: agent [0-9]+ \(fake\) did not answer within 300ms)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Err);
    server = std::make_unique<ConsoleServer>();
    auto agent = Agent("fake");
    ASSERT_TRUE(server->WaitAgents(1));
    auto command = Command(c.Command);
    std::string request = agent->ReadBody(kWait).value_or("");
    if (c.Answer.empty()) {
      agent->Close();
    } else if (c.Answer.rfind("Content-Length", 0) == 0) {
      agent->Write(c.Answer);
      agent->Close();
    } else if (c.Answer != "-") {
      std::string body = c.Answer;
      body.replace(body.find("ID"), 2, IDOf(request));
      agent->WriteFrame(body);
    }
    EXPECT_EQ(command->Wait(kWait), 1);
    EXPECT_EQ(command->Stdout(), "");
    std::string err = command->Stderr();
    EXPECT_TRUE(std::regex_match(err, std::regex(c.Err + "\n"))) << err;
  }
}

TEST_F(MisbehaveTest, NoAgentConnectedIsOneLine) {
  auto command = Command({"scan", "--name", "nginx"});
  EXPECT_EQ(command->Wait(kWait), 1);
  std::string err = command->Stderr();
  EXPECT_EQ(err.rfind("opsconsole: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("agent"), std::string::npos) << err;
}

// One call to every agent: real agents on the fixture tree and fake ones
// that answer with an error, never answer, or go away mid-call. Every agent
// is accounted for once, in one table or one JSON line each, and the
// summary counts exactly those; the server's filter keeps the fixture's
// process that listens on 8080.
TEST_F(MisbehaveTest, AFanOutAccountsForEveryAgentAnsweredFailedSilentOrGone) {
  std::vector<std::unique_ptr<AgentProcess>> real;
  for (int i = 0; i < 2; ++i) {
    real.push_back(std::make_unique<AgentProcess>(
        std::vector<std::string>{kAgentBinary, "-server", server->Listen()}, FixtureEnv()));
    ASSERT_TRUE(server->WaitAgents(real.size()));
  }
  auto failing = Agent("web-err");
  auto silent = Agent("web-silent");
  auto cut = Agent("WEB-cut");
  ASSERT_TRUE(server->WaitAgents(5));
  char host[256] = "";
  ::gethostname(host, sizeof host);

  auto ping = Command({"-timeout", "2s", "ping", "--all-agents"});
  std::string request = failing->ReadBody(kWait).value_or("");
  failing->WriteFrame(
      R"({"id":)" + IDOf(request) +
      R"(,"error":{"code":-32601,"message":"method not found: ping"},"jsonrpc":"2.0"})");
  EXPECT_TRUE(silent->ReadBody(kWait));
  EXPECT_TRUE(cut->ReadBody(kWait));
  cut->Close();
  EXPECT_EQ(ping->Wait(kWait), 1);
  std::string out = ping->Stdout();
  // The two real agents share the host name: each shows its id.
  EXPECT_TRUE(std::regex_match(out, std::regex("HOST +ANSWER +TIME\n(" + std::string(host) +
                                               " \\([12]\\) +pong +[0-9.]+(µs|ms|s)\n){2}")))
      << out;
  std::string err = ping->Stderr();
  EXPECT_NE(err.find("opsconsole: agent 3 (web-err) answered with error -32601: method not found: "
                     "ping\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("opsconsole: agent 4 (web-silent) did not answer within 2s\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("opsconsole: agent 5 (WEB-cut) disconnected before answering"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("\n5 targeted: 2 answered, 1 error, 1 timed out, 1 disconnected\n"))
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;

  // Glob and id together, with a filter the server applies; as JSON, one
  // line per agent and the summary. The fake agent answers an empty scan.
  auto scan = Command({"-timeout", "2s", "scan", "--id", "1", "--host", "web-*", "--all",
                       "--listening", "8080", "--json"});
  request = failing->ReadBody(kWait).value_or("");
  failing->WriteFrame(R"({"id":)" + IDOf(request) +
                      R"(,"result":{"processes":[]},"jsonrpc":"2.0"})");
  EXPECT_TRUE(silent->ReadBody(kWait));
  EXPECT_EQ(scan->Wait(kWait), 1);
  std::vector<std::string> lines;
  std::string text = scan->Stdout();
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 4u) << text;
  std::sort(lines.begin(), lines.begin() + 3);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(\{"id":1,"host":"[^"]*","result":\{"processes":\[\{"pid":42,.*)")))
      << lines[0];
  EXPECT_EQ(lines[0].find(R"("pid":1,)"), std::string::npos) << lines[0];  // init: no listener
  EXPECT_EQ(lines[1], R"({"id":3,"host":"web-err","result":{"processes":[]}})");
  EXPECT_EQ(lines[2], R"({"id":4,"host":"web-silent","timed_out":true})");
  EXPECT_EQ(lines[3], R"({"targeted":3,"answered":2,"errors":0,"timed_out":1,"disconnected":0})");
  EXPECT_EQ(scan->Stderr(), "3 targeted: 2 answered, 0 errors, 1 timed out, 0 disconnected\n");
  for (auto& a : real) a->Signal(SIGTERM);
  for (auto& a : real) a->Wait(10s);
}

// One agent answers ping with null, the twenty after it with "pong": the
// twenty are shown, the odd one is its own failure line, and the summary
// and the exit status say that not every agent answered.
TEST_F(MisbehaveTest, OneOddAnswerAmongTwentyIsThatAgentsFailureAlone) {
  auto odd = Agent("odd");
  std::vector<std::unique_ptr<Peer>> good;
  for (int i = 1; i <= 20; ++i) good.push_back(Agent("good-" + std::to_string(i)));
  ASSERT_TRUE(server->WaitAgents(21));
  auto ping = Command({"-timeout", "5s", "ping", "--all-agents"});
  std::string request = odd->ReadBody(kWait).value_or("");
  odd->WriteFrame(R"({"id":)" + IDOf(request) + R"(,"result":null,"jsonrpc":"2.0"})");
  for (auto& g : good) {
    request = g->ReadBody(kWait).value_or("");
    g->WriteFrame(R"({"id":)" + IDOf(request) + R"(,"result":"pong","jsonrpc":"2.0"})");
  }
  EXPECT_EQ(ping->Wait(kWait), 1);
  std::string out = ping->Stdout();
  EXPECT_TRUE(std::regex_match(
      out, std::regex("HOST +ANSWER +TIME\n(good-[0-9]+ +pong +[0-9.]+(µs|ms|s)\n){20}")))
      << out;
  EXPECT_EQ(ping->Stderr(),
            "opsconsole: agent 1 (odd) answered with error -32603: unexpected result: null, not "
            "\"pong\"\n21 targeted: 20 answered, 1 error, 0 timed out, 0 disconnected\n");
}

}  // namespace
}  // namespace opsagent::testing
