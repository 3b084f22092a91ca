// Layout names, the alignment rule, the addressing rule and the variant
// lookups over the layout table.
#include "layout/layout.h"

#include <cstring>

namespace qxrt_layout {

// Each row lists the four dimensions of one block order code, outermost grid dimension first, and
// is indexed by that code. For example, code 1 (NHCW) gives N, H, C, W, so W is the
// fastest-changing grid index.
const uint8_t kOrderDims[QXRT_ORDER_NUM][4] = {
    {kN, kH, kW, kC}, {kN, kH, kC, kW}, {kN, kC, kH, kW}, {kN, kC, kW, kH}, {kH, kC, kN, kW},
    {kN, kW, kC, kH}, {kC, kN, kH, kW}, {kH, kN, kW, kC}, {kW, kH, kN, kC}, {kN, kW, kH, kC},
};

// This copies the row's fields unchanged, except for one case: a merged space-to-depth row's W
// block is multiplied by the factor, so both halves of a group fall in one block. For example,
// block_w 8 with factor 2 and merged 1 gives block[kW] 16.
Geometry GeometryOf(const qxrt_layout_info_t& row, uint32_t storage) {
  Geometry g;
  g.order = row.order;
  g.block[kN] = row.block_n;
  g.block[kH] = row.block_h;
  g.block[kW] = row.s2d_merged == 1 ? row.block_w * row.s2d_factor : row.block_w;
  g.block[kC] = row.block_c;
  g.storage = storage;
  g.pe_count = row.pe_count;
  g.pe_dim = row.pe_dim;
  g.zigzag_dim = row.zigzag_dim;
  g.zigzag_by_dim = row.zigzag_by_dim;
  return g;
}

// This is the extent that check_dim_alignment requires each dimension to be a multiple of. The W
// factor applies whether or not the row is merged, and the processing-element count applies only
// to pe_dim. Example: block_w 8, s2d_factor 2, pe_dim W and pe_count 2 give 32.
uint32_t EffectiveBlock(const qxrt_layout_info_t& row, int dim) {
  const uint32_t blocks[4] = {row.block_n, row.block_h, row.block_w, row.block_c};
  uint32_t b = blocks[dim];
  if (dim == kW) b *= row.s2d_factor;
  if (dim == row.pe_dim) b *= row.pe_count;
  return b;
}

// Within each group of 2 × block_w columns, an even column r moves to r / 2 and an odd one moves
// to block_w + r / 2. Any factor other than 1 takes this path. Example: block_w 4, w 11 gives r 3
// and 8 + 4 + 1 = 13.
int64_t S2dColumn(const qxrt_layout_info_t& row, int64_t w) {
  if (row.s2d_factor == 1) return w;
  const int64_t group = 2 * static_cast<int64_t>(row.block_w);
  const int64_t r = w % group;
  return w - r + (r % 2) * row.block_w + r / 2;
}

// Each coordinate is split into a block index and an offset inside the block. Along pe_dim, the
// block index is split again into a grid index and a processing element. The grid indices are
// combined outermost first in the row's order, then the processing element, then the inner offsets
// in N, H, W, C order with C fastest.
int64_t BlockedOffset(const Geometry& g, const qxrt_dims_t& dims, const int64_t coord[4]) {
  int64_t inner[4], grid_index[4], grid[4];
  int64_t pe = 0;
  for (int d = 0; d < 4; ++d) {
    const int64_t b = g.block[d];
    const int64_t p = d == g.pe_dim ? g.pe_count : 1;
    const int64_t block_index = coord[d] / b;
    inner[d] = coord[d] % b;
    grid_index[d] = block_index / p;
    // The division truncates, so extents are expected to be multiples of block × pe count, as
    // check_dim_alignment requires.
    grid[d] = DimOf(dims, d) / b / p;
    if (d == g.pe_dim) pe = block_index % p;
  }
  int64_t pos = 0;
  for (int k = 0; k < 4; ++k) {
    const int d = kOrderDims[g.order][k];
    pos = pos * grid[d] + grid_index[d];
  }
  // The processing element sits between the grid position and the block contents, so the blocks
  // that the processing elements hold for one grid position are adjacent.
  int64_t off = pos * g.pe_count + pe;
  for (int d = 0; d < 4; ++d) off = off * g.block[d] + inner[d];
  return off;
}

// The product is storage times the four extents, each multiplication checked for overflow. A zero
// extent gives 0 bytes and success.
static bool BytesOf(const uint64_t extents[4], uint64_t storage, uint64_t* bytes) {
  uint64_t n = storage;
  for (int d = 0; d < 4; ++d) {
    if (__builtin_mul_overflow(n, extents[d], &n)) return false;
  }
  // Byte counts are kept at or below PTRDIFF_MAX, so they stay usable as pointer differences.
  if (n > static_cast<uint64_t>(PTRDIFF_MAX)) return false;
  *bytes = n;
  return true;
}

bool TensorBytes(const qxrt_dims_t& dims, uint64_t storage, uint64_t* bytes) {
  // Negative extents are rejected before the cast, which would otherwise turn them into huge
  // unsigned values.
  if (dims.n < 0 || dims.h < 0 || dims.w < 0 || dims.c < 0) return false;
  const uint64_t e[4] = {uint64_t(dims.n), uint64_t(dims.h), uint64_t(dims.w), uint64_t(dims.c)};
  return BytesOf(e, storage, bytes);
}

bool TensorBytes(const qxrt_dimension_t& dims, uint64_t storage, uint64_t* bytes) {
  const uint64_t e[4] = {dims.n, dims.h, dims.w, dims.c};
  return BytesOf(e, storage, bytes);
}

// Each element goes through a local variable by memcpy, so unaligned buffers are fine. Equal
// source and destination work because each element is read before it is written. Any size other
// than 2, 4 or 8 copies nothing.
void CopySwapped(void* dst, const void* src, uint64_t count, uint32_t size) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  switch (size) {
    case 2:
      for (uint64_t i = 0; i < count; ++i, d += 2, s += 2) {
        uint16_t v;
        memcpy(&v, s, 2);
        v = __builtin_bswap16(v);
        memcpy(d, &v, 2);
      }
      break;
    case 4:
      for (uint64_t i = 0; i < count; ++i, d += 4, s += 4) {
        uint32_t v;
        memcpy(&v, s, 4);
        v = __builtin_bswap32(v);
        memcpy(d, &v, 4);
      }
      break;
    case 8:
      for (uint64_t i = 0; i < count; ++i, d += 8, s += 8) {
        uint64_t v;
        memcpy(&v, s, 8);
        v = __builtin_bswap64(v);
        memcpy(d, &v, 8);
      }
      break;
    default:
      break;
  }
}

