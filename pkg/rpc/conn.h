// JSON-RPC 2.0 over one connected byte stream, each message framed by a
// "Content-Length: N\r\n\r\n" header.
//
// The connection serves incoming requests and notifications one at a time on
// its own reader thread, handing each to its RPCHandler, and lets any thread
// send notifications, results and errors. Malformed input ends the connection.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc {

// Returned by every send once the connection has closed, and by every Close
// after the first: "connection is closed".
const Error& ErrConnectionClosed();

class RPCConn;

// Receives every incoming request and notification.
class RPCHandler {
 public:
  virtual ~RPCHandler() = default;
  // Called on the connection's reader thread, one message at a time; the next
  // message is not read until it returns.
  virtual void Handle(const sync::StopToken& stop, RPCConn& conn, const RPCRequest& req) = 0;
  // Called on the reader thread after each Handle call has returned, and once
  // more when the reader ends: the moments when no message is in hand. Does
  // nothing unless overridden.
  virtual void Idle() {}
};

// One live connection. Shared by whoever opened it, its reader thread and
// every Handle call in progress; it stays valid until the last lets go.
// Sends may be called from any thread; frames never interleave.
class RPCConn : public std::enable_shared_from_this<RPCConn> {
 public:
  ~RPCConn();
  RPCConn(const RPCConn&) = delete;
  RPCConn& operator=(const RPCConn&) = delete;

  // Sends one notification. `params`, when it holds a value, is encoded
  // first; without a value the message has no "params" member. Success means
  // the whole frame reached the socket.
  Error SendNotification(const sync::StopToken& stop, std::string_view method,
                         const json::Any& params);
  // Sends one success response; a result without a value is sent as null.
  Error SendResult(const sync::StopToken& stop, const RPCID& id, const json::Any& result);
  // Sends one error response.
  Error SendError(const sync::StopToken& stop, const RPCID& id, const RPCError& err);

  // Fires once, when the connection closes for whatever reason.
  const sync::Event& Disconnected() const { return disconnected; }

  // The first call closes the connection and returns the outcome of closing
  // the stream; later calls return ErrConnectionClosed().
  Error Close();

 private:
  friend std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, std::unique_ptr<Stream> stream,
                                             std::shared_ptr<RPCHandler> handler,
                                             FrameLimits limits);
  RPCConn(sync::StopToken stop, std::unique_ptr<Stream> stream, std::shared_ptr<RPCHandler> handler,
          FrameLimits limits);

  // Implementation state; see conn.cpp.
  struct Impl;
  std::unique_ptr<Impl> impl;
  sync::Event disconnected;
};

// Opens a connection over `fd`, a connected stream socket that it owns from
// now on, and starts its reader thread. Never fails. `stop` is handed to every
// Handle call; cancelling it does not close the connection. Incoming frames
// are read within `limits`.
std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, int fd,
                                    std::shared_ptr<RPCHandler> handler, FrameLimits limits = {});
// The same over any stream (an encrypted one, say), which it owns from now on.
std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, std::unique_ptr<Stream> stream,
                                    std::shared_ptr<RPCHandler> handler, FrameLimits limits = {});

}  // namespace opsagent::rpc
