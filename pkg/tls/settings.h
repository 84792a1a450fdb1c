// The agent's TLS settings, taken from the environment. Setting the CA file
// turns TLS on; with none of the variables set the agent speaks plain TCP.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace opsagent::tls {

// PEM file of the authorities that sign the server's certificate.
inline constexpr const char* kCAEnv = "OPSAGENT_TLS_CA";
// The name to verify in the server's certificate (default: the host part
// of the server address).
inline constexpr const char* kServerNameEnv = "OPSAGENT_TLS_SERVER_NAME";
// The agent's own certificate (PEM, optionally followed by its chain) and
// private key (PEM, unencrypted), for servers that require them.
inline constexpr const char* kCertEnv = "OPSAGENT_TLS_CERT";
inline constexpr const char* kKeyEnv = "OPSAGENT_TLS_KEY";

// Values of the variables; an empty value counts as unset.
struct Settings {
  std::string CA;
  std::string ServerName;
  std::string Cert;
  std::string Key;

  bool Enabled() const { return !CA.empty(); }
};

// Looks a variable up; nullptr when it is not set. std::getenv in the agent.
using Lookup = std::function<const char*(const char*)>;

// Reads the variables. Fails, with one line naming the variables, when the
// certificate is given without the key or the key without the certificate,
// or when a server name, certificate or key is given without the CA file
// (they would otherwise be ignored and the agent would speak in the clear).
Result<Settings> ReadSettings(const Lookup& getenv);

// The identity the server's certificate must carry.
struct PeerName {
  std::string Name;   // a DNS name, or an IP address in its plain form
  bool IsIP = false;  // verified against the certificate's IP addresses
};

// The server name to verify: the set name, else the host part of
// `serverAddr` ("host:port", "[v6]:port"). An address in brackets or a
// bare address literal is an IP. Fails when neither gives a name, or when the
// name holds white space or control characters.
Result<PeerName> ServerIdentity(const Settings& s, std::string_view serverAddr);

}  // namespace opsagent::tls
