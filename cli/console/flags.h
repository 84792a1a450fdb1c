// The console's command line:
//   opsconsole [-listen host:port] [-wait DURATION] [-timeout DURATION]
//              [-tls-cert FILE -tls-key FILE [-tls-client-ca FILE]] [COMMAND ARGS...]
// Without a command it is interactive; with one it runs it and exits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace opsagent::console {

// How long a one-shot command waits for its agent unless told otherwise:
// enough for an agent that has just missed the console to redial.
inline constexpr std::chrono::seconds kDefaultWait{10};
inline constexpr std::chrono::seconds kDefaultTimeout{60};

struct Flags {
  std::string ListenAddr;
  // Unset: kDefaultWait for a command; no wait before the prompt.
  std::optional<std::chrono::nanoseconds> Wait;
  std::chrono::nanoseconds Timeout = kDefaultTimeout;
  // TLS: the console's certificate and key (both or neither), and the CA
  // file that agents' certificates must come from (requires them).
  std::string TLSCert, TLSKey, TLSClientCA;
  std::vector<std::string> Command;  // empty: interactive
  // When set, the process must end with this status after writing `output`
  // to standard error: 0 for a help request, 2 for a bad option.
  int ExitStatus = -1;
  std::string Output;
};

std::string Usage(const std::string& argv0);

// Parses the arguments after argument zero: options with one or two dashes,
// each value after "=" or as the next argument, up to the first non-option
// (the command) or "--".
Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args);

// Reads a duration such as "10s", "1m30s", "250ms" or "1.5h" (units ns, us,
// ms, s, m, h); "0" alone is zero. Negative durations are refused.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace opsagent::console
