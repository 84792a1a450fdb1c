#include "pkg/memory/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "pkg/testing/emulation.h"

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

namespace opsagent::memory {
namespace {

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

}  // namespace
}  // namespace opsagent::memory
