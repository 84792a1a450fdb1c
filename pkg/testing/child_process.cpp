/*
 * Forks a child whose standard output and standard error go into two pipes, each drained by a
 * reader thread into a mutex-guarded string. Wait polls waitpid without blocking, stores the
 * status, then joins the readers so the captured output is complete. The destructor kills and
 * reaps a child that no Wait has seen end. The Wait* text helpers poll snapshots of that output.
 */
#include "pkg/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pkg/testing/wait.h"

namespace opsagent::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of exec'd programs; dup2 gives the child's standard
  // descriptors copies without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // putenv runs only in the child and changes only its environment before exec.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  outReader = collect(outPipe[0], &out);
  errReader = collect(errPipe[0], &err);
}

ChildProcess::~ChildProcess() {
  if (!status) {
    ::kill(pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
}

std::thread ChildProcess::collect(int fd, std::string* into) {
  return std::thread([this, fd, into] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried; zero bytes or any other error ends the reader.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sync::MutexLock lock(&mu);
      into->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
}

void ChildProcess::Signal(int sig) { ::kill(pid, sig); }

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (status) return status;
  auto ended = [&] {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    // A child killed by SIGKILL gives -9.
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  };
  if (!WaitUntil(ended, timeout, std::chrono::milliseconds(5))) return std::nullopt;
  // The output is whole once the pipes have ended.
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  return status;
}

std::string ChildProcess::Stdout() {
  sync::MutexLock lock(&mu);
  return out;
}

std::string ChildProcess::Stderr() {
  sync::MutexLock lock(&mu);
  return err;
}

std::optional<std::string> ChildProcess::WaitStderr(const std::string& text,
                                                    std::chrono::milliseconds timeout) {
  std::optional<std::string> rest;
  auto found = [&] {
    std::string all = Stderr();
    size_t at = all.find(text);
    // Needs the whole line: with text "port=" and standard error "port=8080\n", rest is "8080".
    // Without the newline the poll goes on.
    size_t eol = at == std::string::npos ? at : all.find('\n', at);
    if (eol == std::string::npos) return false;
    rest = all.substr(at + text.size(), eol - at - text.size());
    return true;
  };
  // The result is dropped; rest stays nullopt when the text never appeared in time.
  WaitUntil(found, timeout, std::chrono::milliseconds(5));
  return rest;
}

bool ChildProcess::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout,
                   std::chrono::milliseconds(5));
}

}  // namespace opsagent::testing
