/*
 * Checks how the console splits command lines into words with SplitWords and parses them with
 * ParseCommand. Each test compares one part of the parsed command with what the case expects,
 * either as JSON or as fields. The tables cover scan's process rules and the request params they
 * become, agent targets by id, by host and by --all-agents, which targets name several agents,
 * scan's server-side filters, hosts and forget, and the one-line message each bad line gets. The
 * helpers report a split or parse error without stopping the test, so a failing case still shows
 * what it produced.
 */
#include "cli/console/command.h"

#include <gtest/gtest.h>

#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"

namespace opsagent::console {
namespace {

// Split errors are reported with EXPECT, not ASSERT, so the caller still gets the words (possibly
// none) and the case goes on to compare its output.
std::vector<std::string> Words(const std::string& line) {
  auto [w, err] = SplitWords(line);
  EXPECT_FALSE(err) << err.Message();
  return w;
}

// The scan params a command line sends.
std::string ScanParams(const std::string& line) {
  auto [c, err] = ParseCommand(Words(line));
  EXPECT_FALSE(err) << line << ": " << err.Message();
  // Only the process rule goes into the request; targets such as web1 in the last case leave no
  // trace in the params.
  protocol::ScanRequest req;
  req.Rule = c.Rule;
  return json::Marshal(req).Value;
}

TEST(CommandTest, ScanRulesAndTheParamsTheyMake) {
  struct Case {
    std::string Line, Params;
  };
  // A --name or --arg fills its field on the current rule while that field is empty, else it
  // starts a new rule: --arg x --name a --arg y gives {a,x} then {"",y}. process_name is always
  // written, arg_keyword only when set, and --all (also -all) adds a rule with an empty name. The
  // last line is C++-escaped shell quoting: the word after --arg is --x "y".
  const Case cases[] = {
      {"scan --pid 1 --pid 42", R"({"rule":{"pids":[1,42]}})"},
      {"scan --name nginx", R"({"rule":{"cmd_line_rules":[{"process_name":"nginx"}]}})"},
      {"scan --arg=--port",
       R"({"rule":{"cmd_line_rules":[{"process_name":"","arg_keyword":"--port"}]}})"},
      {"scan --name a --arg x --name b",
       R"({"rule":{"cmd_line_rules":[{"process_name":"a","arg_keyword":"x"},{"process_name":"b"}]}})"},
      {"scan --arg x --name a --arg y",
       R"({"rule":{"cmd_line_rules":[{"process_name":"a","arg_keyword":"x"},{"process_name":"","arg_keyword":"y"}]}})"},
      {"scan --all", R"({"rule":{"cmd_line_rules":[{"process_name":""}]}})"},
      {"scan -all --name x",
       R"({"rule":{"cmd_line_rules":[{"process_name":""},{"process_name":"x"}]}})"},
      {"scan web1 --pid 7 --name 'a b' --arg \"--x \\\"y\\\"\"",
       R"({"rule":{"pids":[7],"cmd_line_rules":[{"process_name":"a b","arg_keyword":"--x \"y\""}]}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScanParams(c.Line), c.Params) << c.Line;
}

