// Reading one element, one channel vector or one plane straight out of a
// tensor stored in any layout.
#include <cstring>

#include "layout/layout.h"

using namespace qxrt_layout;

namespace {

// Swapping is possible for 2-, 4- and 8-byte elements only.
bool SwapSizeOk(uint32_t es) { return es == 2 || es == 4 || es == 8; }

// Copies `count` elements, reversing each one's bytes when `swap`.
void CopyElements(uint8_t* dst, const uint8_t* src, uint64_t count, uint32_t es, bool swap) {
  // The swap path assumes an element size that CopySwapped handles; callers check this with
  // SwapSizeOk first.
  if (swap) {
    CopySwapped(dst, src, count, es);
  } else {
    memcpy(dst, src, count * es);
  }
}

// A dimension field above 3, as with kNoZigzag, disables mirroring. Example: zigzag_dim W mirrored
// by H, with w extent 16, h 3 and w 2, gives w 13.
void MirrorZigzag(const qxrt_layout_info_t& row, const qxrt_dims_t& dims, int64_t coord[4]) {
  if (row.zigzag_dim > 3 || row.zigzag_by_dim > 3) return;
  if (coord[row.zigzag_by_dim] % 2 == 1) {
    coord[row.zigzag_dim] = DimOf(dims, row.zigzag_dim) - 1 - coord[row.zigzag_dim];
  }
}

// Unswapped and 1-byte elements are copied raw. Only a swapped element larger than one byte has to
// be 2, 4 or 8 bytes long.
enumqxrtError Get1111(const Geometry& g, bool swap, uint8_t* dst, const uint8_t* src,
                      const qxrt_dims_t& dims, const int64_t coord[4]) {
  const uint8_t* at = src + BlockedOffset(g, dims, coord) * g.storage;
  if (!swap || g.storage < 2) {
    memcpy(dst, at, g.storage);
    return qxrtSuccess;
  }
  if (!SwapSizeOk(g.storage)) return QXRT_REPORT(qxrtErrorIllegalElementType);
  CopySwapped(dst, at, 1, g.storage);
  return qxrtSuccess;
}

// C is the fastest inner offset in BlockedOffset, so block_c channels of one pixel are adjacent.
// Each run still needs its own offset, because neighbouring C blocks can belong to other grid
// positions or processing elements. This writes coord[kC] in the caller's array.
enumqxrtError Get111C(const Geometry& g, bool swap, uint8_t* dst, const uint8_t* src,
                      const qxrt_dims_t& dims, int64_t coord[4]) {
  const bool do_swap = swap && g.storage != 1;
  if (do_swap && !SwapSizeOk(g.storage)) return QXRT_REPORT(qxrtErrorIllegalElementType);
  const uint32_t run = g.block[kC];
  for (int64_t c = 0; c < dims.c; c += run, dst += uint64_t(run) * g.storage) {
    coord[kC] = c;
    CopyElements(dst, src + BlockedOffset(g, dims, coord) * g.storage, run, g.storage, do_swap);
  }
  return qxrtSuccess;
}

// The mirror is applied to each element's own coordinate, since the zigzag depends on that
// element's h or w.
enumqxrtError Get1HW1(const Geometry& g, const qxrt_layout_info_t& row, bool swap, uint8_t* dst,
                      const uint8_t* src, const qxrt_dims_t& dims, int32_t n, int32_t c) {
  const bool do_swap = swap && g.storage != 1;
  if (do_swap && !SwapSizeOk(g.storage)) return QXRT_REPORT(qxrtErrorIllegalElementType);
  for (int64_t h = 0; h < dims.h; ++h) {
    for (int64_t w = 0; w < dims.w; ++w, dst += g.storage) {
      int64_t coord[4] = {n, h, w, c};
      MirrorZigzag(row, dims, coord);
      CopyElements(dst, src + BlockedOffset(g, dims, coord) * g.storage, 1, g.storage, do_swap);
    }
  }
  return qxrtSuccess;
}

// The checks every reader makes after its coordinate checks; on success
// stores the layout's row and the element's storage size.
enumqxrtError CheckTensor(qxrt_layout_type_t layout, qxrt_element_type_t type,
                          const qxrt_dims_t& dims, const qxrt_layout_info_t** row,
                          uint32_t* storage) {
  // An unknown type gets storage 1, so that the size and alignment checks still run and report
  // first; the type error is returned last.
  const bool known_type = static_cast<uint32_t>(type) <= QXRT_ELEMENT_UINT4;
  *storage = known_type ? qxrt::ElementStorageSize(type) : 1;
  uint64_t bytes = 0;
  if (!TensorBytes(dims, *storage, &bytes)) return QXRT_REPORT(qxrtErrorInvalidRoi);
  const enumqxrtError st = check_dim_alignment(layout, dims);
  if (st != qxrtSuccess) return QXRT_REPORT(st);
  if (qxrtInternalGetLayoutInfo(row, layout) != qxrtSuccess) {
    return QXRT_REPORT(qxrtErrorIllegalLayout);
  }
  if (!known_type) return QXRT_REPORT(qxrtErrorIllegalElementType);
  return qxrtSuccess;
}

// The range is half open, so an extent of zero or less contains no coordinate.
bool Inside(int64_t x, int32_t extent) { return x >= 0 && x < extent; }

}  // namespace

