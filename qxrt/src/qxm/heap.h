// The shared heap: accelerator memory that all run instances of all loaded
// models use as their heap region, one buffer per accelerator core. At most
// two heaps exist: the current one and one abandoned (replaced by a larger
// heap, freed by the first clear after its last reference is gone).
#ifndef QXRT_QXM_HEAP_H_
#define QXRT_QXM_HEAP_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "qxrt/qxrt_qxm.h"

struct qxrt_heap_t {
  uint64_t core0_buffer;
  uint64_t core1_buffer;
  uint32_t size;  // 0: the record holds no heap
  uint8_t abandoned;
  std::atomic<int32_t> references;
};
static_assert(offsetof(qxrt_heap_t, size) == 16, "heap record");
static_assert(offsetof(qxrt_heap_t, abandoned) == 20, "heap record");
static_assert(offsetof(qxrt_heap_t, references) == 24, "heap record");
static_assert(sizeof(qxrt_heap_t) == 32, "heap record");

struct qxrt_heap_table_t {
  qxrt_heap_t heaps[2];
  pthread_rwlock_t lock;
};

extern "C" {

QXRT_API extern qxrt_heap_table_t qxrt_heap_table;

// Creates a heap of `size` bytes per core. The caller holds the write lock;
// it is released on every path.
QXRT_API enumqxrtError qxrtInternalCreateHeap(uint32_t* heap_id, uint32_t size);
// Picks (or creates) a heap of at least `size` bytes; 0 selects heap 0.
QXRT_API enumqxrtError qxrtInternalSelectHeap(uint32_t* heap_id, uint32_t size);
// Frees every abandoned heap without references.
QXRT_API enumqxrtError qxrtInternalClearHeap(void);
// Takes a reference on the current heap; 21 without a report when none.
QXRT_API enumqxrtError qxrtInternalGetCurrentHeapIdAndAddRefCnt(uint32_t* heap_id,
                                                                uint32_t* heap_size);
// Drops a reference; 21 without a report when the count is 0 (it stays 0).
QXRT_API enumqxrtError qxrtInternalReduceHeapRefCnt(uint32_t heap_id);
QXRT_API enumqxrtError qxrtInternalGetHeapRefCnt(int32_t* count, uint32_t heap_id);
QXRT_API int qxrtInternalHeapWriteLock(void);
QXRT_API int qxrtInternalHeapReadLock(void);
QXRT_API int qxrtInternalHeapUnlock(void);

}  // extern "C"

#endif  // QXRT_QXM_HEAP_H_
