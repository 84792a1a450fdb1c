// The service's privilege model on the real binary: started as an
// unprivileged user holding exactly the capabilities that
// debian/opsagent.service grants, the agent sees the sockets of a root-owned
// process; with any one of them missing it does not.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "utils/ip/ip.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = OPSAGENT_BINARY;
const std::string kUnit = std::string(OPSAGENT_SOURCE_DIR) + "/debian/opsagent.service";
constexpr uid_t kNobody = 65534;

// The value of `key` in the unit file ("" when it has no such line).
std::string UnitValue(const std::string& key) {
  std::ifstream unit(kUnit);
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// The blank-separated words of `key` in the unit file, sorted.
std::vector<std::string> UnitList(const std::string& key) {
  std::istringstream words(UnitValue(key));
  std::vector<std::string> out;
  for (std::string w; words >> w;) out.push_back(w);
  std::sort(out.begin(), out.end());
  return out;
}

// Capability numbers of the names a unit may grant this agent.
const std::map<std::string, int> kCapabilityNumbers = {
    {"CAP_DAC_OVERRIDE", CAP_DAC_OVERRIDE}, {"CAP_DAC_READ_SEARCH", CAP_DAC_READ_SEARCH},
    {"CAP_SYS_PTRACE", CAP_SYS_PTRACE},     {"CAP_SYS_ADMIN", CAP_SYS_ADMIN},
    {"CAP_NET_ADMIN", CAP_NET_ADMIN},       {"CAP_NET_RAW", CAP_NET_RAW},
};

// setpriv's form of a capability list: "-all", then "+dac_read_search" and so
// on for each of `caps` (given as CAP_DAC_READ_SEARCH).
std::string SetprivCaps(const std::vector<std::string>& caps) {
  std::string out = "-all";
  for (const std::string& cap : caps) {
    std::string name = cap.substr(4);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out += ",+" + name;
  }
  return out;
}

// Runs the program after it as nobody, with no new privileges and exactly
// `caps` in its permitted, effective, inheritable, ambient and bounding sets.
std::vector<std::string> AsNobodyWith(const std::vector<std::string>& caps) {
  const std::string list = SetprivCaps(caps);
  const std::string id = std::to_string(kNobody);
  return {"setpriv",
          "--reuid=" + id,
          "--regid=" + id,
          "--clear-groups",
          "--no-new-privs",
          "--inh-caps=" + list,
          "--ambient-caps=" + list,
          "--bounding-set=" + list,
          "--"};
}

// Why these tests cannot run on this machine; "" when they can.
std::string UnavailableReason() {
  if (::geteuid() != 0) return "needs root to start the agent as another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) return "setpriv (util-linux) is not installed";
  return "";
}

// A copy of the agent that the unprivileged user may run: the build tree can
// sit below a folder that it cannot enter. Removed with the object.
class AgentCopy {
 public:
  AgentCopy() {
    char pattern[] = "/tmp/opsagent-privilege-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir = pattern;
    path = dir + "/opsagent";
    std::filesystem::copy_file(kBinary, path);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
  }
  ~AgentCopy() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  const std::string& Path() const { return path; }

 private:
  std::string dir, path;
};

// A child of this root-owned test, holding one listening TCP socket on
// loopback until the object goes.
class SocketHolder {
 public:
  SocketHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    pid = ::fork();
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~SocketHolder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(fd);
  }
  bool Ok() const { return pid > 0; }
  pid_t Pid() const { return pid; }
  int Fd() const { return fd; }
  uint16_t Port() const { return port; }

  // The socket as a scan reports it.
  std::string Expected(const std::string& hostIP) const {
    return R"({"fd":)" + std::to_string(fd) + R"(,"family":2,"type":1,"localaddr":{"ip":")" +
           hostIP + R"(","port":)" + std::to_string(port) +
           R"(},"remoteaddr":{"ip":"0.0.0.0","port":0},"status":"LISTEN"})";
  }

 private:
  int fd = -1;
  uint16_t port = 0;
  pid_t pid = -1;
};

// The Uid and CapEff lines of /proc/PID/status.
std::string Credentials(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string out;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Uid:", 0) == 0 || line.rfind("CapEff:", 0) == 0) out += line + "\n";
  }
  return out;
}

std::string ExpectedCredentials(const std::vector<std::string>& caps) {
  unsigned long long mask = 0;
  for (const std::string& cap : caps) mask |= 1ULL << kCapabilityNumbers.at(cap);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", mask);
  const std::string id = std::to_string(kNobody);
  return "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\nCapEff:\t" + hex + "\n";
}

// What one agent run saw: its credentials and its answer to a scan of `pid`.
struct AgentRun {
  std::string Credentials;
  std::string Response;
};

