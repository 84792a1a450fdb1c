// Settings that long-running checks (bench/reconnect_soak.py) give the agent
// through the environment. Unset, the agent runs with its own constants.
#pragma once

#include <chrono>
#include <optional>

namespace opsagent::cli {

// Names the pause after a lost connection, in milliseconds.
inline constexpr const char* kReconnectPauseEnv = "OPSAGENT_RECONNECT_PAUSE_MS";

// The pause that `value` (the variable's text, or null when unset) asks for:
// a whole number of milliseconds from 0 to 999, so that the setting can only
// shorten the agent's own 1 s. nullopt for anything else.
std::optional<std::chrono::milliseconds> ShortReconnectPause(const char* value);

}  // namespace opsagent::cli
