#include "cli/client/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>
#include <utility>

namespace opsagent::cli {
namespace {

class ReleasingHandler final : public rpc::RPCHandler {
 public:
  ReleasingHandler(std::shared_ptr<rpc::RPCHandler> wrapped, std::function<void()> releaseFn)
      : inner(std::move(wrapped)), release(std::move(releaseFn)) {}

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

// Pages out the read-only loadable segments of the main program (the entry
// without a name).
int PageOutReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  const uintptr_t pageMask = ~static_cast<uintptr_t>(::getpagesize() - 1);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & pageMask;
    uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + ~pageMask) & pageMask;
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  return 1;  // the main program comes first; nothing else to see
}

}  // namespace

void ReleaseProgramPages() {
#if defined(MADV_PAGEOUT)
  ::dl_iterate_phdr(PageOutReadOnlySegments, nullptr);
#endif
}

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
