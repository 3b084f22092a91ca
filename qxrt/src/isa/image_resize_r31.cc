// Image ROI resize of the march "R31": crops a region out of an image in
// device memory and resizes it bilinearly into an output tensor.
//
// The output is cut into blocks of rows (one fetch of the needed input rows
// into on-chip memory at {0, 0} each) and, across wide outputs, into pieces
// of at most piece_limit column blocks (one to four resize passes, one
// store, optional fills each). Source positions below -512.0 cannot be
// packed, so rows and columns whose source lies there are produced by
// separate passes that read only pad: corner, top, left, then main.

#include <algorithm>
#include <limits>

#include "core/report.h"
#include "isa/gen_r31.h"
#include "vrt/arm_semantics.h"

namespace qxrt {
namespace isa {
namespace {

constexpr int64_t kFixedOne = 65536;
// One below 4.0 in 16.16 (262144), so each output pixel advances by less than four input pixels.
constexpr uint32_t kMaxStep = 262143;
constexpr int64_t kMinStart = -512 * kFixedOne;  // -512.0: lowest packable start
constexpr uint32_t kBelowStart = 0xFE000000;     // -512.0 in 16.16
constexpr uint32_t kBeyondStart = 0x1FFFFFF;     // past the last input
// Upper bound on output rows per block, applied after the row search.
constexpr uint32_t kMaxRowsPerBlock = 4096;
// Input rows one block may span; together with the 4 rows of margin it bounds rows per block
// through the step.
constexpr int64_t kMaxInputRowsPerBlock = 4096;
// Output stores must end at or before this byte.
constexpr int64_t kAddressSpace = int64_t{1} << 32;

// The size of one fill covering n elements: rounded up to 1024.
uint32_t FillSize(int64_t n) { return static_cast<uint32_t>((n + 1023) / 1024 * 1024); }

// Gives a signed 16.16 value as its 32-bit two's-complement register word, e.g. -50.0 (-3276800)
// becomes 0xFFCE0000.
uint32_t Fixed(int64_t v) { return static_cast<uint32_t>(v); }

// Per-call values gathered from the arguments and the march constants; the 16.16 fields share the
// scale of kFixedOne.
struct Geometry {
  R31Constants c;
  int64_t u;     // column unit
  int64_t top;   // T
  int64_t left;  // L
  int64_t out_h, out_w;
  int64_t image_h, image_w, stride;
  int64_t sh, sw;      // steps, 16.16
  int64_t x_lo;        // first fetched column
  int64_t x_end;       // xe: one past the last valid source column
  int64_t w16;         // fetched columns
  int64_t in_blocks;   // B
  int64_t out_blocks;  // nb
  int64_t pieces;
  int64_t piece_blocks;  // pb
  int64_t pitch_blocks;  // G
  // Set only when pad_mode is exactly 1; edge rows and columns of the image then stay fetched for
  // regions outside it.
  bool pad;
  uint32_t components;
};

}  // namespace
}  // namespace isa
}  // namespace qxrt

using namespace qxrt::isa;  // NOLINT: the file's own namespace

