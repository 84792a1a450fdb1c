/*
 * Fills a ScanSnapshot's caches at first need: the boot time and meminfo are read on the first
 * call and kept, every read going through the snapshot's one buffer. Socket tables are read per
 * network namespace and kept only once a reading succeeds.
 */
#include "pkg/procfs/snapshot.h"

#include <limits.h>
#include <unistd.h>

#include <utility>

#include "pkg/procfs/parse.h"

namespace opsagent::procfs {

// An empty bootTime means not yet asked; whatever the FS gives is then kept.
int64_t ScanSnapshot::BootTime() {
  if (!bootTime) bootTime = fs.BootTime(buf);
  return *bootTime;
}

// On a read error Total stays 0 and ParseErr empty; MemTotal is parsed only from a file that was
// read.
MemInfo ReadMemInfo(const FS& fs, std::string& buf) {
  MemInfo info;
  auto [text, readErr] = ReadFile(fs.ProcRoot() + "/meminfo", buf);
  info.ReadErr = readErr;
  if (!readErr) {
    auto [total, parseErr] = ParseMemTotal(text);
    info.Total = total;
    info.ParseErr = parseErr;
  }
  return info;
}

const MemInfo& ScanSnapshot::ReadMemInfo() {
  if (!memInfo) memInfo = procfs::ReadMemInfo(fs, buf);
  return *memInfo;
}

Result<std::vector<ProcessSocket>> ScanSnapshot::Connections(int32_t pid) {
  std::string dir = fs.ProcRoot() + "/" + std::to_string(pid);
  InodeFds fds = ReadSocketFds(dir + "/fd");
  // No socket descriptors: empty with no error, and neither the ns/net link nor any table is read.
  if (fds.empty()) return {{}, Error()};
  char target[PATH_MAX];
  ssize_t n = ::readlink((dir + "/ns/net").c_str(), target, sizeof target);
  // A link that cannot be read, or that fills the whole buffer and may be cut, names no namespace
  // to share: this process's own tables are read and not kept.
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
    return ReadConnections(dir + "/net", fds, buf);
  }
  std::string ns(target, static_cast<size_t>(n));
  auto entry = namespaces.find(ns);
  if (entry == namespaces.end()) {
    auto [index, err] = SocketIndex::Read(dir + "/net", buf);
    // The failure may be this process's alone: the next one tries again.
    if (err) return {{}, err};
    entry = namespaces.emplace(std::move(ns), std::move(index)).first;
  }
  return {entry->second.Match(fds), Error()};
}

}  // namespace opsagent::procfs