// Old pixel that lands on pixel j of a group.
static uint32_t ShuffleSource(uint32_t j, uint32_t group, int direction) {
  // Direction 1 and direction 0 are inverse permutations. With group 8 and half 4, direction 1
  // sends j 3 to 1 + 4 = 5, and direction 0 sends j 5 to 2 × 1 + 1 = 3.
  const uint32_t half = group / 2;
  if (direction == 1) return j / 2 + (j % 2) * half;
  return j < half ? 2 * j : 2 * (j - half) + 1;
}

// Both buffers go back through the hook allocator, including after a partly failed Init.
S2dShuffler::~S2dShuffler() {
  qxrtInternalHookFree(cycles_);
  qxrtInternalHookFree(scratch_);
}

// The permutation is split into cycles once, so that Apply can move every pixel exactly once using
// a single pixel of scratch.
enumqxrtError S2dShuffler::Init(uint32_t group, uint64_t pixel_bytes, uint64_t stride,
                                int direction) {
  group_ = group;
  pixel_bytes_ = pixel_bytes;
  stride_ = stride;
  // A group of 0 makes Apply do nothing, which covers groups too small to shuffle and empty
  // pixels.
  if (group < 2 || pixel_bytes == 0) {
    group_ = 0;
    return qxrtSuccess;
  }
  // An odd group cannot be split into two halves, so it is rejected.
  if (group % 2 != 0) return qxrtErrorForDeveloper;
  // Room for every member plus one terminator per cycle (each at least 2 long).
  const uint64_t entries = uint64_t(group) + group / 2;
  // One block holds the cycle entries followed by group bytes of seen flags. Fixed points are
  // skipped, so every cycle has at least two members; that means at most group / 2 cycles and so
  // group / 2 terminators.
  cycles_ = static_cast<uint32_t*>(qxrtInternalHookMalloc(entries * sizeof(uint32_t) + group));
  scratch_ = static_cast<uint8_t*>(qxrtInternalHookMalloc(pixel_bytes));
  if (cycles_ == nullptr || scratch_ == nullptr) return qxrtErrorMemoryAllocationFail;
  uint8_t* seen = reinterpret_cast<uint8_t*>(cycles_ + entries);
  memset(seen, 0, group);
  for (uint32_t start = 0; start < group; ++start) {
    // Pixel 0 and pixel group - 1 map to themselves in both directions, so they never enter a
    // cycle.
    if (seen[start] || ShuffleSource(start, group, direction) == start) continue;
    // The walk follows each pixel to its source until it comes back to a pixel already marked
    // seen.
    for (uint32_t j = start; !seen[j]; j = ShuffleSource(j, group, direction)) {
      seen[j] = 1;
      cycles_[cycle_entries_++] = j;
    }
    // No member can equal group, so group marks the end of a cycle.
    cycles_[cycle_entries_++] = group;
  }
  return qxrtSuccess;
}

