// Delivery of interrupt and termination signals into a queue of capacity 1.
#pragma once

#include <initializer_list>

namespace opsagent::cli {

// Installs process-wide handlers for `signals` (a handler, not a blocked
// mask, so the signal reaches us whichever thread the kernel picks; before
// this call the signals keep their default effect). A signal that finds the
// queue full is discarded. Call once, from the main thread.
void SubscribeSignals(std::initializer_list<int> signals);

// Waits for one signal from the queue and returns its number. Safe to call
// from one thread at a time.
int WaitSignal();

}  // namespace opsagent::cli
