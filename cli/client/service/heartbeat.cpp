/*
 * Implements the heartbeat loop: Start blocks on a Ticker driven by the service's clock and, on
 * each tick until stopCh fires, builds a HeartbeatRequest and hands it to the client as the
 * notification "system.heartbeat".
 */
#include "cli/client/service/heartbeat.h"

#include <chrono>

#include "pkg/logger/log.h"
#include "pkg/protocol/records.h"
#include "pkg/sync/ticker.h"

namespace opsagent::service {

std::shared_ptr<HeartbeatService> NewHeartbeatService(std::shared_ptr<RPCClient> client,
                                                      std::string clientID,
                                                      timeutil::Duration interval,
                                                      std::shared_ptr<sync::Clock> clock) {
  return std::make_shared<HeartbeatService>(std::move(client), std::move(clientID), interval,
                                            std::move(clock));
}

void HeartbeatService::Start() {
  // The ticker is local to Start, so its schedule begins at the call.
  sync::Ticker ticker(Interval, *clock);
  while (ticker.Wait(stopCh)) sendHeartbeat();
}

void HeartbeatService::sendHeartbeat() {
  logger::Print("Sending heartbeat...");
  protocol::HeartbeatRequest beat;
  // Truncated to whole seconds, e.g. a wall time of 1700000005.9 s gives 1700000005.
  beat.Timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock->WallNow().time_since_epoch()).count();
  beat.ClientID = ClientID;
  // Load is always reported as 0.
  beat.Load = 0;
  // The root token cannot be cancelled by Stop, so a Notify waiting on a full queue holds the loop
  // until it returns.
  if (Error err = Client->Notify(sync::StopToken::Root(), "system.heartbeat", beat)) {
    // A failed beat is only logged; the loop goes on to the next tick.
    logger::Print("Failed to send heartbeat: " + err.Message());
  }
}

}  // namespace opsagent::service
