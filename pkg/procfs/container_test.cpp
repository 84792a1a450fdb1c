/*
 * Checks ContainerVerdict against a table of facts, each row named by what it shows: which rule
 * applies, which later rule overrides an earlier one, and that no readable file yields no guest.
 * Each row fills ContainerFacts in field order: environ, cgroup, the lxc-version flag, then
 * os-release.
 */
#include "pkg/procfs/container.h"

#include <gtest/gtest.h>

#include <string>

namespace opsagent::procfs {
namespace {

using namespace std::string_literals;

struct VerdictCase {
  const char* What;
  ContainerFacts Facts;
  bool Guest;
};

TEST(ContainerVerdictTest, LaterRulesOverrideEarlierOnes) {
  // The s suffix keeps the embedded NULs that separate environment entries; a plain literal would
  // end the string at the first one.
  const std::string lxcEnv = "HOME=/\0container=lxc\0"s;
  const std::string coreos = "NAME=CoreOS\nID=\"coreos\"\n";
  const VerdictCase cases[] = {
      {"no file readable", {}, false},
      {"environ without lxc", {"HOME=/\0"s, {}, false, {}}, false},
      {"environ container=lxc", {lxcEnv, {}, false, {}}, true},
      {"cgroup lxc", {{}, "0::/lxc/c1\n", false, {}}, true},
      {"cgroup docker", {{}, "12:cpu:/docker/abc\n", false, {}}, true},
      {"cgroup lxc beats machine-rkt", {{}, "1:/machine-rkt\n2:/lxc/x\n", false, {}}, true},
      {"cgroup machine-rkt overrides environ", {lxcEnv, "1:/machine-rkt/x\n", false, {}}, false},
      {"lxc-version overrides environ", {lxcEnv, "0::/user.slice\n", true, {}}, false},
      {"lxc-version needs a readable cgroup", {lxcEnv, {}, true, {}}, true},
      {"plain cgroup leaves environ's verdict", {lxcEnv, "0::/user.slice\n", false, {}}, true},
      {"coreos overrides docker", {{}, "1:/docker/x\n", false, coreos}, false},
      {"coreos unquoted", {lxcEnv, {}, false, "ID=coreos\n"}, false},
      {"other os-release leaves docker", {{}, "1:/docker/x\n", false, "ID=debian\n"}, true},
      {"os-release without ID", {lxcEnv, {}, false, "NAME=coreos\n"}, true},
  };
  // The text streamed after EXPECT_EQ names the failing row in the report.
  for (const auto& c : cases) EXPECT_EQ(ContainerVerdict(c.Facts), c.Guest) << c.What;
}

}  // namespace
}  // namespace opsagent::procfs