TEST(CommandTest, TargetsAndFlags) {
  auto [c, err] = ParseCommand(Words("scan web1 --all --sockets"));
  ASSERT_FALSE(err);
  EXPECT_EQ(c.Kind, CommandKind::kScan);
  // In scan, --all is a process rule and not all agents, so "all" stays false here.
  EXPECT_EQ(control::ToJSON(c.Targets), R"({"ids":[],"hosts":["web1"],"all":false})");
  EXPECT_TRUE(c.Sockets);
  auto [p, perr] = ParseCommand(Words("ping 2 --json"));
  ASSERT_FALSE(perr);
  EXPECT_EQ(p.Kind, CommandKind::kPing);
  EXPECT_TRUE(p.JSON);

  // An all-digit word is an id and nothing else; a host name of digits is
  // reached with --host.
  struct Case {
    std::string Line, Targets;
  };
  // Positional ids come before --id ones, in the order given, and 007 becomes 7. In the scan case
  // --pid feeds the rule, not the targets. Only --all-agents sets all; scan's --all beside it
  // changes nothing in the targets.
  const Case cases[] = {
      {"ping", R"({"ids":[],"hosts":[],"all":false})"},
      {"ping 2", R"({"ids":[2],"hosts":[],"all":false})"},
      {"ping 007", R"({"ids":[7],"hosts":[],"all":false})"},
      {"ping 2x", R"({"ids":[],"hosts":["2x"],"all":false})"},
      {"ping web-*", R"({"ids":[],"hosts":["web-*"],"all":false})"},
      {"ping --host 1234", R"({"ids":[],"hosts":["1234"],"all":false})"},
      {"osinfo 3 --host=1234 --host db", R"({"ids":[3],"hosts":["1234","db"],"all":false})"},
      {"scan --host 9 --pid 1", R"({"ids":[],"hosts":["9"],"all":false})"},
      {"ping --id 4 --id=12 --host 'db?'", R"({"ids":[4,12],"hosts":["db?"],"all":false})"},
      {"ping 3 --id 4", R"({"ids":[3,4],"hosts":[],"all":false})"},
      {"osinfo --all-agents", R"({"ids":[],"hosts":[],"all":true})"},
      {"scan --all-agents --host x --all", R"({"ids":[],"hosts":["x"],"all":true})"},
  };
  for (const Case& tc : cases) {
    auto [cmd, cerr] = ParseCommand(Words(tc.Line));
    ASSERT_FALSE(cerr) << tc.Line << ": " << cerr.Message();
    EXPECT_EQ(control::ToJSON(cmd.Targets), tc.Targets) << tc.Line;
  }
}

TEST(CommandTest, SeveralAgentsAreNamedByEveryoneAGlobOrMoreThanOneName) {
  struct Case {
    std::string Line;
    bool Several;
  };
  // No target, a single id or a single plain host name names at most one agent. A * or ? in a
  // name, two names of either kind, or --all-agents names several, even with an id beside it.
  const Case cases[] = {
      {"ping", false},
      {"ping 3", false},
      {"ping web1", false},
      {"ping --host web1", false},
      {"ping --id 2", false},
      {"ping web-*", true},
      {"ping --host 'db?'", true},
      {"ping 1 --id 2", true},
      {"ping --host a --host b", true},
      {"ping --all-agents", true},
      {"ping 3 --all-agents", true},
  };
  for (const Case& tc : cases) {
    auto [cmd, err] = ParseCommand(Words(tc.Line));
    ASSERT_FALSE(err) << tc.Line << ": " << err.Message();
    EXPECT_EQ(NamesSeveral(cmd.Targets), tc.Several) << tc.Line;
  }
}

TEST(CommandTest, ScanFiltersGoToTheServer) {
  auto [c, err] =
      ParseCommand(Words("scan --all-agents --all --listening 5432 --remote 10.0.0.1:80"));
  ASSERT_FALSE(err) << err.Message();
  // Filters are written only when given, so a scan without them sends an empty object.
  EXPECT_EQ(control::ToJSON(c.Filter), R"({"listening":5432,"remote":"10.0.0.1:80"})");
  auto [plain, perr] = ParseCommand(Words("scan --all"));
  ASSERT_FALSE(perr);
  EXPECT_EQ(control::ToJSON(plain.Filter), "{}");
}

