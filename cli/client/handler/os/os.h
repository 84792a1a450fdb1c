// The system.os_info handler: the identity of the host the agent runs on.
#pragma once

#include <sys/types.h>
#include <sys/utsname.h>

#include <cstdint>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc {
class RPCConn;  // the connection a request arrived on; this handler never uses it
}

namespace opsagent::handler::os {

// The operating system and architecture the agent was built for, fixed at
// compile time (never read from the running host):
//
//   build target             kOS       kArch
//   64-bit Arm (aarch64)     "linux"   "arm64"
//   x86-64                   "linux"   "amd64"
//   32-bit x86 (i386-i686)   "linux"   "386"
//   32-bit Arm               "linux"   "arm"
//   64-bit RISC-V            "linux"   "riscv64"
//   64-bit POWER, LE         "linux"   "ppc64le"
//   IBM Z                    "linux"   "s390x"
//
// Any other target fails to compile until it is added here.
#if !defined(__linux__)
#error "the agent runs on Linux only"
#endif
inline constexpr const char* kOS = "linux";
#if defined(__aarch64__)
inline constexpr const char* kArch = "arm64";
#elif defined(__x86_64__)
inline constexpr const char* kArch = "amd64";
#elif defined(__i386__)
inline constexpr const char* kArch = "386";
#elif defined(__arm__)
inline constexpr const char* kArch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr const char* kArch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr const char* kArch = "ppc64le";
#elif defined(__s390x__)
inline constexpr const char* kArch = "s390x";
#else
#error "unknown build target: add its architecture name to the table above"
#endif

// Answers system.os_info with a protocol::OSInfoResponse: the host name read
// afresh, kOS, kArch and `cpus`, the CPU count the caller took once when the
// process started (CountAffinityCPUs). Bound to that count it is a handler of
// the router (std::bind_front(HandleGetOSInfo, cpus)). Looks at none of the
// other arguments, so any params are accepted; never fails. Safe to call from
// any thread.
Result<json::Any> HandleGetOSInfo(int64_t cpus, const sync::StopToken& stop, rpc::RPCConn& conn,
                                  const rpc::RPCRequest& req);

// The host name from a uname result: the node name up to its first zero
// byte. When `uts` is null (uname failed), or that name is empty or 64 bytes
// or longer (it may have been cut short), the name is read instead from
// `fallbackPath`: one read of at most 512 bytes, one trailing newline
// removed; "" when that file cannot be opened or read.
std::string HostnameFrom(const utsname* uts, const char* fallbackPath);

// HostnameFrom with the system's uname and /proc/sys/kernel/hostname.
std::string Hostname();

// The number of CPUs in the affinity mask of `pid` (0: the calling thread),
// read now for up to 65536 CPUs; 1 when the mask cannot be read or is empty.
int64_t CountAffinityCPUs(pid_t pid);

}  // namespace opsagent::handler::os
