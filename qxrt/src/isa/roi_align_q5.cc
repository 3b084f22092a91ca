// ROI align for one ROI on the marches "Q5 " and "Q5A".
//
// Per block of output rows: load the input strip, resize the ROI onto a grid
// of (ph 2^L) x (pw 2^L) points, pool it L times by 2x2 (opcode-38 passes
// alternating between the strip's window and the resize's window), store.
// A ROI the accelerator cannot do is cut back out of the stream and handed to
// the CPU with 42.

#include <math.h>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/gen_q5.h"
#include "isa/gen_q5_internal.h"
#include "layout/layout.h"
#include "vrt/arm_semantics.h"

namespace qxrt {
namespace isa {
namespace {

// Levels above 11 are handed to the CPU at the level check below. At level 11 a 7-row output
// already needs a 14336-row grid.
constexpr int32_t kMaxLevel = 11;
// Grid columns above this are handed to the CPU. For example, pw = 7 at level 9 gives 3584 columns
// and is refused, while level 8 gives 1792 and passes.
constexpr uint64_t kMaxGridColumns = 2048;

// Fraction bits of a coordinate for a stride: floor(log2(stride)) + 2.
uint32_t FractionBits(int32_t stride) {
  // The caller has already rejected strides of 0 or less, so log2 is defined here. For example,
  // stride 16 gives 4 + 2 = 6 bits, and stride 24 also gives 6 because the log is floored.
  return static_cast<uint32_t>(floor(log2(static_cast<double>(stride)))) + 2;
}

// A fixed-point value with `bits` fraction bits converted to 8 fraction bits.
int32_t To8Bits(int32_t value, uint32_t bits) {
  // With 8 or fewer bits the value is scaled up with a wrapping multiply: 640 at 6 bits times 4
  // gives 2560, which is 10.0 pixels. With more bits the arithmetic right shift drops the extra
  // fraction, rounding toward negative infinity.
  if (bits <= 8) return vrt::WrapMul(value, static_cast<int32_t>(1u << (8 - bits)));
  return value >> (bits - 8);
}

// Holds a layout's block width and channel block. Widths are rounded to the block width and
// channels are split into groups of the channel block.
struct BlockGeometry {
  uint32_t block_w;
  uint32_t block_c;
};

// Also rejects a layout whose block width or channel block is 0, because both are later used as
// divisors when rounding widths and counting groups.
enumqxrtError LayoutBlocks(uint32_t layout, BlockGeometry* geometry) {
  const qxrt_layout_info_t* info = nullptr;
  if (qxrtInternalGetLayoutInfo(&info, static_cast<qxrt_layout_type_t>(layout)) != qxrtSuccess ||
      info == nullptr || info->block_w == 0 || info->block_c == 0) {
    return QXRT_REPORT(qxrtErrorIllegalLayout);
  }
  *geometry = {info->block_w, info->block_c};
  return qxrtSuccess;
}

// Remembers the stream's length on entry; FallBack cuts the stream back to
// it and hands the ROI to the CPU.
class CutBack {
 public:
  // Records the entry count when constructed, so it has to be built before any instruction is
  // appended.
  explicit CutBack(qxrt_dyn_array_t* stream) : stream_(stream), n_entry_(stream->count) {}

  // Hands the recorded count back to the reserve call and then returns qxrtErrorInvalidRoi
  // unreported; the tests see this as 42. If the reserve call fails, its error is returned instead
  // of the CPU code.
  enumqxrtError FallBack() const {
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayReserve(stream_, n_entry_));
    return qxrtErrorInvalidRoi;
  }

