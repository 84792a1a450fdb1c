// The periodic system.heartbeat notification.
#pragma once

#include <memory>
#include <string>

#include "cli/client/service/rpc_client.h"
#include "pkg/sync/clock.h"
#include "pkg/sync/stop.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::service {

// Hands a HeartbeatRequest to its client every Interval of `clock`, stamped
// with the clock's wall time. Start runs the loop on the calling thread; Stop
// may be called from any other thread.
class HeartbeatService {
 public:
  HeartbeatService(std::shared_ptr<RPCClient> client, std::string clientID,
                   timeutil::Duration interval,
                   std::shared_ptr<sync::Clock> time = sync::RealClock())
      : Client(std::move(client)),
        ClientID(std::move(clientID)),
        Interval(interval),
        clock(std::move(time)) {}

  // Constant after construction.
  const std::shared_ptr<RPCClient> Client;
  const std::string ClientID;
  const timeutil::Duration Interval;  // positive

  // Beats every Interval, the first one Interval after the call, until the
  // stop signal fires. Ticks missed while a beat waits collapse into one.
  // Called once.
  void Start();
  // Fires the stop signal and returns at once. A loop held in Notify sees it
  // only when Notify returns.
  void Stop() { stopCh.Fire(); }

 private:
  void sendHeartbeat();

  const std::shared_ptr<sync::Clock> clock;  // constant after construction
  sync::Event stopCh;
};

std::shared_ptr<HeartbeatService> NewHeartbeatService(
    std::shared_ptr<RPCClient> client, std::string clientID, timeutil::Duration interval,
    std::shared_ptr<sync::Clock> clock = sync::RealClock());

}  // namespace opsagent::service
