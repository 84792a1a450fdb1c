/*
 * Reads the serve subcommand's command line into ServeFlags. ParseServeFlags walks, in order, the
 * options that flags::Tokenize recognized: text options are stored through TextField, and
 * -max-agents and the boolean flag are checked. It then turns the tokenizer's stop reason into an
 * error and checks the TLS options together with TLSMistake. A failure or a help request comes
 * back as an ExitStatus plus Output text carrying ServeUsage, built from the defaults the caller
 * passes. DefaultDBPath chooses the database path from the environment, and ServeArguments finds
 * the words that belong to serve within a full argument list.
 */
#include "server/serve_flags.h"

#include <optional>
#include <utility>

#include "pkg/flags/flags.h"
#include "pkg/strutil/strutil.h"
#include "server/core/labels.h"

namespace opsagent::server {
namespace {

// The largest -max-agents taken: far beyond what any descriptor limit allows.
constexpr int64_t kMaxAgentsCeiling = 100'000'000;

// A positive whole number no larger than the ceiling, or 0.
int64_t ParseCount(const std::string& s) {
  // More than nine digits is refused before the loop, so n stays below 10^9 and cannot overflow.
  // "100000001" has nine digits but exceeds the ceiling, and "0" or "+5" also give 0.
  if (s.empty() || s.size() > 9) return 0;
  int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n <= kMaxAgentsCeiling ? n : 0;
}

// -h and -help are not listed in the usage, but ask for it.
constexpr flags::Flag kFlags[] = {{"listen", true},
                                  {"control", true},
                                  {"control-group", true},
                                  {"max-agents", true},
                                  {"tls-cert", true},
                                  {"tls-key", true},
                                  {"tls-client-ca", true},
                                  {"tls-require-name-match", false},
                                  {"db", true},
                                  {"h", false},
                                  {"help", false}};

// The field of an option whose value is taken as written; nullptr for the
// others.
std::string* TextField(ServeFlags& f, std::string_view name) {
  // -max-agents, -tls-require-name-match, -h and -help map to nullptr. The caller handles the
  // first two by name before asking, so only help reaches the nullptr branch.
  return name == "listen"          ? &f.Listen
         : name == "control"       ? &f.Control
         : name == "control-group" ? &f.ControlGroup
         : name == "tls-cert"      ? &f.TLSCert
         : name == "tls-key"       ? &f.TLSKey
         : name == "tls-client-ca" ? &f.TLSClientCA
         : name == "db"            ? &f.DB
                                   : nullptr;
}

// What is wrong with the TLS options taken together, or "".
std::string TLSMistake(const ServeFlags& f) {
  // A certificate without a key, or a key without a certificate, is reported first. The client CA
  // is checked next, then the name-match flag, each needing the option before it.
  if (f.TLSCert.empty() != f.TLSKey.empty()) return "-tls-cert and -tls-key go together";
  if (!f.TLSClientCA.empty() && f.TLSCert.empty()) {
    return "-tls-client-ca needs -tls-cert and -tls-key";
  }
  if (f.TLSRequireNameMatch && f.TLSClientCA.empty()) {
    return "-tls-require-name-match needs -tls-client-ca";
  }
  return "";
}

}  // namespace

std::string ServeUsage(const std::string& argv0, const std::string& controlPath, int64_t maxAgents,
                       const std::string& dbPath) {
  // The defaults shown are the caller's values, so the usage states the socket path, the agent
  // count and the database path that this run would use.
  return "Usage: " + argv0 +
         " serve [options]\n"
         "Runs the server: agents connect to it, and people and scripts reach it through its\n"
         "control socket. Logs to standard error; SIGINT or SIGTERM stops it.\n"
         "  -listen host:port\n"
         "    \taddress agents dial (default \"" +
         kDefaultListen +
         "\"); port 0 picks one\n"
         "  -control path\n"
         "    \tthe control socket (default \"" +
         controlPath +
         "\")\n"
         "  -control-group group\n"
         "    \tlets this group use the control socket (mode 0660; default: owner only)\n"
         "  -max-agents n\n"
         "    \tagent connections held at once (default " +
         std::to_string(maxAgents) +
         ", from the descriptor limit)\n"
         "  -tls-cert file\n"
         "    \tPEM certificate (and chain) of the server: agents connect with TLS\n"
         "  -tls-key file\n"
         "    \tPEM private key of that certificate\n"
         "  -tls-client-ca file\n"
         "    \tPEM authorities whose certificate every agent must show\n"
         "  -tls-require-name-match\n"
         "    \trefuse an agent whose host name is not among its certificate's names\n"
         "    \t(default: it is marked in agents and answers)\n"
         "  -db path\n"
         "    \tthe database of the fleet's hosts, created mode 0600 (default \"" +
         dbPath +
         "\")\n"
         "Exit status: 0 stopped by a signal, 2 bad usage or cannot start (one line on standard "
         "error).\n";
}

ServeFlags ParseServeFlags(const std::string& argv0, const std::vector<std::string>& args,
                           const std::string& controlPath, int64_t maxAgents,
                           const std::string& dbPath) {
  // Every failure prints its own line, then the whole usage, and exits with 2.
  auto fail = [&](const std::string& line) {
    ServeFlags f;
    f.ExitStatus = 2;
    f.Output = line + "\n" + ServeUsage(argv0, controlPath, maxAgents, dbPath);
    return f;
  };
  // The server takes no operands, so "--" means nothing to it either.
  flags::Tokens t = flags::Tokenize(args, kFlags, 0, flags::DoubleDash::kIsBadSyntax);
  ServeFlags parsed;
  // Options are handled in order, and the loop returns at the first bad value or help flag. The
  // stop reason is read only after the loop, so "-h" followed by an unknown flag still prints help
  // with status 0.
  for (flags::Option& o : t.Options) {
    if (o.Name == "tls-require-name-match") {
      if (o.HasValue && o.Value != "true" && o.Value != "false") {
        return fail("invalid boolean value " + strutil::Quote(o.Value) +
                    " for -tls-require-name-match");
      }
      // The bare flag or "=true" sets it, "=false" clears it, and any other value such as "=yes"
      // was refused above.
      parsed.TLSRequireNameMatch = !o.HasValue || o.Value == "true";
    } else if (o.Name == "max-agents") {
      // ParseCount gives 0 for anything out of range, so 0 doubles as the refusal, and
      // "-max-agents 0" is refused too.
      parsed.MaxAgents = ParseCount(o.Value);
      if (parsed.MaxAgents == 0) {
        return fail("invalid value " + strutil::Quote(o.Value) +
                    " for flag -max-agents: a whole number from 1 to " +
                    std::to_string(kMaxAgentsCeiling));
      }
    } else if (std::string* field = TextField(parsed, o.Name)) {
      *field = std::move(o.Value);
    } else {  // -h or -help
      ServeFlags help;
      help.ExitStatus = 0;
      help.Output = ServeUsage(argv0, controlPath, maxAgents, dbPath);
      return help;
    }
  }
  switch (t.Stopped) {
    case flags::Stop::kOperand:
      // t.At indexes args, so the first operand is quoted exactly as the user gave it.
      return fail("serve takes no arguments: " + strutil::Quote(args[t.At]));
    case flags::Stop::kUnknown:
    case flags::Stop::kBadSyntax:
      return fail("flag provided but not defined: -" + Shown(t.Name));
    case flags::Stop::kNoValue:
      return fail("flag needs an argument: -" + t.Name);
    case flags::Stop::kEnd:
    case flags::Stop::kDoubleDash:
      break;
  }
  // The TLS options are checked only after every option has been read, so their order on the
  // command line does not matter.
  if (std::string mistake = TLSMistake(parsed); !mistake.empty()) return fail(mistake);
  return parsed;
}

// env stands in for the environment lookup; a null return counts as unset.
std::string DefaultDBPath(const std::function<const char*(const char*)>& env) {
  auto set = [&env](const char* name) {
    const char* v = env(name);
    return std::string(v != nullptr ? v : "");
  };
  // systemd lists the unit's state folders separated by colons.
  if (std::string dir = set("STATE_DIRECTORY"); !dir.empty()) {
    // Only the first folder in the list is used: "/var/lib/a:/var/lib/b" gives
    // "/var/lib/a/fleet.db".
    return dir.substr(0, dir.find(':')) + "/fleet.db";
  }
  // A relative XDG_STATE_HOME is ignored, and the lookup falls through to HOME.
  if (std::string dir = set("XDG_STATE_HOME"); !dir.empty() && dir[0] == '/') {
    return dir + "/opsconsole/fleet.db";
  }
  if (std::string home = set("HOME"); !home.empty()) {
    return home + "/.local/state/opsconsole/fleet.db";
  }
  // When none of the three variables is set, the path is relative to the working directory.
  return "fleet.db";
}

// Returns the words before the command plus the words after "serve", or nullopt when the command
// is anything else or there is none.
std::optional<std::vector<std::string>> ServeArguments(const std::vector<std::string>& args) {
  auto at = [&args](size_t i) { return args.begin() + static_cast<std::ptrdiff_t>(i); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After "--" the next word is the command, whatever it looks like.
    size_t command = word == "--" ? i + 1 : word.size() < 2 || word[0] != '-' ? i : args.size();
    if (command < args.size() || word == "--") {
      // "--" as the last word, or a command other than serve, gives nullopt.
      if (command >= args.size() || args[command] != "serve") return std::nullopt;
      // For {"-v","x","serve","-listen",":1"}, "-v" takes "x" as its value and "serve" is at index
      // 2, so out is {"-v","x","-listen",":1"}. With "--", the "--" itself is left out, because it
      // sits at index i.
      std::vector<std::string> out(args.begin(), at(i));
      out.insert(out.end(), at(command + 1), args.end());
      return out;
    }
    // A word containing '=' carries its own value, and the help and boolean words take none. Every
    // other flag is taken to consume the next word, which ++i skips.
    bool takesValue = word.find('=') == std::string::npos && word != "-h" && word != "--h" &&
                      word != "-help" && word != "--help" && word != "-tls-require-name-match" &&
                      word != "--tls-require-name-match";
    if (takesValue) ++i;
  }
  return std::nullopt;
}

}  // namespace opsagent::server
