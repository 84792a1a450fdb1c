// The console's terminal: its width, and Ctrl-C as an interrupt that ends
// waits at once instead of killing the process.
#pragma once

#include <cstddef>

#include "cli/console/client/interrupt.h"

namespace opsagent::console {

// Installs handlers that raise SignalInterrupt(): for SIGINT, and for
// SIGTERM too when `alsoTerminate`. Called once, before any thread starts.
void CatchInterrupts(bool alsoTerminate);
// The interrupt that caught signals raise; it lives as long as the process.
// Safe to use from any thread.
client::Interrupt* SignalInterrupt();
// True once a caught signal has arrived since the last ClearInterrupt.
// Safe to call from any thread.
bool Interrupted();
void ClearInterrupt();

// Columns of the terminal on standard output; when that is not a terminal,
// the number in COLUMNS, or 0 (no limit).
size_t TerminalWidth();

}  // namespace opsagent::console
