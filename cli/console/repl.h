// The interactive mode: a prompt with line editing, history and completion.
#pragma once

#include "cli/console/agents.h"
#include "cli/console/session.h"

namespace opsagent::console {

// Reads and runs commands until quit or Ctrl-D (end of input). Before each
// prompt it prints the connections and disconnections that happened since
// the last one. Ctrl-C abandons the line being typed, or stops the command
// that runs. When standard input is not a terminal, commands are read one
// per line, without a prompt. Returns the exit status: 0.
int RunInteractive(Agents* agents, Session* session);

// Completion candidates for the word `text` that starts at byte `start` of
// `line`: command names first, then option names or agent names.
std::vector<std::string> Completions(const Agents& agents, std::string_view line, size_t start,
                                     std::string_view text);

}  // namespace opsagent::console
