/*
 * Starts the agent as a child process whose standard error goes into a pipe, which a background
 * thread drains into a mutex-guarded string for the life of the object. Wait polls waitpid without
 * blocking and keeps the result in status_, so later calls and the destructor never reap twice;
 * the destructor kills and reaps a child that was never reaped. Messages and WaitMessage split a
 * fresh copy of that string on every call, and WaitSignalsCaught polls /proc for the child's
 * caught-signal mask.
 */
#include "tests/support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/emulation.h"

namespace opsagent::testing {

AgentProcess::AgentProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::vector<std::string> prefix) {
  int fds[2];
  // Both ends are close-on-exec so the child's exec drops them; the copy dup2 places on standard
  // error has no such flag and survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  // The command line is the prefix, then each whitespace-separated word of the emulator text, then
  // argv.
  std::vector<std::string> all = prefix;
  // A cross-built agent runs through the emulator, like the tests themselves.
  std::istringstream emulator(emulation::kEmulator);
  for (std::string word; emulator >> word;) all.push_back(word);
  all.insert(all.end(), argv.begin(), argv.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    // Each entry is a NAME=value string; putenv keeps the pointer itself, which stays valid
    // because exec follows straight away.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
    // execvp needs the null terminator; when exec fails the child leaves with status 127, which
    // Wait then reports.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // Set before the thread starts, since the thread reads it; the parent has already closed its
  // write end, so reads end once the child's standard error is closed.
  errFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a real error ends the thread.
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
    }
  });
}

AgentProcess::~AgentProcess() {
  // A child that was never reaped is killed and reaped here so no zombie is left.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  ::close(errFd_);
}

void AgentProcess::Signal(int sig) { ::kill(pid_, sig); }

bool AgentProcess::WaitSignalsCaught(std::chrono::milliseconds timeout) {
  // Bit n-1 of SigCgt stands for signal n: SIGINT 2 and SIGTERM 15 give the mask 0x4002.
  const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // When the process is gone the file does not open, no line matches, and the loop runs on until
    // the deadline.
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // stoull skips the whitespace after the label and reads the mask as hex.
      if (line.rfind("SigCgt:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & want) == want) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit with code 3 gives 3; death by SIGKILL gives -9.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // Joined here so the captured output is complete once Wait has returned a status.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string AgentProcess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::vector<std::string> AgentProcess::Messages() {
  // A 10-character date, a space, an 8-character time and a space make the 20 characters cut off
  // below.
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> out;
  std::string all = Stderr();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = all.substr(start, end - start);
    if (std::regex_search(line, stamp)) line = line.substr(20);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

bool AgentProcess::WaitMessage(const std::string& message, std::chrono::milliseconds timeout,
                               int count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int n = 0;
    // Only whole lines equal to the message count, and the whole output is rescanned on each poll.
    for (const auto& m : Messages()) n += m == message;
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace opsagent::testing
