#include "pkg/tls/handles.h"

#include <openssl/ssl.h>

namespace opsagent::tls {

void SSLFree::operator()(ssl_st* s) const { SSL_free(s); }

void CtxFree::operator()(ssl_ctx_st* c) const { SSL_CTX_free(c); }

}  // namespace opsagent::tls
