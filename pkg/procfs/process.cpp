/*
 * ProcessHandle reads one process's files below the FS's ProcRoot, and the listing functions build
 * a handle for each numeric directory there. A handle either works alone, reading into its own
 * buffer and asking the FS for the boot time, or shares a ScanSnapshot that supplies buffer, boot
 * time, meminfo and connections. Only with a snapshot are the status, stat and cmdline results
 * kept on the handle and reused. Name and Status share readStatus, CreateTime and CPUPercent share
 * readStat, and each listed handle has its CreateTime computed at listing.
 */
#include "pkg/procfs/process.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "pkg/procfs/parse.h"

namespace opsagent::procfs {
namespace {

// The kernel cuts process names in the status file at 15 bytes.
constexpr size_t kNameLimit = 15;

// Products and sums of values read from files wrap instead of overflowing.
int64_t WrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }
// Example: adding 1 to the int64 maximum wraps to the int64 minimum instead of being undefined
// behaviour.
int64_t WrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

Error ParseError(const std::string& path, const Error& cause) {
  return Wrap("parse " + path + ": ", cause);
}

}  // namespace

std::string ProcessHandle::path(const char* file) const {
  return fs->ProcRoot() + "/" + std::to_string(pid) + "/" + file;
}

// Every read goes through this buffer, so a view returned from an earlier read is invalid after
// the next one.
std::string& ProcessHandle::buf() { return snapshot ? snapshot->Buffer() : ownBuffer; }

int64_t ProcessHandle::bootTime() { return snapshot ? snapshot->BootTime() : fs->BootTime(buf()); }

Result<bool> ProcessHandle::readStatus() {
  if (!snapshot) return readStatusFile();
  // Errors are kept too, so a failed read is not retried for this handle.
  if (!statusRead) statusRead = readStatusFile();
  return *statusRead;
}

Result<bool> ProcessHandle::readStatusFile() {
  auto [text, err] = ReadFile(path("status"), buf());
  if (err) return {false, err};
  StatusFields fields = ParseStatus(text);
  // Copied out: the argument list below is read into the same buffer.
  std::string found(fields.Name.value_or(""));
  bool hasState = fields.State && !fields.State->empty();
  if (hasState) state = StateWord(*fields.State);
  // A name of 15 or more bytes may have been cut, so LongName is given the argument list to
  // recover the full name.
  if (found.size() >= kNameLimit) {
    auto [raw, argsErr] = ReadFile(path("cmdline"), buf());
    // Kept for one later Cmdline call, so that call need not reread the file.
    if (snapshot) cmdlineRead = Result<std::string>{std::string(raw), argsErr};
    if (argsErr) return {false, argsErr};
    found = LongName(found, CmdlineList(raw));
  }
  name = std::move(found);
  return {hasState, Error()};
}

Result<std::string> ProcessHandle::Name() {
  // An empty cached name triggers a read, so a process whose name is empty rereads status on every
  // call.
  if (!name.empty()) return {name, Error()};
  if (Error err = readStatus().Err) return {"", err};
  return {name, Error()};
}

Result<std::string> ProcessHandle::Cmdline() {
  if (cmdlineRead) {
    // The kept result is used once and then dropped, so a second Cmdline call rereads the file.
    Result<std::string> kept = std::move(*cmdlineRead);
    cmdlineRead.reset();
    if (kept.Err) return {"", kept.Err};
    return {CmdlineText(kept.Value), Error()};
  }
  auto [raw, err] = ReadFile(path("cmdline"), buf());
  if (err) return {"", err};
  return {CmdlineText(raw), Error()};
}

Result<std::string> ProcessHandle::Exe() { return ReadLink(path("exe")); }

Result<std::vector<std::string>> ProcessHandle::Status() {
  auto [hasState, err] = readStatus();
  if (err) return {{""}, err};
  // The kernel always writes a State value; only a foreign tree can lack one.
  if (!hasState) return {{""}, ParseError(path("status"), Error::New("no State value"))};
  return {{state}, Error()};
}

Result<StatFields> ProcessHandle::readStat() {
  if (!snapshot) return readStatFile();
  if (!statRead) statRead = readStatFile();
  return *statRead;
}

Result<StatFields> ProcessHandle::readStatFile() {
  std::string statPath = path("stat");
  auto [text, err] = ReadFile(statPath, buf());
  if (err) return {{}, err};
  auto [fields, parseErr] = ParseStat(text);
  if (parseErr) return {{}, ParseError(statPath, parseErr)};
  return {fields, Error()};
}

Result<int64_t> ProcessHandle::computeCreateTime() {
  auto [stat, err] = readStat();
  if (err) return {0, err};
  int64_t boot = bootTime();
  // Integer division truncates: 12345 ticks give 123 s, and with boot 1700000000 the result is
  // 1700000123000 ms.
  int64_t startSeconds = static_cast<int64_t>(stat.StartTime / kClockTicks);
  return {WrapMul(WrapAdd(boot, startSeconds), 1000), Error()};
}