 private:
  qxrt_dyn_array_t* stream_;
  uint32_t n_entry_;
};

// Validates the ROI, picks the level L and the grid, and sizes the input strip and the rows per
// block. For each block it then appends a load, one resize (plus a one-bank resize on Q5A), an
// optional compaction, L pooling passes and a store. Cycle counts from every op are summed, and
// *cycles is written only when the whole ROI succeeds. Failures before any op leave *cycles
// untouched.
enumqxrtError GenerateRoiAlign(const Q5March& march, qxrt_dyn_array_t* stream, int32_t xb,
                               int32_t yb, int32_t xe, int32_t ye, int32_t max_level, int32_t level,
                               int32_t pooling_mode, int32_t sy, int32_t sx, int32_t mode,
                               uint32_t in_base_reg, uint32_t in_offset,
                               const qxrt_dimension_t& feat_valid,
                               const qxrt_dimension_t& feat_aligned, uint32_t in_layout,
                               uint32_t out_base_reg, uint32_t out_offset,
                               const qxrt_dimension_t& out_valid, uint32_t w_out, uint32_t ch,
                               uint32_t out_layout, uint64_t* cycles) {
  // Both the stream and the cycles pointer are checked before anything is appended, so these
  // errors leave the stream as it was.
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // Built after the stream check and before any emit, so FallBack returns the stream to exactly
  // this ROI's entry point.
  const CutBack roi(stream);
  if (xb < 0 || yb < 0) {
    QXRT_LOG_INFO(1, "Encounter negative start point (%d, %d, %d, %d), q5 jit failed!.\n", xb, yb,
                  xe, ye);
    // This is returned without QXRT_REPORT, so the caller sees the CPU code with only the info log
    // on stdout and nothing on stderr.
    return qxrtErrorInvalidRoi;
  }
  // Coordinates carry floor(log2(stride)) + 2 fraction bits.
  if (sx <= 0 || sy <= 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const uint32_t fx = FractionBits(sx), fy = FractionBits(sy);
  // Shifts of 1u and of the feature size by fx must stay below 32 bits. A stride of INT32_MAX
  // gives more than 30 bits and is rejected here.
  if (fx > 30 || fy > 30) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const uint32_t ph = out_valid.h, pw = out_valid.w;
  // A negative level, like -1, lets the ROI choose it.
  const int32_t l = level < 0
                        ? qxrt_internal_calcRoiScaleLevel(xb, yb, xe, ye, sy, sx, ph, pw, max_level)
                        : level;
  // Output layouts above 300 are refused as illegal; the tests check that 301 returns code 25.
  if (out_layout > 300) return QXRT_REPORT(qxrtErrorIllegalLayout);
  if (l > kMaxLevel) return qxrtErrorInvalidRoi;
  // Each pooling level doubles the sampled grid. For example, a 7x7 output at L = 1 is resized to
  // 14x14 and pooled once back to 7x7.
  const uint64_t grid_h = uint64_t{ph} << l, grid_w = uint64_t{pw} << l;
  if (grid_w > kMaxGridColumns || grid_h > INT32_MAX) return qxrtErrorInvalidRoi;
  const uint32_t hi = static_cast<uint32_t>(grid_h), wi = static_cast<uint32_t>(grid_w);
  // When pooling follows, the resize writes layout 14 at the grid width rounded up to 8 (14
  // becomes 16). At level 0 it writes straight into the output layout at w_out.
  const uint32_t inter_layout = l >= 1 ? 14 : out_layout;
  const uint32_t wa = l >= 1 ? (wi + 7) & ~7u : w_out;

  const int64_t fw = feat_valid.w, fh = feat_valid.h;
  // fw and fh are 64-bit, so shifting by up to 30 bits cannot overflow. With fw = 64 and fx = 6,
  // any xb of 4096 or more starts past the last column and goes to the CPU.
  if (xb >= (fw << fx) || yb >= (fh << fy)) {
    QXRT_LOG_INFO(1,
                  "Encounter exceeding start point (%.3f, %.3f, %.3f, %.3f), feature "
                  "h/w=%d,%d, jit failed!.\n",
                  xb / static_cast<double>(1u << fx), yb / static_cast<double>(1u << fy),
                  xe / static_cast<double>(1u << fx), ye / static_cast<double>(1u << fy),
                  static_cast<int>(fh), static_cast<int>(fw));
    return qxrtErrorInvalidRoi;
  }
  // A reversed ROI would give negative steps and strips: the CPU does it.
  if (xe < xb || ye < yb) return qxrtErrorInvalidRoi;

  // Any nonzero mode selects the pixel variant of the step computation.
  const uint32_t pixel = mode != 0;
  const int32_t st_y = qxrt_internal_calcRoiStep(ye, yb, fy, static_cast<int32_t>(hi), pixel);
  const int32_t st_x = qxrt_internal_calcRoiStep(xe, xb, fx, static_cast<int32_t>(wi), pixel);
  // The granule only changes at level 1, where it is chosen from w_out's divisibility. In layout
  // 14, w_out = 16 gives 16 and w_out = 8 gives 8; in other layouts, w_out = 32 gives 32 and
  // anything else gives 16.
  uint32_t granule_c = 8;
  if (l == 1) {
    granule_c = out_layout == 14 ? (w_out % 16 == 0 ? 16 : 8) : (w_out % 32 == 0 ? 32 : 16);
  }

  // Columns of the strip.
  int64_t cs = (xb >> fx) & ~7;
  bool start_clamped = false;
  if (cs >= fw) {
    cs = fw & ~int64_t{7};
    start_clamped = true;
  }
  // The last sample's position plus one pixel minus one, shifted by fx, is the column of its
  // right-hand neighbour. For example, a last sample at 640 with fx = 6 gives (640 + 63) >> 6 =
  // 10. The sum is unsigned 32-bit, so a huge step can land left of cs.
  const uint32_t reach =
      static_cast<uint32_t>(xb) + (wi - 1) * static_cast<uint32_t>(st_x) + (1u << fx) - 1;
  int64_t last_col = reach >> fx;
  // Past the map's edge, the strip ends at column fw - 1. The resize window then gets one extra
  // row and a shifted start further down.
  const bool clamp = last_col >= fw;
  if (clamp) last_col = fw - 1;
  // The strip runs from cs to last_col, rounded up to a whole 8 columns. For example, cs = 0 and
  // last_col = 10 give 16. A result of 0 or less means no column is sampled.
  const int64_t span = ((last_col + 8) & ~int64_t{7}) - cs;
  if (span <= 0) {
    QXRT_LOG_INFO(1, "ROI is entirely outside the feature map.\n");
    return roi.FallBack();
  }

  // The resize op takes its steps and positions in 8 fraction bits.
  const int32_t s_x8 = To8Bits(st_x, fx), s_y8 = To8Bits(st_y, fy);
  // Packs the absolute start column times 256 plus its 8-bit fraction into 11 bits. For example,
  // xb = 5 at 6 bits gives column 0 and fraction 20, so x_start = 20.
  const uint32_t x_start = start_clamped ? 2047
                                         : ((static_cast<uint32_t>(xb >> fx) << 8) +
                                            (static_cast<uint32_t>(To8Bits(xb, fx)) & 255)) &
                                               2047;

  BlockGeometry inter = {}, out = {};
  QXRT_RETURN_IF_ERROR(LayoutBlocks(inter_layout, &inter));
  QXRT_RETURN_IF_ERROR(LayoutBlocks(out_layout, &out));
  // Counts the input columns actually covered, from cs through last_col inclusive, as opposed to
  // the span, which is padded to 8.
  const uint32_t strip_cols = static_cast<uint32_t>(last_col - cs + 1);
  uint32_t w280 = wi, w272 = wa;
  // On Q5A, when the edge check rejects the plain grid, the resize produces extra margin samples.
  // Its row width is then rounded up to the intermediate block width and never drops below wa.
  if (march.tag == QXRT_MARCH_Q5A && s_x8 != 0 &&
      !qxrt_internal_checkEdgeSamples(strip_cols, wi, x_start, static_cast<uint32_t>(s_x8))) {
    w280 = qxrt_internal_calcSamplesWithMargin(strip_cols, x_start, static_cast<uint32_t>(s_x8));
    const uint32_t rounded = (w280 + inter.block_w - 1) / inter.block_w * inter.block_w;
    w272 = rounded > wa ? rounded : wa;
  }

  const uint32_t c_in = feat_aligned.c, wf = feat_aligned.w;
  uint32_t strip_units = 0;
  // Returns rows per block and writes the strip's SRAM units into strip_units. Both depend on the
  // resized row width, the input span and channels, and the output row size ch * w_out.
  uint32_t k = qxrt_internal_searchRowsPerBlock(
      &strip_units, st_y, hi, w272, out_layout == 16, granule_c, 0, fy, static_cast<uint32_t>(fh),
      static_cast<uint32_t>(span), c_in, static_cast<uint32_t>(l), clamp, ch * w_out,
      kSramBudgetUnits, 0);
  // Each block must pool down to whole output rows, so k is rounded down to a multiple of 2^L. For
  // example, 13 rows at L = 2 become 12.
  if (l > 0) k &= ~((1u << l) - 1);
  if (k == 0) {
    QXRT_LOG_INFO(
        1, "OPU SRAM is too small to calculate roialign layer. Switch roialign to cpu mode.\n");
    return roi.FallBack();
  }
  // Block starts run from yb in steps of k grid rows, k * st_y in fixed point, covering hi rows.
  // If this allocation fails, its error is returned with nothing appended.
  BlockStarts rows_at;
  QXRT_RETURN_IF_ERROR(
      rows_at.Fill(static_cast<uint32_t>(yb), hi, k, k * static_cast<uint32_t>(st_y), 0));

  const uint32_t bank = march.bank_bytes, words = march.bank_words;
  // When the strip covers the aligned width, the load is contiguous and row length and pitch are
  // 0. Otherwise each row is span * 4 bytes, taken every wf * 4 bytes.
  const bool whole_rows = span == wf;
  const uint32_t row_length = whole_rows ? 0 : static_cast<uint32_t>(span) * 4;
  const uint32_t row_pitch = whole_rows ? 0 : wf * 4;
  // Input channels are counted in groups of 4, and strip columns in words of 8.
  const uint32_t g_in = c_in / 4, strip_words = static_cast<uint32_t>(span) / 8;
  const uint32_t groups = ch / inter.block_c;
  // The strip starts at column cs, 4 bytes per column, past in_offset. Each block adds first *
  // c_in * wf for its rows.
  const uint32_t strip_offset = in_offset + static_cast<uint32_t>(cs) * 4;
  const uint32_t granule_bytes = march.tag == QXRT_MARCH_Q5A ? 524288 : 262144;
  // Pooling mode 0 sets the flag to 1, and every other mode clears it. The tests read the flag
  // back as field 6 of op 38.
  const uint8_t pool_flag = pooling_mode == 0 ? 1 : 0;

  uint64_t total = 0, part = 0;
  for (uint32_t i = 0; i < rows_at.count(); ++i) {
    const int32_t y0 = static_cast<int32_t>(rows_at.start(i));
    const uint32_t r = rows_at.size(i);
    // The block's input rows run from the floor of its first sample to the ceiling of its last,
    // both clamped to the map's last row.
    int64_t first = y0 >> fy;
    if (first > fh - 1) first = fh - 1;
    int64_t last = CeilShift(int64_t{y0} + int64_t{r - 1} * st_y, fy);
    if (last > fh - 1) last = fh - 1;
    const int64_t nr = last - first + 1;
    // 128-bit: hostile shapes must not wrap past the 32-bit test below.
    const unsigned __int128 strip_bytes = static_cast<unsigned __int128>(nr) * span * c_in;
    // The strip size is computed in 128 bits, so no realistic product wraps. An empty row range or
    // a strip over 4 GiB goes to the CPU, and a strip size that is not a multiple of 16 is an
    // error.
    if (nr <= 0 || first < 0 || strip_bytes > UINT32_MAX) return roi.FallBack();
    if (strip_bytes % 16 != 0) return QXRT_REPORT(qxrtErrorIllegalLayout);
    const uint32_t fs = static_cast<uint32_t>(strip_bytes);
    uint32_t nb_in = (fs + bank - 1) / bank;
    // The strip's window takes whichever is larger: the banks its bytes need, or the units the row
    // search reserved.
    if (strip_units / 8 > nb_in) nb_in = strip_units / 8;
    const qxrt_sram_region_t in_window = {0, 0, 8, nb_in, 0};
    QXRT_RETURN_IF_ERROR(EmitLoadFeature(march, stream,
                                         strip_offset + static_cast<uint32_t>(first) * c_in * wf,
                                         in_base_reg, fs, in_window, row_length, row_pitch, &part));
    total += part;

    // These are the resize's row blocks and its per-row pitch over all channel groups. After a
    // compaction they are replaced by the wa-wide values.
    uint32_t blocks = w272 / inter.block_w, pitch = groups * blocks;
    // When the strip was clamped at the right edge, one extra row is allowed for.
    const uint64_t out_bytes = uint64_t{w272} * (r + (clamp ? 1u : 0u)) * ch;
    // The resize's window starts at bank 2 * nb_in, past the strip's window. With 8-wide blocks it
    // counts banks; otherwise it uses unit 64 and counts granules of the march's size.
    qxrt_sram_region_t out_window = {2 * nb_in, clamp ? pitch % words : 0, 8, 0, 0};
    if (inter.block_w == 8) {
      out_window.count = static_cast<uint32_t>((out_bytes + bank - 1) / bank);
    } else {
      out_window.unit = 64;
      out_window.count = static_cast<uint32_t>((out_bytes + granule_bytes - 1) / granule_bytes);
    }
    const qxrt_sram_shape_t s = {g_in,       g_in * strip_words,        strip_words,
                                 strip_cols, static_cast<uint32_t>(nr), in_layout};
    const qxrt_sram_shape_t d = {groups, pitch, blocks, w280, r, inter_layout};
    // Only the 8-bit fraction of the block's start row goes to the resize; its integer row is
    // where the load started.
    const uint32_t y_frac = static_cast<uint32_t>(To8Bits(y0, fy)) & 255;
    QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, in_window, out_window, s, d,
                                       static_cast<uint32_t>(s_y8), static_cast<uint32_t>(s_x8),
                                       y_frac, x_start, mode, &part));
    total += part;
    // On Q5A, when the resize spans more than one bank, it is repeated for a single row one block
    // wide, into the first bank only.
    if (march.tag == QXRT_MARCH_Q5A && out_window.count > 1) {
      qxrt_sram_region_t one_bank = out_window;
      one_bank.count = 1;
      const qxrt_sram_shape_t edge = {1, pitch, blocks, inter.block_w, 1, inter_layout};
      QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, in_window, one_bank, s, edge,
                                         static_cast<uint32_t>(s_y8), static_cast<uint32_t>(s_x8),
                                         y_frac, x_start, mode, &part));
      total += part;
    }
    uint32_t width = w272;
    // Only margin samples make w280 exceed wi. Op 36 then copies the first wi columns of each row
    // into rows wa wide, so pooling sees plain rows.
    if (w280 > wi) {
      // Compact the margin columns away: rows of Wa columns from here on.
      const uint32_t wa_blocks = wa / inter.block_w;
      const qxrt_sram_shape_t compact = {groups, groups * wa_blocks, wa_blocks, w280,
                                         r,      inter_layout};
      QXRT_RETURN_IF_ERROR(
          EmitOp36(march, stream, out_window, d, compact, 0, wi, 0, groups, &part));
      total += part;
      width = wa;
      blocks = wa_blocks;
      pitch = groups * wa_blocks;
    }

