// Run-length decoding of accelerator outputs: format R (one encoded block per
// row) and format S (one encoded stream per batch item).
#include <string.h>

#include "core/report.h"
#include "qxm/format.h"
#include "ri/ri_run.h"
#include "vrt/neon.h"

namespace {

constexpr uint64_t kHeader = 16;

// Sixteen bytes of one element value repeated.
template <typename T>
inline uint8x16_t Splat(T value);
template <>
inline uint8x16_t Splat<uint8_t>(uint8_t value) {
  return vdupq_n_u8(value);
}
template <>
inline uint8x16_t Splat<uint16_t>(uint16_t value) {
  return vreinterpretq_u8_u16(vdupq_n_u16(value));
}
template <>
inline uint8x16_t Splat<uint32_t>(uint32_t value) {
  return vreinterpretq_u8_u32(vdupq_n_u32(value));
}
template <>
inline uint8x16_t Splat<uint64_t>(uint64_t value) {
  return vreinterpretq_u8_u64(vdupq_n_u64(value));
}

// Fills the `bytes` bytes (a multiple of the element size) of a run at dst
// with its pattern; `room` bytes from dst on belong to the row. While at
// least 16 bytes remain in the row the first 16 go in one store even when
// the run is shorter: the bytes past the run belong to later runs of the
// row, which overwrite them. Longer runs continue in 16-byte stores, the last
// one overlapping the one before, so no run takes a per-element step.
inline void FillRun(uint8_t* dst, uint8x16_t pattern, uint64_t bytes, uint64_t room) {
  if (room >= 16) {
    vst1q_u8(dst, pattern);
    if (bytes <= 16) return;
    uint64_t at = 16;
    for (; at + 16 <= bytes; at += 16) vst1q_u8(dst + at, pattern);
    // The pattern repeats every element, and so does every 16-byte window.
    if (at < bytes) vst1q_u8(dst + bytes - 16, pattern);
    return;
  }
  uint8_t tail[16];
  vst1q_u8(tail, pattern);
  memcpy(dst, tail, bytes);
}

// Expands pairs from *pair on (at most *left of them) into exactly `width`
// elements of type T of one row, advancing *pair and *left past the pairs
// used. Returns false when a pair would run past the row or the pairs end
// before it is full.
template <typename T>
inline bool ExpandRow(uint8_t* row, uint64_t width, const uint8_t** pair, uint64_t* left) {
  const uint64_t row_bytes = width * sizeof(T);
  const uint8_t* at = *pair;
  const uint8_t* const end = at + *left * 2 * sizeof(T);
  uint64_t filled = 0;
  while (filled < row_bytes) {
    // Runs of at most 16 bytes while 16 bytes of the row remain: each is one
    // store, and it fits the row by construction.
    while (row_bytes - filled >= 16 && at != end) {
      T value, count;  // little-endian, unsigned count
      memcpy(&value, at, sizeof(T));
      memcpy(&count, at + sizeof(T), sizeof(T));
      if (count > 16 / sizeof(T)) break;
      vst1q_u8(row + filled, Splat<T>(value));
      filled += static_cast<uint64_t>(count) * sizeof(T);
      at += 2 * sizeof(T);
    }
    if (filled == row_bytes) break;
    // A longer run, or one near the row's end.
    if (at == end) return false;
    T value, count;
    memcpy(&value, at, sizeof(T));
    memcpy(&count, at + sizeof(T), sizeof(T));
    at += 2 * sizeof(T);
    const uint64_t room = row_bytes - filled;
    if (count > room / sizeof(T)) return false;
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    FillRun(row + filled, Splat<T>(value), bytes, room);
    filled += bytes;
  }
  *left -= static_cast<uint64_t>(at - *pair) / (2 * sizeof(T));
  *pair = at;
  return true;
}

// Format R: every row has its own encoded block at its own place.
template <typename T>
enumqxrtError DecodePerRow(uint8_t* out, const uint8_t* in, uint64_t size, qxrt_dims_t dims) {
  const uint64_t row_bytes = static_cast<uint64_t>(dims.w) * dims.c * sizeof(T);
  const uint64_t rows = static_cast<uint64_t>(dims.n) * dims.h;
  if (rows * row_bytes > size) return QXRT_REPORT(qxrtErrorInvalidRle);
  // Rows lie W x C elements apart and receive W elements each.
  const uint64_t width = static_cast<uint64_t>(dims.w);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t at = r * row_bytes;
    if (at + kHeader > size) return QXRT_REPORT(qxrtErrorInvalidRle);
    uint64_t left = qxrt::Load<uint32_t>(in, static_cast<int64_t>(at));
    if (at + kHeader + left * 2 * sizeof(T) > size) return QXRT_REPORT(qxrtErrorInvalidRle);
    const uint8_t* pair = in + at + kHeader;
    // Every pair of the row's block must be used.
    if (!ExpandRow<T>(out + at, width, &pair, &left) || left != 0)
      return QXRT_REPORT(qxrtErrorInvalidRle);
  }
  return qxrtSuccess;
}

