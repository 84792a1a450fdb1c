// The console's commands, as typed at the prompt or given on the command
// line after the options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/control/control.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"

namespace opsagent::console {

enum class CommandKind { kAgents, kHosts, kForget, kPing, kOSInfo, kScan, kWatch, kHelp, kQuit };

struct Command {
  CommandKind Kind = CommandKind::kHelp;
  // The agents asked: the positional word (all digits: an id and nothing
  // else; otherwise a host name or glob), every --id N and --host PATTERN,
  // and --all-agents. Empty for the only agent connected.
  control::TargetSet Targets;
  // For scan: --listening PORT and --remote ADDR[:PORT], applied by the
  // server to the agents' answers.
  control::ScanFilter Filter;
  bool JSON = false;     // --json: results re-encoded as JSON, one text per line
  bool Sockets = false;  // --sockets: the sockets of the scanned processes
  // For scan: --pid N adds a PID; --name TEXT and --arg TEXT fill a rule,
  // and repeating either starts the next rule; --all adds a rule that
  // every process meets.
  protocol::ScanRule Rule;
  // For hosts: --state connected|stale|gone ("" for every host).
  std::string State;
  // For forget: the hosts named (host names or machine ids), one or more.
  std::vector<std::string> Names;
  // For help: the command whose -h or --help asked for it ("" for all).
  std::string HelpFor;
};

// Parses one command from its words (the command name first). Fails with a
// one-line message that names the command.
Result<Command> ParseCommand(const std::vector<std::string>& words);

// Splits a line into words at blanks; double or single quotes keep blanks in
// a word, and a backslash outside single quotes takes the next character as
// it is. Fails on an unterminated quote.
Result<std::vector<std::string>> SplitWords(std::string_view line);

// Command names and option names, for completion.
const std::vector<std::string>& CommandNames();
const std::vector<std::string>& OptionNames(std::string_view command);
// True when the command takes an agent's id or host name.
bool TakesAgent(std::string_view command);
// True when the option takes a value (the next word).
bool OptionTakesValue(std::string_view option);
// True when the target set may name several agents (every agent, a glob, or
// more than one name): its answers are shown one line or row per agent, each
// with its host, and then a summary.
bool NamesSeveral(const control::TargetSet& t);

// What `help` prints.
std::string HelpText();
// "  ping [AGENTS] [--json]\n": the usage line of one command; of every
// command when `name` is "".
std::string CommandUsages(std::string_view name = "");

}  // namespace opsagent::console
