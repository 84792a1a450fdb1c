#include "pkg/procfs/container.h"

#include "pkg/procfs/os_release.h"

namespace opsagent::procfs {
namespace {

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// Rule 2; nullopt when it does not apply.
std::optional<bool> CgroupRule(const ContainerFacts& facts) {
  if (!facts.SelfCgroup) return std::nullopt;
  // A line contains a word exactly when the whole text does: none has a line feed.
  const std::string& cgroup = *facts.SelfCgroup;
  if (Contains(cgroup, "lxc")) return true;
  if (Contains(cgroup, "docker")) return true;
  if (Contains(cgroup, "machine-rkt")) return false;
  if (facts.LxcVersionExists) return false;
  return std::nullopt;
}

}  // namespace

bool ContainerVerdict(const ContainerFacts& facts) {
  bool guest = false;
  if (facts.InitEnviron && Contains(*facts.InitEnviron, "container=lxc")) guest = true;
  if (auto verdict = CgroupRule(facts)) guest = *verdict;
  if (facts.OSRelease) {
    auto id = OsReleaseID(*facts.OSRelease);
    if (id && *id == "coreos") guest = false;
  }
  return guest;
}

}  // namespace opsagent::procfs
