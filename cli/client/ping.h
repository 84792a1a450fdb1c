// The handler of the method "ping".
#pragma once

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc {
class RPCConn;  // the connection a request arrived on; this handler never uses it
}

namespace opsagent::cli {

// Logs "Received ping from server" and returns "pong". Reads neither params
// nor id. Runs on a connection's reader thread.
Result<json::Any> HandlePing(const sync::StopToken& stop, rpc::RPCConn& conn,
                             const rpc::RPCRequest& req);

}  // namespace opsagent::cli
