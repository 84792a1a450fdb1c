/*
 * Runs the server's event loop: agents are accepted on a TCP port, optionally over TLS, and
 * control clients on a local socket, each admitted under its own limits, while the registry,
 * inventory and event stream follow agents as they identify, beat and end. Start binds both
 * listeners, queues the first accepts and then runs io on a thread of its own. Sync, Snapshot,
 * Poke and Stop reach that thread from outside by posting handlers. A control client's call passes
 * through StartCall, which checks it, then resolveSome, which finds targets in slices and charges
 * the agents' shared queue bound before a Call starts. Stop posts stopAll and joins the thread,
 * which returns once acceptors, connections and deadlines have all ended and the work guard is
 * released.
 */
#include "server/transport/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <future>
#include <new>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/json/writer.h"
#include "pkg/logger/log.h"
#include "pkg/netutil/netutil.h"
#include "pkg/rpc/message.h"
#include "pkg/timeutil/duration.h"
#include "server/core/labels.h"
#include "server/transport/link.h"

namespace opsagent::server {
namespace {

// Socket records made ahead at least this many at a time (and a quarter of
// those made so far), and the sockets open besides the connections: the
// two acceptors, and a margin for connections that are closing.
constexpr size_t kSocketRecordBatch = 256;
constexpr size_t kSocketsBesideConnections = 8;
// Longest reason a log line carries.
constexpr size_t kLoggedReason = 512;
// Queue length passed to listen(2) for the agent port; connections wait there while acceptAgents
// holds off for want of newcomer room or during a pause.
constexpr int kBacklog = 1024;
// Method asked of each identified agent when options.AskFacts is set; a readable answer goes to
// the inventory.
constexpr std::string_view kFacts = "system.facts";

// Wraps a JSON-RPC code and message, with no data, as an Error for the refusals of StartCall and
// resolveSome.
Error RPCFailure(int64_t code, std::string message) {
  return rpc::MakeError(rpc::RPCError{code, std::move(message), {}});
}

// Errors of accept that mean the system lacks a resource: waiting a little
// helps, retrying at once would only spin.
bool OutOfResources(const asio::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_memory ||
         ec == asio::error::no_buffer_space ||
         ec == asio::error_code(ENFILE, asio::system_category());
}

// The process has no descriptor left for another socket.
bool OutOfDescriptors(const asio::error_code& ec) {
  // Narrower than OutOfResources: only these two mean that closing one newcomer's descriptor can
  // let the waiting accept succeed.
  return ec == asio::error::no_descriptors ||
         ec == asio::error_code(ENFILE, asio::system_category());
}

// A connection waits in the queue of the listening socket `fd`. (accept(2)
// fails for want of a descriptor whether one waits or not.)
bool ConnectionWaits(int fd) {
  // A timeout of 0 makes poll return at once; true only when the listener is readable, that is, a
  // connection sits in its backlog.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// Connections not yet identified held at once.
size_t NewcomerBound(const Options& o) {
  // An explicit bound wins; otherwise it follows -max-agents, but never below kMinUnidentified.
  if (o.Limits.MaxUnidentified > 0) return o.Limits.MaxUnidentified;
  return static_cast<size_t>(std::max(o.Limits.MaxAgents, kMinUnidentified));
}

// The user who runs the peer of a local socket; none when it cannot be told.
std::optional<uid_t> PeerUser(int fd) {
  // SO_PEERCRED gives the credentials of the process at the other end of a Unix socket; a failed
  // call yields nullopt, which admitControl never trusts.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Tells a control client turned away why, before anything it sent is read:
// an error response with a null id (it asked nothing yet), written if the
// socket takes it at once, and the socket closed.
void TellAndClose(asio::local::stream_protocol::socket& s, const std::string& why) {
  // The refusal is a regular JSON-RPC error object with a null id and kCodeBusy, so a client reads
  // it like any other response.
  json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.Null();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.Int(control::kCodeBusy);
  w.Key("message");
  w.String(why);
  w.EndObject();
  w.Key("jsonrpc");
  w.String("2.0");
  w.EndObject();
  std::string body = w.Take();
  // The same Content-Length framing as every control message: a 30-byte body follows
  // "Content-Length: 30" and a blank line.
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(s.native_handle(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  asio::error_code ignored;
  s.close(ignored);
}

}  // namespace

// Counts occurrences and keeps only the latest detail; the first note of a period schedules the
// one flush, later ones ride on it, so 1000 refusals within a period print one line with n = 1000
// and the last detail.
void Server::FloodLog::Note(std::string detail) {
  ++count;
  last = std::move(detail);
  if (deadlines->Pending(flush)) return;
  deadlines->ScheduleIn(&flush, period, [this] {
    logger::Print(line(count, last));
    // Reset after printing, so the next note opens a new period and schedules a new flush.
    count = 0;
  });
}

// work guards io's executor so io.run does not return while idle; stopAll releases it. loop only
// holds references to io, deadlines, reclaimer, buffer, bodies and agentQueues, which every
// connection shares through it.
Server::Server(Options o)
    : options(std::move(o)),
      work(io.get_executor()),
      deadlines(options.Clock),
      deadlineTimer(io, deadlines),
      reclaimer(deadlines),
      buffer(Limits::kLoopReadBuffer),
      bodies(options.Limits.BodiesInFlight, buffer),
      agentQueues(options.Limits.AgentQueueBytes),
      loop{io, deadlines, reclaimer, buffer, bodies, agentQueues},
      agentAcceptor(io),
      controlAcceptor(io),
      stopWrites(io),
      registry(options.Limits.GoneRemembered),
      inventory(options.Store.get()),
      events(options.Limits),
      newcomers(NewcomerBound(options), options.Limits.UnidentifiedGrace),
      overCap(&deadlines, options.Limits.FloodLogPeriod,
              [max = options.Limits.MaxAgents](uint64_t n, const std::string&) {
                // n == 1 reads "refused 1 connection", any other n the plural; the detail is
                // ignored, as every over-cap refusal reads alike.
                return "refused " + std::to_string(n) + " connection" + (n == 1 ? "" : "s") +
                       ": the limit of " + std::to_string(max) + " agents (-max-agents) is reached";
              }),
      controlOverCap(&deadlines, options.Limits.FloodLogPeriod,
                     [max = options.Limits.MaxControlClients](uint64_t n, const std::string&) {
                       return "refused " + std::to_string(n) + " control connection" +
                              (n == 1 ? "" : "s") + ": the limit of " + std::to_string(max) +
                              " is reached";
                     }),
      acceptFailures(&deadlines, options.Limits.FloodLogPeriod,
                     [pause = options.Limits.AcceptPause](uint64_t n, const std::string& last) {
                       // The line names the pause because resource shortages hold accepting back
                       // by AcceptPause after each failure.
                       return "accept failed " + std::to_string(n) + " time" + (n == 1 ? "" : "s") +
                              ": " + last + " (accepting paused " +
                              timeutil::FormatDuration(pause) + " after each)";
                     }),
      newcomersShed(&deadlines, options.Limits.FloodLogPeriod,
                    [](uint64_t n, const std::string& last) {
                      return "closed " + std::to_string(n) + " connection" + (n == 1 ? "" : "s") +
                             " not yet identified, the oldest first: " + last;
                    }),
      handshakeRefusals(
          &deadlines, options.Limits.FloodLogPeriod,
          [this](const std::string& line, const std::string& addr, const std::string& detail) {
            // Gets the finished line with the peer's address and detail: prints the line and
            // publishes a "refused" event for watchers.
            logger::Print(line);
            control::Event e;
            e.At = wallMillis();
            e.Kind = "refused";
            e.RemoteAddr = addr;
            e.Detail = detail;
            events.Publish(std::move(e));
          }) {}

// A server destroyed while running is stopped first; Stop returns at once when already called.
Server::~Server() { Stop(); }

Result<std::unique_ptr<Server>> Server::Start(Options o) {
  std::unique_ptr<Server> s(new Server(std::move(o)));
  // The socket file is checked before the port is taken, so that a second
  // server fails without touching the first one's socket.
  if (Error err = CheckControlPath(s->options.ControlPath)) return {nullptr, err};
  // Binds the agent port; on failure the unique_ptr destroys the server, and Stop finds no thread
  // to join.
  if (Error err = s->listen()) return {nullptr, err};
  // The returned record is kept so RemoveControlSocket later removes the socket this server made.
  auto [socket, err] = ListenControlSocket(s->options.ControlPath, s->options.ControlGroup);
  if (err) return {nullptr, err};
  s->controlSocket = socket;
  asio::error_code ec;
  // Hands the listening descriptor to Asio; on failure the descriptor is closed and the socket
  // file removed before reporting.
  s->controlAcceptor.assign(asio::local::stream_protocol(), socket.FD, ec);
  if (ec) {
    ::close(socket.FD);
    RemoveControlSocket(s->options.ControlPath, socket);
    return {nullptr, Error::New("control socket " + s->options.ControlPath + ": " + ErrorText(ec))};
  }
  logger::Print("opsconsole listening on " + s->listenAddr + (s->options.TLS ? " (TLS)" : ""));
  logger::Print("control socket " + s->options.ControlPath);
  // Both accepts are queued before the thread starts, so the first io.run already has them
  // pending.
  s->acceptAgents();
  s->acceptControl();
  // The thread gets a raw pointer: Stop, run before destruction, joins it.
  s->loopThread = std::thread([raw = s.get()] { raw->runLoop(); });
  return {std::move(s), Error()};
}

// Tries each resolved address in turn and keeps the first that binds and listens; when none does,
// the error of the last attempt is reported, or "no address" for an empty result.
Error Server::listen() {
  const std::string where = "listen tcp " + options.Listen + ": ";
  std::string host, port;
  if (Error err = netutil::SplitHostPort(options.Listen, host, port)) return Wrap(where, err);
  asio::ip::tcp::resolver resolver(io);
  asio::error_code ec;
  auto found = resolver.resolve(
      host, port, asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) return Error::New(where + ec.message());
  std::string failure = "no address";
  for (const auto& entry : found) {
    asio::ip::tcp::endpoint e = entry.endpoint();
    // Closed first so a socket left open by a failed earlier candidate is not carried over.
    agentAcceptor.close(ec);
    agentAcceptor.open(e.protocol(), ec);
    // reuse_address lets a restarted server bind while connections of the old one on the port
    // linger in TIME_WAIT.
    if (!ec) agentAcceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) agentAcceptor.bind(e, ec);
    if (ec) {
      failure = "bind: " + ErrorText(ec);
      continue;
    }
    agentAcceptor.listen(kBacklog, ec);
    if (ec) {
      failure = "listen: " + ErrorText(ec);
      continue;
    }
    // Records the address actually bound, which carries the real port when Listen asked for port
    // 0.
    listenAddr = netutil::FormatSockaddr(agentAcceptor.local_endpoint(ec).data());
    return Error();
  }
  // No candidate worked: the acceptor is left closed.
  agentAcceptor.close(ec);
  return Error::New(where + failure);
}

// io.run is entered again after a bad_alloc escapes a handler; it returns normally only when io
// runs out of work, after stopAll released the guard.
void Server::runLoop() {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::bad_alloc&) {
      // Whatever ran lost its work; the loop and every other connection go on.
      logger::Print("out of memory: one operation dropped");
    }
  }
}

// Keeps socket records ahead of the connections: once the sockets open reach the records made so
// far, a batch of throwaway sockets is opened and closed. E.g. 300 records with 295 connections
// plus 8 is 303 open: batch max(256, 75) = 256, socketRecords becomes 559.
void Server::reserveSocketRecords() {
  size_t open = agentConns.size() + controlClients.size() + kSocketsBesideConnections;
  if (open < socketRecords) return;
  size_t batch = std::max(kSocketRecordBatch, socketRecords / 4);
  std::vector<asio::ip::tcp::socket> made;
  made.reserve(batch);
  asio::error_code ec;
  for (size_t i = 0; i < batch; i++) {
    made.emplace_back(io);
    made.back().open(asio::ip::tcp::v4(), ec);
    if (ec) break;  // short of descriptors: the records come one by one
  }
  socketRecords = open + made.size();
}  // closing them hands their records back to the pool

// One agent accept in flight at most; none while stopping or while a resource pause runs. Without
// newcomer room no accept starts, so connections stay in the kernel's backlog.
void Server::acceptAgents() {
  if (stopping || agentAccepting || deadlines.Pending(agentPause)) return;
  Newcomers::Room room = newcomers.Admit(deadlines.Now());
  if (!room.Now) {
    // The connections wait in the kernel's queue until one not yet
    // identified leaves, or the oldest has had its time.
    deadlines.Schedule(&newcomerRoom, room.Until, [this] { acceptAgents(); });
    return;
  }
  // Room now: a wait scheduled earlier is no longer needed.
  deadlines.Cancel(&newcomerRoom);
  // Before each accept, so a record is ready for the new socket.
  reserveSocketRecords();
  agentAccepting = true;
  agentAcceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
    agentAccepting = false;
    if (stopping) return;
    if (ec) {
      // acceptFailed chooses between retrying at once, shedding a newcomer first, or pausing.
      return acceptFailed(ec, agentAcceptor.native_handle(), &agentPause, &Server::acceptAgents);
    }
    // Accepting again after admitting, so the next connection is checked against the newcomers as
    // just changed.
    admitAgent(std::move(s));
    acceptAgents();
  });
}

