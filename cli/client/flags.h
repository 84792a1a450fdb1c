// The command line: one option, -server host:port.
#pragma once

#include <string>
#include <vector>

namespace opsagent::cli {

// Port 7071 on this machine, through its loopback host name.
inline constexpr const char* kDefaultServerAddr = "localhost:7071";

struct Flags {
  std::string ServerAddr = kDefaultServerAddr;
  // When set, the process must end with this status after writing `output`
  // to standard error: 0 for a help request, 2 for a bad option.
  int ExitStatus = -1;
  std::string Output;
};

// The usage text for the program name `argv0`.
std::string Usage(const std::string& argv0);

// Parses the arguments after argument zero. One or two dashes; the value
// after "=" or as the next argument; the last occurrence wins; parsing stops
// at the first non-option or after "--".
Flags ParseFlags(const std::string& argv0, const std::vector<std::string>& args);

}  // namespace opsagent::cli
