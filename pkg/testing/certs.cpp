/*
 * Builds a throwaway PKI with OpenSSL: two self-signed authorities, then server and client leaf
 * certificates issued from them, each with a fresh P-256 key and written as PEM files. Make fills
 * one X509 from a CertRequest and signs it. Issue pairs Make with a new key and writes both files,
 * and MakeTestPKI records every path in a TestPKI. Any OpenSSL or file failure aborts the process
 * through Check, so a caller never gets a partial set.
 */
#include "pkg/testing/certs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace opsagent::testing {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Prints which step failed and aborts, since these helpers have no error path to return through.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "MakeTestPKI: %s failed\n", what);
  std::abort();
}

KeyPtr NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context names both issuer and subject, so values such as "hash" for the subject key
// identifier can be worked out from the certificate's key.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores its own copy, so this one is freed here.
  X509_EXTENSION_free(ext);
}

struct CertRequest {
  const char* Subject;  // the common name
  const char* Org;      // "" for none
  const char* SAN;      // subjectAltName, "" for none
  bool CA = false;
  bool Client = false;
  long NotBefore = -3600;  // seconds from now
  long NotAfter = 86400;
};

// A certificate for `key` signed by `issuerKey` under `issuer`; self-signed
// when `issuer` is null.
CertPtr Make(const CertRequest& s, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  // Serial numbers count up across every certificate made in this process, so two certificates
  // from one CA never share a number.
  static long serial = 1;
  CertPtr cert(X509_new(), X509_free);
  Check(cert != nullptr, "X509_new");
  // Version field 2 marks an X.509 v3 certificate, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Both offsets are seconds from now; by default a certificate is valid from an hour ago until a
  // day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), s.NotBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), s.NotAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto* cn = reinterpret_cast<const unsigned char*>(s.Subject);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, cn, -1, -1, 0);
  if (*s.Org != '\0') {
    auto* o = reinterpret_cast<const unsigned char*>(s.Org);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, o, -1, -1, 0);
  }
  // A self-signed certificate is its own issuer, so its issuer name equals its subject name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509_set_pubkey(cert.get(), key);
  if (s.CA) {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    // Each leaf gets one extended key usage: clientAuth for client certificates, serverAuth
    // otherwise.
    AddExt(cert.get(), signer, NID_ext_key_usage, s.Client ? "clientAuth" : "serverAuth");
  }
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (*s.SAN != '\0') AddExt(cert.get(), signer, NID_subject_alt_name, s.SAN);
  // A self-signed certificate is signed with its own key.
  Check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0,
        "X509_sign");
  return cert;
}

// A key is written readable by its owner alone, as the programs require.
void WritePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  // Certificates get mode 0644 and keys 0600. The mode applies only when open creates the file;
  // O_TRUNC overwrites an existing one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, cert ? 0644 : 0600);
  Check(fd >= 0, "open");
  FILE* f = ::fdopen(fd, "w");
  Check(f != nullptr, "fdopen");
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose also closes fd; the write result is checked together with it, so the stream is closed
  // before any abort.
  Check(std::fclose(f) == 0 && ok, "PEM_write");
}

// Writes NAME.pem and NAME-key.pem; returns their paths.
std::pair<std::string, std::string> Issue(const std::string& dir, const char* file,
                                          const CertRequest& s, X509* issuer, EVP_PKEY* issuerKey) {
  KeyPtr key = NewKey();
  CertPtr cert = Make(s, key.get(), issuer, issuerKey);
  std::string certPath = dir + "/" + file + ".pem", keyPath = dir + "/" + file + "-key.pem";
  WritePEM(certPath, cert.get(), nullptr);
  WritePEM(keyPath, nullptr, key.get());
  return {certPath, keyPath};
}

}  // namespace

TestPKI MakeTestPKI(const std::string& dir) {
  constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1,IP:::1";
  TestPKI p;
  KeyPtr caKey = NewKey(), otherKey = NewKey();
  // Aggregate fields in order are Subject, Org, SAN and CA; both authorities are self-signed.
  CertPtr ca = Make({"opsagent test CA", "", "", true}, caKey.get(), nullptr, nullptr);
  CertPtr other = Make({"stranger CA", "", "", true}, otherKey.get(), nullptr, nullptr);
  p.CA = dir + "/ca.pem";
  p.OtherCA = dir + "/other-ca.pem";
  WritePEM(p.CA, ca.get(), nullptr);
  WritePEM(p.OtherCA, other.get(), nullptr);
  std::tie(p.Server, p.ServerKey) =
      Issue(dir, "server", {"localhost", "", kLocal}, ca.get(), caKey.get());
  CertRequest expired{"localhost", "", kLocal};
  // Valid from two days ago until one day ago, so the certificate is already expired.
  expired.NotBefore = -2 * 86400;
  expired.NotAfter = -86400;
  std::tie(p.Expired, p.ExpiredKey) = Issue(dir, "expired", expired, ca.get(), caKey.get());
  std::tie(p.OtherName, p.OtherNameKey) =
      Issue(dir, "other-name", {"other.example", "", "DNS:other.example"}, ca.get(), caKey.get());
  std::tie(p.Untrusted, p.UntrustedKey) =
      Issue(dir, "untrusted", {"localhost", "", kLocal}, other.get(), otherKey.get());
  // The client certificate carries an organisation and a wildcard DNS name in addition to its
  // common name.
  CertRequest client{"agent-1", "opsagent tests", "DNS:agent-1.example,DNS:*.agents.example"};
  client.Client = true;
  std::tie(p.Client, p.ClientKey) = Issue(dir, "client", client, ca.get(), caKey.get());
  CertRequest stranger{"stranger", "", ""};
  stranger.Client = true;
  std::tie(p.Stranger, p.StrangerKey) =
      Issue(dir, "stranger", stranger, other.get(), otherKey.get());
  return p;
}

}  // namespace opsagent::testing
