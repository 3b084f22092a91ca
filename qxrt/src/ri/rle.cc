// Run-length decoding of accelerator outputs: format R (one encoded block per
// row) and format S (one encoded stream per batch item).
#include <string.h>

#include "core/report.h"
#include "qxm/format.h"
#include "ri/ri_run.h"

namespace {

constexpr uint64_t kHeader = 16;

// Fills `bytes` bytes at dst (a multiple of the element size) with the
// 16-byte pattern of one repeated element: 16-byte stores, the last one
// overlapping the one before, so no run takes a per-element step. A run of
// at most 16 bytes is one store when `room` (bytes writable from dst) allows
// it to run over: the bytes past the run belong to later runs of the row,
// which overwrite them.
inline void FillRun(uint8_t* dst, const uint8_t (&pattern)[16], uint64_t bytes, uint64_t room) {
  if (bytes <= 16 && room >= 16) {
    memcpy(dst, pattern, 16);
    return;
  }
  if (bytes < 16) {
    memcpy(dst, pattern, bytes);
    return;
  }
  uint64_t at = 0;
  for (; at + 16 <= bytes; at += 16) memcpy(dst + at, pattern, 16);
  // The pattern repeats every element, and so does every 16-byte window.
  if (at < bytes) memcpy(dst + bytes - 16, pattern, 16);
}

// Expands `pairs` pairs at src into exactly `width` elements of type T of
// one row. Returns false when the pairs do not fit the row or fall short of it.
template <typename T>
bool ExpandPairsOf(uint8_t* row, const uint8_t* src, uint64_t pairs, uint64_t width,
                   uint64_t* used_out, bool exact_pairs) {
  const uint64_t row_bytes = width * sizeof(T);
  uint64_t filled = 0, used = 0;  // bytes
  while (filled < row_bytes) {
    if (used == pairs) return false;
    const uint8_t* pair = src + used * 2 * sizeof(T);
    T value, count;  // little-endian, unsigned count
    memcpy(&value, pair, sizeof(T));
    memcpy(&count, pair + sizeof(T), sizeof(T));
    ++used;
    const uint64_t room = row_bytes - filled;
    if (count > room / sizeof(T)) return false;
    uint8_t pattern[16];
    for (size_t k = 0; k < 16; k += sizeof(T)) memcpy(pattern + k, &value, sizeof(T));
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    FillRun(row + filled, pattern, bytes, room);
    filled += bytes;
  }
  // Zero-count pairs at a row's end still belong to the row in format S.
  if (exact_pairs && used != pairs) return false;
  *used_out = used;
  return true;
}

bool ExpandPairs(uint8_t* row, const uint8_t* src, uint64_t pairs, uint64_t width, uint32_t es,
                 uint64_t* used_out, bool exact_pairs) {
  switch (es) {
    case 1:
      return ExpandPairsOf<uint8_t>(row, src, pairs, width, used_out, exact_pairs);
    case 2:
      return ExpandPairsOf<uint16_t>(row, src, pairs, width, used_out, exact_pairs);
    case 4:
      return ExpandPairsOf<uint32_t>(row, src, pairs, width, used_out, exact_pairs);
    default:
      return ExpandPairsOf<uint64_t>(row, src, pairs, width, used_out, exact_pairs);
  }
}

bool ValidDims(qxrt_dims_t d) { return d.n > 0 && d.h > 0 && d.w > 0 && d.c > 0; }

}  // namespace

extern "C" {

enumqxrtError qxrtInternalDecodeRlePerRow(void* dst, const void* src, uint64_t size,
                                          qxrt_dims_t dims, uint32_t es) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (!ValidDims(dims) || (es != 1 && es != 2 && es != 4 && es != 8))
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  const uint64_t row_bytes = static_cast<uint64_t>(dims.w) * dims.c * es;
  const uint64_t rows = static_cast<uint64_t>(dims.n) * dims.h;
  if (rows * row_bytes > size) return QXRT_REPORT(qxrtErrorInvalidRle);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t* out = static_cast<uint8_t*>(dst);
  // Rows lie W x C elements apart and receive W elements each.
  const uint64_t width = static_cast<uint64_t>(dims.w);
  for (uint64_t r = 0; r < rows; ++r) {
    const uint64_t at = r * row_bytes;
    if (at + kHeader > size) return QXRT_REPORT(qxrtErrorInvalidRle);
    const uint64_t pairs = qxrt::Load<uint32_t>(in, static_cast<int64_t>(at));
    if (at + kHeader + pairs * 2 * es > size) return QXRT_REPORT(qxrtErrorInvalidRle);
    uint64_t used = 0;
    if (!ExpandPairs(out + at, in + at + kHeader, pairs, width, es, &used, true))
      return QXRT_REPORT(qxrtErrorInvalidRle);
  }
  return qxrtSuccess;
}

enumqxrtError qxrtInternalDecodeRleStream(void* dst, const void* src, uint64_t size,
                                          qxrt_dims_t dims, uint32_t es) {
  if (dst == nullptr || src == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (!ValidDims(dims) || (es != 1 && es != 2 && es != 4 && es != 8))
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  const uint64_t width = static_cast<uint64_t>(dims.w);
  const uint64_t row_bytes = width * dims.c * es;
  const uint64_t item_bytes = static_cast<uint64_t>(dims.h) * row_bytes;
  if (dims.n * item_bytes > size) return QXRT_REPORT(qxrtErrorInvalidRle);
  const uint8_t* in = static_cast<const uint8_t*>(src);
  uint8_t* out = static_cast<uint8_t*>(dst);
  for (uint64_t n = 0; n < static_cast<uint64_t>(dims.n); ++n) {
    const uint64_t at = n * item_bytes;
    // The header and all its pairs lie inside the item's own block.
    if (at + kHeader > size) return QXRT_REPORT(qxrtErrorInvalidRle);
    const uint64_t pairs = qxrt::Load<uint32_t>(in, static_cast<int64_t>(at));
    if (kHeader + pairs * 2 * es > item_bytes || at + kHeader + pairs * 2 * es > size)
      return QXRT_REPORT(qxrtErrorInvalidRle);
    const uint8_t* next = in + at + kHeader;
    uint64_t left = pairs;
    for (uint64_t h = 0; h < static_cast<uint64_t>(dims.h); ++h) {
      uint64_t used = 0;
      if (!ExpandPairs(out + at + h * row_bytes, next, left, width, es, &used, false))
        return QXRT_REPORT(qxrtErrorInvalidRle);
      next += used * 2 * es;
      left -= used;
    }
    if (left != 0) return QXRT_REPORT(qxrtErrorInvalidRle);
  }
  return qxrtSuccess;
}

}  // extern "C"
