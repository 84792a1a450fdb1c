#include "pkg/procfs/container.h"

#include "pkg/strutil/strutil.h"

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

std::optional<std::string_view> OsReleaseID(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = strutil::TrimSpace(strutil::NextLine(text));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || strutil::TrimSpace(line.substr(0, eq)) != "ID") continue;
    std::string_view value = strutil::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace opsagent::procfs
