// What agents.call sends and what it hands on: the request checked before
// it goes out, and each agent's outcome as an Answer whose result is
// re-encoded from the decoded values, never the agent's bytes passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/control/control.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"

namespace opsagent::server {

// What an agent is asked, once checked.
struct Request {
  std::string Method;
  std::optional<std::string> Params;  // compact JSON text; none when absent
  control::ScanFilter Filter;
};

// Checks the method (ping, system.os_info or process.scan), the params (a
// ScanRequest for process.scan, written anew by the one writer of scan
// requests) and the filter (process.scan only; a listening port from 1 to
// 65535). Fails with a message for a -32602 answer.
Result<Request> PrepareRequest(const control::CallParams& p);

// The outcome for agent `id` called `host`: the reply `r`, or why there is
// none (r.err: the agent disconnected). A result of another shape than its
// method returns (ping: the string "pong"; system.os_info and process.scan:
// their records as ReadOSInfo and protocol::ParseScanResponseStrict read
// them) becomes an error answer with code -32603 and a message that begins
// "unexpected result: ".
control::Answer MakeAnswer(const Request& req, int64_t id, const std::string& host,
                           const Result<rpc::Reply>& r);

// A result of system.os_info: the record with every key
// (protocol::ParseOSInfoResponseStrict) and at least one CPU.
Result<protocol::OSInfoResponse> ReadOSInfo(std::string_view result);

// The processes of `scan` that pass `filter`.
void ApplyFilter(const control::ScanFilter& filter, protocol::ScanResponse& scan);

}  // namespace opsagent::server
