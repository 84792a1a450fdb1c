// Reading the records that agents send: heartbeat params and the results of
// system.os_info and process.scan. Keys match exactly or, failing that, in
// any letter case; unknown keys are ignored; a missing key or a null leaves
// the field empty; a value of the wrong kind fails with the JSON reader's
// description, e.g.
//   json: cannot decode string into field ProcessInfo.pid of type int32
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"

namespace opsagent::console {

Result<protocol::HeartbeatRequest> ParseHeartbeat(std::string_view text);
Result<protocol::OSInfoResponse> ParseOSInfo(std::string_view text);
Result<protocol::ScanResponse> ParseScanResponse(std::string_view text);

// The params of a process.scan request as JSON text. Keys that a writer
// leaves out when empty are left out: "pids", "cmd_line_rules" and
// "arg_keyword".
std::string EncodeScanRequest(const protocol::ScanRequest& r);

// JSON text that is already encoded, to hand to a request as its params.
struct RawJSON {
  std::string Text;
};
inline void Encode(json::Writer& w, const RawJSON& r) { w.Raw(r.Text); }

}  // namespace opsagent::console
