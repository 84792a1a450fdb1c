// The interface through which the agent's own notifications leave.
#pragma once

#include <string>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/sync/stop.h"

namespace opsagent::service {

class RPCClient {
 public:
  virtual ~RPCClient() = default;
  // Queues one notification; may wait while the queue is full. Returns the
  // token's error when `stop` ends the wait (nothing is then queued).
  virtual Error Notify(const sync::StopToken& stop, const std::string& method,
                       json::Any params) = 0;
};

}  // namespace opsagent::service
