// Process-wide cache of generated accelerator instruction streams, keyed by
// five 32-bit words (word 0: slot index of the model file), limited to
// QXRT_CODE_CACHE_SIZE KiB (0: nothing is cached).
#ifndef QXRT_CORE_CODE_CACHE_H_
#define QXRT_CORE_CODE_CACHE_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

#define QXRT_CODE_CACHE_KEY_WORDS 5

struct qxrt_code_cache_entry_t {
  uint32_t key[QXRT_CODE_CACHE_KEY_WORDS];
  void* code;     // accelerator address of the stream
  uint32_t size;  // bytes
  uint8_t owned;  // 1: the cache releases code when it drops the entry
};
static_assert(sizeof(qxrt_code_cache_entry_t) == 40, "code cache entry layout");

extern "C" {

// Start-up state: not initialised, total 0.
QXRT_API void qxrtInternalInitCodeCache(void);
// Hit: *code and *size of the entry. Miss: *code NULL, *size untouched. Returns 0.
QXRT_API enumqxrtError qxrtInternalSearchCodeCache(void** code, uint32_t* size,
                                                   const uint32_t key[QXRT_CODE_CACHE_KEY_WORDS]);
// 0, 7 (no report) when total + size exceeds the limit, or the append's status.
QXRT_API enumqxrtError qxrtInternalRecordCodeCache(void* code, uint32_t size,
                                                   const uint32_t key[QXRT_CODE_CACHE_KEY_WORDS],
                                                   uint8_t owned);
// Drops every entry of a model-file slot; returns 0.
QXRT_API enumqxrtError qxrtInternalCleanCodeCacheByQxmId(uint32_t slot);
// Drops the whole cache; returns the status of destroying its array.
QXRT_API enumqxrtError qxrtInternalCleanAllCodeCache(void);
// Bytes counted against the limit (acquire read). Returns 0.
QXRT_API enumqxrtError qxrtInternalGetCodeCacheSize(uint32_t* size);
// The limit in bytes (0: off).
QXRT_API uint32_t qxrtInternalGetCodeCacheLimit(void);

}  // extern "C"

#endif  // QXRT_CORE_CODE_CACHE_H_
