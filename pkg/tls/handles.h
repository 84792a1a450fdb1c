// Owning handles of OpenSSL's connection objects, declared without OpenSSL's
// headers: the headers that hold one leave OpenSSL out of their users' code.
#pragma once

#include <memory>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace opsagent::tls {

struct SSLFree {
  void operator()(ssl_st* s) const;
};
struct CtxFree {
  void operator()(ssl_ctx_st* c) const;
};
using SSLPtr = std::unique_ptr<ssl_st, SSLFree>;
using CtxPtr = std::unique_ptr<ssl_ctx_st, CtxFree>;

}  // namespace opsagent::tls
