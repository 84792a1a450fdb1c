/*
 * Lists a process's threads from /proc/PID/task and tells whether each sleeps from its stat file.
 * The Await functions poll these through WaitUntil until the wanted state shows or the timeout
 * passes.
 */
#include "pkg/testing/threads.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace opsagent::testing {
namespace {

std::string TaskDir(pid_t pid) {
  return "/proc/" + std::to_string(pid == 0 ? ::getpid() : pid) + "/task";
}

}  // namespace

std::vector<pid_t> ThreadIds(pid_t pid) {
  std::vector<pid_t> ids;
  // When the process is gone the directory does not open and the list is empty.
  if (DIR* d = ::opendir(TaskDir(pid).c_str())) {
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] != '.') ids.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    ::closedir(d);
  }
  return ids;
}

bool Sleeping(pid_t pid, pid_t tid) {
  std::ifstream in(TaskDir(pid) + "/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "TID (NAME) STATE ...": the name may hold blanks and parentheses.
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

bool AwaitSleeping(const std::atomic<pid_t>& tid, std::chrono::milliseconds timeout) {
  return WaitUntil([&] { return tid.load() != 0 && Sleeping(0, tid.load()); }, timeout);
}

bool AwaitAllSleeping(pid_t pid, std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&] {
        std::vector<pid_t> ids = ThreadIds(pid);
        for (pid_t tid : ids) {
          if (!Sleeping(pid, tid)) return false;
        }
        // An empty list, from a process that is gone, counts as not sleeping.
        return !ids.empty();
      },
      timeout);
}

}  // namespace opsagent::testing
