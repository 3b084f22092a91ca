// The two-record shared heap.
#include "qxm/heap.h"

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"

// Both records start empty (size 0), so neither is current and the first selection creates a heap.
// The lock is statically initialized, so no setup call is needed first.
qxrt_heap_table_t qxrt_heap_table = {{}, PTHREAD_RWLOCK_INITIALIZER};

namespace {

// Buffer addresses are stored as 64-bit integers. Going through uintptr_t turns them back into the
// pointers that the free call takes.
void* AsPointer(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// Creation marks the other non-empty record abandoned, and freeing clears size. So at most one
// record passes this test at any time, and none does before the first heap exists.
bool IsCurrent(const qxrt_heap_t& heap) { return heap.size != 0 && !heap.abandoned; }

// Frees one abandoned, unreferenced heap under the write lock. 8 when a
// buffer is missing (a core-0 buffer already freed is cleared first).
enumqxrtError FreeHeap(qxrt_heap_t& heap) {
  QXRT_LOG_INFO(1, "abandon heap %#lx/%#lx.\n", static_cast<unsigned long>(heap.core0_buffer),
                static_cast<unsigned long>(heap.core1_buffer));
  if (heap.core0_buffer == 0) return qxrtErrorMemoryOverflow;
  qxrtInternalOpuMemFree(AsPointer(heap.core0_buffer));
  heap.core0_buffer = 0;
  if (heap.core1_buffer == 0) return qxrtErrorMemoryOverflow;
  qxrtInternalOpuMemFree(AsPointer(heap.core1_buffer));
  heap.core1_buffer = 0;
  // Size, flag and count are reset only after both buffers are freed. That returns the record to
  // the empty state, which CreateHeap looks for when it picks a target.
  heap.size = 0;
  heap.abandoned = 0;
  heap.references.store(0);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

int qxrtInternalHeapWriteLock(void) { return pthread_rwlock_wrlock(&qxrt_heap_table.lock); }
int qxrtInternalHeapReadLock(void) { return pthread_rwlock_rdlock(&qxrt_heap_table.lock); }
int qxrtInternalHeapUnlock(void) { return pthread_rwlock_unlock(&qxrt_heap_table.lock); }

enumqxrtError qxrtInternalCreateHeap(uint32_t* heap_id, uint32_t size) {
  qxrt_heap_t* heaps = qxrt_heap_table.heaps;
  // An empty record is taken, record 0 before record 1. The value 2 means both records still hold
  // heaps. For example, sizes {4096, 8192} give 2, and the request fails before anything is
  // allocated.
  const uint32_t target = heaps[0].size == 0 ? 0 : heaps[1].size == 0 ? 1 : 2;
  if (target == 2) {
    // The caller's write lock is released on this path as on every other, so callers must not
    // unlock again.
    qxrtInternalHeapUnlock();
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  // Both core buffers get the same allocation flag: 1 only when the heap-cacheable setting is on.
  const uint32_t flags = qxrt::HeapCacheable() ? 1u : 0u;
  void* buffers[2] = {nullptr, nullptr};
  for (int core = 0; core < 2; ++core) {
    enumqxrtError status = qxrtInternalDeviceMalloc(&buffers[core], size, flags, QXRT_POOL_NONE);
    // A success status with a null buffer still counts as an allocation failure.
    if (status == qxrtSuccess && buffers[core] == nullptr) status = qxrtErrorMemoryAllocationFail;
    if (status != qxrtSuccess) {
      // If core 1 fails, the core-0 buffer is freed so no half heap remains. The record has not
      // been written yet, so it stays empty.
      if (core == 1) qxrtInternalOpuMemFree(buffers[0]);
      qxrtInternalHeapUnlock();
      return QXRT_REPORT(status);
    }
  }
  qxrt_heap_t& heap = heaps[target];
  heap.core0_buffer = reinterpret_cast<uintptr_t>(buffers[0]);
  heap.core1_buffer = reinterpret_cast<uintptr_t>(buffers[1]);
  QXRT_LOG_INFO(1, "alloc heap size %u, addr =  %#lx/%#lx.\n", size,
                static_cast<unsigned long>(heap.core0_buffer),
                static_cast<unsigned long>(heap.core1_buffer));
  heap.size = size;
  heap.abandoned = 0;
  // The new heap starts with no references. Only qxrtInternalGetCurrentHeapIdAndAddRefCnt adds
  // them.
  heap.references.store(0);
  // With two records, 1 - target is the other one. The previous heap stays allocated for whoever
  // still references it, and qxrtInternalClearHeap frees it once its count is 0.
  qxrt_heap_t& other = heaps[1 - target];
  if (other.size != 0) {
    QXRT_LOG_INFO(1, "set heap %#lx/%#lx to abandon in future.\n",
                  static_cast<unsigned long>(other.core0_buffer),
                  static_cast<unsigned long>(other.core1_buffer));
    other.abandoned = 1;
  }
  qxrtInternalHeapUnlock();
  *heap_id = target;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalSelectHeap(uint32_t* heap_id, uint32_t size) {
  // The write lock is taken here because qxrtInternalCreateHeap expects it held and releases it.
  qxrtInternalHeapWriteLock();
  const qxrt_heap_t* heaps = qxrt_heap_table.heaps;
  for (uint32_t id = 0; id < 2; ++id) {
    // Record 0 wins when both fit. An empty record has size 0, so a request of 0 matches record 0
    // even when no heap exists, and nothing is allocated.
    if (size <= heaps[id].size && !heaps[id].abandoned) {
      *heap_id = id;
      qxrtInternalHeapUnlock();
      return qxrtSuccess;
    }
  }
  // On this path the lock is released inside qxrtInternalCreateHeap, not here.
  QXRT_RETURN_IF_ERROR(qxrtInternalCreateHeap(heap_id, size));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalClearHeap(void) {
  for (qxrt_heap_t& heap : qxrt_heap_table.heaps) {
    // The first look, under the read lock, skips records that cannot be freed without blocking
    // readers.
    qxrtInternalHeapReadLock();
    bool candidate = heap.abandoned && heap.references.load() == 0;
    qxrtInternalHeapUnlock();
    if (!candidate) continue;
    qxrtInternalHeapWriteLock();
    // A reference may have been taken in between.
    candidate = heap.abandoned && heap.references.load() == 0;
    const enumqxrtError status = candidate ? FreeHeap(heap) : qxrtSuccess;
    qxrtInternalHeapUnlock();
    // A failed free stops the loop, so a later record is not examined in that call.
    if (status != qxrtSuccess) return QXRT_REPORT(status);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetCurrentHeapIdAndAddRefCnt(uint32_t* heap_id, uint32_t* heap_size) {
  qxrtInternalHeapReadLock();
  qxrt_heap_t* heaps = qxrt_heap_table.heaps;
  // Record 0 is checked first. Since at most one record is current, the order only matters for
  // readability.
  const int id = IsCurrent(heaps[0]) ? 0 : IsCurrent(heaps[1]) ? 1 : -1;
  if (id < 0) {
    qxrtInternalHeapUnlock();
    // No report is made here, so "no heap yet" reaches the caller as a plain status.
    return qxrtErrorIllegalHeapRegion;
  }
  qxrt_heap_t& heap = heaps[id];
  *heap_id = static_cast<uint32_t>(id);
  *heap_size = heap.size;
  QXRT_LOG_INFO(4, "add heap ref cnt for %#lx/%#lx.\n",
                static_cast<unsigned long>(heap.core0_buffer),
                static_cast<unsigned long>(heap.core1_buffer));
  // The read lock is enough because the counter is atomic. Holding it keeps qxrtInternalClearHeap,
  // which needs the write lock, from freeing the heap while the reference is taken.
  heap.references.fetch_add(1);
  qxrtInternalHeapUnlock();
  return qxrtSuccess;
}

enumqxrtError qxrtInternalReduceHeapRefCnt(uint32_t heap_id) {
  if (heap_id > 1) return QXRT_REPORT(qxrtErrorIllegalHeapRegion);
  qxrtInternalHeapReadLock();
  qxrt_heap_t& heap = qxrt_heap_table.heaps[heap_id];
  QXRT_LOG_INFO(4, "reduce heap ref cnt for %#lx/%#lx.\n",
                static_cast<unsigned long>(heap.core0_buffer),
                static_cast<unsigned long>(heap.core1_buffer));
  const int32_t before = heap.references.fetch_sub(1);
  // A count of 0 is decremented to -1 and then restored to 0, so a stray extra release leaves the
  // count at 0.
  if (before <= 0) {
    heap.references.fetch_add(1);
    qxrtInternalHeapUnlock();
    return qxrtErrorIllegalHeapRegion;
  }
  QXRT_LOG_INFO(4, "heap ref cnt for %#lx/%#lx. = %u\n",
                static_cast<unsigned long>(heap.core0_buffer),
                static_cast<unsigned long>(heap.core1_buffer), static_cast<uint32_t>(before - 1));
  qxrtInternalHeapUnlock();
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetHeapRefCnt(int32_t* count, uint32_t heap_id) {
  if (count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (heap_id > 1) return QXRT_REPORT(qxrtErrorIllegalHeapRegion);
  *count = qxrt_heap_table.heaps[heap_id].references.load();
  return qxrtSuccess;
}

}  // extern "C"
