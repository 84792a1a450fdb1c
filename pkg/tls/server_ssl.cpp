/*
 * Turns the state of a server-side SSL object into text and checks. It gives the reason a
 * handshake failed, the peer's DNS names and common name, whether a host matches those names, and
 * the peer's subject line. PeerNames and PeerSubject each take their own reference to the peer
 * certificate and free it before returning.
 */
#include "pkg/tls/server_ssl.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "pkg/strutil/strutil.h"
#include "pkg/tls/pem.h"

namespace opsagent::tls {

std::string HandshakeFailure(SSL* ssl, unsigned long opensslError, int sysErrno) {
  long verify = SSL_get_verify_result(ssl);
  std::string why;
  // A refused agent certificate is reported first, as it explains the failure better than the
  // error that follows from it.
  if (verify != X509_V_OK) {
    why = std::string("agent certificate: ") + X509_verify_cert_error_string(verify);
  } else if (sysErrno != 0) {
    why = ErrnoText(sysErrno);
  } else if (const char* reason =
                 opensslError == 0 ? nullptr : ERR_reason_error_string(opensslError)) {
    why = reason;
  } else {
    why = "the agent closed the connection";
  }
  // Runs on every path, so nothing from this handshake is left for the next one on this thread.
  ERR_clear_error();
  return why;
}

std::vector<std::string> PeerNames(SSL* ssl) {
  std::vector<std::string> names;
  // get1 adds a reference, which X509_free at the end releases.
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, i);
    // Only DNS entries are kept; IP addresses and other kinds are skipped.
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* dns = n->d.dNSName;
    // Built from the explicit length, because ASN1 string data need not end in a NUL.
    names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<size_t>(ASN1_STRING_length(dns)));
  }
  GENERAL_NAMES_free(sans);
  X509_NAME* subject = X509_get_subject_name(peer);
  // Only the first common name is taken.
  int at = subject == nullptr ? -1 : X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n >= 0) {
      std::string cn(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      // The CN is added only when no DNS entry already equals it exactly: a DNS entry "agent-1"
      // and CN "agent-1" give one name.
      if (std::find(names.begin(), names.end(), cn) == names.end()) names.push_back(cn);
    }
    OPENSSL_free(utf8);
  }
  X509_free(peer);
  return names;
}

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return strutil::LowerASCII(x) == strutil::LowerASCII(y);
         });
}

}  // namespace

// A name matches the host exactly, ignoring ASCII case, or as a wildcard. A wildcard covers one
// leading label: "*.example.net" compares ".example.net" with the host from its first dot. That
// makes "a.example.net" match, but not "a.b.example.net" or "example.net".
bool NameMatches(const std::vector<std::string>& names, std::string_view host) {
  if (host.empty()) return false;
  for (std::string_view name : names) {
    if (EqualFold(name, host)) return true;
    // Needs more than two characters, so "*." alone never matches.
    if (name.size() > 2 && name.substr(0, 2) == "*.") {
      size_t dot = host.find('.');
      // A host that starts with a dot, or has none, never matches a wildcard.
      if (dot != 0 && dot != host.npos && EqualFold(name.substr(1), host.substr(dot))) return true;
    }
  }
  return false;
}

std::string PeerSubject(SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  std::string subject = SubjectLine(peer);
  X509_free(peer);
  return subject;
}

}  // namespace opsagent::tls
