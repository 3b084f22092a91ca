// Moving one range of accelerator memory through a CPU-visible buffer (the
// accelerator memory itself on a unified board, else a staging buffer) to a
// handler that consumes or fills it; the file-bound forms are slots 60 and 61
// of qxrt_debug.
#ifndef QXRT_DEBUG_DEVICE_MEM_DUMP_H_
#define QXRT_DEBUG_DEVICE_MEM_DUMP_H_

#include <stdint.h>

#include "qxrt/qxrt_debug.h"

extern "C" {

// Consumes or fills size bytes at cpu_buf; 0 on success.
typedef enumqxrtError (*qxrt_device_memory_handler_t)(void* cpu_buf, uint32_t size,
                                                      void* user_data);

// Address 0 fails with 57 (even with size 0); size 0 succeeds without calling
// the handler.
QXRT_API enumqxrtError DumpDeviceMemory(uint64_t opu_addr, uint32_t size,
                                        qxrt_device_memory_handler_t handler, void* user_data);
// After a failed handler nothing is copied into accelerator memory; on a
// unified board the handler wrote into it directly.
QXRT_API enumqxrtError RestoreDeviceMemory(uint64_t opu_addr, uint32_t size,
                                           qxrt_device_memory_handler_t handler, void* user_data);

// Write or read size bytes at the position of the qxrt_fstream_t `stream`.
QXRT_API enumqxrtError DumpDeviceMemoryHandler(void* cpu_buf, uint32_t size, void* stream);
QXRT_API enumqxrtError RestoreDeviceMemoryHandler(void* cpu_buf, uint32_t size, void* stream);

}  // extern "C"

#endif  // QXRT_DEBUG_DEVICE_MEM_DUMP_H_
