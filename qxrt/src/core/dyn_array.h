// Operations on qxrt_dyn_array_t (qxrt/qxrt_core.h), the runtime's growable
// array of fixed-size elements in host memory or accelerator-visible CPU
// memory. Every operation returns an enumqxrtError; misuse gives
// qxrtErrorForDeveloper (57) with a failure report.
//
//   qxrt_dyn_array_t calls = {};
//   QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreate(&calls, sizeof(Call), 0));
//   QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(&calls, &call));
//   Call* first = static_cast<Call*>(calls.data);
//   ...
//   qxrtInternalDynArrayDestroy(&calls);
#ifndef QXRT_CORE_DYN_ARRAY_H_
#define QXRT_CORE_DYN_ARRAY_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

extern "C" {

QXRT_API enumqxrtError qxrtInternalDynArrayValidate(const qxrt_dyn_array_t* array);
// Validation, then 57 (no report of its own) when frozen.
QXRT_API enumqxrtError qxrtInternalDynArrayCheckMutable(const qxrt_dyn_array_t* array);

// Storage for n elements following in_opu_cpumem; NULL on failure (a
// failed accelerator-visible allocation has reported itself). Sizes above
// 32 bits fail.
QXRT_API void* qxrtInternalDynArrayAllocStorage(const qxrt_dyn_array_t* array, uint32_t n);
QXRT_API void qxrtInternalDynArrayFreeStorage(const qxrt_dyn_array_t* array, void* data);

// Host-memory array.
QXRT_API enumqxrtError qxrtInternalDynArrayCreate(qxrt_dyn_array_t* array, uint32_t element_size,
                                                  uint32_t capacity);
// Array in accelerator-visible CPU memory.
QXRT_API enumqxrtError qxrtInternalDynArrayCreateInOpuCpuMem(qxrt_dyn_array_t* array,
                                                             uint32_t element_size,
                                                             uint32_t capacity, int32_t alloc_flags,
                                                             int32_t pool_type);
// Releases the storage unless handed over; allowed on frozen arrays.
QXRT_API enumqxrtError qxrtInternalDynArrayDestroy(qxrt_dyn_array_t* array);
// Cuts count to n when n < count; grows the capacity to at least n.
QXRT_API enumqxrtError qxrtInternalDynArrayReserve(qxrt_dyn_array_t* array, uint32_t n);
// Appends one unwritten element; *out is its address.
QXRT_API enumqxrtError qxrtInternalDynArrayEmplaceBack(void** out, qxrt_dyn_array_t* array);
// Appends a copy of element_size bytes at element.
QXRT_API enumqxrtError qxrtInternalDynArrayPushBack(qxrt_dyn_array_t* array, const void* element);
// Appends n unwritten elements; *out is the first.
QXRT_API enumqxrtError qxrtInternalDynArrayAppendN(void** out, qxrt_dyn_array_t* array,
                                                   uint32_t n);
// Inserts a copy of element at index (index == count appends).
QXRT_API enumqxrtError qxrtInternalDynArrayInsert(qxrt_dyn_array_t* array, uint32_t index,
                                                  const void* element);
// Removes element index; does not look at frozen.
QXRT_API enumqxrtError qxrtInternalDynArrayErase(qxrt_dyn_array_t* array, uint32_t index);
// Empties the array; its later storage is accelerator-visible CPU memory.
QXRT_API enumqxrtError qxrtInternalDynArrayClear(qxrt_dyn_array_t* array);
// Freezes the array and hands its storage to the caller.
QXRT_API enumqxrtError qxrtInternalDynArrayFreeze(qxrt_dyn_array_t* array);
// Freezes the array and gives the accelerator address of its contents
// (NULL for an empty array). 57 without report for a host-memory array.
QXRT_API enumqxrtError qxrtInternalDynArrayFreezeToOpu(void** out, qxrt_dyn_array_t* array);

}  // extern "C"

#endif  // QXRT_CORE_DYN_ARRAY_H_
