// Accelerator and host allocation with retries, and the process address of a
// qxSysMem block.
#ifndef SRC_UTIL_MEMORY_UTIL_H_
#define SRC_UTIL_MEMORY_UTIL_H_

#include <stdint.h>

#include "qx_sys.h"

namespace vanto {
namespace dnn {

// Attempts and pause (milliseconds) every runtime caller uses.
constexpr int kAllocAttempts = 30;
constexpr int kAllocPauseMs = 1;

// qxSysAllocCachedMem (cached) or qxSysAllocMem up to `attempts` times,
// pausing `pause_ms` after every failed attempt. 0, or
// QX_SYS_STATUS_NO_MEMORY after the last failure (at once for attempts <= 0).
int qxSysAllocOPUMemWrapper(uint32_t size, qxSysMem* mem, bool cached, int attempts,
                            int pause_ms);

// malloc with the same retries; null after the last failure. Free with free().
void* malloc_wrapper(uint32_t size, int attempts, int pause_ms);

// The address through which the CPU reaches the block: its own virtAddr when
// the driver knows it, else a (cached) registration of its device range.
uint64_t get_sysmem_vaddr(const qxSysMem* mem);

// Sleeps `ms` milliseconds in full, resuming after signals.
void SleepMilliseconds(int ms);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_UTIL_MEMORY_UTIL_H_