void Server::admitAgent(asio::ip::tcp::socket socket) {
  asio::error_code ec;
  asio::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  // Checked at accept too, so a full server takes on no handshake it would refuse; AgentIdentified
  // checks again, since the registry may fill meanwhile.
  if (registry.Size() >= static_cast<size_t>(options.Limits.MaxAgents)) {
    overCap.Note("");
    socket.close(ec);
    return;
  }
  // The oldest of those not yet identified makes room, once it has had its
  // time (the room was there when the accept began; the oldest may have
  // gone since, and a younger one then keeps its place).
  if (Newcomer* oldest = newcomers.Admit(deadlines.Now()).Shed) {
    shedNewcomer(static_cast<AgentConn*>(oldest), "the limit of " +
                                                      std::to_string(newcomers.Max()) +
                                                      " connections not yet identified is reached");
  }
  std::string addr = netutil::FormatSockaddr(remote.data());
  std::shared_ptr<AgentConn> conn;
  // An allocation failure while building the link or connection refuses only this one; a
  // connection already built is dropped rather than left running.
  try {
    SetAgentSocketOptions(socket);
    std::unique_ptr<Link> link;
    if (options.TLS) {
      // Either link reads into the loop's one shared buffer.
      link = NewTLSLink(std::move(socket), options.TLS->Native(), &buffer);
    } else {
      link = NewPlainLink(std::move(socket), &buffer);
    }
    conn = AgentConn::New(std::move(link), &loop, this, options.Limits, addr);
    // agentConns owns the connection, keyed by raw pointer so callbacks holding an AgentConn& find
    // its owner; newcomers lists it until it identifies or ends.
    agentConns.emplace(conn.get(), conn);
    newcomers.Add(conn.get(), deadlines.Now());
    // Started only after it is registered in both places.
    conn->Start();
  } catch (const std::bad_alloc&) {
    logger::Print("connection from " + addr + " refused: out of memory");
    if (conn) conn->Drop("out of memory");
  }
}

