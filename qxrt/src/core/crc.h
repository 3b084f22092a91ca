// CRC-32 of IEEE 802.3 (zlib's crc32).
#ifndef QXRT_CORE_CRC_H_
#define QXRT_CORE_CRC_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

extern "C" {

// CRC of length bytes; 0 for length 0.
QXRT_API uint32_t qxrtInternalCrc32(const void* data, uint64_t length);
// Continues previous over further bytes; length 0 returns previous.
QXRT_API uint32_t qxrtInternalCrc32Continue(const void* data, uint64_t length, uint32_t previous);

}  // extern "C"

#endif  // QXRT_CORE_CRC_H_