void S2dShuffler::Apply(uint8_t* base, uint64_t groups) const {
  if (group_ == 0) return;
  // Groups are laid end to end, each stride × group bytes long.
  for (uint64_t gi = 0; gi < groups; ++gi, base += stride_ * group_) {
    for (uint32_t e = 0; e < cycle_entries_; ++e) {
      // One cycle: j0 <- j1 <- j2 ... <- j0.
      const uint32_t first = cycles_[e];
      // The first pixel is saved, each member then takes the pixel from its source, and the last
      // member receives the saved one. For the direction-1 cycle 1, 4, 2 with group 8, pixel 1
      // takes 4, pixel 4 takes 2, and pixel 2 takes the old pixel 1.
      memcpy(scratch_, base + first * stride_, pixel_bytes_);
      uint32_t j = first;
      for (++e; cycles_[e] != group_; ++e) {
        memcpy(base + j * stride_, base + cycles_[e] * stride_, pixel_bytes_);
        j = cycles_[e];
      }
      memcpy(base + j * stride_, scratch_, pixel_bytes_);
    }
  }
}

}  // namespace qxrt_layout

using namespace qxrt_layout;

// LAYOUT_NUM itself is accepted and gets its own name; only larger values are rejected. A null
// name is reported as qxrtErrorMemoryOverflow.
extern "C" enumqxrtError qxrtGetLayoutName(const char** name, qxrt_layout_type_t layout) {
  if (name == nullptr) {
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  }
  if (static_cast<uint32_t>(layout) > LAYOUT_NUM) {
    return QXRT_REPORT(qxrtErrorIllegalLayout);
  }
  *name = layout == LAYOUT_NUM ? "LAYOUT_NUM" : qxrt_layout_table[layout].name;
  return qxrtSuccess;
}

// Unlike the public lookup, an illegal layout here is returned without a report, and info is not
// checked for null.
enumqxrtError qxrtInternalGetLayoutInfo(const qxrt_layout_info_t** info,
                                        qxrt_layout_type_t layout) {
  if (static_cast<uint32_t>(layout) >= LAYOUT_NUM) return qxrtErrorIllegalLayout;
  *info = &qxrt_layout_table[layout];
  return qxrtSuccess;
}

