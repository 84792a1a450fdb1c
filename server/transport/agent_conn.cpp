/*
 * Runs the server's side of one agent connection on top of FramedConn. Start arms one
 * identification deadline and the link's handshake; identify then asks system.os_info, and learn
 * checks the answer before handing the agent to its owner. Each outgoing call gets a fresh id in
 * `pending`, and reply, Forget or Ended takes it out again. The operator-call and held-call
 * counters decide through pace whether reading pauses. FrameRead sorts incoming frames into
 * replies, heartbeats and requests, and HeaderEnded refuses large bodies nobody asked for.
 */
#include "server/transport/agent_conn.h"

#include <asio/post.hpp>
#include <cstdint>
#include <utility>

#include "pkg/json/raw.h"
#include "pkg/rpc/message.h"
#include "pkg/strutil/strutil.h"
#include "pkg/timeutil/duration.h"
#include "pkg/tls/server_ssl.h"
#include "server/core/request.h"

namespace opsagent::server {
namespace {

// "a, b, c" of quoted names.
std::string Listed(const std::vector<std::string>& names) {
  std::string out;
  // The separator depends on whether `out` is still empty, so {"a","b"} yields Quote("a") + ", " +
  // Quote("b") with nothing before the first name.
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + strutil::Quote(n);
  return out;
}

// JSON-RPC's code for an unknown method, sent by answerRequest for every request an agent makes.
constexpr int64_t kMethodNotFound = -32601;
constexpr std::string_view kOSInfo = "system.os_info";
constexpr std::string_view kHeartbeat = "system.heartbeat";
// Calls given up on whose answers are still let in, and for how long.

ConnLimits AgentConnLimits(const Limits& l, Loop* loop) {
  // Every agent connection gets the loop's one AgentQueues, so all of them count against a single
  // shared bound.
  return ConnLimits{rpc::FrameLimits{l.MaxHeaderLine, l.MaxHeaderLines, l.MaxBody}, l.FrameTimeout,
                    l.AgentOutputBytes, &loop->AgentQueues};
}

// Longest "Content-Length: N\r\n\r\n".
constexpr size_t kLongestHead = 40;

// The first identity field of `os` longer than `max` bytes, or "".
std::string OverlongField(const protocol::OSInfoResponse& os, size_t max) {
  // Fields are checked in this order and only the first overlong one is named, even when several
  // are too long.
  if (os.Hostname.size() > max) return "host name";
  if (os.OS.size() > max) return "OS name";
  if (os.Arch.size() > max) return "architecture";
  return "";
}

}  // namespace

AgentConn::AgentConn(std::unique_ptr<Link> conn, Loop* eventLoop, AgentOwner* agentOwner,
                     const Limits& given, std::string remote)
    : FramedConn(std::move(conn), eventLoop, AgentConnLimits(given, eventLoop)),
      owner(agentOwner),
      limits(given),
      remoteAddr(std::move(remote)) {}

std::shared_ptr<AgentConn> AgentConn::New(std::unique_ptr<Link> link, Loop* loop, AgentOwner* owner,
                                          const Limits& limits, std::string remoteAddr) {
  // make_shared is required because Start and identify call shared_from_this, which needs shared
  // ownership.
  return std::make_shared<AgentConn>(std::move(link), loop, owner, limits, std::move(remoteAddr));
}

void AgentConn::Start() {
  std::weak_ptr<AgentConn> weak = std::static_pointer_cast<AgentConn>(shared_from_this());
  // The callback holds only a weak pointer, so a pending deadline keeps nothing alive. The one
  // deadline covers both the handshake and the os_info answer, and `handshaking` tells which phase
  // it cut short.
  GetLoop().Deadlines.ScheduleIn(&identifyDeadline, limits.IdentifyTimeout, [weak, this] {
    if (auto self = weak.lock()) {
      std::string limit = timeutil::FormatDuration(limits.IdentifyTimeout);
      handshakeRefused = handshaking;
      Drop(handshaking ? "tls handshake not done within " + limit
                       : "no answer to system.os_info within " + limit);
    }
  });
  // This is set before Handshake starts, so a deadline firing first counts as a refused handshake.
  handshaking = true;
  GetLink().Handshake([weak, this](const asio::error_code& ec) {
    auto self = weak.lock();
    // Completion after the deadline already dropped the connection is ignored.
    if (!self || Closed()) return;
    handshaking = false;
    if (ec) {
      handshakeRefused = true;
      Drop(GetLink().HandshakeFailure(ec));
      return;
    }
    // The certificate's subject and names are kept before identify, because learn compares the
    // reported host name against them.
    subject = GetLink().PeerSubject();
    certNames = GetLink().PeerNames();
    StartReading();
    identify();
  });
}

void AgentConn::identify() {
  std::weak_ptr<AgentConn> weak = std::static_pointer_cast<AgentConn>(shared_from_this());
  // fromOperator is false here: this call lets no large body in and cannot pause reading. An agent
  // that never answers is ended by the deadline alone.
  send(kOSInfo, nullptr, false, [weak](Result<rpc::Reply> r) {
    if (auto self = weak.lock()) self->learn(r);
  });
}

void AgentConn::learn(const Result<rpc::Reply>& r) {
  // r.Err is set when the connection ended or the request could not be sent.
  if (r.Err || Closed()) return;  // the connection ended; its end says why
  if (r.Value.Error) {
    Drop("system.os_info failed: error " + std::to_string(r.Value.Error->Code) + ": " +
         r.Value.Error->Message);
    return;
  }
  auto [info, err] = ReadOSInfo(r.Value.Result);
  if (err) {
    Drop("unexpected system.os_info result: " + err.Message());
    return;
  }
  if (std::string field = OverlongField(info, limits.MaxIdentityField); !field.empty()) {
    Drop(field + " longer than " + std::to_string(limits.MaxIdentityField) + " bytes");
    return;
  }
  // A peer with a subject or any names showed a certificate. Without one, the host name goes
  // unchecked.
  bool certified = !subject.empty() || !certNames.empty();
  if (certified && !tls::NameMatches(certNames, info.Hostname)) {
    if (limits.RequireNameMatch) {
      Drop("host name " + strutil::Quote(info.Hostname) +
           " is not among its certificate's names (" + Listed(certNames) + ")");
      return;
    }
    // When a match is not required, a mismatch is only recorded for NameMismatch.
    nameMismatch = true;
  }
  // The identity is stored before the owner is told, so AgentIdentified sees OS() filled in.
  // lastHeard starts here.
  os = std::move(info);
  identified = true;
  lastHeard = GetLoop().Deadlines.Now();
  GetLoop().Deadlines.Cancel(&identifyDeadline);
  owner->AgentIdentified(std::static_pointer_cast<AgentConn>(shared_from_this()));
}

uint64_t AgentConn::Call(std::string_view method, const std::shared_ptr<const std::string>& params,
                         ReplyFunc done) {
  return send(method, params, true, std::move(done));
}

size_t AgentConn::RequestOverhead(std::string_view method) {
  // UINT64_MAX gives the longest possible id text, so this bounds every real request. kLongestHead
  // is 40: 16 bytes for "Content-Length: ", up to 20 digits, and 4 for the blank line.
  return kLongestHead + rpc::EncodeRequestBeforeParams(UINT64_MAX, method).size() +
         rpc::kRequestAfterParams.size();
}

uint64_t AgentConn::send(std::string_view method, const std::shared_ptr<const std::string>& params,
                         bool fromOperator, ReplyFunc done) {
  auto fail = [this, &done](Error why) {
    // done is posted to the loop, so it never runs inside Call. The 0 returned matches no real id,
    // since ids start at 1.
    asio::post(GetLoop().IO, [done = std::move(done), why] {
      done(Result<rpc::Reply>{rpc::Reply(), why});
    });
    return uint64_t{0};
  };
  if (Closed()) return fail(Error::New("the connection has ended"));
  // An id is used up even when encoding below fails.
  uint64_t requestID = nextRequest++;
  // The params are written from where they are, shared by every agent the
  // request goes to; only the text around them is this request's own.
  Pieces body;
  if (params) {
    body.Add(rpc::EncodeRequestBeforeParams(requestID, method));
    body.AddShared(params);
    body.Add(std::string(rpc::kRequestAfterParams));
  } else {
    auto [text, err] = rpc::EncodeRequest(requestID, method, json::Any());
    if (err) return fail(err);
    body.Add(std::move(text));
  }
  // The call is recorded before Send, so a drop inside Send finds it in `pending` and Ended
  // answers it.
  pending.emplace(requestID, Pending{fromOperator, false, std::move(done)});
  if (fromOperator) {
    ++operatorCalls;
    pace();  // a call not held back lets what is ahead of its answer be read
  }
  // A queue over its bound drops the connection, whose end answers the call.
  Send(std::move(body));
  return requestID;
}

void AgentConn::Forget(uint64_t requestID) {
  auto it = pending.find(requestID);
  if (it == pending.end()) return;
  // settled reads the entry, so it must run before the erase.
  settled(it->second);
  pending.erase(it);
  // A full list loses its oldest entry. For example, with MaxLateAnswers 2 and late holding 3 and
  // 4, forgetting 5 leaves 4 and 5.
  if (late.size() >= limits.MaxLateAnswers) late.erase(late.begin());
  late.push_back(Late{requestID, GetLoop().Deadlines.Now() + limits.LateAnswerWait});
  pace();
}

void AgentConn::Hold(uint64_t requestID, bool held) {
  auto it = pending.find(requestID);
  // Unknown ids, the server's own calls and repeated settings change nothing. This keeps heldCalls
  // at or below operatorCalls.
  if (it == pending.end() || !it->second.FromOperator || it->second.Held == held) return;
  it->second.Held = held;
  if (held) {
    ++heldCalls;
  } else {
    --heldCalls;
  }
  pace();
}

void AgentConn::settled(const Pending& p) {
  if (!p.FromOperator) return;
  --operatorCalls;
  if (p.Held) --heldCalls;
}

void AgentConn::pace() {
  // Reading pauses only when every operator call is held. With 3 calls and 2 held, reading
  // continues; holding the third pauses it. With no operator calls it never pauses. `holding`
  // makes Pause/Resume run only on a change.
  bool hold = heldCalls > 0 && heldCalls == operatorCalls;
  if (hold == holding || Closed()) return;
  holding = hold;
  if (hold) {
    PauseReading();
  } else {
    ResumeReading();
  }
}

bool AgentConn::expectsLarge() {
  if (operatorCalls > 0) return true;
  auto now = GetLoop().Deadlines.Now();
  // Expired entries are pruned each time this is asked.
  std::erase_if(late, [now](const Late& l) { return l.Until <= now; });
  return !late.empty();
}

Error AgentConn::HeaderEnded(uint64_t length) {
  // An empty Error lets the body through. For example, with a 64 KiB MaxUnaskedBody, a 1 MiB body
  // with no operator call in flight and no live late entry is refused.
  if (length <= limits.MaxUnaskedBody || expectsLarge()) return Error();
  return Error::New("a body of " + std::to_string(length) +
                    " bytes that nothing asked for (the limit is " +
                    std::to_string(limits.MaxUnaskedBody) + " bytes)");
}

void AgentConn::FrameRead(std::string body) {
  // Any complete frame counts as heard, even one that then drops the connection.
  lastHeard = GetLoop().Deadlines.Now();
  // The text is shared so ReadRequest can keep params referring to it.
  auto text = std::make_shared<const std::string>(std::move(body));
  auto [value, err] = json::ParseRaw(*text);
  // A frame that does not parse ends the whole connection.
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
  // Requests with an id get -32601; notifications other than heartbeats are ignored.
  if (!req.IsNotification) return answerRequest(req);
  if (req.Method == kHeartbeat) heartbeat(req);
}

void AgentConn::reply(rpc::Reply r) {
  // A reply to nothing in flight (given up on, or never asked) is dropped.
  if (!r.ID) return;
  // The late allowance ends once its answer has come, whether or not the call is still pending.
  std::erase_if(late, [&r](const Late& l) { return l.ID == *r.ID; });
  auto it = pending.find(*r.ID);
  if (it == pending.end()) return;
  // The entry is removed and the counts settled before Done runs, so a Done that calls back into
  // this connection finds this call already gone.
  Pending p = std::move(it->second);
  pending.erase(it);
  settled(p);
  pace();
  p.Done(Result<rpc::Reply>{std::move(r), Error()});
}

void AgentConn::heartbeat(const rpc::RPCRequest& req) {
  // Until it has said who it is, an agent's heartbeats have nowhere to go.
  if (!identified) return;
  // Missing params are parsed as the JSON text null.
  auto [hb, err] = protocol::ParseHeartbeatRequest(req.Params ? req.Params->Text() : "null");
  std::string problem;
  if (err) {
    problem = "unreadable params: " + err.Message();
  } else if (hb.ClientID.size() > limits.MaxIdentityField) {
    problem = "client_id longer than " + std::to_string(limits.MaxIdentityField) + " bytes";
    // An overlong client_id is cleared, but the heartbeat is still reported along with the
    // problem.
    hb.ClientID.clear();
  }
  owner->AgentHeartbeat(*this, hb, problem);
}

void AgentConn::answerRequest(const rpc::RPCRequest& req) {
  auto [body, err] = rpc::EncodeError(
      req.ID, rpc::RPCError{kMethodNotFound, "method not found: " + req.Method, {}});
  // If encoding fails, the request simply goes unanswered.
  if (err) return;
  // What an agent makes the server queue for it by its own requests counts
  // with everything queued for agents.
  QueuedBytes& queues = GetLoop().AgentQueues;
  // The head is counted too, and exceeding the shared bound drops only this connection.
  if (!queues.Fits(kLongestHead + body.size())) {
    return Drop("its requests' answers would pass the " + std::to_string(queues.Bound()) +
                " bytes that may wait for all agents");
  }
  Send(std::move(body));
}

// The deadline is cancelled so it cannot fire on a connection that has already ended.
void AgentConn::Ending() { GetLoop().Deadlines.Cancel(&identifyDeadline); }

void AgentConn::Ended(const End& end) {
  Error why = Error::New(end.Why.empty() ? "the agent closed the connection" : end.Why);
  std::map<uint64_t, Pending> unanswered;
  // Swapping first means callbacks cannot touch the map being walked. The counters are reset
  // without pace because reading is over. Every Done runs before AgentEnded.
  unanswered.swap(pending);
  operatorCalls = 0;
  heldCalls = 0;
  holding = false;
  late.clear();
  for (auto& [requestID, p] : unanswered) p.Done(Result<rpc::Reply>{rpc::Reply(), why});
  owner->AgentEnded(*this, end);
}

}  // namespace opsagent::server
