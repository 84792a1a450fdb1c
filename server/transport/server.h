// The server: agents' connections on a TCP listener (plain or TLS), people's
// and scripts' on the local control socket, all served by one event loop
// on one thread, whatever their number. The loop owns the connections, the
// registry of agents, the events and the calls, and takes no lock for them;
// other threads reach it only by posting to it.
#pragma once

#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/sync/clock.h"
#include "pkg/tls/server.h"
#include "server/core/call.h"
#include "server/core/deadline_queue.h"
#include "server/core/events.h"
#include "server/core/fleet_store.h"
#include "server/core/inventory.h"
#include "server/core/limits.h"
#include "server/core/registry.h"
#include "server/transport/agent_conn.h"
#include "server/transport/control_client.h"
#include "server/transport/control_socket.h"
#include "server/transport/framed_conn.h"
#include "server/transport/handshake_refusals.h"
#include "server/transport/loop_timer.h"
#include "server/transport/newcomers.h"

namespace opsagent::server {

struct Options {
  std::string Listen = "localhost:7071";  // host:port; port 0 picks one
  std::string ControlPath;
  std::optional<gid_t> ControlGroup;             // the socket's group, mode 0660
  std::shared_ptr<const tls::ServerConfig> TLS;  // agents speak TLS when set
  std::shared_ptr<sync::Clock> Clock = sync::RealClock();
  server::Limits Limits;
  std::string Version;  // for server.info
  // Where the fleet's hosts are kept across restarts; none: only in memory.
  std::shared_ptr<FleetStore> Store;
  // Ask each agent, once identified, for its facts (system.facts): its
  // host is then known by its machine id. Off, hosts are known by name.
  bool AskFacts = false;
  // Whether a control client run by `uid` may take the places kept for root
  // and the socket's owner (Limits::ReservedControlClients); unset: root
  // and this process's effective user, who made the socket. Called on the
  // loop.
  std::function<bool(uid_t uid)> ControlTrusted;
};

// Start, Stop, Poke, Sync and Snapshot are called from threads other than
// the loop's; everything else runs on the loop thread.
class Server final : public AgentOwner, public ControlHandler {
 public:
  // Listens (TCP, then the control socket) and starts the loop thread; logs
  // "opsconsole listening on ADDR" and "control socket PATH". Fails with
  // "listen tcp ADDR: ..." or "control socket PATH: ..." and leaves nothing
  // behind.
  static Result<std::unique_ptr<Server>> Start(Options options);
  // Stops first, when that has not been done.
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address agents dial, with the port it got: "127.0.0.1:7071".
  const std::string& ListenAddr() const { return listenAddr; }
  const std::string& ControlPath() const { return options.ControlPath; }

  // Makes the loop read the clock again and act on what has come due.
  void Poke();
  // Waits until the loop has run everything posted to it before.
  void Sync();
  // What the loop holds, read on the loop.
  struct Counts {
    size_t Connections = 0;     // agent connections open, identified or not
    size_t Agents = 0;          // identified
    size_t Unidentified = 0;    // connections not yet identified, held apart
    size_t ControlClients = 0;  // with a place (turned away ones not counted)
    size_t TurnedAway = 0;      // control clients being told there is no place
    size_t PausedAgents = 0;    // agent connections whose reading is held back
    size_t ControlBacklog = 0;  // bytes waiting to be sent to control clients
    // What the control clients' output queues hold in their buffers (at
    // least ControlBacklog).
    size_t ControlQueueBuffers = 0;
    // Bytes queued for agents as they are counted against their bound, and
    // what the agents' output queues hold in their buffers, each shared text
    // once.
    size_t AgentQueueBytes = 0;
    size_t AgentQueueBuffers = 0;
    size_t ControlRequestsWaiting = 0;  // read from control clients, not yet handled
    size_t BodyRoom = 0;                // of the budget of large bodies, in use
    size_t BodiesWaiting = 0;           // connections waiting for room for a body
    // Deadlines scheduled, but for the trim of freed memory that is due.
    size_t Deadlines = 0;
    size_t Watchers = 0;
    uint64_t LastEvent = 0;
  };
  Counts Snapshot();

  // Stops accepting, closes every agent connection, answers each control
  // request in progress with kCodeStopping and closes the control
  // connections once that is written (within Limits::StopWrites), waits for the
  // loop thread to end, and removes the control socket's file. Idempotent.
  void Stop();

  // AgentOwner.
  void AgentIdentified(const std::shared_ptr<AgentConn>& conn) override;
  void AgentHeartbeat(AgentConn& conn, const protocol::HeartbeatRequest& hb,
                      const std::string& problem) override;
  void AgentEnded(AgentConn& conn, const End& end) override;

  // ControlHandler.
  control::ServerInfo Info() override;
  std::vector<control::AgentRecord> ListAgents() override;
  std::vector<control::HostRecord> ListHosts(const std::string& state) override;
  Result<std::vector<std::string>> ForgetHosts(const std::vector<std::string>& hosts) override;
  void StartCall(const control::CallParams& p, Call::AnswerFunc onAnswer, Call::DoneFunc onDone,
                 std::function<bool()> wanted, StartedFunc started) override;
  Events& GetEvents() override { return events; }
  void ClientEnded(ControlClient& client, const End& end) override;

