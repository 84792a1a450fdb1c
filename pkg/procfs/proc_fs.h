// The process information facility: reads processes, their attributes and
// their sockets from a Linux process file system.
//
// An FS names the roots it reads below and carries the few host-wide settings
// (page size, clock, the container verdict). Every other value is read afresh
// from the files at each use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/procfs/container.h"

namespace opsagent::procfs {

// Clock ticks per second of every tick value in a stat file. Fixed: the
// system's own figure is not consulted.
inline constexpr int64_t kClockTicks = 100;

struct Config {
  // Root of every file read (the process file system).
  std::string ProcRoot = "/proc";
  // Root of the system configuration directory (os-release and machine-id
  // are read).
  std::string EtcRoot = "/etc";
  // Read for the host's facts when EtcRoot holds no os-release; "" for none.
  std::string OSReleaseFallbackPath;
  // Absolute host path whose existence is one of the container tests.
  std::string LxcVersionPath = "/usr/bin/lxc-version";
  // Memory page size in bytes; 0 means "ask the operating system".
  uint64_t PageSize = 0;
  // Wall clock; empty means std::chrono::system_clock::now.
  std::function<std::chrono::system_clock::time_point()> Now;
};

// The configuration of the agent's own environment: procRoot from HOST_PROC
// and etcRoot from HOST_ETC, each falling back to its default when the
// variable is unset or empty; the page size as the system reports it. When
// HOST_ETC is unset the configuration is the host's own, and
// OSReleaseFallbackPath is /usr/lib/os-release, which os-release(5) reads
// when /etc/os-release is missing; a root named by HOST_ETC has no fallback,
// since where that system keeps its /usr/lib is not known.
Config ConfigFromEnv();

// The facts of the container verdict, read from the files `config` names.
ContainerFacts ReadContainerFacts(const Config& config);

// One process file system and its settings.
//
// Constant after construction except for the container verdict, which is
// computed once on first need; an FS may therefore be shared by any number of
// threads. It must outlive every ProcessHandle made from it.
class FS {
 public:
  explicit FS(Config given);
  FS(const FS&) = delete;
  FS& operator=(const FS&) = delete;

  // The agent's facility, built from ConfigFromEnv() on first use and kept for
  // the life of the process. Safe to call from any thread.
  static const FS& Default();

  const std::string& ProcRoot() const { return config.ProcRoot; }
  const std::string& EtcRoot() const { return config.EtcRoot; }
  const std::string& OSReleaseFallbackPath() const { return config.OSReleaseFallbackPath; }
  uint64_t PageSize() const { return config.PageSize; }
  std::chrono::system_clock::time_point Now() const { return config.Now(); }

  // True when the agent counts as a container guest, which makes the boot time
  // come from the uptime instead of the kernel's boot stamp. Computed on the
  // first call (from whichever thread makes it) and kept.
  bool IsContainerGuest() const;

  // The boot time in whole seconds since the Unix epoch, determined afresh
  // (reading into `buf`); 0 when its source gives none, which is not an error.
  int64_t BootTime(std::string& buf) const;

  // The kernel's boot stamp: the btime of PROC/stat (ParseBootTime), read
  // afresh into `buf` whatever the container verdict; 0 when the file cannot
  // be read or holds no valid btime line. BootTime's source outside a
  // container.
  int64_t StatBootTime(std::string& buf) const;

 private:
  const Config config;
  mutable std::once_flag verdictOnce;
  // Written once under verdictOnce, read only after it.
  mutable bool guest = false;
};

// Reads the whole file at `path` into `buf`, whose size is used as capacity and
// grows as needed (it never shrinks, so a buffer kept by the caller makes later
// reads allocation-free). Returns a view of the content inside `buf`, valid
// until `buf` is next changed. On failure: an empty view and
// "open PATH: ..." or "read PATH: ...".
Result<std::string_view> ReadFile(const std::string& path, std::string& buf);

// ReadFile reading no more than `limit` bytes: of a longer file (or an
// endless one, such as a device) only the first `limit` bytes are read, and
// that is no error. `buf` grows no larger than `limit` bytes for it.
Result<std::string_view> ReadFileUpTo(const std::string& path, size_t limit, std::string& buf);

// The target of the symbolic link at `path`; "" and "readlink PATH: ..." on
// failure.
Result<std::string> ReadLink(const std::string& path);

// True when something exists at `path` (stat succeeds).
bool Exists(const std::string& path);
// True when `path` names a directory (following links).
bool IsDirectory(const std::string& path);

}  // namespace opsagent::procfs
