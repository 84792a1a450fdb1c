/*
 * Builds the FS configuration from HOST_PROC and HOST_ETC, gathers the files the container verdict
 * needs, and implements the FS methods and the file helpers the readers use. ReadFileUpTo is the
 * one read path: ReadFile calls it with no limit, ReadText copies its view out, and BootTime and
 * StatBootTime parse what it leaves in the caller's buffer. The verdict is computed at most once
 * per FS under verdictOnce, and it decides whether BootTime derives the boot time from the uptime
 * or takes the stat btime.
 */
#include "pkg/procfs/proc_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "pkg/procfs/parse.h"

namespace opsagent::procfs {
namespace {

// Starting buffer size, capped by the limit: with limit 100 the buffer starts at 100 bytes, and
// with no limit it starts at 4096 and then doubles.
constexpr size_t kMinBuffer = 4096;

// An empty value counts as unset, so HOST_PROC="" yields the fallback.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The whole file at `path`; nullopt when it cannot be read.
std::optional<std::string> ReadText(const std::string& path) {
  std::string buf;
  auto [text, err] = ReadFile(path, buf);
  if (err) return std::nullopt;
  // Copied because the view points into the local buf, which dies on return.
  return std::string(text);
}

}  // namespace

Config ConfigFromEnv() {
  Config config;
  config.ProcRoot = EnvOr("HOST_PROC", "/proc");
  // Falls back to "" rather than "/etc" so an unset HOST_ETC can be told apart from one set to
  // "/etc". Only the unset case gets the os-release fallback.
  config.EtcRoot = EnvOr("HOST_ETC", "");
  if (config.EtcRoot.empty()) {
    config.EtcRoot = "/etc";
    config.OSReleaseFallbackPath = "/usr/lib/os-release";
  }
  return config;
}

ContainerFacts ReadContainerFacts(const Config& config) {
  ContainerFacts facts;
  facts.InitEnviron = ReadText(config.ProcRoot + "/1/environ");
  facts.SelfCgroup = ReadText(config.ProcRoot + "/self/cgroup");
  facts.LxcVersionExists = Exists(config.LxcVersionPath);
  facts.OSRelease = ReadText(config.EtcRoot + "/os-release");
  return facts;
}

FS::FS(Config given)
    : config([&given] {
        // Defaults are filled into the copy inside the initialiser, because the const config
        // member cannot change after it is initialised.
        if (given.PageSize == 0) given.PageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
        if (!given.Now) given.Now = [] { return std::chrono::system_clock::now(); };
        return std::move(given);
      }()) {}

const FS& FS::Default() {
  // Never destroyed: a scan on a detached thread may still read it while the
  // process exits.
  static const FS& fs = *new FS(ConfigFromEnv());
  return fs;
}

bool FS::IsContainerGuest() const {
  // Concurrent first callers wait for a single computation. Later calls return the kept value
  // without rereading, even if the files have changed.
  std::call_once(verdictOnce, [this] { guest = ContainerVerdict(ReadContainerFacts(config)); });
  return guest;
}

int64_t FS::BootTime(std::string& buf) const {
  if (IsContainerGuest()) {
    auto [text, err] = ReadFile(config.ProcRoot + "/uptime", buf);
    // A read error and an unparseable uptime both end in 0.
    auto uptime = err ? std::nullopt : ParseUptime(text);
    if (!uptime) return 0;
    auto now = std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch());
    // Example: with a clock of 1800000000 s and an uptime parsed as 1000, the result is
    // 1799999000.
    return now.count() - *uptime;
  }
  return StatBootTime(buf);
}

int64_t FS::StatBootTime(std::string& buf) const {
  auto [text, err] = ReadFile(config.ProcRoot + "/stat", buf);
  auto boot = err ? std::nullopt : ParseBootTime(text);
  return boot.value_or(0);
}

Result<std::string_view> ReadFile(const std::string& path, std::string& buf) {
  return ReadFileUpTo(path, SIZE_MAX, buf);
}

Result<std::string_view> ReadFileUpTo(const std::string& path, size_t limit, std::string& buf) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, SyscallError("open " + path, errno)};
  // Grows a small buffer to min(4096, limit) but never shrinks one. With limit 0 the loop never
  // runs and an empty view is returned.
  if (buf.size() < std::min(kMinBuffer, limit)) buf.resize(std::min(kMinBuffer, limit));
  size_t n = 0;
  while (n < limit) {
    // Doubles when full but never past limit. A 4096-byte buffer with limit 5000 grows to 5000,
    // not 8192.
    if (n == buf.size()) buf.resize(std::min(2 * buf.size(), limit));
    // A buffer grown by earlier reads may be larger than this read may take.
    size_t room = std::min(buf.size(), limit) - n;
    ssize_t got = ::read(fd, buf.data() + n, room);
    if (got < 0) {
      // An interrupted read is retried at the same offset.
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int readErrno = errno;
      ::close(fd);
      return {{}, SyscallError("read " + path, readErrno)};
    }
    // End of file; an endless file such as /dev/zero stops only at limit.
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  ::close(fd);
  // The view aliases buf and is valid until buf is next changed.
  return {std::string_view(buf.data(), n), Error()};
}

Result<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    // readlink does not terminate the target, so only the returned length counts.
    ssize_t got = ::readlink(path.c_str(), target.data(), target.size());
    if (got < 0) return {"", SyscallError("readlink " + path, errno)};
    // A target that fills the buffer may have been cut short.
    if (static_cast<size_t>(got) < target.size()) {
      target.resize(static_cast<size_t>(got));
      return {std::move(target), Error()};
    }
    // Starts at 256 bytes and doubles until readlink returns fewer bytes than the buffer holds.
    target.resize(2 * target.size());
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace opsagent::procfs
