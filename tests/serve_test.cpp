// `opsconsole serve` as a process: real agents on the fixture tree connect,
// a client speaks JSON-RPC over the control socket as a script would, and
// the server starts, refuses to start twice, survives a task limit and
// stops on a signal.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/child_process.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"
#include "pkg/testing/wait.h"
#include "tests/fixture.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SERVE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SERVE_TEST_SANITIZED 1
#endif
#endif
#if defined(SERVE_TEST_SANITIZED)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Threads of the server: the main thread and the loop's, and the thread
// sanitizer's own when it is built with it.
#if defined(__SANITIZE_THREAD__)
#define SERVE_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SERVE_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(SERVE_TEST_THREAD_SANITIZER)
constexpr long kServerThreads = 4;
#else
constexpr long kServerThreads = 3;
#endif

const std::string kServe = OPSCONSOLE_BINARY;
const std::string kAgent = OPSAGENT_BINARY;
constexpr auto kLong = 20s;

// A JSON-RPC request on the control socket and the bodies up to its
// response.
std::vector<std::string> Call(Peer& c, int id, const std::string& method,
                              const std::string& params = "") {
  c.WriteFrame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"" +
               (params.empty() ? "" : ",\"params\":" + params) + "}");
  std::vector<std::string> bodies;
  for (;;) {
    std::optional<std::string> body = c.ReadBody(kLong);
    if (!body) break;
    bodies.push_back(*body);
    if (body->starts_with(R"({"id":)" + std::to_string(id) + ",")) break;
  }
  return bodies;
}

long ThreadsOf(pid_t pid) { return ReadProcessCounts(pid).Threads; }

class ServeTest : public ::testing::Test {
 protected:
  // Starts `[prefix...] opsconsole serve -listen 127.0.0.1:PORT -control
  // DIR/ctl.sock ARGS...` and waits until it listens.
  std::unique_ptr<ChildProcess> Serve(std::vector<std::string> args = {},
                                      std::vector<std::string> prefix = {},
                                      const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(),
                {kServe, "serve", "-listen", listen, "-control", Socket(), "-db", DB()});
    argv.insert(argv.end(), args.begin(), args.end());
    auto serve = std::make_unique<ChildProcess>(argv);
    auto addr = serve->WaitStderr("opsconsole listening on 127.0.0.1:", kLong);
    EXPECT_TRUE(addr) << serve->Stderr();
    if (addr) port = static_cast<uint16_t>(std::stoi(*addr));
    EXPECT_TRUE(serve->WaitStderr("control socket " + Socket(), kLong));
    return serve;
  }
  std::string Socket() const { return dir.Path() + "/ctl.sock"; }
  std::string DB() const { return dir.Path() + "/fleet.db"; }
  std::unique_ptr<AgentProcess> Agent() {
    return std::make_unique<AgentProcess>(
        std::vector<std::string>{kAgent, "-server", "127.0.0.1:" + std::to_string(port)},
        FixtureEnv());
  }
  // Waits until the server holds `n` identified agents.
  bool WaitAgents(int n) {
    auto c = DialUnix(Socket());
    return WaitUntil(
        [&] {
          std::vector<std::string> info = Call(*c, 1, "server.info");
          return !info.empty() &&
                 info.front().find(R"("agents":)" + std::to_string(n) + ",") != std::string::npos;
        },
        kLong, 20ms);
  }
  // Stops the server with `sig`: status 0, the line, and no socket left.
  void ExpectOrderlyStop(ChildProcess& serve, int sig = SIGTERM) {
    serve.Signal(sig);
    EXPECT_EQ(serve.Wait(kLong), 0);
    EXPECT_THAT(serve.Stderr(), HasSubstr(" Shutting down...\n"));
    EXPECT_NE(::access(Socket().c_str(), F_OK), 0) << "the socket file is left";
  }

  TempDir dir;
  uint16_t port = 0;
};

