// Runs the agent binary as a child process and reads its standard error;
// counts a process's threads, descriptors and memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/mutex.h"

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

  pid_t Pid() const { return pid; }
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
  std::string Stderr() EXCLUDES(mu);
  // Messages of the line logger so far: each line without its 20-character
  // time stamp; lines that do not carry one are kept whole.
  std::vector<std::string> Messages();
  // Waits until `message` has been logged `count` times.
  bool WaitMessage(const std::string& message, std::chrono::milliseconds timeout, int count = 1);

 private:
  pid_t pid = -1;
  int errFd = -1;
  std::optional<int> status;
  std::thread reader;  // collects standard error until the child closes it
  sync::Mutex mu;
  std::string err GUARDED_BY(mu);
};

// Counts from /proc: threads, open descriptors, resident kilobytes.
struct ProcessCounts {
  long threads = 0;
  long fds = 0;
  long rssKB = 0;
};
// The counts of process `pid`; 0 is the calling process.
ProcessCounts ReadProcessCounts(int pid = 0);

// Waits until process `pid` catches SIGINT and SIGTERM (the SigCgt mask of
// /proc/PID/status).
bool WaitSignalsCaught(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace opsagent::testing