extern "C" enumqxrtError qxrtConvertLayoutToNative1111(void* to, const void* from,
                                                       qxrt_layout_type_t layout,
                                                       qxrt_element_type_t type, qxrt_dims_t dims,
                                                       bool swap, qxrt_dims_t coordinate) {
  if (to == nullptr || from == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (!Inside(coordinate.n, dims.n) || !Inside(coordinate.h, dims.h) ||
      !Inside(coordinate.w, dims.w) || !Inside(coordinate.c, dims.c)) {
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  const qxrt_layout_info_t* row = nullptr;
  uint32_t es = 0;
  const enumqxrtError st = CheckTensor(layout, type, dims, &row, &es);  // reports itself
  if (st != qxrtSuccess) return st;
  int64_t coord[4] = {coordinate.n, coordinate.h, coordinate.w, coordinate.c};
  // A space-to-depth row has its column remapped and is not mirrored. Other rows are mirrored and
  // keep their column.
  if (row->s2d_factor != 1) {
    coord[kW] = S2dColumn(*row, coord[kW]);
  } else {
    MirrorZigzag(*row, dims, coord);
  }
  QXRT_RETURN_IF_ERROR(Get1111(GeometryOf(*row, es), swap, static_cast<uint8_t*>(to),
                               static_cast<const uint8_t*>(from), dims, coord));
  return qxrtSuccess;
}

extern "C" enumqxrtError qxrtConvertLayoutToNative111C(void* to, const void* from,
                                                       qxrt_layout_type_t layout,
                                                       qxrt_element_type_t type, qxrt_dims_t dims,
                                                       bool swap, int32_t n, int32_t h, int32_t w) {
  if (to == nullptr || from == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // A channel count of zero or less is rejected, because Get111C reads at least one whole run.
  if (dims.c <= 0 || !Inside(n, dims.n) || !Inside(h, dims.h) || !Inside(w, dims.w)) {
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  const qxrt_layout_info_t* row = nullptr;
  uint32_t es = 0;
  const enumqxrtError st = CheckTensor(layout, type, dims, &row, &es);  // reports itself
  if (st != qxrtSuccess) return st;
  int64_t coord[4] = {n, h, w, 0};
  if (row->s2d_factor != 1) {
    coord[kW] = S2dColumn(*row, coord[kW]);
  } else {
    // Mirroring along C would reverse a channel run, and mirroring driven by C parity would change
    // from channel to channel. Either would break the contiguous run reads.
    if (row->zigzag_dim == kC || row->zigzag_by_dim == kC) {
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
    }
    MirrorZigzag(*row, dims, coord);
  }
  QXRT_RETURN_IF_ERROR(Get111C(GeometryOf(*row, es), swap, static_cast<uint8_t*>(to),
                               static_cast<const uint8_t*>(from), dims, coord));
  return qxrtSuccess;
}

extern "C" enumqxrtError qxrtConvertLayoutToNative1HW1(void* to, const void* from,
                                                       qxrt_layout_type_t layout,
                                                       qxrt_element_type_t type, qxrt_dims_t dims,
                                                       bool swap, int32_t n, int32_t c) {
  if (to == nullptr || from == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (dims.h <= 0 || dims.w <= 0 || !Inside(n, dims.n) || !Inside(c, dims.c)) {
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  const qxrt_layout_info_t* row = nullptr;
  uint32_t es = 0;
  const enumqxrtError st = CheckTensor(layout, type, dims, &row, &es);  // reports itself
  if (st != qxrtSuccess) return st;
  // A space-to-depth plane is gathered in stored column order, then its
  // columns are put in order; the shuffle's scratch is taken first, so that a
  // failed allocation leaves the destination untouched.
  S2dShuffler columns;
  // This is the same group of 2 × block_w columns that S2dColumn pairs within.
  const uint32_t group = 2 * row->block_w;
  if (row->s2d_factor != 1) {
    const enumqxrtError init = columns.Init(group, es, es, 1);
    if (init != qxrtSuccess) return QXRT_REPORT(init);
  }
  QXRT_RETURN_IF_ERROR(Get1HW1(GeometryOf(*row, es), *row, swap, static_cast<uint8_t*>(to),
                               static_cast<const uint8_t*>(from), dims, n, c));
  if (row->s2d_factor != 1) {
    // Alignment makes dims.w a multiple of block_w × s2d_factor, which equals the group when the
    // factor is 2. Groups therefore never straddle rows of the plane, and h × w / group counts
    // them exactly.
    columns.Apply(static_cast<uint8_t*>(to), uint64_t(dims.h) * uint64_t(dims.w) / group);
  }
  return qxrtSuccess;
}
