// The agent's side of TLS: the server's certificate chain and name always
// verified, TLS 1.2 or newer, and the agent's own certificate when set.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/errors/error.h"
#include "pkg/rpc/stream.h"
#include "pkg/tls/handles.h"
#include "pkg/tls/settings.h"

namespace opsagent::tls {

// How long a handshake may take after the TCP connection is up: a server
// that accepts and then says nothing (a plain one waiting for a request)
// would otherwise hold the agent for ever.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};

// Loaded once at start-up; used by the connect thread only.
class ClientConfig {
 public:
  // Reads the files named in `s` (which must be Enabled) and fixes the name
  // to verify for `serverAddr`. Errors are one line naming the variable and
  // the file: "OPSAGENT_TLS_CA /etc/ca.pem: no PEM certificate found".
  static Result<std::shared_ptr<ClientConfig>> Load(const Settings& s, std::string_view serverAddr);

  // Runs the handshake over `fd`, a connected TCP socket, within `timeout`,
  // and returns the encrypted stream, which owns `fd`. On failure `fd` is
  // closed and the error says why for people, after "tls handshake with
  // ADDR: ": "certificate signed by unknown authority", "certificate is not
  // valid for name ...", "certificate has expired", "the server asked for a
  // client certificate ...", "the server does not speak TLS ...".
  Result<std::unique_ptr<rpc::Stream>> Connect(
      int fd, std::chrono::milliseconds timeout = kHandshakeTimeout) const;

  const PeerName& Peer() const { return peer; }

 private:
  ClientConfig() = default;

  CtxPtr ctx;
  PeerName peer;
  bool hasCert = false;
};

}  // namespace opsagent::tls
