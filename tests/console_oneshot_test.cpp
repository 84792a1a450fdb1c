// The operator's commands against a running server with one agent on the
// fixture process tree (through HOST_PROC).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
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
    std::vector<std::string> Args, Env;
    std::string Out, Err = "";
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
      // Standard output holds answers alone: a remark goes to standard error.
      {{"scan", "--name", "web", "--arg", "--PORT"}, {}, "", "no process matched\n"},
      {{"scan", "--name", "nginx", "--sockets"}, {}, "", "no sockets\n"},
      {{"scan", "--all-agents", "--name", "nginx"},
       {},
       "",
       "no process matched\n1 targeted: 1 answered, 0 errors, 0 timed out, 0 disconnected\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    ConsoleOutcome o = Run(c.Args, c.Env);
    EXPECT_EQ(o.Status, 0) << o.Err;
    EXPECT_EQ(o.Out, c.Out);
    EXPECT_EQ(o.Err, c.Err);
  }
}

TEST_F(ConsoleOneShotTest, SocketsView) {
  std::string local = HostIP() + ":8080";
  std::string pad(local.size() > 5 ? local.size() - 5 : 0, ' ');
  ConsoleOutcome o = Run({"scan", "--arg", "--port", "--sockets"});
  EXPECT_EQ(o.Status, 0) << o.Err;
  EXPECT_EQ(o.Out, "PID  NAME    FD  PROTO  LOCAL" + pad + "  REMOTE     STATE\n" +
                       " 42  web<&>   3  tcp    " + local + "  0.0.0.0:0  LISTEN\n" +
                       " 42  web<&>   4  unix   -" + std::string(local.size() - 1, ' ') +
                       "  -          NONE\n");
}

// JSON has one shape whatever the targets: a line per agent with its id and
// host, then the summary; for one agent named, the only one, or all.
TEST_F(ConsoleOneShotTest, JSONReencodedAsTheAgentWroteIt) {
  char name[256] = "";
  ::gethostname(name, sizeof name);
  const std::string host = name;
  const std::string ip = HostIP();
  const std::string summary =
      R"({"targeted":1,"answered":1,"errors":0,"timed_out":0,"disconnected":0})"
      "\n";
  // Decoded and written anew: the U+FFFD that the agent wrote for an invalid
  // byte is a character like any other now, written as it is.
  std::string scanResult = FixtureScanResult(ip);
  scanResult.replace(scanResult.find("\\ufffd"), 6, "\xEF\xBF\xBD");
  const std::string head = R"({"id":1,"host":")" + host + R"(","result":)";
  for (const std::vector<std::string>& targets :
       std::vector<std::vector<std::string>>{{}, {"1"}, {host}, {"--all-agents"}, {"*"}}) {
    SCOPED_TRACE(::testing::PrintToString(targets));
    std::vector<std::string> args = {"scan", "--pid", "42", "--pid", "1", "--json"};
    args.insert(args.end(), targets.begin(), targets.end());
    ConsoleOutcome scan = Run(args);
    EXPECT_EQ(scan.Status, 0) << scan.Err;
    EXPECT_EQ(scan.Out, head + scanResult + "}\n" + summary);
    EXPECT_EQ(scan.Err, "");
    args = {"ping", "--json"};
    args.insert(args.end(), targets.begin(), targets.end());
    ConsoleOutcome ping = Run(args);
    EXPECT_EQ(ping.Out, head + "\"pong\"}\n" + summary);
    EXPECT_EQ(ping.Err, "");
    args = {"osinfo", "--json"};
    args.insert(args.end(), targets.begin(), targets.end());
    ConsoleOutcome os = Run(args);
    EXPECT_TRUE(std::regex_match(
        os.Out, std::regex(R"(\{"id":1,"host":"[^"]*","result":\{"hostname":"[^"]*",)"
                           R"("os":"linux","arch":"[a-z0-9]+","cpus":[0-9]+\}\}\n)" +
                           std::string(R"(\{"targeted":1,"answered":1,"errors":0,)") +
                           R"("timed_out":0,"disconnected":0\}\n)")))
        << os.Out;
  }
}

TEST_F(ConsoleOneShotTest, AgentsPingAndOSInfoForPeople) {
  char host[256] = "";
  ::gethostname(host, sizeof host);
  ConsoleOutcome os = Run({"osinfo", "1"});
  EXPECT_EQ(os.Status, 0) << os.Err;
  EXPECT_TRUE(std::regex_match(
      os.Out, std::regex("hostname  " + std::string(host) +
                         "\nos        linux\narch      [a-z0-9]+\ncpus      [0-9]+\n")))
      << os.Out;
  ConsoleOutcome ping = Run({"ping", "--host", host});
  EXPECT_TRUE(std::regex_match(ping.Out, std::regex("pong from agent 1 \\(" + std::string(host) +
                                                    "\\) in [0-9.]+(µs|ms|s)\n")))
      << ping.Out;
  ConsoleOutcome agents = Run({"agents", "--json"});
  EXPECT_TRUE(std::regex_match(
      agents.Out,
      std::regex(R"(\{"id":1,"hostname":"[^"]*","os":"linux","arch":"[a-z0-9]+","cpus":[0-9]+,)"
                 R"("remote_addr":"127\.0\.0\.1:[0-9]+","connected_at":[0-9]+,"last_heartbeat":)"
                 R"((null|\{[^}]*\})\}\n)")))
      << agents.Out;
  // An id names that agent and no other, and one that never was says so.
  ConsoleOutcome none = Run({"ping", "7"});
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Out, "");
  EXPECT_EQ(none.Err.rfind("opsconsole: ", 0), 0u) << none.Err;
  EXPECT_NE(none.Err.find("7"), std::string::npos) << none.Err;
  EXPECT_EQ(std::count(none.Err.begin(), none.Err.end(), '\n'), 1) << none.Err;
}

