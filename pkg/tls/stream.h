// The encrypted stream that a connection reads and writes once the TLS
// handshake over its socket is done.
#pragma once

#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rpc/stream.h"
#include "pkg/sync/mutex.h"
#include "pkg/tls/handles.h"

namespace opsagent::tls {

// The encrypted stream over a connected socket after its handshake. Owns the
// SSL object and the descriptor. Used from several threads as rpc::Stream
// says: Read (one thread) and Write (one other thread) may run at the same
// time, and every call into the SSL object is made under one lock, which is
// never held while waiting for the socket; the descriptor is shared as
// rpc::SharedSocket shares it, so Shutdown and Close may come from any
// thread at any time. Reads
// and writes fail as the plain stream's do: "read: <reason>",
// "write: <reason>"; the peer closing the connection, with or without
// close_notify, is the end of the stream.
class TLSStream final : public rpc::Stream {
 public:
  // `session` runs over the socket `conn`. `ended`: how the stream already
  // ended while the handshake was being finished (0: closed by the peer,
  // else the errno), which every read then reports; -1 when it did not.
  TLSStream(SSLPtr session, int conn, int ended = -1);
  ~TLSStream() override;
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  Result<size_t> Read(char* buf, size_t n) override EXCLUDES(mu);
  Error Write(std::string_view data) override EXCLUDES(mu);
  Error Shutdown() override;
  void Close() override EXCLUDES(mu);

 private:
  // Taken after a use of `sock`, never before one.
  sync::Mutex mu;
  SSLPtr ssl GUARDED_BY(mu);  // reset by Close once no use of `sock` is left
  rpc::SharedSocket sock;
  const int endErrno;  // constant
};

}  // namespace opsagent::tls
