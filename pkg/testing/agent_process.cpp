/*
 * Starts the agent, through the emulator when there is one, and polls /proc and the captured
 * standard error for what tests wait on: the SigCgt mask, logged lines and per-process counts.
 * Every wait is a polling loop on testing::WaitUntil. Each poll re-reads the whole standard error
 * captured so far, so every call to Messages and WaitMessage sees all earlier lines again.
 */
#include "pkg/testing/agent_process.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "pkg/testing/emulation.h"
#include "pkg/testing/wait.h"

namespace opsagent::testing {

namespace {

// The command line of an agent run through `prefix` and, in a cross build,
// the emulator.
std::vector<std::string> CommandLine(const std::vector<std::string>& argv,
                                     std::vector<std::string> prefix) {
  std::vector<std::string> all = std::move(prefix);
  // A cross-built agent runs through the emulator, like the tests themselves.
  std::istringstream emulator(emulation::kEmulator);
  // Splits kEmulator on blanks; when it is empty no words are added, and prefix goes straight
  // before argv.
  for (std::string word; emulator >> word;) all.push_back(word);
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& argv, std::vector<std::string> env,
                           std::vector<std::string> prefix)
    : ChildProcess(CommandLine(argv, std::move(prefix)), std::move(env)) {}

bool AgentProcess::WaitSignalsCaught(std::chrono::milliseconds timeout) {
  return testing::WaitSignalsCaught(Pid(), timeout);
}

bool WaitSignalsCaught(pid_t pid, std::chrono::milliseconds timeout) {
  // Bit n-1 of SigCgt stands for signal n: SIGINT (2) is bit 1 and SIGTERM (15) is bit 14, so want
  // holds both bits.
  const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  auto caught = [&] {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigCgt:", 0) == 0) {
        // substr(7) drops the 7-character "SigCgt:" label; stoull skips the blanks and reads the
        // rest as hex. Both bits must be set.
        return (std::stoull(line.substr(7), nullptr, 16) & want) == want;
      }
    }
    // A missing status file or a missing SigCgt line, as when the process is gone, counts as not
    // caught.
    return false;
  };
  return WaitUntil(caught, timeout, std::chrono::milliseconds(5));
}

std::vector<std::string> AgentProcess::Messages() {
  // Never destroyed: a test's detached thread may still wait on a message
  // while the test program exits.
  static const std::regex& stamp = *new std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::vector<std::string> messages;
  std::string all = Stderr();
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    std::string line = all.substr(start, end - start);
    // The stamp "YYYY/MM/DD HH:MM:SS " is 20 characters, the length cut here.
    if (std::regex_search(line, stamp)) line = line.substr(20);
    messages.push_back(line);
    start = end + 1;
  }
  return messages;
}

bool AgentProcess::WaitMessage(const std::string& message, std::chrono::milliseconds timeout,
                               int count) {
  auto logged = [&] {
    std::vector<std::string> messages = Messages();
    // Counts only lines equal to message, not lines that merely contain it.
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
    // VmRSS is given in kB; reading a long stops before the unit.
    if (key == "Threads:") in >> c.Threads;
    if (key == "VmRSS:") in >> c.RssKB;
  }
  if (DIR* d = ::opendir((base + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skips "." and ".."; every other entry is one open descriptor.
      if (e->d_name[0] != '.') ++c.Fds;
    }
    ::closedir(d);
    if (pid == 0) --c.Fds;  // the directory stream itself
  }
  return c;
}

}  // namespace opsagent::testing
