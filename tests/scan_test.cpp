// End-to-end process.scan: the binary on a fixture process tree, and on the
// live host with children the test starts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/testing/wait.h"
#include "tests/fixture.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = OPSAGENT_BINARY;

// The agent connected to a listener of the test, started with `env`.
class ScanSession {
 public:
  // The members are built in declaration order (server, agent, peer), so the listener exists
  // before the agent is given its address, and Accept then waits up to 10s for that agent to
  // connect.
  explicit ScanSession(std::vector<std::string> env)
      : agent({kBinary, "-server", server.Addr()}, std::move(env)), peer(server.Accept(10s)) {}
  ~ScanSession() {
    agent.WaitSignalsCaught(10s);
    // SIGTERM goes out only after WaitSignalsCaught returns, then Wait gives the agent 10s to
    // exit.
    agent.Signal(SIGTERM);
    agent.Wait(10s);
  }

  // Sends one request and returns the body of its response.
  std::string Call(const std::string& request) {
    peer.WriteFrame(request);
    for (;;) {
      // A read that fails or times out yields "", which holds no heartbeat method, so the loop
      // ends and the caller gets an empty body.
      std::string body = peer.ReadBody(30s).value_or("");
      // Heartbeats may come in between.
      if (body.find(R"("method":"system.heartbeat")") == std::string::npos) return body;
    }
  }
  bool Ok() const { return peer.Ok(); }

 private:
  TcpServer server;
  AgentProcess agent;
  Peer peer;
};

TEST(ScanFixtureTest, ExactResponseForAFixtureTree) {
  // The fixture's expected memory figures are fixed numbers, so any other page size would change
  // the expected response.
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the expected figures assume 4 KiB pages";
  ScanSession s(FixtureEnv());
  ASSERT_TRUE(s.Ok());
  const std::string ip = HostIP();
  std::string all = s.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"process.scan","params":{"rule":{"cmd_line_rules":[{}]}}})");
  EXPECT_EQ(all, R"({"id":1,"result":)" + FixtureScanResult(ip) + R"(,"jsonrpc":"2.0"})");

  // Each case reuses id 2 and differs only in the text spliced after the method name. An empty
  // string sends no params at all, and pid 7 is asked for but not matched, so the result is null.
  struct Case {
    std::string params;
    std::string want;
  } cases[] = {
      {"", R"({"id":2,"error":{"code":-32602,"message":"params is required"},"jsonrpc":"2.0"})"},
      {R"(,"params":null)", R"({"id":2,"result":{"processes":null},"jsonrpc":"2.0"})"},
      {R"(,"params":{"rule":{"pids":[7]}})",
       R"({"id":2,"result":{"processes":null},"jsonrpc":"2.0"})"},
      {R"(,"params":{"rule":{"pids":"1"}})",
       R"({"id":2,"error":{"code":-32602,"message":"json: cannot decode string into field ScanRule.pids of type []int32"},"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":2,"method":"process.scan")" + c.params + "}"),
              c.want);
  }
  std::string byName = s.Call(
      R"({"jsonrpc":"2.0","id":3,"method":"process.scan","params":{"rule":{"cmd_line_rules":[{"process_name":"WEB<","arg_keyword":"--port"}]}}})");
  // Only pid 42 is required to lead the list, and pid 1 must be absent, so the rule filters by
  // both name and argument.
  EXPECT_NE(byName.find(R"({"id":3,"result":{"processes":[{"pid":42,)"), std::string::npos)
      << byName;
  EXPECT_EQ(byName.find(R"("pid":1,)"), std::string::npos) << byName;
}

TEST(ScanFixtureTest, MissingProcFolderFailsTheListing) {
  // With HOST_PROC pointing at a missing folder, the listing fails as a whole with an internal
  // error, not with an empty result.
  ScanSession s({"HOST_PROC=/nonexistent/proc"});
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(
      s.Call(R"({"jsonrpc":"2.0","id":5,"method":"process.scan","params":{}})"),
      R"({"id":5,"error":{"code":-32603,"message":"failed to get processes: open /nonexistent/proc: no such file or directory"},"jsonrpc":"2.0"})");
}

