// End-to-end: the real binary against a loopback listener played by the test.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/testing/threads.h"
#include "pkg/testing/wait.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The path given to the agent as its argv[0], which is why it also appears in every expected usage
// text.
const std::string kBinary = OPSAGENT_BINARY;

// The exact usage text expected on standard error; it names argv0 as given, so the binary's full
// path rather than a bare name.
std::string Usage(const std::string& argv0) {
  return "Usage of " + argv0 +
         ":\n  -server string\n    \taddress of the server (default \"localhost:7071\")\n";
}

// Wall-clock seconds, not steady-clock time, because the heartbeat's timestamp is compared with
// this value.
long NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// -h and --help exit 0 with only the usage; an unknown flag, a flag without its argument and three
// dashes exit 2 with one line before the usage.
TEST(AgentCommandLineTest, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Err;
  } cases[] = {
      {{"-h"}, 0, Usage(kBinary)},
      {{"--help"}, 0, Usage(kBinary)},
      {{"-port=1"}, 2, "flag provided but not defined: -port\n" + Usage(kBinary)},
      {{"-server"}, 2, "flag needs an argument: -server\n" + Usage(kBinary)},
      {{"---server"}, 2, "bad flag syntax: ---server\n" + Usage(kBinary)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    AgentProcess agent(argv);
    // Streaming the first argument names the failing case in the output.
    EXPECT_EQ(agent.Wait(10s), c.Status) << c.Args[0];
    EXPECT_EQ(agent.Stderr(), c.Err);
  }
}

// The agent runs without -server, so it dials its default address; the test needs nothing to
// listen there, and each signal gets a fresh agent.
TEST(AgentLifecycleTest, DefaultAddressAndSignalsWhileUnreachable) {
  for (int sig : {SIGTERM, SIGINT}) {
    AgentProcess agent({kBinary});
    ASSERT_TRUE(agent.WaitMessage("Connecting to server at localhost:7071...", 10s));
    // Signalling only after this wait means the signal meets the agent's handler rather than the
    // process's default action.
    ASSERT_TRUE(agent.WaitSignalsCaught(10s));
    // The signal comes while the client sleeps before its next dial: it logs
    // the failure, then sleeps, and every other thread of the agent waits.
    auto failed = [&] {
      for (const std::string& m : agent.Messages()) {
        if (m.starts_with("Failed to connect to server: ") && m.ends_with(". Retrying in 5s...")) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(WaitUntil(failed, 10s))
        << "the dial to localhost:7071 did not fail; does something listen there?\n"
        << agent.Stderr();
    ASSERT_TRUE(AwaitAllSleeping(agent.Pid()));
    auto sentAt = Clock::now();
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(3s), 0);
    // The redial sleep is 5 s, so an exit within 2 s of the signal shows that the sleep is cut
    // short rather than waited out.
    EXPECT_LT(Clock::now() - sentAt, 2s);
    auto msgs = agent.Messages();
    ASSERT_FALSE(msgs.empty());
    // Nothing may be logged after the shutdown line.
    EXPECT_EQ(msgs.back(), "Shutting down...");
  }
}

// One run of the agent shared by the checks that wait for its heartbeat.
class AgentSessionTest : public ::testing::Test {
 protected:
  // The order matters: the server must exist for its address to go into argv, and startedAt is
  // taken before the agent starts, so the heartbeat delay measured later can only come out longer
  // than the agent's own.
  static void SetUpTestSuite() {
    server = new TcpServer();
    startedAt = Clock::now();
    agent = new AgentProcess({kBinary, "-server", server->Addr()});
    peer = new Peer(server->Accept(10s));
  }
  // Deleted in the reverse order of creation, the connection before the process that holds its
  // other end.
  static void TearDownTestSuite() {
    delete peer;
    delete agent;
    delete server;
  }

  static inline TcpServer* server = nullptr;
  static inline AgentProcess* agent = nullptr;
  static inline Peer* peer = nullptr;
  static inline Clock::time_point startedAt;
};

// One agent serves every phase in turn: requests, the first heartbeat, a redial after the listener
// goes, then shutdown.
TEST_F(AgentSessionTest, ServesRequestsBeatsRedialsAndStops) {
  ASSERT_TRUE(peer->Ok());
  ASSERT_TRUE(agent->WaitMessage("Connected to server", 10s));

  // ping: the exact response bytes; a notification gets no answer.
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The header's 40 is the body's length: {"id":1,"result":"pong","jsonrpc":"2.0"} is exactly 40
  // characters.
  EXPECT_EQ(peer->ReadFrame(10s).value_or(""),
            "Content-Length: 40\r\n\r\n{\"id\":1,\"result\":\"pong\",\"jsonrpc\":\"2.0\"}");
  peer->WriteFrame(R"({"jsonrpc":"2.0","method":"ping"})");
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":"a7","method":"ping"})");
  // The notification went first, so if it had been answered, that answer would arrive here instead
  // of a7's.
  EXPECT_EQ(peer->ReadBody(10s).value_or(""), R"({"id":"a7","result":"pong","jsonrpc":"2.0"})");
  // The third argument, 3, matches the three pings sent, the notification among them.
  EXPECT_TRUE(agent->WaitMessage("Received ping from server", 5s, 3));

  // system.os_info: the same answer whatever the params.
  const std::regex osInfo(
      R"re(\{"id":(\d+),"result":\{"hostname":"([^"]*)","os":"linux","arch":"(amd64|arm64)","cpus":([1-9]\d*)\},"jsonrpc":"2.0"\})re");
  // Zeroed, with one byte kept back, so the name ends in a NUL even if it is truncated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  // No params, null, an array and an object: each must give the same kind of answer.
  const char* params[] = {"", R"(,"params":null)", R"(,"params":[1,"x"])", R"(,"params":{"a":1})"};
  for (int i = 0; i < 4; ++i) {
    peer->WriteFrame(R"({"jsonrpc":"2.0","id":)" + std::to_string(10 + i) +
                     R"(,"method":"system.os_info")" + params[i] + "}");
    std::string body = peer->ReadBody(10s).value_or("");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m, osInfo)) << body;
    EXPECT_EQ(m[1], std::to_string(10 + i));
    EXPECT_EQ(m[2], host);
