// The reads that the processes of one scan share: values of the whole host
// and each network namespace's socket tables, each read once, at first need,
// and dropped with the scan.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/procfs/proc_fs.h"
#include "pkg/procfs/socket_index.h"
#include "pkg/procfs/sockets.h"

namespace opsagent::procfs {

// PROC/meminfo as the memory figure reads it: the total in bytes (0 when the
// file cannot be read or has no MemTotal line), the error of reading the
// file, and the error of parsing it.
struct MemInfo {
  uint64_t Total = 0;
  Error ReadErr;
  Error ParseErr;
};
MemInfo ReadMemInfo(const FS& fs, std::string& buf);

// Owned by the handles of one listing (ScanProcesses) and used by one thread
// at a time, like them. Nothing in it outlives the scan. The FS must outlive
// it.
class ScanSnapshot {
 public:
  explicit ScanSnapshot(const FS& facility) : fs(facility) {}
  ScanSnapshot(const ScanSnapshot&) = delete;
  ScanSnapshot& operator=(const ScanSnapshot&) = delete;

  const FS& Fs() const { return fs; }

  // FS::BootTime, determined on the first call.
  int64_t BootTime();

  // ReadMemInfo, on the first call.
  const MemInfo& ReadMemInfo();

  // The sockets of process `pid`, as Connections(fs, pid) gives them for
  // files that do not change meanwhile. The processes whose PROC/PID/ns/net
  // links name the same namespace share one reading of its tables, through
  // the net folder of the first of them to ask whose tables could be read: a
  // process whose reading fails (it ended meanwhile, its net folder cannot be
  // opened) gets that error and no socket, and the next process of the
  // namespace reads the tables again. A process whose link cannot be read has
  // its own tables read. Processes without socket descriptors read no table.
  Result<std::vector<ProcessSocket>> Connections(int32_t pid);

  // The read buffer of every file of the scan's handles and of the snapshot.
  std::string& Buffer() { return buf; }

  // The number of namespaces whose tables have been read (for tests).
  size_t NamespacesRead() const { return namespaces.size(); }

 private:
  const FS& fs;
  std::optional<int64_t> bootTime;
  std::optional<MemInfo> memInfo;
  // By ns/net link target ("net:[4026531840]"): the index of the
  // namespace's tables, once a reading of them has succeeded.
  std::unordered_map<std::string, SocketIndex> namespaces;
  std::string buf;
};

}  // namespace opsagent::procfs