TEST_F(ServeTest, AScriptAsksTheRunningServerEveryMethod) {
  auto serve = Serve();
  struct stat st {};
  ASSERT_EQ(::stat(Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto first = Agent(), second = Agent();
  ASSERT_TRUE(WaitAgents(2));
  auto c = DialUnix(Socket());
  auto watcher = DialUnix(Socket());
  watcher->WriteFrame(R"({"jsonrpc":"2.0","id":"w","method":"events.watch","params":{"since":0}})");

  std::vector<std::string> info = Call(*c, 1, "server.info");
  EXPECT_THAT(info.front(), StartsWith(R"({"id":1,"result":{"version":")"));
  EXPECT_THAT(info.front(), HasSubstr(R"(,"listen":"127.0.0.1:)" + std::to_string(port) +
                                      R"(","tls":false,"agents":2,"max_agents":)"));
  std::vector<std::string> list = Call(*c, 2, "agents.list");
  EXPECT_THAT(list.front(), HasSubstr(R"({"id":1,"hostname":")"));
  EXPECT_THAT(list.front(), HasSubstr(R"({"id":2,"hostname":")"));

  std::vector<std::string> pings =
      Call(*c, 3, "agents.call", R"({"targets":{"all":true},"method":"ping"})");
  ASSERT_EQ(pings.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(pings[i],
                StartsWith(R"({"jsonrpc":"2.0","method":"agents.answer","params":{"id":)"));
    EXPECT_THAT(pings[i], HasSubstr(R"(,"result":"pong"}})"));
  }
  EXPECT_EQ(
      pings[2],
      R"({"id":3,"result":{"targeted":2,"answered":2,"errors":0,"timed_out":0,"disconnected":0},"jsonrpc":"2.0"})");

  std::vector<std::string> os =
      Call(*c, 4, "agents.call", R"({"targets":{"ids":[2]},"method":"system.os_info"})");
  ASSERT_EQ(os.size(), 2u);
  EXPECT_THAT(os[0], HasSubstr(R"(,"result":{"hostname":")"));
  EXPECT_THAT(os[0], HasSubstr(R"(","os":"linux","arch":")"));

  // The whole fixture tree, written anew by the server from what it decoded:
  // as the agent wrote it, but for the U+FFFD that stood for an invalid byte,
  // now a character like any other.
  std::vector<std::string> scan = Call(
      *c, 5, "agents.call",
      R"({"targets":{"ids":[1]},"method":"process.scan","params":{"rule":{"cmd_line_rules":[{}]}}})");
  ASSERT_EQ(scan.size(), 2u);
  std::string expected = FixtureScanResult(HostIP());
  expected.replace(expected.find("\\ufffd"), 6, "\xEF\xBF\xBD");
  EXPECT_THAT(scan[0], HasSubstr(R"("result":)" + expected + "}}"));

  std::vector<std::string> gone =
      Call(*c, 6, "agents.call", R"({"targets":{"ids":[9]},"method":"ping"})");
  EXPECT_EQ(
      gone.front(),
      R"({"id":6,"error":{"code":-32000,"message":"no agent has the id 9"},"jsonrpc":"2.0"})");

  // The watcher got both connections, then sees one go.
  EXPECT_THAT(watcher->ReadBody(kLong).value_or(""), HasSubstr(R"("seq":1,)"));
  EXPECT_THAT(watcher->ReadBody(kLong).value_or(""), HasSubstr(R"("seq":2,)"));
  first->Signal(SIGTERM);
  EXPECT_THAT(watcher->ReadBody(kLong).value_or(""), HasSubstr(R"("seq":3,"at":)"));
  ExpectOrderlyStop(*serve);
  EXPECT_EQ(
      watcher->ReadBody(kLong),
      R"({"id":"w","error":{"code":-32001,"message":"the server is stopping"},"jsonrpc":"2.0"})");
  std::string log = serve->Stderr();
  EXPECT_THAT(log, HasSubstr(") connected from 127.0.0.1:"));
  EXPECT_THAT(log, HasSubstr(") disconnected\n"));
}

// The hosts with their facts, kept in the database across a restart: gone
// until their agent returns.
TEST_F(ServeTest, TheFleetIsRememberedAcrossARestart) {
  auto serve = Serve();
  auto agent = Agent();
  ASSERT_TRUE(WaitAgents(1));
  auto c = DialUnix(Socket());
  auto hosts = [&](int id) { return Call(*c, id, "hosts.list").front(); };
  const std::string facts = R"("machine_id":"5a1e0c3d7f9b4e2a8c6d0b1f3e5a7c9d","os_id":"debian",)";
  ASSERT_TRUE(WaitUntil([&] { return hosts(1).find(facts) != std::string::npos; }, kLong, 20ms))
      << hosts(1);
  EXPECT_THAT(hosts(2), HasSubstr(R"(,"state":"connected",)"));
  agent->Signal(SIGTERM);
  ASSERT_TRUE(WaitAgents(0));
  c.reset();
  ExpectOrderlyStop(*serve);
  struct stat st {};
  ASSERT_EQ(::stat(DB().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  serve = Serve();
  c = DialUnix(Socket());
  std::string gone = hosts(3);
  EXPECT_THAT(gone, HasSubstr(R"(,"state":"gone",)"));
  EXPECT_THAT(gone, HasSubstr(R"(,"id":null,)" + facts));
  // As the operator's command prints it: one line, its keys in order.
  ChildProcess list({kServe, "-control", Socket(), "hosts", "--json"});
  EXPECT_EQ(list.Wait(kLong), 0);
  EXPECT_THAT(list.Stdout(),
              MatchesRegex(R"(\{"host":"[^"]*","state":"gone","last_seen":[0-9]+,"id":null,)"
                           R"("machine_id":"5a1e0c3d7f9b4e2a8c6d0b1f3e5a7c9d","os_id":"debian",)"
                           R"("os_version_id":"12","os_pretty_name":"[^"]*",)"
                           R"("kernel_release":"[^"]*","boot_time":1700000000,)"
                           R"("agent_version":"[^"]*"\})"
                           "\n"));
  agent = Agent();
  ASSERT_TRUE(WaitAgents(1));
  ASSERT_TRUE(WaitUntil(
      [&] { return hosts(4).find(R"("state":"connected","last_seen")") != std::string::npos; },
      kLong, 20ms));
  EXPECT_THAT(hosts(5), HasSubstr(R"(,"id":1,)" + facts));
  EXPECT_THAT(hosts(6), Not(HasSubstr("gone")));  // one host, known by its machine id
  ChildProcess forget({kServe, "-control", Socket(), "forget", "vm"});
  EXPECT_EQ(forget.Wait(kLong), 1);
  EXPECT_THAT(forget.Stderr(),
              HasSubstr("host \"vm\" is connected: only a gone host can be forgotten"));
}

TEST_F(ServeTest, ASecondServerOnAPortOrSocketInUseEndsWithOneLineAndStatus2) {
  auto serve = Serve();
  std::string taken = Socket();
  {
    ChildProcess again({kServe, "serve", "-listen", "127.0.0.1:0", "-control", taken, "-db",
                        dir.Path() + "/again.db"});
    EXPECT_EQ(again.Wait(kLong), 2);
    EXPECT_EQ(again.Stderr(),
              "opsconsole: control socket " + taken + ": in use by another server\n");
  }
  {
    std::string other = dir.Path() + "/other.sock";
    ChildProcess again({kServe, "serve", "-listen", "127.0.0.1:" + std::to_string(port), "-control",
                        other, "-db", dir.Path() + "/other.db"});
    EXPECT_EQ(again.Wait(kLong), 2);
    EXPECT_EQ(again.Stderr(), "opsconsole: listen tcp 127.0.0.1:" + std::to_string(port) +
                                  ": bind: address already in use\n");
    EXPECT_NE(::access(other.c_str(), F_OK), 0);
  }
  // The first one still serves.
  auto c = DialUnix(Socket());
  EXPECT_THAT(Call(*c, 1, "server.info").front(), HasSubstr(R"("agents":0,)"));
  ExpectOrderlyStop(*serve, SIGINT);
}

TEST_F(ServeTest, AStaleSocketIsReplaced) {
  auto serve = Serve();
  serve->Signal(SIGKILL);
  serve->Wait(kLong);
  ASSERT_EQ(::access(Socket().c_str(), F_OK), 0);  // left behind by the killed one
  auto next = Serve();
  auto c = DialUnix(Socket());
  EXPECT_THAT(Call(*c, 1, "server.info").front(), HasSubstr(R"("agents":0,)"));
  ExpectOrderlyStop(*next);
}

TEST_F(ServeTest, UnprivilegedUnderATaskLimitOf64ItHoldsManySilentConnections) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 ||
      ::access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and prlimit";
  }
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0777), 0);
  auto serve = Serve({}, {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                          "prlimit", "--nproc=64:64", "--"});
  std::vector<std::unique_ptr<Peer>> silent;
  for (int i = 0; i < 150; ++i) silent.push_back(DialLoopback(port));
  for (auto& p : silent) EXPECT_TRUE(p->ReadBody(kLong).has_value());  // each asked who it is
  auto agent = Agent();
  ASSERT_TRUE(WaitAgents(1));
  EXPECT_EQ(ThreadsOf(serve->Pid()), kServerThreads);
  auto c = DialUnix(Socket());
  std::vector<std::string> ping =
      Call(*c, 1, "agents.call", R"({"targets":{"all":true},"method":"ping"})");
  EXPECT_THAT(ping.back(), HasSubstr(R"("targeted":1,"answered":1,)"));
  ExpectOrderlyStop(*serve);
}

TEST_F(ServeTest, OutOfDescriptorsItPausesAcceptingLogsAndRecovers) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (they test memory through a "
                    "pipe), and fail when the process has none left";
  }
  auto serve = Serve({"-max-agents", "1000"}, {"prlimit", "--nofile=40:40", "--"});
  // Agents take every descriptor, one after the other: there is no
  // connection still identifying to close for the next, and accepting
  // pauses.
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 60; ++i) {
    auto p = DialLoopback(port);
    std::optional<std::string> asked;
    ASSERT_TRUE(WaitUntil(
        [&] {
          asked = p->ReadBody(0ms);
          return asked || serve->Stderr().find("accept failed ") != std::string::npos;
        },
        kLong, 5ms));
    if (!asked) break;
    p->WriteFrame(R"({"id":1,"result":{"hostname":"fake-)" + std::to_string(i) +
                  R"(","os":"linux","arch":"amd64","cpus":1},"jsonrpc":"2.0"})");
    ASSERT_TRUE(serve->WaitStderr(" (fake-" + std::to_string(i) + ") connected", kLong))
        << serve->Stderr();
    held.push_back(std::move(p));
  }
  EXPECT_TRUE(serve->WaitStderr("accept failed ", kLong));
  EXPECT_THAT(serve->Stderr(),
              HasSubstr(": too many open files (accepting paused 100ms after each)"));
  held.clear();
  auto agent = Agent();
  EXPECT_TRUE(WaitAgents(1)) << serve->Stderr();
  ExpectOrderlyStop(*serve);
}

