#include "cli/console/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace opsagent::console {
namespace {

// Set once, before the handlers are installed; read by the signal handler.
std::atomic<client::Interrupt*> signalInterrupt{nullptr};
static_assert(std::atomic<client::Interrupt*>::is_always_lock_free);

void OnSignal(int) {
  if (client::Interrupt* i = signalInterrupt.load()) i->Raise();
}

}  // namespace

client::Interrupt* SignalInterrupt() {
  // Never destroyed: a signal may arrive while the process exits.
  static client::Interrupt* const interrupt = new client::Interrupt();
  return interrupt;
}

void CatchInterrupts(bool alsoTerminate) {
  signalInterrupt.store(SignalInterrupt());
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // No SA_RESTART: a blocking read at the prompt returns, so Ctrl-C is seen.
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, nullptr);
  if (alsoTerminate) sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return SignalInterrupt()->Raised(); }

void ClearInterrupt() { SignalInterrupt()->Clear(); }

size_t TerminalWidth() {
  winsize ws{};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long n = std::strtol(columns, &end, 10);
    if (end != columns && *end == '\0' && n > 0 && n < 100000) return static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace opsagent::console
