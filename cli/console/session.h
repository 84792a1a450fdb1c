// Runs the console's commands against the connected agents.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>

#include "cli/console/agents.h"
#include "cli/console/command.h"
#include "pkg/errors/error.h"

namespace opsagent::console {

struct SessionSettings {
  // How long a command waits for its agent to connect; 0 takes the agents
  // connected now.
  std::chrono::nanoseconds Wait{0};
  // How long an agent may take to answer.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(60)};
  // Width of the terminal; 0 for output that is not limited.
  std::function<size_t()> Width = [] { return size_t{0}; };
  // True once the operator has asked to stop what runs (Ctrl-C).
  std::function<bool()> Interrupted = [] { return false; };
};

// Used by one thread: the console's main thread.
class Session {
 public:
  Session(Agents* all, SessionSettings given) : agents(all), settings(std::move(given)) {}

  // Runs `c`, printing its output to `out`. Fails with a one-line message:
  // no such agent (in time), no answer in time, a JSON-RPC error (its code
  // and message), the agent gone before answering, a result that cannot be
  // read, or an interrupt. With a wait set, `agents` first waits for one
  // agent to list. `help` and `quit` print nothing here.
  Error Run(const Command& c, std::FILE* out);

 private:
  Result<Target> target(const std::string& name);
  // Calls `method` on the command's agent; the reply's result text.
  Result<std::string> call(const Target& t, const char* method, const json::Any& params);
  // Turns a result into text for people; fails when it cannot be read.
  using Render = std::function<Result<std::string>(const Target& t, const std::string& result,
                                                   std::chrono::microseconds took)>;
  // Sends `method` to the command's agent and prints the result: as
  // received for --json, else as `render` makes it.
  Error ask(const Command& c, const char* method, const json::Any& params, const Render& render,
            std::FILE* out);
  Error ping(const Command& c, std::FILE* out);
  Error osinfo(const Command& c, std::FILE* out);
  Error scan(const Command& c, std::FILE* out);
  Error watch(std::FILE* out);

  Agents* const agents;
  const SessionSettings settings;
};

}  // namespace opsagent::console
