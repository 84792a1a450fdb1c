#include "pkg/testing/agent_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/testing/emulation.h"
#include "pkg/testing/wait.h"

namespace opsagent::testing {

AgentProcess::AgentProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           std::vector<std::string> prefix) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> all = prefix;
  // A cross-built agent runs through the emulator, like the tests themselves.
  std::istringstream emulator(emulation::kEmulator);
  for (std::string word; emulator >> word;) all.push_back(word);
  all.insert(all.end(), argv.begin(), argv.end());
  pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (auto& a : all) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  errFd = fds[0];
  reader = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sync::MutexLock lock(&mu);
      err.append(buf, static_cast<size_t>(n));
    }
  });
}

AgentProcess::~AgentProcess() {
  if (!status) {
    ::kill(pid, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (reader.joinable()) reader.join();
  ::close(errFd);
}

void AgentProcess::Signal(int sig) { ::kill(pid, sig); }

bool AgentProcess::WaitSignalsCaught(std::chrono::milliseconds timeout) {
  return testing::WaitSignalsCaught(pid, timeout);
}

bool WaitSignalsCaught(pid_t pid, std::chrono::milliseconds timeout) {
  const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  auto caught = [&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        return (std::stoull(line.substr(7), nullptr, 16) & want) == want;
      }
    }
    return false;
  };
  return WaitUntil(caught, timeout, std::chrono::milliseconds(5));
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status) return status;
  auto ended = [&] {
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  };
  if (!WaitUntil(ended, timeout, std::chrono::milliseconds(5))) return std::nullopt;
  if (reader.joinable()) reader.join();
  return status;
}

std::string AgentProcess::Stderr() {
  sync::MutexLock lock(&mu);
  return err;
}

std::vector<std::string> AgentProcess::Messages() {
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
  auto logged = [&] {
    std::vector<std::string> messages = Messages();
    return std::count(messages.begin(), messages.end(), message) >= count;
  };
  return WaitUntil(logged, timeout, std::chrono::milliseconds(10));
}

ProcessCounts ReadProcessCounts(int pid) {
  std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  ProcessCounts c;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Threads:") in >> c.threads;
    if (key == "VmRSS:") in >> c.rssKB;
  }
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++c.fds;
    }
    ::closedir(d);
    if (pid == 0) --c.fds;  // the directory stream itself
  }
  return c;
}

}  // namespace opsagent::testing
