/*
 * Parses console commands: SplitWords turns a typed line into words, and ParseCommand checks them
 * against a table of command shapes, each giving the command's kind, whether it takes a positional
 * agent and the options it allows, then fills a Command through ApplyOption. Scan rules are built
 * across several options by tracking, per rule, whether --name and --arg are already set. The same
 * table answers completion and usage queries, and the help texts are fixed strings.
 */
#include "cli/console/command.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>

#include "cli/console/text.h"

namespace opsagent::console {
namespace {

struct Shape {
  CommandKind Kind;
  bool TakesAgent;
  std::vector<std::string> Options;  // with two dashes
};

// std::less<> lets lookups take a string_view without building a string; "exit" is a second name
// for quit.
const std::map<std::string, Shape, std::less<>>& Shapes() {
  static const std::map<std::string, Shape, std::less<>> shapes = {
      {"agents", {CommandKind::kAgents, false, {"--json"}}},
      {"hosts", {CommandKind::kHosts, false, {"--state", "--json"}}},
      {"forget", {CommandKind::kForget, false, {}}},
      {"ping", {CommandKind::kPing, true, {"--id", "--host", "--all-agents", "--json"}}},
      {"osinfo", {CommandKind::kOSInfo, true, {"--id", "--host", "--all-agents", "--json"}}},
      {"scan",
       {CommandKind::kScan,
        true,
        {"--id", "--host", "--all-agents", "--pid", "--name", "--arg", "--all", "--listening",
         "--remote", "--sockets", "--json"}}},
      {"watch", {CommandKind::kWatch, false, {}}},
      {"help", {CommandKind::kHelp, false, {}}},
      {"quit", {CommandKind::kQuit, false, {}}},
      {"exit", {CommandKind::kQuit, false, {}}},
  };
  return shapes;
}

// Messages take the form "COMMAND: why", so every parse error names its command.
Error Fail(std::string_view command, const std::string& why) {
  return Error::New(std::string(command) + ": " + why);
}

// A number of digits from 1 to `max`; nullopt for anything else.
std::optional<int64_t> Number(std::string_view s, int64_t max) {
  int64_t n = 0;
  // At most 18 digits keeps n below 10^18, so the sum cannot overflow int64; "" fails here, a sign
  // or blank fails on the digit check, and "0" fails the range check.
  if (s.empty() || s.size() > 18) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > max) return std::nullopt;
  return n;
}

Result<int32_t> ParsePID(std::string_view s) {
  std::optional<int64_t> n = Number(s, INT32_MAX);
  if (!n) return {0, Error::New("invalid --pid \"" + Printable(s) + "\": not a process id")};
  return {static_cast<int32_t>(*n), Error()};
}

// Adds --name or --arg to the rules: into the last rule unless it already
// has that one, else into a new rule.
void AddRuleText(protocol::ScanRule& rule, std::vector<bool>& hasName, std::vector<bool>& hasArg,
                 bool isName, const std::string& value) {
  std::vector<bool>& has = isName ? hasName : hasArg;
  // hasName and hasArg stay as long as rule.Processes. Example: --name a --arg b --name c gives
  // two rules, name a with arg b, then name c, because the third option finds the last rule's name
  // set.
  if (rule.Processes.empty() || has.back()) {
    rule.Processes.emplace_back();
    hasName.push_back(false);
    hasArg.push_back(false);
  }
  (isName ? rule.Processes.back().ProcessName : rule.Processes.back().ArgKeyword) = value;
  (isName ? hasName : hasArg).back() = true;
}

// The positional target: an all-digit word is an agent id and nothing else.
Error AddTarget(control::TargetSet& t, const std::string& word) {
  if (word.empty()) return Error::New("the agent's name is empty");
  int64_t id = 0;
  for (char ch : word) {
    // Any non-digit makes the whole word a host name or glob, so "web1" is a host and "12" an id.
    if (ch < '0' || ch > '9') {
      t.Hosts.push_back(word);
      return Error();
    }
    // Before multiplying, checks that id*10 plus the digit stays within INT64_MAX, so a 20-digit
    // word fails here instead of wrapping.
    if (id > (INT64_MAX - (ch - '0')) / 10) {
      return Error::New("agent id " + word +
                        " is out of range (a host name of digits goes after --host)");
    }
    id = id * 10 + (ch - '0');
  }
  t.IDs.push_back(id);
  return Error();
}

// Applies one option with its value (if it takes one).
Error ApplyOption(Command& c, std::string_view opt, const std::string& value,
                  std::vector<bool>& hasName, std::vector<bool>& hasArg) {
  if (opt == "--host") {
    if (value.empty()) return Error::New("--host needs a host name");
    c.Targets.Hosts.push_back(value);
  } else if (opt == "--id") {
    // --id accepts 1 up to INT64_MAX / 10 only; 0 or a non-number is rejected.
    std::optional<int64_t> id = Number(value, INT64_MAX / 10);
    if (!id) return Error::New("invalid --id \"" + Printable(value) + "\": not an agent id");
    c.Targets.IDs.push_back(*id);
  } else if (opt == "--all-agents") {
    c.Targets.All = true;
  } else if (opt == "--listening") {
    // Ports 1 to 65535; 0 is rejected by Number.
    std::optional<int64_t> port = Number(value, 65535);
    if (!port) return Error::New("invalid --listening \"" + Printable(value) + "\": not a port");
    c.Filter.ListeningPort = static_cast<uint32_t>(*port);
  } else if (opt == "--remote") {
    if (value.empty()) return Error::New("--remote needs an address");
    c.Filter.Remote = value;
  } else if (opt == "--state") {
    // Only these three words are accepted; an empty State elsewhere means every host.
    if (value != "connected" && value != "stale" && value != "gone") {
      return Error::New("invalid --state \"" + Printable(value) +
                        "\": one of connected, stale and gone");
    }
    c.State = value;
  } else if (opt == "--json") {
    c.JSON = true;
  } else if (opt == "--sockets") {
    c.Sockets = true;
  } else if (opt == "--all") {
    // --all pushes an empty rule marked as having both a name and an arg, so a following --name or
    // --arg starts a new rule instead of narrowing it.
    c.Rule.Processes.emplace_back();
    hasName.push_back(true);
    hasArg.push_back(true);
  } else if (opt == "--pid") {
    auto [pid, err] = ParsePID(value);
    if (err) return err;
    c.Rule.PIDs.push_back(pid);
  } else {
    // Only --name and --arg reach here, since ParseCommand admits only the options in the
    // command's table and every other one is handled above.
    AddRuleText(c.Rule, hasName, hasArg, opt == "--name", value);
  }
  return Error();
}

}  // namespace

