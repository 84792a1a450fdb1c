// The handler of the method "ping".
#pragma once

#include "pkg/rpc/router/router.h"

namespace opsagent::cli {

// Logs "Received ping from server" and returns "pong". Reads neither params
// nor id. Runs on a connection's reader thread.
Result<json::Any> HandlePing(const sync::StopToken& stop, rpc::RPCConn& conn,
                             const rpc::RPCRequest& req);

}  // namespace opsagent::cli
