// The binaries the console's end-to-end tests run, each as a child process
// (testing::ChildProcess, testing::AgentProcess): the server (`opsconsole
// serve`), the operator's commands against it, and the agent.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/testing/agent_process.h"
#include "pkg/testing/child_process.h"
#include "pkg/testing/temp_dir.h"
#include "tests/fixture.h"

namespace opsagent::testing {

inline const std::string kConsoleBinary = OPSCONSOLE_BINARY;
inline const std::string kAgentBinary = OPSAGENT_BINARY;

// How one command of the console ended.
struct ConsoleOutcome {
  int Status = -1;
  std::string Out, Err;
};

// `opsconsole serve -listen 127.0.0.1:0 -control DIR/opsconsole.sock ARGS...`
// with its own scratch folder; stopped with SIGTERM when it goes.
class ConsoleServer {
 public:
  explicit ConsoleServer(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {kConsoleBinary, "serve",  "-listen", "127.0.0.1:0",
                                     "-control",     Socket(), "-db",     dir.Path() + "/fleet.db"};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"TZ=UTC"});
    auto addr = process->WaitStderr("opsconsole listening on ", std::chrono::seconds(20));
    EXPECT_TRUE(addr) << process->Stderr();
    if (addr) listen = addr->substr(0, addr->find(' '));
    EXPECT_TRUE(process->WaitStderr("control socket " + Socket(), std::chrono::seconds(20)))
        << process->Stderr();
  }
  ~ConsoleServer() {
    process->Signal(SIGTERM);
    process->Wait(std::chrono::seconds(10));
  }

  std::string Socket() const { return dir.Path() + "/opsconsole.sock"; }
  // "127.0.0.1:PORT", where agents dial.
  const std::string& Listen() const { return listen; }
  ChildProcess& Process() { return *process; }

  // Runs `opsconsole -control SOCKET ARGS...` to its end.
  ConsoleOutcome Run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {kConsoleBinary, "-control", Socket()};
    argv.insert(argv.end(), args.begin(), args.end());
    env.push_back("TZ=UTC");
    ChildProcess c(argv, env);
    ConsoleOutcome o;
    o.Status = c.Wait(std::chrono::seconds(30)).value_or(-100);
    o.Out = c.Stdout();
    o.Err = c.Stderr();
    return o;
  }
  // Waits until `agents` lists `n` agents.
  bool WaitAgents(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string out = Run({"agents", "--json"}).Out;
      if (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) == n) return true;
    }
    return false;
  }

 private:
  TempDir dir;
  std::unique_ptr<ChildProcess> process;
  std::string listen;
};

}  // namespace opsagent::testing
