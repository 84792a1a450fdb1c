// The container verdict: whether the agent runs as a container guest, which
// decides where the boot time comes from. Rules over facts only: the facility
// (proc_fs.h) reads the facts from its files.
#pragma once

#include <optional>
#include <string>

namespace opsagent::procfs {

// What the verdict is decided from. An absent text is a file that could not
// be read.
struct ContainerFacts {
  std::optional<std::string> InitEnviron;  // PROC/1/environ
  std::optional<std::string> SelfCgroup;   // PROC/self/cgroup
  bool LxcVersionExists = false;           // the lxc-version program
  std::optional<std::string> OSRelease;    // ETC/os-release
};

// Applies three rules in order, a later rule that applies overriding the
// earlier ones:
//   1. process 1's environment holds "container=lxc": guest;
//   2. the agent's control-group list holds "lxc" or "docker": guest; else
//      "machine-rkt", or else an existing lxc-version program: not a guest;
//   3. os-release's ID is "coreos" (OsReleaseID): not a guest.
// Not a guest when no rule applies.
bool ContainerVerdict(const ContainerFacts& facts);

}  // namespace opsagent::procfs
