// opsconsole and the agent together: one-shot commands on the fixture
// process tree, through HOST_PROC.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  int Status = -1;
  std::string Out, Err;
};

// One agent on the fixture tree for the whole suite; every test runs the
// console on the port the agent dials. The agent redials a second after
// each console has gone, and the next console is listening by then.
class ConsoleOneShotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port = UnusedPort();
    agent = new AgentProcess({kAgentBinary, "-server", "127.0.0.1:" + std::to_string(port)},
                             FixtureEnv());
  }
  static void TearDownTestSuite() {
    agent->Signal(SIGTERM);
    agent->Wait(10s);
    delete agent;
    agent = nullptr;
  }

  // Runs `opsconsole -listen 127.0.0.1:PORT -wait WAIT ARGS...` to its end.
  static Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {},
                     const std::string& wait = "20s") {
    std::vector<std::string> argv = {kConsoleBinary, "-listen", "127.0.0.1:" + std::to_string(port),
                                     "-wait", wait};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("TZ=UTC");
    ChildProcess console(argv, env);
    Outcome o;
    o.Status = console.Wait(30s).value_or(-100);
    o.Out = console.Stdout();
    o.Err = console.Stderr();
    return o;
  }

  static inline uint16_t port = 0;
  static inline AgentProcess* agent = nullptr;
};

TEST_F(ConsoleOneShotTest, ScanTables) {
  struct Case {
    std::vector<std::string> Args, Env;
    std::string Out;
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
    Outcome o = Run(c.Args, c.Env);
    EXPECT_EQ(o.Status, 0) << o.Err;
    EXPECT_EQ(o.Out, c.Out);
    EXPECT_EQ(o.Err, "");
  }
}

TEST_F(ConsoleOneShotTest, SocketsView) {
  std::string local = HostIP() + ":8080";
  std::string pad(local.size() > 5 ? local.size() - 5 : 0, ' ');
  Outcome o = Run({"scan", "--arg", "--port", "--sockets"});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out, "PID  NAME    FD  PROTO  LOCAL" + pad + "  REMOTE     STATE\n" +
                       " 42  web<&>   3  tcp    " + local + "  0.0.0.0:0  LISTEN\n" +
                       " 42  web<&>   4  unix   -" + std::string(local.size() - 1, ' ') +
                       "  -          NONE\n");
}

TEST_F(ConsoleOneShotTest, JSONAsReceived) {
  const std::string ip = HostIP();
  Outcome scan = Run({"scan", "--pid", "42", "--pid", "1", "--json"});
  EXPECT_EQ(scan.Status, 0) << scan.Err;
  EXPECT_EQ(scan.Out, FixtureScanResult(ip) + "\n");
  Outcome ping = Run({"ping", "--json"});
  EXPECT_EQ(ping.Out, "\"pong\"\n");
  Outcome os = Run({"osinfo", "--json"});
  EXPECT_TRUE(std::regex_match(
      os.Out,
      std::regex(R"(\{"hostname":"[^"]*","os":"linux","arch":"[a-z0-9]+","cpus":[0-9]+\}\n)")))
      << os.Out;
}

TEST_F(ConsoleOneShotTest, AgentsPingAndOSInfoForPeople) {
  char host[256] = "";
  ::gethostname(host, sizeof host);
  Outcome os = Run({"osinfo", "1"});
  EXPECT_EQ(os.Status, 0) << os.Err;
  EXPECT_TRUE(std::regex_match(
      os.Out, std::regex("hostname  " + std::string(host) +
                         "\nos        linux\narch      [a-z0-9]+\ncpus      [0-9]+\n")))
      << os.Out;
  Outcome ping = Run({"ping", host});
  EXPECT_TRUE(std::regex_match(ping.Out, std::regex("pong from agent 1 \\(" + std::string(host) +
                                                    "\\) in [0-9.]+(µs|ms|s)\n")))
      << ping.Out;
  Outcome agents = Run({"agents", "--json"});
  EXPECT_TRUE(std::regex_match(
      agents.Out,
      std::regex(
          R"(\{"id":1,"hostname":"[^"]*","os":"linux","arch":"[a-z0-9]+","cpus":[0-9]+,)"
          R"("remote_addr":"127\.0\.0\.1:[0-9]+","connected_at":[0-9]+,"last_heartbeat":null\}\n)")))
      << agents.Out;
  Outcome none = Run({"ping", "7"}, {}, "500ms");
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Err, "opsconsole: no agent \"7\" connected within 500ms\n");
}

}  // namespace
}  // namespace opsagent::testing
