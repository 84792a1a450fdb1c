// The unavoidable reads of a full scan, as a yardstick for the agent's scan
// time: once and without parsing, each process's status, cmdline, stat and
// statm, its network-namespace link and every descriptor link, then meminfo,
// PROC/stat and each network namespace's five socket tables (through the
// directory of the first process seen in it).
//
//   scan_floor [--rounds N] [PROC]      (PROC defaults to /proc)
//
// Prints one line: "floor PROC: median M ms, min N ms, CPU median C ms over R
// rounds, P processes, L descriptor links, S namespaces, B bytes".
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Totals {
  size_t Processes = 0;
  size_t Links = 0;
  size_t Namespaces = 0;
  size_t Bytes = 0;
};

char buffer[1 << 16];

// Reads the whole file and throws the bytes away.
void Drain(const std::string& path, Totals& totals) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) totals.Bytes += static_cast<size_t>(n);
  ::close(fd);
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

void ReadLinks(const std::string& dir, Totals& totals) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return;
  }
  char target[256];
  while (const dirent* entry = ::readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    if (::readlinkat(dirFd, entry->d_name, target, sizeof target) >= 0) ++totals.Links;
  }
  ::closedir(d);
}

// User and system time of this process so far.
double CPUMillis() {
  rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  auto millis = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return millis(usage.ru_utime) + millis(usage.ru_stime);
}

Totals OneRound(const std::string& root) {
  Totals totals;
  std::vector<std::string> pids;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) {
    std::perror(root.c_str());
    std::exit(1);
  }
  while (const dirent* entry = ::readdir(d)) {
    if (IsNumber(entry->d_name)) pids.emplace_back(entry->d_name);
  }
  ::closedir(d);
  // Namespace link target -> the first process seen in it.
  std::map<std::string, std::string> namespaces;
  char target[256];
  for (const std::string& pid : pids) {
    std::string dir = root + "/" + pid;
    for (const char* file : {"/status", "/cmdline", "/stat", "/statm"}) Drain(dir + file, totals);
    ReadLinks(dir + "/fd", totals);
    ssize_t n = ::readlink((dir + "/ns/net").c_str(), target, sizeof target);
    if (n > 0) namespaces.emplace(std::string(target, static_cast<size_t>(n)), pid);
    ++totals.Processes;
  }
  Drain(root + "/meminfo", totals);
  Drain(root + "/stat", totals);
  for (const auto& [ns, pid] : namespaces) {
    for (const char* table : {"tcp", "tcp6", "udp", "udp6", "unix"}) {
      Drain(root + "/" + pid + "/net/" + table, totals);
    }
  }
  totals.Namespaces = namespaces.size();
  return totals;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string root = "/proc";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      root = argv[i];
    }
  }
  std::vector<double> millis, cpuMillis;
  Totals totals;
  for (int r = 0; r < rounds; ++r) {
    double cpuBefore = CPUMillis();
    auto start = std::chrono::steady_clock::now();
    totals = OneRound(root);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    millis.push_back(took.count());
    cpuMillis.push_back(CPUMillis() - cpuBefore);
  }
  std::sort(millis.begin(), millis.end());
  std::sort(cpuMillis.begin(), cpuMillis.end());
  std::printf(
      "floor %s: median %.1f ms, min %.1f ms, CPU median %.1f ms over %d rounds, %zu processes, "
      "%zu descriptor links, %zu namespaces, %zu bytes\n",
      root.c_str(), millis[millis.size() / 2], millis.front(), cpuMillis[cpuMillis.size() / 2],
      rounds, totals.Processes, totals.Links, totals.Namespaces, totals.Bytes);
  return 0;
}
