// The server's end of one control connection (a person's console or a
// script on the local socket): JSON-RPC requests in, responses and the
// notifications of its calls and watch out. A client that goes away cancels
// what it started.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/control/control.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/message.h"
#include "server/core/call.h"
#include "server/core/events.h"
#include "server/core/limits.h"
#include "server/transport/framed_conn.h"

namespace opsagent::server {

class ControlClient;

// What control clients ask of the server. Called on the loop.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual control::ServerInfo Info() = 0;
  virtual std::vector<control::AgentRecord> ListAgents() = 0;
  // The hosts known, those in `state` only unless it is "".
  virtual std::vector<control::HostRecord> ListHosts(const std::string& state) = 0;
  // Removes the gone hosts named; fails, removing none, when one is
  // connected or unknown. Returns their host names.
  virtual Result<std::vector<std::string>> ForgetHosts(const std::vector<std::string>& hosts) = 0;
  using StartedFunc = std::function<void(Result<std::shared_ptr<Call>>)>;
  // Starts an agents.call whose answers and summary go to the functions.
  // Its targets may take several turns of the loop to find; `started` then
  // runs once, now or on a later turn, with the call, or with why it could
  // not start (an rpc::MakeError error: its code and message for the
  // client). It runs no more, and the call never starts, once `wanted`
  // says false.
  virtual void StartCall(const control::CallParams& p, Call::AnswerFunc onAnswer,
                         Call::DoneFunc onDone, std::function<bool()> wanted,
                         StartedFunc started) = 0;
  virtual Events& GetEvents() = 0;
  // The client's connection has ended; its calls and watch are cancelled.
  virtual void ClientEnded(ControlClient& client, const End& end) = 0;
};

// Used only on the loop thread.
class ControlClient final : public FramedConn, public EventSink {
 public:
  ControlClient(std::unique_ptr<Link> link, Loop* loop, ControlHandler* handler,
                const Limits& limits);

  // Starts reading requests, and the clock of its idleness (or, turned
  // away, of the wait for its first request).
  void Begin();
  // Makes it a client turned away: each request it sends is answered with
  // -32002 and `why`, and it is closed once the first is answered, or once
  // Limits::TurnAwayTimeout has passed. Called before Begin.
  void TurnAway(std::string why) { turnAway = std::move(why); }
  // Tells every request in progress that the server stops, and closes once
  // that is written.
  void StopNow();

  size_t WatcherBacklog() const override { return Backlog(); }
  // Requests read and not yet handled.
  size_t RequestsWaiting() const { return requests.size(); }
  void Deliver(std::string_view body) override { Send(std::string(body)); }

 protected:
  Error HeaderEnded(uint64_t) override { return Error(); }
  void FrameRead(std::string body) override;
  void Ended(const End& end) override;
  void Drained() override;
  void Written() override;

 private:
  // Holds back the agents of every call when too much waits to be sent,
  // and lets them go once enough has been.
  void pace();
  // Restarts the clock of its idleness (Limits::ControlIdleTimeout).
  void active();
  // Its idle time has passed: closed unless a call of it runs, or it
  // watches and has taken every event sent.
  void idleTimeUp();
  void sendAnswer(const control::Answer& a);
  // Takes the next request on a turn of the loop of its own, when it may
  // (see `requests`), and holds back reading while requests wait.
  void next();
  void handle(const rpc::RPCRequest& req);
  void startCall(const rpc::RPCRequest& req);
  void watch(const rpc::RPCRequest& req);
  void respond(const rpc::RPCID& id, const json::Any& result);
  void fail(const rpc::RPCID& id, int64_t code, const std::string& message);

  ControlHandler* const handler;
  const Limits& limits;  // the server's

  // Calls in progress, by the id of the request that started each.
  std::vector<std::pair<rpc::RPCID, std::shared_ptr<Call>>> calls;
  // The request of the watch, while one runs.
  std::optional<rpc::RPCID> watchID;
  // Requests read and not yet handled, oldest first. One is handled a turn
  // of the loop, and only while at most Limits::ControlRequestBacklog bytes
  // wait to be sent to this client and no call of its own is still being
  // started: a client that sends many requests and reads nothing costs the
  // loop one answer, not all of them. Nothing more is read while any wait.
  std::deque<rpc::RPCRequest> requests;
  bool turnPosted = false;  // a turn to handle the next request is posted
  // The agents.call being started (its targets are being found).
  std::optional<rpc::RPCID> startingID;
  bool readingHeld = false;  // this client's reading paused for the above
  // The agents of the calls are held back (see Limits::ControlPauseBytes);
  // the deadline by which the caller must have caught up, and what it had
  // taken when the hold began.
  bool holding = false;
  DeadlineQueue::Deadline stall;
  uint64_t heldAt = 0;
  // Set for a client turned away: why it has no place.
  std::string turnAway;
  // When it is closed for idleness, or turned away, for its silence.
  DeadlineQueue::Deadline idle;
};

}  // namespace opsagent::server
