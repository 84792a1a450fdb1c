/*
 * Answers system.os_info with the host name, the compile-time OS and architecture, and a CPU count
 * the caller supplies. The host name comes from uname's node name, or from the kernel's hostname
 * file under /proc when uname fails or its name is empty or may be cut short. The CPU count is the
 * size of a process's affinity mask, or 1 whenever that mask cannot be read or holds no CPU.
 */
#include "cli/client/handler/os/os.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "pkg/protocol/records.h"

namespace opsagent::handler::os {
namespace {

constexpr const char* kHostnamePath = "/proc/sys/kernel/hostname";
// A node name this long may have been cut to fit uname's field.
constexpr size_t kMaxNodenameLen = 64;
constexpr size_t kHostnameReadLimit = 512;
constexpr int kMaxCPUs = 65536;

// One read of at most kHostnameReadLimit bytes; "" when the file cannot be
// opened or read.
std::string ReadHostnameFile(const char* path) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return "";
  char buf[kHostnameReadLimit];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return "";
  std::string name(buf, static_cast<size_t>(n));
  // n > 0 here, so name is not empty and back() is valid; only one newline is dropped, so "h\n\n"
  // gives "h\n".
  if (name.back() == '\n') name.pop_back();
  return name;
}

struct CPUSetFree {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

std::string HostnameFrom(const utsname* uts, const char* fallbackPath) {
  if (uts != nullptr) {
    size_t len = ::strnlen(uts->nodename, sizeof uts->nodename);
    // strnlen stops at the field's end when no zero byte is found; a length of 64 or more goes to
    // the file, while a 63-byte name is kept.
    if (len > 0 && len < kMaxNodenameLen) return std::string(uts->nodename, len);
  }
  return ReadHostnameFile(fallbackPath);
}

std::string Hostname() {
  utsname uts;
  return HostnameFrom(::uname(&uts) == 0 ? &uts : nullptr, kHostnamePath);
}

int64_t CountAffinityCPUs(pid_t pid) {
  // Sized for kMaxCPUs CPUs, more than a fixed cpu_set_t holds; the deleter calls CPU_FREE on
  // every return.
  std::unique_ptr<cpu_set_t, CPUSetFree> set(CPU_ALLOC(kMaxCPUs));
  if (!set) return 1;
  const size_t size = CPU_ALLOC_SIZE(kMaxCPUs);
  CPU_ZERO_S(size, set.get());
  if (::sched_getaffinity(pid, size, set.get()) != 0) return 1;
  int count = CPU_COUNT_S(size, set.get());
  return count > 0 ? count : 1;
}

Result<json::Any> HandleGetOSInfo(int64_t cpus, const sync::StopToken& /*stop*/,
                                  rpc::RPCConn& /*conn*/, const rpc::RPCRequest& /*req*/) {
  protocol::OSInfoResponse info;
  info.Hostname = Hostname();
  info.OS = kOS;
  info.Arch = kArch;
  info.CPUs = cpus;
  return {json::Any(std::move(info)), Error()};
}

}  // namespace opsagent::handler::os
