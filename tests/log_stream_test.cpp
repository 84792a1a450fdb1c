// End-to-end: a log reader that goes away leaves the agent running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/emulation.h"
#include "pkg/testing/peer.h"
#include "pkg/testing/tcp_server.h"
#include "pkg/testing/wait.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent with its standard error on a pipe whose read end the test holds
// alone, so that closing it leaves the agent's log stream without a reader.
class PipedAgent {
 public:
  explicit PipedAgent(const std::string& serverAddr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      ::execl(OPSAGENT_BINARY, OPSAGENT_BINARY, "-server", serverAddr.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    readFd = fds[0];
  }
  ~PipedAgent() {
    CloseLog();
    if (!status) {
      ::kill(pid, SIGKILL);
      Wait(10s);
    }
  }
  PipedAgent(const PipedAgent&) = delete;
  PipedAgent& operator=(const PipedAgent&) = delete;

  // Reads the log until it holds `text`; false when it does not in time.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (log.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{readFd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(readFd, buf, sizeof buf);
      if (n <= 0) return false;
      log.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void CloseLog() {
    if (readFd >= 0) ::close(readFd);
    readFd = -1;
  }
  void Signal(int sig) { ::kill(pid, sig); }
  // The exit status, or -(signal number); nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    auto ended = [&] {
      int st = 0;
      if (!status && ::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      }
      return status.has_value();
    };
    WaitUntil(ended, timeout, 5ms);
    return status;
  }
  const std::string& Log() const { return log; }

 private:
  pid_t pid = -1;
  int readFd = -1;
  std::string log;
  std::optional<int> status;
};

TEST(AgentLogStreamTest, ABrokenLogStreamIsDroppedAndTheAgentCarriesOn) {
  OPSAGENT_SKIP_IF_EMULATED("it execs the agent binary itself, without the emulator in front");
  TcpServer server;
  PipedAgent agent(server.Addr());
  auto first = std::make_unique<Peer>(server.Accept(10s));
  ASSERT_TRUE(first->Ok());
  ASSERT_TRUE(agent.ReadUntil("Connected to server\n", 10s)) << agent.Log();

  // From here on every log line meets a pipe without a reader: the loss of
  // the connection, the redial, the ping and the shutdown all log.
  agent.CloseLog();
  first.reset();
  Peer second(server.Accept(10s));
  ASSERT_TRUE(second.Ok()) << "no redial after the log stream broke; the agent's status: "
                           << agent.Wait(1s).value_or(INT_MIN) << " (-13: SIGPIPE)";
  second.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(second.ReadBody(10s).value_or(""), R"({"id":1,"result":"pong","jsonrpc":"2.0"})");
  // Every line so far met the broken pipe before the answer left ("Received
  // ping from server" on the thread that answers), and the exit status below
  // tells a death by SIGPIPE from a shutdown.
  EXPECT_EQ(agent.Wait(0ms), std::nullopt) << "the agent ended on its own";

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(5s), 0);
}

// Started with its standard error closed, the agent must not let a socket
// take number 2: its log lines would then reach the server inside the stream.
TEST(AgentLogStreamTest, AClosedStandardErrorNeverCarriesTheLogOntoTheWire) {
  OPSAGENT_SKIP_IF_EMULATED(
      "it execs the agent binary itself, and the emulator would take descriptor 2 first");
  TcpServer server;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Standard error alone closed (2>&-): the first free number is 2.
    ::close(STDERR_FILENO);
    ::execl(OPSAGENT_BINARY, OPSAGENT_BINARY, "-server", server.Addr().c_str(), nullptr);
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  Peer peer(server.Accept(10s));
  ASSERT_TRUE(peer.Ok());
  peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  // The first bytes are the answer's header, not "Connected to server".
  EXPECT_EQ(peer.ReadFrame(10s).value_or(""),
            "Content-Length: 40\r\n\r\n"
            R"({"id":1,"result":"pong","jsonrpc":"2.0"})");
  ASSERT_TRUE(WaitSignalsCaught(pid, 10s));
  ::kill(pid, SIGTERM);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace opsagent::testing
