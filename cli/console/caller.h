// The console's end of one agent's connection: it sends requests, matches
// the responses to them by id, and hands on the notifications the agent
// sends (its heartbeats).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/json/writer.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"
#include "pkg/rpc/stream.h"
#include "pkg/sync/mutex.h"
#include "pkg/sync/stop.h"

namespace opsagent::console {

// Runs exactly once per call: with the agent's reply, or with the error that
// ended the call (the connection closed first, or the request could not be
// written).
using ReplyFunc = std::function<void(Result<rpc::Reply>)>;

// Sent once per received notification, on the reader thread.
using NotificationFunc = std::function<void(const rpc::RPCRequest&)>;
// Sent once when the connection ends, on the reader thread, with the cause:
// rpc::ErrEndOfStream() when the agent closed it, ErrClosedByConsole() after
// Close, otherwise the read or protocol failure.
using ClosedFunc = std::function<void(const Error& cause)>;

// The cause of a connection that the console closed itself.
const Error& ErrClosedByConsole();
// The outcomes of CallAndWait when the agent did not answer in time, and
// when the wait was interrupted.
const Error& ErrNoAnswer();
const Error& ErrInterrupted();

// One agent connection. Incoming frames are read on a reader thread of its
// own, with the bounds of the agent's reader (header line, body length, JSON
// value count); anything it cannot read ends the connection. Call and Close
// may be used from any thread; the callbacks run on the reader thread (or,
// for a request that could not be written, on the calling thread) and must
// not call Close and wait for the end.
class Caller : public std::enable_shared_from_this<Caller> {
 public:
  // Takes ownership of `fd`, a connected stream socket, or of `stream` (an
  // encrypted one). Reads nothing until Start; then reads frames within
  // `limits`.
  static std::shared_ptr<Caller> New(int fd, NotificationFunc onNotification, ClosedFunc onClosed,
                                     rpc::FrameLimits limits = {});
  static std::shared_ptr<Caller> New(std::unique_ptr<rpc::Stream> stream,
                                     NotificationFunc onNotification, ClosedFunc onClosed,
                                     rpc::FrameLimits limits = {});
  ~Caller();
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Starts the reader thread. Called once.
  void Start();

  // Sends a request with the next id, which it returns (0 when the
  // connection had already ended); `done` receives the outcome.
  uint64_t Call(std::string_view method, const json::Any& params, ReplyFunc done);

  // Calls and waits for the outcome until `deadline` (then fails with
  // ErrNoAnswer()) or until `interrupted`, polled a few times a second,
  // returns true (then fails with ErrInterrupted()). A reply that comes
  // after that is dropped.
  Result<rpc::Reply> CallAndWait(std::string_view method, const json::Any& params,
                                 std::chrono::steady_clock::time_point deadline,
                                 const std::function<bool()>& interrupted);

  // Closes the connection; calls in flight end with ErrClosedByConsole().
  void Close();

  // Fires after the reader thread has made its last callback.
  const sync::Event& Ended() const { return ended; }

 private:
  Caller(std::unique_ptr<rpc::Stream> conn, NotificationFunc onNotification, ClosedFunc onClosed,
         rpc::FrameLimits limits);
  static void readLoop(const std::shared_ptr<Caller>& self);
  // Serves one frame body; fails when the connection must end.
  Error serve(std::string body);
  void answerRequest(const rpc::RPCRequest& req);
  Error send(const std::string& body) EXCLUDES(sendMu);
  // Ends the connection: fails every pending call with `cause`.
  void finish(const Error& cause) EXCLUDES(mu);
  // Takes the pending call `id` out, when there is one.
  ReplyFunc takePending(uint64_t id) EXCLUDES(mu);

  // Constant after construction. The stream is read by the reader thread,
  // written under sendMu, shut down under mu and closed by the reader
  // thread under sendMu.
  const std::unique_ptr<rpc::Stream> stream;
  const NotificationFunc onNotification;
  const ClosedFunc onClosed;
  const rpc::FrameLimits limits;  // of incoming frames

  // Held by each send for the whole frame, so frames never interleave; the
  // reader thread takes it to close the stream.
  sync::Mutex sendMu;
  rpc::FrameWriter writer GUARDED_BY(sendMu);

  // Guards the calls in flight; taken after sendMu when both are held.
  sync::Mutex mu ACQUIRED_AFTER(sendMu);
  uint64_t nextId GUARDED_BY(mu) = 1;
  std::map<uint64_t, ReplyFunc> pending GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;  // the reader has seen the end
  bool closedByConsole GUARDED_BY(mu) = false;
  Error cause GUARDED_BY(mu);  // why it ended, once closed

  sync::Event ended;
};

}  // namespace opsagent::console
