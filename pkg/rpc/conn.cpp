#include "pkg/rpc/conn.h"

#include <cassert>
#include <thread>

#include "pkg/logger/log.h"
#include "pkg/rpc/frame.h"
#include "pkg/rpc/message.h"
#include "pkg/sync/mutex.h"

namespace opsagent::rpc {

// Threads: one reader thread per connection, started detached by NewRPCConn.
// It owns the FrameReader and all reads of the descriptor, runs every Handle
// call, and holds a shared_ptr to the connection until it ends, so the
// connection outlives it. Sends come from any thread.
//
// The stream's life: the closing sequence (Close, or the reader after a
// failed read) only shuts the stream down, which wakes a blocked read and
// fails a blocked write without freeing the descriptor number; Close returns
// the outcome of that shutdown. The reader thread, once it has seen the
// connection closed, takes sendMu and closes the stream itself: every send
// checks the closed flag under sendMu before touching the stream, so no
// thread can still use it and its number cannot be reused under a sender.
struct RPCConn::Impl {
  Impl(sync::StopToken stop, std::unique_ptr<Stream> stream, std::shared_ptr<RPCHandler> handler,
       FrameLimits limits)
      : stop(std::move(stop)),
        stream(std::move(stream)),
        handler(std::move(handler)),
        limits(limits),
        writer(this->stream.get()) {}

  // Writes one frame; see the send operations.
  Error Send(const Result<std::string>& body) EXCLUDES(sendMu, stateMu);
  // The closing sequence; `cause` is the reader's failure, absent for Close.
  Error CloseWith(const Error& cause, sync::Event& ended) EXCLUDES(stateMu);
  // Closes the stream; called once by the reader thread on its way out.
  void ReleaseStream() EXCLUDES(sendMu);
  // The closed flag.
  bool Closed() EXCLUDES(stateMu);
  // Body of the reader thread.
  static void ReadLoop(const std::shared_ptr<RPCConn>& self);

  // Constant after construction. The stream itself is read by the reader
  // thread, written under sendMu, shut down under stateMu and closed by the
  // reader thread under sendMu.
  const sync::StopToken stop;
  const std::unique_ptr<Stream> stream;
  const std::shared_ptr<RPCHandler> handler;
  const FrameLimits limits;  // of incoming frames

  // Held by each send for the whole writing of its frame, so frames never
  // interleave, and by the reader thread while it closes the stream.
  sync::Mutex sendMu;
  FrameWriter writer GUARDED_BY(sendMu);

  // Taken after sendMu when both are held; the closing sequence holds it
  // throughout and never takes sendMu.
  sync::Mutex stateMu ACQUIRED_AFTER(sendMu);
  bool closed GUARDED_BY(stateMu) = false;
};

const Error& ErrConnectionClosed() {
  static const Error& err = *new Error(Error::New("connection is closed"));
  return err;
}

Error RPCConn::Impl::Send(const Result<std::string>& body) {
  if (body.err) return body.err;
  sync::MutexLock sendLock(&sendMu);
  {
    sync::MutexLock stateLock(&stateMu);
    if (closed) return ErrConnectionClosed();
  }
  Error err = writer.WriteFrame(body.value);
  if (err) {
    // A close during the write is what made it fail.
    sync::MutexLock stateLock(&stateMu);
    if (closed) return ErrConnectionClosed();
  }
  return err;
}

Error RPCConn::Impl::CloseWith(const Error& cause, sync::Event& ended) {
  sync::MutexLock stateLock(&stateMu);
  if (closed) return ErrConnectionClosed();
  if (cause && !IsEndOfInput(cause)) logger::Print("protocol error: " + cause.Message());
  ended.Fire();
  closed = true;
  return stream->Shutdown();
}

void RPCConn::Impl::ReleaseStream() {
  sync::MutexLock sendLock(&sendMu);
  stream->Close();
}

bool RPCConn::Impl::Closed() {
  sync::MutexLock stateLock(&stateMu);
  return closed;
}

void RPCConn::Impl::ReadLoop(const std::shared_ptr<RPCConn>& self) {
  Impl& impl = *self->impl;
  FrameReader reader(impl.stream.get(), impl.limits);
  for (;;) {
    {
      // The message, and with it the body its params point into, lives until
      // its Handle call has returned, and is gone before Idle runs.
      auto [body, err] = reader.ReadFrame();
      Message msg;
      if (!err) {
        auto read = ReadMessage(std::move(body));
        msg = std::move(read.value);
        err = read.err;
      }
      if (err) {
        (void)impl.CloseWith(err, self->disconnected);
        break;
      }
      // Messages already buffered when Close ran are not served.
      if (impl.Closed()) break;
      if (msg.type == MessageType::kResponse) {
        logger::Print("ignoring response #" + msg.responseID + " with no corresponding request");
        continue;
      }
      impl.handler->Handle(impl.stop, *self, msg.request);
    }
    impl.handler->Idle();
  }
  impl.ReleaseStream();
  impl.handler->Idle();
}

RPCConn::RPCConn(sync::StopToken stop, std::unique_ptr<Stream> stream,
                 std::shared_ptr<RPCHandler> handler, FrameLimits limits)
    : impl(std::make_unique<Impl>(std::move(stop), std::move(stream), std::move(handler), limits)) {
}

// The stream closes itself when the reader thread never ran.
RPCConn::~RPCConn() = default;

Error RPCConn::SendNotification(const sync::StopToken&, std::string_view method,
                                const json::Any& params) {
  return impl->Send(EncodeNotification(method, params));
}

Error RPCConn::SendResult(const sync::StopToken&, const RPCID& id, const json::Any& result) {
  return impl->Send(EncodeResult(id, result));
}

Error RPCConn::SendError(const sync::StopToken&, const RPCID& id, const RPCError& err) {
  return impl->Send(EncodeError(id, err));
}

Error RPCConn::Close() { return impl->CloseWith(Error(), disconnected); }

std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, int fd,
                                    std::shared_ptr<RPCHandler> handler, FrameLimits limits) {
  return NewRPCConn(std::move(stop), std::make_unique<FdStream>(fd), std::move(handler), limits);
}

std::shared_ptr<RPCConn> NewRPCConn(sync::StopToken stop, std::unique_ptr<Stream> stream,
                                    std::shared_ptr<RPCHandler> handler, FrameLimits limits) {
  assert(handler != nullptr && stream != nullptr);
  std::shared_ptr<RPCConn> conn(
      new RPCConn(std::move(stop), std::move(stream), std::move(handler), limits));
  // The thread's copy keeps the connection alive until the thread ends.
  std::thread([conn] { RPCConn::Impl::ReadLoop(conn); }).detach();
  return conn;
}

}  // namespace opsagent::rpc