// Removing one that was listed frees room; when an accept waits for room, it is tried now instead
// of at the oldest's grace.
void Server::newcomerLeft(AgentConn* conn) {
  if (newcomers.Remove(conn) && deadlines.Pending(newcomerRoom)) acceptAgents();
}

// Removed from newcomers first, so its later end does not trigger newcomerLeft's retry; the drop
// is quiet, its reason counted in the newcomersShed line.
void Server::shedNewcomer(AgentConn* conn, const std::string& why) {
  newcomers.Remove(conn);
  newcomersShed.Note(why);
  conn->DropQuietly("closed to make room: " + why);
}

// Control clients are accepted again at once; limits are applied after accept in admitControl, so
// a refused operator is told why.
void Server::acceptControl() {
  reserveSocketRecords();
  controlAcceptor.async_accept(
      [this](const asio::error_code& ec, asio::local::stream_protocol::socket s) {
        if (stopping) return;
        if (ec) {
          return acceptFailed(ec, controlAcceptor.native_handle(), &controlPause,
                              &Server::acceptControl);
        }
        admitControl(std::move(s));
        acceptControl();
      });
}

void Server::admitControl(asio::local::stream_protocol::socket s) {
  const Limits& b = options.Limits;
  // Clients counted against MaxControlClients: neither in reserved slots nor turned away. E.g. 12
  // clients, 2 reserved and 1 turned away leave 9 regular.
  size_t regular = controlClients.size() - reservedClients.size() - turnedAwayClients.size();
  bool reserved = false;
  std::string refusal;
  if (regular >= b.MaxControlClients) {
    // Trusted means the peer's uid passes options.ControlTrusted when set, or else is root or this
    // process's effective user; a peer whose uid cannot be told is never trusted.
    std::optional<uid_t> uid = PeerUser(s.native_handle());
    bool trusted = uid && (options.ControlTrusted ? options.ControlTrusted(*uid)
                                                  : *uid == 0 || *uid == ::geteuid());
    refusal =
        "the server is at its limit of " + std::to_string(b.MaxControlClients) + " control clients";
    // A trusted client takes a reserved slot while fewer than ReservedControlClients are in use; a
    // trusted one beyond them is told the reserve is full too.
    if (trusted && reservedClients.size() < b.ReservedControlClients) {
      reserved = true;
      refusal.clear();
    } else if (trusted) {
      refusal += ", and of " + std::to_string(b.ReservedControlClients) +
                 " more kept for root and the socket's owner";
    }
  }
  // A refused client becomes a turned-away client, told its refusal through its own link; beyond
  // MaxTurnedAway it gets one non-blocking write and is closed.
  if (!refusal.empty()) {
    controlOverCap.Note("");
    if (turnedAwayClients.size() >= b.MaxTurnedAway) return TellAndClose(s, refusal);
  }
  try {
    auto client = std::make_shared<ControlClient>(NewPlainLink(std::move(s), &buffer), &loop, this,
                                                  options.Limits);
    controlClients.emplace(client.get(), client);
    // The sets are filled before Begin, so the counts above hold for the next client.
    if (reserved) reservedClients.insert(client.get());
    if (!refusal.empty()) {
      turnedAwayClients.insert(client.get());
      client->TurnAway(refusal);
    }
    client->Begin();
  } catch (const std::bad_alloc&) {
    logger::Print("control connection refused: out of memory");
  }
}