TEST_F(ServeTest, OutOfDescriptorsTheOldestNotYetIdentifiedMakeRoomForAnAgent) {
  if (::access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  if (kSanitized) {
    GTEST_SKIP() << "the sanitizers' own checks need descriptors (they test memory through a "
                    "pipe), and fail when the process has none left";
  }
  auto serve = Serve({"-max-agents", "1000"}, {"prlimit", "--nofile=40:40", "--"});
  // Connections that never say who they are take every descriptor: the
  // oldest of them make room for those that come, and an agent gets in.
  std::vector<std::unique_ptr<Peer>> held;
  for (int i = 0; i < 60; ++i) held.push_back(DialLoopback(port));
  EXPECT_TRUE(
      serve->WaitStderr(" connections not yet identified, the oldest first: out of "
                        "descriptors",
                        kLong));
  auto agent = Agent();
  EXPECT_TRUE(WaitAgents(1)) << serve->Stderr();
  ExpectOrderlyStop(*serve);
}

// Control clients of another user, in a child process of theirs, that have
// each asked the server something (so it has taken them all in), held until
// this goes.
class HeldControlClients {
 public:
  HeldControlClients(const std::string& path, int n, uid_t uid, gid_t gid) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    const std::string request = Frame(R"({"jsonrpc":"2.0","id":1,"method":"server.info"})");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    pid = ::fork();
    if (pid == 0) {
      // Only system calls from here on.
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
      char c = 0;
      for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
        if (::write(fd, request.data(), request.size()) != ssize_t(request.size())) ::_exit(4);
        if (::read(fd, &c, 1) != 1) ::_exit(5);  // answered: it has its place
      }
      if (::write(ready[1], "r", 1) != 1) ::_exit(6);
      (void)::read(hold[0], &c, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release = hold[1];
    char c = 0;
    held = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldControlClients() {
    if (release >= 0) ::close(release);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  bool Held() const { return held; }

 private:
  pid_t pid = -1;
  int release = -1;
  bool held = false;
};

// Every place for control clients is held by another user's clients: the
// operator's command (run by root or the socket's owner) still gets in, and
// another user's command says why it does not.
TEST_F(ServeTest, AtTheLimitOfControlClientsTheOwnersCommandGetsInAndOthersAreToldWhy) {
  passwd* nobody = ::getpwnam("nobody");
  group* nogroup = ::getgrnam("nogroup");
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0 || nobody == nullptr ||
      nogroup == nullptr) {
    GTEST_SKIP() << "needs root, setpriv, the user nobody and the group nogroup";
  }
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
  auto serve = Serve({"-control-group", "nogroup"});
  HeldControlClients others(Socket(), 64, nobody->pw_uid, nogroup->gr_gid);
  ASSERT_TRUE(others.Held());
  ChildProcess owners({kServe, "-control", Socket(), "agents"});
  EXPECT_EQ(owners.Wait(kLong), 0) << owners.Stderr();
  EXPECT_EQ(owners.Stdout(), "");
  EXPECT_EQ(owners.Stderr(), "no agent is connected\n");
  ChildProcess another({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", kServe,
                        "-control", Socket(), "agents"});
  EXPECT_EQ(another.Wait(kLong), 1);
  EXPECT_EQ(another.Stderr(), "opsconsole: the server is at its limit of 64 control clients\n");
  EXPECT_TRUE(serve->WaitStderr("refused 1 control connection: the limit of 64 is reached", kLong));
  ExpectOrderlyStop(*serve);
}

}  // namespace
}  // namespace opsagent::testing
