/*
 * Runs a command as a child process with standard input from /dev/null and its standard output and
 * error sent through pipes. A reader thread for each pipe appends to `out` or `err` under the
 * shared `mu`. Wait polls waitpid and joins both readers once the child has exited, so the text is
 * whole from then on. WaitStdout and WaitStderr poll the captured text every 5ms until a deadline.
 */
#include "tests/console_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace opsagent::testing {
namespace {

// Appends what `fd` yields to `*into` until it ends; closes it.
std::thread Collect(int fd, std::mutex* mu, std::string* into) {
  // The thread keeps raw pointers, so the mutex and string must outlive it; ChildProcess joins its
  // readers in Wait or in its destructor.
  return std::thread([fd, mu, into] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; end of file (0) or any other error stops the
      // loop.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(*mu);
      into->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of the executed program; dup2 clears that flag on the copies
  // at descriptors 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // The entries are added to the inherited environment.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outReader = Collect(outPipe[0], &mu, &out);
  errReader = Collect(errPipe[0], &mu, &err);
}

ChildProcess::~ChildProcess() {
  // No status means the child was never reaped, so it is killed and reaped first.
  if (!status) {
    ::kill(pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
}

void ChildProcess::Signal(int sig) { ::kill(pid, sig); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status) return status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // A death by signal is stored negated, so SIGKILL gives -9.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // The output is whole once the pipes have ended.
      outReader.join();
      errReader.join();
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::Stdout() {
  std::lock_guard<std::mutex> lock(mu);
  return out;
}

std::string ChildProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu);
  return err;
}

std::optional<std::string> ChildProcess::WaitStderr(const std::string& text,
                                                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      size_t at = err.find(text);
      // `eol` stays npos while the text is missing or its line is not yet ended.
      size_t eol = at == std::string::npos ? at : err.find('\n', at);
      if (eol != std::string::npos) {
        // Returns the rest of the line after `text`; "watching " on "watching 0 agents\n" gives "0
        // agents".
        return err.substr(at + text.size(), eol - at - text.size());
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ChildProcess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Stdout().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace opsagent::testing
