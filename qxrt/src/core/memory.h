// Accelerator memory of the runtime: the two memory pools, allocation with
// retry, release, staging buffers, copies between CPU and accelerator memory,
// and page protection of CPU memory.
//
// Typical use:
//
//   void* block = nullptr;
//   QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&block, size, flags, QXRT_POOL_EXACT));
//   void* cpu = nullptr;
//   QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(&cpu, size, 0, QXRT_POOL_NONE, block));
//   ... fill cpu ...
//   QXRT_RETURN_IF_ERROR(qxrtInternalCopyCpuToOpu(block, cpu, size));
//   qxrtInternalReleaseCpuStagingBuffer(cpu);
//   ...
//   qxrtInternalOpuMemFree(block);
#ifndef QXRT_CORE_MEMORY_H_
#define QXRT_CORE_MEMORY_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "qxrt/qxrt_core.h"

// Memory types stored in pool entries.
#define QXRT_MEMORY_TYPE_OPU 1u     // accelerator memory (opu_mem_alloc_fn)
#define QXRT_MEMORY_TYPE_OPU_CPU 2u // accelerator-visible CPU memory (opu_cpumem_alloc_fn)

#define QXRT_MEMORY_POOL_LIST_SIZE 4096

struct qxrt_memory_pool_entry_t {
  void* address;
  uint32_t memory_type;  // QXRT_MEMORY_TYPE_*
  uint32_t size;         // size of the request it was last handed out for
  uint32_t flags;        // allocation flags; reuse requires equal flags
  uint32_t age;          // ageing passes on the to-free list
};
static_assert(sizeof(qxrt_memory_pool_entry_t) == 24, "pool entry layout");

struct qxrt_memory_pool_t {
  uint8_t initialised;
  qxrt_memory_pool_entry_t in_use[QXRT_MEMORY_POOL_LIST_SIZE];  // blocks handed out
  int32_t in_use_top;                                           // -1: empty
  qxrt_memory_pool_entry_t to_free[QXRT_MEMORY_POOL_LIST_SIZE]; // parked blocks
  int32_t to_free_top;                                          // -1: empty
  pthread_mutex_t mutex;
};

// Kinds of qxrtInternalReleaseMemoryByDescriptor.
#define QXRT_MEMORY_KIND_HOST 0
#define QXRT_MEMORY_KIND_OPU 1
#define QXRT_MEMORY_KIND_OPU_CPU 2

struct qxrt_memory_descriptor_t {
  void* address;
  int32_t kind;  // QXRT_MEMORY_KIND_*
};

