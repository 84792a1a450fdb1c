#include "pkg/rpc/router/router.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

#include "pkg/logger/logger.h"

namespace opsagent::rpc::router {
namespace {

constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInternalError = -32603;

// The current call stack, one frame per line.
std::string StackText() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, n);
  if (symbols == nullptr) return "(call stack unavailable)";
  std::string text;
  for (int i = 0; i < n; i++) {
    if (i > 0) text += '\n';
    text += symbols[i];
  }
  std::free(symbols);
  return text;
}

// Calls the handler and replies. Exceptions escape to the guard in Handle.
void Serve(const HandlerFunc& handler, const sync::StopToken& stop, RPCConn& conn,
           const RPCRequest& req) {
  auto [result, err] = handler(stop, conn, req);
  if (req.IsNotification) return;
  if (err) {
    const RPCError* rpcErr = AsRPCError(err);
    RPCError reply = rpcErr != nullptr ? *rpcErr : RPCError{kInternalError, err.Message(), {}};
    if (Error sendErr = conn.SendError(stop, req.ID, reply)) {
      logger::global_logger.Error("Failed to reply error: ", sendErr);
    }
    return;
  }
  if (Error sendErr = conn.SendResult(stop, req.ID, result)) {
    logger::global_logger.Error("Failed to reply success: ", sendErr);
  }
}

// Logs a failure that escaped the handler or its reply and, for a request,
// answers it as an internal error. A failure of that answer is dropped.
void Recover(const std::string& description, const sync::StopToken& stop, RPCConn& conn,
             const RPCRequest& req) {
  logger::global_logger.Error("Panic in handler for " + req.Method + ": " + description +
                              "\nStack: " + StackText());
  if (req.IsNotification) return;
  (void)conn.SendError(stop, req.ID,
                       RPCError{kInternalError, "internal error: " + description, {}});
}

}  // namespace

void Router::Register(std::string method, HandlerFunc handler) {
  sync::WriterLock lock(&mu);
  handlers[std::move(method)] = std::move(handler);
}

void Router::Handle(const sync::StopToken& stop, RPCConn& conn, const RPCRequest& req) {
  // A copy, so that the handler runs with no lock held even if it is rebound.
  HandlerFunc handler;
  {
    sync::ReaderLock lock(&mu);
    if (auto it = handlers.find(req.Method); it != handlers.end()) handler = it->second;
  }
  if (!handler) {
    if (req.IsNotification) return;
    Error err = conn.SendError(stop, req.ID,
                               RPCError{kMethodNotFound, "method not found: " + req.Method, {}});
    if (err) logger::global_logger.Error("Failed to reply method not found: ", err);
    return;
  }
  try {
    Serve(handler, stop, conn, req);
  } catch (const std::exception& e) {
    Recover(e.what(), stop, conn, req);
  } catch (...) {
    Recover("unknown exception", stop, conn, req);
  }
}

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

}  // namespace opsagent::rpc::router
