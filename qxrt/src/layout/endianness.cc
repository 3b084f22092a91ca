// Byte-order reversal of one value.
#include <cstring>

#include "layout/layout.h"
#include "vrt/neon.h"

namespace {

inline uint8x16_t Reverse16(uint8x16_t v) {
  v = vrev64q_u8(v);
  return vextq_u8(v, v, 8);
}

// Reverses p[0, size) in place: pairs of 16-byte chunks from both ends, then
// pairs of bytes, both read before either is written.
void ReverseInPlace(uint8_t* p, uint64_t size) {
  uint64_t i = 0, j = size;
  for (; j - i >= 32; i += 16, j -= 16) {
    const uint8x16_t front = vld1q_u8(p + i);
    const uint8x16_t back = vld1q_u8(p + j - 16);
    vst1q_u8(p + i, Reverse16(back));
    vst1q_u8(p + j - 16, Reverse16(front));
  }
  for (; j - i >= 2; ++i, --j) {
    const uint8_t a = p[i];
    p[i] = p[j - 1];
    p[j - 1] = a;
  }
}

// dst[i] = src[size - 1 - i] for disjoint buffers.
void ReverseCopy(uint8_t* dst, const uint8_t* src, uint64_t size) {
  uint64_t i = 0;
  for (; size - i >= 16; i += 16) vst1q_u8(dst + i, Reverse16(vld1q_u8(src + size - i - 16)));
  for (; i < size; ++i) dst[i] = src[size - 1 - i];
}

}  // namespace

extern "C" enumqxrtError qxrtConvertEndianness(void* dst, const void* src, uint64_t size) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (d > s && uintptr_t(d) - uintptr_t(s) < size) return qxrtErrorMemoryOverflow;
  if (size == 0) return qxrtSuccess;
  if (d == s) {
    ReverseInPlace(d, size);
  } else if (qxrt_layout::Overlaps(d, size, s, size)) {
    // The destination starts below the source: move the value down, then
    // reverse it where it now lies.
    memmove(d, s, size);
    ReverseInPlace(d, size);
  } else {
    ReverseCopy(d, s, size);
  }
  return qxrtSuccess;
}
