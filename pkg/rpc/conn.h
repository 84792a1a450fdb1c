// JSON-RPC 2.0 over one connected byte stream, each message framed by a
// "Content-Length: N\r\n\r\n" header.
//
// The connection serves incoming requests and notifications one at a time on
// its own reader thread, handing each to its RPCHandler, and lets any thread
// send notifications, results and errors. Malformed input ends the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/stop.h"

namespace opsagent::rpc {

// A request id: a signed 64-bit number or a string; the kind is remembered.
class RPCID {
 public:
  RPCID() = default;  // the number 0
  static RPCID Number(int64_t n) { return RPCID(n, std::string(), false); }
  static RPCID String(std::string s) { return RPCID(0, std::move(s), true); }

  bool is_string() const { return isString_; }
  int64_t number() const { return num_; }
  const std::string& str() const { return str_; }

  friend bool operator==(const RPCID&, const RPCID&) = default;

 private:
  RPCID(int64_t n, std::string s, bool isString)
      : num_(n), str_(std::move(s)), isString_(isString) {}
  int64_t num_ = 0;
  std::string str_;
  bool isString_ = false;
};

// Writes the id as a JSON number or string.
void Encode(json::Writer& w, const RPCID& id);

// One incoming request or notification as handlers see it.
struct RPCRequest {
  std::string Method;
  // Absent only when the message has no "params" member; the text null when
  // the member is null; otherwise the member's value as compact JSON with
  // object members in ascending byte order.
  std::optional<std::string> Params;
  RPCID ID;  // the number 0 for a notification
  bool IsNotification = false;
};

// A JSON-RPC error object. MakeError turns it into an Error whose text is
// Message, so that handlers can return it as their failure.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::optional<std::string> Data;  // compact JSON text; written only when present
};

Error MakeError(RPCError e);
// The error object when `err` itself (not an error wrapping it) is one.
const RPCError* AsRPCError(const Error& err);
void Encode(json::Writer& w, const RPCError& e);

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
  const sync::Event& Disconnected() const { return disconnected_; }

  // The first call closes the connection and returns the outcome of closing
  // the stream; later calls return ErrConnectionClosed().
  Error Close();

 private:
  friend std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, int fd,
                                             std::shared_ptr<RPCHandler> handler);
  RPCConn(sync::StopToken stop, int fd, std::shared_ptr<RPCHandler> handler);

  // Implementation state; see conn.cpp.
  struct Impl;
  std::unique_ptr<Impl> impl_;
  sync::Event disconnected_;
};

// Opens a connection over `fd`, a connected stream socket that it owns from
// now on, and starts its reader thread. Never fails. `stop` is handed to every
// Handle call; cancelling it does not close the connection.
std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, int fd,
                                    std::shared_ptr<RPCHandler> handler);

}  // namespace opsagent::rpc
