/*
 * Turns the words given after the program name into the settings of the serve command.
 * ServeArguments first finds the command word among any leading flags and returns the words around
 * it, with "serve" and any "--" before it removed. ParseServeFlags then reads those words as -name
 * or --name flags, with the value after '=' or in the next word. It returns either filled
 * ServeFlags or a ServeFlags holding an exit status and the text to print: 0 with the usage for
 * help, or 2 with one error line followed by the usage.
 */
#include "cli/console/server/serve_flags.h"

#include <optional>
#include <utility>

#include "cli/console/server/labels.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::console::server {
namespace {

// The largest -max-agents taken: far beyond what any descriptor limit allows.
constexpr int64_t kMaxAgentsCeiling = 100'000'000;

// A positive whole number no larger than the ceiling, or 0.
int64_t ParseCount(const std::string& s) {
  // At most nine digits, so n stays below 10^9 and cannot overflow int64_t before the ceiling
  // check; "100000001" passes this length check but fails the ceiling check below.
  if (s.empty() || s.size() > 9) return 0;
  int64_t n = 0;
  for (char c : s) {
    // Signs, spaces and other non-digits make the whole value invalid. Leading zeros are kept, so
    // "007" reads as 7.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  // Zero doubles as the failure value, so "0" is rejected along with anything over the ceiling.
  return n <= kMaxAgentsCeiling ? n : 0;
}

}  // namespace

// The defaults shown come from the caller's controlPath and maxAgents, so the usage text matches
// what the server would actually use.
std::string ServeUsage(const std::string& argv0, const std::string& controlPath,
                       int64_t maxAgents) {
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
         "Exit status: 0 stopped by a signal, 2 bad usage or cannot start (one line on standard "
         "error).\n";
}

ServeFlags ParseServeFlags(const std::string& argv0, const std::vector<std::string>& args,
                           const std::string& controlPath, int64_t maxAgents) {
  auto fail = [&](const std::string& line) {
    ServeFlags f;
    f.ExitStatus = 2;
    // Every error prints its one line first and then the whole usage, and exits with status 2.
    f.Output = line + "\n" + ServeUsage(argv0, controlPath, maxAgents);
    return f;
  };
  ServeFlags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A bare word, a lone "-" or a one-character word is rejected, because serve takes flags only.
    if (arg.size() < 2 || arg[0] != '-') {
      return fail("serve takes no arguments: " + strutil::Quote(arg));
    }
    // One or two leading dashes give the same name: "-listen" and "--listen" both become "listen".
    // A lone "--" leaves an empty name and is reported as an undefined flag.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1), value;
    bool hasValue = false;
    // The split is at the first '=', so "-control=/a=b" gives the value "/a=b". "-listen=" gives
    // an empty value that still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Help is checked before any value is read, so "-h=x" also prints the usage, while an error in
    // an earlier word has already been returned.
    if (name == "h" || name == "help") {
      ServeFlags help;
      help.ExitStatus = 0;
      help.Output = ServeUsage(argv0, controlPath, maxAgents);
      return help;
    }
    // Each text flag is written straight into its field, so a flag given twice keeps its last
    // value.
    std::string* text = name == "listen"          ? &flags.Listen
                        : name == "control"       ? &flags.Control
                        : name == "control-group" ? &flags.ControlGroup
                        : name == "tls-cert"      ? &flags.TLSCert
                        : name == "tls-key"       ? &flags.TLSKey
                        : name == "tls-client-ca" ? &flags.TLSClientCA
                                                  : nullptr;
    if (text == nullptr && name != "max-agents") {
      return fail("flag provided but not defined: -" + Shown(name));
    }
    if (!hasValue) {
      // The next word is taken whatever it looks like: "-listen -control" sets Listen to
      // "-control".
      if (i + 1 == args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (text != nullptr) {
      *text = std::move(value);
      continue;
    }
    // Only max-agents reaches here, because every other known name has a text field.
    flags.MaxAgents = ParseCount(value);
    if (flags.MaxAgents == 0) {
      return fail("invalid value " + strutil::Quote(value) +
                  " for flag -max-agents: a whole number from 1 to " +
                  std::to_string(kMaxAgentsCeiling));
    }
  }
  // These checks come after the loop, so the TLS flags may be given in any order.
  if (flags.TLSCert.empty() != flags.TLSKey.empty()) {
    return fail("-tls-cert and -tls-key go together");
  }
  if (!flags.TLSClientCA.empty() && flags.TLSCert.empty()) {
    return fail("-tls-client-ca needs -tls-cert and -tls-key");
  }
  return flags;
}

// Returns nullopt when there is no command word or when the first one is not "serve".
std::optional<std::vector<std::string>> ServeArguments(const std::vector<std::string>& args) {
  // Converts a size_t index to an iterator without a signed/unsigned conversion warning.
  auto at = [&args](size_t i) { return args.begin() + static_cast<std::ptrdiff_t>(i); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    // After "--" the next word is the command, whatever it looks like.
    size_t command = word == "--" ? i + 1 : word.size() < 2 || word[0] != '-' ? i : args.size();
    if (command < args.size() || word == "--") {
      // Only the first non-flag word counts. In {"-control","/s","serve","-listen",":0"}, "/s" is
      // skipped as a value, "serve" is found at index 2, and the result is
      // {"-control","/s","-listen",":0"}.
      if (command >= args.size() || args[command] != "serve") return std::nullopt;
      std::vector<std::string> out(args.begin(), at(i));
      out.insert(out.end(), at(command + 1), args.end());
      return out;
    }
    // A flag without '=' is taken to need the next word, except the help flags, which stand alone.
    bool takesValue = word.find('=') == std::string::npos && word != "-h" && word != "--h" &&
                      word != "-help" && word != "--help";
    if (takesValue) ++i;
  }
  return std::nullopt;
}

}  // namespace opsagent::console::server
