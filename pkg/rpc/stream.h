// The byte stream under a connection: what the frame reader reads, what the
// frame writer writes, and how the connection ends it.
#pragma once

#include <memory>

#include "pkg/errors/error.h"
#include "pkg/rpc/frame.h"

namespace opsagent::rpc {

// One connected stream. Read is called by one thread (the connection's
// reader) while Write may be called at the same time by one other thread
// (the connection serialises its writers); Shutdown may be called from any
// thread at any time, and Close once, after the last Read and Write.
class Stream : public ByteSource, public ByteSink {
 public:
  // Ends the stream in both directions without releasing it: a blocked Read
  // wakes and a blocked Write fails, and later ones fail at once. A peer
  // that already reset the connection counts as shut down.
  virtual Error Shutdown() = 0;
  // Releases the stream (closes the descriptor).
  virtual void Close() = 0;
};

// A stream socket used as it is: reads with read(2) ("read: <reason>"),
// writes with send(MSG_NOSIGNAL) ("write: <reason>"). Owns the descriptor.
class FdStream final : public Stream {
 public:
  explicit FdStream(int conn) : fd(conn), source(conn), sink(conn) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override { return source.Read(buf, n); }
  Error Write(std::string_view data) override { return sink.Write(data); }
  Error Shutdown() override;
  void Close() override;

 private:
  int fd;  // -1 once closed
  FdSource source;
  FdSink sink;
};

// Shuts a stream socket down in both directions; ENOTCONN (a peer that
// already reset it) is not an error.
Error ShutdownSocket(int fd);

}  // namespace opsagent::rpc
