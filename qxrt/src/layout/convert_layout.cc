// Conversion of whole tensors and regions between layouts, through the
// NHWC_NATIVE form.
#include <algorithm>
#include <cstring>

#include "layout/layout.h"
#include "vrt/neon.h"

namespace qxrt_layout {
namespace {

// Maps one native coordinate x along a dimension to its share of the element
// offset in a blocked layout:
//   (x / (B * P)) * group_stride + ((x / B) % P) * volume + (x % B) * inner.
struct DimTerm {
  int64_t block, pe, volume, inner, group_stride;

  int64_t At(int64_t x) const {
    return (x / (block * pe)) * group_stride + ((x / block) % pe) * volume + (x % block) * inner;
  }
};

// Walks x, x + 1, ... keeping the term of the current x.
struct DimCursor {
  const DimTerm& t;
  int64_t off, i, p;

  DimCursor(const DimTerm& term, int64_t x)
      : t(term), off(term.At(x)), i(x % term.block), p((x / term.block) % term.pe) {}
  void Next() {
    off += t.inner;
    if (++i == t.block) {
      i = 0;
      off += t.volume - t.block * t.inner;
      if (++p == t.pe) {
        p = 0;
        off += t.group_stride - t.pe * t.volume;
      }
    }
  }
};

struct Plan {
  DimTerm term[4];
  int64_t lo[4], hi[4];  // region, widened to whole block groups
  int64_t extent[4];
  bool zigzag;
  uint64_t es;
  int64_t run_elems;          // block_c
  const uint8_t* order_dims;  // block order, outermost first
  int64_t volume;             // elements of one block
  int64_t pe_count;
  int pe_dim;
};

template <uint64_t kBytes>
struct FixedCopy {
  void operator()(uint8_t* d, const uint8_t* s) const { memcpy(d, s, kBytes); }
};
struct SizedCopy {
  uint64_t bytes;
  void operator()(uint8_t* d, const uint8_t* s) const { memcpy(d, s, bytes); }
};
struct SwapCopy {
  uint64_t count;
  uint32_t size;
  void operator()(uint8_t* d, const uint8_t* s) const { CopySwapped(d, s, count, size); }
};

// The loops of TwoWayConvert: every pixel of the region, every run of
// block_c channels, copied between blocked and native places.
// Copies the runs of one pixel between its blocked and native places.
template <bool kToNative, class Copy>
inline void PixelRuns(uint8_t* blk, uint8_t* nat, int64_t runs, uint64_t run_bytes, int64_t p,
                      const DimTerm& tc, uint64_t es, const Copy& copy) {
  for (int64_t r = 0; r < runs; ++r, nat += run_bytes) {
    if (kToNative) {
      copy(nat, blk);
    } else {
      copy(blk, nat);
    }
    blk += tc.volume * es;
    if (++p == tc.pe) {
      p = 0;
      blk += (tc.group_stride - tc.pe * tc.volume) * es;
    }
  }
}

// The loops of TwoWayConvert: every pixel of the region, every run of
// block_c channels, copied between blocked and native places. Pixels are
// walked a W block at a time, inside which both places advance linearly.
// Channels [c_lo, c_lo + runs * block_c) of every pixel of the region.
template <bool kToNative, class Copy>
void RunLoops(const Plan& pl, uint8_t* dst, const uint8_t* src, int64_t c_lo, int64_t runs,
              const Copy& copy) {
  const int64_t H = pl.extent[kH], W = pl.extent[kW], C = pl.extent[kC];
  const DimTerm& tc = pl.term[kC];
  const DimTerm& tw = pl.term[kW];
  const uint64_t es = pl.es;
  const uint64_t run_bytes = pl.run_elems * es;
  const uint64_t pixel_bytes = C * es;
  const uint64_t w_step = tw.inner * es;
  uint8_t* blocked_base = kToNative ? const_cast<uint8_t*>(src) : dst;
  uint8_t* native_base = kToNative ? dst : const_cast<uint8_t*>(src);
  const int64_t c_first = tc.At(c_lo);
  const int64_t c_first_p = (c_lo / tc.block) % tc.pe;
  DimCursor cn(pl.term[kN], pl.lo[kN]);
  for (int64_t n = pl.lo[kN]; n < pl.hi[kN]; ++n, cn.Next()) {
    DimCursor ch(pl.term[kH], pl.lo[kH]);
    for (int64_t h = pl.lo[kH]; h < pl.hi[kH]; ++h, ch.Next()) {
      const int64_t even_rows = cn.off + ch.off + c_first;
      const int64_t odd_rows = pl.zigzag ? cn.off + pl.term[kH].At(H - 1 - h) + c_first : even_rows;
      uint8_t* native = native_base + (((n * H + h) * W + pl.lo[kW]) * C + c_lo) * es;
      int64_t w_block = tw.At(pl.lo[kW]);
      int64_t wp = (pl.lo[kW] / tw.block) % tw.pe;
      for (int64_t w0 = pl.lo[kW]; w0 < pl.hi[kW]; w0 += tw.block) {
        uint8_t* blk = blocked_base + (((w0 & 1) ? odd_rows : even_rows) + w_block) * es;
        if (runs == 1) {
          for (int64_t i = 0; i < tw.block; ++i, native += pixel_bytes, blk += w_step) {
            if (kToNative) {
              copy(native, blk);
            } else {
              copy(blk, native);
            }
          }
        } else {
          for (int64_t i = 0; i < tw.block; ++i, native += pixel_bytes, blk += w_step) {
            PixelRuns<kToNative>(blk, native, runs, run_bytes, c_first_p, tc, es, copy);
          }
        }
        w_block += tw.volume;
        if (++wp == tw.pe) {
          wp = 0;
          w_block += tw.group_stride - tw.pe * tw.volume;
        }
      }
    }
  }
}

// Writes a blocked layout in its own memory order: block groups nested in
// the block order, then processing elements, then the rows of each block.
// Native data is read with strides. Not for zigzag layouts.
template <class Copy>
void BlockOrderLoops(const Plan& pl, uint8_t* dst, const uint8_t* src, const Copy& copy) {
  const int64_t H = pl.extent[kH], W = pl.extent[kW], C = pl.extent[kC];
  const uint64_t es = pl.es;
  const uint8_t* order = pl.order_dims;
  int64_t g_lo[4], g_hi[4], g[4];
  for (int d = 0; d < 4; ++d) {
    const int64_t e = pl.term[d].block * pl.term[d].pe;
    g_lo[d] = pl.lo[d] / e;
    g_hi[d] = pl.hi[d] / e;
    g[d] = g_lo[d];
    if (g_lo[d] >= g_hi[d]) return;
  }
  const int64_t bn = pl.term[kN].block, bh = pl.term[kH].block, bw = pl.term[kW].block;
  const int64_t bc = pl.term[kC].block;
  const int64_t pe_count = pl.pe_count;
  const uint64_t row_bytes = uint64_t(bc) * es;
  for (;;) {
    int64_t base = 0;
    for (int d = 0; d < 4; ++d) base += g[d] * pl.term[d].group_stride;
    uint8_t* blk = dst + base * es;
    for (int64_t p = 0; p < pe_count; ++p) {
      int64_t x0[4];
      for (int d = 0; d < 4; ++d) {
        x0[d] = (g[d] * pl.term[d].pe + (d == pl.pe_dim ? p : 0)) * pl.term[d].block;
      }
      for (int64_t in = 0; in < bn; ++in) {
        for (int64_t ih = 0; ih < bh; ++ih) {
          const uint8_t* nat =
              src + ((((x0[kN] + in) * H + x0[kH] + ih) * W + x0[kW]) * C + x0[kC]) * es;
          for (int64_t iw = 0; iw < bw; ++iw, blk += row_bytes, nat += C * es) copy(blk, nat);
        }
      }
    }
    // Next group, the last dimension of the order varying fastest.
    int k = 3;
    for (; k >= 0; --k) {
      const int d = order[k];
      if (++g[d] < g_hi[d]) break;
      g[d] = g_lo[d];
    }
    if (k < 0) return;
  }
}

// Transposes a matrix of kUnit-byte cells: cell (r, k) of `src`, at
// src + r * src_row + k * kUnit, goes to dst + k * dst_row + r * kUnit, for
// r < rows and k < cols. Four-byte cells move in 4 x 4 squares through NEON
// registers (two rounds of zips), other sizes one cell at a time; a single
// column or row whose cells are adjacent on both sides is one copy.
template <uint64_t kUnit>
void TransposeCells(uint8_t* dst, int64_t dst_row, const uint8_t* src, int64_t src_row,
                    int64_t rows, int64_t cols) {
  if ((cols == 1 && src_row == int64_t(kUnit)) || (rows == 1 && dst_row == int64_t(kUnit))) {
    memcpy(dst, src, uint64_t(rows * cols) * kUnit);
    return;
  }
  // Whole 4 x 4 squares, column group by column group, so that each
  // destination row is written from start to end before the next.
  const int64_t square_rows = kUnit == 4 ? rows / 4 * 4 : 0;
  const int64_t square_cols = kUnit == 4 ? cols / 4 * 4 : 0;
  for (int64_t k = 0; k < square_cols; k += 4) {
    const uint8_t* s = src + k * 4;
    uint8_t* d = dst + k * dst_row;
    for (int64_t r = 0; r < square_rows; r += 4, s += 4 * src_row, d += 16) {
      const uint32x4_t a = vreinterpretq_u32_u8(vld1q_u8(s));
      const uint32x4_t b = vreinterpretq_u32_u8(vld1q_u8(s + src_row));
      const uint32x4_t c = vreinterpretq_u32_u8(vld1q_u8(s + 2 * src_row));
      const uint32x4_t e = vreinterpretq_u32_u8(vld1q_u8(s + 3 * src_row));
      const uint32x4x2_t ac = vzipq_u32(a, c);                  // a0 c0 a1 c1, a2 c2 a3 c3
      const uint32x4x2_t be = vzipq_u32(b, e);                  // b0 e0 b1 e1, b2 e2 b3 e3
      const uint32x4x2_t lo = vzipq_u32(ac.val[0], be.val[0]);  // a0 b0 c0 e0, a1 b1 c1 e1
      const uint32x4x2_t hi = vzipq_u32(ac.val[1], be.val[1]);  // a2 b2 c2 e2, a3 b3 c3 e3
      vst1q_u8(d, vreinterpretq_u8_u32(lo.val[0]));
      vst1q_u8(d + dst_row, vreinterpretq_u8_u32(lo.val[1]));
      vst1q_u8(d + 2 * dst_row, vreinterpretq_u8_u32(hi.val[0]));
      vst1q_u8(d + 3 * dst_row, vreinterpretq_u8_u32(hi.val[1]));
    }
  }
  // The cells outside the squares: the last rows of the square columns, and
  // the last columns whole.
  for (int64_t k = 0; k < cols; ++k) {
    const int64_t r0 = k < square_cols ? square_rows : 0;
    uint8_t* d = dst + k * dst_row + r0 * int64_t(kUnit);
    const uint8_t* s = src + r0 * src_row + k * int64_t(kUnit);
    for (int64_t r = r0; r < rows; ++r, d += kUnit, s += src_row) memcpy(d, s, kUnit);
  }
}

using TransposeFn = void (*)(uint8_t*, int64_t, const uint8_t*, int64_t, int64_t, int64_t);

TransposeFn TransposeFor(uint64_t unit) {
  switch (unit) {
    case 1:
      return &TransposeCells<1>;
    case 2:
      return &TransposeCells<2>;
    case 4:
      return &TransposeCells<4>;
    case 8:
      return &TransposeCells<8>;
    case 16:
      return &TransposeCells<16>;
    case 32:
      return &TransposeCells<32>;
    default:
      return nullptr;
  }
}

// True when every W block of a pixel row is one contiguous tile of
// block_w x block_c elements, the tiles of a row being apart by fixed
// strides along W and C: no zigzag, and no processing elements dealt out
// along W or C.
bool RowsAreTiles(const Plan& pl) {
  return !pl.zigzag && (pl.pe_count == 1 || (pl.pe_dim != kW && pl.pe_dim != kC));
}

// The tiled walk: in each pixel row of the region, the pixels x channel runs
// of the native form are one matrix of runs and the tiles of the blocked form
// hold its transpose, one channel block's pixels per tile row. A row goes
// whole when its tiles of one channel block are adjacent, else a W block at a
// time.
template <bool kToNative>
void TileLoops(const Plan& pl, uint8_t* dst, const uint8_t* src, TransposeFn transpose) {
  const int64_t H = pl.extent[kH], W = pl.extent[kW], C = pl.extent[kC];
  const DimTerm& tw = pl.term[kW];
  const DimTerm& tc = pl.term[kC];
  const int64_t es = int64_t(pl.es);
  const int64_t runs = (pl.hi[kC] - pl.lo[kC]) / pl.run_elems;
  const int64_t pixel_bytes = C * es, tile_row = tc.group_stride * es;
  uint8_t* blocked_base = kToNative ? const_cast<uint8_t*>(src) : dst;
  uint8_t* native_base = kToNative ? dst : const_cast<uint8_t*>(src);
  const int64_t c_first = tc.At(pl.lo[kC]);
  // With W innermost in the block order, the tiles of one channel block along
  // a pixel row are adjacent: the row is one matrix.
  const bool w_adjacent = tw.pe == 1 && tw.group_stride == tw.block * tw.inner;
  const int64_t span = w_adjacent ? pl.hi[kW] - pl.lo[kW] : tw.block;
  DimCursor cn(pl.term[kN], pl.lo[kN]);
  for (int64_t n = pl.lo[kN]; n < pl.hi[kN]; ++n, cn.Next()) {
    DimCursor ch(pl.term[kH], pl.lo[kH]);
    for (int64_t h = pl.lo[kH]; h < pl.hi[kH]; ++h, ch.Next()) {
      const int64_t row = cn.off + ch.off + c_first;
      for (int64_t w0 = pl.lo[kW]; w0 < pl.hi[kW]; w0 += span) {
        uint8_t* blk = blocked_base + (row + tw.At(w0)) * es;
        uint8_t* nat = native_base + (((n * H + h) * W + w0) * C + pl.lo[kC]) * es;
        if (kToNative) {
          transpose(nat, pixel_bytes, blk, tile_row, runs, span);
        } else {
          transpose(blk, tile_row, nat, pixel_bytes, span, runs);
        }
      }
    }
  }
}

// Chooses the nesting: the tiled walk where pixel rows are tiles and runs are
// a size the transposes handle; otherwise native order
// (pixels, then channel runs) unless a blocked layout with sizeable blocks
// and several channel blocks per pixel is being written, which then is
// written in its own order.
template <bool kToNative, class Copy>
void Walk(const Plan& pl, uint8_t* dst, const uint8_t* src, const Copy& copy,
          TransposeFn transpose) {
  if (transpose != nullptr && RowsAreTiles(pl)) {
    TileLoops<kToNative>(pl, dst, src, transpose);
    return;
  }
  const int64_t runs = (pl.hi[kC] - pl.lo[kC]) / pl.run_elems;
  if (!kToNative && runs > 1 && !pl.zigzag && pl.volume * pl.es >= 64) {
    BlockOrderLoops(pl, dst, src, copy);
    return;
  }
  RunLoops<kToNative>(pl, dst, src, pl.lo[kC], runs, copy);
}

template <bool kToNative>
void Dispatch(const Plan& pl, uint8_t* dst, const uint8_t* src, bool swap, bool tiles) {
  const uint64_t bytes = pl.run_elems * pl.es;
  if (swap && pl.es > 1) {
    Walk<kToNative>(pl, dst, src, SwapCopy{uint64_t(pl.run_elems), uint32_t(pl.es)}, nullptr);
    return;
  }
  const TransposeFn transpose = tiles ? TransposeFor(bytes) : nullptr;
  switch (bytes) {
    case 1:
      Walk<kToNative>(pl, dst, src, FixedCopy<1>(), transpose);
      break;
    case 2:
      Walk<kToNative>(pl, dst, src, FixedCopy<2>(), transpose);
      break;
    case 4:
      Walk<kToNative>(pl, dst, src, FixedCopy<4>(), transpose);
      break;
    case 8:
      Walk<kToNative>(pl, dst, src, FixedCopy<8>(), transpose);
      break;
    case 16:
      Walk<kToNative>(pl, dst, src, FixedCopy<16>(), transpose);
      break;
    case 32:
      Walk<kToNative>(pl, dst, src, FixedCopy<32>(), transpose);
      break;
    default:
      Walk<kToNative>(pl, dst, src, SizedCopy{bytes}, transpose);
      break;
  }
}

}  // namespace

enumqxrtError TwoWayConvert(const Geometry& g, bool swap, void* dst, qxrt_dims_t dims,
                            const void* src, int direction, const qxrt_roi_t& roi, bool tiles) {
  if (g.pe_dim > 3) {
    QXRT_LOG_ERROR("unrecognized PE dimension %u\n", static_cast<uint32_t>(g.pe_dim));
    return qxrtErrorIllegalLayout;
  }
  if (g.order >= QXRT_ORDER_NUM) {
    QXRT_LOG_ERROR("unrecognized layout order %u\n", g.order);
    return qxrtErrorIllegalLayout;
  }
  Plan pl;
  const int32_t starts[4] = {roi.start_n, roi.start_h, roi.start_w, roi.start_c};
  const int32_t sizes[4] = {roi.size_n, roi.size_h, roi.size_w, roi.size_c};
  const bool whole = sizes[0] == 0 || sizes[1] == 0 || sizes[2] == 0 || sizes[3] == 0;
  for (int d = 0; d < 4; ++d) {
    pl.extent[d] = DimOf(dims, d);
    const int64_t start = whole ? 0 : starts[d];
    const int64_t end = whole ? pl.extent[d] : start + sizes[d];
    if (start < 0 || (!whole && start >= pl.extent[d]) || end > pl.extent[d] || end < start) {
      return QXRT_REPORT(qxrtErrorInvalidRoi);
    }
    const int64_t e = int64_t(g.block[d]) * (d == g.pe_dim ? g.pe_count : 1);
    pl.lo[d] = start / e * e;
    pl.hi[d] = (end + e - 1) / e * e;
  }
  pl.zigzag = g.zigzag_dim != kNoZigzag || g.zigzag_by_dim != kNoZigzag;
  if (pl.zigzag) {
    const bool split_hw = g.pe_count > 1 && (g.pe_dim == kH || g.pe_dim == kW);
    if (g.zigzag_dim != kH || g.zigzag_by_dim != kW || g.block[kH] != 1 || g.block[kW] != 1 ||
        split_hw) {
      return QXRT_REPORT(qxrtErrorInvalidRoi);
    }
  }
  if (swap && g.storage > 1 && g.storage != 2 && g.storage != 4 && g.storage != 8) {
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  }
  pl.es = g.storage;
  if (pl.es == 0) return qxrtSuccess;

  // Strides of the blocked form: inside a block N is outermost and C fastest;
  // the blocks of one grid position lie next to each other, one per PE.
  const int64_t volume = int64_t(g.block[kN]) * g.block[kH] * g.block[kW] * g.block[kC];
  int64_t grid_stride[4];
  int64_t stride = int64_t(g.pe_count) * volume;
  for (int k = 3; k >= 0; --k) {
    const int d = kOrderDims[g.order][k];
    grid_stride[d] = stride;
    const int64_t pe = d == g.pe_dim ? g.pe_count : 1;
    stride *= pl.extent[d] / g.block[d] / pe;
  }
  int64_t inner = 1;
  for (int d = 3; d >= 0; --d) {
    pl.term[d] =
        DimTerm{g.block[d], d == g.pe_dim ? int64_t(g.pe_count) : 1, volume, inner, grid_stride[d]};
    inner *= g.block[d];
  }
  pl.run_elems = g.block[kC];
  pl.order_dims = kOrderDims[g.order];
  pl.volume = volume;
  pl.pe_count = g.pe_count;
  pl.pe_dim = g.pe_dim;
  if (direction == 1) {
    Dispatch<true>(pl, static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), swap, tiles);
  } else {
    Dispatch<false>(pl, static_cast<uint8_t*>(dst), static_cast<const uint8_t*>(src), swap, tiles);
  }
  return qxrtSuccess;
}

}  // namespace qxrt_layout

