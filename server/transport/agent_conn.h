// The server's end of one agent's connection: the TLS handshake (when the
// server speaks TLS), the question system.os_info that identifies the agent,
// both within one deadline from the accept; then the agent's heartbeats, the
// operators' requests and their answers, and -32601 answers to requests the
// agent should not send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"
#include "server/core/agent_port.h"
#include "server/core/limits.h"
#include "server/transport/framed_conn.h"
#include "server/transport/newcomers.h"

namespace opsagent::server {

class AgentConn;

// Where an agent connection reports what it learns. Called on the loop.
class AgentOwner {
 public:
  virtual ~AgentOwner() = default;
  // The agent answered system.os_info in time and said who it is.
  virtual void AgentIdentified(const std::shared_ptr<AgentConn>& conn) = 0;
  // An identified agent sent a heartbeat; `problem` says what was wrong
  // with it ("" when nothing was).
  virtual void AgentHeartbeat(AgentConn& conn, const protocol::HeartbeatRequest& hb,
                              const std::string& problem) = 0;
  // The connection has ended, identified or not. Every call in flight has
  // had its outcome before this runs.
  virtual void AgentEnded(AgentConn& conn, const End& end) = 0;
};

// Used only on the loop thread. The server keeps it among its Newcomers
// until it has identified.
class AgentConn final : public FramedConn, public Newcomer, public AgentPort {
 public:
  static std::shared_ptr<AgentConn> New(std::unique_ptr<Link> link, Loop* loop, AgentOwner* owner,
                                        const Limits& limits, std::string remoteAddr);

  // Starts the handshake, then asks system.os_info; both must be done within
  // the identification deadline, which runs from now.
  void Start();

  // Set by the owner when the agent is identified; 0 before.
  int64_t ID() const { return id; }
  void SetID(int64_t n) { id = n; }
  bool Identified() const { return identified; }
  // What it said of itself (empty before it is identified).
  const protocol::OSInfoResponse& OS() const { return os; }
  const std::string& RemoteAddr() const { return remoteAddr; }
  // When its last frame was read (on the loop's deadline clock).
  DeadlineQueue::TimePoint LastHeard() const { return lastHeard; }
  // Its TLS certificate's subject; "" without one.
  const std::string& Subject() const { return subject; }
  // The names its TLS certificate is for; none without one.
  const std::vector<std::string>& CertNames() const { return certNames; }
  // It showed a certificate, and the host name it reported is not one of
  // that certificate's names.
  bool NameMismatch() const { return nameMismatch; }
  // Its TLS handshake failed, or did not end within the deadline.
  bool HandshakeRefused() const { return handshakeRefused; }
  // Ends it as Drop does, but for its owner to leave unsaid: the owner has
  // counted it for a summary of its own.
  void DropQuietly(std::string why) {
    quiet = true;
    Drop(std::move(why));
  }
  bool Quiet() const { return quiet; }

  // Sends an operator's request with the params' JSON text (none when
  // null), which is shared, not copied: the frame holds it as it is. Returns
  // the request's id. `done` runs once, never within this call: with the
  // reply, or with why there is none (the connection ended). While it is
  // in flight the agent may send bodies of any size allowed.
  uint64_t Call(std::string_view method, const std::shared_ptr<const std::string>& params,
                ReplyFunc done) override;
  // Asks `method` without params for the server itself: unlike an
  // operator's call, it lets no large body in while it waits, and an agent
  // that never answers holds nothing back. `done` runs as for Call.
  void Inquire(std::string_view method, ReplyFunc done) {
    send(method, nullptr, false, std::move(done));
  }
  // Gives up on call `id`: `done` will not run, and its answer, should it
  // still come, is read and dropped.
  void Forget(uint64_t id) override;
  // Holds back (or lets go) the answer to call `id`, for a caller that
  // cannot take it yet: while every operator's call in flight on this
  // connection is held back, nothing more is read from it (its answers
  // wait in the kernel); as soon as one is not, it is read again, and so
  // are the answers ahead of that one. Nothing when `id` is not in flight.
  void Hold(uint64_t id, bool held) override;
  // Bytes of the frame Call would queue, at most, besides the params: the
  // head and the request's text around them.
  static size_t RequestOverhead(std::string_view method);

  AgentConn(std::unique_ptr<Link> link, Loop* loop, AgentOwner* owner, const Limits& limits,
            std::string remoteAddr);

 protected:
  Error HeaderEnded(uint64_t length) override;
  void FrameRead(std::string body) override;
  void Ending() override;
  void Ended(const End& end) override;

 private:
  struct Pending {
    bool FromOperator = false;
    bool Held = false;  // see Hold
    ReplyFunc Done;
  };
  // A call given up on whose answer may still come, large.
  struct Late {
    uint64_t ID = 0;
    sync::Clock::TimePoint Until;
  };

  uint64_t send(std::string_view method, const std::shared_ptr<const std::string>& params,
                bool fromOperator, ReplyFunc done);
  // Takes `p` out of the calls in flight (and of those held back).
  void settled(const Pending& p);
  // Reads, or holds back, as the held-back calls in flight require.
  void pace();
  void identify();
  void learn(const Result<rpc::Reply>& r);
  void heartbeat(const rpc::RPCRequest& req);
  void answerRequest(const rpc::RPCRequest& req);
  void reply(rpc::Reply r);
  bool expectsLarge();

  // Constant after construction.
  AgentOwner* const owner;
  const Limits& limits;  // the server's
  const std::string remoteAddr;

  int64_t id = 0;
  bool identified = false;
  DeadlineQueue::TimePoint lastHeard;
  protocol::OSInfoResponse os;
  std::string subject;
  std::vector<std::string> certNames;
  bool nameMismatch = false;
  DeadlineQueue::Deadline identifyDeadline;
  bool handshaking = false;
  bool handshakeRefused = false;
  bool quiet = false;

  uint64_t nextRequest = 1;
  std::map<uint64_t, Pending> pending;
  size_t operatorCalls = 0;  // entries of `pending` from operators
  size_t heldCalls = 0;      // of those, the ones held back
  bool holding = false;      // reading paused by pace
  std::vector<Late> late;    // at most Limits::MaxLateAnswers
};

}  // namespace opsagent::server
