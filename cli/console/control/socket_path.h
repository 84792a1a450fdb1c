// Where the server's control socket is unless -control says otherwise; the
// server and its clients follow the same rule.
#pragma once

#include <sys/types.h>

#include <string>

namespace opsagent::console::control {

// The system's socket, for root and for users without a runtime directory.
inline constexpr const char* kSystemSocketPath = "/run/opsconsole/opsconsole.sock";

// kSystemSocketPath when `uid` is 0 or `runtimeDir` ($XDG_RUNTIME_DIR) is
// unset or empty; else "RUNTIME_DIR/opsconsole.sock".
std::string DefaultSocketPath(uid_t uid, const char* runtimeDir);

}  // namespace opsagent::console::control
