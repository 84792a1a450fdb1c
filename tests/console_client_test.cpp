// The operator's commands as a binary against a control socket played by the
// test: exit statuses, one line on standard error, what goes on the wire,
// and a watch that SIGINT ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/testing/peer.h"
#include "pkg/testing/temp_dir.h"
#include "pkg/testing/unix_server.h"
#include "tests/console_process.h"

namespace opsagent::testing {
namespace {

using namespace std::chrono_literals;

// The bound for every wait on the console or its peer.
constexpr auto kLong = 20s;

// One agent's answer, wrapped as the agents.answer notification the server sends for it.
std::string Answer(const std::string& answer) {
  return R"({"jsonrpc":"2.0","method":"agents.answer","params":)" + answer + "}";
}
// The final response to request 1, for one targeted agent, with the given counts and none
// disconnected.
std::string Summary(int answered, int errors, int timedOut) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"targeted":1,"answered":)" +
         std::to_string(answered) + R"(,"errors":)" + std::to_string(errors) + R"(,"timed_out":)" +
         std::to_string(timedOut) + R"(,"disconnected":0}})";
}

// Each test gets its own temporary directory, so the control socket path never clashes.
class ConsoleClientTest : public ::testing::Test {
 protected:
  std::string Socket() const { return dir.Path() + "/control.sock"; }

  std::unique_ptr<ChildProcess> Console(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kConsoleBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    // TZ=UTC fixes the child's time zone.
    return std::make_unique<ChildProcess>(argv, std::vector<std::string>{"TZ=UTC"});
  }

  TempDir dir;
};

TEST_F(ConsoleClientTest, CommandsExitWithTheirStatusAndOneLine) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Replies;  // after the request
    int Status;
    std::string Out, Err;
    std::string Request;  // a part of the request sent
  };
  // Each case gives the replies that follow the request, the status and output expected, and a
  // piece the request must contain; the osinfo case expects the answer's keys in a different order
  // from the one they arrive in.
  const std::vector<Case> cases = {
      {{"ping", "1"},
       {Answer(R"({"id":1,"host":"web1","result":"pong"})"), Summary(1, 0, 0)},
       0,
       "",
       "",
       R"("targets":{"ids":[1],"hosts":[],"all":false},"method":"ping","timeout_ms":60000)"},
      {{"osinfo", "--host", "42", "--json"},
       {Answer(
            R"({"id":3,"host":"42","result":{"os":"linux","hostname":"42","cpus":1,"arch":"x"}})"),
        Summary(1, 0, 0)},
       0,
       R"({"id":3,"host":"42","result":{"hostname":"42","os":"linux","arch":"x","cpus":1}})"
       "\n"
       R"({"targeted":1,"answered":1,"errors":0,"timed_out":0,"disconnected":0})"
       "\n",
       "",
       R"("targets":{"ids":[],"hosts":["42"],"all":false},"method":"system.os_info")"},
      {{"-timeout", "300ms", "ping"},
       {Answer(R"({"id":1,"host":"fake","timed_out":true})"), Summary(0, 0, 1)},
       1,
       "",
       "opsconsole: agent 1 (fake) did not answer within 300ms\n",
       R"("timeout_ms":300)"},
      {{"scan", "--all"},
       {Answer(R"({"id":1,"host":"fake","error":{"code":-32602,"message":"params is required"}})"),
        Summary(0, 1, 0)},
       1,
       "",
       "opsconsole: agent 1 (fake) answered with error -32602: params is required\n",
       R"("method":"process.scan","params":{"rule":{"cmd_line_rules":[{"process_name":""}]}})"},
      {{"ping", "7"},
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"agent 7 (web7) is gone"}})"},
       1,
       "",
       "opsconsole: agent 7 (web7) is gone\n",
       R"("ids":[7])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.back());
    // A new server for each case, at the same socket path.
    UnixServer server(Socket());
    std::vector<std::string> args = {"-control", Socket()};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    auto console = Console(args);
    Peer peer(server.Accept(kLong));
    // The request is read before any reply is written, so the replies answer that request.
    std::string request = peer.ReadBody(kLong).value_or("");
    EXPECT_NE(request.find(c.Request), std::string::npos) << request;
    for (const std::string& r : c.Replies) peer.WriteFrame(r);
    EXPECT_EQ(console->Wait(kLong), c.Status);
    // Without a fixed expected output, only the start of a successful ping's output is checked,
    // since the line ends with the time taken.
    if (!c.Out.empty()) {
      EXPECT_EQ(console->Stdout(), c.Out);
    } else if (c.Status == 0) {
      EXPECT_EQ(console->Stdout().rfind("pong from agent 1 (web1) in ", 0), 0u);
    }
    EXPECT_EQ(console->Stderr(), c.Err);
    // The console must close its connection when it ends.
    EXPECT_TRUE(peer.WaitClosed());
  }
}