// Starts the agent with `prefix`, lets it connect, and asks it to scan `pid`.
AgentRun ScanFrom(const std::vector<std::string>& prefix, const std::string& binary, pid_t pid) {
  TcpServer server;
  AgentProcess agent({binary, "-server", server.Addr()}, {}, prefix);
  Peer peer(server.Accept(10s));
  AgentRun run;
  if (!peer.Ok()) {
    ADD_FAILURE() << "the agent did not connect:\n" << agent.Stderr();
    return run;
  }
  run.Credentials = Credentials(agent.Pid());
  peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"process.scan","params":{"rule":{"pids":[)" +
                  std::to_string(pid) + "]}}}");
  do {
    run.Response = peer.ReadBody(30s).value_or("");
  } while (run.Response.find(R"("method":"system.heartbeat")") != std::string::npos);
  agent.WaitSignalsCaught(10s);
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
  return run;
}

// Whether `response` lists just the process `pid`, with exactly
// `connections` (a JSON value) as its sockets.
::testing::AssertionResult ListsWithConnections(const std::string& response, pid_t pid,
                                                const std::string& connections) {
  const std::string head = R"({"id":1,"result":{"processes":[{"pid":)" + std::to_string(pid) + ",";
  const std::string tail = R"(,"connections":)" + connections + R"(}]},"jsonrpc":"2.0"})";
  if (response.size() >= head.size() + tail.size() && response.rfind(head, 0) == 0 &&
      response.compare(response.size() - tail.size(), tail.size(), tail) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "want " << head << "..." << tail << "\n got " << response;
}

TEST(PrivilegeTest, TheUnitsCapabilitiesAloneSeeTheSocketsOfARootProcess) {
  if (std::string why = UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  // The unit never runs the agent as root and grants what it bounds.
  EXPECT_EQ(UnitValue("DynamicUser"), "yes");
  EXPECT_EQ(UnitValue("User"), "");
  const std::vector<std::string> caps = UnitList("AmbientCapabilities");
  ASSERT_FALSE(caps.empty()) << kUnit;
  EXPECT_EQ(UnitList("CapabilityBoundingSet"), caps);
  for (const std::string& cap : caps) ASSERT_EQ(kCapabilityNumbers.count(cap), 1u) << cap;

  SocketHolder holder;
  ASSERT_TRUE(holder.Ok());
  AgentCopy agent;
  ASSERT_FALSE(agent.Path().empty());
  auto [hostIP, ipErr] = utils::GetLocalIP();
  ASSERT_FALSE(ipErr) << ipErr.Message();

  // Every capability of the unit, none, and each one left out in turn.
  std::vector<std::vector<std::string>> lacking{{}};
  for (size_t i = 0; i < caps.size() && caps.size() > 1; ++i) {
    std::vector<std::string> fewer = caps;
    fewer.erase(fewer.begin() + static_cast<long>(i));
    lacking.push_back(fewer);
  }
  AgentRun full = ScanFrom(AsNobodyWith(caps), agent.Path(), holder.Pid());
  EXPECT_EQ(full.Credentials, ExpectedCredentials(caps));
  EXPECT_TRUE(
      ListsWithConnections(full.Response, holder.Pid(), "[" + holder.Expected(hostIP) + "]"));
  for (const auto& fewer : lacking) {
    SCOPED_TRACE("capabilities: " + SetprivCaps(fewer));
    AgentRun run = ScanFrom(AsNobodyWith(fewer), agent.Path(), holder.Pid());
    EXPECT_EQ(run.Credentials, ExpectedCredentials(fewer));
    // The process is still listed, without its sockets.
    EXPECT_TRUE(ListsWithConnections(run.Response, holder.Pid(), "null"));
  }
}

// The unit mounts the service's /proc with hidepid=invisible (ProtectProc):
// there the capabilities keep every process in sight, while without them
// another user's processes vanish from the listing.
TEST(PrivilegeTest, HiddenProcessesStayVisibleWithTheUnitsCapabilities) {
  if (std::string why = UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(UnitValue("ProtectProc"), "invisible");
  const std::string mountProc = "mount -t proc -o hidepid=invisible proc /proc";
  const std::vector<std::string> inMountNamespace = {
      "unshare", "--mount", "--propagation", "private", "sh", "-c", mountProc + R"( && exec "$@")",
      "sh"};
  if (std::system(("unshare --mount --propagation private sh -c '" + mountProc + "' 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a /proc with hidepid=invisible in a new mount namespace here";
  }
  const std::vector<std::string> caps = UnitList("AmbientCapabilities");
  SocketHolder holder;
  ASSERT_TRUE(holder.Ok());
  AgentCopy agent;
  ASSERT_FALSE(agent.Path().empty());
  auto [hostIP, ipErr] = utils::GetLocalIP();
  ASSERT_FALSE(ipErr) << ipErr.Message();

  auto prefix = [&](const std::vector<std::string>& granted) {
    std::vector<std::string> all = inMountNamespace;
    std::vector<std::string> setpriv = AsNobodyWith(granted);
    all.insert(all.end(), setpriv.begin(), setpriv.end());
    return all;
  };
  AgentRun with = ScanFrom(prefix(caps), agent.Path(), holder.Pid());
  EXPECT_TRUE(
      ListsWithConnections(with.Response, holder.Pid(), "[" + holder.Expected(hostIP) + "]"));
  AgentRun without = ScanFrom(prefix({}), agent.Path(), holder.Pid());
  EXPECT_EQ(without.Response, R"({"id":1,"result":{"processes":null},"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace opsagent::testing
