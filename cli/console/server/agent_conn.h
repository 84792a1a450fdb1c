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

#include "cli/console/server/framed_conn.h"
#include "cli/console/server/limits.h"
#include "pkg/errors/error.h"
#include "pkg/protocol/records.h"
#include "pkg/rpc/message.h"

namespace opsagent::console::server {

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

// Used only on the loop thread.
class AgentConn final : public FramedConn {
 public:
  // The outcome of one call: the agent's reply, or why there is none.
  using ReplyFunc = std::function<void(Result<rpc::Reply>)>;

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
  // Its TLS certificate's subject; "" without one.
  const std::string& Subject() const { return subject; }

  // Sends an operator's request with the params' JSON text (none when
  // absent) and returns its id. `done` runs once, never within this call:
  // with the reply, or with why there is none (the connection ended).
  // While it is in flight the agent may send bodies of any size allowed.
  uint64_t Call(std::string_view method, const std::optional<std::string>& params, ReplyFunc done);
  // Gives up on call `id`: `done` will not run, and its answer, should it
  // still come, is read and dropped.
  void Forget(uint64_t id);

  AgentConn(std::unique_ptr<Link> link, Loop* loop, AgentOwner* owner, const Limits& limits,
            std::string remoteAddr);

 protected:
  Error HeaderEnded(uint64_t length) override;
  void FrameRead(std::string body) override;
  void Ending() override;
  void Ended(const End& end) override;

 private:
  struct Pending {
    bool fromOperator = false;
    ReplyFunc done;
  };
  // A call given up on whose answer may still come, large.
  struct Late {
    uint64_t id = 0;
    sync::Clock::TimePoint until;
  };

  uint64_t send(std::string_view method, const std::optional<std::string>& params,
                bool fromOperator, ReplyFunc done);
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
  protocol::OSInfoResponse os;
  std::string subject;
  Timers::Deadline identifyDeadline;
  bool handshaking = false;

  uint64_t nextRequest = 1;
  std::map<uint64_t, Pending> pending;
  size_t operatorCalls = 0;  // entries of `pending` from operators
  std::vector<Late> late;    // at most kMaxLate
};

}  // namespace opsagent::console::server
