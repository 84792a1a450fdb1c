// The fixture process tree under tests/testdata, as the end-to-end tests
// point the agent at it, and what a scan of every process in it answers.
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

}  // namespace opsagent::testing