Result<Command> ParseCommand(const std::vector<std::string>& words) {
  if (words.empty()) return {Command(), Error::New("no command given")};
  const std::string& name = words[0];
  auto it = Shapes().find(name);
  if (it == Shapes().end()) {
    return {Command(), Error::New("unknown command \"" + Printable(name) + "\"; try help")};
  }
  const Shape& shape = it->second;
  Command c;
  c.Kind = shape.Kind;
  std::vector<bool> hasName, hasArg;
  bool positional = false;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string word = words[i];
    // A help word anywhere returns help for this command at once, dropping the rest, unless an
    // earlier word failed first; a word taken as an option's value is never seen here.
    if (word == "-h" || word == "--help" || word == "-help") {
      Command help;
      help.Kind = CommandKind::kHelp;
      help.HelpFor = name;
      return {std::move(help), Error()};
    }
    // A lone "-" is positional; "-json" with one dash is read as "--json".
    if (word.size() > 1 && word[0] == '-') {
      std::string opt = word[1] == '-' ? word : "-" + word;
      std::string value;
      bool inlineValue = false;
      // "--name=foo" splits into the option and an inline value, which may be empty.
      if (size_t eq = opt.find('='); eq != std::string::npos) {
        value = opt.substr(eq + 1);
        opt.resize(eq);
        inlineValue = true;
      }
      bool known = false;
      for (const std::string& o : shape.Options) known = known || o == opt;
      if (!known) return {Command(), Fail(name, "unknown option " + Printable(opt))};
      if (OptionTakesValue(opt) && !inlineValue) {
        // A value option takes the next word even when it starts with a dash.
        if (++i == words.size()) return {Command(), Fail(name, "option " + opt + " needs a value")};
        value = words[i];
      } else if (!OptionTakesValue(opt) && inlineValue) {
        return {Command(), Fail(name, "option " + opt + " takes no value")};
      }
      if (Error err = ApplyOption(c, opt, value, hasName, hasArg))
        return {Command(), Fail(name, err.Message())};
      continue;
    }
    // forget takes every non-option word as a host name or machine id.
    if (c.Kind == CommandKind::kForget) {
      c.Names.push_back(word);
      continue;
    }
    // At most one positional, and only for commands that take an agent.
    if (!shape.TakesAgent || positional) {
      return {Command(), Fail(name, "unexpected argument \"" + Printable(word) + "\"")};
    }
    positional = true;
    if (Error err = AddTarget(c.Targets, word)) return {Command(), Fail(name, err.Message())};
  }
  if (c.Kind == CommandKind::kForget && c.Names.empty()) {
    return {Command(), Fail(name, "say which hosts: forget HOST...")};
  }
  if (c.Kind == CommandKind::kScan) {
    // A scan must select something, by PID or by at least one rule.
    if (c.Rule.PIDs.empty() && c.Rule.Processes.empty()) {
      return {Command(),
              Fail(name, "say which processes: --pid N, --name TEXT, --arg TEXT or --all")};
    }
    if (c.JSON && c.Sockets)
      return {Command(), Fail(name, "--sockets and --json exclude each other")};
  }
  return {std::move(c), Error()};
}

Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // quote holds the open quote character, 0 outside quotes.
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (quote != 0) {
      if (ch == quote) {
        quote = 0;
      } else if (ch == '\\' && quote == '"' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(ch);
      }
    } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      // A run of blanks ends at most one word, so several blanks in a row produce no empty words.
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      inWord = true;
      // A quote opens mid-word too, so ab"c d" is the one word abc d, and a bare "" is an empty
      // word because inWord is set.
      if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '\\' && i + 1 < line.size()) {
        word.push_back(line[++i]);
      } else {
        word.push_back(ch);
      }
    }
  }
  if (quote != 0) return {{}, Error::New(std::string("unterminated ") + quote + " quote")};
  if (inWord) words.push_back(std::move(word));
  return {std::move(words), Error()};
}