// Format S: one encoded stream per batch item fills its rows in order.
template <typename T>
enumqxrtError DecodeStream(uint8_t* out, const uint8_t* in, uint64_t size, qxrt_dims_t dims) {
  const uint64_t width = static_cast<uint64_t>(dims.w);
  const uint64_t row_bytes = width * dims.c * sizeof(T);
  const uint64_t item_bytes = static_cast<uint64_t>(dims.h) * row_bytes;
  if (dims.n * item_bytes > size) return QXRT_REPORT(qxrtErrorInvalidRle);
  for (uint64_t n = 0; n < static_cast<uint64_t>(dims.n); ++n) {
    const uint64_t at = n * item_bytes;
    // The header and all its pairs lie inside the item's own block.
    if (at + kHeader > size) return QXRT_REPORT(qxrtErrorInvalidRle);
    uint64_t left = qxrt::Load<uint32_t>(in, static_cast<int64_t>(at));
    const uint64_t pair_bytes = left * 2 * sizeof(T);
    if (kHeader + pair_bytes > item_bytes || at + kHeader + pair_bytes > size)
      return QXRT_REPORT(qxrtErrorInvalidRle);
    const uint8_t* pair = in + at + kHeader;
    uint8_t* row = out + at;
    for (int32_t h = 0; h < dims.h; ++h, row += row_bytes) {
      if (!ExpandRow<T>(row, width, &pair, &left)) return QXRT_REPORT(qxrtErrorInvalidRle);
    }
    if (left != 0) return QXRT_REPORT(qxrtErrorInvalidRle);
  }
  return qxrtSuccess;
}

bool ValidDims(qxrt_dims_t d) { return d.n > 0 && d.h > 0 && d.w > 0 && d.c > 0; }

// Checks the arguments both formats share, then calls `decode(out, in, T{})`
// with T the element type of size es (1, 2, 4 or 8).
template <class Decode>
enumqxrtError CheckedDecode(void* dst, const void* src, qxrt_dims_t dims, uint32_t es,
                            const Decode& decode) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (!ValidDims(dims) || (es != 1 && es != 2 && es != 4 && es != 8))
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  uint8_t* out = static_cast<uint8_t*>(dst);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  switch (es) {
    case 1:
      return decode(out, in, uint8_t{});
    case 2:
      return decode(out, in, uint16_t{});
    case 4:
      return decode(out, in, uint32_t{});
    default:
      return decode(out, in, uint64_t{});
  }
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalDecodeRlePerRow(void* dst, const void* src, uint64_t size,
                                          qxrt_dims_t dims, uint32_t es) {
  return CheckedDecode(dst, src, dims, es, [&](uint8_t* out, const uint8_t* in, auto zero) {
    return DecodePerRow<decltype(zero)>(out, in, size, dims);
  });
}

enumqxrtError qxrtInternalDecodeRleStream(void* dst, const void* src, uint64_t size,
                                          qxrt_dims_t dims, uint32_t es) {
  return CheckedDecode(dst, src, dims, es, [&](uint8_t* out, const uint8_t* in, auto zero) {
    return DecodeStream<decltype(zero)>(out, in, size, dims);
  });
}

}  // extern "C"