void Server::acceptFailed(const asio::error_code& ec, int listener, DeadlineQueue::Deadline* pause,
                          void (Server::*again)()) {
  // The acceptor was closed by stopAll: no retry.
  if (ec == asio::error::operation_aborted) return;
  // Out of descriptors while a connection waits: the oldest newcomer is closed to free one, and
  // accept is retried at once, without a pause.
  if (Newcomer* oldest = newcomers.Oldest();
      oldest != nullptr && OutOfDescriptors(ec) && ConnectionWaits(listener)) {
    // The descriptor of one not yet identified goes to the connection that
    // waits: an agent that identifies, or an operator's command, always
    // finds one.
    shedNewcomer(static_cast<AgentConn*>(oldest), "out of descriptors");
    (this->*again)();
    return;
  }
  acceptFailures.Note(ErrorText(ec));
  // connection_aborted, a peer gone before accept, and errors unrelated to resources retry at
  // once; resource shortages wait AcceptPause so the loop does not spin on them.
  if (ec == asio::error::connection_aborted || !OutOfResources(ec)) {
    (this->*again)();
    return;
  }
  // The acceptor's own pause deadline; acceptAgents starts nothing while it is pending.
  deadlines.ScheduleIn(pause, options.Limits.AcceptPause, [this, again] {
    if (!stopping) (this->*again)();
  });
}

