// libFuzzer target: what the agent reads of its TLS settings. The input is
// split at NUL bytes into the server address and the four variables; the
// rest, when there is any, is read as PEM text, both as certificates and as
// a private key.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "pkg/tls/pem.h"
#include "pkg/tls/settings.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsIPText(const std::string& s) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace opsagent::tls;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string fields[6];
  for (std::string& f : fields) {
    size_t nul = in.find('\0');
    f = std::string(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
  }
  fields[5] += std::string(in);
  const std::map<std::string, std::string> env{{kCAEnv, fields[1]},
                                               {kServerNameEnv, fields[2]},
                                               {kCertEnv, fields[3]},
                                               {kKeyEnv, fields[4]}};
  auto [s, err] = ReadSettings([&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it->second.empty() ? nullptr : it->second.c_str();
  });
  if (!err) {
    // Certificate and key come in pairs, and nothing is set without the CA.
    Require(s.Cert.empty() == s.Key.empty());
    Require(s.Enabled() || (s.ServerName.empty() && s.Cert.empty()));
    auto [peer, perr] = ServerIdentity(s, fields[0]);
    if (!perr) {
      Require(!peer.Name.empty());
      Require(peer.IsIP == IsIPText(peer.Name));
      for (char c : peer.Name) Require(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
    } else {
      Require(!perr.Message().empty());
    }
  } else {
    Require(!err.Message().empty() && err.Message().find('\n') == std::string::npos);
  }
  if (!fields[5].empty()) {
    auto [certs, cerr] = ParseCertificates(fields[5]);
    Require(cerr ? certs.empty() : !certs.empty());
    for (const auto& c : certs) (void)SubjectLine(c.get());
    auto [key, kerr] = ParsePrivateKey(fields[5]);
    Require((key == nullptr) == static_cast<bool>(kerr));
  }
  return 0;
}
