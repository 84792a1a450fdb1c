// The process.scan handler: the host's processes selected by PID or by name
// and command-line rules, each with its figures and sockets.
#pragma once

#include <optional>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/json/raw.h"
#include "pkg/json/writer.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc {
class RPCConn;  // the connection a request arrived on; this handler never uses it
}

namespace opsagent::handler::process {

// Answers process.scan with the JSON of a protocol::ScanResponse, each
// selected process's record encoded as soon as it is described (a
// ScanAnswer), so that no list of records is built. Reads only the
// request's params; looks the host address up once (handler::GetLocalIP) and
// lists the processes once (handler::GetProcesses). Fails, in this order of
// precedence, with an RPCError:
//   -32602 "params is required"                  params absent
//   -32602 the reader's description of the fault params not a ScanRequest
//   -32603 "failed to get local IP: " + cause
//   -32603 "failed to get processes: " + cause
// Per-process failures are never reported: the fallback values are.
// Runs on the connection's reader thread; shares nothing but the two
// function values, which it only reads.
Result<json::Any> HandleScan(const sync::StopToken& stop, rpc::RPCConn& conn,
                             const rpc::RPCRequest& req);

// The request's params as a ScanRequest, the first step of HandleScan. The
// text null reads as the empty request. Fails with an RPCError -32602:
// "params is required" when `params` is absent, else the reader's description
// of the fault.
Result<protocol::ScanRequest> DecodeScanParams(const std::optional<json::RawMessage>& params);

// The scan itself, after the params have been read, as records (for tests
// and benchmarks): the same questions in the same order as HandleScan.
Result<protocol::ScanResponse> Scan(const protocol::ScanRequest& req);

}  // namespace opsagent::handler::process
