// opsconsole: the server side of the agents' connection, for people and for
// scripts. It listens for agents, learns who each one is, and sends them the
// commands typed at its prompt or given on its command line.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/console/agents.h"
#include "cli/console/command.h"
#include "cli/console/flags.h"
#include "cli/console/listener.h"
#include "cli/console/repl.h"
#include "cli/console/server/serve.h"
#include "cli/console/session.h"
#include "cli/console/terminal.h"

namespace opsagent::console {
namespace {

constexpr std::chrono::seconds kCloseTimeout{2};

// Waits before the prompt for the first agent, when asked to.
void WaitBeforePrompt(const Agents& agents, std::chrono::nanoseconds wait) {
  auto [t, err] = agents.WaitFor("", std::chrono::steady_clock::now() + wait, wait, Interrupted);
  if (err && !err.Is(ErrInterrupted())) std::printf("%s\n", err.Message().c_str());
  ClearInterrupt();
}

int Run(const Flags& flags) {
  bool oneShot = !flags.command.empty();
  Command command;
  if (oneShot) {
    auto [c, err] = ParseCommand(flags.command);
    if (err) {
      std::fprintf(stderr, "opsconsole: %s\n", err.Message().c_str());
      return 2;
    }
    if (c.Kind == CommandKind::kHelp) std::fputs(HelpText().c_str(), stdout);
    if (c.Kind == CommandKind::kHelp || c.Kind == CommandKind::kQuit) return 0;
    command = std::move(c);
  }
  // Interactive: Ctrl-C stops a command. One-shot: it ends watch, and kills
  // any other command as usual.
  if (!oneShot || command.Kind == CommandKind::kWatch) CatchInterrupts(oneShot);

  std::shared_ptr<const tls::ServerConfig> tlsConfig;
  if (!flags.tlsCert.empty()) {
    auto [cfg, terr] = tls::ServerConfig::Load({flags.tlsCert, flags.tlsKey, flags.tlsClientCA});
    if (terr) {
      std::fprintf(stderr, "opsconsole: %s\n", terr.Message().c_str());
      return 2;
    }
    tlsConfig = std::move(cfg);
  }

  auto [listener, err] = Listener::Listen(flags.listenAddr);
  if (err) {
    std::fprintf(stderr, "opsconsole: %s\n", err.Message().c_str());
    return 1;
  }
  bool pickedPort = flags.listenAddr.ends_with(":0");
  if (!oneShot) {
    std::printf("opsconsole listening on %s%s; \"help\" lists the commands\n",
                listener->Addr().c_str(), tlsConfig ? " (TLS)" : "");
  } else if (pickedPort) {
    std::fprintf(stderr, "listening on %s\n", listener->Addr().c_str());
  }
  std::fflush(stdout);

  Agents agents;
  listener->Start(&agents, tlsConfig);
  SessionSettings settings;
  settings.Wait = oneShot ? flags.wait.value_or(kDefaultWait) : std::chrono::nanoseconds(0);
  settings.Timeout = flags.timeout;
  settings.Width = TerminalWidth;
  settings.Interrupted = Interrupted;
  Session session(&agents, settings);

  int status = 0;
  if (oneShot) {
    if (Error rerr = session.Run(command, stdout)) {
      std::fprintf(stderr, "opsconsole: %s\n", rerr.Message().c_str());
      status = 1;
    }
  } else {
    if (flags.wait && flags.wait->count() > 0) WaitBeforePrompt(agents, *flags.wait);
    status = RunInteractive(&agents, &session);
  }
  std::fflush(stdout);
  listener->Stop();
  agents.CloseAll(kCloseTimeout);
  return status;
}

}  // namespace
}  // namespace opsagent::console

int main(int argc, char** argv) {
  using namespace opsagent::console;
  // `opsconsole [options] serve ...`: the long-running server.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto serveArgs = server::ServeArguments(args)) return server::RunServe(argv[0], *serveArgs);
  Flags flags = ParseFlags(argv[0], args);
  if (flags.exitStatus >= 0) {
    std::fputs(flags.output.c_str(), stderr);
    return flags.exitStatus;
  }
  return Run(flags);
}
