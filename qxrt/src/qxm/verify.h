// CRC verification of a complete model-file image.
#ifndef QXRT_QXM_VERIFY_H_
#define QXRT_QXM_VERIFY_H_

#include <stdint.h>

#include "qxrt/qxrt_qxm.h"

// One verified section: (address, length) identifies it.
struct qxrt_verified_section_t {
  const void* address;
  uint32_t length;
};

extern "C" {

// Layout check of `size` bytes, then every section CRC once.
QXRT_API enumqxrtError qxrtInternalVerifyQXMWithSize(const void* image, uint64_t size);

// 6 without a report on a mismatch; on a match the section joins `verified`
// (a qxrt_dyn_array_t of qxrt_verified_section_t).
QXRT_API enumqxrtError qxrtInternalVerifySectionCrc32(const void* address, uint32_t length,
                                                      uint32_t stored_crc,
                                                      qxrt_dyn_array_t* verified);
// 0 at once for length 0 or a section already in `verified`.
QXRT_API enumqxrtError qxrtInternalVerifySectionCrc32Once(const void* address, uint32_t length,
                                                          uint32_t stored_crc,
                                                          qxrt_dyn_array_t* verified);

}  // extern "C"

#endif  // QXRT_QXM_VERIFY_H_
