// The console's listening socket: every agent that connects is registered
// with Agents and asked who it is.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "cli/console/agents.h"
#include "pkg/errors/error.h"
#include "pkg/sync/mutex.h"
#include "pkg/tls/server.h"

namespace opsagent::console {

// Port 7071 on this machine, through its loopback host name: where agents
// dial by default.
inline constexpr const char* kDefaultListenAddr = "localhost:7071";
// How long an agent may take over its TLS handshake.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// Start and Stop are called from one thread; the accept thread runs between.
class Listener {
 public:
  // Listens on `addr`, host:port. An empty host listens on every address;
  // port 0 picks a free port. Fails with "listen tcp ADDR: " and the reason.
  static Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address it listens on, with the port it got: "127.0.0.1:7071".
  const std::string& Addr() const { return addr; }

  // Starts the accept thread, which hands every agent to `agents` (which
  // must outlive the agents' connections: see Agents::CloseAll). With `tls`
  // every connection first passes a TLS handshake, each on a thread of its
  // own; one that fails is logged to `agents` as refused and closed.
  void Start(Agents* agents, std::shared_ptr<const tls::ServerConfig> tls = nullptr);
  // Stops accepting, ends the handshakes in progress and waits for the
  // accept thread and the handshake threads to end.
  void Stop() EXCLUDES(mu);

 private:
  Listener(int listening, int wakeIn, int wakeOut, std::string boundAddr);
  void acceptLoop(Agents* agents);
  // Shakes hands with `conn` and serves it; runs on a thread of its own.
  void handshake(Agents* agents, int conn, std::string remoteAddr) EXCLUDES(mu);

  // Constant after construction.
  const int fd;
  const int wakeRead, wakeWrite;  // a pipe: a byte written ends the accept thread
  const std::string addr;
  std::thread acceptThread;                      // touched only by Start and Stop
  std::shared_ptr<const tls::ServerConfig> tls;  // set by Start, before the accept thread

  // The sockets in a handshake, shut down by Stop; and whether Stop ran.
  sync::Mutex mu;
  sync::CondVar handshakesDone{&mu};
  std::set<int> handshaking GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
};

// Serves one accepted agent connection `fd` from `remoteAddr`: registers it,
// starts its reader, records its heartbeats and its end, and asks it
// system.os_info.
void ServeAgent(Agents* agents, int fd, std::string remoteAddr);
// The same over `stream`; `subject` is that of the agent's TLS certificate.
void ServeAgent(Agents* agents, std::unique_ptr<rpc::Stream> stream, std::string remoteAddr,
                std::string subject);

}  // namespace opsagent::console
