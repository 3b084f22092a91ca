// The element-type table and its queries.
#include "core/element_type.h"

#include "core/report.h"

namespace {

// One row of the table: the printable name and the width in bits of one element.
struct qxrt_element_info_t {
  const char* name;
  uint32_t bits;
};

// Row i describes the type whose enum value is i, so the order must follow the enum. The sub-byte
// types have widths 1, 2 and 4, and "unknown" has width 0.
constexpr qxrt_element_info_t kElementInfo[] = {
    {"unknown", 0}, {"int8", 8},    {"int16", 16},  {"int32", 32}, {"int64", 64}, {"float32", 32},
    {"float64", 64}, {"uint8", 8},  {"uint16", 16}, {"uint32", 32}, {"uint64", 64}, {"int1", 1},
    {"int2", 2},    {"int4", 4},    {"uint1", 1},   {"uint2", 2},  {"uint4", 4},
};
// The assert below fixes the row count at QXRT_ELEMENT_NUM, which makes Known reject the count
// value itself and everything above it.
constexpr uint32_t kElementTypes = sizeof(kElementInfo) / sizeof(kElementInfo[0]);
static_assert(kElementTypes == QXRT_ELEMENT_NUM, "one row per element type");

// The count of types has a name but no row.
constexpr const char kNumName[] = "num";

// Element types are compared as unsigned 32-bit values.
inline bool Known(qxrt_element_type_t type) { return static_cast<uint32_t>(type) < kElementTypes; }

}  // namespace

extern "C" {

// The byte size is bits / 8 truncated, so every sub-byte type gives 0 (int4: 4 / 8 = 0), as does
// "unknown". A null output is reported; an unknown type fails silently and leaves the output
// unwritten.
enumqxrtError qxrtGetElementSize(uint32_t* size, qxrt_element_type_t type) {
  if (size == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (!Known(type)) return qxrtErrorIllegalElementType;
  *size = kElementInfo[type].bits / 8;
  return qxrtSuccess;
}

enumqxrtError qxrtGetElementBitSize(uint32_t* bits, qxrt_element_type_t type) {
  if (bits == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (!Known(type)) return qxrtErrorIllegalElementType;
  *bits = kElementInfo[type].bits;
  return qxrtSuccess;
}

// QXRT_ELEMENT_NUM is handled before Known because it has no row but still has a name.
enumqxrtError qxrtGetElementTypeName(const char** name, qxrt_element_type_t type) {
  if (name == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (type == QXRT_ELEMENT_NUM) {
    *name = kNumName;
    return qxrtSuccess;
  }
  if (!Known(type)) return qxrtErrorIllegalElementType;
  *name = kElementInfo[type].name;
  return qxrtSuccess;
}

// The size is rounded up: int1 gives (1 + 7) / 8 = 1, int16 gives 23 / 8 = 2, and "unknown" gives
// 7 / 8 = 0.
enumqxrtError qxrtInternalGetElementStorageSize(uint32_t* size, qxrt_element_type_t type) {
  if (!Known(type)) return qxrtErrorIllegalElementType;
  *size = (kElementInfo[type].bits + 7) / 8;
  return qxrtSuccess;
}

}  // extern "C"