// All four effective blocks are computed, even after a miss, so the log shows the complete
// requirement. Example: 1x16x30x64 against 1x1x16x16 fails on W. Extents are cast to uint32_t
// before the remainder is taken.
enumqxrtError check_dim_alignment(qxrt_layout_type_t layout, qxrt_dims_t dims) {
  if (static_cast<uint32_t>(layout) >= LAYOUT_NUM) {
    return QXRT_REPORT(qxrtErrorIllegalLayout);
  }
  const qxrt_layout_info_t& row = qxrt_layout_table[layout];
  uint32_t eff[4];
  bool aligned = true;
  for (int d = 0; d < 4; ++d) {
    eff[d] = EffectiveBlock(row, d);
    if (static_cast<uint32_t>(DimOf(dims, d)) % eff[d] != 0) aligned = false;
  }
  if (aligned) return qxrtSuccess;
  QXRT_LOG_ERROR("%dX%dX%dX%d must be divided with no remainder by %uX%uX%uX%u on each dimension\n",
                 dims.n, dims.h, dims.w, dims.c, eff[0], eff[1], eff[2], eff[3]);
  return QXRT_REPORT(qxrtErrorIllegalLayout);
}

static bool SameS2d(const qxrt_layout_info_t& a, const qxrt_layout_info_t& b) {
  return a.s2d_factor == b.s2d_factor && a.s2d_merged == b.s2d_merged;
}

static void BlocksOf(const qxrt_layout_info_t& row, uint32_t blocks[4]) {
  blocks[kN] = row.block_n;
  blocks[kH] = row.block_h;
  blocks[kW] = row.block_w;
  blocks[kC] = row.block_c;
}

// First row (in enumerator order) with the given order, space-to-depth
// fields as `like`, processing elements and block extents; LAYOUT_NUM if none.
static uint32_t FindRow(const qxrt_layout_info_t& like, uint32_t pe_count, int pe_dim,
                        const uint32_t blocks[4]) {
  // This is a linear scan, so the lowest matching enumerator wins. A negative pe_dim matches any
  // row. The blocks compared are the raw row extents, not the effective ones.
  for (uint32_t i = 0; i < LAYOUT_NUM; ++i) {
    const qxrt_layout_info_t& r = qxrt_layout_table[i];
    uint32_t rb[4];
    BlocksOf(r, rb);
    if (r.order == like.order && SameS2d(r, like) && r.pe_count == pe_count &&
        (pe_dim < 0 || r.pe_dim == pe_dim) && memcmp(rb, blocks, sizeof(rb)) == 0) {
      return i;
    }
  }
  return LAYOUT_NUM;
}

// The same pe count returns the input unchanged. An illegal layout returns LAYOUT_NUM, while a
// pe_count of 0 or a missing match is logged and returns NHWC_NATIVE.
qxrt_layout_type_t qxrtInternalGetLayoutVariant(qxrt_layout_type_t layout, uint32_t pe_count,
                                                bool change_block) {
  if (static_cast<uint32_t>(layout) >= LAYOUT_NUM) {
    QXRT_REPORT(qxrtErrorIllegalLayout);
    return LAYOUT_NUM;
  }
  const qxrt_layout_info_t& row = qxrt_layout_table[layout];
  if (row.pe_count == pe_count) return layout;
  uint32_t found = LAYOUT_NUM;
  if (pe_count != 0) {
    uint32_t blocks[4];
    BlocksOf(row, blocks);
    bool possible = true;
    // Changing the block keeps block × pe count constant along pe_dim. Example: block_c 16 with 1
    // PE moved to 4 PEs gives f 4 and block 4. Going back from 4 PEs to 1 multiplies the block by
    // 4.
    if (change_block) {
      uint32_t& b = blocks[row.pe_dim];
      if (pe_count > row.pe_count) {
        const uint32_t f = pe_count / row.pe_count;
        possible = b % f == 0;
        b /= f;
      } else {
        b *= row.pe_count / pe_count;
      }
    }
    // With a single processing element the pe dimension is irrelevant, so any pe_dim matches.
    if (possible) found = FindRow(row, pe_count, pe_count == 1 ? -1 : row.pe_dim, blocks);
  }
  if (found == LAYOUT_NUM) {
    QXRT_LOG_ERROR("no variant for %u PE (change_block=%s) for %s\n", pe_count,
                   change_block ? "true" : "false", row.name);
    return NHWC_NATIVE;
  }
  return static_cast<qxrt_layout_type_t>(found);
}

