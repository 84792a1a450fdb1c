// Processes of a process file system and the values read about each.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/procfs/parse.h"
#include "pkg/procfs/proc_fs.h"
#include "pkg/procfs/snapshot.h"
#include "pkg/procfs/sockets.h"

namespace opsagent::procfs {

// One process, read on demand from PROC/PID. On failure every operation
// returns its fallback value together with the error.
//
// A handle made on its own reads its files afresh at every operation (except
// the cached name and creation time noted below). A handle of a scan's
// listing (ScanProcesses) reads each of its files at most once and keeps what
// it read: the status file serves Name and Status, the stat file the
// creation time and CPUPercent, and the command line read by the name rule
// serves the next Cmdline; the values of the whole host and the socket tables
// come from the listing's ScanSnapshot. For files that do not change
// meanwhile both kinds give the same answers.
//
// A handle keeps a little state and a read buffer without any lock: it must
// be used by one thread at a time, and the handles of one scan's listing by
// one thread at a time, as they share their snapshot. Other handles of one
// FS may be used by different threads at once. The FS must outlive the
// handle.
class ProcessHandle {
 public:
  ProcessHandle(const FS& facility, int32_t id) : fs(&facility), pid(id) {}
  ProcessHandle(std::shared_ptr<ScanSnapshot> scan, int32_t id)
      : fs(&scan->Fs()), pid(id), snapshot(std::move(scan)) {}

  int32_t Pid() const { return pid; }

  // The name from the status file; when it is 15 bytes or longer, completed
  // from the first argument (LongName). Kept once read and non-empty.
  // "" on failure, also when the argument list cannot be read.
  Result<std::string> Name();

  // The arguments joined with blanks (CmdlineText); "" for a kernel thread.
  // "" on failure.
  Result<std::string> Cmdline();

  // The target of PROC/PID/exe as the system reports it. "" on failure.
  Result<std::string> Exe();

  // A one-element list holding the state word (StateWord) of a fresh reading
  // of the status file, which refreshes the name too. A list holding "" on
  // failure, including a status file without a State value.
  Result<std::vector<std::string>> Status();

  // Start time in milliseconds since the Unix epoch: (boot time + start
  // ticks / 100) * 1000 with an integer division. The value computed at
  // listing is kept; while it is 0 each call computes it again. 0 on failure.
  Result<int64_t> CreateTime();

  // Average CPU use over the life of the process in percent: 100 * (user +
  // system + block I/O delay seconds) / seconds since creation, the creation
  // time computed afresh. 0 on failure, and 0 with success when the creation
  // time is not before now.
  Result<double> CPUPercent();

  // Resident memory as a percentage of total memory, in 32-bit floating
  // point. 0 on failure, and 0 with an error when total memory reads as 0
  // (no meminfo, or no MemTotal line in it).
  Result<float> MemoryPercent();

  // The sockets the process holds (see sockets.h). Empty on failure.
  Result<std::vector<ProcessSocket>> Connections();

 private:
  std::string path(const char* file) const;
  // The snapshot's buffer for a scan's handle, else `ownBuffer`.
  std::string& buf();
  // Reads the status file into `name` and `state`, the name rule included.
  // The value tells whether the file had a non-empty State value.
  Result<bool> readStatus();
  Result<bool> readStatusFile();
  Result<StatFields> readStat();
  Result<StatFields> readStatFile();
  Result<int64_t> computeCreateTime();
  int64_t bootTime();

  const FS* fs;
  int32_t pid;
  std::string name;
  // State word of the latest status reading; empty before the first.
  std::string state;
  int64_t createTime = 0;
  // Reused by every file read of this handle.
  std::string ownBuffer;

  // Only for a handle of a scan's listing: the shared reads, and the outcome
  // of this process's one reading of its status and stat files and of the
  // command line that the name rule read (kept until Cmdline takes it).
  std::shared_ptr<ScanSnapshot> snapshot;
  std::optional<Result<bool>> statusRead;
  std::optional<Result<StatFields>> statRead;
  std::optional<Result<std::string>> cmdlineRead;
};

// Every process of `fs`, in ascending PID order: the entries of PROC that
// read as positive 32-bit decimal numbers and whose directory still exists
// when examined. The creation time of each is computed at once (0 when that
// fails). Fails, with no process, only when PROC cannot be opened or read:
// "open PROC: no such file or directory".
Result<std::vector<ProcessHandle>> Processes(const FS& fs);

// The same listing for one scan: the handles share one new ScanSnapshot and
// read each of their files at most once (see ProcessHandle).
Result<std::vector<ProcessHandle>> ScanProcesses(const FS& fs);

}  // namespace opsagent::procfs
