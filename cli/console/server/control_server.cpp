/*
 * Serves one control client. FrameRead decodes each frame and ignores everything but requests with
 * ids; handle routes them to server info, the agent list, calls or event watching, and answers any
 * other method with -32601. Calls are kept with their request ids, so StopNow can send a stopping
 * error for each unfinished one and Ended can cancel them. A connection watches events at most
 * once.
 */
#include "cli/console/server/control_server.h"

#include <algorithm>

namespace opsagent::console::server {
namespace {

constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;

// Control connections have their own header-line and body limits and output bound, and share the
// header-line count and frame timeout with agents.
ConnBounds ControlBounds(const Limits& l) {
  return ConnBounds{rpc::FrameLimits{l.ControlMaxHeaderLine, l.MaxHeaderLines, l.ControlMaxBody},
                    l.FrameTimeout, l.ControlOutputBytes};
}

template <typename T>
std::string Notification(std::string_view method, const T& params) {
  // Records of plain fields always encode.
  return rpc::EncodeNotification(method, json::Any(params)).value;
}

}  // namespace

ControlClient::ControlClient(std::unique_ptr<Link> link, Loop* loop, ControlHandler* handler,
                             const Limits& limits)
    : FramedConn(std::move(link), loop, ControlBounds(limits)), handler(handler), limits(limits) {}

void ControlClient::FrameRead(std::string body) {
  auto [msg, err] = rpc::ReadMessage(std::move(body));
  if (err) return Drop(err.Message());
  // Clients send requests; anything else is not theirs to send, and is let be.
  if (msg.type != rpc::MessageType::kRequest || msg.request.IsNotification) return;
  handle(msg.request);
}

void ControlClient::handle(const rpc::RPCRequest& req) {
  if (req.Method == control::kServerInfo) return respond(req.ID, handler->Info());
  if (req.Method == control::kAgentsList) {
    return respond(req.ID, json::RawText{control::EncodeAgentList(handler->ListAgents())});
  }
  if (req.Method == control::kAgentsCall) return startCall(req);
  if (req.Method == control::kEventsWatch) return watch(req);
  fail(req.ID, kMethodNotFound, "method not found: " + req.Method);
}

void ControlClient::startCall(const rpc::RPCRequest& req) {
  if (!req.Params) return fail(req.ID, kInvalidParams, "params is required");
  auto [params, err] = control::ParseCallParams(req.Params->Text());
  if (err) return fail(req.ID, kInvalidParams, err.Message());
  // Finished calls are pruned before counting, so only calls in progress count. With a limit of 4
  // and four unfinished calls, a fifth gets kCodeBusy.
  std::erase_if(calls, [](const auto& c) { return c.second->Done(); });
  if (calls.size() >= limits.MaxCallsPerClient) {
    return fail(req.ID, control::kCodeBusy,
                "too many calls in progress on this connection (the limit is " +
                    std::to_string(limits.MaxCallsPerClient) + ")");
  }
  std::weak_ptr<ControlClient> weak = std::static_pointer_cast<ControlClient>(shared_from_this());
  rpc::RPCID id = req.ID;
  // Each answer goes out as a notification, and the summary as the result of the original request
  // id. Both do nothing once the client is gone.
  auto [call, cerr] = handler->StartCall(
      params,
      [weak](const control::Answer& a) {
        if (auto self = weak.lock()) self->Send(Notification(control::kAnswerNotification, a));
      },
      [weak, id](const control::Summary& s) {
        if (auto self = weak.lock()) self->respond(id, s);
      });
  if (cerr) {
    // An error carrying a JSON-RPC code keeps that code; any other error is reported as busy.
    const rpc::RPCError* e = rpc::AsRPCError(cerr);
    return fail(req.ID, e != nullptr ? e->Code : control::kCodeBusy, cerr.Message());
  }
  calls.emplace_back(req.ID, std::move(call));
}

void ControlClient::watch(const rpc::RPCRequest& req) {
  control::WatchParams p;
  // Absent or empty params mean the default watch params.
  if (req.Params && !req.Params->Text().empty()) {
    auto [parsed, err] = control::ParseWatchParams(req.Params->Text());
    if (err) return fail(req.ID, kInvalidParams, err.Message());
    p = parsed;
  }
  // Params are checked before the busy checks, so bad params get -32602 even on a connection that
  // already watches.
  if (watchID) return fail(req.ID, control::kCodeBusy, "this connection watches already");
  if (!handler->GetEvents().Watch(this, p)) {
    return fail(req.ID, control::kCodeBusy,
                "too many watchers (the limit is " + std::to_string(limits.MaxWatchers) + ")");
  }
  // Recording the id marks the connection as watching and lets StopNow answer the watch request.
  watchID = req.ID;
}

void ControlClient::respond(const rpc::RPCID& id, const json::Any& result) {
  auto [body, err] = rpc::EncodeResult(id, result);
  // A result that cannot be encoded is answered with -32603 under the same id instead.
  if (err) return fail(id, -32603, err.Message());
  Send(std::move(body));
}

void ControlClient::fail(const rpc::RPCID& id, int64_t code, const std::string& message) {
  auto [body, err] = rpc::EncodeError(id, rpc::RPCError{code, message, {}});
  if (!err) Send(std::move(body));
}

void ControlClient::StopNow() {
  std::vector<std::string> last;
  rpc::RPCError stopping{control::kCodeStopping, "the server is stopping", {}};
  for (const auto& [id, call] : calls) {
    // Only unfinished calls and an open watch get a final stopping error; all of them go to
    // FinishWith together.
    if (!call->Done()) last.push_back(rpc::EncodeError(id, stopping).value);
  }
  if (watchID) last.push_back(rpc::EncodeError(*watchID, stopping).value);
  FinishWith(std::move(last));
}

void ControlClient::Ended(const End& end) {
  // Cancelling stops further answers to this ended connection and makes the agents forget the
  // requests.
  for (auto& [id, call] : calls) call->Cancel();
  calls.clear();
  if (watchID) handler->GetEvents().Unwatch(this);
  watchID.reset();
  handler->ClientEnded(*this, end);
}

void ControlClient::Drained() {
  // Only a watching connection passes the drain on to the events.
  if (watchID) handler->GetEvents().Drained(this);
}

}  // namespace opsagent::console::server
