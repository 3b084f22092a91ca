/*
 * Part of the qxrt interface; see qxrt/qxrt.h.
 *
 * Core of the accelerator runtime: status codes and their names, the
 * process-wide configuration and host-memory hooks, the log level, element
 * types, and the two small records (growable array, file wrapper) that other
 * areas of the runtime and outside debug tools read directly.
 */
#ifndef QXRT_QXRT_CORE_H_
#define QXRT_QXRT_CORE_H_

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QXRT_API
#define QXRT_API __attribute__((visibility("default")))
#endif

/* C++ sees the 32-bit enumerations with a fixed underlying type, so that any
 * 32-bit value a caller passes is a valid value of the type. */
#ifdef __cplusplus
#define QXRT_ENUM_BASE_I32 : int32_t
#define QXRT_ENUM_BASE_U32 : uint32_t
#else
#define QXRT_ENUM_BASE_I32
#define QXRT_ENUM_BASE_U32
#endif

/* ---- Status codes ------------------------------------------------------- */

typedef enum enumqxrtError QXRT_ENUM_BASE_I32{
    qxrtSuccess = 0,
    qxrtErrorCannotOpenFile = 1,
    qxrtErrorQXMIdIsBusy = 2,
    qxrtErrorQXMSlotIsFull = 3,
    qxrtErrorQXMAlreadyLoaded = 4,
    qxrtErrorQXMCCForDifferentMARCH = 5,
    qxrtErrorQXMCRC32VerifyFail = 6,
    qxrtErrorMemoryAllocationFail = 7,
    qxrtErrorMemoryOverflow = 8,
    qxrtErrorNumericOverflow = 9,
    qxrtErrorIllegalCoreMask = 10,
    qxrtErrorIllegalMARCH = 11,
    qxrtErrorIllegalQXM = 12,
    qxrtErrorIllegalQXMHandle = 13,
    qxrtErrorIllegalElementType = 14,
    qxrtErrorIllegalInputSourceType = 15,
    qxrtErrorIllegalRegionType = 16,
    qxrtErrorIllegalRIID = 17,
    qxrtErrorIllegalRegisterValue = 18,
    qxrtErrorIllegalOutputRegion = 19,
    qxrtErrorIllegalIntermediateRegion = 20,
    qxrtErrorIllegalHeapRegion = 21,
    qxrtErrorIllegalRIConfig = 22,
    qxrtErrorIllegalRegisterType = 23,
    qxrtErrorIllegalCPUOperator = 24,
    qxrtErrorIllegalLayout = 25,
    qxrtErrorIllegalMemoryRead = 26,
    qxrtErrorIllegalModel = 27,
    qxrtErrorInvalidQXMHandle = 28,
    qxrtErrorInvalidModelHandle = 29,
    qxrtErrorInvalidFeatureHandle = 30,
    qxrtErrorInvalidModelName = 31,
    qxrtErrorInvalidInputIndex = 32,
    qxrtErrorInvalidOutputIndex = 33,
    qxrtErrorInvalidOutputNumber = 34,
    qxrtErrorInvalidBatchCount = 35,
    qxrtErrorInvalidSegmentIndex = 36,
    qxrtErrorInvalidInterruptNum = 37,
    qxrtErrorInvalidResizerParam = 38,
    qxrtErrorInvalidDataWork = 39,
    qxrtErrorInvalidAddress = 40,
    qxrtErrorInvalidRle = 41,
    qxrtErrorInvalidRoi = 42,
    qxrtErrorInvalidMemoryPool = 43,
    qxrtErrorInvalidConfig = 44,
    qxrtErrorOPUCPUMemcpyFail = 45,
    qxrtErrorOPUMemAllocFail = 46,
    qxrtErrorOPUCPUMemAllocFail = 47,
    qxrtErrorRiIsNotInUse = 48,
    qxrtErrorRiIsInUse = 49,
    qxrtErrorFunccallSlotNotEnough = 50,
    qxrtErrorFunctionNotImplemented = 51,
    qxrtErrorIncompatibleVersion = 52,
    /* 53 is not assigned. */
    qxrtErrorAccessToEmptyData = 54,
    qxrtErrorOutputCrc32VerifyFail = 55,
    qxrtErrorInvalidOutputData = 56,
    qxrtErrorForDeveloper = 57,
    qxrtErrorSimExecutorFail = 58,
    qxrtErrorInvalidFunccall = 59,
    qxrtErrorInvalidInstruction = 60,
    qxrtErrorInvalidField = 61,
    qxrtErrorLibOpenFail = 62,
} enumqxrtError;

/* The name of a status code; "unregistered error code." for any value that is
 * not a status code. Never null. */
QXRT_API const char* qxrtGetErrorName(int code);

/* ---- March tags --------------------------------------------------------- */

/* Three ASCII letters, the first in the lowest byte, top byte 0. */
#define QXRT_MARCH_TAG(a, b, c) \
  ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16))
#define QXRT_MARCH_UNKNOWN QXRT_MARCH_TAG('?', '?', '?') /* 0x3F3F3F */
#define QXRT_MARCH_Q5 QXRT_MARCH_TAG('Q', '5', ' ')      /* 0x203551 */
#define QXRT_MARCH_Q5A QXRT_MARCH_TAG('Q', '5', 'A')     /* 0x413551 */
#define QXRT_MARCH_R31 QXRT_MARCH_TAG('R', '3', '1')     /* 0x313352 */
#define QXRT_MARCH_Q6 QXRT_MARCH_TAG('Q', '6', ' ')      /* 0x203651 */

/* ---- Global configuration ---------------------------------------------- */

