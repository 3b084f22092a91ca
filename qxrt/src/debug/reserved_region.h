// The board's reserved region: the physical memory that holds accelerator
// instructions and data, which the board program memstat reports on its
// "ion_reserved" line. It is found once per process, mapped once through the
// device file, and physical addresses inside it turn into process addresses.
//
//   void* insts = nullptr;
//   QXRT_RETURN_IF_ERROR(qxrtInternalPhysStreamToPtr(phys, count, &insts));
//
// Which program and which device file are the platform's facts
// (reserved_region_platform.cc): "/dev/mem" and memstat on the board, the
// driver stand-in's arena with the stand-in platform.
#ifndef QXRT_DEBUG_RESERVED_REGION_H_
#define QXRT_DEBUG_RESERVED_REGION_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

extern "C" {

// Runs the program at the absolute path command (no shell, no search) and
// collects what it printed: a byte array ending in one zero byte, written on
// success only, released with qxrtInternalDynArrayDestroy.
QXRT_API enumqxrtError ExecProgramAndGetOutput(qxrt_dyn_array_t* output, const char* command);

// The region's start and size (both written on success only); memstat runs
// until one call succeeds, later calls answer from the cache.
QXRT_API enumqxrtError GetIonAddressAndSize(uint32_t* address, uint32_t* size);

// Start, size and start + size (modulo 2^32) of the region; 0 on failure.
QXRT_API uint32_t opu_internal_get_ion_addr(void);
QXRT_API uint32_t opu_internal_get_ion_size(void);
QXRT_API uint32_t opu_internal_get_ion_end(void);

// The accelerator's DDR base is the region's start: any other base is refused.
QXRT_API enumqxrtError opu_internal_set_opu_ddr_base(uint32_t base);

// The process address of the region's first byte; null when the region
// cannot be found or mapped (a failed mapping is tried again next call).
QXRT_API void* opu_internal_get_ion_ptr(void);

// The process address of a physical address in the region; null outside it.
QXRT_API void* opu_internal_phyaddr_to_ion_ptr(uint32_t phyaddr);

// The process address of a stream of count 8-byte instructions at physical
// address phys: succeeds only when [phys, phys + 8 * count) lies inside the
// region; 57 otherwise, with *ptr untouched.
QXRT_API enumqxrtError qxrtInternalPhysStreamToPtr(uint64_t phys, uint32_t count, void** ptr);

// The platform's facts: the device file that maps physical memory, and the
// absolute path of memstat (null when the platform has none).
QXRT_API const char* qxrtInternalReservedRegionDeviceFile(void);
QXRT_API const char* qxrtInternalMemstatProgram(void);

}  // extern "C"

#endif  // QXRT_DEBUG_RESERVED_REGION_H_
