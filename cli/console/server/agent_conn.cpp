/*
 * Runs the server's side of one agent connection on the loop. Start arms the identification
 * deadline and begins the TLS handshake; once it succeeds, reading starts and identify sends
 * system.os_info, whose reply learn checks before telling the owner. Calls go out through send,
 * which records each in `pending` under a rising request id. FrameRead sorts incoming frames into
 * replies, requests (answered -32601) and heartbeats. Forget moves a call to the bounded `late`
 * list so that a large answer still arriving passes HeaderEnded. Ended answers every pending call
 * with the end's reason before the owner hears of the end.
 */
#include "cli/console/server/agent_conn.h"

#include <asio/post.hpp>
#include <utility>

#include "pkg/json/raw.h"
#include "pkg/rpc/message.h"
#include "pkg/timeutil/duration.h"

namespace opsagent::console::server {
namespace {

// Every request the agent sends with an id is answered with this code, whatever its method.
constexpr int64_t kMethodNotFound = -32601;
constexpr std::string_view kOSInfo = "system.os_info";
constexpr std::string_view kHeartbeat = "system.heartbeat";
// Calls given up on whose answers are still let in, and for how long.
constexpr size_t kMaxLate = 16;
constexpr std::chrono::minutes kLateAnswer{2};

// Agent connections take their header and body limits, frame timeout and output bound from the
// server's limits.
ConnBounds AgentBounds(const Limits& l) {
  return ConnBounds{rpc::FrameLimits{l.MaxHeaderLine, l.MaxHeaderLines, l.MaxBody}, l.FrameTimeout,
                    l.AgentOutputBytes};
}

// The first identity field of `os` longer than `max` bytes, or "".
std::string OverlongField(const protocol::OSInfoResponse& os, size_t max) {
  // Fields are checked in this order, so when several are too long only the first is named.
  if (os.Hostname.size() > max) return "host name";
  if (os.OS.size() > max) return "OS name";
  if (os.Arch.size() > max) return "architecture";
  return "";
}

}  // namespace

AgentConn::AgentConn(std::unique_ptr<Link> link, Loop* loop, AgentOwner* owner,
                     const Limits& limits, std::string remoteAddr)
    : FramedConn(std::move(link), loop, AgentBounds(limits)),
      owner(owner),
      limits(limits),
      remoteAddr(std::move(remoteAddr)) {}

std::shared_ptr<AgentConn> AgentConn::New(std::unique_ptr<Link> link, Loop* loop, AgentOwner* owner,
                                          const Limits& limits, std::string remoteAddr) {
  return std::make_shared<AgentConn>(std::move(link), loop, owner, limits, std::move(remoteAddr));
}

void AgentConn::Start() {
  // The callbacks hold a weak pointer and touch `this` only after locking it, so they do nothing
  // once the connection is destroyed.
  std::weak_ptr<AgentConn> weak = std::static_pointer_cast<AgentConn>(shared_from_this());
  // One deadline covers both the handshake and the os_info answer; `handshaking` tells which of
  // the two was still missing when it fires.
  GetLoop().Deadlines.ScheduleIn(&identifyDeadline, limits.IdentifyTimeout, [weak, this] {
    if (auto self = weak.lock()) {
      std::string limit = timeutil::FormatDuration(limits.IdentifyTimeout);
      Drop(handshaking ? "tls handshake not done within " + limit
                       : "no answer to system.os_info within " + limit);
    }
  });
  handshaking = true;
  GetLink().Handshake([weak, this](const asio::error_code& ec) {
    auto self = weak.lock();
    // The deadline or another drop may already have closed the connection by the time the
    // handshake completes.
    if (!self || Closed()) return;
    handshaking = false;
    if (ec) {
      Drop(GetLink().HandshakeFailure(ec));
      return;
    }
    // The subject is recorded before identify, so it is known by the time the owner hears of the
    // identification.
    subject = GetLink().PeerSubject();
    StartReading();
    identify();
  });
}

void AgentConn::identify() {
  std::weak_ptr<AgentConn> weak = std::static_pointer_cast<AgentConn>(shared_from_this());
  // fromOperator is false, so this call does not count in operatorCalls and does not allow large
  // bodies.
  send(kOSInfo, std::nullopt, false, [weak](Result<rpc::Reply> r) {
    if (auto self = weak.lock()) self->learn(r);
  });
}

void AgentConn::learn(const Result<rpc::Reply>& r) {
  if (r.err || Closed()) return;  // the connection ended; its end says why
  if (r.value.Error) {
    Drop("system.os_info failed: error " + std::to_string(r.value.Error->Code) + ": " +
         r.value.Error->Message);
    return;
  }
  auto [info, err] = protocol::ParseOSInfoResponse(r.value.Result);
  if (err) {
    Drop("unreadable system.os_info result: " + err.Message());
    return;
  }
  if (std::string field = OverlongField(info, limits.MaxIdentityField); !field.empty()) {
    Drop(field + " longer than " + std::to_string(limits.MaxIdentityField) + " bytes");
    return;
  }
  // The agent is marked identified and the deadline cancelled only after every check passes; any
  // failure above drops the connection instead.
  os = std::move(info);
  identified = true;
  GetLoop().Deadlines.Cancel(&identifyDeadline);
  owner->AgentIdentified(std::static_pointer_cast<AgentConn>(shared_from_this()));
}

uint64_t AgentConn::Call(std::string_view method, const std::optional<std::string>& params,
                         ReplyFunc done) {
  return send(method, params, true, std::move(done));
}

uint64_t AgentConn::send(std::string_view method, const std::optional<std::string>& params,
                         bool fromOperator, ReplyFunc done) {
  // fail posts `done` to the loop rather than calling it, so `done` never runs within Call. It
  // returns 0, which is never a real id because ids start at 1.
  auto fail = [this, &done](Error why) {
    asio::post(GetLoop().IO, [done = std::move(done), why] {
      done(Result<rpc::Reply>{rpc::Reply(), why});
    });
    return uint64_t{0};
  };
  if (Closed()) return fail(Error::New("the connection has ended"));
  // The id is taken before encoding, so a failed encoding leaves a gap in the numbers.
  uint64_t requestID = nextRequest++;
  json::Any p;
  // Absent params leave `p` as a default json::Any; present ones are wrapped as raw JSON text.
  if (params) p = json::RawText{*params};
  auto [body, err] = rpc::EncodeRequest(requestID, method, p);
  if (err) return fail(err);
  // The call is registered before Send, because Send can drop the connection, and Ended must then
  // find this call to answer it.
  pending.emplace(requestID, Pending{fromOperator, std::move(done)});
  if (fromOperator) ++operatorCalls;
  // A queue over its bound drops the connection, whose end answers the call.
  Send(std::move(body));
  return requestID;
}

void AgentConn::Forget(uint64_t requestID) {
  auto it = pending.find(requestID);
  if (it == pending.end()) return;
  // Keeps operatorCalls equal to the number of operator entries in `pending`.
  if (it->second.fromOperator) --operatorCalls;
  pending.erase(it);
  // With 16 entries held, forgetting another call evicts the oldest, which loses its allowance for
  // large bodies.
  if (late.size() == kMaxLate) late.erase(late.begin());
  late.push_back(Late{requestID, GetLoop().Deadlines.Now() + kLateAnswer});
}

// Large bodies are allowed while an operator call is in flight or a forgotten call is less than
// two minutes old. Expired late entries are pruned on each check.
bool AgentConn::expectsLarge() {
  if (operatorCalls > 0) return true;
  auto now = GetLoop().Deadlines.Now();
  std::erase_if(late, [now](const Late& l) { return l.until <= now; });
  return !late.empty();
}

Error AgentConn::HeaderEnded(uint64_t length) {
  // For example, with MaxUnaskedBody 1024, a header announcing 2000 bytes gets an error naming
  // both sizes unless expectsLarge holds.
  if (length <= limits.MaxUnaskedBody || expectsLarge()) return Error();
  return Error::New("a body of " + std::to_string(length) +
                    " bytes that nothing asked for (the limit is " +
                    std::to_string(limits.MaxUnaskedBody) + " bytes)");
}

void AgentConn::FrameRead(std::string body) {
  // The body is parsed once and kept in a shared string, which is handed to ReadRequest together
  // with the raw value parsed from it.
  auto text = std::make_shared<const std::string>(std::move(body));
  auto [value, err] = json::ParseRaw(*text);
  // Malformed JSON, an unclassifiable message or an unreadable reply or request ends the
  // connection rather than being skipped.
  if (err) return Drop(err.Message());
  auto [type, cerr] = rpc::Classify(value);
  if (cerr) return Drop(cerr.Message());
  if (type == rpc::MessageType::kResponse) {
    auto [r, rerr] = rpc::ReadReply(value);
    if (rerr) return Drop(rerr.Message());
    return reply(std::move(r));
  }
  auto [req, rerr] = rpc::ReadRequest(value, text);
  if (rerr) return Drop(rerr.Message());
  // Of the notifications, only heartbeats are acted on; any other is ignored.
  if (!req.IsNotification) return answerRequest(req);
  if (req.Method == kHeartbeat) heartbeat(req);
}

void AgentConn::reply(rpc::Reply r) {
  // A reply to nothing in flight (given up on, or never asked) is dropped.
  if (!r.ID) return;
  // The late entry is removed even when the reply matches no pending call, so the answer to a
  // forgotten call ends that call's large-body allowance.
  std::erase_if(late, [&r](const Late& l) { return l.id == *r.ID; });
  auto it = pending.find(*r.ID);
  if (it == pending.end()) return;
  // The entry is moved out and erased, and operatorCalls adjusted, before `done` runs.
  Pending p = std::move(it->second);
  pending.erase(it);
  if (p.fromOperator) --operatorCalls;
  p.done(Result<rpc::Reply>{std::move(r), Error()});
}

void AgentConn::heartbeat(const rpc::RPCRequest& req) {
  // Until it has said who it is, an agent's heartbeats have nowhere to go.
  if (!identified) return;
  // Without params, the text "null" is parsed, so the heartbeat parser still decides and reports
  // any error.
  auto [hb, err] = protocol::ParseHeartbeatRequest(req.Params ? req.Params->Text() : "null");
  std::string problem;
  if (err) {
    problem = "unreadable params: " + err.Message();
  } else if (hb.ClientID.size() > limits.MaxIdentityField) {
    problem = "client_id longer than " + std::to_string(limits.MaxIdentityField) + " bytes";
    // An overlong client id is cleared, and the heartbeat still reaches the owner together with
    // the problem.
    hb.ClientID.clear();
  }
  owner->AgentHeartbeat(*this, hb, problem);
}

void AgentConn::answerRequest(const rpc::RPCRequest& req) {
  auto [body, err] = rpc::EncodeError(
      req.ID, rpc::RPCError{kMethodNotFound, "method not found: " + req.Method, {}});
  // If encoding fails, nothing is sent and the agent's request goes unanswered.
  if (!err) Send(std::move(body));
}

// Cancelled as the connection ends, so the identification deadline cannot fire on a closing
// connection.
void AgentConn::Ending() { GetLoop().Deadlines.Cancel(&identifyDeadline); }

void AgentConn::Ended(const End& end) {
  Error why = Error::New(end.Why.empty() ? "the agent closed the connection" : end.Why);
  std::map<uint64_t, Pending> unanswered;
  // Pending calls are swapped out first, so callbacks run against an empty map. operatorCalls and
  // late are reset to match.
  unanswered.swap(pending);
  operatorCalls = 0;
  late.clear();
  // Every unanswered call, the os_info one included, gets the end's reason; the owner is told
  // last.
  for (auto& [requestID, p] : unanswered) p.done(Result<rpc::Reply>{rpc::Reply(), why});
  owner->AgentEnded(*this, end);
}

}  // namespace opsagent::console::server