using namespace qxrt_layout;

namespace {

struct Box {
  int64_t lo[4], hi[4];
};

qxrt_roi_t RoiOf(const Box& b) {
  return qxrt_roi_t{int32_t(b.lo[0]),           int32_t(b.lo[1]),
                    int32_t(b.lo[2]),           int32_t(b.lo[3]),
                    int32_t(b.hi[0] - b.lo[0]), int32_t(b.hi[1] - b.lo[1]),
                    int32_t(b.hi[2] - b.lo[2]), int32_t(b.hi[3] - b.lo[3])};
}

// Copies the box of a native tensor from src to dst (distinct buffers).
void CopyNativeBox(uint8_t* dst, const uint8_t* src, const qxrt_dims_t& dims, const Box& b,
                   uint64_t es) {
  const int64_t H = dims.h, W = dims.w, C = dims.c;
  const bool full_pixels = b.lo[kC] == 0 && b.hi[kC] == C;
  for (int64_t n = b.lo[kN]; n < b.hi[kN]; ++n) {
    for (int64_t h = b.lo[kH]; h < b.hi[kH]; ++h) {
      const uint64_t row = uint64_t(((n * H + h) * W + b.lo[kW]) * C + b.lo[kC]) * es;
      if (full_pixels) {
        memcpy(dst + row, src + row, uint64_t((b.hi[kW] - b.lo[kW]) * C) * es);
        continue;
      }
      for (int64_t w = b.lo[kW]; w < b.hi[kW]; ++w) {
        const uint64_t at = row + uint64_t((w - b.lo[kW]) * C) * es;
        memcpy(dst + at, src + at, uint64_t(b.hi[kC] - b.lo[kC]) * es);
      }
    }
  }
}

// Shuffles the space-to-depth column groups of the box of a native tensor
// with a shuffler made for the box's channels; only they move.
void ShuffleNativeBox(const S2dShuffler& shuffler, uint8_t* buf, const qxrt_dims_t& dims,
                      const Box& b, uint64_t es, uint32_t group) {
  const int64_t H = dims.h, W = dims.w, C = dims.c;
  for (int64_t n = b.lo[kN]; n < b.hi[kN]; ++n) {
    for (int64_t h = b.lo[kH]; h < b.hi[kH]; ++h) {
      shuffler.Apply(buf + uint64_t(((n * H + h) * W + b.lo[kW]) * C + b.lo[kC]) * es,
                     uint64_t(b.hi[kW] - b.lo[kW]) / group);
    }
  }
}

// NCHW_NATIVE <-> NHWC_NATIVE over the box of distinct buffers: the planes of
// a row interleaved into pixels (to_pixels) or pixels split into planes.
// Three- and four-channel byte images use the NEON structure loads/stores.
void PlanarBox(uint8_t* dst, const uint8_t* src, const qxrt_dims_t& dims, const Box& b, uint64_t es,
               bool swap, bool to_pixels) {
  const int64_t H = dims.h, W = dims.w, C = dims.c;
  const bool lanes = es == 1 && b.lo[kC] == 0 && b.hi[kC] == C && (C == 3 || C == 4);
  for (int64_t n = b.lo[kN]; n < b.hi[kN]; ++n) {
    for (int64_t h = b.lo[kH]; h < b.hi[kH]; ++h) {
      uint8_t* const pixels_base = (to_pixels ? dst : const_cast<uint8_t*>(src));
      uint8_t* const planes_base = (to_pixels ? const_cast<uint8_t*>(src) : dst);
      uint8_t* pixels = pixels_base + uint64_t((n * H + h) * W) * C * es;
      uint8_t* planes[4] = {};
      int64_t w = b.lo[kW];
      if (lanes) {
        for (int64_t c = 0; c < C; ++c) planes[c] = planes_base + uint64_t((n * C + c) * H + h) * W;
        for (; b.hi[kW] - w >= 16; w += 16) {
          uint8_t* px = pixels + w * C;
          if (C == 3) {
            if (to_pixels) {
              const uint8x16x3_t v = {
                  {vld1q_u8(planes[0] + w), vld1q_u8(planes[1] + w), vld1q_u8(planes[2] + w)}};
              vst3q_u8(px, v);
            } else {
              const uint8x16x3_t v = vld3q_u8(px);
              for (int c = 0; c < 3; ++c) vst1q_u8(planes[c] + w, v.val[c]);
            }
          } else if (to_pixels) {
            const uint8x16x4_t v = {{vld1q_u8(planes[0] + w), vld1q_u8(planes[1] + w),
                                     vld1q_u8(planes[2] + w), vld1q_u8(planes[3] + w)}};
            vst4q_u8(px, v);
          } else {
            const uint8x16x4_t v = vld4q_u8(px);
            for (int c = 0; c < 4; ++c) vst1q_u8(planes[c] + w, v.val[c]);
          }
        }
      }
      for (int64_t c = b.lo[kC]; c < b.hi[kC]; ++c) {
        uint8_t* plane = planes_base + uint64_t((n * C + c) * H + h) * W * es;
        for (int64_t x = w; x < b.hi[kW]; ++x) {
          uint8_t* px = pixels + uint64_t(x * C + c) * es;
          uint8_t* pl = plane + uint64_t(x) * es;
          uint8_t* to = to_pixels ? px : pl;
          const uint8_t* from = to_pixels ? pl : px;
          if (swap && es > 1) {
            CopySwapped(to, from, 1, uint32_t(es));
          } else {
            memcpy(to, from, es);
          }
        }
      }
    }
  }
}

// Whole-tensor copy between equal layouts, swapping when asked; overlapping
// buffers are walked in the direction that reads every element first.
void CopySameLayout(uint8_t* to, const uint8_t* from, uint64_t bytes, uint64_t es, bool swap) {
  if (!swap || es == 1) {
    memmove(to, from, bytes);
    return;
  }
  const uint64_t count = bytes / es;
  if (to == from || !Overlaps(to, bytes, from, bytes)) {
    CopySwapped(to, from, count, uint32_t(es));
  } else if (from > to) {
    for (uint64_t i = 0; i < count; ++i) CopySwapped(to + i * es, from + i * es, 1, uint32_t(es));
  } else {
    for (uint64_t i = count; i-- > 0;) CopySwapped(to + i * es, from + i * es, 1, uint32_t(es));
  }
}

}  // namespace

