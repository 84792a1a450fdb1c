#include "pkg/tls/pem.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/tls/key_file.h"

namespace opsagent::tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr MemoryBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// Refuses every pass phrase request: keys must be stored unencrypted for a
// service that starts unattended, and nothing may prompt on a terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

Error Prefixed(std::string_view what, const std::string& path, std::string why) {
  return Error::New(std::string(what) + " " + path + ": " + why);
}

}  // namespace

// OpenSSL frees its global state at exit unless told not to; a connection's
// reader thread may still be inside a TLS read then.
void Init() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr); }

std::string TakeOpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e == 0 ? nullptr : ERR_reason_error_string(e);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

Result<std::vector<X509Ptr>> ParseCertificates(std::string_view pem) {
  Init();
  std::vector<X509Ptr> certs;
  if (pem.size() > static_cast<size_t>(INT32_MAX)) {
    return {std::move(certs), Error::New("file too large")};
  }
  BioPtr bio = MemoryBio(pem);
  if (!bio) return {std::move(certs), Error::New("out of memory")};
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (cert == nullptr) break;
    certs.emplace_back(cert);
  }
  // Reading stops with "no start line" at the end of the text; any other
  // error is a block that could not be read.
  unsigned long e = ERR_peek_last_error();
  bool atEnd = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  std::string why = e == 0 || atEnd ? "" : TakeOpenSSLError("");
  ERR_clear_error();
  if (!why.empty()) return {std::vector<X509Ptr>(), Error::New("bad certificate: " + why)};
  if (certs.empty()) return {std::move(certs), Error::New("no PEM certificate found")};
  return {std::move(certs), Error()};
}

Result<KeyPtr> ParsePrivateKey(std::string_view pem) {
  Init();
  if (pem.size() > static_cast<size_t>(INT32_MAX)) return {nullptr, Error::New("file too large")};
  if (pem.find("PRIVATE KEY-----") == std::string_view::npos) {
    return {nullptr, Error::New("no PEM private key found")};
  }
  if (pem.find("ENCRYPTED") != std::string_view::npos) {
    return {nullptr, Error::New("the private key is encrypted: store it decrypted "
                                "(openssl pkey -in KEY -out KEY.plain)")};
  }
  BioPtr bio = MemoryBio(pem);
  if (!bio) return {nullptr, Error::New("out of memory")};
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    return {nullptr, Error::New("bad private key: " + TakeOpenSSLError("cannot be read"))};
  }
  return {std::move(key), Error()};
}

Result<std::string> ReadPEMFile(std::string_view what, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", Prefixed(what, path, SyscallError("open", errno).Message())};
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return {"", Prefixed(what, path, SyscallError("read", e).Message())};
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPEMFile) {
      ::close(fd);
      return {"", Prefixed(what, path, "larger than 4 MiB")};
    }
  }
  ::close(fd);
  return {std::move(data), Error()};
}

Error LoadFiles(SSL_CTX* ctx, const PEMFiles& f) {
  if (!f.CAPath.empty()) {
    auto [text, err] = ReadPEMFile(f.CAWhat, f.CAPath);
    if (err) return err;
    auto [cas, perr] = ParseCertificates(text);
    if (perr) return Prefixed(f.CAWhat, f.CAPath, perr.Message());
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509Ptr& ca : cas) {
      if (X509_STORE_add_cert(store, ca.get()) != 1) {
        unsigned long e = ERR_peek_last_error();
        // The same authority twice in the file is harmless.
        if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
          return Prefixed(f.CAWhat, f.CAPath, TakeOpenSSLError("cannot use certificate"));
        }
        ERR_clear_error();
      }
    }
  }
  if (f.CertPath.empty()) return Error();
  auto [certText, cerr] = ReadPEMFile(f.CertWhat, f.CertPath);
  if (cerr) return cerr;
  auto [certs, perr] = ParseCertificates(certText);
  if (perr) return Prefixed(f.CertWhat, f.CertPath, perr.Message());
  auto [keyText, kerr] = ReadPEMFile(f.KeyWhat, f.KeyPath);
  if (kerr) return kerr;
  auto [key, pkerr] = ParsePrivateKey(keyText);
  if (pkerr) return Prefixed(f.KeyWhat, f.KeyPath, pkerr.Message());
  if (Error err = CheckKeyFilePermissions(f.KeyPath)) return Wrap(f.KeyWhat + " ", err);
  if (SSL_CTX_use_certificate(ctx, certs[0].get()) != 1) {
    return Prefixed(f.CertWhat, f.CertPath, TakeOpenSSLError("cannot use certificate"));
  }
  for (size_t i = 1; i < certs.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certs[i].get()) != 1) {
      return Prefixed(f.CertWhat, f.CertPath, TakeOpenSSLError("cannot use chain certificate"));
    }
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error::New(f.KeyWhat + " " + f.KeyPath +
                      ": the key does not belong to the certificate in " + f.CertPath);
  }
  return Error();
}

std::string SubjectLine(X509* cert) {
  if (cert == nullptr) return "";
  X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return "";
  // RFC 2253 order with UTF-8 kept and control characters escaped.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace opsagent::tls