const std::vector<std::string>& CommandNames() {
  // Built once from the map, so the names come sorted, with both "exit" and "quit".
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, shape] : Shapes()) out.push_back(name);
    return out;
  }();
  return names;
}

const std::vector<std::string>& OptionNames(std::string_view command) {
  // An unknown command gets this empty list.
  static const std::vector<std::string> none;
  auto it = Shapes().find(command);
  return it == Shapes().end() ? none : it->second.Options;
}

bool TakesAgent(std::string_view command) {
  auto it = Shapes().find(command);
  return it != Shapes().end() && it->second.TakesAgent;
}

bool OptionTakesValue(std::string_view option) {
  return option == "--pid" || option == "--name" || option == "--arg" || option == "--host" ||
         option == "--id" || option == "--listening" || option == "--remote" || option == "--state";
}

bool NamesSeveral(const control::TargetSet& t) {
  // --all-agents or more than one id or host counts as several; so does a single host holding * or
  // ?, which is a glob.
  if (t.All || t.IDs.size() + t.Hosts.size() > 1) return true;
  return std::any_of(t.Hosts.begin(), t.Hosts.end(), [](const std::string& h) {
    return h.find_first_of("*?") != std::string::npos;
  });
}

std::string CommandUsages(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> usages[] = {
      {"agents", "agents [--json]"},
      {"hosts", "hosts [--state connected|stale|gone] [--json]"},
      {"forget", "forget HOST..."},
      {"ping", "ping [AGENTS] [--id N] [--host PATTERN] [--all-agents] [--json]"},
      {"osinfo", "osinfo [AGENTS] [--id N] [--host PATTERN] [--all-agents] [--json]"},
      {"scan",
       "scan [AGENTS] [--id N] [--host PATTERN] [--all-agents] [--pid N] [--name TEXT]\n"
       "       [--arg TEXT] [--all] [--listening PORT] [--remote ADDR[:PORT]] [--sockets | "
       "--json]"},
      {"watch", "watch"},
      {"help", "help"},
      {"quit", "quit"},
      {"exit", "exit"},
  };
  std::string out;
  for (const auto& [command, usage] : usages) {
    // An unknown name matches no entry and yields "".
    if (name.empty() || name == command) out += "  " + std::string(usage) + "\n";
  }
  return out;
}

std::string HelpText() {
  return R"(Commands (AGENTS is an agent's id, or its host name or a glob such as web-*, any
letter case, and any of --id N, --host PATTERN (both repeatable) and --all-agents;
it may be left out while exactly one agent is connected):
  agents [--json]                 the connected agents (STATE stale: nothing came
                                  from it for 15s)
  hosts [--state S] [--json]      every host known, connected, stale or gone (S)
  forget HOST...                  forget hosts that are gone
  ping [AGENTS] [--json]          ask agents for "pong"
  osinfo [AGENTS] [--json]        their host name, OS, architecture and CPUs
  scan [AGENTS] SELECTION [FILTER] [--sockets | --json]
                                  processes as a table, or their sockets
      --pid N                     the process N (repeatable)
      --name TEXT [--arg TEXT]    processes whose name holds TEXT (any letter case)
                                  and whose command line holds the --arg TEXT;
                                  repeating --name or --arg starts another rule
      --all                       every process
      --listening PORT            only those with a socket listening on PORT
      --remote ADDR[:PORT]        only those with a connection to that peer
  watch                           connections, disconnections and heartbeats as they
                                  happen, until Ctrl-C
  help                            this text
  quit                            leave (Ctrl-D too)
A word of digits is an agent id; a host name of digits goes after --host NAME.
Asked of several agents, a command shows every answer as it comes, with the
agent's HOST first, and then how many answered, failed, timed out or went away.
--json prints one line per agent asked, its result or failure as JSON with its
id and host, then the summary (for one agent as for many). Ctrl-C stops the
command that runs.
)";
}

}  // namespace opsagent::console