extern "C" enumqxrtError qxrtConvertLayoutRoi(void* to, qxrt_layout_type_t to_layout,
                                              const void* from, qxrt_layout_type_t from_layout,
                                              qxrt_element_type_t type, qxrt_dims_t dims, bool swap,
                                              const qxrt_roi_t* roi) {
  if (to == nullptr || from == nullptr || roi == nullptr) {
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  }
  const int32_t starts[4] = {roi->start_n, roi->start_h, roi->start_w, roi->start_c};
  const int32_t sizes[4] = {roi->size_n, roi->size_h, roi->size_w, roi->size_c};
  for (int d = 0; d < 4; ++d) {
    const int64_t extent = DimOf(dims, d);
    if (sizes[d] <= 0 || starts[d] < 0 || starts[d] >= extent ||
        int64_t(starts[d]) + sizes[d] > extent) {
      return QXRT_REPORT(qxrtErrorInvalidRoi);
    }
  }
  uint32_t es = 1;
  const bool known_type = static_cast<uint32_t>(type) <= QXRT_ELEMENT_UINT4;
  if (known_type) qxrtInternalGetElementStorageSize(&es, type);
  uint64_t bytes = 0;
  if (!TensorBytes(dims, known_type ? es : 1, &bytes)) {
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  for (qxrt_layout_type_t layout : {from_layout, to_layout}) {
    const enumqxrtError st = check_dim_alignment(layout, dims);
    if (st != qxrtSuccess) {
      return QXRT_REPORT(st);
    }
  }
  if (!known_type) {
    return QXRT_REPORT(qxrtErrorIllegalElementType);
  }
  uint8_t* dst = static_cast<uint8_t*>(to);
  const uint8_t* src = static_cast<const uint8_t*>(from);

  if (from_layout == to_layout) {
    if (swap && es == 0) return qxrtErrorIllegalLayout;
    CopySameLayout(dst, src, bytes, es, swap);
    return qxrtSuccess;
  }

  const qxrt_layout_info_t& src_row = qxrt_layout_table[from_layout];
  const qxrt_layout_info_t& dst_row = qxrt_layout_table[to_layout];
  // The region both conversions cover: the ROI widened to the larger effective
  // block of the two layouts (all blocks are powers of two, so that block is a
  // multiple of the other and its groups hold whole groups of both).
  Box box;
  for (int d = 0; d < 4; ++d) {
    const int64_t e = std::max(EffectiveBlock(src_row, d), EffectiveBlock(dst_row, d));
    box.lo[d] = starts[d] / e * e;
    box.hi[d] = (int64_t(starts[d]) + sizes[d] + e - 1) / e * e;
  }
  const qxrt_roi_t region = RoiOf(box);
  const bool overlap = Overlaps(to, bytes, from, bytes);
  const bool planar_pair = (from_layout == NCHW_NATIVE && to_layout == NHWC_NATIVE) ||
                           (from_layout == NHWC_NATIVE && to_layout == NCHW_NATIVE);
  if (planar_pair && !overlap) {
    PlanarBox(dst, src, dims, box, es, swap && es > 1, to_layout == NHWC_NATIVE);
    return qxrtSuccess;
  }

  // Everything that can fail is set up before the destination is written:
  // the native temporary, a private copy of a native source that must be
  // de-interleaved, and the scratch of the column shuffles.
  const bool src_s2d = src_row.s2d_factor == 2, dst_s2d = dst_row.s2d_factor == 2;
  const bool src_native = from_layout == NHWC_NATIVE, dst_native = to_layout == NHWC_NATIVE;
  const bool need_temp = src_native ? overlap : (!dst_native || overlap);
  const bool need_private = src_native && !overlap && dst_s2d;
  const uint32_t src_group = 2 * src_row.block_w, dst_group = 2 * dst_row.block_w;
  const uint64_t box_pixel = uint64_t(box.hi[kC] - box.lo[kC]) * es, pixel = uint64_t(dims.c) * es;
  HookBuffer temp, private_copy;
  S2dShuffler interleave, deinterleave;
  bool ready =
      (!need_temp || temp.Allocate(bytes)) && (!need_private || private_copy.Allocate(bytes));
  enumqxrtError st = ready ? qxrtSuccess : qxrtErrorMemoryAllocationFail;
  if (st == qxrtSuccess && src_s2d) st = interleave.Init(src_group, box_pixel, pixel, 1);
  if (st == qxrtSuccess && dst_s2d && !dst_native) {
    st = deinterleave.Init(dst_group, box_pixel, pixel, 0);
  }
  if (st != qxrtSuccess) return QXRT_REPORT(st);

  const uint8_t* native = src;
  bool swapped = false;
  if (src_native) {
    if (overlap) {
      memcpy(temp.data(), src, bytes);
      native = temp.data();
    }
  } else {
    uint8_t* out = need_temp ? temp.data() : dst;
    st = TwoWayConvert(GeometryOf(src_row, es), swap, out, dims, src, 1, region);
    if (st != qxrtSuccess) return QXRT_REPORT(st);
    if (src_s2d) ShuffleNativeBox(interleave, out, dims, box, es, src_group);
    native = out;
    swapped = true;
  }

  if (dst_native) {
    if (native != dst) CopyNativeBox(dst, native, dims, box, es);
    return qxrtSuccess;
  }
  if (dst_s2d) {
    uint8_t* owned = temp.data();
    if (need_private) {
      CopyNativeBox(private_copy.data(), src, dims, box, es);
      owned = private_copy.data();
    }
    ShuffleNativeBox(deinterleave, owned, dims, box, es, dst_group);
    native = owned;
  }
  st = TwoWayConvert(GeometryOf(dst_row, es), swap && !swapped, dst, dims, native, 0, region);
  if (st != qxrtSuccess) return QXRT_REPORT(st);
  return qxrtSuccess;
}

extern "C" enumqxrtError qxrtConvertLayout(void* to, qxrt_layout_type_t to_layout, const void* from,
                                           qxrt_layout_type_t from_layout, qxrt_element_type_t type,
                                           qxrt_dims_t dims, bool swap) {
  const qxrt_roi_t whole{0, 0, 0, 0, dims.n, dims.h, dims.w, dims.c};
  return qxrtConvertLayoutRoi(to, to_layout, from, from_layout, type, dims, swap, &whole);
}
