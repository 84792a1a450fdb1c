/*
 * Turns the console client's arguments into Flags. Leading options are tokenized against kFlags
 * and applied in order, and the remaining words become the command. Any -control or -timeout among
 * the command's words is pulled out and applied after the leading options, so it wins. A failure
 * becomes a Flags with exit status 2 whose output is one line naming the mistake, followed by the
 * usage; a help request gets status 0 and the usage. -timeout values are read by ParseDuration,
 * after a plain number has been turned into seconds.
 */
#include "cli/console/flags.h"

#include <cmath>
#include <utility>

#include "cli/console/command.h"
#include "cli/console/text.h"
#include "pkg/control/socket_path.h"
#include "pkg/flags/flags.h"

namespace opsagent::console {
namespace {

// -h and -help are not listed in the usage, but ask for it.
constexpr flags::Flag kFlags[] = {
    {"control", true}, {"timeout", true}, {"version", false}, {"h", false}, {"help", false}};

// Any ExitStatus other than the default -1 tells the caller to write Output and exit with that
// status.
Flags Exit(int status, const std::string& output) {
  Flags f;
  f.ExitStatus = status;
  f.Output = output;
  return f;
}

Flags Fail(const std::string& argv0, const std::string& line) {
  return Exit(2, line + "\n" + Usage(argv0));
}

Flags Help(const std::string& argv0) { return Exit(0, Usage(argv0)); }

// Nanoseconds per unit, or 0 for an unknown unit.
double UnitNanos(std::string_view unit) {
  // A unit must match an entry exactly. µs spans several bytes; the unit scan in ParseDuration
  // collects them whole because it takes every byte that is neither a digit nor a dot.
  static const std::pair<std::string_view, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"µs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9},
  };
  for (const auto& [name, nanos] : units) {
    if (name == unit) return nanos;
  }
  return 0;
}

// The options of `opsconsole serve`, which the client does not take.
bool IsServerFlag(std::string_view name) {
  // This lets an unknown option that serve accepts get a line pointing to serve instead of the
  // generic one.
  for (std::string_view f :
       {"listen", "tls-cert", "tls-key", "tls-client-ca", "control-group", "max-agents"}) {
    if (name == f) return true;
  }
  return false;
}

}  // namespace

// The command sections come from CommandUsages; the exit statuses described at the end match
// kExitDone through kExitUnreachable.
std::string Usage(const std::string& argv0) {
  return "Usage: " + argv0 +
         " [options] [command [arguments]]\n"
         "       " +
         argv0 + " serve [server options]   (the server: \"" + argv0 +
         " serve -h\" lists its options)\n"
         "Talks to the running server: without a command, a prompt for commands; with one,\n"
         "runs it, prints, exits.\n"
         "  -control path\n"
         "    \tthe server's control socket (default $OPSCONSOLE_CONTROL, else \"" +
         control::DefaultSocketPath() +
         "\")\n"
         "  -timeout duration\n"
         "    \thow long the agents may take to answer: 10s, 1m30s, 250ms, or a number of\n"
         "    \tseconds (default 1m0s)\n"
         "These two may also follow the command.\n"
         "  -version\n"
         "    \tprints the version and exits\n"
         "Commands (\"" +
         argv0 +
         " COMMAND -h\" or --help prints one's usage, \"help\" at the prompt tells\n"
         "more):\n" +
         CommandUsages() +
         "Exit status: 0 every agent asked answered; 1 some did not (an error, no answer in\n"
         "time, gone), or the server refused the command (no such agent); 2 a bad command\n"
         "line; 3 the server cannot be reached (no socket, permission denied).\n";
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  auto bad = [&] {
    return Result<std::chrono::nanoseconds>{
        std::chrono::nanoseconds(0), Error::New("invalid duration \"" + Printable(s) + "\"")};
  };
  // A bare "0" is the only number accepted without a unit; "10" alone fails below because its unit
  // is empty.
  if (s == "0") return {std::chrono::nanoseconds(0), Error()};
  if (s.empty()) return bad();
  double total = 0;
  size_t i = 0;
  // Each pass reads one number and its unit. For "1m30s", "1" with "m" adds 60e9 and "30" with "s"
  // adds 30e9, 90 seconds in all.
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // A unit with no number before it, or a sign as in "-1s", stops here, since only digits and
    // dots count as a number.
    if (i == start) return bad();
    std::string number(s.substr(start, i - start));
    size_t unitStart = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') ++i;
    double nanos = UnitNanos(s.substr(unitStart, i - unitStart));
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    // An unknown or empty unit gives 0 nanos. If strtod stops short, as at the second dot of
    // "1.2.3", the number was not read whole.
    if (nanos == 0 || end != number.c_str() + number.size()) return bad();
    total += v * nanos;
  }
  // The bound keeps the cast below within int64, whose maximum is about 9.22e18. "9999999999h"
  // comes to about 3.6e22 and fails.
  if (!std::isfinite(total) || total > 9.2e18) return bad();
  return {std::chrono::nanoseconds(static_cast<int64_t>(total)), Error()};
}