// Wall time from the options' clock, so a fake clock gives fake timestamps; whole seconds for
// records, milliseconds below for events.
int64_t Server::wallSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             options.Clock->WallNow().time_since_epoch())
      .count();
}

int64_t Server::wallMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             options.Clock->WallNow().time_since_epoch())
      .count();
}

void Server::AgentIdentified(const std::shared_ptr<AgentConn>& conn) {
  // No longer a newcomer, whether it is kept or not.
  newcomerLeft(conn.get());
  // The registry may have filled while this one identified: it is dropped quietly and only
  // counted.
  if (registry.Size() >= static_cast<size_t>(options.Limits.MaxAgents)) {
    overCap.Note("");
    conn->DropQuietly("the limit of " + std::to_string(options.Limits.MaxAgents) +
                      " agents (-max-agents) is reached");
    return;
  }
  // The id is set on the connection before the record is added, so both agree from the start.
  int64_t id = registry.NextID();
  conn->SetID(id);
  const protocol::OSInfoResponse& os = conn->OS();
  control::AgentRecord r;
  r.ID = id;
  r.Hostname = os.Hostname;
  r.OS = os.OS;
  r.Arch = os.Arch;
  r.CPUs = os.CPUs;
  r.RemoteAddr = conn->RemoteAddr();
  r.Subject = conn->Subject();
  r.CertNames = conn->CertNames();
  r.NameMismatch = conn->NameMismatch();
  r.ConnectedAt = wallSeconds();
  registry.Add(std::move(r), conn.get());
  // The inventory records the host by id and name; facts, when asked for, follow later through
  // askFacts.
  inventory.Arrived(id, os.Hostname, wallSeconds());
  if (options.AskFacts) askFacts(conn);
  // An agent that cannot read its host's name reports it empty: it is
  // held all the same, and said to be reached by its id.
  logger::Print(AgentLabel(id, os.Hostname) + " connected from " + conn->RemoteAddr() +
                (os.Hostname.empty() ? " with an empty host name (reach it by its id)" : ""));
  control::Event e;
  e.At = wallMillis();
  e.Kind = "connected";
  e.ID = id;
  e.Host = os.Hostname;
  e.RemoteAddr = conn->RemoteAddr();
  e.OS = os.OS;
  e.Arch = os.Arch;
  e.CPUs = os.CPUs;
  events.Publish(std::move(e));
}

void Server::AgentHeartbeat(AgentConn& conn, const protocol::HeartbeatRequest& hb,
                            const std::string& problem) {
  Registry::Entry* entry = registry.Find(conn.ID());
  // A connection absent from the registry, not identified or already removed, has no record to
  // update.
  if (entry == nullptr) return;
  // Updated in place, so that the client id keeps its room from one beat to
  // the next.
  auto& last = entry->Record.LastHeartbeat;
  if (!last) last.emplace();
  last->ReceivedAt = wallSeconds();
  last->ClientID = hb.ClientID;
  last->Timestamp = hb.Timestamp;
  // The record is updated either way; the event is built only when someone watches.
  if (events.Watchers() == 0) return;
  control::Event e;
  e.At = wallMillis();
  e.Kind = "heartbeat";
  e.ID = conn.ID();
  e.Host = conn.OS().Hostname;
  e.RemoteAddr = conn.RemoteAddr();
  e.Detail = problem;
  e.ClientID = hb.ClientID;
  e.Timestamp = hb.Timestamp;
  events.PublishHeartbeat(std::move(e));
}

