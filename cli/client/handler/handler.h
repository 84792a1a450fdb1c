// How the handlers reach the host: the per-process query interface, its
// implementation over the process file system, and the two replaceable
// function values through which the handlers get the processes and the host's
// own address.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/procfs/process.h"
#include "pkg/procfs/sockets.h"

namespace opsagent::handler {

// The questions a scan asks about one process. Every operation but GetPid can
// fail; it then returns its fallback value with the error: "" for Name,
// Cmdline and Exe, a list holding "" for Status, 0 for CreateTime, CPUPercent
// and MemoryPercent, an empty list for Connections.
//
// An implementation may keep state between calls: one thread at a time.
class ProcessInterface {
 public:
  virtual ~ProcessInterface() = default;

  // Average CPU use over the life of the process, in percent.
  virtual Result<double> CPUPercent() = 0;
  // The arguments as one text, joined with blanks.
  virtual Result<std::string> Cmdline() = 0;
  // The sockets the process holds.
  virtual Result<std::vector<procfs::ProcessSocket>> Connections() = 0;
  // Start time in milliseconds since the Unix epoch.
  virtual Result<int64_t> CreateTime() = 0;
  // Path of the executable.
  virtual Result<std::string> Exe() = 0;
  virtual int32_t GetPid() = 0;
  // Resident memory as a percentage of the host's total memory.
  virtual Result<float> MemoryPercent() = 0;
  virtual Result<std::string> Name() = 0;
  // A list of exactly one element, the state word.
  virtual Result<std::vector<std::string>> Status() = 0;
};

// A ProcessInterface over a facility handle: each operation forwards to the
// handle and returns its results unchanged. Owns the handle; one thread at a
// time.
class RealProcess final : public ProcessInterface {
 public:
  explicit RealProcess(procfs::ProcessHandle handle) : p(std::move(handle)) {}

  Result<double> CPUPercent() override { return p.CPUPercent(); }
  Result<std::string> Cmdline() override { return p.Cmdline(); }
  Result<std::vector<procfs::ProcessSocket>> Connections() override { return p.Connections(); }
  Result<int64_t> CreateTime() override { return p.CreateTime(); }
  Result<std::string> Exe() override { return p.Exe(); }
  int32_t GetPid() override { return p.Pid(); }
  Result<float> MemoryPercent() override { return p.MemoryPercent(); }
  Result<std::string> Name() override { return p.Name(); }
  Result<std::vector<std::string>> Status() override { return p.Status(); }

 private:
  procfs::ProcessHandle p;
};

using ProcessList = std::vector<std::unique_ptr<ProcessInterface>>;

// Every process of `fs` as a RealProcess, in ascending PID order, for one
// scan: the handles share one procfs::ScanSnapshot, so that every file is
// read at most once while the list lives (procfs::ScanProcesses); the list
// must be used by one thread at a time. When the listing fails: an empty list
// and the listing's error ("open PROC: ...").
Result<ProcessList> ListProcesses(const procfs::FS& fs);

// The process listing the handlers use; by default ListProcesses over the
// agent's facility (procfs::FS::Default()). The caller owns the list.
//
// Replaceable (tests substitute fakes), but only while no handler runs: it is
// read by every scan without a lock, and nothing in the agent writes it.
// Never destroyed, so that a connection's reader thread still in a scan while
// the process exits never calls a destroyed function.
extern std::function<Result<ProcessList>()>& GetProcesses;

// The host's own IPv4 address; by default utils::GetLocalIP. Replaceable on
// the same terms as GetProcesses.
extern std::function<Result<std::string>()>& GetLocalIP;

}  // namespace opsagent::handler