// A child holding a listening TCP socket and a UDP socket, then running
// `sleep` with a recognisable argument.
class Sleeper {
 public:
  Sleeper() {
    tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(tcp, 1);
    ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    tcpPort = portOf(tcp);
    udpPort = portOf(udp);
    // For example, test pid 12345 gives "3000.345", a long sleep whose argument also serves as the
    // rule's arg_keyword.
    arg = "3000." + std::to_string(::getpid() % 1000);
    // The fork follows bind and listen, so the child inherits both sockets under the same
    // descriptor numbers. The parent then closes its copies, leaving the child as the only holder.
    pid = ::fork();
    if (pid == 0) {
      ::execlp("sleep", "sleep", arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(tcp);
    ::close(udp);
    // Wait for the exec: the name changes from the test's to "sleep".
    WaitUntil(
        [&] {
          std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
          std::string name;
          std::getline(comm, name);
          // The loop polls every 5ms for up to 2500ms. Before exec, comm still shows the test
          // binary's name.
          return name == "sleep";
        },
        2500ms, 5ms);
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  pid_t Pid() const { return pid; }
  const std::string& Arg() const { return arg; }
  uint16_t TcpPort() const { return tcpPort; }
  uint16_t UdpPort() const { return udpPort; }
  // These are the child's descriptor numbers, since the parent's copies are already closed. The
  // expected connections in the test compare against them.
  int TcpFd() const { return tcp; }
  int UdpFd() const { return udp; }

 private:
  static uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  int tcp, udp;
  uint16_t tcpPort = 0, udpPort = 0;
  std::string arg;
  pid_t pid = -1;
};

// Creation time in milliseconds from /proc, as the agent computes it.
long long CreateTimeOf(pid_t pid) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // comm may contain spaces or ')', so the parse starts after the last ')' and skips the ") " that
  // follows. The first word read is then field 3 (state), and the loop stops at field 22
  // (starttime, in clock ticks).
  std::istringstream words(stat.substr(stat.rfind(')') + 2));
  std::string w;
  long long start = 0;
  for (int i = 3; i <= 22 && words >> w; ++i) {
    if (i == 22) start = std::stoll(w);
  }
  std::ifstream all("/proc/stat");
  std::string line;
  long long btime = 0;
  while (std::getline(all, line)) {
    // rfind with position 0 only checks for the prefix "btime ".
    if (line.rfind("btime ", 0) == 0) btime = std::stoll(line.substr(6));
  }
  // The division assumes 100 ticks per second and truncates to whole seconds. For example, btime
  // 1700000000 and start 250 give 1700000002000.
  return (btime + start / 100) * 1000;
}

TEST(ScanLiveTest, ReportsChildrenByPidAndByRule) {
  // The child is created before the session, so it already exists when the agent scans.
  Sleeper child;
  ScanSession s({});
  ASSERT_TRUE(s.Ok());
  const std::string ip = HostIP();
  std::string byPid =
      s.Call(R"({"jsonrpc":"2.0","id":1,"method":"process.scan","params":{"rule":{"pids":[)" +
             std::to_string(child.Pid()) + "]}}}");
  std::string byRule = s.Call(
      R"({"jsonrpc":"2.0","id":1,"method":"process.scan","params":{"rule":{"cmd_line_rules":[{"process_name":"SLEEP","arg_keyword":")" +
      child.Arg() + R"("}]}}})");
  // The share of CPU is the child's CPU time over its age, which grows
  // between the two calls; everything else must be the same.
  const std::regex cpu(R"("cpu_percent":[0-9.e-]+)");
  EXPECT_EQ(std::regex_replace(byPid, cpu, "\"cpu_percent\":_"),
            std::regex_replace(byRule, cpu, "\"cpu_percent\":_"));
  std::smatch m;
  // regex_match must match the whole body, so exactly one process with these keys in this order is
  // allowed.
  ASSERT_TRUE(std::regex_match(
      byPid, m,
      std::regex(
          R"re(\{"id":1,"result":\{"processes":\[\{"pid":(\d+),"name":"sleep","cmdline":"sleep ([0-9.]+)","cpu_percent":([0-9.e-]+),"memory_percent":([0-9.e-]+),"status":"sleep","create_time":(\d+),"connections":\[(.*)\]\}\]\},"jsonrpc":"2.0"\})re")))
      << byPid;
  EXPECT_EQ(m[1], std::to_string(child.Pid()));
  EXPECT_EQ(m[2], child.Arg());
  EXPECT_EQ(std::stoll(m[5]), CreateTimeOf(child.Pid()));
  EXPECT_EQ(m[6], R"({"fd":)" + std::to_string(child.TcpFd()) +
                      R"(,"family":2,"type":1,"localaddr":{"ip":")" + ip + R"(","port":)" +
                      std::to_string(child.TcpPort()) +
                      R"(},"remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"},{"fd":)" +
                      std::to_string(child.UdpFd()) +
                      R"(,"family":2,"type":2,"localaddr":{"ip":")" + ip + R"(","port":)" +
                      std::to_string(child.UdpPort()) +
                      R"(},"remoteaddr":{"ip":"0.0.0.0","port":0},"status":"NONE"})");
}

}  // namespace
}  // namespace opsagent::testing
