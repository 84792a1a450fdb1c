// opsconsole's interactive mode in a real terminal: tmux runs it, the test
// types with send-keys and reads the screen with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/wait.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

// Runs `argv` and returns its standard output.
std::string Output(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A tmux server of the test's own (its socket in a fresh folder) with one
// window running the shell command `command`; the pane stays when it ends.
class Tmux {
 public:
  Tmux(const std::string& command, int width, int height) {
    char pattern[] = "/tmp/opsconsole-tmux-XXXXXX";
    dir = ::mkdtemp(pattern);
    socket = dir + "/socket";
    Run({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
         command, ";", "set-option", "-t", "t", "remain-on-exit", "on"});
  }
  ~Tmux() {
    Run({"kill-server"});
    std::filesystem::remove_all(dir);
  }

  std::string Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-S", socket, "-f", "/dev/null"});
    return Output(args);
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", "t"};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // The screen's lines without trailing blanks, wrapped lines joined, without
  // the empty ones at the end.
  std::vector<std::string> Screen() {
    std::istringstream in(Run({"capture-pane", "-p", "-J", "-t", "t"}));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // Joined lines keep their trailing blanks.
      while (!line.empty() && line.back() == ' ') line.pop_back();
      lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Waits until the last line of the screen is `last` (any, when empty) and,
  // when given, the screen holds the line `holds` `times` times; returns
  // the screen.
  std::vector<std::string> WaitLastLine(const std::string& last, const std::string& holds = "",
                                        long times = 1) {
    std::vector<std::string> screen;
    // Each look runs tmux: once every 20 ms is enough.
    WaitUntil(
        [&] {
          screen = Screen();
          return !screen.empty() && (last.empty() || screen.back() == last) &&
                 (holds.empty() || std::count(screen.begin(), screen.end(), holds) == times);
        },
        20s, 20ms);
    return screen;
  }

 private:
  std::string dir, socket;
};

// The lines after the last one that equals `line`, that one included.
std::vector<std::string> From(const std::vector<std::string>& screen, const std::string& line) {
  for (size_t i = screen.size(); i-- > 0;) {
    if (screen[i] == line)
      return std::vector<std::string>(screen.begin() + static_cast<long>(i), screen.end());
  }
  return {};
}

TEST(ConsoleTerminalTest, PromptTableHistoryCompletionNoticesCtrlCAndCtrlD) {
  ASSERT_NE(Output({"sh", "-c", "command -v tmux"}), "")
      << "tmux is not installed (scripts/install-deps.sh --all installs it)";
  char host[256] = "";
  ::gethostname(host, sizeof host);
  const std::string hostname = host;
  ConsoleServer server;
  AgentProcess agent({kAgentBinary, "-server", server.Listen()}, FixtureEnv());
  ASSERT_TRUE(server.WaitAgents(1));
  // The shell says how the console ended. It ignores the Ctrl-C that the
  // line editor passes on to the process group.
  Tmux tmux("trap '' INT; env TZ=UTC " + kConsoleBinary + " -control " + server.Socket() +
                "; echo \"exit status $?\"",
            60, 40);

  std::vector<std::string> screen = tmux.WaitLastLine("opsconsole>");
  ASSERT_EQ(screen.size(), 2u) << ::testing::PrintToString(screen);
  EXPECT_TRUE(std::regex_match(
      screen[0],
      std::regex("opsconsole: server [^ ]+ at " + server.Socket() + ", agents dial " +
                 server.Listen() + "; 1 agent connected\\. \"help\" lists the commands")))
      << screen[0];

  // A command and its table, narrowed to the 60 columns of the terminal.
  tmux.Keys({"scan --all", "Enter"});
  const std::vector<std::string> table = {
      "opsconsole> scan --all", "PID  NAME  CPU%  MEM%  STATUS   STARTED              SOCKETS",
      "  1  init   0.0   0.0  sleep    2023/11/14 22:13:25        0",
      " 42  web…   0.0   3.4  running  2023/11/14 22:13:30        2", "opsconsole>"};
  EXPECT_EQ(From(tmux.WaitLastLine("opsconsole>", table[3]), "opsconsole> scan --all"), table);

  // History: Up recalls the command, Enter runs it again.
  tmux.Keys({"Up"});
  tmux.WaitLastLine("opsconsole> scan --all");
  tmux.Keys({"Enter"});
  screen = tmux.WaitLastLine("opsconsole>", table[3], 2);
  EXPECT_EQ(From(screen, "opsconsole> scan --all"), table);
  EXPECT_EQ(std::count(screen.begin(), screen.end(), table[3]), 2);

  // Completion of a command, then of an agent's host name (from the server).
  ASSERT_EQ(tmux.Screen().back(), "opsconsole>");
  tmux.Keys({"os", "Tab"});
  EXPECT_EQ(tmux.WaitLastLine("opsconsole> osinfo").back(), "opsconsole> osinfo");
  tmux.Keys({hostname.substr(0, 1), "Tab"});
  EXPECT_EQ(tmux.WaitLastLine("opsconsole> osinfo " + hostname).back(),
            "opsconsole> osinfo " + hostname);
  tmux.Keys({"Enter"});
  screen = From(tmux.WaitLastLine("opsconsole>", "hostname  " + hostname),
                "opsconsole> osinfo " + hostname);
  ASSERT_EQ(screen.size(), 6u) << ::testing::PrintToString(screen);
  EXPECT_EQ(screen[1], "hostname  " + hostname);
  EXPECT_EQ(screen[2], "os        linux");

  // Ctrl-C drops the line being typed (it stays on the screen, not run); a
  // mistake gets one line.
  tmux.Keys({"scan --na"});
  tmux.WaitLastLine("opsconsole> scan --na");
  tmux.Keys({"C-c"});
  tmux.WaitLastLine("opsconsole>");
  const std::string mistake =
      "error: scan: say which processes: --pid N, --name TEXT, --arg TEXT or --all";
  tmux.Keys({"scan 9", "Enter"});
  screen = tmux.WaitLastLine("opsconsole>", mistake);
  ASSERT_GE(screen.size(), 4u);
  EXPECT_EQ(screen[screen.size() - 4], "opsconsole> scan --na");
  EXPECT_EQ(screen[screen.size() - 3], "opsconsole> scan 9");
  EXPECT_EQ(screen[screen.size() - 2], mistake);

  // Ctrl-C ends a command that runs, at once.
  tmux.Keys({"watch", "Enter"});
  tmux.WaitLastLine("watching 1 connected agent(s); Ctrl-C stops");
  tmux.Keys({"C-c"});
  screen = tmux.WaitLastLine("opsconsole>");
  EXPECT_EQ(screen.back(), "opsconsole>");

  // An agent that connects meanwhile is told before the next prompt.
  AgentProcess second({kAgentBinary, "-server", server.Listen()}, FixtureEnv());
  ASSERT_TRUE(server.WaitAgents(2));
  // The notice comes with the first prompt after the server has told the
  // console's event thread; Enter asks for a new prompt until it shows.
  auto told = [&] {
    for (const std::string& l : tmux.Screen()) {
      if (l.find(" agent 2 (" + hostname + ") connected from 127.0.0.1:") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!told() && std::chrono::steady_clock::now() < deadline) {
    tmux.Keys({"Enter"});
    WaitUntil(told, 500ms, 20ms);
  }
  EXPECT_TRUE(told()) << ::testing::PrintToString(tmux.Screen());

  // Ctrl-D leaves with status 0.
  tmux.Keys({"C-d"});
  screen = tmux.WaitLastLine("", "exit status 0");
  EXPECT_EQ(std::count(screen.begin(), screen.end(), "exit status 0"), 1)
      << ::testing::PrintToString(screen);
}

}  // namespace
}  // namespace opsagent::testing
