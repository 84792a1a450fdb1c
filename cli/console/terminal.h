// The console's terminal: its width, and Ctrl-C as a flag that long waits
// poll instead of dying.
#pragma once

#include <cstddef>

namespace opsagent::console {

// Installs handlers that set the interrupt flag: for SIGINT, and for SIGTERM
// too when `alsoTerminate`. Called once, before any thread starts.
void CatchInterrupts(bool alsoTerminate);
// True once a caught signal has arrived since the last ClearInterrupt.
// Safe to call from any thread.
bool Interrupted();
void ClearInterrupt();

// Columns of the terminal on standard output; when that is not a terminal,
// the number in COLUMNS, or 0 (no limit).
size_t TerminalWidth();

}  // namespace opsagent::console
