/*
 * Gathers the host facts for system.facts. Machine-id and os-release are read through the
 * facility's configured roots, sharing one buffer and each capped at kFileReadLimit. The kernel
 * release comes from uname and the boot time from PROC/stat. HandleGetFacts ignores its arguments
 * and answers with ReadFacts over the default facility.
 */
#include "cli/client/handler/facts/facts.h"

#include <sys/utsname.h>

#include <cstring>

#include "pkg/procfs/machine_id.h"
#include "pkg/procfs/os_release.h"

namespace opsagent::handler::facts {

const char* const kAgentVersion = OPSAGENT_VERSION;

namespace {

// os-release(5): the configuration root's file, else the fallback, which is
// read only when the first does not exist at all.
procfs::OSRelease ReadOSRelease(const procfs::FS& fs, std::string& buf) {
  std::string path = fs.EtcRoot() + "/os-release";
  // An empty fallback path turns the fallback off, so a missing ETC/os-release is parsed from
  // whatever ReadFileUpTo's failed result yields.
  if (!fs.OSReleaseFallbackPath().empty() && !procfs::Exists(path)) {
    path = fs.OSReleaseFallbackPath();
  }
  return procfs::ParseOSRelease(procfs::ReadFileUpTo(path, kFileReadLimit, buf).ValueOrFallback());
}

}  // namespace

std::string KernelRelease() {
  utsname uts;
  if (::uname(&uts) != 0) return "";
  // strnlen bounds the length by the array size, so the string never runs past uts.release.
  return std::string(uts.release, ::strnlen(uts.release, sizeof uts.release));
}

protocol::FactsResponse ReadFacts(const procfs::FS& fs) {
  std::string buf;
  protocol::FactsResponse facts;
  facts.MachineID = procfs::ParseMachineID(
      procfs::ReadFileUpTo(fs.EtcRoot() + "/machine-id", kFileReadLimit, buf).ValueOrFallback());
  procfs::OSRelease release = ReadOSRelease(fs, buf);
  facts.OSID = std::move(release.ID);
  facts.OSVersionID = std::move(release.VersionID);
  facts.OSPrettyName = std::move(release.PrettyName);
  facts.KernelRelease = KernelRelease();
  // StatBootTime is the kernel's btime stamp. The facts test shows it differs from a container
  // guest's BootTime, which is now minus uptime.
  facts.BootTime = fs.StatBootTime(buf);
  facts.AgentVersion = kAgentVersion;
  return facts;
}

Result<json::Any> HandleGetFacts(const sync::StopToken& /*stop*/, rpc::RPCConn& /*conn*/,
                                 const rpc::RPCRequest& /*req*/) {
  return {json::Any(ReadFacts(procfs::FS::Default())), Error()};
}

}  // namespace opsagent::handler::facts
