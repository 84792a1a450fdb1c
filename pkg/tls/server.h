// The console's side of TLS: its own certificate, and when given a CA file,
// agents required to show a certificate that it signed.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/rpc/stream.h"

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

  // The OpenSSL objects behind the configuration, for a server that runs its
  // handshakes itself (pkg/tls/server_ssl.h defines it).
  struct Context;
  const Context& Native() const { return *context; }

 private:
  ServerConfig();
  std::unique_ptr<Context> context;
};

}  // namespace opsagent::tls
