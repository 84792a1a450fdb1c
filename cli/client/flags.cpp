/*
 * Turns the client's arguments into Flags. The shared tokenizer splits them against kFlags. Each
 * -server option sets the address, and any other recognised option (-h or -help) returns the usage
 * with status 0. A stop for an unknown flag, a missing value or bad syntax returns that message
 * followed by the usage, with status 2.
 */
#include "cli/client/flags.h"

#include "pkg/flags/flags.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::cli {
namespace {

// -h and -help are not listed in the usage, but ask for it.
constexpr flags::Flag kFlags[] = {{"server", true}, {"h", false}, {"help", false}};

Flags Exit(int status, const std::string& output) {
  Flags f;
  f.ExitStatus = status;
  f.Output = output;
  return f;
}

Flags Fail(const std::string& argv0, const std::string& line) {
  return Exit(2, line + "\n" + Usage(argv0));
}

}  // namespace

std::string Usage(const std::string& argv0) {
  return "Usage of " + argv0 + ":\n" + "  -server string\n" +
         "    \taddress of the server (default " + strutil::Quote(kDefaultServerAddr) + ")\n";
}

Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args) {
  flags::Tokens t = flags::Tokenize(args, kFlags);
  Flags parsed;
  for (const flags::Option& o : t.Options) {
    // Options arrive in command-line order, so a later -server overwrites an earlier one. A help
    // flag returns at once even after -server has been parsed.
    if (o.Name != "server") return Exit(0, Usage(argv0));
    parsed.ServerAddr = o.Value;
  }
  switch (t.Stopped) {
    case flags::Stop::kUnknown:
      return Fail(argv0, "flag provided but not defined: -" + t.Name);
    case flags::Stop::kNoValue:
      return Fail(argv0, "flag needs an argument: -" + t.Name);
    case flags::Stop::kBadSyntax:
      return Fail(argv0, "bad flag syntax: " + args[t.At]);
    case flags::Stop::kEnd:
    case flags::Stop::kOperand:
    case flags::Stop::kDoubleDash:
      break;  // the words after the options are ignored
  }
  return parsed;
}

}  // namespace opsagent::cli
