#include "cli/client/flags.h"

#include "pkg/strutil/strutil.h"

namespace opsagent::cli {
namespace {

Flags Fail(const std::string& argv0, const std::string& line) {
  Flags f;
  f.ExitStatus = 2;
  f.Output = line + "\n" + Usage(argv0);
  return f;
}

}  // namespace

std::string Usage(const std::string& argv0) {
  return "Usage of " + argv0 + ":\n" + "  -server string\n" +
         "    \taddress of the server (default " + strutil::Quote(kDefaultServerAddr) + ")\n";
}

Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args) {
  Flags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(argv0, "bad flag syntax: " + arg);
    }
    std::string value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name != "server") {
      if (name == "h" || name == "help") {
        Flags help;
        help.ExitStatus = 0;
        help.Output = Usage(argv0);
        return help;
      }
      return Fail(argv0, "flag provided but not defined: -" + name);
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return Fail(argv0, "flag needs an argument: -" + name);
      value = args[++i];
    }
    flags.ServerAddr = value;
  }
  return flags;
}

}  // namespace opsagent::cli
