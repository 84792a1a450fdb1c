// The binaries the console's end-to-end tests run, each as a child process
// (testing::ChildProcess, testing::AgentProcess).
#pragma once

#include <string>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/child_process.h"
#include "tests/fixture.h"

namespace opsagent::testing {

inline const std::string kConsoleBinary = OPSCONSOLE_BINARY;
inline const std::string kAgentBinary = OPSAGENT_BINARY;

}  // namespace opsagent::testing