namespace {

// The program's own options among a command's words: -control and -timeout,
// with one or two dashes, the value after "=" or as the next word. A value
// of the command's own options (`--name -timeout`) is left to the command.
// Fails with the option that has no value.
Result<std::vector<std::string>> TakeTrailingOptions(std::vector<std::string>& command) {
  // Word 0 is the command name and is never taken. Taken options are rewritten with one dash and
  // keep their "=value", so "--timeout=5" becomes "-timeout=5", which the tokenizer then reads
  // like a leading option.
  std::vector<std::string> taken, kept;
  for (size_t i = 0; i < command.size(); ++i) {
    const std::string& w = command[i];
    std::string_view name = w;
    if (i > 0 && name.size() > 1 && name[0] == '-') {
      name.remove_prefix(name[1] == '-' ? 2 : 1);
      size_t eq = name.find('=');
      std::string_view bare = name.substr(0, eq);
      if (bare == "control" || bare == "timeout") {
        taken.push_back("-" + std::string(name));
        if (eq == std::string_view::npos) {
          if (i + 1 == command.size())
            return {{}, Error::New("flag needs an argument: -" + std::string(bare))};
          taken.push_back(command[++i]);
        }
        continue;
      }
      // When one of the command's own options takes a value, the next word stays with it even if
      // it starts with a dash: in "scan --name -timeout --arg --control" both dashed words stay as
      // values.
      if (eq == std::string_view::npos && OptionTakesValue("--" + std::string(bare)) &&
          i + 1 < command.size()) {
        kept.push_back(w);
        kept.push_back(command[++i]);
        continue;
      }
    }
    kept.push_back(w);
  }
  command = std::move(kept);
  return {std::move(taken), Error()};
}

// A -timeout value: a duration, or a plain number of seconds ("5", "0.5").
Result<std::chrono::nanoseconds> ParseTimeout(const std::string& value) {
  // A plain number gets "s" appended, so "0.5" means 500ms. The error is rebuilt so that it quotes
  // the text as given, without the added s.
  bool plain = !value.empty() && value.find_first_not_of("0123456789.") == std::string::npos;
  auto [d, err] = ParseDuration(plain ? value + "s" : value);
  if (err) return {d, Error::New("invalid duration \"" + Printable(value) + "\"")};
  return {d, Error()};
}

Error ApplyOptions(const std::vector<flags::Option>& options, Flags& parsed, bool& help) {
  for (const flags::Option& o : options) {
    // Later options overwrite earlier ones. This is how a trailing -control or -timeout beats a
    // leading one, and how -control beats the environment.
    if (o.Name == "control") {
      if (o.Value.empty()) return Error::New("-control needs a path");
      parsed.Control = o.Value;
    } else if (o.Name == "timeout") {
      auto [d, err] = ParseTimeout(o.Value);
      if (err) return Error::New(err.Message() + " for flag -timeout");
      parsed.Timeout = d;
    } else if (o.Name == "version") {
      parsed.Version = true;
    } else {
      help = true;
    }
  }
  return Error();
}

}  // namespace

Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args,
                 const char* controlFromEnvironment) {
  flags::Tokens t = flags::Tokenize(args, kFlags);
  Flags parsed;
  // The environment is applied first, so a -control option applied afterwards overrides it.
  if (controlFromEnvironment != nullptr && *controlFromEnvironment != '\0') {
    parsed.Control = controlFromEnvironment;
  }
  bool help = false;
  if (Error err = ApplyOptions(t.Options, parsed, help)) return Fail(argv0, err.Message());
  // Help is answered before looking at where tokenizing stopped, so -h wins over a later bad
  // option.
  if (help) return Help(argv0);
  switch (t.Stopped) {
    case flags::Stop::kUnknown:
      // An unknown flag that belongs to serve gets a line saying where it goes; any other unknown
      // flag falls through to the generic message.
      if (IsServerFlag(t.Name)) {
        return Fail(argv0, "flag -" + t.Name + " belongs to the server: " + argv0 + " serve -" +
                               t.Name + " ...");
      }
      [[fallthrough]];
    case flags::Stop::kBadSyntax:
      // The name comes straight from the user, so it goes through Printable. "---timeout=1s", for
      // example, is reported as --timeout.
      return Fail(argv0, "flag provided but not defined: -" + Printable(t.Name));
    case flags::Stop::kNoValue:
      return Fail(argv0, "flag needs an argument: -" + t.Name);
    case flags::Stop::kEnd:
    case flags::Stop::kOperand:
    case flags::Stop::kDoubleDash:
      break;
  }
  // t.At is the index of the first word not consumed as an option, which is where the command
  // starts.
  parsed.Command.assign(args.begin() + static_cast<std::ptrdiff_t>(t.At), args.end());
  // A serve here means options came before it, and the server does not read its options through
  // this parser.
  if (!parsed.Command.empty() && parsed.Command[0] == "serve") {
    return Fail(argv0, "the server takes its own options, after the word serve: " + argv0 +
                           " serve [server options]");
  }
  // -control and -timeout may follow the command too.
  auto [trailing, terr] = TakeTrailingOptions(parsed.Command);
  if (terr) return Fail(argv0, terr.Message());
  // Trailing options go through the same tokenizer, so "-timeout=5" and "-timeout" "5" both apply.
  // Help is not checked afterwards because only -control and -timeout are ever taken.
  if (!trailing.empty()) {
    flags::Tokens more = flags::Tokenize(trailing, kFlags);
    if (Error err = ApplyOptions(more.Options, parsed, help)) return Fail(argv0, err.Message());
  }
  return parsed;
}

}  // namespace opsagent::console
