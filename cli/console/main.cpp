// opsconsole: the operations server of the agents, and the operator's
// commands. `opsconsole serve` runs the server; every other form is a client
// of the running server, through its control socket: one command, or the
// prompt.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/console/answer_printer.h"
#include "cli/console/client/client.h"
#include "cli/console/command.h"
#include "cli/console/flags.h"
#include "cli/console/repl.h"
#include "cli/console/session.h"
#include "cli/console/terminal.h"
#include "pkg/control/socket_path.h"
#include "server/serve.h"

namespace opsagent::console {
namespace {

int Run(const Flags& flags) {
  bool oneShot = !flags.Command.empty();
  Command command;
  if (oneShot) {
    auto [c, err] = ParseCommand(flags.Command);
    if (err) {
      std::fprintf(stderr, "opsconsole: %s\n", err.Message().c_str());
      return kExitUsage;
    }
    if (c.Kind == CommandKind::kHelp && !c.HelpFor.empty()) {
      std::fputs(("Usage: opsconsole " + CommandUsages(c.HelpFor).substr(2)).c_str(), stdout);
    } else if (c.Kind == CommandKind::kHelp) {
      std::fputs(HelpText().c_str(), stdout);
    }
    if (c.Kind == CommandKind::kHelp || c.Kind == CommandKind::kQuit) return 0;
    command = std::move(c);
  }
  // Interactive: Ctrl-C ends a command. One-shot: it ends watch, and kills
  // any other command as usual (the server then cancels its call).
  if (!oneShot || command.Kind == CommandKind::kWatch) CatchInterrupts(oneShot);

  SessionSettings settings;
  settings.Control = control::ClientSocketAddress(flags.Control);
  settings.Timeout = flags.Timeout;
  settings.Width = TerminalWidth;
  settings.Client.Cancel = SignalInterrupt();
  if (!oneShot) {
    settings.Problem = [](const std::string& line) { std::printf("error: %s\n", line.c_str()); };
    settings.Summary = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    settings.Remark = settings.Summary;
    Session session(settings);
    return RunInteractive(&session);
  }
  settings.Problem = [](const std::string& line) {
    std::fprintf(stderr, "opsconsole: %s\n", line.c_str());
  };
  // Standard output holds answers alone; every remark goes to standard error.
  settings.Summary = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  settings.Remark = settings.Summary;
  Session session(settings);
  Error err = session.Run(command, stdout);
  std::fflush(stdout);
  if (err.Is(ErrNotAllAnswered())) return kExitFailed;
  if (err) {
    std::fprintf(stderr, "opsconsole: %s\n", err.Message().c_str());
    return err.Is(client::ErrUnreachable()) ? kExitUnreachable : kExitFailed;
  }
  return kExitDone;
}

}  // namespace
}  // namespace opsagent::console

int main(int argc, char** argv) {
  using namespace opsagent::console;
  std::vector<std::string> args(argv + 1, argv + argc);
  // `opsconsole [options] serve ...`: the long-running server.
  if (auto serveArgs = opsagent::server::ServeArguments(args))
    return opsagent::server::RunServe(argv[0], *serveArgs);
  Flags flags = ParseFlags(argv[0], args, std::getenv("OPSCONSOLE_CONTROL"));
  if (flags.ExitStatus >= 0) {
    std::fputs(flags.Output.c_str(), flags.ExitStatus == 0 ? stdout : stderr);
    return flags.ExitStatus;
  }
  if (flags.Version) {
    std::printf("opsconsole %s\n", OPSCONSOLE_VERSION);
    return kExitDone;
  }
  return Run(flags);
}