extern "C" {

// The pools of type 1 (exact reuse) and 2 (near reuse).
QXRT_API extern qxrt_memory_pool_t qxrt_memory_pool_exact;
QXRT_API extern qxrt_memory_pool_t qxrt_memory_pool_near;

// Pool of a pool type (1 or 2), else NULL.
QXRT_API qxrt_memory_pool_t* qxrtInternalGetMemoryPool(int32_t pool_type);

// ---- Pool lists (list: the in_use or to_free array of one of the pools) ----

// Enters a block at the top of list; returns the address or NULL.
QXRT_API void* qxrtInternalAddToPoolList(qxrt_memory_pool_entry_t* list, uint32_t size,
                                         uint32_t flags, void* address, uint32_t memory_type);
// Removes entry index (the top entry moves into its place); returns its
// address, NULL for an empty list or an index above the top.
QXRT_API void* qxrtInternalDeleteFromPoolList(qxrt_memory_pool_entry_t* list, int32_t index);
// The same, refusing an index above the list's last position first.
QXRT_API void* qxrtInternalDeleteFromPoolListChecked(qxrt_memory_pool_entry_t* list,
                                                     int32_t index);

// Diagnostics: entries of a list (top + 1), -1 for an unknown list.
QXRT_API int32_t qxrtInternalGetPoolListCount(const qxrt_memory_pool_entry_t* list);
// Copy of pool 1 (exact != 0) or pool 2.
QXRT_API qxrt_memory_pool_t qxrtInternalCopyMemoryPool(int exact);
// Start-up initialisation of one pool (when not yet initialised).
QXRT_API void qxrtInternalInitMemoryPool(qxrt_memory_pool_t* pool);

// ---- Allocation and release -------------------------------------------

// From pool type 1 or 2 (NULL on failure).
QXRT_API void* qxrtInternalOpuMemAllocFromPool(int32_t pool_type, uint32_t size, uint32_t flags);
QXRT_API void* qxrtInternalOpuCpuMemAllocFromPool(int32_t pool_type, uint32_t size,
                                                  uint32_t flags);
// 0 parked, 1 no pool knows the block, 2 a pool mutex failed.
QXRT_API int qxrtInternalMemFreeFromPool(void* address, uint32_t memory_type);

// Allocation with pool and one deep-free retry. 46 / 47 on failure.
QXRT_API enumqxrtError qxrtInternalDeviceMalloc(void** out, uint32_t size, uint32_t flags,
                                                int32_t pool_type);
QXRT_API enumqxrtError qxrt_opu_cpumem_alloc_wrapper(void** out, uint32_t size, uint32_t flags,
                                                     int32_t pool_type);
QXRT_API enumqxrtError qxrtInternalOpuCpuMemAlloc(void** out, uint32_t size, uint32_t flags,
                                                  int32_t pool_type);

// Pool-aware release (NULL ignored).
QXRT_API void qxrtInternalOpuMemFree(void* address);
QXRT_API void qxrtInternalOpuCpuMemFree(void* address);
// Release by descriptor: 0, or 43 (no report) for an unknown kind.
QXRT_API enumqxrtError qxrtInternalReleaseMemoryByDescriptor(
    const qxrt_memory_descriptor_t* descriptor);

// ---- Ageing and emptying ------------------------------------------------

// One ageing pass over a pool's to-free list.
QXRT_API void qxrtInternalMemListClean(qxrt_memory_pool_t* pool);
// Ageing pass over pool 2, then pool 1.
QXRT_API void qxrtInternalMemListCleanAll(void);
// Releases every parked block of a pool.
QXRT_API void qxrtInternalDeepCleanMemoryPoolFreeList(qxrt_memory_pool_t* pool);
// Pool 2, then pool 1; 43 (no report) when pooling is off.
QXRT_API enumqxrtError qxrtInternalDeepCleanAllMemoryPools(void);

// ---- Staging and copies ------------------------------------------------

// CPU view of an accelerator block: the block itself on a unified address
// space, else new accelerator-visible CPU memory (not filled).
QXRT_API enumqxrtError qxrtInternalGetCpuStagingBuffer(void** out, uint32_t size, uint32_t flags,
                                                       int32_t pool_type, void* opu_address);
QXRT_API void qxrtInternalReleaseCpuStagingBuffer(void* buffer);
// Accelerator view of a CPU buffer: the buffer itself on a unified address
// space, else new accelerator memory (not filled).
QXRT_API enumqxrtError qxrtInternalGetOpuStagingBuffer(void** out, uint32_t size, uint32_t flags,
                                                       int32_t pool_type, void* cpu_address);
QXRT_API void qxrtInternalReleaseOpuStagingBuffer(void* buffer);

// Copies through opu_memcpy_fn; equal addresses on a unified address space
// only maintain the CPU cache. 45 on failure.
QXRT_API enumqxrtError qxrtInternalCopyOpuToCpu(void* cpu_dst, const void* opu_src, uint32_t size);
QXRT_API enumqxrtError qxrtInternalCopyCpuToOpu(void* opu_dst, const void* cpu_src, uint32_t size);
// direction: 0 CPU to accelerator, 1 accelerator to CPU.
QXRT_API enumqxrtError qxrtInternalCopyOpuCpu(void* dst, const void* src, uint32_t size,
                                              uint32_t direction);

// ---- CPU memory protection (prot: PROT_READ, PROT_READ | PROT_WRITE) ----

QXRT_API enumqxrtError CpuMemoryProtect(void* address, size_t length, int prot,
                                        int whole_pages_only);
QXRT_API enumqxrtError qxrtInternalProtectCpuMemory(void* address, size_t length, int prot,
                                                    int whole_pages_only);
QXRT_API enumqxrtError qxrtInternalProtectUnifiedMemory(void* address, size_t length, int prot,
                                                        int whole_pages_only);
QXRT_API enumqxrtError qxrtInternalSetCpuMemoryReadOnly(void* address, size_t length);
QXRT_API enumqxrtError qxrtInternalSetUnifiedMemoryReadOnly(void* address, size_t length);
QXRT_API enumqxrtError qxrtInternalSetCpuMemoryReadWrite(void* address, size_t length);
QXRT_API enumqxrtError qxrtInternalSetUnifiedMemoryReadWrite(void* address, size_t length);

}  // extern "C"

#endif  // QXRT_CORE_MEMORY_H_
