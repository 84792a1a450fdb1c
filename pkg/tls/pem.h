// Certificates and keys read from PEM text, with one-line errors for people.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/tls/handles.h"

namespace opsagent::tls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Largest PEM file read: far more than any certificate bundle.
inline constexpr size_t kMaxPEMFile = 4 << 20;

// Every certificate in `pem`, in order. Fails when there is none, or when a
// block that begins like a certificate cannot be read.
Result<std::vector<X509Ptr>> ParseCertificates(std::string_view pem);
// The first private key in `pem`. Fails when there is none, when it is
// encrypted (a service starts unattended: nothing asks for a pass phrase),
// or when it cannot be read.
Result<KeyPtr> ParsePrivateKey(std::string_view pem);

// Reads the file named by variable or option `what` at `path`; errors read
// "OPSAGENT_TLS_CA /etc/x.pem: open: no such file or directory".
Result<std::string> ReadPEMFile(std::string_view what, const std::string& path);

// The files at once: `caPath` into the context's trust store, and when
// `certPath` is given the certificate (with any chain after it) and the key
// at `keyPath`, which must belong together and whose file other users may
// neither read nor write (CheckKeyFilePermissions). `certWhat`, `keyWhat`
// and `caWhat` name them in errors.
struct PEMFiles {
  std::string CAWhat, CAPath;
  std::string CertWhat, CertPath;
  std::string KeyWhat, KeyPath;
};
Error LoadFiles(SSL_CTX* ctx, const PEMFiles& files);

// The subject of `cert` in one line ("CN=web1,O=Example"); "" without one.
std::string SubjectLine(X509* cert);

// The reason of the first error in OpenSSL's queue of this thread (which it
// empties), e.g. "wrong version number"; `fallback` when it is empty.
std::string TakeOpenSSLError(std::string_view fallback);

// OpenSSL set up for use without its configuration file, whose settings
// would change the agent's behaviour behind its back. Idempotent.
void Init();

}  // namespace opsagent::tls
