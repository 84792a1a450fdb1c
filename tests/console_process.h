// Runs a program as a child process with its standard output and standard
// error captured: the console under test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace opsagent::testing {

// The binaries under test and the fixture tree.
inline const std::string kConsoleBinary = OPSCONSOLE_BINARY;
inline const std::string kAgentBinary = OPSAGENT_BINARY;
inline const std::string kTestdata = std::string(OPSAGENT_SOURCE_DIR) + "/tests/testdata";

// Not thread-safe, except that background threads collect the output.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the binary's path) with `env` added to the
  // environment and standard input from /dev/null.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int sig);
  // The exit status, or -(signal number) when a signal ended it; nullopt
  // when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written so far; after Wait, everything.
  std::string Stdout();
  std::string Stderr();
  // Waits until standard error holds `text`; returns what follows it up to
  // the end of that line.
  std::optional<std::string> WaitStderr(const std::string& text, std::chrono::milliseconds timeout);
  // Waits until standard output holds `text`.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout);

 private:
  pid_t pid = -1;
  std::optional<int> status;
  std::thread outReader, errReader;
  std::mutex mu;
  std::string out, err;  // guarded by mu
};

}  // namespace opsagent::testing
