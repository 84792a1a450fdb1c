#include "cli/client/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace opsagent::cli {
namespace {

// Self-pipe: the handler writes the signal number, WaitSignal reads it.
int pipeFds[2] = {-1, -1};
// One slot: set by the handler when it queues, cleared when a signal is taken.
std::atomic<bool> queued{false};

void OnSignal(int sig) {
  int saved = errno;
  if (!queued.exchange(true)) {
    unsigned char b = static_cast<unsigned char>(sig);
    // Async-signal-safe; the pipe is never full with one byte queued.
    ssize_t n = ::write(pipeFds[1], &b, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

void SubscribeSignals(std::initializer_list<int> signals) {
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) std::abort();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) ::sigaction(sig, &sa, nullptr);
}

int WaitSignal() {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(pipeFds[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    std::abort();  // the pipe is ours and never closed
  }
  queued.store(false);
  return b;
}

}  // namespace opsagent::cli
