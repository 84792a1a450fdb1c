// The command line of the operator's commands, clients of a running server:
//   opsconsole [-control PATH] [-timeout DURATION] [COMMAND ARGS...]
// (the two options may also follow the command).
// Without a command it is interactive; with one it runs it and exits. The
// server itself is `opsconsole serve`, whose options its own parser reads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace opsagent::console {

inline constexpr std::chrono::seconds kDefaultTimeout{60};

// The exit statuses of the operator's commands.
inline constexpr int kExitDone = 0;         // every agent asked answered
inline constexpr int kExitFailed = 1;       // some did not, or the server refused
inline constexpr int kExitUsage = 2;        // a bad command line
inline constexpr int kExitUnreachable = 3;  // the server cannot be reached

struct Flags {
  // The server's control socket; "" for the default (socket_path.h).
  std::string Control;
  // How long the agents, and the server, may take to answer.
  std::chrono::nanoseconds Timeout = kDefaultTimeout;
  std::vector<std::string> Command;  // empty: interactive
  bool Version = false;              // -version: print it and exit
  // When set, the process must end with this status after writing `output`:
  // 0 for a help request (to standard output), 2 for a bad option (to
  // standard error).
  int ExitStatus = -1;
  std::string Output;
};

std::string Usage(const std::string& argv0);

// Parses the arguments after argument zero: options with one or two dashes,
// each value after "=" or as the next argument, up to the first non-option
// (the command) or "--"; -control and -timeout may also come among the
// command's words (but as the value of one of its options), and are taken
// out of them. A -timeout of a plain number is seconds. The control socket
// is `controlFromEnvironment` (OPSCONSOLE_CONTROL) unless -control names
// one; null or "" for none. The server's options are refused with a line
// that says where they go.
Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args,
                 const char* controlFromEnvironment = nullptr);

// Reads a duration such as "10s", "1m30s", "250ms" or "1.5h" (units ns, us,
// ms, s, m, h); "0" alone is zero. Negative durations are refused.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace opsagent::console