void Server::AgentEnded(AgentConn& conn, const End& end) {
  // Kept until the end of this function.
  std::shared_ptr<AgentConn> held;
  // Erasing the map's owner could destroy the connection while its own callback runs; held keeps
  // it alive until return.
  if (auto it = agentConns.find(&conn); it != agentConns.end()) {
    held = std::move(it->second);
    agentConns.erase(it);
  }
  // Frees its newcomer place if it still held one, which may restart a waiting accept.
  newcomerLeft(&conn);
  // Its host is gone from now on, when the server stops too: it was last
  // seen now.
  if (conn.Identified()) inventory.Left(conn.ID(), wallSeconds());
  // A connection stopped by the server, a stopping server or a quiet drop end without log line or
  // event.
  if (end.What == End::Kind::kStopped || stopping || conn.Quiet()) return;
  // Only the log's copy is clipped to kLoggedReason; the event keeps the full reason.
  std::string why = Shown(Clip(end.Why, kLoggedReason));
  control::Event e;
  e.At = wallMillis();
  e.RemoteAddr = conn.RemoteAddr();
  e.Detail = end.Why;
  std::string line;
  if (conn.Identified()) {
    // Only identified agents are in the registry; it is told when they left.
    registry.Remove(conn.ID(), wallSeconds());
    std::string label = AgentLabel(conn.ID(), conn.OS().Hostname);
    if (end.What == End::Kind::kDropped) {
      line = label + " dropped: " + why;
    } else {
      line = label + " disconnected" + (end.Why.empty() ? "" : ": " + why);
    }
    e.Kind = "disconnected";
    e.ID = conn.ID();
    e.Host = conn.OS().Hostname;
  } else {
    // Refused handshakes go through their own flood log, which prints and publishes the event
    // itself.
    if (conn.HandshakeRefused()) return handshakeRefusals.Note(conn.RemoteAddr(), why);
    // An unidentified peer that closed giving no reason gets one that says so.
    if (end.Why.empty()) {
      why = "it closed the connection before it said who it is";
      e.Detail = why;
    }
    line = "connection from " + conn.RemoteAddr() + " refused: " + why;
    e.Kind = "refused";
  }
  logger::Print(line);
  events.Publish(std::move(e));
}

void Server::ClientEnded(ControlClient& client, const End& end) {
  std::shared_ptr<ControlClient> held;
  if (auto it = controlClients.find(&client); it != controlClients.end()) {
    held = std::move(it->second);
    controlClients.erase(it);
  }
  reservedClients.erase(&client);
  turnedAwayClients.erase(&client);
  // Only drops are logged, and none while stopping.
  if (end.What == End::Kind::kDropped && !stopping) {
    logger::Print("control connection dropped: " + Shown(Clip(end.Why, kLoggedReason)));
  }
  // When the last client leaves during a stop, the grace timer for their writes is cancelled so
  // the loop can return.
  if (stopping && controlClients.empty()) stopWrites.cancel();
}

void Server::askFacts(const std::shared_ptr<AgentConn>& conn) {
  // The callback holds a weak pointer so an inquiry in flight does not keep a departed connection
  // alive; the id is copied for the same reason.
  std::weak_ptr<AgentConn> weak = conn;
  int64_t id = conn->ID();
  conn->Inquire(kFacts, [this, weak, id](Result<rpc::Reply> r) {
    // An agent that does not know the method (-32601), or answers with
    // what cannot be read, is kept without facts.
    if (r.Err || r.Value.Error || weak.expired() || stopping) return;
    auto [facts, err] = protocol::ParseFactsResponse(r.Value.Result);
    if (err) return;
    // Facts are stored under the agent's id with the time they were learned.
    inventory.Learned(id, facts, wallSeconds());
  });
}

// Whether an agent is stale, and when it was last heard on the wall clock: heard 40 s ago at wall
// 1000 gives 960, stale once 40 reaches kStaleAfterSeconds. An agent without a connection reads
// fresh and heard now.
std::pair<bool, int64_t> Server::heard(int64_t id) {
  Registry::Entry* e = registry.Find(id);
  if (e == nullptr || e->Conn == nullptr) return {false, wallSeconds()};
  // Every agent the registry holds is one of the server's connections.
  auto ago = deadlines.Now() - static_cast<AgentConn*>(e->Conn)->LastHeard();
  // Truncated to whole seconds: 59.9 s counts as 59.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ago).count();
  return {seconds >= kStaleAfterSeconds, wallSeconds() - seconds};
}

std::vector<control::AgentRecord> Server::ListAgents() {
  std::vector<control::AgentRecord> agents = registry.List();
  for (control::AgentRecord& a : agents) a.Stale = heard(a.ID).first;
  return agents;
}

// One record per connected agent of each host, each sharing the host's facts, or one "gone" record
// for a host with none; state keeps only "gone", "stale" or "connected", empty keeping all.
std::vector<control::HostRecord> Server::ListHosts(const std::string& state) {
  std::vector<control::HostRecord> out;
  for (const Inventory::Host* h : inventory.List()) {
    control::HostRecord r;
    if (const auto& f = h->Stored.Facts) {
      r.HasFacts = true;
      r.MachineID = f->MachineID;
      r.OSID = f->OSID;
      r.OSVersionID = f->OSVersionID;
      r.OSPrettyName = f->OSPrettyName;
      r.KernelRelease = f->KernelRelease;
      r.BootTime = f->BootTime;
      r.AgentVersion = f->AgentVersion;
    }
    if (h->Agents.empty()) {
      r.Host = h->Stored.Host;
      r.State = "gone";
      r.LastSeen = h->Stored.LastSeen;
      if (state.empty() || state == r.State) out.push_back(std::move(r));
      continue;
    }
    // More than one agent under the same host sets SharedMachineID on each of their records.
    r.SharedMachineID = h->Agents.size() > 1;
    for (const Inventory::Agent& a : h->Agents) {
      auto [stale, lastSeen] = heard(a.ID);
      // A copy per agent, so the facts filled above are shared by each.
      control::HostRecord each = r;
      each.Host = a.Host;
      each.State = stale ? "stale" : "connected";
      each.LastSeen = lastSeen;
      each.ID = a.ID;
      if (state.empty() || state == each.State) out.push_back(std::move(each));
    }
  }
  return out;
}