TEST(CommandTest, HostsTakeAStateAndForgetTakesHosts) {
  const struct {
    std::string Line;
    CommandKind Kind;
    std::string State;
    std::vector<std::string> Names;
    bool JSON;
  } cases[] = {
      {"hosts", CommandKind::kHosts, "", {}, false},
      {"hosts --state gone --json", CommandKind::kHosts, "gone", {}, true},
      {"hosts --state=stale", CommandKind::kHosts, "stale", {}, false},
      {"forget web5", CommandKind::kForget, "", {"web5"}, false},
      {"forget web5 db-2 17", CommandKind::kForget, "", {"web5", "db-2", "17"}, false},
  };
  for (const auto& c : cases) {
    auto [cmd, err] = ParseCommand(Words(c.Line));
    ASSERT_FALSE(err) << c.Line << ": " << err.Message();
    EXPECT_EQ(cmd.Kind, c.Kind) << c.Line;
    EXPECT_EQ(cmd.State, c.State) << c.Line;
    EXPECT_EQ(cmd.Names, c.Names) << c.Line;
    EXPECT_EQ(cmd.JSON, c.JSON) << c.Line;
  }
}

TEST(CommandTest, MistakesGiveOneLineThatNamesThem) {
  struct Case {
    std::string Line, Message;
  };
  // Every message except the unknown command's starts with the command name. 2147483648 is one
  // past the largest 32-bit signed value, so it is refused as a pid, while 0 and non-digits are
  // refused as agent ids. Scan takes a single target word, so b is the unexpected one. An option
  // given "=" with nothing after it gets its own wording, unlike one with no value at all.
  const Case cases[] = {
      {"frob", "unknown command \"frob\"; try help"},
      {"scan", "scan: say which processes: --pid N, --name TEXT, --arg TEXT or --all"},
      {"scan --pid", "scan: option --pid needs a value"},
      {"scan --pid x1", "scan: invalid --pid \"x1\": not a process id"},
      {"scan --pid 2147483648", "scan: invalid --pid \"2147483648\": not a process id"},
      {"scan --all --sockets --json", "scan: --sockets and --json exclude each other"},
      {"scan a b --all", "scan: unexpected argument \"b\""},
      {"ping --name x", "ping: unknown option --name"},
      {"agents web1", "agents: unexpected argument \"web1\""},
      {"watch --json=1", "watch: unknown option --json"},
      {"ping --json=yes", "ping: option --json takes no value"},
      {"ping 99999999999999999999",
       "ping: agent id 99999999999999999999 is out of range (a host name of digits goes after "
       "--host)"},
      {"ping ''", "ping: the agent's name is empty"},
      {"ping --host", "ping: option --host needs a value"},
      {"ping --host=", "ping: --host needs a host name"},
      {"agents --host a", "agents: unknown option --host"},
      {"ping --id", "ping: option --id needs a value"},
      {"ping --id 0", "ping: invalid --id \"0\": not an agent id"},
      {"ping --id web1", "ping: invalid --id \"web1\": not an agent id"},
      {"ping --all-agents=1", "ping: option --all-agents takes no value"},
      {"agents --all-agents", "agents: unknown option --all-agents"},
      {"scan --all --listening 65536", "scan: invalid --listening \"65536\": not a port"},
      {"scan --all --listening http", "scan: invalid --listening \"http\": not a port"},
      {"scan --all --remote=", "scan: --remote needs an address"},
      {"ping --listening 80", "ping: unknown option --listening"},
      {"hosts --state", "hosts: option --state needs a value"},
      {"hosts --state=up", "hosts: invalid --state \"up\": one of connected, stale and gone"},
      {"hosts web1", "hosts: unexpected argument \"web1\""},
      {"forget", "forget: say which hosts: forget HOST..."},
      {"forget --json web1", "forget: unknown option --json"},
  };
  for (const Case& c : cases) {
    auto [cmd, err] = ParseCommand(Words(c.Line));
    EXPECT_EQ(err.Message(), c.Message) << c.Line;
  }
  // Quoting errors come from SplitWords before any command is parsed, so they carry no command
  // name.
  EXPECT_EQ(SplitWords("scan --name 'open").Err.Message(), "unterminated ' quote");
}

}  // namespace
}  // namespace opsagent::console
