// Element types beyond the public queries of qxrt/qxrt_core.h.
#ifndef QXRT_CORE_ELEMENT_TYPE_H_
#define QXRT_CORE_ELEMENT_TYPE_H_

#include <stdint.h>

#include "qxrt/qxrt_core.h"

extern "C" {

// Bytes one element occupies when tensors are moved: bits rounded up to whole
// bytes (1 for the sub-byte types). No null check; 14 for a type above 16.
QXRT_API enumqxrtError qxrtInternalGetElementStorageSize(uint32_t* size, qxrt_element_type_t type);

}  // extern "C"

namespace qxrt {

// Storage size of a known type (0..16), 0 otherwise.
inline uint32_t ElementStorageSize(qxrt_element_type_t type) {
  uint32_t size = 0;
  return qxrtInternalGetElementStorageSize(&size, type) == qxrtSuccess ? size : 0;
}

}  // namespace qxrt

#endif  // QXRT_CORE_ELEMENT_TYPE_H_
