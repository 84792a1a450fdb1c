// Runs the console's commands as calls to the running server, through its
// control socket: one connection per command, closed when it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/console/client/client.h"
#include "cli/console/command.h"
#include "pkg/control/control.h"
#include "pkg/errors/error.h"

namespace opsagent::console {

struct SessionSettings {
  // Where the server's control socket is.
  control::SocketAddress Control;
  // How long the agents may take to answer; the server has as long again
  // plus kServerGrace to report on them, and as long for anything else.
  std::chrono::nanoseconds Timeout{std::chrono::seconds(60)};
  // Width of the terminal; 0 for output that is not limited.
  std::function<size_t()> Width = [] { return size_t{0}; };
  // The clock of every deadline and the interrupt (Ctrl-C) that ends a
  // command at once.
  client::ClientOptions Client;
  // Receives, one line each, the failures of single agents when a command
  // went to several (with one agent, its failure is the command's).
  std::function<void(const std::string& line)> Problem = [](const std::string&) {};
  // Receives the summary line of a command that went to several agents
  // ("3 targeted: 2 answered, 0 errors, 1 timed out, 0 disconnected").
  std::function<void(const std::string& line)> Summary = [](const std::string&) {};
  // Receives every other remark, one line each, which is not an answer:
  // "no process matched", "no agent is connected", what watch is doing.
  // Answers alone go to the command's output.
  std::function<void(const std::string& line)> Remark = [](const std::string&) {};
};

// How much longer than the agents' deadline the server may take to send the
// outcome of a call.
inline constexpr std::chrono::seconds kServerGrace{5};

// Used by one thread at a time.
class Session {
 public:
  explicit Session(SessionSettings given) : settings(std::move(given)) {}

  // Runs `c`, printing its output to `out`. Fails with a one-line message:
  // no server, the server's refusal (no such agent, the agent is gone...),
  // the one agent's failure (a JSON-RPC error with its code and message, no
  // answer in time, gone before answering, a result that cannot be read),
  // for several agents ErrNotAllAnswered() once the summary has said how
  // many failed, no answer from the server in time, or ErrInterrupted(). `watch` ends without an
  // error at the interrupt. `help` and `quit` print nothing here.
  Error Run(const Command& c, std::FILE* out);

  // The connected agents, by id.
  Result<std::vector<control::AgentRecord>> Agents();
  // What the server is and holds.
  Result<control::ServerInfo> Info();
  // A connection of its own whose waits `cancel` ends (none when null).
  Result<std::unique_ptr<client::Client>> Dial(client::Interrupt* cancel);

  const SessionSettings& Settings() const { return settings; }

 private:
  // Connects and makes one call, by `timeout` from now (the session's when
  // unset), handing notifications to `onNotification`.
  Result<std::string> call(std::string_view method, const std::optional<std::string>& params,
                           const client::NotificationFunc& onNotification = {},
                           std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  Error ask(const Command& c, const char* method, std::optional<std::string> params,
            std::FILE* out);
  Error watch(std::FILE* out);

  const SessionSettings settings;
};

}  // namespace opsagent::console
