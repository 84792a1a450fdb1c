/*
 * Picks the control socket: the system path for root or without a runtime directory, else
 * opsconsole.sock inside that directory.
 */
#include "cli/console/control/socket_path.h"

namespace opsagent::console::control {

std::string DefaultSocketPath(uid_t uid, const char* runtimeDir) {
  if (uid == 0 || runtimeDir == nullptr || runtimeDir[0] == '\0') return kSystemSocketPath;
  std::string dir = runtimeDir;
  if (dir.back() != '/') dir += '/';
  return dir + "opsconsole.sock";
}

}  // namespace opsagent::console::control
