// ROI resize of feature maps on the marches "Q5 " and "Q5A": the fixed-point
// helpers shared by the ROI generators, the generator for one ROI and the
// feature-map entry.
//
// The work is cut into row blocks whose input strip and output block fit the
// SRAM budget together, and column blocks of at most 64 output columns. Per
// row block: load the strip, resize each column block (rightmost first),
// convert to space-to-depth for layout 15, store the block.

#include <math.h>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/gen_q5.h"
#include "isa/gen_q5_internal.h"
#include "vrt/arm_semantics.h"

using vrt::DivNoTrap;
using vrt::WrapAdd;
using vrt::WrapMul;
using vrt::WrapSub;

namespace qxrt {
namespace isa {

// Returns the ceiling of value / 2^shift for either sign, e.g. (5, 1) gives (5 + 1) >> 1 = 3 and
// (-5, 1) gives -(5 >> 1) = -2; shift must stay below 63.
int64_t CeilShift(int64_t value, uint32_t shift) {
  if (value < 0) return -((-value) >> shift);  // truncation towards zero
  return (value + (int64_t{1} << shift) - 1) >> shift;
}

// The differences are taken in unsigned arithmetic. The checks run H before W and log only the
// first that fails. A span over 185 x (dst - 1) is too strong a reduction, and dst - 1 over 256 x
// span is too strong an enlargement. For y 384..896 and dst_h 7, 512 is under 1110 and 6 is under
// 131072, so H passes.
enumqxrtError CheckScaleLimits(int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max,
                               uint32_t dst_w, uint32_t dst_h) {
  const uint32_t dy = static_cast<uint32_t>(y_max) - static_cast<uint32_t>(y_min);
  const uint32_t dx = static_cast<uint32_t>(x_max) - static_cast<uint32_t>(x_min);
  if (dy > 185u * dst_h - 185u) {
    QXRT_LOG_WARN(
        "resize scale in H direction invalid. y_max = %d, y_min = %d, dst = %u,  (%d - %d) / (%u "
        "- 1) > 185\n",
        y_max, y_min, dst_h, y_max, y_min, dst_h);
  } else if (dst_h - 1u > 256u * dy) {
    QXRT_LOG_WARN(
        "resize scale in H direction invalid. y_max = %d, y_min = %d, dst = %u,  (%u - 1) / (%d "
        "- %d) > 256\n",
        y_max, y_min, dst_h, dst_h, y_max, y_min);
  } else if (dx > 185u * dst_w - 185u) {
    QXRT_LOG_WARN(
        "resize scale in W direction invalid. x_max = %d, x_min = %d, dst = %u,  (%d - %d) / (%u "
        "- 1) > 185\n",
        x_max, x_min, dst_w, x_max, x_min, dst_w);
  } else if (dst_w - 1u > 256u * dx) {
    QXRT_LOG_WARN(
        "resize scale in W direction invalid. x_max = %d, x_min = %d, dst = %u,  (%u - 1) / (%d "
        "- %d) > 256\n",
        x_max, x_min, dst_w, dst_w, x_max, x_min);
  } else {
    return qxrtSuccess;
  }
  return QXRT_REPORT(qxrtErrorInvalidResizerParam);
}

// Step = (max - min) x 2^shift / (count - 1) in wrapping 32-bit arithmetic, divided through
// DivNoTrap; e.g. 896, 384, 7, 8 gives 512 x 256 / 6 = 21845.
int32_t ScaleStep(int32_t max, int32_t min, uint32_t count, uint32_t shift) {
  const int32_t span = WrapMul(WrapSub(max, min), static_cast<int32_t>(1u << shift));
  return DivNoTrap(span, static_cast<int32_t>(count - 1u));
}

// Makes ceil(total / per_block) blocks after per_block is clamped to total; per_block 0 gives no
// blocks. Block i starts at first + (i x advance >> shift), so advance can carry more fraction
// bits than first. E.g. total 7 and per_block 3 give 3 blocks. created_ is set right after
// creation so the destructor frees only an array that exists.
enumqxrtError BlockStarts::Fill(uint32_t first, uint32_t total, uint32_t per_block,
                                uint32_t advance, uint32_t shift) {
  if (per_block >= total) per_block = total;
  const uint32_t n = per_block == 0 ? 0 : (total + per_block - 1) / per_block;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreate(&array_, sizeof(uint32_t), n));
  created_ = true;
  uint32_t acc = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t start = first + (acc >> shift);
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(&array_, &start));
    acc += advance;
  }
  per_block_ = per_block;
  total_ = total;
  return qxrtSuccess;
}

