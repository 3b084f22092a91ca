// The two memory pools, allocation through them with one deep-free retry,
// pool-aware release, ageing and deep clean.
#include <pthread.h>
#include <setjmp.h>
#include <string.h>

#include <initializer_list>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"

// The records the runtime shares by layout follow the platform's ABI: its
// mutex sits in the pool record, its jump buffer in the abort-suppression
// record. Checked for the host and for the board.
#if defined(__x86_64__)
static_assert(sizeof(qxrt_memory_pool_t) == 196672, "pool record layout");
#elif defined(__aarch64__)
static_assert(sizeof(pthread_mutex_t) == 48, "the board's mutex");
static_assert(sizeof(jmp_buf) == 312, "the board's jump buffer");
static_assert(sizeof(qxrt_memory_pool_t) == 196680, "pool record layout on the board");
#endif

extern "C" {
// As globals the two pools start zeroed, so qxrtInternalInitMemoryPool must run before use: it
// sets both tops to -1 (a zero top would mean one entry) and initialises the mutex.
qxrt_memory_pool_t qxrt_memory_pool_exact;
qxrt_memory_pool_t qxrt_memory_pool_near;
}

namespace {

// Index of the last slot; every top stays within -1 (empty) to kListLast (full).
constexpr int32_t kListLast = QXRT_MEMORY_POOL_LIST_SIZE - 1;

// One of the four lists: its entries, its top and its kind.
struct PoolList {
  // Points into the pool record itself, so writes through entries and top change the pool
  // directly.
  qxrt_memory_pool_entry_t* entries;
  int32_t* top;
  // True for a to-free list, which evicts on overflow, false for an in-use list, which refuses.
  bool to_free;
};

// Lists are identified only by pointer identity with the four arrays of the two pools; any other
// pointer, even one inside those arrays, is logged and refused.
bool FindList(const qxrt_memory_pool_entry_t* list, PoolList* out) {
  for (qxrt_memory_pool_t* pool : {&qxrt_memory_pool_exact, &qxrt_memory_pool_near}) {
    if (list == pool->in_use) {
      *out = {pool->in_use, &pool->in_use_top, false};
      return true;
    }
    if (list == pool->to_free) {
      *out = {pool->to_free, &pool->to_free_top, true};
      return true;
    }
  }
  QXRT_LOG_ERROR("List pointer is not either in-use nor to-free from cpu or opu\n");
  return false;
}

// Releases a block by its memory type; false for an unknown type.
bool ReleaseByType(void* address, uint32_t memory_type) {
  // A null address still counts as released, so an empty slot never raises the unknown-type path.
  if (memory_type == QXRT_MEMORY_TYPE_OPU) {
    if (address != nullptr) qxrtInternalRawOpuMemFree(address);
    return true;
  }
  if (memory_type == QXRT_MEMORY_TYPE_OPU_CPU) {
    if (address != nullptr) qxrtInternalRawOpuCpuMemFree(address);
    return true;
  }
  return false;
}

bool Lock(qxrt_memory_pool_t* pool) {
  if (pthread_mutex_lock(&pool->mutex) == 0) return true;
  QXRT_LOG_ERROR("pthread lock failed\n");
  return false;
}

bool Unlock(qxrt_memory_pool_t* pool) {
  if (pthread_mutex_unlock(&pool->mutex) == 0) return true;
  QXRT_LOG_ERROR("pthread unlock failed\n");
  return false;
}

// Near reuse: a parked block of size parked serves a request when
// request <= parked < 3 * request / 2.
bool Fits(int32_t pool_type, uint32_t parked, uint32_t request) {
  if (pool_type == QXRT_POOL_EXACT) return parked == request;
  // The product is taken in 64 bits so that 3 * request cannot wrap for large sizes. For a parked
  // 100: request 80 gives a limit of 120 and fits, request 66 gives 99 and does not, request 101
  // fails the lower bound.
  return request <= parked && parked < (3 * static_cast<uint64_t>(request)) / 2;
}

// Reuses a parked block of the same flags and memory type or asks the driver for a new one, then
// records it as in use under the requested size. Returns null for an unknown pool type, a mutex
// failure, a failed driver allocation or a full in-use list.
void* AllocFromPool(int32_t pool_type, uint32_t size, uint32_t flags, uint32_t memory_type) {
  qxrt_memory_pool_t* pool = qxrtInternalGetMemoryPool(pool_type);
  if (pool == nullptr) {
    QXRT_LOG_ERROR("Unsupported pool type\n");
    return nullptr;
  }
  if (!Lock(pool)) return nullptr;
  // The most recently parked matching block wins.
  void* address = nullptr;
  for (int32_t i = pool->to_free_top; i >= 0; --i) {
    const qxrt_memory_pool_entry_t& entry = pool->to_free[i];
    if (entry.flags == flags && entry.memory_type == memory_type &&
        Fits(pool_type, entry.size, size)) {
      // Deletion moves the top entry into slot i, so the remaining parked entries do not keep
      // their parking order.
      address = qxrtInternalDeleteFromPoolList(pool->to_free, i);
      break;
    }
  }
  if (address == nullptr) {
    address = memory_type == QXRT_MEMORY_TYPE_OPU ? qxrtInternalRawOpuMemAlloc(size, flags)
                                                  : qxrtInternalRawOpuCpuMemAlloc(size, flags);
  }
  // The requested size is recorded, not the parked block's size, so a near-reused block can be
  // listed smaller than it really is.
  if (address != nullptr &&
      qxrtInternalAddToPoolList(pool->in_use, size, flags, address, memory_type) == nullptr) {
    // In-use list full: the block goes back to the driver.
    ReleaseByType(address, memory_type);
    address = nullptr;
  }
  if (!Unlock(pool)) return nullptr;
  return address;
}

// Moves a block from the pool's in-use list to its to-free list.
// 0 parked, 1 not in this pool, 2 mutex failure.
int ParkInPool(qxrt_memory_pool_t* pool, void* address, uint32_t memory_type, bool unified) {
  if (!Lock(pool)) return 2;
  int result = 1;
  for (int32_t i = pool->in_use_top; i >= 0; --i) {
    // A copy, because the delete below overwrites slot i with the top entry before the add reads
    // size, flags and type.
    const qxrt_memory_pool_entry_t entry = pool->in_use[i];
    if (entry.address == address && (unified || entry.memory_type == memory_type)) {
      qxrtInternalDeleteFromPoolList(pool->in_use, i);
      // The original type, size and flags go with the block, and its age restarts at 0; if to-free
      // is full, its top entry is released to make room.
      qxrtInternalAddToPoolList(pool->to_free, entry.size, entry.flags, address, entry.memory_type);
      result = 0;
      break;
    }
  }
  if (!Unlock(pool)) return 2;
  return result;
}

using AttemptFn = void* (*)(uint32_t size, uint32_t flags, int32_t pool_type);

// With pooling on and a real pool type the block comes from the pool with no cache step; the
// direct path invalidates the new block's cache on a unified address space.
void* AttemptOpuMem(uint32_t size, uint32_t flags, int32_t pool_type) {
  if (qxrt::UseMemoryPool() && pool_type != QXRT_POOL_NONE) {
    return qxrtInternalOpuMemAllocFromPool(pool_type, size, flags);
  }
  void* address = qxrtInternalRawOpuMemAlloc(size, flags);
  if (address != nullptr && qxrt::UnifiedAddressSpace()) {
    opu_mem_cache_flush(address, size, OPU_CACHE_INVALIDATE);
  }
  return address;
}

void* AttemptOpuCpuMem(uint32_t size, uint32_t flags, int32_t pool_type) {
  if (qxrt::UseMemoryPool() && pool_type != QXRT_POOL_NONE) {
    return qxrtInternalOpuCpuMemAllocFromPool(pool_type, size, flags);
  }
  // Direct accelerator-visible CPU allocations are not timed.
  void* address = qxrt::OpuCpuMemAllocFn()(size, flags);
  if (address != nullptr && qxrt::UnifiedAddressSpace()) {
    opu_mem_cache_flush(address, size, OPU_CACHE_INVALIDATE);
  }
  return address;
}

}  // namespace

