// The hardware resizer's crop-and-resize of an NV12 image, produced with
// ordinary instructions of the marches "Q5 " and "Q5A".
//
// Output rows are grouped into row blocks whose source strip and output
// block fit SRAM (a budget of 152 units: the loader's scratch window sits
// above), output columns into blocks of at most 64. Per row block the strip
// is loaded with padding, each column block resized (rightmost first), layout
// 15 converted to space-to-depth, and the block stored. Outputs wider than
// 4079 columns are generated as pieces of 4080 columns.

#include "core/report.h"
#include "isa/gen_q5.h"
#include "isa/gen_q5_internal.h"
#include "vrt/arm_semantics.h"

namespace qxrt {
namespace isa {
namespace {

// Widest output generated in one call; wider outputs are split into pieces of this many columns.
constexpr uint32_t kPieceColumns = 4080;
// SRAM budget passed to the row-block search.
constexpr uint32_t kMimicBudgetUnits = 152;
constexpr uint32_t kMaxBlockRows = 64;

// The caller's parameters gathered in one value, so each piece is generated from its own copy.
struct MimicArgs {
  int32_t height, width;
  uint32_t stride;
  int32_t x_min, y_min, x_max, y_max;
  uint32_t out_width, out_height, out_layout, out_offset;
  int32_t pad_mode;
  uint8_t uv_flag;
  uint32_t out_stride;
};

// Emits one piece and stores the sum of the cycle counts of the emitted steps in *cycles. The ROI
// is in source pixels; steps sy and sx are 8-fraction-bit and sy16 and sx16 16-fraction-bit, as
// their use with << 8 and << 16 below shows.
enumqxrtError GeneratePiece(const Q5March& march, qxrt_dyn_array_t* stream, MimicArgs a,
                            uint64_t* cycles) {
  const int64_t h = a.height;
  // Only a ROI lying wholly outside the image is rejected here, and without a failure report.
  // Partial overlap is allowed.
  if (a.x_max < 0 || a.x_min >= a.width || a.y_max < 0 || a.y_min >= a.height) {
    return qxrtErrorInvalidRoi;
  }
  if (a.out_layout != 14 && a.out_layout != 15) return qxrtErrorIllegalLayout;
  const int32_t m = a.pad_mode;
  // The constant colour pads to the 16-column edge of the image rows.
  const int64_t w_img = m == 2 ? (int64_t{a.width} + 15) & ~int64_t{15} : a.width;
  const uint32_t dw = a.out_width, dh = a.out_height;
  QXRT_RETURN_IF_ERROR(CheckScaleLimits(a.x_min, a.y_min, a.x_max, a.y_max, dw, dh));
  const int32_t sy = ScaleStep(a.y_max, a.y_min, dh, 8);
  const int32_t sx = ScaleStep(a.x_max, a.x_min, dw, 8);
  const int32_t sy16 = ScaleStep(a.y_max, a.y_min, dh, 16);
  const int32_t sx16 = ScaleStep(a.x_max, a.x_min, dw, 16);

  const uint32_t block_w = a.out_layout == 14 ? 8 : 16;
  // Output width rounded up to the block width: dw = 100 gives 104 for layout 14 (blocks of 8) and
  // 112 for layout 15 (blocks of 16).
  const uint32_t dwa = (dw + block_w - 1) / block_w * block_w;
  // x_min rounded down to 16, so 37 becomes 32.
  const int64_t xa0 = a.x_min & ~15;
  // Ceiling of the source column sampled by the last output column, in 16.16 fixed point.
  const uint32_t last =
      ((dw - 1) * static_cast<uint32_t>(sx16) + (static_cast<uint32_t>(a.x_min) << 16) + 65535u) >>
      16;
  // First multiple of 16 above last: 200 gives 208 and 208 gives 224. With xa0 = 32, a last of 200
  // gives span 176.
  const int64_t xend = (int64_t{last} + 16) & 0x1FFF0;
  const int64_t span = xend - xa0;
  // Set when the last sampled column reaches w_img or beyond.
  const bool rc = last >= w_img;
  const uint32_t wo =
      march.tag == QXRT_MARCH_Q5A && rc ? (dw + 4 + block_w - 1) / block_w * block_w : dwa;

  uint32_t k = qxrt_internal_searchRowsPerBlock(
      nullptr, sy, dh, wo, 0, block_w, 1, 8, static_cast<uint32_t>(a.height),
      static_cast<uint32_t>(span), 4, 0, rc, dwa * 4, kMimicBudgetUnits, m == 2 ? 1 : 0);
  // Row blocks never exceed 64 output rows. A zero result means no row count fits the budget.
  if (k > kMaxBlockRows) k = kMaxBlockRows;
  if (k == 0) {
    QXRT_LOG_WARN("Roiresize NV12 for ROI (%d, %d, %d, %d) from %ux%u(%u) image to %ux%u failed!\n",
                  a.x_min, a.x_max, a.y_min, a.y_max, static_cast<uint32_t>(a.height),
                  static_cast<uint32_t>(w_img), a.stride, dh, dw);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  BlockStarts rows_at;
  QXRT_RETURN_IF_ERROR(
      rows_at.Fill(static_cast<uint32_t>(a.y_min) << 8, dh, k, k * static_cast<uint32_t>(sy16), 8));
  // Output columns per column block, derived from the step; zero cannot be split and is reported.
  const uint32_t cols = qxrt_internal_calcColsPerBlock(static_cast<uint32_t>(sx), 8, 64);
  if (cols == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  BlockStarts cols_at;
  QXRT_RETURN_IF_ERROR(cols_at.Fill(static_cast<uint32_t>(a.x_min) << 8, dw, cols,
                                    cols * static_cast<uint32_t>(sx16), 8));

  const int64_t wi16 = (w_img + 15) & ~int64_t{15};
  // When the whole loaded width fits, the strip is loaded once per row block; otherwise each
  // column block loads its own columns.
  const bool whole = span <= 4088 && dwa <= 8191;
  // The loaded span crosses the 16-aligned end of the image rows.
  const bool past = xa0 < w_img && wi16 < xend;
  // With rc, output starts wo / 8 words in, and out_bytes reserves one extra row of wo for it: wo
  // = 104 gives 13.
  const uint32_t shift = rc ? wo / 8 : 0;
  const int32_t mode = m == 0 ? 1 : 2;
  const uint32_t bank = march.bank_bytes, words = march.bank_words;
  const bool strided_out = a.out_stride != dw;
  const uint32_t stride_blocks = (a.out_stride + block_w - 1) / block_w * block_w;
  // A strided output advances by the larger of the rounded stride and dwa, 4 bytes per column.
  const uint32_t row_bytes =
      strided_out ? 4 * (stride_blocks > dwa ? stride_blocks : dwa) : dwa * 4;
  uint32_t out_offset = a.out_offset;

  uint64_t total = 0, part = 0;
  for (uint32_t i = 0; i < rows_at.count(); ++i) {
    const int32_t ys = static_cast<int32_t>(rows_at.start(i));
    const uint32_t rows = rows_at.size(i);
    // First source row, rounded down to even: ys = 0x540 (row 5.25) gives 4.
    const int64_t r0 = (ys >> 8) & ~int64_t{1};
    // Ceiling of the last source row sampled by this block.
    const int64_t last_row = (int64_t{ys} + int64_t{sy} * (rows - 1) + 255) >> 8;
    int64_t n_in;
    if (m == 2) {
      // Inside the image, rows are clamped to h (pad mode 2) or h - 1. Other modes round an odd
      // count above 1 up to even: rows 4 to 8 give 5, then 6.
      n_in = (r0 < h ? (last_row < h ? last_row : h) : last_row) - r0 + 1;
    } else {
      n_in = (r0 < h ? (last_row < h - 1 ? last_row : h - 1) : last_row) - r0 + 1;
      if (n_in > 1 && n_in % 2 == 1) ++n_in;
    }
    const uint64_t strip_bytes = static_cast<uint64_t>(n_in) * static_cast<uint64_t>(span) * 4;
    // Checked before the byte count is narrowed to 32 bits.
    if (n_in <= 0 || span <= 0 || strip_bytes > UINT32_MAX) {
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    // Units of the bank size needed for the strip, rounded up. The input region starts at 0 and
    // the output region at 2 * nb_in.
    const uint32_t nb_in = static_cast<uint32_t>((strip_bytes + bank - 1) / bank);
    const qxrt_sram_region_t in_window = {0, 0, 8, nb_in, 0};

    // Pad mode 1 loads the whole strip only for images up to 2044 columns or for blocks starting
    // inside the image.
    const bool whole_load = whole && (m != 1 || w_img <= 2044 || (ys >= 0 && r0 < h));
    int64_t xe = xend;
    if (whole_load) {
      int64_t r_end;
      // Rows and right edge are clamped like n_in. With past, the load ends at wi16, plus 16
      // columns for pad mode 2.
      if (last_row < h || r0 >= h) {
        r_end = last_row;
        if (past) xe = m == 2 ? wi16 + 16 : wi16;
      } else if (m == 2) {
        r_end = h;
        if (past) xe = wi16 + 16;
      } else {
        r_end = h - 1;
        if (past) xe = wi16;
      }
      QXRT_RETURN_IF_ERROR(LoadNv12(march, stream, 3, 4, 0, a.height, a.width, a.stride,
                                    static_cast<int32_t>(r0), static_cast<int32_t>(xa0),
                                    static_cast<int32_t>(r_end), static_cast<int32_t>(xe - 1),
                                    in_window, m, a.uv_flag, &part));
      total += part;
    }

    const uint64_t out_bytes =
        rc ? (uint64_t{wo} + uint64_t{rows} * wo) * 4 : uint64_t{rows} * dwa * 4;
    const uint32_t nb_out = static_cast<uint32_t>((out_bytes + bank - 1) / bank);
    const uint32_t block_bytes = rows * dwa * 4;
    // A block starting on an odd row resizes from the second loaded row.
    const bool odd_start = ys >= 0 && ((ys >> 8) & 1) == 1;
    const uint32_t src_rows = static_cast<uint32_t>(odd_start && r0 < h ? n_in - 1 : n_in);

    // Counts j down from count - 1 to 0, so the rightmost column block is emitted first; a count
    // of 0 runs nothing.
    for (uint32_t j = cols_at.count(); j-- > 0;) {
      const int32_t xs = static_cast<int32_t>(cols_at.start(j));
      const uint32_t wc = cols_at.size(j);
      // Ceiling of the last source column of this block; xs has 8 fraction bits, so * 256 brings
      // it to 16.
      int64_t xl = (int64_t{xs} * 256 + int64_t{wc - 1} * sx16 + 65535) >> 16;
      uint32_t word, cs, pitch;
      int64_t sw;
      if (whole_load) {
        // With an odd start, skip passes over one loaded row of 8-column words.
        const uint32_t skip = odd_start ? static_cast<uint32_t>((xe - xa0) / 8) : 0;
        int64_t xa = (xs >> 8) & ~7;
        // xa clears xs's low 11 bits, so cs is the 8.8 position within the 8-column word at xa.
        cs = static_cast<uint32_t>(xs) & 2047;
        if (xa < w_img) {
          word = skip + static_cast<uint32_t>((xa - xa0) / 8);
          if (xl >= w_img) xl = m == 2 ? w_img + 15 : w_img - 1;
        } else {
          // The block starts right of the image: sample its last word.
          cs = 2047;
          if (m == 2) {
            word = skip + static_cast<uint32_t>((w_img - xa0) / 8);
            xa = w_img;
            if (xl >= w_img) xl = w_img + 15;
          } else {
            word = skip + static_cast<uint32_t>((w_img - xa0 - 1) / 8);
            if (xl >= w_img) xl = w_img - 1;
            xa = m == 1 ? w_img - 8 : w_img;
          }
        }
        sw = xl - xa + 1;
        pitch = static_cast<uint32_t>((xe - xa0) / 8);
      } else {
        // This column block loads its own columns.
        const int64_t xb = (xs >> 8) & ~15;
        int64_t xc = (xl + 16) & ~int64_t{15};
        if (xc > wi16 && xb < w_img) xc = wi16;
        const int64_t r_end = r0 >= h ? last_row : (last_row < h - 1 ? last_row : h - 1);
        QXRT_RETURN_IF_ERROR(LoadNv12(march, stream, 3, 4, 0, a.height, a.width, a.stride,
                                      static_cast<int32_t>(r0), static_cast<int32_t>(xb),
                                      static_cast<int32_t>(r_end), static_cast<int32_t>(xc - 1),
                                      in_window, m, a.uv_flag, &part));
        total += part;
        sw = xc - xb;
        pitch = static_cast<uint32_t>(sw / 8);
        // xb is 16-aligned, so a start at column offset 8 or more inside it begins at the second
        // word; cs is again the position within that word.
        word = (odd_start ? pitch : 0) + (((xs >> 8) & 15) >= 8 ? 1 : 0);
        cs = (static_cast<uint32_t>(xs) - static_cast<uint32_t>(xb) * 256) & 2047;
      }
      // Keeps the source width at least 1.
      if (sw <= 0) sw = 1;
      // Word offset of block j in the output row, after the rc shift; offset and bank are split by
      // words per bank.
      const uint32_t o = shift + j * cols_at.per_block() / 8;
      const qxrt_sram_region_t src = {0, word % words, 8, nb_in, word / words};
      qxrt_sram_region_t dst = {2 * nb_in, o % words, 8, nb_out, o / words};
      const qxrt_sram_shape_t s = {1, pitch, pitch, static_cast<uint32_t>(sw), src_rows, 14};
      qxrt_sram_shape_t d = {1, dwa / 8, dwa / 8, wc, rows, 14};
      const uint32_t y_frac = static_cast<uint32_t>(ys) & 255;
      const uint32_t usx = static_cast<uint32_t>(sx);
      bool compact = false;
      uint32_t f = 0;
      if (march.tag == QXRT_MARCH_Q5A && usx != 0) {
        // Ceiling of the output columns the loaded source width covers at step usx from cs.
        f = (256u * static_cast<uint32_t>(sw) - cs + usx - 1) / usx;
        compact = !qxrt_internal_checkEdgeSamples(static_cast<uint32_t>(sw), wc, cs, usx);
      }
      // When the edge check fails, Q5A resizes into a shape f + 4 wide and then EmitOp36 copies wc
      // columns from it into d.
      if (compact) {
        qxrt_sram_shape_t wide = d;
        wide.width = f + 4;
        QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, src, dst, s, wide,
                                           static_cast<uint32_t>(sy), usx, y_frac, cs, mode,
                                           &part));
        total += part;
        QXRT_RETURN_IF_ERROR(EmitOp36(march, stream, src, wide, d, 0, wc, 0, 1, &part));
        total += part;
      } else {
        QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, src, dst, s, d, static_cast<uint32_t>(sy),
                                           usx, y_frac, cs, mode, &part));
        total += part;
      }
      // Q5A with a multi-unit output emits one more resize of 8 columns by 1 row into a single
      // unit.
      if (march.tag == QXRT_MARCH_Q5A && nb_out > 1) {
        dst.count = 1;
        d.width = 8;
        d.height = 1;
        QXRT_RETURN_IF_ERROR(EmitRoiresize(march, stream, src, dst, s, d, static_cast<uint32_t>(sy),
                                           usx, y_frac, cs, mode, &part));
        total += part;
      }
    }
    const qxrt_sram_region_t out_window = {2 * nb_in, shift, 8, nb_out, 0};
    if (a.out_layout == 15) {
      // Layout 15 gets the block converted in place before storing.
      QXRT_RETURN_IF_ERROR(
          EmitSpaceToDepth(march, stream, out_window, block_bytes / 32, nb_out, 0, 1, &part));
      total += part;
    }
    QXRT_RETURN_IF_ERROR(EmitStoreFeature(march, stream, out_offset, 1, block_bytes, out_window,
                                          strided_out ? dwa * 4 : 0, strided_out ? row_bytes : 0,
                                          &part));
    total += part;
    // The next block's rows start rows * row_bytes further on, or right after this block when
    // unstrided.
    out_offset += strided_out ? rows * row_bytes : block_bytes;
  }
  *cycles = total;
  return qxrtSuccess;
}

enumqxrtError CheckOutputs(qxrt_dyn_array_t* stream, uint32_t* unsupported, uint64_t* cycles) {
  // Runs before any generation, so a bad argument leaves the stream untouched.
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  if (unsupported == nullptr || cycles == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  return qxrtSuccess;
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

using qxrt::isa::MimicArgs;

extern "C" {

// The three unnamed uint32_t parameters are ignored. *unsupported is cleared only when generation
// succeeds.
enumqxrtError qxrt_internal_genMimicResizerInstQ5Q5A_imp(
    qxrt_dyn_array_t* stream, uint32_t* unsupported, int32_t height, int32_t width, uint32_t stride,
    int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max, uint32_t out_width,
    uint32_t out_height, uint32_t out_layout, uint32_t out_offset, int32_t pad_mode,
    uint8_t uv_flag, uint32_t out_stride, uint8_t is_q5a, uint32_t, uint32_t, uint32_t,
    uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(qxrt::isa::CheckOutputs(stream, unsupported, cycles));
  const MimicArgs args = {height,     width,    stride,    x_min,      y_min,
                          x_max,      y_max,    out_width, out_height, out_layout,
                          out_offset, pad_mode, uv_flag,   out_stride};
  const enumqxrtError status =
      qxrt::isa::GeneratePiece(qxrt::isa::SelectQ5March(is_q5a), stream, args, cycles);
  if (status == qxrtSuccess) *unsupported = 0;
  return status;
}

enumqxrtError qxrt_internal_genMimicResizerInstQ5Q5A(
    qxrt_dyn_array_t* stream, uint32_t* unsupported, int32_t height, int32_t width, uint32_t stride,
    int32_t x_min, int32_t y_min, int32_t x_max, int32_t y_max, uint32_t out_width,
    uint32_t out_height, uint32_t out_layout, uint32_t out_offset, int32_t pad_mode,
    uint8_t uv_flag, uint32_t out_stride, uint8_t is_q5a, uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(qxrt::isa::CheckOutputs(stream, unsupported, cycles));
  // Pad mode 1 limits the output width to 8192 and the stride to 4096.
  if (pad_mode == 1 && out_width > 8192) {
    QXRT_LOG_ERROR("dest w can not exceed 8192 when using pad nearest.\n");
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (pad_mode == 1 && stride > 4096) {
    QXRT_LOG_ERROR("image h stride can not exceed 4096 when using pad nearest.\n");
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  constexpr uint32_t kPiece = qxrt::isa::kPieceColumns;
  // Widths up to 4079 need a single call.
  if (out_width < kPiece) {
    return qxrt_internal_genMimicResizerInstQ5Q5A_imp(
        stream, unsupported, height, width, stride, x_min, y_min, x_max, y_max, out_width,
        out_height, out_layout, out_offset, pad_mode, uv_flag, out_stride, is_q5a, 0, 0, 0, cycles);
  }
  // Pieces of 4080 columns side by side in each output row; neighbours share
  // their boundary column.
  const uint32_t n = (out_width + kPiece - 1) / kPiece;
  const uint32_t s16 = static_cast<uint32_t>(qxrt::isa::ScaleStep(x_max, x_min, out_width, 16));
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // 16.16 source offsets of the piece's edges from x_min, starting half a pixel in. With s16 =
    // 0x8000 (0.5), i = 1 gives from >> 16 = 2040.
    const uint32_t from = 32768u + i * s16 * kPiece;
    const uint32_t to = 32768u + (i + 1) * s16 * kPiece;
    const int32_t piece_min = vrt::WrapAdd(x_min, static_cast<int32_t>(from >> 16));
    int32_t piece_max = vrt::WrapAdd(x_min, static_cast<int32_t>(to >> 16));
    // The last piece's right edge is clamped to the ROI.
    if (piece_max > x_max) piece_max = x_max;
    const uint32_t piece_width =
        i + 1 == n && out_width % kPiece != 0 ? out_width % kPiece : kPiece;
    uint64_t part = 0;
    // Each output column is 4 bytes, so piece i starts i * 4080 * 4 bytes into the output row.
    const enumqxrtError status = qxrt_internal_genMimicResizerInstQ5Q5A_imp(
        stream, unsupported, height, width, stride, piece_min, y_min, piece_max, y_max, piece_width,
        out_height, out_layout, out_offset + i * kPiece * 4, pad_mode, uv_flag, out_stride, is_q5a,
        0, 0, 16, &part);
    // An empty piece ROI returns without a further report; other errors are reported again.
    if (status == qxrtErrorInvalidRoi) return status;
    if (status != qxrtSuccess) return QXRT_REPORT(status);
    total += part;
  }
  *cycles = total;
  return qxrtSuccess;
}

}  // extern "C"
