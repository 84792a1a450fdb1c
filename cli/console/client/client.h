// The blocking client of the control protocol (control.h): one connection to
// the server's unix socket, one request at a time. Every wait ends by its
// deadline, and at once when the client's interrupt is raised (Ctrl-C).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/console/client/interrupt.h"
#include "pkg/control/socket_path.h"
#include "pkg/errors/error.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/stream.h"
#include "pkg/sync/clock.h"

namespace opsagent::console::client {

using TimePoint = sync::Clock::TimePoint;

// How a client waits.
struct ClientOptions {
  // Deadlines are points on this clock.
  std::shared_ptr<sync::Clock> Clock = sync::RealClock();
  // When raised, every wait of the client ends at once with ErrInterrupted().
  // None when null; not owned, and must outlive the client.
  Interrupt* Cancel = nullptr;
  // The system wakes a wait at its deadline only on its own clock. With
  // another one (a fake clock in tests) every wait looks at the clock again
  // at least this often; 0 for the system's clock.
  std::chrono::milliseconds Recheck{0};
};

// A wait ended by the client's interrupt: "interrupted".
const Error& ErrInterrupted();
// A wait that reached its deadline: "timed out".
const Error& ErrTimedOut();
// What every failure to connect to the server Is(): no socket, no server
// holding it, permission denied, no answer to the connect in time.
const Error& ErrUnreachable();
// The server ended the connection: "the server closed the connection".
const Error& ErrServerClosed();

// Receives a notification that came while a call ran: its method and its
// params as compact JSON text ("null" when it had none). An error it
// returns ends the call with that error.
using NotificationFunc = std::function<Error(std::string_view method, std::string_view params)>;

// One connection. Used by one thread at a time. A call that fails for any
// reason other than a JSON-RPC error closes the connection (the server
// cancels what the client started), and every later call fails the same way.
class Client {
 public:
  // Connects to the socket at `path` by `deadline`. Fails with "no server at
  // PATH: connect: REASON" when no socket is there or no server holds it
  // (its Errno() is the reason's, ENOENT when no file is there), "cannot
  // reach the server at PATH: permission denied", "cannot reach the server
  // at PATH: connect: REASON" for any other reason (timed out among them),
  // all of them ErrUnreachable(); or with ErrInterrupted().
  static Result<std::unique_ptr<Client>> Connect(const std::string& path, ClientOptions options,
                                                 TimePoint deadline);
  // Connects to `address.Path` or, when no file is there, to its fallback.
  // When neither is there, the error names `address.Path`.
  static Result<std::unique_ptr<Client>> Dial(const control::SocketAddress& address,
                                              ClientOptions options, TimePoint deadline);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The socket it connected to.
  const std::string& Path() const { return path; }

  // Sends a request for `method` with `params` (JSON text; no "params"
  // member when absent) and waits for its response, handing every
  // notification that comes meanwhile to `onNotification` (dropped when it
  // is empty). Returns the result as compact JSON text, re-encoded from the
  // value received. Fails with the server's JSON-RPC error as an Error that
  // rpc::AsRPCError recognises (the connection stays usable; but for an
  // error the server sent with a null id, which ends it), ErrTimedOut()
  // when `deadline` came first, ErrInterrupted(), ErrServerClosed(), the
  // notification handler's error, or a message for anything unreadable.
  Result<std::string> Call(std::string_view method, const std::optional<std::string>& params,
                           TimePoint deadline, const NotificationFunc& onNotification = {});

 private:
  Client(std::string path, int fd, ClientOptions options);

  // Reads the socket once it is readable, by the current deadline.
  class Source final : public rpc::ByteSource {
   public:
    explicit Source(Client* client) : c(client) {}
    Result<size_t> Read(char* buf, size_t n) override;

   private:
    Client* const c;
  };
  // Writes the socket as it becomes writable, by the current deadline.
  class Sink final : public rpc::ByteSink {
   public:
    explicit Sink(Client* client) : c(client) {}
    Error Write(std::string_view data) override;

   private:
    Client* const c;
  };

  // Waits until the socket is ready for `events` (POLLIN or POLLOUT).
  Error waitReady(short events);
  // Reads the response to request `id`, handing notifications on.
  Result<std::string> readResponse(uint64_t id, const NotificationFunc& onNotification);
  // Closes the connection for good after `err`; returns `err`.
  Error fail(Error err);

  // Constant after construction.
  const std::string path;
  const ClientOptions options;
  rpc::FdStream stream;  // non-blocking; owns the descriptor
  const int fd;
  // Used by the calling thread only.
  Source source{this};
  Sink sink{this};
  rpc::FrameReader reader{&source};
  rpc::FrameWriter writer{&sink};
  TimePoint deadline;  // of the call in progress
  uint64_t lastID = 0;
  Error broken;  // why the connection was closed for good, once it was
};

}  // namespace opsagent::console::client
