// Process-wide configuration of the accelerator runtime: the global
// configuration record, the switches beside it, the host-memory hooks, the
// configuration lock and the timed calls of the accelerator memory hooks.
//
// Everything here is read without locks. The configuration record keeps its
// C layout (debug tools copy it); its fields are written and read with atomic
// accesses through the accessors below.
#ifndef QXRT_CORE_CONFIG_H_
#define QXRT_CORE_CONFIG_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "cnn_intf.h"
#include "qxrt/qxrt_core.h"

static_assert(sizeof(qxrt_global_config_t) == 56, "configuration record layout");
static_assert(offsetof(qxrt_global_config_t, use_memory_pool) == 48, "pool byte offset");

// The four memory flags, in the order debug snapshots copy them.
struct qxrt_memory_flags_t {
  std::atomic<uint8_t> unified_address_space;  // CPU uses accelerator memory at the same address
  std::atomic<uint8_t> opu_mem_cacheable;      // QXRT_CACHEABLE != "false"
  std::atomic<uint8_t> heap_cacheable;         // QXRT_HEAP_CACHEABLE == "true"
  std::atomic<uint8_t> memory_protect;         // QXRT_MEMORY_PROTECT != "false"
};
static_assert(sizeof(qxrt_memory_flags_t) == 4, "four bytes");

extern "C" {

QXRT_API extern qxrt_global_config_t qxrt_global_config;
QXRT_API extern qxrt_memory_flags_t qxrt_memory_flags;
QXRT_API extern std::atomic<uint32_t> qxrt_code_cache_limit;  // bytes; 0: cache off
QXRT_API extern std::atomic<uint8_t> qxrt_config_is_set;
QXRT_API extern std::atomic<uint64_t> qxrt_opu_mem_time_threshold_us;  // 0: no timing
QXRT_API extern qxrt_memory_hook_t qxrt_memory_hook;
// The driver's probe for running function calls; null when it has none.
QXRT_API extern std::atomic<qx_opu_core_is_fc_running_fn> qxrt_opu_core_is_fc_running;

// Fills null hooks of qxrt_global_config with the driver's functions and
// re-reads QXRT_TIME_US_OPU_MEM.
QXRT_API void InitGlobalConfigMemoryApiFromNullptr(void);
// Fills null entries of qxrt_memory_hook with the C library's functions.
QXRT_API void InitGlobalMemoryHookFromNullptr(void);

// The configuration lock; 0 or the thread library's error number (logged).
QXRT_API int qxrtInternalLockGlobalConfig(void);
QXRT_API int qxrtInternalUnlockGlobalConfig(void);

// Host allocations through the hooks.
QXRT_API void* qxrtInternalHookMalloc(size_t size);
QXRT_API void* qxrtInternalHookCalloc(size_t count, size_t size);
QXRT_API void qxrtInternalHookFree(void* ptr);  // ignores NULL

// Accelerator allocation and release through the configured hooks, timed
// against QXRT_TIME_US_OPU_MEM.
QXRT_API void* qxrtInternalRawOpuMemAlloc(uint32_t size, uint32_t flags);
QXRT_API void* qxrtInternalRawOpuCpuMemAlloc(uint32_t size, uint32_t flags);
QXRT_API void qxrtInternalRawOpuMemFree(void* addr);
QXRT_API void qxrtInternalRawOpuCpuMemFree(void* addr);

// The configured march (acquire read).
QXRT_API uint32_t qxrtInternalGetMarch(void);
// Replaces the march by tag when it is still QXRT_MARCH_UNKNOWN; returns the
// march found before.
QXRT_API uint32_t qxrtInternalSetMarchIfUnknown(uint32_t tag);

// Looks up the driver's qx_opu_core_is_fc_running in the process again.
QXRT_API void qxrtInternalProbeFcRunning(void);

// Test only: makes the process behave as a board whose CPU does not reach
// accelerator memory at the same address (unified_address_space 0, kept
// through later configuration calls); with unified != 0 the march decides
// again. The runtime never calls it.
QXRT_API void qxrtInternalSetSplitAddressSpaceForTest(int split);

}  // extern "C"

// Lock-free readers of the configuration and switches.
namespace qxrt {

inline bool UnifiedAddressSpace() {
  return qxrt_memory_flags.unified_address_space.load(std::memory_order_relaxed) != 0;
}
inline bool MemoryProtect() {
  return qxrt_memory_flags.memory_protect.load(std::memory_order_relaxed) != 0;
}
inline bool OpuMemCacheable() {
  return qxrt_memory_flags.opu_mem_cacheable.load(std::memory_order_relaxed) != 0;
}
inline bool HeapCacheable() {
  return qxrt_memory_flags.heap_cacheable.load(std::memory_order_relaxed) != 0;
}
inline uint32_t CodeCacheLimit() { return qxrt_code_cache_limit.load(std::memory_order_relaxed); }
inline bool UseMemoryPool() {
  return __atomic_load_n(&qxrt_global_config.use_memory_pool, __ATOMIC_RELAXED) != 0;
}
inline uint32_t FreeMemCacheAfterUnusedTimes() {
  return __atomic_load_n(&qxrt_global_config.free_mem_cache_after_unused_times, __ATOMIC_RELAXED);
}
inline qxrt_opu_memcpy_fn_t OpuMemcpyFn() {
  return __atomic_load_n(&qxrt_global_config.opu_memcpy_fn, __ATOMIC_RELAXED);
}
inline qxrt_opu_alloc_fn_t OpuCpuMemAllocFn() {
  return __atomic_load_n(&qxrt_global_config.opu_cpumem_alloc_fn, __ATOMIC_RELAXED);
}

}  // namespace qxrt

#endif  // QXRT_CORE_CONFIG_H_
