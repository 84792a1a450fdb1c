// What a long-running process asks of the C library's allocator so that
// memory freed after a large exchange goes back to the system instead of
// leaving the resident size at its peak for good.
#pragma once

namespace opsagent::memory {

// Hands the free memory at the top and in the middle of the C library's heap
// back to the system (malloc_trim on glibc; nothing elsewhere). Cheap when
// there is nothing to give back. Safe to call from any thread.
void ReleaseFreedMemory();

// Makes the C library's allocator map every block of 128 KiB and more on its
// own, so that freeing it gives it back at once, and keeps that threshold
// fixed: by default the allocator raises it to the size of the first large
// block freed, and later large blocks (a scan's answer, its socket tables)
// then come from a heap that stays resident. Nothing elsewhere. Called once,
// at start.
void MapLargeBlocks();

}  // namespace opsagent::memory
