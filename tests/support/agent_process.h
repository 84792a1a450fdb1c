// Runs the agent binary as a child process and reads its standard error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace opsagent::testing {

// Not thread-safe, except that a background thread collects the output.
class AgentProcess {
 public:
  // Starts `argv` (argv[0] is the binary's path) with `env` added to the
  // environment and standard error captured. `prefix` (e.g. {"taskset",
  // "-c", "0"}) is run in front of the binary when given; under emulation the
  // emulator comes between the prefix and the binary.
  AgentProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
               std::vector<std::string> prefix = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits until the process catches SIGINT and SIGTERM (read from the
  // SigCgt mask of /proc/PID/status): before that they would kill it.
  // Under emulation the emulator catches every signal from its own start, so
  // there this only says the emulator is up; the tests that signal the agent
  // do it after it has logged or answered something.
  bool WaitSignalsCaught(std::chrono::milliseconds timeout);
  // The exit status, or -(signal number) when a signal ended it; nullopt
  // when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written to standard error so far.
  std::string Stderr();
  // Messages of the line logger so far: each line without its 20-character
  // time stamp; lines that do not carry one are kept whole.
  std::vector<std::string> Messages();
  // Waits until `message` has been logged `count` times.
  bool WaitMessage(const std::string& message, std::chrono::milliseconds timeout, int count = 1);

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;  // guarded by mu_
};

}  // namespace opsagent::testing
