// Internal view of the layout table and the helpers shared by the layout
// conversions, the readers, padding and quantisation.
#ifndef QXRT_LAYOUT_LAYOUT_H_
#define QXRT_LAYOUT_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "core/element_type.h"
#include "core/report.h"
#include "qxrt/qxrt_layout.h"

// One row of the layout table.
struct qxrt_layout_info_t {
  uint32_t layout;   // the row's own enumerator value
  uint32_t order;    // block order code, qxrt_block_order_t
  uint32_t block_n;  // block extents of one processing element's block
  uint32_t block_h;
  uint32_t block_w;
  uint32_t block_c;
  uint32_t s2d_factor;    // 1, or 2 for a space-to-depth layout
  uint32_t s2d_merged;    // 1: the two halves of a space-to-depth group share one block
  uint32_t pe_count;      // processing elements the blocks are dealt to
  uint8_t pe_dim;         // dimension dealt out: 0 N, 1 H, 2 W, 3 C
  uint8_t zigzag_dim;     // 0xFF, or the dimension whose coordinate is mirrored
  uint8_t zigzag_by_dim;  // 0xFF, or the dimension whose odd coordinates mirror it
  uint8_t reserved;
  const char* name;
};

extern const qxrt_layout_info_t qxrt_layout_table[LAYOUT_NUM];

// Block order codes: the nesting of the block grid, outermost dimension first.
enum qxrt_block_order_t : uint32_t {
  QXRT_ORDER_NHWC = 0,
  QXRT_ORDER_NHCW = 1,
  QXRT_ORDER_NCHW = 2,
  QXRT_ORDER_NCWH = 3,
  QXRT_ORDER_HCNW = 4,
  QXRT_ORDER_NWCH = 5,
  QXRT_ORDER_CNHW = 6,
  QXRT_ORDER_HNWC = 7,
  QXRT_ORDER_WHNC = 8,
  QXRT_ORDER_NWHC = 9,
  QXRT_ORDER_NUM = 10,
};

namespace qxrt_layout {

enum Dim : int { kN = 0, kH = 1, kW = 2, kC = 3 };
constexpr uint8_t kNoZigzag = 0xFF;

// The dimensions of each block order, outermost first.
extern const uint8_t kOrderDims[QXRT_ORDER_NUM][4];

inline int32_t DimOf(const qxrt_dims_t& d, int i) {
  return i == kN ? d.n : i == kH ? d.h : i == kW ? d.w : d.c;
}

// The block geometry the conversions and readers work with: the row's block
// extents, with the W extent doubled for a merged space-to-depth layout.
struct Geometry {
  uint32_t order;
  uint32_t block[4];
  uint32_t storage;  // bytes per element
  uint32_t pe_count;
  uint8_t pe_dim;
  uint8_t zigzag_dim;
  uint8_t zigzag_by_dim;
};

Geometry GeometryOf(const qxrt_layout_info_t& row, uint32_t storage);

// Effective block of a row along a dimension: block extent, times the
// space-to-depth factor along W and the processing-element count along pe_dim.
uint32_t EffectiveBlock(const qxrt_layout_info_t& row, int dim);

// The w coordinate after the space-to-depth reordering of a row.
int64_t S2dColumn(const qxrt_layout_info_t& row, int64_t w);

// The element offset of the coordinate (n, h, w, c) - already moved by the
// zigzag and space-to-depth steps - in a tensor of the given extents stored
// with the given geometry.
int64_t BlockedOffset(const Geometry& g, const qxrt_dims_t& dims, const int64_t coord[4]);

// Elements and bytes of a tensor, in 64 bits; false when the byte size does
// not fit or exceeds PTRDIFF_MAX. Extents must not be negative.
bool TensorBytes(const qxrt_dims_t& dims, uint64_t storage, uint64_t* bytes);
bool TensorBytes(const qxrt_dimension_t& dims, uint64_t storage, uint64_t* bytes);

// True when [a, a + a_len) and [b, b + b_len) share a byte.
inline bool Overlaps(const void* a, uint64_t a_len, const void* b, uint64_t b_len) {
  uintptr_t pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + b_len && pb < pa + a_len;
}

// Reverses the bytes of `count` elements of `size` bytes (2, 4 or 8) while
// copying from src to dst; the two ranges are either equal or disjoint.
void CopySwapped(void* dst, const void* src, uint64_t count, uint32_t size);

// Space-to-depth column shuffle of pixel rows: groups of `group` pixels, each
// pixel `pixel_bytes` long, consecutive pixels `stride` bytes apart.
class S2dShuffler {
 public:
  S2dShuffler() = default;
  ~S2dShuffler();
  S2dShuffler(const S2dShuffler&) = delete;
  S2dShuffler& operator=(const S2dShuffler&) = delete;
  // direction 1 interleaves (after reading a space-to-depth layout), 0
  // de-interleaves. Returns qxrtErrorMemoryAllocationFail without report.
  enumqxrtError Init(uint32_t group, uint64_t pixel_bytes, uint64_t stride, int direction);
  // Permutes `groups` consecutive groups starting at `base`.
  void Apply(uint8_t* base, uint64_t groups) const;