extern "C" {

qxrt_memory_pool_t* qxrtInternalGetMemoryPool(int32_t pool_type) {
  if (pool_type == QXRT_POOL_EXACT) return &qxrt_memory_pool_exact;
  if (pool_type == QXRT_POOL_NEAR) return &qxrt_memory_pool_near;
  return nullptr;
}

// Repeated calls do nothing once initialised, so the mutex is set up only once.
void qxrtInternalInitMemoryPool(qxrt_memory_pool_t* pool) {
  if (pool->initialised) return;
  pool->initialised = 1;
  pool->in_use_top = -1;
  pool->to_free_top = -1;
  pthread_mutex_init(&pool->mutex, nullptr);
}

// Appends at top + 1 with age 0. A full in-use list refuses and returns null; a full to-free list
// releases the entry in the last slot and writes the new one there. If that release finds an
// unknown memory type, nothing is written and null comes back.
void* qxrtInternalAddToPoolList(qxrt_memory_pool_entry_t* list, uint32_t size, uint32_t flags,
                                void* address, uint32_t memory_type) {
  PoolList target;
  if (!FindList(list, &target)) return nullptr;
  int32_t index = *target.top + 1;
  if (index > kListLast) {
    if (!target.to_free) {
      QXRT_LOG_ERROR("List in-use full\n");
      return nullptr;
    }
    // A full to-free list gives up its most recently parked block.
    const qxrt_memory_pool_entry_t& evicted = target.entries[kListLast];
    if (!ReleaseByType(evicted.address, evicted.memory_type)) return nullptr;
    index = kListLast;
  }
  target.entries[index] = {address, memory_type, size, flags, 0};
  *target.top = index;
  return address;
}

void* qxrtInternalDeleteFromPoolList(qxrt_memory_pool_entry_t* list, int32_t index) {
  PoolList target;
  if (!FindList(list, &target)) return nullptr;
  const int32_t top = *target.top;
  if (top < 0) {
    QXRT_LOG_ERROR("Trying to delete from empty list\n");
    return nullptr;
  }
  // An index above the top is refused without reading the slot, so stale data past the top is
  // never returned.
  if (index < 0 || index > top) return nullptr;
  void* address = target.entries[index].address;
  // Filling the gap with the top entry keeps deletion constant-time at the cost of order.
  target.entries[index] = target.entries[top];  // the top entry, age included, fills the gap
  target.entries[top] = {};
  *target.top = top - 1;
  return address;
}

void* qxrtInternalDeleteFromPoolListChecked(qxrt_memory_pool_entry_t* list, int32_t index) {
  // Adds only an upper bound on the slot index before the lookup; the bound against the top is
  // checked inside.
  if (index > kListLast) return nullptr;
  return qxrtInternalDeleteFromPoolList(list, index);
}

// -1 for an unknown list, otherwise top + 1, so an empty list counts 0.
int32_t qxrtInternalGetPoolListCount(const qxrt_memory_pool_entry_t* list) {
  PoolList target;
  if (!FindList(list, &target)) return -1;
  return *target.top + 1;
}

// Nonzero picks the exact pool, zero the near pool. The copy is taken under the mutex when it can
// be locked and taken anyway when it cannot, and the whole record is returned by value.
qxrt_memory_pool_t qxrtInternalCopyMemoryPool(int exact) {
  qxrt_memory_pool_t* pool = exact ? &qxrt_memory_pool_exact : &qxrt_memory_pool_near;
  qxrt_memory_pool_t copy;
  const bool locked = Lock(pool);
  memcpy(static_cast<void*>(&copy), pool, sizeof(copy));
  if (locked) Unlock(pool);
  return copy;
}

void* qxrtInternalOpuMemAllocFromPool(int32_t pool_type, uint32_t size, uint32_t flags) {
  return AllocFromPool(pool_type, size, flags, QXRT_MEMORY_TYPE_OPU);
}

void* qxrtInternalOpuCpuMemAllocFromPool(int32_t pool_type, uint32_t size, uint32_t flags) {
  return AllocFromPool(pool_type, size, flags, QXRT_MEMORY_TYPE_OPU_CPU);
}

// 0 parked, 2 mutex failure, 1 only when neither pool holds the address; the exact pool is asked
// first and the near pool only on 1.
int qxrtInternalMemFreeFromPool(void* address, uint32_t memory_type) {
  // On a unified address space the address alone identifies the block.
  const bool unified = qxrt::UnifiedAddressSpace();
  const int exact = ParkInPool(&qxrt_memory_pool_exact, address, memory_type, unified);
  if (exact != 1) return exact;
  return ParkInPool(&qxrt_memory_pool_near, address, memory_type, unified);
}

// Only a 1 (not in any pool) reaches the driver; a parked block stays with its pool, and after a
// mutex failure the block stays on its in-use list.
void qxrtInternalOpuMemFree(void* address) {
  if (address == nullptr) return;
  if (qxrt::UseMemoryPool() && qxrtInternalMemFreeFromPool(address, QXRT_MEMORY_TYPE_OPU) != 1) {
    return;  // parked, or left where it is after a mutex failure
  }
  qxrtInternalRawOpuMemFree(address);
}

void qxrtInternalOpuCpuMemFree(void* address) {
  if (address == nullptr) return;
  if (qxrt::UseMemoryPool() &&
      qxrtInternalMemFreeFromPool(address, QXRT_MEMORY_TYPE_OPU_CPU) != 1) {
    return;
  }
  qxrtInternalRawOpuCpuMemFree(address);
}

// Host memory goes through the hook free and accelerator kinds through the pool-aware frees; an
// unknown kind returns its status without a report.
enumqxrtError qxrtInternalReleaseMemoryByDescriptor(const qxrt_memory_descriptor_t* descriptor) {
  if (descriptor == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  switch (descriptor->kind) {
    case QXRT_MEMORY_KIND_HOST:
      qxrtInternalHookFree(descriptor->address);
      return qxrtSuccess;
    case QXRT_MEMORY_KIND_OPU:
      qxrtInternalOpuMemFree(descriptor->address);
      return qxrtSuccess;
    case QXRT_MEMORY_KIND_OPU_CPU:
      qxrtInternalOpuCpuMemFree(descriptor->address);
      return qxrtSuccess;
    default:
      return qxrtErrorInvalidMemoryPool;
  }
}

}  // extern "C"

namespace {

// First attempt, and after a deep free of both pools one retry.
enumqxrtError AllocWithRetry(void** out, uint32_t size, uint32_t flags, int32_t pool_type,
                             AttemptFn attempt, enumqxrtError failure, const char* retry_text) {
  // out is written only on success, so a caller's old value is kept on failure.
  if (out == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  void* address = attempt(size, flags, pool_type);
  if (address == nullptr) {
    // Without pooling there is nothing to deep-free, so the first failure is final and no retry
    // text is logged.
    if (!qxrt::UseMemoryPool()) return QXRT_REPORT(failure);
    QXRT_LOG_INFO(1, "%s", retry_text);
    if (!qxrt::UseMemoryPool()) return QXRT_REPORT(qxrtErrorInvalidMemoryPool);
    // Both pools' parked blocks go back to the driver before the single retry; in-use lists are
    // not touched.
    qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_near);
    qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact);
    address = attempt(size, flags, pool_type);
    if (address == nullptr) return QXRT_REPORT(failure);
  }
  *out = address;
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalDeviceMalloc(void** out, uint32_t size, uint32_t flags,
                                       int32_t pool_type) {
  return AllocWithRetry(out, size, flags, pool_type, &AttemptOpuMem, qxrtErrorOPUMemAllocFail,
                        "opu mem alloc from pool FAILED, try to deep free mem pool.");
}

enumqxrtError qxrt_opu_cpumem_alloc_wrapper(void** out, uint32_t size, uint32_t flags,
                                            int32_t pool_type) {
  return AllocWithRetry(out, size, flags, pool_type, &AttemptOpuCpuMem, qxrtErrorOPUCPUMemAllocFail,
                        "opu cpumem alloc from pool FAILED, try to deep free mem pool.");
}

enumqxrtError qxrtInternalOpuCpuMemAlloc(void** out, uint32_t size, uint32_t flags,
                                         int32_t pool_type) {
  return qxrt_opu_cpumem_alloc_wrapper(out, size, flags, pool_type);
}

// Each pass adds one to every parked block's age and releases those with age above the threshold:
// threshold 64 releases on the 65th pass, threshold 0 on the first.
void qxrtInternalMemListClean(qxrt_memory_pool_t* pool) {
  if (pool == nullptr || !Lock(pool)) return;
  const uint32_t threshold = qxrt::FreeMemCacheAfterUnusedTimes();
  // Age every parked block; release those past the threshold, highest index
  // first, so that the top entry moving into a gap is one already examined.
  for (int32_t i = pool->to_free_top; i >= 0; --i) {
    qxrt_memory_pool_entry_t& entry = pool->to_free[i];
    entry.age += 1;
    if (entry.age > threshold) {
      // An entry of unknown type is logged but still removed from the list.
      if (!ReleaseByType(entry.address, entry.memory_type)) {
        QXRT_LOG_ERROR("unexpected memory type to free!\n");
      }
      qxrtInternalDeleteFromPoolList(pool->to_free, i);
    }
  }
  Unlock(pool);
}

void qxrtInternalMemListCleanAll(void) {
  qxrtInternalMemListClean(&qxrt_memory_pool_near);
  qxrtInternalMemListClean(&qxrt_memory_pool_exact);
}

// Releases every parked block from the bottom up, zeroes the used slots and empties the list; the
// in-use list stays as it is.
void qxrtInternalDeepCleanMemoryPoolFreeList(qxrt_memory_pool_t* pool) {
  if (pool == nullptr || !Lock(pool)) return;
  for (int32_t i = 0; i <= pool->to_free_top; ++i) {
    const qxrt_memory_pool_entry_t& entry = pool->to_free[i];
    if (!ReleaseByType(entry.address, entry.memory_type)) {
      QXRT_LOG_ERROR("unexpected memory type to free!\n");
    }
  }
  if (pool->to_free_top >= 0) {
    memset(static_cast<void*>(pool->to_free), 0,
           sizeof(pool->to_free[0]) * static_cast<size_t>(pool->to_free_top + 1));
  }
  pool->to_free_top = -1;
  Unlock(pool);
}

enumqxrtError qxrtInternalDeepCleanAllMemoryPools(void) {
  // With pooling off nothing is cleaned and the status says so.
  if (!qxrt::UseMemoryPool()) return qxrtErrorInvalidMemoryPool;
  qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_near);
  qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact);
  return qxrtSuccess;
}

}  // extern "C"
