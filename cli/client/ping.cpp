/*
 * Answers the server's ping by logging it and returning "pong".
 */
#include "cli/client/ping.h"

#include "pkg/logger/log.h"

namespace opsagent::cli {

Result<json::Any> HandlePing(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest&) {
  logger::Print("Received ping from server");
  return {json::Any("pong"), Error()};
}

}  // namespace opsagent::cli