/* Accelerator allocation (size, flags): the block, or NULL. */
typedef void* (*qxrt_opu_alloc_fn_t)(uint32_t size, uint32_t flags);
/* Release of an accelerator block; the result is ignored. */
typedef int (*qxrt_opu_free_fn_t)(void* addr);
/* Copy (dst, src, size, direction): 0 on success; direction 0 copies CPU
 * memory into accelerator memory, 1 accelerator memory into CPU memory. */
typedef int (*qxrt_opu_memcpy_fn_t)(void* dst, const void* src, uint32_t size,
                                    uint32_t direction);

/* Memory pool types chosen per allocation. */
#define QXRT_POOL_NONE 0  /* straight to and from the driver */
#define QXRT_POOL_EXACT 1 /* reuse for a request of exactly the parked size */
#define QXRT_POOL_NEAR 2  /* reuse when R <= S < 3R/2 */

typedef struct qxrt_global_config_t {
  uint32_t march; /* QXRT_MARCH_* tag; QXRT_MARCH_UNKNOWN while none is set */
  qxrt_opu_alloc_fn_t opu_mem_alloc_fn;
  qxrt_opu_alloc_fn_t opu_cpumem_alloc_fn;
  qxrt_opu_free_fn_t opu_mem_free_fn;
  qxrt_opu_free_fn_t opu_cpumem_free_fn;
  qxrt_opu_memcpy_fn_t opu_memcpy_fn;
  uint8_t use_memory_pool; /* non-zero: released accelerator memory is pooled */
  uint32_t free_mem_cache_after_unused_times; /* ageing passes before release */
} qxrt_global_config_t;

/* Sets the process-wide configuration. Null hooks take the driver's
 * functions. Pooling can be chosen once: a later call with another
 * use_memory_pool fails with qxrtErrorInvalidConfig. */
QXRT_API enumqxrtError qxrtSetGlobalConfig(const qxrt_global_config_t* config);

/* ---- Host-memory hooks -------------------------------------------------- */

typedef struct qxrt_memory_hook_t {
  void* (*malloc_fn)(size_t size);
  void (*free_fn)(void* ptr);
  void* (*calloc_fn)(size_t count, size_t size);
  void* (*realloc_fn)(void* ptr, size_t size);
  uint64_t reserved[8];
} qxrt_memory_hook_t;

/* Replaces the host-memory hooks; null entries take the C library's. */
QXRT_API enumqxrtError qxrtSetGlobalMemoryHook(const qxrt_memory_hook_t* hook);

/* ---- Logging ------------------------------------------------------------ */

/* Sets the log level from QXRT_LOG_LEVEL (0 when unset) and prints it. */
QXRT_API int qxrtSetLogLevel(void);

/* ---- Element types ------------------------------------------------------ */

typedef enum qxrt_element_type_t QXRT_ENUM_BASE_U32{
    QXRT_ELEMENT_UNKNOWN = 0,
    QXRT_ELEMENT_INT8 = 1,
    QXRT_ELEMENT_INT16 = 2,
    QXRT_ELEMENT_INT32 = 3,
    QXRT_ELEMENT_INT64 = 4,
    QXRT_ELEMENT_FLOAT32 = 5,
    QXRT_ELEMENT_FLOAT64 = 6,
    QXRT_ELEMENT_UINT8 = 7,
    QXRT_ELEMENT_UINT16 = 8,
    QXRT_ELEMENT_UINT32 = 9,
    QXRT_ELEMENT_UINT64 = 10,
    QXRT_ELEMENT_INT1 = 11,
    QXRT_ELEMENT_INT2 = 12,
    QXRT_ELEMENT_INT4 = 13,
    QXRT_ELEMENT_UINT1 = 14,
    QXRT_ELEMENT_UINT2 = 15,
    QXRT_ELEMENT_UINT4 = 16,
    QXRT_ELEMENT_NUM = 17, /* the count of types: has a name, no size */
} qxrt_element_type_t;

/* Byte size (bits / 8, rounded down: 0 for the sub-byte types). */
QXRT_API enumqxrtError qxrtGetElementSize(uint32_t* size, qxrt_element_type_t type);
/* Size in bits. */
QXRT_API enumqxrtError qxrtGetElementBitSize(uint32_t* bits, qxrt_element_type_t type);
/* Name ("int8", ...; "num" for QXRT_ELEMENT_NUM). */
QXRT_API enumqxrtError qxrtGetElementTypeName(const char** name, qxrt_element_type_t type);

/* ---- Records read directly by the rest of the runtime and debug tools -- */

/* Growable array of fixed-size elements; a zero-filled record is an empty
 * array without storage. Elements are at data[0 .. count * element_size). */
typedef struct qxrt_dyn_array_t {
  uint32_t element_size;
  uint32_t count;
  uint32_t capacity;
  void* data;
  int32_t alloc_flags; /* flags of accelerator-visible CPU storage */
  int32_t pool_type;   /* pool type of accelerator-visible CPU storage */
  uint8_t in_opu_cpumem; /* 1: storage is accelerator-visible CPU memory */
  uint8_t frozen;        /* 1: the array refuses every change */
  uint8_t handed_over;   /* 1: the storage belongs to someone else */
} qxrt_dyn_array_t;

/* File wrapper; cleared (all zero) by its owner before it is opened. */
typedef struct qxrt_fstream_t {
  FILE* file;       /* NULL when nothing is open */
  uint8_t binary;   /* 1 when the open mode contained 'b' */
  const char* path; /* the caller's text, not copied */
  int error;        /* errno saved after the last failing call */
} qxrt_fstream_t;

#ifdef __cplusplus
}
#endif

#endif /* QXRT_QXRT_CORE_H_ */
