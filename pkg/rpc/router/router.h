// The method router: maps method names to handlers and turns what they return
// (a result, an error, or an exception) into the response.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/conn.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc::router {

// A method handler: a result (json::Any without a value for none) or an
// error. Return an RPCError (rpc::MakeError) for the peer to see that exact
// error object; any other error is sent as -32603 with its text.
using HandlerFunc = std::function<Result<json::Any>(const sync::StopToken& stop, RPCConn& conn,
                                                    const RPCRequest& req)>;

// Safe to use from any thread: Register takes mu for writing, Handle takes it
// for reading around the lookup only, so handlers run with no lock held.
class Router final : public RPCHandler {
 public:
  // Binds `method` (compared byte for byte) to `handler`, replacing any
  // earlier binding. `handler` must not be empty.
  void Register(std::string method, HandlerFunc handler) EXCLUDES(mu);

  void Handle(const sync::StopToken& stop, RPCConn& conn, const RPCRequest& req) override
      EXCLUDES(mu);

 private:
  std::unordered_map<std::string, HandlerFunc> handlers GUARDED_BY(mu);
  sync::SharedMutex mu;
};

std::shared_ptr<Router> NewRouter();

}  // namespace opsagent::rpc::router
