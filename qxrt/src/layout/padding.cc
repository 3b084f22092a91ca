// Padding dense tensors to larger extents and cutting them back.
#include <cstring>

#include "layout/layout.h"

using namespace qxrt_layout;

namespace {

bool AnyBelow(const qxrt_dims_t& a, const qxrt_dims_t& b) {
  return a.n < b.n || a.h < b.h || a.w < b.w || a.c < b.c;
}

// Shared checks of both directions: extents, sizes, element type. `small` is
// the tensor without padding, `large` the padded one.
enumqxrtError CheckPadding(const qxrt_dims_t& small, const qxrt_dims_t& large,
                           qxrt_element_type_t type, uint64_t* small_bytes, uint64_t* large_bytes,
                           uint32_t* storage) {
  if (small.n <= 0 || small.h <= 0 || small.w <= 0 || small.c <= 0 || AnyBelow(large, small)) {
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  const bool known_type = static_cast<uint32_t>(type) <= QXRT_ELEMENT_UINT4;
  *storage = known_type ? qxrt::ElementStorageSize(type) : 1;
  if (!TensorBytes(large, *storage, large_bytes) || !TensorBytes(small, *storage, small_bytes)) {
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  if (!known_type) return QXRT_REPORT(qxrtErrorIllegalElementType);
  return qxrtSuccess;
}

}  // namespace

extern "C" enumqxrtError qxrtAddPadding(void* dst, qxrt_dims_t dst_dims, const void* src,
                                        qxrt_dims_t src_dims, qxrt_element_type_t type) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint64_t src_bytes = 0, dst_bytes = 0;
  uint32_t es = 0;
  const enumqxrtError st =
      CheckPadding(src_dims, dst_dims, type, &src_bytes, &dst_bytes, &es);  // reports itself
  if (st != qxrtSuccess) return st;
  if (dst != src && Overlaps(dst, dst_bytes, src, src_bytes)) {
    QXRT_LOG_ERROR(
        "tensors before/after padding must be non-overlapped or have identical starting "
        "address\n");
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  }
  // Backwards from the ends: every destination position lies at or above the
  // source position of the same element, so in place nothing is overwritten
  // before it is read.
  const uint64_t sp = uint64_t(src_dims.c) * es, dp = uint64_t(dst_dims.c) * es;
  const uint64_t d_row = uint64_t(dst_dims.w) * dp, d_plane = uint64_t(dst_dims.h) * d_row;
  uint8_t* d = static_cast<uint8_t*>(dst) + dst_bytes;
  const uint8_t* s = static_cast<const uint8_t*>(src) + src_bytes;
  d -= uint64_t(dst_dims.n - src_dims.n) * d_plane;
  memset(d, 0, uint64_t(dst_dims.n - src_dims.n) * d_plane);
  for (int32_t n = 0; n < src_dims.n; ++n) {
    d -= uint64_t(dst_dims.h - src_dims.h) * d_row;
    memset(d, 0, uint64_t(dst_dims.h - src_dims.h) * d_row);
    for (int32_t h = 0; h < src_dims.h; ++h) {
      d -= uint64_t(dst_dims.w - src_dims.w) * dp;
      memset(d, 0, uint64_t(dst_dims.w - src_dims.w) * dp);
      if (sp == dp) {  // whole rows of pixels move as one
        d -= uint64_t(src_dims.w) * dp;
        s -= uint64_t(src_dims.w) * sp;
        memmove(d, s, uint64_t(src_dims.w) * sp);
        continue;
      }
      for (int32_t w = 0; w < src_dims.w; ++w) {
        d -= dp;
        s -= sp;
        memset(d + sp, 0, dp - sp);
        memmove(d, s, sp);
      }
    }
  }
  if (d != dst || s != src) return qxrtErrorMemoryOverflow;
  return qxrtSuccess;
}

extern "C" enumqxrtError qxrtRemovePadding(void* dst, qxrt_dims_t dst_dims, const void* src,
                                           qxrt_dims_t src_dims, qxrt_element_type_t type) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint64_t src_bytes = 0, dst_bytes = 0;
  uint32_t es = 0;
  const enumqxrtError st =
      CheckPadding(dst_dims, src_dims, type, &dst_bytes, &src_bytes, &es);  // reports itself
  if (st != qxrtSuccess) return st;
  if (dst != src && Overlaps(dst, dst_bytes, src, src_bytes)) {
    QXRT_LOG_ERROR(
        "tensors before/after padding must be non-overlapped or have identical starting "
        "address\n");
    return qxrtErrorMemoryOverflow;
  }
  // Forwards: every destination position lies at or below the source position
  // of the same element, so in place nothing is overwritten before it is read.
  const uint64_t sp = uint64_t(src_dims.c) * es, dp = uint64_t(dst_dims.c) * es;
  const uint64_t s_row = uint64_t(src_dims.w) * sp, s_plane = uint64_t(src_dims.h) * s_row;
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (int32_t n = 0; n < dst_dims.n; ++n) {
    for (int32_t h = 0; h < dst_dims.h; ++h) {
      if (sp == dp) {
        memmove(d, s, uint64_t(dst_dims.w) * dp);
        d += uint64_t(dst_dims.w) * dp;
        s += uint64_t(dst_dims.w) * sp;
      } else {
        for (int32_t w = 0; w < dst_dims.w; ++w, d += dp, s += sp) memmove(d, s, dp);
      }
      s += uint64_t(src_dims.w - dst_dims.w) * sp;
    }
    s += uint64_t(src_dims.h - dst_dims.h) * s_row;
  }
  s += uint64_t(src_dims.n - dst_dims.n) * s_plane;
  if (d != static_cast<uint8_t*>(dst) + dst_bytes ||
      s != static_cast<const uint8_t*>(src) + src_bytes) {
    return qxrtErrorMemoryOverflow;
  }
  return qxrtSuccess;
}
