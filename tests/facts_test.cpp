// End-to-end system.facts: the binary on the fixture tree, byte for byte, with
// the specified methods' answers unchanged beside it; and on the live host.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "tests/fixture.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = OPSAGENT_BINARY;

std::string KernelRelease() {
  utsname uts;
  EXPECT_EQ(::uname(&uts), 0);
  return uts.release;
}

// The agent connected to a listener of the test, started with `env`.
class FactsSession {
 public:
  explicit FactsSession(std::vector<std::string> env)
      : agent({kBinary, "-server", server.Addr()}, std::move(env)), peer(server.Accept(10s)) {}
  ~FactsSession() {
    agent.WaitSignalsCaught(10s);
    agent.Signal(SIGTERM);
    agent.Wait(10s);
  }

  // Sends one request and returns its response as framed on the wire,
  // header included; heartbeats that come in between are passed over.
  std::string Call(const std::string& request) {
    peer.WriteFrame(request);
    for (;;) {
      std::string frame = peer.ReadFrame(30s).value_or("");
      if (frame.find(R"("method":"system.heartbeat")") == std::string::npos) return frame;
    }
  }
  bool Ok() const { return peer.Ok(); }

 private:
  TcpServer server;
  AgentProcess agent;
  Peer peer;
};

// A response to id `id` carrying `result`, framed as the agent frames it.
std::string Answer(int id, const std::string& result) {
  return Frame(R"({"id":)" + std::to_string(id) + R"(,"result":)" + result +
               R"(,"jsonrpc":"2.0"})");
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

int AffinityCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  return CPU_COUNT(&set);
}

TEST(FactsFixtureTest, ExactAnswerBesideUnchangedAnswersOfTheOtherMethods) {
#ifndef OPSAGENT_TARGET_ARCH
  GTEST_SKIP() << "no expected architecture for this build target";
#else
  if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the scan's figures assume 4 KiB pages";
  FactsSession s(FixtureEnv());
  ASSERT_TRUE(s.Ok());
  const std::string facts = Answer(1, FixtureFactsResult(KernelRelease()));
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":1,"method":"system.facts"})"), facts);

  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
            "Content-Length: 40\r\n\r\n{\"id\":2,\"result\":\"pong\",\"jsonrpc\":\"2.0\"}");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":3,"method":"system.os_info"})"),
            Answer(3, R"({"hostname":)" + Quoted(host) + R"(,"os":"linux","arch":)" +
                          Quoted(OPSAGENT_TARGET_ARCH) + R"(,"cpus":)" +
                          std::to_string(AffinityCPUs()) + "}"));
  EXPECT_EQ(
      s.Call(
          R"({"jsonrpc":"2.0","id":4,"method":"process.scan","params":{"rule":{"cmd_line_rules":[{}]}}})"),
      Answer(4, FixtureScanResult(HostIP())));

  // Asked again, with params it does not read: the same answer.
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":1,"method":"system.facts","params":{"x":[1]}})"),
            facts);
  EXPECT_EQ(
      s.Call(R"({"jsonrpc":"2.0","id":5,"method":"system.Facts"})"),
      Frame(
          R"({"id":5,"error":{"code":-32601,"message":"method not found: system.Facts"},"jsonrpc":"2.0"})"));
#endif
}

TEST(FactsFixtureTest, MissingFilesGiveEmptyFacts) {
  FactsSession s({"HOST_PROC=/nonexistent/proc", "HOST_ETC=/nonexistent/etc"});
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(s.Call(R"({"jsonrpc":"2.0","id":7,"method":"system.facts"})"),
            Answer(7, R"({"machine_id":"","os_id":"","os_version_id":"","os_pretty_name":"",)"
                      R"("kernel_release":")" +
                          KernelRelease() + R"(","boot_time":0,"agent_version":")" +
                          AgentVersion() + R"("})"));
}

// The whole text of `path`; "" when it cannot be read.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream all;
  all << f.rdbuf();
  return all.str();
}

TEST(FactsLiveTest, ReportsThisHost) {
  FactsSession s({});
  ASSERT_TRUE(s.Ok());
  std::string frame = s.Call(R"({"jsonrpc":"2.0","id":1,"method":"system.facts"})");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      frame, m,
      std::regex(
          R"re(\r\n\r\n\{"id":1,"result":\{"machine_id":"([0-9a-f]{32}|)","os_id":"([^"]*)","os_version_id":"[^"]*","os_pretty_name":"(?:[^"\\]|\\.)*","kernel_release":"([^"]*)","boot_time":(\d+),"agent_version":"([^"]*)"\},"jsonrpc":"2.0"\}$)re")))
      << frame;

  // machine-id: its first line when that is 32 hexadecimal digits.
  std::string id = Slurp("/etc/machine-id");
  id = id.substr(0, id.find('\n'));
  EXPECT_EQ(m[1], std::regex_match(id, std::regex("[0-9a-f]{32}")) ? id : "");
  // os-release's last ID line, which real files write plainly or in quotes.
  std::string release = Slurp("/etc/os-release");
  if (release.empty()) release = Slurp("/usr/lib/os-release");
  std::string osID;
  std::istringstream lines(release);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ID=", 0) != 0) continue;
    osID = line.substr(3);
    if (osID.size() >= 2 && (osID[0] == '"' || osID[0] == '\'') && osID.back() == osID[0]) {
      osID = osID.substr(1, osID.size() - 2);
    }
  }
  EXPECT_EQ(m[2], osID);
  EXPECT_EQ(m[3], KernelRelease());
  long long btime = 0;
  std::ifstream stat("/proc/stat");
  for (std::string line; std::getline(stat, line);) {
    if (line.rfind("btime ", 0) == 0) btime = std::stoll(line.substr(6));
  }
  EXPECT_EQ(std::stoll(m[4]), btime);
  EXPECT_EQ(m[5], AgentVersion());
}

}  // namespace
}  // namespace opsagent::testing
