// The interactive mode: a prompt with line editing, history and completion,
// against the running server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/console/session.h"

namespace opsagent::console {

// Says who the server is and reads and runs commands until quit or Ctrl-D
// (end of input). Before each prompt it prints the connections and
// disconnections that happened since the last one. Ctrl-C abandons the line
// being typed, or ends the command that runs at once. When standard input
// is not a terminal, commands are read one per line, without a prompt.
// Returns the exit status: 0; or, with one line on standard error, 3 when
// the server cannot be reached at the start, 1 when it could not tell who
// it is.
int RunInteractive(Session* session);

// The banner: "opsconsole: server 1.0.0 at PATH, agents dial ADDR (TLS);
// 2 agents connected. "help" lists the commands".
std::string Banner(const std::string& path, const control::ServerInfo& info);

// Completion candidates for the word `text` that starts at byte `start` of
// `line`: command names first, then option names or agent names (ids and
// host names), which `agentNames` gives when they are needed.
std::vector<std::string> Completions(const std::function<std::vector<std::string>()>& agentNames,
                                     std::string_view line, size_t start, std::string_view text);

}  // namespace opsagent::console