TEST_F(ConsoleClientTest, NoServerAndBadCommandLines) {
  const std::string missing = dir.Path() + "/none.sock";
  // Without a server, the console exits 3 with one line.
  auto none = Console({"-control", missing, "agents"});
  EXPECT_EQ(none->Wait(kLong), 3);
  EXPECT_EQ(none->Stderr(),
            "opsconsole: no server at " + missing + ": connect: no such file or directory\n");
  // Without a server the prompt does not open either.
  auto prompt = Console({"-control", missing});
  EXPECT_EQ(prompt->Wait(kLong), 3);
  EXPECT_EQ(prompt->Stderr(), none->Stderr());

  struct Case {
    std::vector<std::string> Args;
    std::string Line;
  };
  // Bad command lines exit 2; only the first line of standard error is compared, so any usage text
  // after it does not matter.
  const Case bad[] = {
      {{"-listen", ":7071", "agents"},
       "flag -listen belongs to the server: " + kConsoleBinary + " serve -listen ..."},
      {{"-wait", "1s", "agents"}, "flag provided but not defined: -wait"},
      {{"frob"}, "opsconsole: unknown command \"frob\"; try help"},
      {{"ping", "99999999999999999999"},
       "opsconsole: ping: agent id 99999999999999999999 is out of range (a host name of digits "
       "goes after --host)"},
  };
  for (const Case& c : bad) {
    auto console = Console(c.Args);
    EXPECT_EQ(console->Wait(kLong), 2);
    std::string err = console->Stderr();
    // With no newline, find gives npos and the whole text is compared.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.Line);
  }
}

// The options and commands a text names: every word that starts with one or
// two dashes and a letter (after a blank, "[", "|" or "("), and the commands.
struct Named {
  std::set<std::string> Flags, Commands;
};

void AddFlags(const std::string& text, std::set<std::string>* flags) {
  // Group 2 is one or two dashes, a lowercase letter, then letters and dashes, never ending in a
  // dash: "[-timeout d]" gives -timeout, "(--json|-x)" gives --json and -x, and "--foo-" gives
  // --foo.
  static const std::regex flag(R"((^|[\s\[|(])(--?[a-z](?:[a-z-]*[a-z])?))");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), flag); it != std::sregex_iterator();
       ++it) {
    flags->insert((*it)[2]);
  }
}

// What `-h` of the program and of its server name.
Named FromHelp(const std::string& help, const std::string& serveHelp) {
  Named n;
  AddFlags(help + "\n" + serveHelp, &n.Flags);
  std::istringstream lines(help);
  bool commands = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Commands", 0) == 0) commands = true;
    if (line.rfind("Exit status", 0) == 0) commands = false;
    std::smatch m;
    // The heading itself has no two-space indent, so it is never taken as a command.
    if (commands && std::regex_search(line, m, std::regex("^  ([a-z]+)"))) n.Commands.insert(m[1]);
  }
  return n;
}

// What the man page names: its text with "\-" made "-" and font changes
// dropped; the commands are the tags of the COMMANDS section.
Named FromManPage(std::string man) {
  // "\-" becomes "-" before flags are matched; otherwise roff's escaped dashes would hide every
  // flag.
  man = std::regex_replace(man, std::regex(R"(\\-)"), "-");
  man = std::regex_replace(man, std::regex(R"(\\f[BIRP])"), "");
  Named n;
  AddFlags(man, &n.Flags);
  std::istringstream lines(man);
  std::string section, previous;
  // previous is updated after the body, so it holds the line before the current one.
  for (std::string line; std::getline(lines, line); previous = line) {
    if (line.rfind(".SH ", 0) == 0) section = line.substr(4);
    if (section != "COMMANDS" || previous != ".TP") continue;
    // The first word, the macro, is dropped; a line with no blank yields npos+1, which is 0, so
    // the whole line is read.
    std::istringstream words(line.substr(line.find(' ') + 1));
    for (std::string w; words >> w;) {
      w.erase(std::remove_if(w.begin(), w.end(), [](char c) { return c == '"' || c == ','; }),
              w.end());
      if (w.empty()) continue;
      // Words are taken until one does not start with a lowercase letter: a tag like .BR quit ", "
      // exit gives quit and exit, and the quote-and-comma words are dropped as empty.
      if (!std::islower(static_cast<unsigned char>(w[0]))) break;
      n.Commands.insert(w);
    }
  }
  return n;
}