 private:
  uint32_t group_ = 0;
  uint64_t pixel_bytes_ = 0;
  uint64_t stride_ = 0;
  uint32_t* cycles_ = nullptr;  // cycle members, each cycle ended by group_
  uint32_t cycle_entries_ = 0;
  uint8_t* scratch_ = nullptr;
};

// Converts between a layout of geometry `g` and NHWC_NATIVE, over the region
// `roi` widened to whole block groups (all sizes 0: the whole tensor).
// direction 1: src in the layout, dst native; 0: src native, dst in the layout.
// `tiles` lets layouts whose pixel rows are contiguous W x C tiles move as
// transposed matrices of channel runs; false keeps the element-run walk
// (byte-identical, slower; the tests compare the two).
enumqxrtError TwoWayConvert(const Geometry& g, bool swap, void* dst, qxrt_dims_t dims,
                            const void* src, int direction, const qxrt_roi_t& roi,
                            bool tiles = true);

// Scoped temporary from the host-memory hooks.
class HookBuffer {
 public:
  HookBuffer() = default;
  ~HookBuffer() { qxrtInternalHookFree(data_); }
  HookBuffer(const HookBuffer&) = delete;
  HookBuffer& operator=(const HookBuffer&) = delete;
  bool Allocate(uint64_t bytes) {
    data_ = static_cast<uint8_t*>(qxrtInternalHookMalloc(bytes ? bytes : 1));
    return data_ != nullptr;
  }
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
};

}  // namespace qxrt_layout

extern "C" {

// Alignment check of extents against a layout (logs and reports failures).
QXRT_API enumqxrtError check_dim_alignment(qxrt_layout_type_t layout, qxrt_dims_t dims);

QXRT_API enumqxrtError qxrtInternalGetLayoutInfo(const qxrt_layout_info_t** info,
                                                 qxrt_layout_type_t layout);
QXRT_API qxrt_layout_type_t qxrtInternalGetLayoutVariant(qxrt_layout_type_t layout,
                                                         uint32_t pe_count, bool change_block);
QXRT_API qxrt_layout_type_t qxrtInternalGetLayoutVariantByPeDim(qxrt_layout_type_t layout,
                                                                uint8_t dim);
QXRT_API qxrt_layout_type_t qxrtInternalGetLayoutVariantByBlockDimFactor(qxrt_layout_type_t layout,
                                                                         uint32_t dim_index,
                                                                         uint8_t factor);
QXRT_API enumqxrtError qxrtInternalGetS2dPartnerLayout(qxrt_layout_type_t* partner,
                                                       qxrt_layout_type_t layout);
// Interleaves (direction 1) or de-interleaves (0) the columns of a native
// buffer of `total_elems` elements in groups of `group` pixels.
QXRT_API enumqxrtError qxrtInternalShuffleS2dColumns(void* buffer, uint32_t storage, uint32_t group,
                                                     uint64_t pixel_elems, uint64_t total_elems,
                                                     int direction);

}  // extern "C"

#endif  // QXRT_LAYOUT_LAYOUT_H_