Result<std::vector<std::string>> Server::ForgetHosts(const std::vector<std::string>& hosts) {
  return inventory.Forget(hosts);
}

control::ServerInfo Server::Info() {
  control::ServerInfo info;
  info.Version = options.Version;
  info.Listen = listenAddr;
  info.TLS = options.TLS != nullptr;
  info.Agents = static_cast<int64_t>(registry.Size());
  info.MaxAgents = options.Limits.MaxAgents;
  if (options.Store) {
    info.Storage = options.Store->Health();
    // A store reporting no problem reads "ok"; without a store Storage stays empty.
    if (info.Storage.empty()) info.Storage = "ok";
  }
  return info;
}

void Server::StartCall(const control::CallParams& p, Call::AnswerFunc onAnswer,
                       Call::DoneFunc onDone, std::function<bool()> wanted, StartedFunc started) {
  // Refusals reach started with a null call and the RPC error.
  auto refuse = [&started](int64_t code, std::string message) {
    started({nullptr, RPCFailure(code, std::move(message))});
  };
  if (stopping) return refuse(control::kCodeStopping, "the server is stopping");
  // Calls finished or destroyed are pruned before counting against MaxCalls; starting counts calls
  // still resolving targets, which hold a place too.
  std::erase_if(calls, [](const std::weak_ptr<Call>& c) {
    auto call = c.lock();
    return !call || call->Done();
  });
  if (calls.size() + starting >= options.Limits.MaxCalls) {
    return refuse(control::kCodeBusy, "too many calls in progress (the limit is " +
                                          std::to_string(options.Limits.MaxCalls) + ")");
  }
  auto [req, err] = PrepareRequest(p);
  // -32602 is JSON-RPC's invalid params code.
  if (err) return refuse(-32602, err.Message());
  // E.g. with a limit of 600000 ms, 0 and 600001 are refused, 1 and 600000 pass.
  if (p.TimeoutMs <= 0 || p.TimeoutMs > options.Limits.MaxCallTimeout.count()) {
    return refuse(-32602, "timeout_ms must be from 1 to " +
                              std::to_string(options.Limits.MaxCallTimeout.count()));
  }
  auto [names, nerr] = CompileTargets(p.Targets, options.Limits.MaxTargetHosts);
  if (nerr) return refuse(-32602, nerr.Message());
  auto [targets, rerr] = registry.Prepare(std::move(names));
  if (rerr) return refuse(control::kCodeNoTarget, rerr.Message());
  // The deadline runs from now: finding the targets is part of the call.
  auto s = std::make_shared<Starting>(Starting{
      std::move(targets), std::move(req), deadlines.Now() + std::chrono::milliseconds(p.TimeoutMs),
      std::move(onAnswer), std::move(onDone), std::move(wanted), std::move(started)});
  // starting stays raised until resolveSome finishes, whichever way it finishes.
  ++starting;
  resolveSome(s);
}

void Server::resolveSome(const std::shared_ptr<Starting>& s) {
  // Checked on every slice, so a client that went away mid-resolution stops the work.
  if (stopping || !s->Wanted()) {
    // The client has gone, or is told the server stops.
    --starting;
    return;
  }
  // At most ResolveSlice targets per turn; the rest is posted, so a large target set never holds
  // the loop from other connections.
  if (!registry.Advance(s->Targets, options.Limits.ResolveSlice)) {
    asio::post(io, [this, s] { resolveSome(s); });
    return;
  }
  --starting;
  auto [chosen, err] = registry.Finish(s->Targets);
  if (err) {
    s->Started({nullptr, RPCFailure(control::kCodeNoTarget, err.Message())});
    return;
  }
  std::vector<CallTarget> targets;
  targets.reserve(chosen.size());
  for (Resolution::Chosen& c : chosen) {
    CallTarget t{c.ID, std::move(c.Host), false, {}};
    // An agent that left while the targets were found has no connection:
    // the call counts it as disconnected.
    if (Registry::Entry* entry = registry.Find(c.ID)) {
      t.NameMismatch = entry->Record.NameMismatch;
      // agentConns turns the registry's raw pointer into a shared owner; a connection no longer
      // there leaves Conn null.
      if (auto it = agentConns.find(static_cast<AgentConn*>(entry->Conn)); it != agentConns.end())
        t.Conn = it->second;
    }
    targets.push_back(std::move(t));
  }
  // The params once, and each agent's own text around them.
  const Request& req = s->Req;
  // What the call would queue: the params once, since every agent shares them, plus each target's
  // own text around them. E.g. 900 KiB params to 6 agents at 100 bytes overhead each is 921600 +
  // 600.
  size_t queuing = (req.Params ? req.Params->size() : 0) +
                   targets.size() * AgentConn::RequestOverhead(req.Method);
  // A request that does not fit is refused whole: nothing of it is queued.
  if (!agentQueues.Fits(queuing)) {
    s->Started({nullptr, RPCFailure(control::kCodeBusy,
                                    "the server's queues for agents are full: " +
                                        std::to_string(agentQueues.Used()) +
                                        " bytes wait to be sent to agents, and this request "
                                        "would add " +
                                        std::to_string(queuing) + " (the limit is " +
                                        std::to_string(agentQueues.Bound()) + ")")});
    return;
  }
  auto call =
      std::make_shared<Call>(&deadlines, &agentQueues, std::move(s->Req), std::move(targets),
                             s->Deadline, std::move(s->OnAnswer), std::move(s->OnDone));
  // calls holds it weakly, only to count it against MaxCalls; the owning pointer goes to started.
  calls.push_back(call);
  call->Start();
  s->Started({std::move(call), Error()});
}