// The exit status of each kind of ending: 0 every agent asked answered, 1 some
// did not or the server refused, 2 a bad command line, 3 no server to reach.
TEST_F(ConsoleOneShotTest, ExitStatuses) {
  TempDir scratch;
  const std::string missing = scratch.Path() + "/none.sock";
  const std::string plainFile = scratch.Path() + "/file";
  { std::ofstream(plainFile) << "not a socket"; }
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string ErrStart;  // the first line of standard error starts so ("": empty)
  };
  const Case cases[] = {
      {{"ping"}, 0, ""},
      {{"ping", "--all-agents"}, 0, "1 targeted: 1 answered"},
      {{"scan", "--all", "1"}, 0, ""},
      // The server refuses: no such agent, no host of that name.
      {{"ping", "7"}, 1, "opsconsole: "},
      {{"ping", "--host", "no-such-host-*"}, 1, "opsconsole: "},
      {{"osinfo", "--id", "1", "--id", "9"}, 1, "opsconsole: "},
      // Bad command lines, before any server is asked.
      {{"frob"}, 2, "opsconsole: unknown command"},
      {{"ping", "--frob"}, 2, "opsconsole: ping: unknown option --frob"},
      {{"scan"}, 2, "opsconsole: scan: say which processes"},
      {{"-timeout", "soon", "ping"}, 2, "invalid duration"},
      {{"-control", missing, "frob"}, 2, "opsconsole: unknown command"},
      // No server to reach: no socket, a file that is no socket; the prompt too.
      {{"-control", missing, "ping"},
       3,
       "opsconsole: no server at " + missing + ": connect: no such file or directory"},
      {{"-control", plainFile, "agents"},
       3,
       "opsconsole: no server at " + plainFile + ": connect: connection refused"},
      {{"-control", plainFile + "/below", "agents"},
       3,
       "opsconsole: cannot reach the server at " + plainFile + "/below: connect: not a directory"},
      {{"-control", missing}, 3, "opsconsole: no server at " + missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args));
    ConsoleOutcome o = Run(c.Args);
    EXPECT_EQ(o.Status, c.Status) << o.Err;
    std::string first = o.Err.substr(0, o.Err.find('\n'));
    if (c.ErrStart.empty()) {
      EXPECT_EQ(o.Err, "");
    } else {
      EXPECT_EQ(first.substr(0, c.ErrStart.size()), c.ErrStart) << o.Err;
    }
  }
}

// OPSCONSOLE_CONTROL names the socket; -control, before or after the
// command, wins over it; -timeout too may follow the command, in seconds.
TEST_F(ConsoleOneShotTest, ControlFromTheEnvironmentAndOptionsAfterTheCommand) {
  const std::string missing = server->Socket() + ".none";
  struct Case {
    std::vector<std::string> Args;
    std::string Env;
    int Status;
  };
  const Case cases[] = {
      {{"ping", "-timeout", "5"}, server->Socket(), 0},
      {{"ping", "--timeout=0.5", "--json"}, server->Socket(), 0},
      {{"ping"}, missing, 3},
      {{"ping", "-control", server->Socket()}, missing, 0},
      {{"--control", server->Socket(), "ping", "1"}, missing, 0},
      {{"ping", "-control", missing}, server->Socket(), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.Args) + " OPSCONSOLE_CONTROL=" + c.Env);
    std::vector<std::string> argv = {kConsoleBinary};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    ChildProcess p(argv, {"OPSCONSOLE_CONTROL=" + c.Env});
    EXPECT_EQ(p.Wait(30s), c.Status) << p.Stderr();
    if (c.Status == 0) {
      EXPECT_NE(p.Stdout().find("pong"), std::string::npos) << p.Stdout();
    } else {
      EXPECT_NE(p.Stderr().find(missing), std::string::npos) << p.Stderr();
    }
  }
}

// A socket the user may not open is said to be so, not "no server", and
// ends with status 3. Run as an unprivileged user, which root can become.
TEST_F(ConsoleOneShotTest, PermissionDeniedIsSaidAsSuch) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the console as another user";
  }
  // The server's socket is in a folder of mode 0700 that root owns.
  ChildProcess c({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  kConsoleBinary, "-control", server->Socket(), "ping"});
  EXPECT_EQ(c.Wait(30s), 3) << c.Stderr();
  EXPECT_EQ(c.Stderr(),
            "opsconsole: cannot reach the server at " + server->Socket() + ": permission denied\n");
  EXPECT_EQ(c.Stdout(), "");
}

}  // namespace
}  // namespace opsagent::testing