 private:
  // Counts occurrences and logs one line for them at most once a period.
  class FloodLog {
   public:
    using LineFunc = std::function<std::string(uint64_t count, const std::string& last)>;
    FloodLog(DeadlineQueue* queue, std::chrono::nanoseconds every, LineFunc makeLine)
        : deadlines(queue), period(every), line(std::move(makeLine)) {}
    void Note(std::string detail);

   private:
    DeadlineQueue* const deadlines;
    const std::chrono::nanoseconds period;
    const LineFunc line;
    uint64_t count = 0;
    std::string last;
    DeadlineQueue::Deadline flush;
  };

  explicit Server(Options options);
  Error listen();
  void runLoop();
  // Asio's reactor keeps a record for each socket open, in a pool it
  // reuses and never shrinks (about 170 bytes each). Made one at a time as
  // agents arrive, those records lie between the connections' own memory
  // and, once the connections have gone, keep its pages resident; so before
  // each accept, when the sockets open would reach the records made, a run
  // of them is made at once (by opening and closing that many sockets), and
  // they sit together.
  void reserveSocketRecords();
  // Accepts the next agent connection when there is room for one more not
  // yet identified; otherwise waits until there is.
  void acceptAgents();
  void admitAgent(asio::ip::tcp::socket socket);
  // `conn` is no longer one not yet identified (it identified, or ended).
  void newcomerLeft(AgentConn* conn);
  // Closes `conn`, not yet identified, to make room; counted for a summary.
  void shedNewcomer(AgentConn* conn, const std::string& why);
  void acceptControl();
  // A control client gets a place, one of those kept for root and the
  // socket's owner, or is told why it gets none.
  void admitControl(asio::local::stream_protocol::socket socket);
  // A failed accept on the listening socket `listener`: logged (as a
  // count), then accepting goes on, after a pause when the system lacks a
  // resource; out of descriptors while a connection waits, the oldest
  // connection not yet identified is closed for it instead.
  void acceptFailed(const asio::error_code& ec, int listener, DeadlineQueue::Deadline* pause,
                    void (Server::*again)());
  // A call whose targets are being found, a slice a turn.
  struct Starting {
    Resolution Targets;
    Request Req;
    DeadlineQueue::TimePoint Deadline;
    Call::AnswerFunc OnAnswer;
    Call::DoneFunc OnDone;
    std::function<bool()> Wanted;
    StartedFunc Started;
  };
  // Finds the next slice of `s`'s targets, and starts the call once all
  // are found.
  void resolveSome(const std::shared_ptr<Starting>& s);
  void stopAll();
  // Asks agent `conn` for its facts, for the inventory.
  void askFacts(const std::shared_ptr<AgentConn>& conn);
  // Whether nothing has come from agent `id` for kStaleAfterSeconds, and
  // when something last came from it (seconds since the epoch).
  std::pair<bool, int64_t> heard(int64_t id);
  int64_t wallSeconds() const;
  int64_t wallMillis() const;

  // Constant after Start.
  const Options options;
  std::string listenAddr;
  ControlSocket controlSocket;

  // Owned by the loop thread from Start on. The io_context comes first: it
  // is destroyed last.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  DeadlineQueue deadlines;
  LoopTimer deadlineTimer;  // the alarm of `deadlines`
  MemoryReclaimer reclaimer;
  ReadBuffer buffer;
  BodyBudget bodies;
  QueuedBytes agentQueues;
  Loop loop;
  asio::ip::tcp::acceptor agentAcceptor;
  asio::local::stream_protocol::acceptor controlAcceptor;
  // Bounds, in real time, how long stopping waits for control clients to
  // take their last answers.
  asio::steady_timer stopWrites;
  Registry registry;
  // Every host known, connected or gone; kept in options.Store.
  Inventory inventory;
  Events events;
  std::unordered_map<AgentConn*, std::shared_ptr<AgentConn>> agentConns;
  // Those of agentConns not yet identified, in the order they came.
  Newcomers newcomers;
  // An accept of an agent connection is in progress; or it waits for room
  // among the newcomers until this deadline.
  bool agentAccepting = false;
  DeadlineQueue::Deadline newcomerRoom;
  std::unordered_map<ControlClient*, std::shared_ptr<ControlClient>> controlClients;
  // Those of controlClients in a reserved place, and those turned away.
  std::unordered_set<ControlClient*> reservedClients, turnedAwayClients;
  std::vector<std::weak_ptr<Call>> calls;
  size_t starting = 0;  // calls whose targets are being found
  FloodLog overCap;
  FloodLog controlOverCap;
  FloodLog acceptFailures;
  FloodLog newcomersShed;
  HandshakeRefusals handshakeRefusals;
  DeadlineQueue::Deadline agentPause, controlPause;
  // The socket records the reactor's pool holds at least (see
  // reserveSocketRecords).
  size_t socketRecords = 0;
  bool stopping = false;

  // Touched only by the thread that calls Start and Stop.
  std::thread loopThread;
  bool stopped = false;
};

}  // namespace opsagent::server
