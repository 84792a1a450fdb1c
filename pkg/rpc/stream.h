// The byte stream under a connection: what the frame reader reads, what the
// frame writer writes, and how the connection ends it.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "pkg/errors/error.h"
#include "pkg/rpc/frame.h"
#include "pkg/sync/mutex.h"

namespace opsagent::rpc {

// One connected stream. Read is called by one thread (the connection's
// reader) while Write may be called at the same time by one other thread
// (the connection serialises its writers); Shutdown and Close may be called
// from any thread at any time, also while a Read or Write is blocked, but
// never from inside one.
class Stream : public ByteSource, public ByteSink {
 public:
  // Ends the stream in both directions without releasing it: a blocked Read
  // wakes and a blocked Write fails, and later ones fail at once. A peer
  // that already reset the connection, or a stream already closed, counts
  // as shut down.
  virtual Error Shutdown() = 0;
  // Shuts the stream down, waits for the Read and Write in progress to
  // return and releases the stream (closes the descriptor); later Reads and
  // Writes fail with "read: stream is closed", "write: stream is closed".
  // Calls that overlap it return when it has; later calls do nothing.
  virtual void Close() = 0;
};

// The descriptor of a stream socket, shared by the threads that read, write,
// shut it down and close it. A Read or Write holds a Use for its whole
// length; Close shuts the socket down, which ends every use in progress,
// waits for them to end and only then closes the descriptor, so that no use
// can reach a number the system has meanwhile handed out again. Safe to call
// from any thread, except Close from inside a Use.
class SharedSocket {
 public:
  explicit SharedSocket(int sock) : fd(sock) {}
  ~SharedSocket() { Close(); }
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  // The descriptor held open for one Read or Write, or nothing once the
  // socket is closed or closing.
  class Use {
   public:
    Use(Use&& other) noexcept : owner(std::exchange(other.owner, nullptr)), fd(other.fd) {}
    Use& operator=(Use&&) = delete;
    ~Use();
    explicit operator bool() const { return owner != nullptr; }
    int Fd() const { return fd; }

   private:
    friend class SharedSocket;
    Use(SharedSocket* from, int sock) : owner(from), fd(sock) {}
    SharedSocket* owner;  // nullptr: no use
    int fd;
  };

  // A use of the descriptor, held until the Use is destroyed; an empty one
  // once Close has begun.
  Use Acquire() EXCLUDES(mu);
  // See Stream::Shutdown.
  Error Shutdown() EXCLUDES(mu);
  // See Stream::Close.
  void Close() EXCLUDES(mu);

 private:
  sync::Mutex mu;
  sync::CondVar usesEnded{&mu};  // signalled when `uses` drops to 0
  int fd GUARDED_BY(mu);         // -1 once closed
  int uses GUARDED_BY(mu) = 0;
  bool closing GUARDED_BY(mu) = false;
};

// A stream socket used as it is: reads with read(2) ("read: <reason>"),
// writes with send(MSG_NOSIGNAL) ("write: <reason>"). Owns the descriptor.
// Used from several threads as Stream says.
class FdStream final : public Stream {
 public:
  explicit FdStream(int conn) : sock(conn) {}
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Error Write(std::string_view data) override;
  Error Shutdown() override;
  void Close() override;

 private:
  SharedSocket sock;
};

// Shuts a stream socket down in both directions; ENOTCONN (a peer that
// already reset it) is not an error.
Error ShutdownSocket(int fd);

}  // namespace opsagent::rpc
