#include "cli/client/memory.h"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <utility>

namespace opsagent::cli {
namespace {

// The bytes of a request that its handling decodes and copies.
size_t RequestSize(const rpc::RPCRequest& req) {
  return req.Method.size() + req.ID.Str().size() + (req.Params ? req.Params->Text().size() : 0);
}

class ReleasingHandler final : public rpc::RPCHandler {
 public:
  ReleasingHandler(std::shared_ptr<rpc::RPCHandler> wrapped, std::function<void()> releaseFn)
      : inner(std::move(wrapped)), release(std::move(releaseFn)) {}

  void Handle(const sync::StopToken& stop, rpc::RPCConn& conn,
              const rpc::RPCRequest& req) override {
    const uint64_t sentBefore = conn.BodyBytesSent();
    inner->Handle(stop, conn, req);
    // A notification sent by another thread meanwhile counts too; it only
    // makes a release come sooner.
    if (RequestSize(req) >= kLargeMessage || conn.BodyBytesSent() - sentBefore >= kLargeMessage) {
      largeHandled.store(true, std::memory_order_relaxed);
    }
  }

  void Idle() override {
    inner->Idle();
    if (largeHandled.exchange(false, std::memory_order_relaxed)) release();
  }

 private:
  // Constant after construction.
  const std::shared_ptr<rpc::RPCHandler> inner;
  const std::function<void()> release;
  // Set by Handle, taken by Idle, on the reader threads of every connection
  // that shares this handler.
  std::atomic<bool> largeHandled{false};
};

}  // namespace

std::shared_ptr<rpc::RPCHandler> ReleaseMemoryWhenIdle(std::shared_ptr<rpc::RPCHandler> inner,
                                                       std::function<void()> release) {
  assert(inner != nullptr && release != nullptr);
  return std::make_shared<ReleasingHandler>(std::move(inner), std::move(release));
}

}  // namespace opsagent::cli
