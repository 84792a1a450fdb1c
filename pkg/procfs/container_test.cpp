#include "pkg/procfs/container.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/procfs/proc_fs.h"

namespace opsagent::procfs {
namespace {

using namespace std::string_literals;

const std::string kTestdata = PROCFS_TESTDATA;

struct VerdictCase {
  const char* What;
  ContainerFacts Facts;
  bool Guest;
};

TEST(ContainerVerdictTest, LaterRulesOverrideEarlierOnes) {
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
  for (const auto& c : cases) EXPECT_EQ(ContainerVerdict(c.Facts), c.Guest) << c.What;
}

TEST(OsReleaseIDTest, RemovesOnePairOfDoubleQuotes) {
  EXPECT_EQ(OsReleaseID("NAME=x\nID=debian\n"), "debian");
  EXPECT_EQ(OsReleaseID("ID=\"coreos\"\n"), "coreos");
  EXPECT_EQ(OsReleaseID("ID=\"\"coreos\"\"\n"), "\"coreos\"");
  EXPECT_EQ(OsReleaseID("ID_LIKE=coreos\n"), std::nullopt);
  EXPECT_EQ(OsReleaseID(""), std::nullopt);
}

TEST(ReadContainerFactsTest, ReadsTheFilesBelowTheRoots) {
  Config config;
  config.ProcRoot = kTestdata + "/proc";
  config.EtcRoot = kTestdata + "/etc";
  config.LxcVersionPath = kTestdata + "/no-such-program";
  ContainerFacts facts = ReadContainerFacts(config);
  EXPECT_EQ(facts.InitEnviron, "HOME=/\0TERM=linux\0BOOT_IMAGE=/vmlinuz\0"s);
  EXPECT_EQ(facts.SelfCgroup, "0::/user.slice/user-1000.slice/session-2.scope\n");
  EXPECT_FALSE(facts.LxcVersionExists);
  ASSERT_TRUE(facts.OSRelease.has_value());
  EXPECT_EQ(OsReleaseID(*facts.OSRelease), "debian");

  config.ProcRoot = kTestdata + "/guest/proc";
  config.EtcRoot = kTestdata + "/no-such-etc";
  config.LxcVersionPath = kTestdata + "/etc/os-release";  // any existing file
  facts = ReadContainerFacts(config);
  EXPECT_EQ(facts.InitEnviron, "container=lxc\0PATH=/usr/bin\0"s);
  EXPECT_EQ(facts.SelfCgroup, std::nullopt);
  EXPECT_TRUE(facts.LxcVersionExists);
  EXPECT_EQ(facts.OSRelease, std::nullopt);
}

}  // namespace
}  // namespace opsagent::procfs