void Server::Poke() {
  // Posted, so the queue is poked on the loop thread whatever thread calls.
  asio::post(io, [this] { deadlines.Poke(); });
}

// Waits until the loop has run a handler posted now; after Stop it returns at once. Called on the
// loop thread it would wait forever.
void Server::Sync() {
  if (stopped) return;
  std::promise<void> done;
  asio::post(io, [&done] { done.set_value(); });
  done.get_future().wait();
}

// Counts are gathered on the loop thread while the caller waits on the promise; capturing c and
// done by reference holds because the caller blocks until set.
Server::Counts Server::Snapshot() {
  Counts c;
  if (stopped) return c;
  std::promise<void> done;
  asio::post(io, [&] {
    // One set across all agents, so a buffer shared by several agents' queues is counted once;
    // each control client gets a fresh set.
    std::unordered_set<const void*> shared;
    for (const auto& [raw, conn] : agentConns) {
      c.Connections += conn->Closed() ? 0 : 1;
      c.PausedAgents += conn->ReadingPaused() ? 1 : 0;
      c.AgentQueueBuffers += conn->QueueBuffers(&shared);
    }
    c.AgentQueueBytes = agentQueues.Used();
    for (const auto& [raw, client] : controlClients) {
      c.ControlBacklog += client->Backlog();
      std::unordered_set<const void*> unshared;
      c.ControlQueueBuffers += client->QueueBuffers(&unshared);
      c.ControlRequestsWaiting += client->RequestsWaiting();
    }
    c.BodyRoom = bodies.InUse();
    c.BodiesWaiting = bodies.Waiting();
    c.Agents = registry.Size();
    c.Unidentified = newcomers.Size();
    // Turned-away clients are counted apart from the others.
    c.ControlClients = controlClients.size() - turnedAwayClients.size();
    c.TurnedAway = turnedAwayClients.size();
    // The reclaimer's pending trim is left out of the deadline count.
    c.Deadlines = deadlines.Size() - (reclaimer.TrimDue() ? 1 : 0);
    c.Watchers = events.Watchers();
    c.LastEvent = events.LastSeq();
    done.set_value();
  });
  done.get_future().wait();
  return c;
}

void Server::stopAll() {
  stopping = true;
  asio::error_code ignored;
  agentAcceptor.close(ignored);
  controlAcceptor.close(ignored);
  // Each ends at once; their ends are handled in handlers of their own.
  std::vector<std::shared_ptr<ControlClient>> clients;
  // Copied out first, so ends that change the maps cannot disturb the walk.
  for (auto& [raw, c] : controlClients) clients.push_back(c);
  for (auto& c : clients) c->StopNow();
  std::vector<std::shared_ptr<AgentConn>> agents;
  for (auto& [raw, a] : agentConns) agents.push_back(a);
  for (auto& a : agents) a->Stop();
  // Drops every pending deadline and cancels the LoopTimer's Asio timer, so no timer keeps the
  // loop.
  deadlines.Shutdown();
  // Remaining control clients get StopWrites to finish writing, then are stopped outright;
  // ClientEnded cancels this timer when the last one leaves first.
  if (!controlClients.empty()) {
    stopWrites.expires_after(options.Limits.StopWrites);
    stopWrites.async_wait([this](const asio::error_code& ec) {
      if (ec) return;
      std::vector<std::shared_ptr<ControlClient>> left;
      for (auto& [raw, c] : controlClients) left.push_back(c);
      for (auto& c : left) c->Stop();
    });
  }
  // With no work left the loop returns once the last handler has run.
  work.reset();
}

// Runs once; stopAll runs on the loop thread and join waits for io.run to return, so the control
// socket file is removed only after the loop has ended.
void Server::Stop() {
  if (stopped) return;
  stopped = true;
  if (loopThread.joinable()) {
    asio::post(io, [this] { stopAll(); });
    loopThread.join();
  }
  if (controlSocket.FD >= 0) RemoveControlSocket(options.ControlPath, controlSocket);
}

}  // namespace opsagent::server
