#include "cli/console/flags.h"

#include <cmath>
#include <utility>

#include "cli/console/control/socket_path.h"
#include "cli/console/text.h"

namespace opsagent::console {
namespace {

Flags Fail(const std::string& argv0, const std::string& line) {
  Flags f;
  f.exitStatus = 2;
  f.output = line + "\n" + Usage(argv0);
  return f;
}

// Nanoseconds per unit, or 0 for an unknown unit.
double UnitNanos(std::string_view unit) {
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
  for (std::string_view f :
       {"listen", "tls-cert", "tls-key", "tls-client-ca", "control-group", "max-agents"}) {
    if (name == f) return true;
  }
  return false;
}

}  // namespace

std::string Usage(const std::string& argv0) {
  return "Usage: " + argv0 +
         " [options] [command [arguments]]\n"
         "       " +
         argv0 + " serve [server options]   (the server: \"" + argv0 +
         " serve -h\" lists its options)\n"
         "Talks to the running server: without a command, a prompt for commands; with one,\n"
         "runs it, prints, exits.\n"
         "  -control path\n"
         "    \tthe server's control socket (default \"" +
         control::DefaultSocketPath() +
         "\")\n"
         "  -timeout duration\n"
         "    \thow long the agents may take to answer (default 1m0s)\n"
         "Commands: agents, ping, osinfo, scan, watch; \"help\" at the prompt tells more.\n"
         "Exit status: 0 done, 1 failed (one line on standard error), 2 bad usage.\n";
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  auto bad = [&] {
    return Result<std::chrono::nanoseconds>{
        std::chrono::nanoseconds(0), Error::New("invalid duration \"" + Printable(s) + "\"")};
  };
  if (s == "0") return {std::chrono::nanoseconds(0), Error()};
  if (s.empty()) return bad();
  double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (i == start) return bad();
    std::string number(s.substr(start, i - start));
    size_t unitStart = i;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != '.') ++i;
    double nanos = UnitNanos(s.substr(unitStart, i - unitStart));
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    if (nanos == 0 || end != number.c_str() + number.size()) return bad();
    total += v * nanos;
  }
  if (!std::isfinite(total) || total > 9.2e18) return bad();
  return {std::chrono::nanoseconds(static_cast<int64_t>(total)), Error()};
}

Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args) {
  Flags flags;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the command
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(dashes), value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      Flags help;
      help.exitStatus = 0;
      help.output = Usage(argv0);
      return help;
    }
    if (IsServerFlag(name)) {
      return Fail(
          argv0, "flag -" + name + " belongs to the server: " + argv0 + " serve -" + name + " ...");
    }
    if (name != "control" && name != "timeout") {
      return Fail(argv0, "flag provided but not defined: -" + Printable(name));
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return Fail(argv0, "flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "control") {
      if (value.empty()) return Fail(argv0, "-control needs a path");
      flags.control = value;
      continue;
    }
    auto [d, err] = ParseDuration(value);
    if (err) return Fail(argv0, err.Message() + " for flag -" + name);
    flags.timeout = d;
  }
  flags.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!flags.command.empty() && flags.command[0] == "serve") {
    return Fail(argv0, "the server takes its own options, after the word serve: " + argv0 +
                           " serve [server options]");
  }
  return flags;
}

}  // namespace opsagent::console