#ifdef OPSAGENT_TARGET_ARCH
    EXPECT_EQ(m[3], OPSAGENT_TARGET_ARCH);
#endif
    // The agent's CPU count must equal what this process sees.
    EXPECT_EQ(std::stol(m[4]), static_cast<long>(std::thread::hardware_concurrency()));
  }
  // "Ping" differs from "ping" only in case, and it must get -32601.
  peer->WriteFrame(R"({"jsonrpc":"2.0","id":3,"method":"Ping"})");
  EXPECT_EQ(
      peer->ReadBody(10s).value_or(""),
      R"({"id":3,"error":{"code":-32601,"message":"method not found: Ping"},"jsonrpc":"2.0"})");

  // The first heartbeat comes about 5 s after start.
  std::string beat = peer->ReadBody(10s).value_or("");
  // About 5 s after start, within 4.5 s to 7 s, allowing for the spawn and for scheduling.
  auto beatAfter = Clock::now() - startedAt;
  EXPECT_GE(beatAfter, 4500ms);
  EXPECT_LT(beatAfter, 7s);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      beat, m,
      std::regex(
          R"(\{"jsonrpc":"2.0","method":"system.heartbeat","params":\{"timestamp":(\d+),"client_id":"cli-client-1","load":0\}\})")))
      << beat;
  // The timestamp is Unix seconds and must lie within 2 s of the test's own clock.
  EXPECT_LE(std::abs(std::stol(m[1]) - NowSeconds()), 2);
  EXPECT_TRUE(agent->WaitMessage("Sending heartbeat...", 1s));

  // The listener goes away: the agent keeps redialling and reconnects when it
  // is back; the next beat arrives on the new connection.
  uint16_t port = server->Port();
  peer->Close();
  server->CloseListener();
  ASSERT_TRUE(agent->WaitMessage("Disconnected from server", 5s));
  ASSERT_TRUE(
      agent->WaitMessage("Failed to connect to server: dial tcp 127.0.0.1:" + std::to_string(port) +
                             ": connect: connection refused. Retrying in 5s...",
                         5s));
  delete server;
  // A new listener on the old port; the agent's next dial must reach it.
  server = new TcpServer(port);
  Peer again(server->Accept(10s));
  ASSERT_TRUE(again.Ok());
  std::string next = again.ReadBody(10s).value_or("");
  EXPECT_NE(next.find(R"("method":"system.heartbeat")"), std::string::npos) << next;

  // SIGTERM: "Shutting down..." and status 0; the connection is closed.
  ASSERT_TRUE(agent->WaitSignalsCaught(10s));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(5s), 0);
  EXPECT_TRUE(agent->WaitMessage("Shutting down...", 1s));
  EXPECT_TRUE(again.WaitClosed(5s));
  // Every line of the run is a line-logger line.
  for (const auto& line : agent->Messages()) {
    // Each line must start with a capital letter.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"([A-Z].*)"))) << line;
  }
}

