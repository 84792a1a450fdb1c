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
int64_t WrapMul(int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); }

Error ParseError(const std::string& path, const Error& cause) {
  return Wrap("parse " + path + ": ", cause);
}

}  // namespace

std::string ProcessHandle::path(const char* file) const {
  return fs_->ProcRoot() + "/" + std::to_string(pid_) + "/" + file;
}

Result<bool> ProcessHandle::readStatus() {
  auto [text, err] = ReadFile(path("status"), buf_);
  if (err) return {false, err};
  StatusFields fields = ParseStatus(text);
  // Copied out: the argument list below is read into the same buffer.
  std::string name(fields.name.value_or(""));
  bool hasState = fields.state && !fields.state->empty();
  if (hasState) state_ = StateWord(*fields.state);
  if (name.size() >= kNameLimit) {
    auto [args, argsErr] = CmdlineSlice();
    if (argsErr) return {false, argsErr};
    name = LongName(name, args);
  }
  name_ = std::move(name);
  return {hasState, Error()};
}

Result<std::string> ProcessHandle::Name() {
  if (!name_.empty()) return {name_, Error()};
  if (Error err = readStatus().err) return {"", err};
  return {name_, Error()};
}

Result<std::string> ProcessHandle::Cmdline() {
  auto [raw, err] = ReadFile(path("cmdline"), buf_);
  if (err) return {"", err};
  return {CmdlineText(raw), Error()};
}

Result<std::vector<std::string>> ProcessHandle::CmdlineSlice() {
  auto [raw, err] = ReadFile(path("cmdline"), buf_);
  if (err) return {{}, err};
  return {CmdlineList(raw), Error()};
}

Result<std::string> ProcessHandle::Exe() { return ReadLink(path("exe")); }

Result<std::vector<std::string>> ProcessHandle::Status() {
  auto [hasState, err] = readStatus();
  if (err) return {{""}, err};
  // The kernel always writes a State value; only a foreign tree can lack one.
  if (!hasState) return {{""}, ParseError(path("status"), Error::New("no State value"))};
  return {{state_}, Error()};
}

Result<StatFields> ProcessHandle::readStat() {
  std::string statPath = path("stat");
  auto [text, err] = ReadFile(statPath, buf_);
  if (err) return {{}, err};
  auto [fields, parseErr] = ParseStat(text);
  if (parseErr) return {{}, ParseError(statPath, parseErr)};
  return {fields, Error()};
}

Result<int64_t> ProcessHandle::computeCreateTime() {
  auto [stat, err] = readStat();
  if (err) return {0, err};
  int64_t boot = fs_->BootTime(buf_);
  int64_t startSeconds = static_cast<int64_t>(stat.startTime / kClockTicks);
  return {WrapMul(WrapAdd(boot, startSeconds), 1000), Error()};
}

Result<int64_t> ProcessHandle::CreateTime() {
  if (createTime_ != 0) return {createTime_, Error()};
  auto result = computeCreateTime();
  createTime_ = result.value;
  return result;
}

Result<double> ProcessHandle::CPUPercent() {
  auto [created, err] = computeCreateTime();
  if (err) return {0, err};
  auto [stat, statErr] = readStat();
  if (statErr) return {0, statErr};
  double user = double(stat.utime) / kClockTicks;
  double system = double(stat.stime) / kClockTicks;
  double iowait = double(stat.blkioDelay) / kClockTicks;
  int64_t nowNanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(fs_->Now().time_since_epoch()).count();
  int64_t sinceNanos = int64_t(uint64_t(nowNanos) - uint64_t(WrapMul(created, 1'000'000)));
  if (sinceNanos <= 0) return {0, Error()};
  constexpr int64_t kSecond = 1'000'000'000;
  double elapsed = double(sinceNanos / kSecond) + double(sinceNanos % kSecond) / 1e9;
  return {100 * ((user + system) + iowait) / elapsed, Error()};
}

Result<float> ProcessHandle::MemoryPercent() {
  std::string meminfoPath = fs_->ProcRoot() + "/meminfo";
  auto [meminfo, readErr] = ReadFile(meminfoPath, buf_);
  uint64_t total = 0;
  if (!readErr) {
    auto [bytes, parseErr] = ParseMemTotal(meminfo);
    if (parseErr) return {0, ParseError(meminfoPath, parseErr)};
    total = bytes;
  }
  std::string statmPath = path("statm");
  auto [statm, statmErr] = ReadFile(statmPath, buf_);
  if (statmErr) return {0, statmErr};
  auto [pages, parseErr] = ParseStatmResident(statm);
  if (parseErr) return {0, ParseError(statmPath, parseErr)};
  // A zero total would make the figure infinite or NaN, which no answer can carry.
  if (total == 0) {
    if (readErr) return {0, Wrap("total memory reads as 0: ", readErr)};
    return {0, Error::New("total memory reads as 0 from " + meminfoPath)};
  }
  float resident = static_cast<float>(pages * fs_->PageSize());
  return {resident * 100.0f / static_cast<float>(total), Error()};
}

Result<std::vector<ProcessSocket>> ProcessHandle::Connections() {
  return procfs::Connections(*fs_, pid_);
}

Result<std::vector<ProcessHandle>> Processes(const FS& fs) {
  const std::string& root = fs.ProcRoot();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return {{}, SyscallError("open " + root, errno)};
  std::vector<int32_t> pids;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      int readErrno = errno;
      ::closedir(dir);
      if (readErrno != 0) return {{}, SyscallError("readdir " + root, readErrno)};
      break;
    }
    auto number = ParseInt64(entry->d_name);
    if (number && *number >= std::numeric_limits<int32_t>::min() &&
        *number <= std::numeric_limits<int32_t>::max()) {
      pids.push_back(static_cast<int32_t>(*number));
    }
  }
  std::sort(pids.begin(), pids.end());
  std::vector<ProcessHandle> handles;
  handles.reserve(pids.size());
  for (int32_t pid : pids) {
    if (pid <= 0 || !IsDirectory(root + "/" + std::to_string(pid))) continue;
    ProcessHandle& handle = handles.emplace_back(fs, pid);
    (void)handle.CreateTime();  // on failure the handle keeps 0
  }
  return {std::move(handles), Error()};
}

}  // namespace opsagent::procfs
