#include "cli/client/memory.h"

#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/testing/emulation.h"
#include "pkg/testing/peer.h"

// Sanitizer builds replace the C library's allocator with their own, and
// only the GNU C library's heap is trimmed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OPSAGENT_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OPSAGENT_OWN_ALLOCATOR 1
#endif
#endif
#if defined(OPSAGENT_OWN_ALLOCATOR) || !defined(__GLIBC__)
constexpr bool kTrimsTheHeap = false;
#else
constexpr bool kTrimsTheHeap = true;
#endif

namespace opsagent::cli {
namespace {

// Shared record of what the inner handler and the release function saw.
struct Events {
  sync::Mutex Mu;
  std::vector<std::string> List GUARDED_BY(Mu);

  void Add(std::string event) EXCLUDES(Mu) {
    sync::MutexLock lock(&Mu);
    List.push_back(std::move(event));
  }
  std::vector<std::string> Take() EXCLUDES(Mu) {
    sync::MutexLock lock(&Mu);
    return std::exchange(List, {});
  }
};

class InnerHandler final : public rpc::RPCHandler {
 public:
  explicit InnerHandler(Events* record) : events(record) {}
  void Handle(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest& req) override {
    events->Add("handle " + req.Method + " " + std::to_string(req.ID.Number()));
  }
  void Idle() override { events->Add("inner idle"); }

 private:
  Events* const events;
};

class IgnoreAll final : public rpc::RPCHandler {
  void Handle(const sync::StopToken&, rpc::RPCConn&, const rpc::RPCRequest&) override {}
};

TEST(ReleaseMemoryWhenIdleTest, ForwardsMessagesAndReleasesAfterTheInnerIdleWork) {
  Events events;
  auto handler = ReleaseMemoryWhenIdle(std::make_shared<InnerHandler>(&events),
                                       [&events] { events.Add("release"); });
  testing::PairedPeer peer;
  auto conn =
      rpc::NewRPCConn(sync::StopToken::Root(), peer.TakeConnEnd(), std::make_shared<IgnoreAll>());
  rpc::RPCRequest req;
  req.Method = "process.scan";
  req.ID = rpc::RPCID::Number(7);
  handler->Handle(sync::StopToken::Root(), *conn, req);
  EXPECT_EQ(events.Take(), std::vector<std::string>{"handle process.scan 7"});
  handler->Idle();
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"inner idle", "release"}));
  (void)conn->Close();
}

// Resident bytes of this process.
long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(ReleaseFreedMemoryTest, GivesFreedHeapPagesBack) {
  if (!kTrimsTheHeap) GTEST_SKIP() << "this build's allocator is not the C library's heap";
  // 32 MiB in small blocks; one block in every 32 stays, so the heap's top
  // cannot shrink and the free pages between the survivors stay resident
  // until they are released.
  constexpr size_t kBlocks = 64 * 1024, kSize = 512, kKeepEvery = 32;
  std::vector<char*> blocks(kBlocks);
  for (char*& b : blocks) {
    b = new char[kSize];
    std::fill(b, b + kSize, 'x');
  }
  for (size_t i = 0; i < kBlocks; ++i) {
    if (i % kKeepEvery != 0) {
      delete[] blocks[i];
      blocks[i] = nullptr;
    }
  }
  long before = ResidentBytes();
  ReleaseFreedMemory();
  long after = ResidentBytes();
  for (char* b : blocks) delete[] b;
  EXPECT_GT(before - after, 8L << 20) << "before " << before << ", after " << after;
}

TEST(MapLargeBlocksTest, ALargeBlockGoesBackWhenFreedAlsoAfterALargerOne) {
  if (!kTrimsTheHeap) GTEST_SKIP() << "this build's allocator is not the C library's heap";
  OPSAGENT_SKIP_IF_EMULATED(
      "resident size includes the emulator's own memory, which grows as it runs");
  MapLargeBlocks();
  auto touched = [](size_t size) {
    char* b = new char[size];
    std::fill(b, b + size, 'x');
    // Keeps an optimising compiler from eliding the unused allocation.
    asm volatile("" : : "r"(b) : "memory");
    return b;
  };
  // Freeing a large block would by default move later ones into the heap.
  delete[] touched(16 << 20);
  char* block = touched(4 << 20);
  long during = ResidentBytes();
  delete[] block;
  long after = ResidentBytes();
  EXPECT_GT(during - after, 3L << 20) << "during " << during << ", after " << after;
}

// Resident kilobytes of the mappings of this program's own file that are
// not writable (its code and read-only data), without the pages the loader
// wrote (relocated tables), which are no longer the file's.
long ProgramReadOnlyKB() {
  std::ifstream smaps("/proc/self/smaps");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string line;
  bool counting = false;
  long kb = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && (std::islower(static_cast<unsigned char>(line[0])) ||
                          std::isdigit(static_cast<unsigned char>(line[0])))) {
      // A mapping's first line: range, permissions, offset, device, inode, path.
      counting = line.ends_with(" " + self) &&
                 (line.find(" r-x") != std::string::npos || line.find(" r--") != std::string::npos);
      continue;
    }
    if (counting && line.starts_with("Rss:")) kb += std::stol(line.substr(4));
    if (counting && line.starts_with("Anonymous:")) kb -= std::stol(line.substr(10));
  }
  return kb;
}

// Reads one byte of every page of the program's read-only segments, so
// that all of them are resident. Those bytes belong to no object, which
// AddressSanitizer would report.
__attribute__((no_sanitize_address)) int TouchReadOnlySegments(dl_phdr_info* info, size_t,
                                                               void* sum) {
  if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    auto* p = reinterpret_cast<const volatile unsigned char*>(info->dlpi_addr + ph.p_vaddr);
    for (size_t off = 0; off < ph.p_filesz; off += 4096) *static_cast<unsigned*>(sum) += p[off];
  }
  return 1;
}

TEST(ReleaseProgramPagesTest, CodePagesLeaveTheResidentSet) {
  OPSAGENT_SKIP_IF_EMULATED("the kernel sees the emulator's pages, not the program's");
  unsigned sum = 0;
  ::dl_iterate_phdr(TouchReadOnlySegments, &sum);
  long before = ProgramReadOnlyKB();
  ASSERT_GT(before, 64) << "this test program has no resident code?";
  ReleaseProgramPages();
  long after = ProgramReadOnlyKB();
  // What runs between the two readings comes back; most of it stays out.
  EXPECT_LT(after, before / 2) << "file-backed: " << before << " kB before, " << after
                               << " kB after";
}

}  // namespace
}  // namespace opsagent::cli