qxrt_layout_type_t qxrtInternalGetLayoutVariantByPeDim(qxrt_layout_type_t layout, uint8_t dim) {
  if (static_cast<uint32_t>(layout) >= LAYOUT_NUM) {
    QXRT_REPORT(qxrtErrorIllegalLayout);
    return LAYOUT_NUM;
  }
  const qxrt_layout_info_t& row = qxrt_layout_table[layout];
  // With one processing element the pe dimension has no effect, so the layout is returned
  // unchanged. When no row matches, FindRow's LAYOUT_NUM is returned without a log.
  if (row.pe_count == 1 || row.pe_dim == dim) return layout;
  uint32_t blocks[4];
  BlocksOf(row, blocks);
  return static_cast<qxrt_layout_type_t>(FindRow(row, row.pe_count, dim, blocks));
}

qxrt_layout_type_t qxrtInternalGetLayoutVariantByBlockDimFactor(qxrt_layout_type_t layout,
                                                                uint32_t dim_index,
                                                                uint8_t factor) {
  if (static_cast<uint32_t>(layout) >= LAYOUT_NUM) {
    QXRT_REPORT(qxrtErrorIllegalLayout);
    return LAYOUT_NUM;
  }
  const qxrt_layout_info_t& row = qxrt_layout_table[layout];
  uint32_t blocks[4];
  BlocksOf(row, blocks);
  uint32_t found = LAYOUT_NUM;
  // A factor of 0 is caught before the remainder is taken. A dim_index above 3 leaves the blocks
  // as they are, so the search returns the first row equal to this one in every compared field.
  if (dim_index <= 3 && (factor == 0 || blocks[dim_index] % factor != 0)) {
    QXRT_LOG_ERROR("invalid argument: layout=%s, dim_index=%u, factor=%u\n", row.name, dim_index,
                   static_cast<uint32_t>(factor));
  } else {
    if (dim_index <= 3) blocks[dim_index] /= factor;
    found = FindRow(row, row.pe_count, row.pe_dim, blocks);
  }
  if (found == LAYOUT_NUM) {
    QXRT_LOG_ERROR("no variant for dim_index=%u, factor=%u for %s\n", dim_index,
                   static_cast<uint32_t>(factor), row.name);
    return NHWC_NATIVE;
  }
  return static_cast<qxrt_layout_type_t>(found);
}

enumqxrtError qxrtInternalGetS2dPartnerLayout(qxrt_layout_type_t* partner,
                                              qxrt_layout_type_t layout) {
  if (partner == nullptr) {
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  }
  // The pairs map both ways. Any other layout gets qxrtErrorIllegalLayout without a report.
  switch (layout) {
    case NHCW_8W4C:
      *partner = NHCW_8W4C_S2D;
      return qxrtSuccess;
    case NHCW_8W4C_S2D:
      *partner = NHCW_8W4C;
      return qxrtSuccess;
    case NHCW_16W16C:
      *partner = NHCW_16W16C_S2D;
      return qxrtSuccess;
    case NHCW_16W16C_S2D:
      *partner = NHCW_16W16C;
      return qxrtSuccess;
    default:
      return qxrtErrorIllegalLayout;
  }
}

enumqxrtError qxrtInternalShuffleS2dColumns(void* buffer, uint32_t storage, uint32_t group,
                                            uint64_t pixel_elems, uint64_t total_elems,
                                            int direction) {
  const uint64_t pixel_bytes = pixel_elems * storage;
  // Empty pixels, a buffer smaller than one pixel, and a group of 0 leave the buffer untouched.
  if (pixel_bytes == 0 || total_elems < pixel_elems || group == 0) return qxrtSuccess;
  S2dShuffler shuffler;
  const enumqxrtError st = shuffler.Init(group, pixel_bytes, pixel_bytes, direction);
  if (st != qxrtSuccess) {
    return QXRT_REPORT(st);
  }
  // Pixels are contiguous, so the stride equals the pixel size. Elements after the last whole
  // group are left as they are. Example: 96 elements, 4 per pixel and group 8 give 3 groups.
  shuffler.Apply(static_cast<uint8_t*>(buffer), total_elems / pixel_elems / group);
  return qxrtSuccess;
}