// Appends a fetch, resize passes, a store and optional fills per block and piece to stream. Every
// argument check returns before anything is appended. A non-null estimate is set to 0 however the
// call ends.
extern "C" enumqxrtError qxrt_internal_genImageRoiresizeInstR31(
    qxrt_dyn_array_t* stream, uint64_t* estimate, const qxrt_roi_t* region, uint32_t out_h,
    uint32_t out_w, uint32_t out_pitch, uint32_t image_h, uint32_t image_w, uint32_t image_stride,
    uint8_t nv12, uint32_t luma_register, uint32_t chroma_register, uint32_t luma_second_register,
    uint32_t chroma_second_register, uint32_t out_register, uint32_t out_offset, uint32_t pad_mode,
    uint8_t three_components, uint32_t pad_first, uint32_t pad_second, uint8_t flag_e,
    uint8_t clear) {
  if (estimate != nullptr) *estimate = 0;
  if (region == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const int32_t roi_top = region->start_h;
  const int32_t roi_left = region->start_w;
  const int32_t roi_h = region->size_h;
  const int32_t roi_w = region->size_w;

  // The comparisons are signed, so negative sizes fail here too; an output of one row or column
  // would make the step below divide by zero.
  if (roi_h <= 1 || roi_w <= 1) {
    QXRT_LOG_ERROR("resize ROI size can not be smaller than 2, but receive %dx%d\n", roi_h, roi_w);
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  if (out_h <= 1 || out_w <= 1) {
    QXRT_LOG_ERROR("resize output size can not be smaller than 2, but receive %ux%u\n", out_h,
                   out_w);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  // Steps in uint32 arithmetic, as the hardware's scale registers hold them.
  const uint32_t rh = static_cast<uint32_t>(roi_h);
  const uint32_t rw = static_cast<uint32_t>(roi_w);
  // Rounded-to-nearest 16.16 ratio of the region span to the output span, e.g. 300 rows to 224
  // rows: (299 x 65536 + 111) / 223 = 87871; 400 columns to 224 give 117259.
  const uint32_t sh = ((rh - 1) * 65536u + (out_h - 1) / 2) / (out_h - 1);
  const uint32_t sw = ((rw - 1) * 65536u + (out_w - 1) / 2) / (out_w - 1);
  if (sh > kMaxStep) {
    QXRT_LOG_ERROR(
        "resize h scale is invalid, ROI height = %u, output height = %u. step = ((ROI height - 1) "
        "* 65536 + (output height - 1) / 2) / (output height - 1) = %u. step must be in range "
        "[0, 262143], which means the scale factor should be greater than or equal to 0.25).\n",
        rh, out_h, sh);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (sw > kMaxStep) {
    QXRT_LOG_ERROR(
        "resize w scale is invalid, ROI width = %u, output width = %u. step = ((ROI width - 1) * "
        "65536 + (output width - 1) / 2) / (output width - 1) = %u. step must be in range [0, "
        "262143], which means the scale factor should be greater than or equal to 0.25.\n",
        rw, out_w, sw);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  // Checked after the steps, so 5000 rows shrunk to 10 report the step error, while 5000 rows to
  // 4000 pass that check and report this one.
  if (rh > 4096 || rw > 4096) {
    QXRT_LOG_ERROR("resize ROI height and width can not exceed 4096, but receive %ux%u\n", rh, rw);
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  }
  if (image_w > 4096) {
    QXRT_LOG_ERROR("resize image width can not exceed 4096, but %u\n", image_w);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  // An output this tall would overflow the block count.
  if (uint64_t{out_h} - 1 + kMaxRowsPerBlock > std::numeric_limits<uint32_t>::max()) {
    QXRT_LOG_ERROR("resize output height %u is too large\n", out_h);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }

  Geometry geo;
  geo.c = R31ConstantsForConfiguredMarch();
  geo.u = geo.c.column_unit;
  geo.top = roi_top;
  geo.left = roi_left;
  geo.out_h = out_h;
  geo.out_w = out_w;
  geo.image_h = image_h;
  geo.image_w = image_w;
  geo.stride = image_stride;
  geo.sh = sh;
  geo.sw = sw;
  geo.pad = pad_mode == 1;
  geo.components = three_components != 0 ? 3 : 1;
  const int64_t u = geo.u;

  // Source span: the last source column and row, then the fetched window.
  const int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
  // Ceiling of the source position of the last output column, e.g. 200.0 + 223 x 117259 / 65536 is
  // about 598.99, giving 599.
  const int64_t last_col =
      std::min((geo.left * kFixedOne + (geo.out_w - 1) * geo.sw + 65535) / kFixedOne, kMaxInt32);
  const int64_t last_row =
      std::min((geo.top * kFixedOne + (geo.out_h - 1) * geo.sh + 65535) / kFixedOne, kMaxInt32);
  // Rows are fetched in even-aligned pairs, matching the chroma row first / 2 used for the fetch
  // below; both ends are clamped into the image.
  const int64_t y_lo = std::clamp<int64_t>(FloorTo(geo.top, 2), 0, FloorTo(geo.image_h, 2));
  const int64_t y_hi = std::clamp<int64_t>(CeilTo(last_row + 1, 2), 0, CeilTo(geo.image_h, 2));
  const int64_t span_rows = y_hi - y_lo;
  // Columns align to 16: for left 200 and last column 599 the window runs from 192 to 608, and
  // span_width rounds its 416 columns up to u.
  int64_t x_lo = std::clamp<int64_t>(FloorTo(geo.left, 16), 0, FloorTo(geo.image_w, 16));
  const int64_t x_hi = std::clamp<int64_t>(CeilTo(last_col + 1, 16), 0, CeilTo(geo.image_w, 16));
  const int64_t span_width = u * ((x_hi - x_lo + u - 1) / u);

  // Output width rounded up to whole column units. Pieces spread these blocks evenly, e.g. 50
  // blocks with a piece_limit of 16 give 4 pieces of 13, the last holding 11.
  const int64_t out_w_aligned = u * ((geo.out_w - 1 + u) / u);
  geo.out_blocks = out_w_aligned / u;
  const int64_t limit = geo.c.piece_limit;
  geo.pieces = (limit - 1 + geo.out_blocks) / limit;
  geo.piece_blocks = (geo.out_blocks + geo.pieces - 1) / geo.pieces;
  const int64_t piece_width = geo.piece_blocks * u;
  // Output pitch in column units, rounded up, e.g. 1600 with u = 32 gives 50.
  geo.pitch_blocks = (int64_t{out_pitch} + u - 1) / u;

  // Every byte the stores write must lie inside the 32-bit address space of
  // the output register, and the row stride must fit its 26-bit field.
  const int64_t out_end = int64_t{out_offset} + ResizeOutputEnd(u, geo.out_h, geo.out_w, out_pitch);
  if (out_end > kAddressSpace || !FitsField(int64_t{geo.c.q} * geo.pitch_blocks, 26)) {
    QXRT_LOG_ERROR("resize output %ux%u with pitch %u at offset %u exceeds the address space\n",
                   out_h, out_w, out_pitch, out_offset);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  // The fetch addresses the image by a signed 32-bit byte offset.
  const int64_t image_bytes = (SatMul(geo.image_h, geo.stride) + geo.image_w) * (nv12 != 0 ? 1 : 3);
  if (image_bytes > kMaxInt32 || (geo.pad && (image_h == 0 || image_w == 0))) {
    QXRT_LOG_ERROR("resize image %ux%u(%u) can not be addressed\n", image_h, image_w, image_stride);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }

  uint32_t footprint = 0;
  // Picks output rows per block and the on-chip footprint of the input; 0 means no block height
  // fits the budget.
  uint32_t rows = qxrtInternalSearchResizeRowsPerBlock(
      &footprint, sh, out_h, static_cast<uint32_t>(out_w_aligned), static_cast<uint32_t>(span_rows),
      static_cast<uint32_t>(span_width), 4, static_cast<uint32_t>(piece_width * 4),
      geo.c.resize_budget, 2);
  if (rows == 0) {
    QXRT_LOG_ERROR("resize ROI %dx%d@(%dx%d) from image %ux%u(%u) code gen failed!\n", roi_h, roi_w,
                   roi_top, roi_left, image_h, image_w, image_stride);
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  rows = std::min(rows, kMaxRowsPerBlock);
  // A block's input rows span at most (rows - 1) x step / 65536 + 4 rows;
  // keep them within the 12-bit source extent.
  if (geo.sh != 0) {
    // For step 87871: 4092 x 65536 / 87871 = 3051, made even as 3052. Rows never drop below 2. A
    // zero step, which comes from a very tall output, skips this division.
    const int64_t rows_for_input = ((kMaxInputRowsPerBlock - 4) * kFixedOne / geo.sh + 1) & ~1;
    rows = static_cast<uint32_t>(std::max<int64_t>(2, std::min<int64_t>(rows, rows_for_input)));
  }
  // The output area starts at the first column unit at or past the footprint, directly behind the
  // fetched input.
  if (footprint == 0) footprint = static_cast<uint32_t>(u);
  const qxrt_r31_sram_pos_t out_pos = {static_cast<uint32_t>(u * (footprint / u)), 0};
  const qxrt_r31_sram_pos_t in_pos = {0, 0};

  // Columns of the pieces.
  int64_t x_end = std::clamp<int64_t>(last_col + 1, 0, geo.image_w);
  if (geo.pad) {
    x_lo = std::min(x_lo, geo.image_w != 0 ? FloorTo(geo.image_w - 1, 16) : -16);
    x_end = std::clamp<int64_t>(x_end, 1, std::max<int64_t>(geo.image_w, 1));
  }
  // Fetched columns rounded up to 16, e.g. 600 - 192 = 408, which take 13 column units of 32.
  const int64_t w16 = std::max<int64_t>(0, FloorTo(x_end - x_lo + 15, 16));
  const int64_t in_blocks = (w16 + u - 1) / u;
  const int64_t q = geo.c.q;

  // Ceiling of out_h / rows; every block but the last has rows rows, and the last takes the
  // remainder.
  const int64_t block_count = (geo.out_h - 1 + rows) / rows;
  // Pad values shifted by 128 in uint32, so 128 gives 0 and 0 wraps to 0xFFFFFF80.
  const uint32_t off_a = pad_second - 128;
  const uint32_t off_b = pad_first - 128;
  const uint8_t flag_f = geo.pad ? 1 : 0;
  int64_t block_offset = 0;
  // 16.16 source row of each block's first output row, carried as y0 + n x sh, so every block
  // starts exactly where the previous one ended.
  int64_t y_next = geo.top * kFixedOne;
  for (int64_t k = 0; k < block_count; ++k) {
    const int64_t n = (k + 1 < block_count || geo.out_h % rows == 0) ? rows : geo.out_h % rows;
    const int64_t y0 = y_next;
    const int64_t y_last = y0 + (n - 1) * geo.sh;
    y_next = y_last + geo.sh;
    // first is the even row at or below the block's first source row. end is one past the
    // even-rounded ceiling of its last source row, which keeps the next row for interpolation. In
    // the default block, rows 100.0 to 398.99 give first 100 and end 401: 301 rows in 151 pairs.
    int64_t first = std::clamp<int64_t>(FloorTo(FloorDiv(y0, kFixedOne), 2), 0, geo.image_h);
    int64_t end =
        std::clamp<int64_t>(CeilTo(CeilTo(y_last, kFixedOne) / kFixedOne, 2) + 1, 0, geo.image_h);
    // A region wholly above or below the image still reads one edge row.
    if (geo.pad) {
      end = std::max<int64_t>(end, 1);
      first = std::min<int64_t>(first, geo.image_h - 1);
    }
    const int64_t in_rows = end - first;
    const int64_t row_pairs = (in_rows + 1) / 2;
    // Without rows or columns no fetch is emitted, and the passes get sa = 0.
    const bool has_input = first != end && w16 != 0;
    // With no input rows the passes read one row (pair).
    const int64_t src_rows = first == end ? 1 : in_rows;
    const int64_t src_pairs = first == end ? 1 : row_pairs;
    const int64_t src_rows_plus_one = first == end ? 2 : in_rows + 1;

    if (has_input) {
      // Byte offsets of the fetch window, e.g. luma (192 + 100 x 1920) = 192192 and chroma 192 +
      // 50 x 1920 = 96192.
      const int64_t luma = (x_lo + FloorTo(first, 2) * geo.stride) * (nv12 != 0 ? 1 : 3);
      const int64_t chroma = x_lo + (first / 2) * geo.stride;
      QXRT_RETURN_IF_ERROR(qxrt_internal_genR31FetchImageInst(
          stream, 0, &in_pos, static_cast<uint32_t>(row_pairs), static_cast<uint32_t>(in_blocks), 0,
          static_cast<int32_t>(luma), static_cast<int32_t>(chroma), luma_register, chroma_register,
          luma_second_register, chroma_second_register, static_cast<uint32_t>(in_rows),
          static_cast<uint32_t>(w16), geo.components, image_stride,
          static_cast<uint32_t>(first & 1), nv12));
    }
    // Column units per fetched row on chip, 0 when nothing was fetched.
    const uint32_t sa = has_input ? static_cast<uint32_t>(in_blocks) : 0;
    const uint32_t ns_min = std::max<uint32_t>(sa, 1);

    // Rows whose source lies below -512.0.
    int64_t mt = 0;
    // Counts output rows whose source lies below -512.0, rounded down to even so the top passes
    // fill whole row pairs. Top -700 with step 234813 gives (-33554432 + 234813 + 45875200) /
    // 234813 = 53, plus 1, so 54.
    if (y0 < kMinStart) {
      mt = FloorTo(vrt::DivNoTrap(std::min(y_last, kMinStart) + geo.sh - y0, geo.sh) + 1, 2);
    }
    const int64_t main_rows = std::max<int64_t>(n - mt, 0);
    // Start of the main rows relative to the fetched first row; starts past the image or below
    // -512.0 become the markers that read pad. E.g. row 589.94 with first 588 gives 127408.
    uint32_t y_start;
    if (has_input) {
      const int64_t d = y0 + mt * geo.sh;
      y_start = d >= geo.image_h * kFixedOne ? kBeyondStart
                : d < kMinStart              ? kBelowStart
                                             : Fixed(d - first * kFixedOne);
    } else {
      y_start = y0 <= 0 ? kBelowStart : kBeyondStart;
    }

    int64_t piece_offset = 0;
    // Source column of each piece's first output column, advanced by piece_width steps per piece.
    int64_t x0 = geo.left * kFixedOne;
    for (int64_t j = 0; j < geo.pieces; ++j) {
      const bool last_piece = j + 1 == geo.pieces;
      const int64_t a = last_piece && geo.out_blocks % geo.piece_blocks != 0
                            ? geo.out_blocks % geo.piece_blocks
                            : geo.piece_blocks;
      const int64_t w =
          last_piece && geo.out_w % piece_width != 0 ? geo.out_w % piece_width : piece_width;
      qxrt_r31_sram_pos_t src = in_pos;
      int64_t xs = x_lo;
      int64_t x_start;
      bool beyond = false;
      // Left of the image the start goes as is, negative. Inside the image, the source moves to
      // the column unit holding it. For the default piece, 200.0 is 8 columns past x_lo 192, so no
      // unit is skipped and the start is 524288, i.e. 8.0.
      if (x0 <= 0) {
        x_start = x0;
      } else if (x0 < geo.image_w * kFixedOne) {
        const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(x0 - x_lo * kFixedOne) >> 16);
        const int64_t e = d / u;
        qxrtInternalR31AdvanceSramPos(&src, static_cast<uint32_t>(e));
        xs = x_lo + u * e;
        const int64_t m = (j == 0 || d < u) ? 16 * kFixedOne : u * kFixedOne;
        x_start = (x0 + e * u * kFixedOne) % m;
      } else {
        // Past the image the source points at the last fetched column unit and is read only
        // through the beyond marker.
        qxrtInternalR31AdvanceSramPos(&src,
                                      static_cast<uint32_t>(std::max<int64_t>(w16 - 1, 0) / u));
        x_start = kBeyondStart;
        beyond = true;
      }
      // Source columns usable from xs. Beyond the image they are those of the last unit, and they
      // are never fewer than 1.
      int64_t valid_cols = x_end - xs;
      if (beyond) {
        valid_cols = valid_cols % u == 0 ? u : valid_cols % u;
      } else if (valid_cols <= 0) {
        valid_cols = 1;
      }
      const int64_t x_last = x_start + (w - 1) * geo.sw;
      int64_t lc = 0;
      // Counts output columns whose source lies below -512.0, rounded up to whole column units so
      // the main columns start on a unit; left -700 with u = 32 gives 53, rounded up to 64.
      if (!beyond && x_start < kMinStart) {
        lc = u *
             ((u - 1 + vrt::DivNoTrap(std::min(x_last, kMinStart) + geo.sw - x_start, geo.sw)) / u);
      }
      const int64_t main_cols = std::max<int64_t>(w - lc, 0);
      // Main columns need sources past -512.0, and main rows likewise; otherwise only the passes
      // reading pad run.
      const bool reaches_right = beyond || x_last > kMinStart;
      const bool rows_below_right = main_rows > 0 && y_last > kMinStart;
      const uint32_t main_x_start = beyond ? kBeyondStart : Fixed(x_start + lc * geo.sw);
      const int64_t lc_blocks = lc / u;
      // On-chip offset of the first main row: mt / 2 row pairs of a units each, e.g. 27 x 7.
      const int64_t top_pairs = a * (mt / 2);

      // Emits one resize from src into out_pos moved by dst_advance units. dx and dy are the
      // output rows and columns, yb and xb the 16.16 starts, yt and xt the steps. A below-start
      // marker with a zero step reads pad for the whole extent.
      auto pass = [&](int64_t dst_advance, uint32_t ns, int64_t sx, int64_t sy, int64_t nd,
                      int64_t dx, int64_t dy, uint32_t yb, uint32_t xb, uint32_t yt, uint32_t xt) {
        qxrt_r31_sram_pos_t dst = out_pos;
        qxrtInternalR31AdvanceSramPos(&dst, static_cast<uint32_t>(dst_advance));
        return qxrt_internal_genR31ResizeInst(
            stream, &src, &dst, sa, 1, static_cast<uint32_t>(a), 1, ns, static_cast<uint32_t>(sx),
            static_cast<uint32_t>(sy), geo.components, static_cast<uint32_t>(nd),
            static_cast<uint32_t>(dx), static_cast<uint32_t>(dy), geo.components, yb, xb, yt, xt, 1,
            0, 1, 0, flag_e, flag_f, off_a, off_b);
      };
      // Corner, top, left and main passes in that order; the top pass lands lc_blocks units right,
      // the left pass top_pairs down, and the main pass both.
      if (mt > 0 && lc > 0) {
        QXRT_RETURN_IF_ERROR(
            pass(0, ns_min, 1, 1, top_pairs, mt, lc, kBelowStart, kBelowStart, 0, 0));
      }
      if (mt > 0 && reaches_right && main_cols > 0) {
        QXRT_RETURN_IF_ERROR(pass(lc_blocks, ns_min, 1, valid_cols, top_pairs - lc_blocks, mt,
                                  main_cols, kBelowStart, main_x_start, 0, Fixed(geo.sw)));
      }
      const int64_t main_pairs = a * ((main_rows + 1) / 2);
      if (lc > 0 && rows_below_right) {
        const uint32_t ns = static_cast<uint32_t>(std::max<int64_t>(src_rows_plus_one * sa / 2, 1));
        QXRT_RETURN_IF_ERROR(pass(top_pairs, ns, src_rows, 1, main_pairs, main_rows, lc, y_start,
                                  kBelowStart, Fixed(geo.sh), 0));
      }
      if (rows_below_right && reaches_right && main_cols > 0) {
        const uint32_t ns = static_cast<uint32_t>(std::max<int64_t>(src_pairs * sa, 1));
        QXRT_RETURN_IF_ERROR(pass(top_pairs + lc_blocks, ns, src_rows, valid_cols,
                                  main_pairs - lc_blocks, main_rows, main_cols, y_start,
                                  main_x_start, Fixed(geo.sh), Fixed(geo.sw)));
      }

      // Device address in 16-byte units. A block moves it by u x n x G x 4 bytes and a piece by u
      // x a x 8 bytes, e.g. 32 x 440 x 50 x 4 / 16 = 176000 for the second of three blocks of
      // 1600-wide rows.
      const int64_t out_pairs = (n + 1) / 2;
      const int64_t address = (int64_t{out_offset} + block_offset + piece_offset) / 16;
      QXRT_RETURN_IF_ERROR(qxrt_internal_genR31StoreFeatureInst(
          stream, 0, out_pos, 0, static_cast<uint32_t>(address), out_register,
          static_cast<uint32_t>(a), 1, static_cast<uint32_t>(out_pairs), 1,
          static_cast<uint32_t>(a), static_cast<uint32_t>(a), static_cast<uint32_t>(a * q),
          static_cast<uint32_t>(out_pairs), 1, static_cast<uint32_t>(q * geo.pitch_blocks), 0));
      // With clear, the piece's output area is filled after its store, e.g. 7 x 112 = 784 rounded
      // up to 1024.
      if (clear != 0) {
        QXRT_RETURN_IF_ERROR(
            qxrt_internal_genR31FillInst(stream, out_pos, 0, FillSize(a * out_pairs), 1));
      }
      piece_offset += u * a * 8;
      x0 += piece_width * geo.sw;
    }
    // The input area is filled once per block after all its pieces, e.g. 13 x 151 = 1963 rounded
    // up to 2048.
    if (has_input && clear != 0) {
      QXRT_RETURN_IF_ERROR(
          qxrt_internal_genR31FillInst(stream, in_pos, 0, FillSize(in_blocks * row_pairs), 1));
    }
    block_offset += u * n * geo.pitch_blocks * 4;
  }
  return qxrtSuccess;
}
