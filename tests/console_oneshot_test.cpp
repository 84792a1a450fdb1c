// The operator's commands against a running server with one agent on the
// fixture process tree (through HOST_PROC).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "pkg/testing/agent_process.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

// One server and one agent for the whole suite; every test runs commands.
class ConsoleOneShotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new ConsoleServer();
    agent = new AgentProcess({kAgentBinary, "-server", server->Listen()}, FixtureEnv());
    EXPECT_TRUE(server->WaitAgents(1));
  }
  static void TearDownTestSuite() {
    if (agent != nullptr) {
      agent->Signal(SIGTERM);
      agent->Wait(10s);
    }
    delete agent;
    delete server;
    agent = nullptr;
    server = nullptr;
  }

  static ConsoleOutcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return server->Run(args, env);
  }

  static inline ConsoleServer* server = nullptr;
  static inline AgentProcess* agent = nullptr;
};

TEST_F(ConsoleOneShotTest, ScanTables) {
  struct Case {
    std::vector<std::string> args, env;
    std::string out;
  };
  const Case cases[] = {
      {{"scan", "--all"},
       {},
       "PID  NAME    CPU%  MEM%  STATUS   STARTED              SOCKETS\n"
       "  1  init     0.0   0.0  sleep    2023/11/14 22:13:25        0\n"
       " 42  web<&>   0.0   3.4  running  2023/11/14 22:13:30        2\n"},
      // A narrower terminal narrows the names.
      {{"scan", "--pid", "42", "--name", "INIT"},
       {"COLUMNS=60"},
       "PID  NAME  CPU%  MEM%  STATUS   STARTED              SOCKETS\n"
       "  1  init   0.0   0.0  sleep    2023/11/14 22:13:25        0\n"
       " 42  web…   0.0   3.4  running  2023/11/14 22:13:30        2\n"},
      {{"scan", "--name", "web", "--arg", "--PORT"}, {}, "no process matched\n"},
  };
  for (const Case& c : cases) {
    ConsoleOutcome o = Run(c.args, c.env);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ConsoleOneShotTest, SocketsView) {
  std::string local = HostIP() + ":8080";
  std::string pad(local.size() > 5 ? local.size() - 5 : 0, ' ');
  ConsoleOutcome o = Run({"scan", "--arg", "--port", "--sockets"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "PID  NAME    FD  PROTO  LOCAL" + pad + "  REMOTE     STATE\n" +
                       " 42  web<&>   3  tcp    " + local + "  0.0.0.0:0  LISTEN\n" +
                       " 42  web<&>   4  unix   -" + std::string(local.size() - 1, ' ') +
                       "  -          NONE\n");
}

TEST_F(ConsoleOneShotTest, JSONReencodedAsTheAgentWroteIt) {
  const std::string ip = HostIP();
  ConsoleOutcome scan = Run({"scan", "--pid", "42", "--pid", "1", "--json"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  // Decoded and written anew: the U+FFFD that the agent wrote for an invalid
  // byte is a character like any other now, written as it is.
  std::string expected = FixtureScanResult(ip);
  expected.replace(expected.find("\\ufffd"), 6, "\xEF\xBF\xBD");
  EXPECT_EQ(scan.out, expected + "\n");
  ConsoleOutcome ping = Run({"ping", "--json"});
  EXPECT_EQ(ping.out, "\"pong\"\n");
  ConsoleOutcome os = Run({"osinfo", "--json"});
  EXPECT_TRUE(std::regex_match(
      os.out,
      std::regex(R"(\{"hostname":"[^"]*","os":"linux","arch":"[a-z0-9]+","cpus":[0-9]+\}\n)")))
      << os.out;
}

TEST_F(ConsoleOneShotTest, AgentsPingAndOSInfoForPeople) {
  char host[256] = "";
  ::gethostname(host, sizeof host);
  ConsoleOutcome os = Run({"osinfo", "1"});
  EXPECT_EQ(os.status, 0) << os.err;
  EXPECT_TRUE(std::regex_match(
      os.out, std::regex("hostname  " + std::string(host) +
                         "\nos        linux\narch      [a-z0-9]+\ncpus      [0-9]+\n")))
      << os.out;
  ConsoleOutcome ping = Run({"ping", "--host", host});
  EXPECT_TRUE(std::regex_match(ping.out, std::regex("pong from agent 1 \\(" + std::string(host) +
                                                    "\\) in [0-9.]+(µs|ms|s)\n")))
      << ping.out;
  ConsoleOutcome agents = Run({"agents", "--json"});
  EXPECT_TRUE(std::regex_match(
      agents.out,
      std::regex(R"(\{"id":1,"hostname":"[^"]*","os":"linux","arch":"[a-z0-9]+","cpus":[0-9]+,)"
                 R"("remote_addr":"127\.0\.0\.1:[0-9]+","connected_at":[0-9]+,"last_heartbeat":)"
                 R"((null|\{[^}]*\})\}\n)")))
      << agents.out;
  // An id names that agent and no other, and one that never was says so.
  ConsoleOutcome none = Run({"ping", "7"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err.rfind("opsconsole: ", 0), 0u) << none.err;
  EXPECT_NE(none.err.find("7"), std::string::npos) << none.err;
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 1) << none.err;
}

}  // namespace
}  // namespace opsagent::testing