// A destructor cannot return the failure, so it is reported instead.
BlockStarts::~BlockStarts() {
  if (created_ && qxrtInternalDynArrayDestroy(&array_) != qxrtSuccess) {
    QXRT_REPORT(qxrtErrorForDeveloper);
  }
}

namespace {

// Upper bound on output rows per block, applied after the SRAM search.
constexpr uint32_t kMaxBlockRows = 64;

// An out-of-range ROI returns qxrtErrorInvalidRoi without a report so the caller can fall back;
// every other failure is reported. Cycle counts of all emitted instructions are summed and written
// to *cycles only when every step succeeds.
enumqxrtError GenerateRoiResize(const Q5March& march, qxrt_dyn_array_t* stream, int32_t x_min,
                                int32_t y_min, int32_t x_max, int32_t y_max, int32_t mode,
                                uint32_t in_base_reg, uint32_t in_offset,
                                const qxrt_dimension_t& in_valid,
                                const qxrt_dimension_t& in_aligned, uint32_t out_base_reg,
                                uint32_t out_offset, const qxrt_dimension_t& out_valid,
                                const qxrt_dimension_t& out_aligned, uint32_t out_layout,
                                uint32_t out_buffer_width, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const int64_t aw = in_valid.w, ah = in_valid.h;
  const int64_t bw = in_aligned.w, bh = in_aligned.h, bc = in_aligned.c;
  const uint32_t dh = out_valid.h, dw = out_valid.w, dwa = out_aligned.w;
  // Only the maximum corners are checked against the aligned extents; the minimum corners need
  // only be non-negative.
  if (x_min < 0 || y_min < 0 || x_max < 0 || x_max >= bw || y_max < 0 || y_max >= bh) {
    QXRT_LOG_INFO(1,
                  "Encounter INVALID ROI (%d, %d, %d, %d), can not generate roiresize  "
                  "instruction for this ROI!.\n",
                  x_min, y_min, x_max, y_max);
    return qxrtErrorInvalidRoi;
  }
  if (out_layout > 300) return QXRT_REPORT(qxrtErrorIllegalLayout);
  QXRT_RETURN_IF_ERROR(CheckScaleLimits(x_min, y_min, x_max, y_max, dw, dh));

  // The 8-fraction-bit steps go into the resize instructions and the per-block row ranges; the
  // 16-bit ones feed the block-start accumulation, which Fill shifts back to 8 bits.
  const int32_t sy = ScaleStep(y_max, y_min, dh, 8);
  const int32_t sx = ScaleStep(x_max, x_min, dw, 8);
  const int32_t sy16 = ScaleStep(y_max, y_min, dh, 16);
  const int32_t sx16 = ScaleStep(x_max, x_min, dw, 16);

  // Columns of the input strip: from x_min's word to the word after the
  // last sampled column; a ROI sampling past the valid width is clamped.
  int64_t last_col = CeilShift(int64_t{dw - 1} * sx16 + int64_t{x_min} * 65536, 16);
  const bool clamp = last_col >= aw;
  if (clamp) last_col = aw - 1;
  // E.g. x_min 13 and last_col 80 give strip_x 8 and span 88 - 8 = 80 columns.
  const int64_t strip_x = x_min & ~7;
  const int64_t span = ((last_col + 8) & ~int64_t{7}) - strip_x;
  if (span <= 0 || span > UINT32_MAX) return QXRT_REPORT(qxrtErrorForDeveloper);

  uint32_t strip_units = 0;
  // Input and output width here are the strip span and the aligned output width; pool shift 0
  // selects the unpooled budget, and granule is set only for layout 16. strip_units receives the
  // input units of the chosen row count.
  uint32_t k = qxrt_internal_searchRowsPerBlock(
      &strip_units, sy, dh, dwa, out_layout == 16, 0, 0, 8, static_cast<uint32_t>(ah),
      static_cast<uint32_t>(span), static_cast<uint32_t>(bc), 0, clamp, dwa * in_aligned.c,
      kSramBudgetUnits, 0);
  // k is taken from the search and capped here; zero means no row count fits the budget.
  if (k > kMaxBlockRows) k = kMaxBlockRows;
  if (k == 0) {
    QXRT_LOG_WARN(
        "Roiresize featuremap for ROI (%d, %d, %d, %d) from %dx%dx%dx%d(%dx%dx%dx%d) image to "
        "%dx%d failed!\n",
        x_min, x_max, y_min, y_max, in_valid.n, in_valid.h, in_valid.w, in_valid.c, in_aligned.n,
        in_aligned.h, in_aligned.w, in_aligned.c, dh, dw);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  BlockStarts rows_at;
  // Block starts with 8 fraction bits; the offsets accumulate with 16.
  QXRT_RETURN_IF_ERROR(
      rows_at.Fill(static_cast<uint32_t>(y_min) << 8, dh, k, k * static_cast<uint32_t>(sy16), 8));
  // Column blocks come from the 8-bit step and are capped at 64 columns.
  const uint32_t cols = qxrt_internal_calcColsPerBlock(static_cast<uint32_t>(sx), 8, 64);
  if (cols == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  BlockStarts cols_at;
  QXRT_RETURN_IF_ERROR(cols_at.Fill(static_cast<uint32_t>(x_min) << 8, dw, cols,
                                    cols * static_cast<uint32_t>(sx16), 8));

  // Block width only rounds the output buffer width below: 8 columns for layout 14, 16 otherwise.
  const uint32_t block_w = out_layout == 14 ? 8 : 16;
  const uint32_t bank = march.bank_bytes, words = march.bank_words;
  // When the strip spans the whole aligned width, row length and pitch are passed as 0; otherwise
  // they are 4 bytes per column of strip and of map.
  const bool whole_rows = span == bw;
  const uint32_t row_length = whole_rows ? 0 : static_cast<uint32_t>(span) * 4;
  const uint32_t row_pitch = whole_rows ? 0 : static_cast<uint32_t>(bw) * 4;
  // A clamped ROI shifts the output window by dwa / 8 words and, below, reserves one extra output
  // row.
  const uint32_t shift = clamp ? dwa / 8 : 0;
  const bool strided_out = out_buffer_width != dw;
  // E.g. a buffer width of 20 with 16-column blocks rounds to 32; with dwa 16 the pitch is 4 x 32
  // = 128.
  const uint32_t out_width_blocks = (out_buffer_width + block_w - 1) / block_w * block_w;
  const uint32_t out_row_length = strided_out ? dwa * 4 : 0;
  const uint32_t out_row_pitch =
      strided_out ? 4 * (out_width_blocks > dwa ? out_width_blocks : dwa) : 0;

  uint64_t total = 0, part = 0;
  for (uint32_t i = 0; i < rows_at.count(); ++i) {
    const uint32_t y0 = rows_at.start(i);
    const uint32_t rows = rows_at.size(i);
    // y0 carries 8 fraction bits; the first and last input rows of the block are both clamped to
    // the last valid row.
    int64_t first = y0 >> 8;
    int64_t last_row = CeilShift(int64_t{rows - 1} * sy + y0, 8);
    if (first >= ah) first = ah - 1;
    if (last_row >= ah) last_row = ah - 1;
    const int64_t n_in = last_row - first + 1;
    // 128-bit: hostile shapes must not wrap past the 32-bit test below.
    const unsigned __int128 strip_bytes = static_cast<unsigned __int128>(n_in) * span * bc;
    if (n_in <= 0 || strip_bytes > UINT32_MAX) return QXRT_REPORT(qxrtErrorForDeveloper);
    // A strip that is not a whole number of 16-byte units is refused as an illegal layout.
    if (strip_bytes % 16 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
    const uint32_t fs = static_cast<uint32_t>(strip_bytes);
    uint32_t nb_in = (fs + bank - 1) / bank;
    // The input window spans at least the units the search reserved, even when the strip alone
    // needs fewer banks.
    if (strip_units / 8 > nb_in) nb_in = strip_units / 8;
    const qxrt_sram_region_t in_window = {0, 0, 8, nb_in, 0};
    // The load starts at x_min's 8-column word (32 bytes each) in the block's first input row.
    const uint32_t load_at = in_offset + static_cast<uint32_t>(x_min / 8) * 32 +
                             static_cast<uint32_t>(static_cast<uint64_t>(first) * bc * bw);
    QXRT_RETURN_IF_ERROR(EmitLoadFeature(march, stream, load_at, in_base_reg, fs, in_window,
                                         row_length, row_pitch, &part));
    total += part;

    const uint32_t block_bytes = rows * dwa * 4;
    const uint32_t nb_out =
        static_cast<uint32_t>((uint64_t{rows + (clamp ? 1u : 0u)} * dwa * 4 + bank - 1) / bank);
    // Counts j down from count() - 1 to 0, so the rightmost column block is emitted first.
    for (uint32_t j = cols_at.count(); j-- > 0;) {
      const int32_t xs = static_cast<int32_t>(cols_at.start(j));
      const uint32_t c = cols_at.size(j);
      // xs has 8 fraction bits, so xs >> 11 is its 8-column word and the low 11 bits are the
      // offset inside it. E.g. 330 << 8 = 84480 gives word 41, column 328 and x_frac 512, that is
      // two columns.
      const int64_t xa = int64_t{xs >> 11} * 8;
      const int64_t last_x = CeilShift(int64_t{c - 1} * sx + xs, 8);
      uint32_t x_frac = static_cast<uint32_t>(xs) & 2047;
      int64_t b, width;
      if (xa < aw) {
        b = (xa - strip_x) / 8;
        width = (last_x < aw - 1 ? last_x : aw - 1) - xa + 1;
      } else {
        b = (aw - 1 - strip_x) / 8;
        x_frac = 2047;
        width = last_x >= aw ? 1 : last_x - aw + 1;
      }
      if (width < 1) width = 1;
      const uint32_t word = static_cast<uint32_t>(b);
      // Each column block occupies per_block / 8 output words, placed after the clamp shift.
      const uint32_t o = shift + j * cols_at.per_block() / 8;
      const qxrt_sram_region_t src = {0, word % words, 8, nb_in, word / words};
      // The destination's first field is 2 x nb_in where the source's is 0, keeping the output
      // window apart from the strip; word offsets split into index modulo bank_words and quotient.
      qxrt_sram_region_t dst = {2 * nb_in, o % words, 8, nb_out, o / words};
      const uint32_t strip_words = static_cast<uint32_t>(span / 8);
      const qxrt_sram_shape_t s = {
          1, strip_words, strip_words, static_cast<uint32_t>(width), static_cast<uint32_t>(n_in),
          14};
      qxrt_sram_shape_t d = {1, dwa / 8, dwa / 8, c, rows, 14};
      QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, src, dst, s, d, static_cast<uint32_t>(sy),
                                         static_cast<uint32_t>(sx), y0 & 255, x_frac, mode, &part));
      total += part;
      // On Q5A, when the output spans more than one bank, each column block gets a second resize
      // limited to one bank, width 8 and height 1.
      if (march.tag == QXRT_MARCH_Q5A && nb_out > 1) {
        dst.count = 1;
        d.width = 8;
        d.height = 1;
        QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, src, dst, s, d, static_cast<uint32_t>(sy),
                                           static_cast<uint32_t>(sx), y0 & 255, x_frac, mode,
                                           &part));
        total += part;
      }
    }
    const qxrt_sram_region_t out_window = {2 * nb_in, shift, 8, nb_out, 0};
    if (out_layout == 15) {
      // The space-to-depth pass covers the block bytes in 32-byte units, rounded up.
      QXRT_RETURN_IF_ERROR(EmitSpaceToDepth(march, stream, out_window, (block_bytes + 31) / 32,
                                            nb_out, 0, 1, &part));
      total += part;
    }
    QXRT_RETURN_IF_ERROR(EmitStoreFeature(march, stream, out_offset, out_base_reg, block_bytes,
                                          out_window, out_row_length, out_row_pitch, &part));
    total += part;
    // Strided output rows: the next block starts rows x pitch further.
    out_offset += strided_out ? rows * out_row_pitch : block_bytes;
  }
  *cycles = total;
  return qxrtSuccess;
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

using qxrt::isa::CeilShift;

extern "C" {

// Level per axis = round(log2(((hi - lo) / (4 x stride) + 1) / n)); the result is the larger of 0
// and both levels, capped by maximum only when maximum is positive. E.g. y 384..896, stride 8, n 7
// gives 17 / 7 and level 1; x 320..960 gives 21 / 7 = 3 and level 2, so the result is 2.
int32_t qxrt_internal_calcRoiScaleLevel(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t sy,
                                        int32_t sx, uint32_t ny, uint32_t nx, int32_t maximum) {
  const auto level = [](int32_t lo, int32_t hi, int32_t stride, uint32_t n) {
    const float extent = static_cast<float>(WrapSub(hi, lo));
    const float quarter = static_cast<float>(WrapMul(4, stride));
    const float ratio = (extent / quarter + 1.0f) / static_cast<float>(n);
    return vrt::SaturatingCast<int32_t>(std::round(log2f(ratio)));
  };
  int32_t result = 0;
  const int32_t ly = level(y0, y1, sy, ny);
  const int32_t lx = level(x0, x1, sx, nx);
  if (ly > result) result = ly;
  if (lx > result) result = lx;
  if (maximum > 0 && maximum < result) result = maximum;
  return result;
}

// Shifts over 30 return 0. With pixel_flag 0 both terms are scaled by 2^s before dividing (end -
// start) by count - 1; otherwise the step is ((end - start) + 2^s) x 2^s / (count x 2^s).
int32_t qxrt_internal_calcRoiStep(int32_t end, int32_t start, uint32_t s, int32_t count,
                                  uint32_t pixel_flag) {
  if (s > 30) return 0;
  const int32_t one = static_cast<int32_t>(1u << s);
  if (pixel_flag == 0) {
    return DivNoTrap(WrapMul(WrapSub(end, start), one), WrapMul(WrapSub(count, 1), one));
  }
  return DivNoTrap(WrapMul(WrapAdd(WrapSub(end, start), one), one), WrapMul(count, one));
}

// The bias (count - 1) / 2 rounds to nearest when round_flag is set; e.g. span 512, s 8, count 7
// gives (131072 + 3) / 6 = 21845.
int32_t qxrt_internal_calcRoundedStep(int32_t end, int32_t start, int32_t count, uint32_t s,
                                      uint32_t round_flag) {
  if (s > 30) return 0;
  const int32_t one = static_cast<int32_t>(1u << s);
  const int32_t bias = round_flag ? DivNoTrap(WrapSub(count, 1), 2) : 0;
  return DivNoTrap(WrapAdd(WrapMul(WrapSub(end, start), one), bias), WrapSub(count, 1));
}

// Last index = ceil(((count - 1) x step + start) / 2^s), clamped to a + b - 1; shifts over 30
// return 0.
int32_t qxrt_internal_calcLastInputIndex(int32_t count, int32_t step, int32_t start, uint32_t s,
                                         int32_t a, int32_t b) {
  if (s > 30) return 0;
  const int64_t last = CeilShift(int64_t{WrapAdd(WrapMul(WrapSub(count, 1), step), start)}, s);
  const int64_t limit = int64_t{a} + b;
  return static_cast<int32_t>(last >= limit ? limit - 1 : last);
}

// A step of at most 1.0 (1 << s) gives cap. Otherwise the columns are 2044 x 2^s / step, rounded
// down to a multiple of 8 and capped; e.g. step 640 at s 8 gives 817, then 816, then 64. Very
// large steps give 0, which callers treat as an error.
uint32_t qxrt_internal_calcColsPerBlock(uint32_t step, uint32_t s, uint32_t cap) {
  if (s > 20) return 0;
  if (step <= (1u << s)) return cap;
  const uint32_t cols = DivNoTrap(2044u << s, step) & ~7u;
  return cols < cap ? cols : cap;
}

// Binary search for the largest k up to n_max, even only when pooled, whose input and output units
// each stay within 128 and together within budget. in_units receives the input units of that k, or
// 0 when none fits.
uint32_t qxrt_internal_searchRowsPerBlock(uint32_t* in_units, int32_t step, uint32_t n_max,
                                          uint32_t out_width, uint32_t granule, uint32_t c,
                                          uint32_t even, uint32_t s, uint32_t height_limit,
                                          uint32_t row_width, uint32_t channels,
                                          uint32_t pool_shift, uint32_t out_row,
                                          uint32_t pooled_row_bytes, uint32_t budget,
                                          uint32_t extra_limit) {
  const auto ceil_div = [](uint64_t a, uint64_t b) { return (a + b - 1) / b; };
  const bool pooled = pool_shift != 0;
  // Input and output budget units of k output rows; false when they do not fit.
  const auto fits = [&](uint32_t k, uint64_t* in) {
    // Input rows are the ceiling of (k - 1) x step / 2^s, clamped below limit, plus 2; even rounds
    // these up to even and adds 2 more. E.g. k 4, step 512, s 8 gives 6, then 8 rows, or 10 with
    // even.
    int64_t q = s > 30 ? 0 : CeilShift((int64_t{k} - 1) * step, s);
    const int64_t limit = int64_t{height_limit} + extra_limit;
    if (q >= limit) q = limit - 1;
    int64_t rows = q + 2;
    if (even) rows = ((rows + 1) & ~int64_t{1}) + 2;
    if (rows < 0) return false;
    *in = ceil_div(uint64_t(rows) * row_width * channels, 32768) * 8;
    const uint64_t out = uint64_t{channels} * out_width * (k + (out_row ? 1u : 0u));
    uint64_t out_units;
    if (!pooled) {
      out_units = granule ? ceil_div(out, 262144) * 64 : ceil_div(out, 32768) * 8;
    } else {
      out_units = ceil_div(out, 32768) * 8;
      const uint64_t x =
          (c == 0 ? 0 : (uint64_t{c} - 1 + out_width / 2) / c) * channels * c * (k / 2);
      const uint64_t y = uint64_t{pool_shift < 32 ? k >> pool_shift : 0} * pooled_row_bytes;
      const uint64_t x_units = granule ? ceil_div(x, 65536) * 16 : ceil_div(x, 32768) * 8;
      const uint64_t y_units = granule ? ceil_div(y, 262144) * 64 : ceil_div(y, 32768) * 8;
      if (x_units > *in) *in = x_units;
      // With an odd pool shift the pooled-row term is charged to the input units, otherwise to the
      // output units.
      if (pool_shift % 2 == 1) {
        if (y_units > *in) *in = y_units;
      } else if (y_units > out_units) {
        out_units = y_units;
      }
    }
    return *in + out_units <= budget && *in <= 128 && out_units <= 128;
  };

  // Pooled searches start from n_max rounded down to even, so k stays even.
  uint64_t lo = 0, hi = pooled ? (n_max & ~1u) : n_max;
  uint64_t lo_units = 0;
  bool passed = true;
  while (hi > lo) {
    uint64_t k;
    if (!pooled) {
      k = passed ? (lo + hi + 1) / 2 : (lo + hi) / 2;
    } else {
      k = passed ? ((lo + hi + 3) / 2) & ~uint64_t{1} : ((lo + hi) / 2) & ~uint64_t{1};
      if (!passed && k == 0) k = ((lo + hi + 3) / 2) & ~uint64_t{1};
    }
    if (k > hi) k = hi;
    uint64_t in = 0;
    if (fits(static_cast<uint32_t>(k), &in)) {
      // A passing k that does not exceed lo stops the loop, since lo can no longer grow.
      if (k <= lo && passed) break;  // no progress possible
      lo = k;
      lo_units = in;
      passed = true;
    } else {
      // A failing k lowers hi below itself by one step, two when pooled; a k below that step ends
      // the search.
      if (k < (pooled ? 2u : 1u)) break;
      hi = k - (pooled ? 2 : 1);
      passed = false;
    }
  }
  if (in_units != nullptr) *in_units = lo == 0 ? 0 : static_cast<uint32_t>(lo_units);
  return static_cast<uint32_t>(lo);
}

// Picks the march from is_q5a; the unnamed parameters are not used.
enumqxrtError qxrt_internal_genRoiResizeInstForOneRoiQ5Q5A(
    qxrt_dyn_array_t* stream, uint32_t*, int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max,
    int32_t mode, uint32_t, uint32_t in_base_reg, uint32_t in_offset, qxrt_dimension_t in_valid,
    qxrt_dimension_t in_aligned, uint32_t, uint32_t out_base_reg, uint32_t out_offset,
    qxrt_dimension_t out_valid, qxrt_dimension_t out_aligned, uint32_t out_layout,
    uint32_t out_buffer_width, uint8_t is_q5a, uint64_t* cycles) {
  return qxrt::isa::GenerateRoiResize(qxrt::isa::SelectQ5March(is_q5a), stream, x_min, y_min, x_max,
                                      y_max, mode, in_base_reg, in_offset, in_valid, in_aligned,
                                      out_base_reg, out_offset, out_valid, out_aligned, out_layout,
                                      out_buffer_width, cycles);
}

// Output aligned width rounds out_width up to 8 for layout 14 and 16 for layout 15; other layouts
// are refused. The call fixes mode 1, input register 3 and output register 1, and ri_id and 14 go
// to parameters the generator does not use.
enumqxrtError qxrt_internal_genFeatureMapRoiResizeInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint32_t* cpu_fallback, qxrt_dimension_t in_valid,
    qxrt_dimension_t in_aligned, uint32_t in_offset, int32_t x_min, int32_t y_min, int32_t x_max,
    int32_t y_max, uint32_t out_width, uint32_t out_height, uint32_t out_layout,
    uint32_t out_offset, uint32_t out_buffer_width, uint32_t ri_id, uint8_t is_q5a,
    uint64_t* cycles) {
  // A null cpu_fallback is a developer error, reported before anything is emitted.
  if (cpu_fallback == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  uint32_t aligned_width;
  if (out_layout == 14) {
    aligned_width = (out_width + 7) & ~7u;
  } else if (out_layout == 15) {
    aligned_width = (out_width + 15) & ~15u;
  } else {
    return QXRT_REPORT(qxrtErrorIllegalLayout);
  }
  const qxrt_dimension_t out_valid = {1, out_height, out_width, in_valid.c};
  const qxrt_dimension_t out_aligned = {1, out_height, aligned_width, in_aligned.c};
  const enumqxrtError status = qxrt_internal_genRoiResizeInstForOneRoiQ5Q5A(
      stream, cpu_fallback, x_min, y_min, x_max, y_max, 1, ri_id, 3, in_offset, in_valid,
      in_aligned, 14, 1, out_offset, out_valid, out_aligned, out_layout, out_buffer_width, is_q5a,
      cycles);
  // An invalid ROI comes back unreported and leaves *cpu_fallback unchanged; other failures are
  // reported again here, and only success clears the flag.
  if (status == qxrtErrorInvalidRoi) return status;  // the caller computes it on the CPU
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  *cpu_fallback = 0;
  return qxrtSuccess;
}

}  // extern "C"
