// Where the server's control socket is when nobody says.
#pragma once

#include <string>
#include <string_view>

namespace opsagent::control {

// The system-wide control socket: root's server, and the one for everybody
// in the operators' group.
inline constexpr std::string_view kSystemSocketPath = "/run/opsconsole/opsconsole.sock";

// The default control socket: kSystemSocketPath for root (`root`) or when
// `runtimeDir` (XDG_RUNTIME_DIR) is unset, empty or not an absolute path;
// else "<runtimeDir>/opsconsole.sock".
std::string DefaultSocketPath(bool root, const char* runtimeDir);
// The same for this process: its effective user and its environment.
std::string DefaultSocketPath();

// Where a client looks for the server: the socket given, or the default;
// when the default is the user's own and no file is there, the system one.
struct SocketAddress {
  std::string Path;
  std::string Fallback;  // "" for none
};

// The place for `given` (from -control; "" for none) in this process.
SocketAddress ClientSocketAddress(const std::string& given);

}  // namespace opsagent::control