TEST(AgentOSInfoTest, CountsTheCPUsOfItsAffinityMaskAtStart) {
  // The test needs taskset at that path and is skipped without it.
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  TcpServer server;
  // taskset -c 0 pins the agent to CPU 0 from its start, so it must report one CPU.
  AgentProcess agent({kBinary, "-server=" + server.Addr()}, {}, {"taskset", "-c", "0"});
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(peer.Ok());
  peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"system.os_info"})");
  std::string body = peer.ReadBody(10s).value_or("");
  EXPECT_NE(body.find(R"("cpus":1})"), std::string::npos) << body;
  ASSERT_TRUE(agent.WaitSignalsCaught(10s));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0);
}

// Sets the affinity of every thread of process `pid` to `mask`.
bool SetProcessAffinity(pid_t pid, const cpu_set_t& mask) {
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // The entries of /proc/<pid>/task are named by thread id.
    pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (::sched_setaffinity(tid, sizeof mask, &mask) != 0 && errno != ESRCH) return false;
  }
  return !ec;
}

// The first `n` CPUs of `mask`, as a mask and as a list for taskset.
std::pair<cpu_set_t, std::string> FirstCPUs(const cpu_set_t& mask, int n) {
  cpu_set_t first;
  CPU_ZERO(&first);
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&first) < n; cpu++) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    CPU_SET(cpu, &first);
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
  }
  return {first, list};
}

// The count reported must stay what it was at start: one CPU then widened to all still gives 1,
// and two then narrowed to one still gives 2.
TEST(AgentOSInfoTest, KeepsTheCountTakenAtStartWhenTheMaskChanges) {
  if (::access("/usr/bin/taskset", X_OK) != 0) GTEST_SKIP() << "taskset is not installed";
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  // With one CPU, the one-CPU and two-CPU masks would be the same.
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs";
  auto [one, oneList] = FirstCPUs(all, 1);
  auto [two, twoList] = FirstCPUs(all, 2);
  struct Case {
    std::string StartList;  // the mask at start, for taskset
    cpu_set_t Later;        // the mask every thread gets once the agent runs
    int Want;
  } cases[] = {{oneList, all, 1}, {twoList, one, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE("started on CPUs " + c.StartList);
    TcpServer server;
    AgentProcess agent({kBinary, "-server=" + server.Addr()}, {}, {"taskset", "-c", c.StartList});
    Peer peer(server.Accept(10s));
    ASSERT_TRUE(peer.Ok());
    const std::string want = "\"cpus\":" + std::to_string(c.Want) + "}";
    // Once the first answer is in, the reader thread runs and gets the new mask too.
    peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"system.os_info"})");
    std::string body = peer.ReadBody(10s).value_or("");
    EXPECT_NE(body.find(want), std::string::npos) << body;
    // errno here is the one left by a failed sched_setaffinity.
    ASSERT_TRUE(SetProcessAffinity(agent.Pid(), c.Later)) << std::strerror(errno);
    peer.WriteFrame(R"({"jsonrpc":"2.0","id":2,"method":"system.os_info"})");
    body = peer.ReadBody(10s).value_or("");
    EXPECT_NE(body.find(want), std::string::npos) << body;
    ASSERT_TRUE(agent.WaitSignalsCaught(10s));
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(5s), 0);
  }
}

}  // namespace
}  // namespace opsagent::testing
