/*
 * Reads the agent's TLS settings through a lookup function and works out which server identity to
 * verify. ReadSettings checks only that the variables are given in consistent sets. ServerIdentity
 * takes the set server name, or else the host of the server address, and removes brackets. It
 * refuses names with blanks or control characters, and returns an IP literal in canonical form so
 * it is checked as an address.
 */
#include "pkg/tls/settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "pkg/netutil/netutil.h"
#include "pkg/strutil/strutil.h"

namespace opsagent::tls {
namespace {

std::string Get(const Lookup& getenv, const char* name) {
  const char* v = getenv(name);
  // Unset and empty both give "", so an empty variable counts as unset.
  return v == nullptr ? std::string() : std::string(v);
}

// The text of an IP literal in its canonical form, or "" when it is none.
std::string CanonicalIP(const std::string& text) {
  // Large enough for either family; AF_INET fills only the first 4 bytes.
  unsigned char buf[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    // The round trip gives the canonical text: "0:0::1" comes back as "::1".
    return ::inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return ::inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  }
  return "";
}

bool Printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Refuses space, control characters and DEL; bytes above 0x7f pass.
    return u > 0x20 && u != 0x7f;
  });
}

}  // namespace

Result<Settings> ReadSettings(const Lookup& getenv) {
  Settings s{Get(getenv, kCAEnv), Get(getenv, kServerNameEnv), Get(getenv, kCertEnv),
             Get(getenv, kKeyEnv)};
  auto fail = [](std::string why) { return Result<Settings>{Settings(), Error::New(why)}; };
  // The certificate and key pair is checked before the CA, so a certificate given without key or
  // CA reports the missing key.
  if (!s.Cert.empty() && s.Key.empty()) {
    return fail(std::string(kCertEnv) + " is set without " + kKeyEnv);
  }
  if (s.Cert.empty() && !s.Key.empty()) {
    return fail(std::string(kKeyEnv) + " is set without " + kCertEnv);
  }
  // The key is not listed here: at this point the certificate and the key are either both set or
  // both empty.
  if (!s.Enabled()) {
    for (const auto& [value, name] :
         {std::pair{&s.ServerName, kServerNameEnv}, std::pair{&s.Cert, kCertEnv}}) {
      if (!value->empty()) return fail(std::string(name) + " is set without " + kCAEnv);
    }
  }
  return {std::move(s), Error()};
}

Result<PeerName> ServerIdentity(const Settings& s, std::string_view serverAddr) {
  std::string name = s.ServerName;
  bool bracketed = false;
  const char* from = kServerNameEnv;
  // The size check means "[]" is not treated as bracketed.
  if (!name.empty() && name.front() == '[' && name.back() == ']' && name.size() > 2) {
    name = name.substr(1, name.size() - 2);
    bracketed = true;
  } else if (name.empty()) {
    std::string port;
    // When SplitHostPort returns true, any host it wrote is dropped. An address with no host, as
    // ":7071" or "noport" in the tests, then ends in the error below.
    if (netutil::SplitHostPort(serverAddr, name, port)) name.clear();
    // Brackets are read from the raw address, as in "[::1]:7071".
    bracketed = !name.empty() && serverAddr.front() == '[';
    from = "the server address";
    if (name.empty()) {
      return {PeerName(),
              Error::New(std::string(kServerNameEnv) + " is not set and the server address " +
                         strutil::Quote(serverAddr) + " names no host to verify")};
    }
  }
  if (!Printable(name)) {
    return {PeerName(), Error::New(std::string("the server name from ") + from + ", " +
                                   strutil::Quote(name) + ", holds spaces or control characters")};
  }
  if (std::string ip = CanonicalIP(name); !ip.empty()) return {PeerName{ip, true}, Error()};
  // Brackets promise an IP, so a bracketed name that is not one, as "[ops]:1", is refused rather
  // than checked as a DNS name.
  if (bracketed) {
    return {PeerName(), Error::New(std::string("the server name from ") + from + ", " +
                                   strutil::Quote(name) + ", is not an IP address")};
  }
  return {PeerName{name, false}, Error()};
}

}  // namespace opsagent::tls