// -h, --help and -version print to standard output with status 0; every
// command's -h its usage line; and the man page names exactly the options
// and commands that -h does, so that neither can drift from the other.
TEST_F(ConsoleClientTest, HelpVersionAndTheManPageAgree) {
  auto help = Console({"-h"});
  EXPECT_EQ(help->Wait(kLong), 0);
  EXPECT_EQ(help->Stderr(), "");
  EXPECT_EQ(help->Stdout().rfind("Usage: " + kConsoleBinary + " [options]", 0), 0u);
  auto longHelp = Console({"--help"});
  EXPECT_EQ(longHelp->Wait(kLong), 0);
  EXPECT_EQ(longHelp->Stdout(), help->Stdout());

  // The version is what sits between the parentheses on the changelog's first line: "pkg (X) ..."
  // gives X.
  std::ifstream changelog(std::string(OPSAGENT_SOURCE_DIR) + "/debian/changelog");
  std::string top;
  std::getline(changelog, top);
  std::string version = top.substr(top.find('(') + 1, top.find(')') - top.find('(') - 1);
  for (const char* flag : {"-version", "--version"}) {
    auto v = Console({flag});
    EXPECT_EQ(v->Wait(kLong), 0);
    EXPECT_EQ(v->Stdout(), "opsconsole " + version + "\n");
  }

  // Both output streams of serve -h are used, since its help may be printed on either.
  Named fromHelp = FromHelp(help->Stdout(), [&] {
    auto serve = Console({"serve", "-h"});
    EXPECT_EQ(serve->Wait(kLong), 0);
    return serve->Stdout() + serve->Stderr();
  }());
  for (const std::string& command : fromHelp.Commands) {
    for (const char* flag : {"-h", "--help"}) {
      SCOPED_TRACE(command + " " + flag);
      // The socket does not exist, so a status of 0 shows that -h is answered without connecting.
      auto c = Console({"-control", dir.Path() + "/none.sock", command, flag});
      EXPECT_EQ(c->Wait(kLong), 0);
      std::string out = c->Stdout();
      EXPECT_EQ(out.rfind("Usage: opsconsole " + command, 0), 0u) << out;
      // The scan usage is two lines, and every other command's is one.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), command == "scan" ? 2 : 1) << out;
      EXPECT_EQ(c->Stderr(), "");
    }
  }
  EXPECT_EQ(fromHelp.Commands, (std::set<std::string>{"agents", "hosts", "forget", "ping", "osinfo",
                                                      "scan", "watch", "help", "quit", "exit"}));
  EXPECT_TRUE(fromHelp.Flags.count("-control") && fromHelp.Flags.count("--sockets") &&
              fromHelp.Flags.count("-tls-cert"));

  std::ifstream manFile(std::string(OPSAGENT_SOURCE_DIR) + "/debian/opsconsole.1");
  std::stringstream man;
  man << manFile.rdbuf();
  Named fromMan = FromManPage(man.str());
  // Compared as sets both ways, so a flag or command named in only one place fails.
  EXPECT_EQ(fromMan.Flags, fromHelp.Flags);
  EXPECT_EQ(fromMan.Commands, fromHelp.Commands);
}

// Watch must ask for server.info first, then make one more request, then report and wait until
// SIGINT ends it with status 0.
TEST_F(ConsoleClientTest, WatchEndsWithStatus0OnSIGINTAndTheServerSeesItGo) {
  UnixServer server(Socket());
  auto console = Console({"-control", Socket(), "watch"});
  Peer peer(server.Accept(kLong));
  EXPECT_EQ(peer.ReadBody(kLong), R"({"jsonrpc":"2.0","id":1,"method":"server.info"})");
  peer.WriteFrame(R"({"jsonrpc":"2.0","id":1,"result":{"agents":0}})");
  // Only that a second request arrives is checked, not its text.
  EXPECT_TRUE(peer.ReadBody(kLong));
  ASSERT_TRUE(console->WaitStderr("watching 0 connected agent(s); Ctrl-C stops", kLong));
  ASSERT_TRUE(WaitSignalsCaught(console->Pid(), kLong));
  console->Signal(SIGINT);
  EXPECT_EQ(console->Wait(kLong), 0);
  EXPECT_TRUE(peer.WaitClosed());
  // The watch line is all that appears, with nothing added at the interrupt.
  EXPECT_EQ(console->Stderr(), "watching 0 connected agent(s); Ctrl-C stops\n");
  EXPECT_EQ(console->Stdout(), "");
}

}  // namespace
}  // namespace opsagent::testing
