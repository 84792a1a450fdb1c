// Runs the agent binary as a child process and reads its standard error;
// counts a process's threads, descriptors and memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "pkg/testing/child_process.h"

namespace opsagent::testing {

// The agent binary as a child process. Not thread-safe, except that
// background threads collect the output.
class AgentProcess : public ChildProcess {
 public:
  // Starts `argv` (argv[0] is the binary's path) with `env` added to the
  // environment. `prefix` (e.g. {"taskset", "-c", "0"}) is run in front of
  // the binary when given; under emulation the emulator comes between the
  // prefix and the binary.
  AgentProcess(const std::vector<std::string>& argv, std::vector<std::string> env = {},
               std::vector<std::string> prefix = {});

  // Waits until the process catches SIGINT and SIGTERM (read from the
  // SigCgt mask of /proc/PID/status): before that they would kill it.
  // Under emulation the emulator catches every signal from its own start, so
  // there this only says the emulator is up; the tests that signal the agent
  // do it after it has logged or answered something.
  bool WaitSignalsCaught(std::chrono::milliseconds timeout);
  // Messages of the line logger so far: each line without its 20-character
  // time stamp; lines that do not carry one are kept whole.
  std::vector<std::string> Messages();
  // Waits until `message` has been logged `count` times.
  bool WaitMessage(const std::string& message, std::chrono::milliseconds timeout, int count = 1);
};

// Counts from /proc: threads, open descriptors, resident kilobytes.
struct ProcessCounts {
  long Threads = 0;
  long Fds = 0;
  long RssKB = 0;
};
// The counts of process `pid`; 0 is the calling process.
ProcessCounts ReadProcessCounts(int pid = 0);

// Waits until process `pid` catches SIGINT and SIGTERM (the SigCgt mask of
// /proc/PID/status).
bool WaitSignalsCaught(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace opsagent::testing
