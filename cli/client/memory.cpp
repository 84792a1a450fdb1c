#include "cli/client/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cassert>
#include <utility>

namespace opsagent::cli {
namespace {

class ReleasingHandler final : public rpc::RPCHandler {
 public:
  ReleasingHandler(std::shared_ptr<rpc::RPCHandler> inner, std::function<void()> release)
      : inner(std::move(inner)), release(std::move(release)) {}

  void Handle(const sync::StopToken& stop, rpc::RPCConn& conn,
              const rpc::RPCRequest& req) override {
    inner->Handle(stop, conn, req);
  }

  void Idle() override {
    inner->Idle();
    release();
  }

 private:
  // Constant after construction.
  const std::shared_ptr<rpc::RPCHandler> inner;
  const std::function<void()> release;
};

}  // namespace

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void MapLargeBlocks() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

std::shared_ptr<rpc::RPCHandler> ReleaseMemoryWhenIdle(std::shared_ptr<rpc::RPCHandler> inner,
                                                       std::function<void()> release) {
  assert(inner != nullptr && release != nullptr);
  return std::make_shared<ReleasingHandler>(std::move(inner), std::move(release));
}

}  // namespace opsagent::cli
