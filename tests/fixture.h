// The fixture process tree under tests/testdata, as the end-to-end tests
// point the agent at it, what a scan of every process in it answers, and
// what system.facts answers on it.
#pragma once

#include <string>
#include <vector>

namespace opsagent::testing {

inline const std::string kTestdata = std::string(OPSAGENT_SOURCE_DIR) + "/tests/testdata";

// The environment that makes the agent read the fixture tree.
std::vector<std::string> FixtureEnv();

// The address the agent reports for its host; fails the test when there is
// none.
std::string HostIP();

// The result of a process.scan of every process of the fixture tree, as the
// agent writes it, for an agent on a host with address `hostIP`.
std::string FixtureScanResult(const std::string& hostIP);

// The agent's version: the top entry of debian/changelog, read here on its
// own; fails the test when it cannot be read.
std::string AgentVersion();

// The result of system.facts on the fixture tree, as the agent writes it, for
// an agent on a kernel of release `kernelRelease`.
std::string FixtureFactsResult(const std::string& kernelRelease);

}  // namespace opsagent::testing