    // Stays the resize's window when L = 0, so the store reads the resize output directly.
    qxrt_sram_region_t written = out_window;
    if (l >= 1) {
      // a0 is the number of blocks in the first pass's row. At L = 1 that row is already w_out;
      // otherwise it is half the width rounded up to 8, so width 16 gives 8 / 8 = 1 block.
      const uint32_t a0 = (l == 1 ? w_out : ((width / 2 + 7) & ~7u)) / out.block_w;
      // The first pass writes into the strip's window, so its r / 2 rows of groups * a0 units,
      // counted in 1024-unit banks, must fit within nb_in.
      if (nb_in < (uint64_t{r / 2} * groups * a0 + 1023) / 1024) {
        QXRT_LOG_INFO(1,
                      "Pooling for roialign output is too big to fit in OPU SRAM. Switch "
                      "roialign to CPU mode.\n");
        const enumqxrtError status = roi.FallBack();
        // A successful cut-back is reported as qxrtErrorInvalidRoi; an error from the cut-back
        // itself passes through unchanged.
        return status == qxrtErrorInvalidRoi ? QXRT_REPORT(status) : status;
      }
      qxrt_sram_region_t src_window = out_window;
      qxrt_sram_shape_t src_shape = {groups, pitch, blocks, width, r, inter_layout};
      // Even passes write to the strip's window and odd passes to the resize's window, so no pass
      // overwrites its own input. Each pass halves the rows and the width, and the last one writes
      // the output layout at w_out.
      for (int32_t j = 0; j < l; ++j) {
        qxrt_sram_region_t dst_window = j % 2 == 0 ? in_window : out_window;
        const uint32_t dst_w = width >> (j + 1);
        qxrt_sram_shape_t dst_shape;
        if (j + 1 == l) {
          const uint32_t a = w_out / out.block_w;
          dst_shape = {groups, groups * a, a, dst_w, r >> (j + 1), out_layout};
          // Layout 16 regroups channels by 16 and sizes its window in 1024-unit banks of 64.
          if (out_layout == 16) {
            dst_shape.groups = ch / 16;
            dst_shape.pitch = a * (ch / 16);
            dst_window.unit = 64;
            dst_window.count =
                static_cast<uint32_t>((uint64_t{a} * (ch / 16) * (r >> l) + 1023) / 1024);
          }
        } else {
          const uint32_t a = j == 0 ? a0 : dst_w / out.block_w;
          dst_shape = {groups, groups * a, a, dst_w, r >> (j + 1), inter_layout};
        }
        QXRT_RETURN_IF_ERROR(EmitOp38(march, stream, src_window, dst_window, src_shape, dst_shape,
                                      pool_flag, &part));
        total += part;
        src_window = dst_window;
        src_shape = dst_shape;
      }
      // After the loop, written is the window of the last pass, or the resize's window when L = 0.
      written = src_window;
    }
    // Each block stores r >> L output rows of ch * w_out bytes. Advancing out_offset places the
    // blocks back to back.
    const uint32_t bytes = (r >> l) * ch * w_out;
    QXRT_RETURN_IF_ERROR(
        EmitStoreFeature(march, stream, out_offset, out_base_reg, bytes, written, 0, 0, &part));
    total += part;
    out_offset += bytes;
  }
  *cycles = total;
  return qxrtSuccess;
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

