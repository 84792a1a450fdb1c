// The console's side of TLS: its own certificate, and when given a CA file,
// agents required to show a certificate that it signed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/rpc/stream.h"
#include "pkg/tls/handles.h"

namespace opsagent::tls {

struct ServerFiles {
  std::string Cert, Key;  // required
  std::string ClientCA;   // "" to accept agents without certificates
};

// Loaded once at start-up; Accept may be called from any thread.
class ServerConfig {
 public:
  // Reads the files; errors name the option ("-tls-cert /x.pem: ...").
  static Result<std::shared_ptr<ServerConfig>> Load(const ServerFiles& files);
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  struct Accepted {
    std::unique_ptr<rpc::Stream> Stream;
    std::string Subject;  // the agent's certificate subject, "" without one
  };
  // Runs the handshake over the accepted socket `fd` within `timeout`; on
  // failure closes `fd` and says why.
  Result<Accepted> Accept(int fd, std::chrono::milliseconds timeout) const;

  // The OpenSSL context behind the configuration (an SSL_CTX), for a server
  // that runs its handshakes itself and makes its connections with SSL_new;
  // valid while the configuration lives.
  ssl_ctx_st* Native() const { return ctx.get(); }

 private:
  ServerConfig() = default;
  CtxPtr ctx;
};

}  // namespace opsagent::tls
