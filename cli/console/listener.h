// The console's listening socket: every agent that connects is registered
// with Agents and asked who it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "cli/console/agents.h"
#include "pkg/errors/error.h"

namespace opsagent::console {

// Port 7071 on this machine, through its loopback host name: where agents
// dial by default.
inline constexpr const char* kDefaultListenAddr = "localhost:7071";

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
  const std::string& Addr() const { return addr_; }

  // Starts the accept thread, which hands every agent to `agents` (which
  // must outlive the agents' connections: see Agents::CloseAll).
  void Start(Agents* agents);
  // Stops accepting and waits for the accept thread to end.
  void Stop();

 private:
  Listener(int fd, int wakeRead, int wakeWrite, std::string addr);
  void acceptLoop(Agents* agents);

  // Constant after construction.
  const int fd_;
  const int wakeRead_, wakeWrite_;  // a pipe: a byte written ends the accept thread
  const std::string addr_;
  std::thread acceptThread_;  // touched only by Start and Stop
};

// Serves one accepted agent connection `fd` from `remoteAddr`: registers it,
// starts its reader, records its heartbeats and its end, and asks it
// system.os_info.
void ServeAgent(Agents* agents, int fd, std::string remoteAddr);

}  // namespace opsagent::console