// The three unnamed parameters are ignored. The aligned output width and channels become w_out and
// ch, and is_q5a picks the march.
extern "C" enumqxrtError qxrt_internal_genRoiAlignInstForOneRoiQ5Q5A(
    qxrt_dyn_array_t* stream, int32_t xb, int32_t yb, int32_t xe, int32_t ye, int32_t max_level,
    int32_t level, int32_t pooling_mode, int32_t sy, int32_t sx, int32_t mode, uint32_t,
    uint32_t in_base_reg, uint32_t in_offset, qxrt_dimension_t feat_valid,
    qxrt_dimension_t feat_aligned, uint32_t in_layout, uint32_t out_base_reg, uint32_t out_offset,
    qxrt_dimension_t out_valid, uint32_t, uint32_t, uint32_t out_aligned_w, uint32_t out_aligned_c,
    uint32_t out_layout, uint8_t is_q5a, uint64_t* cycles) {
  return qxrt::isa::GenerateRoiAlign(
      qxrt::isa::SelectQ5March(is_q5a), stream, xb, yb, xe, ye, max_level, level, pooling_mode, sy,
      sx, mode, in_base_reg, in_offset, feat_valid, feat_aligned, in_layout, out_base_reg,
      out_offset, out_valid, out_aligned_w, out_aligned_c, out_layout, cycles);
}
