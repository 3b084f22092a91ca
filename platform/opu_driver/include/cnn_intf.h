/*
 * The accelerator driver interface (library libcnn_intf.so.1) as the runtime
 * calls it. On the board the vendor's driver provides these functions; on any
 * other machine the stand-in under platform/opu_driver does.
 */
#ifndef CNN_INTF_H_
#define CNN_INTF_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Memory ------------------------------------------------------------ */

/* Allocation flag bit 0: the block is cached by the CPU. */
#define OPU_MEM_FLAG_CACHEABLE 0x1u

/* Cache maintenance operations of opu_mem_cache_flush. */
#define OPU_CACHE_INVALIDATE 1u /* before the CPU reads what the device wrote */
#define OPU_CACHE_CLEAN 2u      /* before the device reads what the CPU wrote */

/* Directions of opu_memcpy. */
#define OPU_MEMCPY_TO_DEVICE 0u
#define OPU_MEMCPY_TO_CPU 1u

/* An accelerator memory block of at least size bytes, or NULL. */
void* opu_mem_alloc(uint32_t size, uint32_t flags);
/* Accelerator-visible CPU memory, same contract. */
void* opu_cpumem_alloc(uint32_t size, uint32_t flags);
int opu_mem_free(void* addr);
int opu_cpumem_free(void* addr);
/* Copies size bytes; 0 on success. */
int opu_memcpy(void* dst, const void* src, uint32_t size, uint32_t direction);
int opu_mem_cache_flush(void* addr, uint32_t size, uint32_t operation);
/* Device (physical) address of a process address, 0 when unknown. */
uint64_t opu_mem_phyaddr(const void* addr);
/* Non-zero when the block holding addr is cached by the CPU. */
int opu_mem_is_cacheable(const void* addr);
/* Maps a device address range to a process address, NULL on failure. */
void* opu_mem_register(uint64_t phys_addr, uint32_t size);
int opu_mem_unregister(void* addr);

/* ---- Cores ------------------------------------------------------------- */

/* Size of one function-call descriptor taken by the cores. */
#define OPU_FUNCCALL_SIZE 1080u

/* Opens core 0 or 1; 0 on success. */
int cnn_core_open(int core);
/* Free descriptor slots of a core's queue (core 0, 1, or 2 for both). */
int qx_opu_core_fc_avl_cap(int core_id);
/*
 * Queues count descriptors of OPU_FUNCCALL_SIZE bytes on driver core
 * driver_core (1 core 0, 2 core 1, 3 both cores); preempt != 0 queues them
 * ahead of normal submissions. >= 0 when queued.
 */
int qx_opu_core_set_fc_prio(const void* funccalls, uint32_t count, uint32_t driver_core,
                            uint32_t reserved, uint32_t preempt);
/*
 * Waits up to timeout_ms for a submission on driver_core to complete and
 * returns its interrupt id, or a value below 1 when none completed.
 */
int cnn_core_wait_fc_done(uint32_t driver_core, uint32_t timeout_ms);
/* Chip code: three ASCII letters in bits 0..23 (little-endian), variant in 28..31. */
uint32_t qx_opu_core_type(int core);

/* ---- Optional functions, looked up by name at run time ------------------ */

/* 0 on success. */
typedef int (*qx_opu_version_fn)(uint32_t* major, uint32_t* minor, uint32_t* patch);
/* The core's current clock in Hz. */
typedef uint64_t (*qx_opu_get_clk_fn)(int core);
/* Non-zero while any of the count descriptors still runs. */
typedef int (*qx_opu_core_is_fc_running_fn)(const void* funccalls, uint32_t count,
                                            uint32_t reserved);

#define QX_OPU_VERSION_SYMBOL "qx_opu_version"
#define QX_OPU_GET_CLK_SYMBOL "qx_opu_get_clk"
#define QX_OPU_CORE_IS_FC_RUNNING_SYMBOL "qx_opu_core_is_fc_running"

#ifdef __cplusplus
}
#endif

#endif /* CNN_INTF_H_ */
