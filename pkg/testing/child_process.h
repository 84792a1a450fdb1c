// Runs a program as a child process with its standard output and standard
// error captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/sync/mutex.h"

namespace opsagent::testing {

// Not thread-safe, except that background threads collect the output.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] is a path, or a name looked up in PATH) with
  // `env` added to the environment and standard input from /dev/null.
  explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> env = {});
  // Kills the child when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid; }
  void Signal(int sig);
  // The exit status, or -(signal number) when a signal ended it; nullopt
  // when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // Everything written so far; after Wait, everything.
  std::string Stdout() EXCLUDES(mu);
  std::string Stderr() EXCLUDES(mu);
  // Waits until standard error holds `text`; returns what follows it up to
  // the end of that line.
  std::optional<std::string> WaitStderr(const std::string& text, std::chrono::milliseconds timeout)
      EXCLUDES(mu);
  // Waits until standard output holds `text`.
  bool WaitStdout(const std::string& text, std::chrono::milliseconds timeout) EXCLUDES(mu);

 private:
  // Appends what `fd` yields to `*into` until it ends, then closes `fd`.
  std::thread collect(int fd, std::string* into);

  pid_t pid = -1;
  std::optional<int> status;  // set by Wait once the child has ended
  // Each reads one pipe until the child closes it.
  std::thread outReader, errReader;
  sync::Mutex mu;
  std::string out GUARDED_BY(mu);
  std::string err GUARDED_BY(mu);
};

}  // namespace opsagent::testing
