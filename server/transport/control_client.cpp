/*
 * Serves one control connection. Each frame read is parsed as a JSON-RPC request and queued, and
 * next handles the queue one request per loop turn, pausing reading while requests wait or a call
 * is starting. Requests go to the ControlHandler; agents.call starts asynchronously, and
 * startingID blocks further requests until its started callback runs. Answers go out as
 * notifications, and pace pauses every call once the send backlog grows, resuming them or dropping
 * the client at the stall deadline. Ended cancels the deadlines, the calls and the watch.
 */
#include "server/transport/control_client.h"

#include <algorithm>
#include <asio/post.hpp>

#include "pkg/timeutil/duration.h"

namespace opsagent::server {
namespace {

// Standard JSON-RPC 2.0 codes for an unknown method and for invalid params.
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;
// What an agents.answer notification adds to its result, at most: the
// frame's head, the envelope, the agent's id and host name (255 bytes,
// escaped at worst six to a byte).
constexpr size_t kAnswerEnvelope = 2048;

// Maps the server-wide limits onto this connection: header line length, header count and body size
// for frames, then the frame timeout and the output bound.
ConnLimits ControlConnLimits(const Limits& l) {
  return ConnLimits{rpc::FrameLimits{l.ControlMaxHeaderLine, l.MaxHeaderLines, l.ControlMaxBody},
                    l.FrameTimeout, l.ControlOutputBytes};
}

// Only the encoded text is kept and the error is not looked at, so T must be a record whose
// encoding cannot fail.
template <typename T>
std::string Notification(std::string_view method, const T& params) {
  // Records of plain fields always encode.
  return rpc::EncodeNotification(method, json::Any(params)).Value;
}

}  // namespace

ControlClient::ControlClient(std::unique_ptr<Link> conn, Loop* eventLoop, ControlHandler* onRequest,
                             const Limits& given)
    : FramedConn(std::move(conn), eventLoop, ControlConnLimits(given)),
      handler(onRequest),
      limits(given) {}

// A turned-away client gets only the TurnAwayTimeout deadline in the idle slot, and active does
// nothing for it, so its idleness clock never starts.
void ControlClient::Begin() {
  if (turnAway.empty()) {
    active();
  } else {
    // The deadline holds only a weak pointer, so it neither keeps the client alive nor runs on one
    // already destroyed.
    std::weak_ptr<ControlClient> weak = std::static_pointer_cast<ControlClient>(shared_from_this());
    GetLoop().Deadlines.ScheduleIn(&idle, limits.TurnAwayTimeout, [weak] {
      if (auto self = weak.lock()) self->Stop();
    });
  }
  StartReading();
}

void ControlClient::active() {
  // A closed client is not rescheduled, so no idle deadline is set after the connection is done.
  if (!turnAway.empty() || Closed()) return;
  std::weak_ptr<ControlClient> weak = std::static_pointer_cast<ControlClient>(shared_from_this());
  GetLoop().Deadlines.ScheduleIn(&idle, limits.ControlIdleTimeout, [weak] {
    if (auto self = weak.lock()) self->idleTimeUp();
  });
}

void ControlClient::idleTimeUp() {
  // A call counts as running until Done. A watcher is kept only while its backlog is zero, so a
  // watcher that stopped reading is still dropped.
  bool calling =
      std::any_of(calls.begin(), calls.end(), [](const auto& c) { return !c.second->Done(); });
  if (calling || (watchID && Backlog() == 0)) return active();
  std::string limit = timeutil::FormatDuration(limits.ControlIdleTimeout);
  // The reason names the unread backlog when there is one, followed by the formatted idle timeout.
  if (Backlog() > 0) {
    return Drop("it took none of the " + std::to_string(Backlog()) +
                " bytes waiting for it within " + limit);
  }
  Drop("idle for " + limit + " with no call or watch in progress");
}

void ControlClient::FrameRead(std::string body) {
  // Parsed before the turn-away check, since both paths need the message.
  auto [msg, err] = rpc::ReadMessage(std::move(body));
  // A turned-away client gets one busy error for its first request and is then finished; anything
  // malformed or not a request ends it at once.
  if (!turnAway.empty()) {
    // Told why, or let go when what it sent is no request.
    if (err || msg.Type != rpc::MessageType::kRequest || msg.Request.IsNotification) return Stop();
    fail(msg.Request.ID, control::kCodeBusy, turnAway);
    return FinishWith({});
  }
  // Any frame counts as activity, even one that then fails to parse.
  active();
  if (err) return Drop(err.Message());
  // Clients send requests; anything else is not theirs to send, and is let be.
  if (msg.Type != rpc::MessageType::kRequest || msg.Request.IsNotification) return;
  // Queued rather than handled now, so that next applies the backlog and one-per-turn rules.
  requests.push_back(std::move(msg.Request));
  next();
}

void ControlClient::next() {
  if (Closed()) return;
  // A request may be taken only while no call is starting and the send backlog is within
  // ControlRequestBacklog; turnPosted keeps at most one posted turn at a time.
  bool mayTake = !requests.empty() && !startingID && Backlog() <= limits.ControlRequestBacklog;
  if (mayTake && !turnPosted) {
    turnPosted = true;
    std::weak_ptr<ControlClient> weak = std::static_pointer_cast<ControlClient>(shared_from_this());
    // The posted turn checks the same conditions again, because the client may have closed,
    // started a call or built up backlog since. It then calls next to post the following turn.
    asio::post(GetLoop().IO, [weak] {
      auto self = weak.lock();
      if (!self || self->Closed()) return;
      self->turnPosted = false;
      if (!self->requests.empty() && !self->startingID &&
          self->Backlog() <= self->limits.ControlRequestBacklog) {
        rpc::RPCRequest req = std::move(self->requests.front());
        self->requests.pop_front();
        self->handle(req);
      }
      self->next();
    });
  }
  // Reading is held while anything is queued or a call is starting, and it is toggled only on a
  // change, so pause and resume stay paired. For example, three requests read at once keep reading
  // paused until the third is taken.
  bool hold = !requests.empty() || startingID;
  if (hold != readingHeld) {
    readingHeld = hold;
    if (hold) {
      PauseReading();
    } else {
      ResumeReading();
    }
  }
}

// Dispatches by method name. Every branch answers through respond or fail, except a successful
// agents.call or events.watch, which are answered later.
void ControlClient::handle(const rpc::RPCRequest& req) {
  if (req.Method == control::kServerInfo) return respond(req.ID, handler->Info());
  if (req.Method == control::kAgentsList) {
    return respond(req.ID, json::RawText{control::EncodeAgentList(handler->ListAgents())});
  }
  if (req.Method == control::kHostsList) {
    // Missing params are read as an empty object, so the state is empty and every host is listed.
    auto [params, err] = control::ParseHostsParams(req.Params ? req.Params->Text() : "{}");
    if (err) return fail(req.ID, kInvalidParams, err.Message());
    // An empty state means no filter; any other state must be one of the three named.
    if (!params.State.empty() && params.State != "connected" && params.State != "stale" &&
        params.State != "gone") {
      return fail(req.ID, kInvalidParams,
                  "state " + params.State + " is none of connected, stale and gone");
    }
    return respond(req.ID,
                   json::RawText{control::EncodeHostList(handler->ListHosts(params.State))});
  }
  if (req.Method == control::kHostsForget) {
    // Unlike hosts.list, forgetting needs params and at least one host name.
    if (!req.Params) return fail(req.ID, kInvalidParams, "params is required");
    auto [params, err] = control::ParseForgetParams(req.Params->Text());
    if (err) return fail(req.ID, kInvalidParams, err.Message());
    if (params.Hosts.empty()) return fail(req.ID, kInvalidParams, "no host named");
    auto [forgotten, ferr] = handler->ForgetHosts(params.Hosts);
    // When the handler refuses (a connected or unknown host), the client gets a no-target error
    // and nothing is removed.
    if (ferr) return fail(req.ID, control::kCodeNoTarget, ferr.Message());
    return respond(req.ID, json::RawText{control::EncodeForgotten(forgotten)});
  }
  if (req.Method == control::kAgentsCall) return startCall(req);
  if (req.Method == control::kEventsWatch) return watch(req);
  fail(req.ID, kMethodNotFound, "method not found: " + req.Method);
}

void ControlClient::startCall(const rpc::RPCRequest& req) {
  if (!req.Params) return fail(req.ID, kInvalidParams, "params is required");
  auto [params, err] = control::ParseCallParams(req.Params->Text());
  if (err) return fail(req.ID, kInvalidParams, err.Message());
  // Finished calls are pruned first, so only those in progress count toward MaxCallsPerClient.
  std::erase_if(calls, [](const auto& c) { return c.second->Done(); });
  if (calls.size() >= limits.MaxCallsPerClient) {
    return fail(req.ID, control::kCodeBusy,
                "too many calls in progress on this connection (the limit is " +
                    std::to_string(limits.MaxCallsPerClient) + ")");
  }
  std::weak_ptr<ControlClient> weak = std::static_pointer_cast<ControlClient>(shared_from_this());
  rpc::RPCID id = req.ID;
  // While startingID is set, next takes no requests and holds reading, until the started callback
  // clears it.
  startingID = id;
  handler->StartCall(
      params,
      [weak](const control::Answer& a) {
        if (auto self = weak.lock()) self->sendAnswer(a);
      },
      [weak, id](const control::Summary& s) {
        if (auto self = weak.lock()) self->respond(id, s);
      },
      [weak] {
        auto self = weak.lock();
        return self != nullptr && !self->Closed();
      },
      [weak, id](Result<std::shared_ptr<Call>> started) {
        auto self = weak.lock();
        if (!self) {
          if (started.Value) started.Value->Cancel();
          return;
        }
        // Cleared first, so that the next call at the end can take requests again.
        self->startingID.reset();
        if (started.Err) {
          const rpc::RPCError* e = rpc::AsRPCError(started.Err);
          // A code from the handler's RPC error is kept; any other error is reported as busy.
          self->fail(id, e != nullptr ? e->Code : control::kCodeBusy, started.Err.Message());
        } else if (self->Closed()) {
          started.Value->Cancel();
        } else {
          // Answers that come while the caller is held back (begun before,
          // or read because another caller waits on the same agent) are
          // kept for it only within its bound.
          started.Value->SetRoom([weak](size_t bytes) {
            auto me = weak.lock();
            return !me || !me->holding ||
                   me->Backlog() + bytes + kAnswerEnvelope <= me->limits.ControlHeldBytes;
          });
          self->calls.emplace_back(id, std::move(started.Value));
          // A call started during a hold begins paused, like the others.
          if (self->holding) self->calls.back().second->Pause();
        }
        self->next();
      });
}

void ControlClient::sendAnswer(const control::Answer& a) {
  // The backlog is rechecked only when Send accepts the notification.
  if (Send(Notification(control::kAnswerNotification, a))) pace();
}

void ControlClient::pace() {
  if (Closed()) return;
  DeadlineQueue& deadlines = GetLoop().Deadlines;
  // Resuming is judged against ControlResumeBytes and pausing against ControlPauseBytes, so with a
  // lower resume mark the calls do not flap around a single mark.
  if (holding && Backlog() <= limits.ControlResumeBytes) {
    holding = false;
    deadlines.Cancel(&stall);
    for (auto& [id, call] : calls) call->Resume();
    return;
  }
  // Already holding, or the backlog is still within the pause mark: nothing changes.
  if (holding || Backlog() <= limits.ControlPauseBytes) return;
  holding = true;
  for (auto& [id, call] : calls) call->Pause();
  // Held back: the caller must come back under the resume mark within the
  // stall time, whatever it takes meanwhile, or be cut; so no agent is held
  // back for it for longer.
  heldAt = BytesWritten();
  std::weak_ptr<ControlClient> weak = std::static_pointer_cast<ControlClient>(shared_from_this());
  deadlines.ScheduleIn(&stall, limits.ControlStallTimeout, [weak] {
    auto self = weak.lock();
    if (!self) return;
    // The bytes taken since the hold began choose the message. For example, 4096 taken with 90000
    // still queued reports that it took only 4096 bytes and 90000 still wait.
    uint64_t taken = self->BytesWritten() - self->heldAt;
    std::string within = " within " + timeutil::FormatDuration(self->limits.ControlStallTimeout);
    if (taken == 0) {
      self->Drop("it took none of the " + std::to_string(self->Backlog()) +
                 " bytes waiting for it" + within);
      return;
    }
    self->Drop("it took only " + std::to_string(taken) + " bytes" + within + ", and " +
               std::to_string(self->Backlog()) + " still wait for it (more than " +
               std::to_string(self->limits.ControlResumeBytes) + ")");
  });
}

// After each write, the client counts as active, a hold may lift, and a queued request may now fit
// under the backlog bound.
void ControlClient::Written() {
  active();
  if (holding) pace();
  if (!requests.empty()) next();
}

void ControlClient::watch(const rpc::RPCRequest& req) {
  control::WatchParams p;
  // Absent or empty params keep the default watch parameters.
  if (req.Params && !req.Params->Text().empty()) {
    auto [parsed, err] = control::ParseWatchParams(req.Params->Text());
    if (err) return fail(req.ID, kInvalidParams, err.Message());
    p = parsed;
  }
  // Params are checked before the one-watch rule, so bad params are reported as invalid even on a
  // connection that already watches.
  if (watchID) return fail(req.ID, control::kCodeBusy, "this connection watches already");
  if (!handler->GetEvents().Watch(this, p)) {
    return fail(req.ID, control::kCodeBusy,
                "too many watchers (the limit is " + std::to_string(limits.MaxWatchers) + ")");
  }
  // No result is sent now; watchID marks the open request, and StopNow answers it with a stopping
  // error.
  watchID = req.ID;
}

void ControlClient::respond(const rpc::RPCID& id, const json::Any& result) {
  auto [body, err] = rpc::EncodeResult(id, result);
  // -32603 is the JSON-RPC internal error, used when the result cannot be encoded.
  if (err) return fail(id, -32603, err.Message());
  Send(std::move(body));
}

void ControlClient::fail(const rpc::RPCID& id, int64_t code, const std::string& message) {
  auto [body, err] = rpc::EncodeError(id, rpc::RPCError{code, message, {}});
  // An error that cannot be encoded is not sent.
  if (!err) Send(std::move(body));
}

void ControlClient::StopNow() {
  // Collects one stopping error for each open request: unfinished calls, the watch, a call being
  // started and each queued request. ValueOrFallback encodes every one of them.
  std::vector<std::string> last;
  rpc::RPCError stopping{control::kCodeStopping, "the server is stopping", {}};
  for (const auto& [id, call] : calls) {
    if (!call->Done()) last.push_back(rpc::EncodeError(id, stopping).ValueOrFallback());
  }
  if (watchID) last.push_back(rpc::EncodeError(*watchID, stopping).ValueOrFallback());
  // And those not yet started, or not yet taken.
  if (startingID) last.push_back(rpc::EncodeError(*startingID, stopping).ValueOrFallback());
  for (const rpc::RPCRequest& req : requests) {
    last.push_back(rpc::EncodeError(req.ID, stopping).ValueOrFallback());
  }
  // Cleared so that next finds nothing left to handle once the errors are queued.
  requests.clear();
  FinishWith(std::move(last));
}

void ControlClient::Ended(const End& end) {
  // Both deadlines are cancelled so that neither fires on an ended client. The calls are cancelled
  // before the handler hears of the end, as ClientEnded expects.
  GetLoop().Deadlines.Cancel(&stall);
  GetLoop().Deadlines.Cancel(&idle);
  for (auto& [id, call] : calls) call->Cancel();
  calls.clear();
  requests.clear();
  // Unwatch runs only if a watch was registered.
  if (watchID) handler->GetEvents().Unwatch(this);
  watchID.reset();
  handler->ClientEnded(*this, end);
}

void ControlClient::Drained() {
  // Only a watching client passes the drain on to Events.
  if (watchID) handler->GetEvents().Drained(this);
}

}  // namespace opsagent::server
