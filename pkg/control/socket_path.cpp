/*
 * Picks the control socket: the system path for root or without an absolute XDG_RUNTIME_DIR, else
 * one under that directory. Clients fall back to the system path only when their default differs
 * from it.
 */
#include "pkg/control/socket_path.h"

#include <unistd.h>

#include <cstdlib>

namespace opsagent::control {

std::string DefaultSocketPath(bool root, const char* runtimeDir) {
  if (root || runtimeDir == nullptr || runtimeDir[0] != '/') return std::string(kSystemSocketPath);
  std::string dir = runtimeDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/opsconsole.sock";
}

std::string DefaultSocketPath() {
  return DefaultSocketPath(::geteuid() == 0, std::getenv("XDG_RUNTIME_DIR"));
}

SocketAddress ClientSocketAddress(const std::string& given) {
  if (!given.empty()) return {given, ""};
  std::string path = DefaultSocketPath();
  return {path, path == kSystemSocketPath ? "" : std::string(kSystemSocketPath)};
}

}  // namespace opsagent::control
