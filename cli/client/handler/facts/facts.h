// The system.facts handler: what identifies the host and what it runs, for a
// server that keeps an inventory of its hosts.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/procfs/proc_fs.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc {
class RPCConn;  // the connection a request arrived on; this handler never uses it
}

namespace opsagent::handler::facts {

// The agent's version, the project's version compiled in (the top entry of
// debian/changelog).
extern const char* const kAgentVersion;

// The most that is read of os-release and of machine-id: far more than either
// holds, and all that a huge or endless file (a device) makes the agent hold.
inline constexpr size_t kFileReadLimit = 64 * 1024;

// The host's facts, read afresh through `fs`:
//   machine_id      ETC/machine-id by procfs::ParseMachineID;
//   os_id, os_version_id, os_pretty_name
//                   ID, VERSION_ID and PRETTY_NAME of ETC/os-release by
//                   procfs::ParseOSRelease; when that file does not exist,
//                   of fs.OSReleaseFallbackPath() if there is one;
//   kernel_release  the release uname reports;
//   boot_time       fs.StatBootTime(), the btime of PROC/stat;
//   agent_version   kAgentVersion.
// Each file is read up to kFileReadLimit bytes, PROC/stat excepted (read as
// every scan reads it). Never fails: what cannot be read gives "" (0 for
// boot_time). Safe to call from any thread.
protocol::FactsResponse ReadFacts(const procfs::FS& fs);

// The release of the running kernel as uname reports it; "" when uname fails.
std::string KernelRelease();

// Answers system.facts with ReadFacts over the agent's facility
// (procfs::FS::Default()). Looks at none of its arguments, so any params are
// accepted; never fails. Safe to call from any thread.
Result<json::Any> HandleGetFacts(const sync::StopToken& stop, rpc::RPCConn& conn,
                                 const rpc::RPCRequest& req);

}  // namespace opsagent::handler::facts
