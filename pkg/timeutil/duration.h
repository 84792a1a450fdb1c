// Text form of durations.
#pragma once

#include <chrono>
#include <string>

namespace opsagent::timeutil {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::nanoseconds;

// The compact form with unit letters: "5s", "1m0s", "10m0s", "1.5s", "100ms",
// "2h45m0s", "0s", "-1.5µs".
std::string FormatDuration(Duration d);

}  // namespace opsagent::timeutil
