// What agents.call sends and what it hands on: the request checked before
// it goes out, and each agent's outcome as an Answer whose result is
// re-encoded from the decoded values, never the agent's bytes passed on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console/control/control.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"

namespace opsagent::console::server {

// What an agent is asked, once checked.
struct Request {
  std::string Method;
  std::optional<std::string> Params;  // compact JSON text; none when absent
  control::ScanFilter Filter;
};

// Checks the method (ping, system.os_info or process.scan), the params (a
// ScanRequest for process.scan, written anew by the one writer of scan
// requests) and the filter (process.scan only). Fails with a message for a
// -32602 answer.
Result<Request> PrepareRequest(const control::CallParams& p);

// The outcome for agent `id` called `host`: the reply `r`, or why there is
// none (r.err: the agent disconnected). A result that cannot be read
// becomes an error answer with code -32603.
control::Answer MakeAnswer(const Request& req, int64_t id, const std::string& host,
                           const Result<rpc::Reply>& r);

// The processes of `scan` that pass `filter`.
void ApplyFilter(const control::ScanFilter& filter, protocol::ScanResponse& scan);

}  // namespace opsagent::console::server
