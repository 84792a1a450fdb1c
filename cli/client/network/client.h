// The agent's one connection to the operations server, redialled after every
// failure, and the queue through which the agent's own notifications leave.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/client/network/dial.h"
#include "cli/client/service/rpc_client.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/conn.h"
#include "pkg/rpc/stream.h"
#include "pkg/sync/bounded_queue.h"
#include "pkg/sync/clock.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/stop.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::network {

// One queued outbound notification. Params stay unencoded until each attempt.
struct BufferedMsg {
  std::string Method;
  json::Any Params;
};

// Capacity of the outbound queue.
inline constexpr size_t kQueueCapacity = 1000;

// Dials the server on its connect thread, serves each connection with the
// router until it ends, and delivers queued notifications one at a time on
// its send thread. Its pauses and the age of a disconnection are taken from
// `clock`. Notify and Stop may be called from any thread; the public settings
// must be set before Start and not changed afterwards.
class Client final : public service::RPCClient, public std::enable_shared_from_this<Client> {
 public:
  // Wait after a failed dial.
  timeutil::Duration RetryInterval = std::chrono::seconds(5);
  // Age of a disconnection beyond which the notification in hand is dropped.
  timeutil::Duration MsgDropThreshold = std::chrono::minutes(10);
  // Pause after a lost connection, and between delivery attempts. Fixed at
  // 1 s in the agent; tests shorten them.
  timeutil::Duration ReconnectPause = std::chrono::seconds(1);
  timeutil::Duration SendRetryPause = std::chrono::seconds(1);
  // How long sent data may stay unacknowledged before a connection is given
  // up (see DialTCP). kUserTimeout in the agent; tests shorten it.
  std::chrono::milliseconds UserTimeout = kUserTimeout;
  // Makes the connection's stream of each dialled socket, which it takes
  // over (closing it on failure): the TLS handshake when TLS is on. Its
  // failure counts as a failed dial. Unset: the socket is used as it is.
  std::function<Result<std::unique_ptr<rpc::Stream>>(int fd)> Secure;

  Client(std::string addr, std::shared_ptr<rpc::RPCHandler> handler,
         std::shared_ptr<sync::Clock> time = sync::RealClock());

  // Starts the connect thread, then the send thread, and returns. Called once.
  void Start();

  // Cancels the client's token and closes a live connection; waits for
  // nothing. The threads end at their next look at the token.
  void Stop() EXCLUDES(mu);

  // Appends a notification to the queue, waiting while it is full until there
  // is room or `stop` is cancelled (then the token's error, nothing queued).
  Error Notify(const sync::StopToken& stop, const std::string& method, json::Any params) override;

  // True while a connection is live (for diagnostics and tests).
  bool IsConnected() const EXCLUDES(mu);

  // Fire when the connect and the send thread have ended (after Stop).
  const sync::Event& ConnectLoopEnded() const { return connectEnded; }
  const sync::Event& SendLoopEnded() const { return sendEnded; }

 private:
  void connectLoop() EXCLUDES(mu);
  // Dials the server and makes the connection's stream.
  Result<std::unique_ptr<rpc::Stream>> dial();
  void sendLoop();
  void processMsg(const BufferedMsg& msg) EXCLUDES(mu);

  // Constant after construction.
  const std::string serverAddr;
  const std::shared_ptr<rpc::RPCHandler> router;
  const std::shared_ptr<sync::Clock> clock;  // the threads keep it alive

  // Guards conn, connected and disconnectTime, which are written together:
  // by the connect thread when a connection starts and ends, read (copied) by
  // processMsg. Stop holds it for writing around closing the connection.
  // Taken before the connection's own locks.
  mutable sync::SharedMutex mu;
  std::shared_ptr<rpc::RPCConn> conn GUARDED_BY(mu);
  bool connected GUARDED_BY(mu) = false;
  // When the connection was last lost (the creation time before the first);
  // unset while connected. Monotonic, so wall-clock changes do not matter.
  std::optional<sync::Clock::TimePoint> disconnectTime GUARDED_BY(mu);

  // The outbound queue: any number of producers, one consumer (sendLoop).
  sync::BoundedQueue<BufferedMsg> msgChan{kQueueCapacity};

  // The client's own token, cancelled by Stop; handed to every connection.
  sync::StopSource cancel;
  const sync::StopToken ctx;

  sync::Event connectEnded;
  sync::Event sendEnded;
};

// A client for `serverAddr` (host:port) that hands incoming messages to
// `router` and takes its time from `clock`. Does no I/O and starts nothing.
std::shared_ptr<Client> NewClient(std::string serverAddr, std::shared_ptr<rpc::RPCHandler> router,
                                  std::shared_ptr<sync::Clock> clock = sync::RealClock());

}  // namespace opsagent::network