Result<int64_t> ProcessHandle::CreateTime() {
  // 0 means not yet known, so a failed or zero result is computed again on the next call.
  if (createTime != 0) return {createTime, Error()};
  auto result = computeCreateTime();
  createTime = result.Value;
  return result;
}

Result<double> ProcessHandle::CPUPercent() {
  // Computed afresh, bypassing the createTime cache.
  auto [created, err] = computeCreateTime();
  if (err) return {0, err};
  auto [stat, statErr] = readStat();
  if (statErr) return {0, statErr};
  double user = double(stat.Utime) / kClockTicks;
  double system = double(stat.Stime) / kClockTicks;
  double iowait = double(stat.BlkioDelay) / kClockTicks;
  int64_t nowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(fs->Now().time_since_epoch()).count();
  // Converts the creation time from milliseconds to nanoseconds and subtracts it with wrapping.
  int64_t sinceNanos = int64_t(uint64_t(nowNanos) - uint64_t(WrapMul(created, 1'000'000)));
  // A creation time at or after now would divide by zero or go negative, so 0 is returned.
  if (sinceNanos <= 0) return {0, Error()};
  constexpr int64_t kSecond = 1'000'000'000;
  // Splitting into whole seconds and the rest keeps precision that one double of the full
  // nanosecond count would lose.
  double elapsed = double(sinceNanos / kSecond) + double(sinceNanos % kSecond) / 1e9;
  // Example: 150 ticks of user plus system time, no iowait and 10 s elapsed give 1.5 / 10 * 100 =
  // 15.
  return {100 * ((user + system) + iowait) / elapsed, Error()};
}

Result<float> ProcessHandle::MemoryPercent() {
  std::string meminfoPath = fs->ProcRoot() + "/meminfo";
  MemInfo info = snapshot ? snapshot->ReadMemInfo() : ReadMemInfo(*fs, buf());
  if (info.ParseErr) return {0, ParseError(meminfoPath, info.ParseErr)};
  std::string statmPath = path("statm");
  auto [statm, statmErr] = ReadFile(statmPath, buf());
  if (statmErr) return {0, statmErr};
  auto [pages, parseErr] = ParseStatmResident(statm);
  if (parseErr) return {0, ParseError(statmPath, parseErr)};
  // A zero total would make the figure infinite or NaN, which no answer can carry.
  if (info.Total == 0) {
    if (info.ReadErr) return {0, Wrap("total memory reads as 0: ", info.ReadErr)};
    return {0, Error::New("total memory reads as 0 from " + meminfoPath)};
  }
  // Resident pages times page size: 1000 pages of 4096 bytes give 4096000.
  float resident = static_cast<float>(pages * fs->PageSize());
  return {resident * 100.0f / static_cast<float>(info.Total), Error()};
}

Result<std::vector<ProcessSocket>> ProcessHandle::Connections() {
  if (snapshot) return snapshot->Connections(pid);
  return procfs::Connections(*fs, pid);
}

namespace {

// The handles of the listing, each made by `make` from its PID.
template <typename Make>
Result<std::vector<ProcessHandle>> ListHandles(const FS& fs, const Make& make) {
  const std::string& root = fs.ProcRoot();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return {{}, SyscallError("open " + root, errno)};
  std::vector<int32_t> pids;
  for (;;) {
    // Reset so that a null from readdir can be told apart as end of directory or error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int readErrno = errno;
      ::closedir(dir);
      if (readErrno != 0) return {{}, SyscallError("readdir " + root, readErrno)};
      break;
    }
    // Non-numeric entries and numbers outside int32 are skipped.
    auto number = ParseInt64(entry->d_name);
    if (number && *number >= std::numeric_limits<int32_t>::min() &&
        *number <= std::numeric_limits<int32_t>::max()) {
      pids.push_back(static_cast<int32_t>(*number));
    }
  }
  // Handles come out in ascending PID order.
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessHandle> handles;
  handles.reserve(pids.size());
  for (int32_t pid : pids) {
    // Zero or negative PIDs and entries that are not directories (links followed) are skipped.
    if (pid <= 0 || !IsDirectory(root + "/" + std::to_string(pid))) continue;
    ProcessHandle& handle = handles.emplace_back(make(pid));
    (void)handle.CreateTime();  // on failure the handle keeps 0
  }
  return {std::move(handles), Error()};
}

}  // namespace

Result<std::vector<ProcessHandle>> Processes(const FS& fs) {
  return ListHandles(fs, [&fs](int32_t pid) { return ProcessHandle(fs, pid); });
}

Result<std::vector<ProcessHandle>> ScanProcesses(const FS& fs) {
  // One snapshot serves every handle of this listing.
  auto snapshot = std::make_shared<ScanSnapshot>(fs);
  return ListHandles(fs, [&snapshot](int32_t pid) { return ProcessHandle(snapshot, pid); });
}

}  // namespace opsagent::procfs
