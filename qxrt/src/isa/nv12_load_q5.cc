// NV12 blocks into SRAM with padding, on the marches "Q5 " and "Q5A".
//
// A block covers image rows r0..r1 and columns c0..c1 and may reach outside
// the image on any side. Inside the image it is fetched (4 bytes per pixel,
// layout 14, rows of G = F / 8 words); outside it is filled with the ROI
// resize used as a copy engine (y step 0): from the 32-byte pad pattern
// (constant padding) or from the nearest edge pixel, word or row (nearest
// padding), staged in a fixed scratch window.

#include "core/report.h"
#include "isa/gen_q5.h"
#include "isa/gen_q5_internal.h"

namespace qxrt {
namespace isa {
namespace {

// Emits the operations that place one NV12 block (image rows r0..r1, columns c0..c1) into an SRAM
// region, filling whatever part lies outside the image. LoadNv12 checks the request and builds an
// Nv12Block. The constructor splits the block into top, bottom, left and right padding and the
// clipped image rectangle y0..y1, x0..xe. Constant then emits pattern loads, fills and fetches,
// while Nearest emits edge fetches and replicating resizes. Both reuse this single-count scratch
// region at base 38, so each scratch use must be emitted before the next write to scratch. Cycle
// counts accumulate in cycles_, which LoadNv12 copies out only when the whole block succeeds.
const qxrt_sram_region_t kScratch = {38, 0, 8, 1, 0};

constexpr int32_t kResizeCopy = 1;  // fills from the pattern
constexpr int32_t kResizeEdge = 2;  // bottom fills and every nearest copy

// Shared state of one block.
class Nv12Block {
 public:
  Nv12Block(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base,
            uint32_t pad_base, int64_t height, int64_t width16, uint32_t stride, int64_t r0,
            int64_t c0, int64_t r1, int64_t c1, const qxrt_sram_region_t& dst, uint8_t uv_flag)
      : march_(march),
        stream_(stream),
        y_base_(y_base),
        uv_base_(uv_base),
        pad_base_(pad_base),
        h_(height),
        wi_(width16),
        stride_(stride),
        r0_(r0),
        c0_(c0),
        r1_(r1),
        c1_(c1),
        dst_(dst),
        uv_flag_(uv_flag) {
    // n_ is the number of block rows and f_ the column count rounded up to 16. g_ is the words per
    // block row, at eight columns per word. For r0 -3..9 and c0 0..31: n_ 13, f_ 32, g_ 4.
    n_ = r1 - r0 + 1;
    f_ = (c1 - c0 + 1 + 15) & ~int64_t{15};
    g_ = static_cast<uint32_t>(f_ / 8);
    // A block wholly outside on one side is all padding on that side; otherwise the overhang is
    // counted. Right and bottom compare against wi_, the width rounded up to 16. So with width
    // 200, columns 200..207 are fetched, not padded. For r0 -3 and r1 9: top_ 3, y0_ 0, y1_ 9.
    top_ = r1 < 0 ? n_ : (r0 < 0 ? -r0 : 0);
    bottom_ = r0 >= h_ ? n_ : (r1 >= h_ ? r1 - h_ + 1 : 0);
    left_ = c1 < 0 ? c1 - c0 + 1 : (c0 < 0 ? -c0 : 0);
    right_ = c0 >= wi_ ? c1 - c0 + 1 : (c1 >= wi_ ? c1 - wi_ + 1 : 0);
    y0_ = r0 > 0 ? r0 : 0;
    y1_ = r1 < h_ - 1 ? r1 : h_ - 1;
    x0_ = c0 > 0 ? c0 : 0;
    xe_ = c1 < wi_ - 1 ? c1 : wi_ - 1;
  }

  enumqxrtError Constant();
  enumqxrtError Nearest();
  uint64_t cycles() const { return cycles_; }

 private:
  uint32_t Rows(int64_t rows) const { return static_cast<uint32_t>(rows); }
  qxrt_sram_region_t ResizeAt(const qxrt_sram_region_t& w, int64_t words) const {
    // Resize and fetch windows advance differently across banks, so each kind of destination has
    // its own offset helper.
    return AdvanceResizeWindow(w, static_cast<uint32_t>(words), march_.bank_words);
  }
  qxrt_sram_region_t FetchAt(int64_t words) const {
    return AdvanceFetchWindow(dst_, static_cast<uint32_t>(words), march_.bank_words);
  }

  // part is read after the emitter has written it.
  enumqxrtError Add(enumqxrtError status, const uint64_t& part) {
    // Only emits that succeeded add to the total.
    if (status == qxrtSuccess) cycles_ += part;
    return status;
  }

  // Fetch of `rows` image rows from row y, columns x .. x + width - 1.
  enumqxrtError Fetch(int64_t y, int64_t x, uint32_t rows, uint32_t width,
                      const qxrt_sram_region_t& into) {
    // Two luma rows share one chroma row, so the UV offset uses y / 2. Row 4 at column 16 gives
    // offsets 16 + 4*208 and 16 + 2*208.
    const uint32_t y_offset = static_cast<uint32_t>(x + y * stride_);
    const uint32_t uv_offset = static_cast<uint32_t>(x + (y / 2) * stride_);
    uint64_t part = 0;
    return Add(EmitFetchImage(march_, stream_, y_base_, y_offset, uv_base_, uv_offset, rows * width,
                              rows, width, stride_, into, uv_flag_, &part),
               part);
  }

  // The image rows y0..y1 at block row `row`, columns x0..xe: one fetch of
  // an even row count (or one row). An odd count that would read past the
  // last image row fetches that row on its own.
  enumqxrtError FetchRows(int64_t row) {
    const int64_t k = y1_ - y0_ + 1;
    const uint32_t width = static_cast<uint32_t>(xe_ - x0_ + 1);
    // Block row `row` starts at word row * g_. Rows 4..6 of a 100-row image (k 3) fetch rows 4..7.
    // In a 7-row image, row 7 does not exist, so rows 4..5 are fetched first and row 6 follows on
    // its own two block rows lower.
    if (k == 1 || k % 2 == 0) return Fetch(y0_, x0_, Rows(k), width, FetchAt(row * g_));
    if (y1_ + 1 < h_) return Fetch(y0_, x0_, Rows(k + 1), width, FetchAt(row * g_));
    QXRT_RETURN_IF_ERROR(Fetch(y0_, x0_, Rows(k - 1), width, FetchAt(row * g_)));
    return Fetch(y1_, x0_, 1, width, FetchAt((row + k - 1) * g_));
  }

  enumqxrtError Resize(const qxrt_sram_region_t& src, const qxrt_sram_shape_t& s,
                       const qxrt_sram_region_t& dst, const qxrt_sram_shape_t& d, uint32_t x_step,
                       uint32_t x_start, int32_t mode) {
    uint64_t part = 0;
    return Add(EmitRoiresize(march_, stream_, src, dst, s, d, 0, x_step, 0, x_start, mode, &part),
               part);
  }

  // Pattern load, then h rows x w columns from it at word m.
  enumqxrtError PatternFill(int64_t h, int64_t w, int64_t m, int32_t mode) {
    uint64_t part = 0;
    // The 32-byte pattern goes into scratch first. The resize then spreads it over h rows and w
    // columns at word m, with both steps zero.
    QXRT_RETURN_IF_ERROR(
        Add(EmitLoadFeature(march_, stream_, 0, pad_base_, 32, kScratch, 0, 0, &part), part));
    return Resize(kScratch, {1, 0, 0, 8, 1, 14}, ResizeAt(dst_, m),
                  {1, g_, g_, static_cast<uint32_t>(w), Rows(h), 14}, 0, 0, mode);
  }

  // 16 columns of row y from column x into the scratch window.
  enumqxrtError EdgeFetch(int64_t y, int64_t x) { return Fetch(y, x, 1, 16, kScratch); }

  enumqxrtError EdgeRowFill(int64_t e, int64_t h, bool above);

  const Q5March& march_;
  qxrt_dyn_array_t* stream_;
  uint32_t y_base_, uv_base_, pad_base_;
  int64_t h_, wi_;
  uint32_t stride_;
  int64_t r0_, c0_, r1_, c1_;
  qxrt_sram_region_t dst_;
  uint8_t uv_flag_;
  int64_t n_, f_;
  uint32_t g_;
  int64_t top_, bottom_, left_, right_, y0_, y1_, x0_, xe_;
  uint64_t cycles_ = 0;
};

enumqxrtError Nv12Block::Constant() {
  // Wholly below or right of the image: one pattern fill covers all n_ rows and f_ columns.
  if (r0_ >= h_ || c0_ >= wi_) return PatternFill(n_, f_, 0, kResizeCopy);
  if (top_ > 0) {
    QXRT_RETURN_IF_ERROR(PatternFill(top_, f_, 0, kResizeCopy));
    // Wholly above: the top fill has already covered every row.
    if (r1_ < 0) return qxrtSuccess;
  }
  if (left_ == 0 && right_ == 0) {
    // Without side padding, the image rows go straight in below the top fill.
    QXRT_RETURN_IF_ERROR(FetchRows(top_));
  } else {
    const uint32_t width = static_cast<uint32_t>(xe_ - x0_ + 1);
    for (int64_t y = y0_; y <= y1_; ++y) {
      // k is the block row of image row y. Its left fill starts at word k * g_, and the image
      // pixels start left_ / 8 words further on; left_ is a multiple of 16 because c0 is. Every
      // fill reloads the pattern.
      const int64_t k = top_ + y - y0_;
      if (left_ > 0) QXRT_RETURN_IF_ERROR(PatternFill(1, left_, k * g_, kResizeCopy));
      // Skipped when the block is wholly left of the image; the left fill then covers the whole
      // row.
      if (c1_ >= 0) QXRT_RETURN_IF_ERROR(Fetch(y, x0_, 1, width, FetchAt(k * g_ + left_ / 8)));
      if (right_ > 0) {
        QXRT_RETURN_IF_ERROR(PatternFill(1, right_, k * g_ + (left_ + width) / 8, kResizeCopy));
      }
    }
  }
  if (bottom_ > 0) {
    // Bottom rows follow the top fill and the fetched rows. For rows 96..103 of a 100-row image,
    // 16 columns wide, that means 4 rows starting at word 4 * 2 = 8.
    QXRT_RETURN_IF_ERROR(PatternFill(bottom_, f_, (top_ + y1_ - y0_ + 1) * g_, kResizeEdge));
  }
  return qxrtSuccess;
}

// Repeats image row e over the block's first h rows. The method picks one of four ways by where
// the block lies across the image.
enumqxrtError Nv12Block::EdgeRowFill(int64_t e, int64_t h, bool above) {
  const uint32_t cols = static_cast<uint32_t>(c1_ - c0_ + 1);
  const qxrt_sram_shape_t whole = {1, g_, g_, static_cast<uint32_t>(f_), Rows(h), 14};
  // Wholly left: columns 0..15 are fetched, and a one-pixel source at scratch word 0 spreads over
  // all f_ columns.
  if (c1_ < 0) {
    QXRT_RETURN_IF_ERROR(EdgeFetch(e, 0));
    return Resize(kScratch, {1, 0, 0, 1, 1, 14}, dst_, whole, 256, 2047, kResizeEdge);
  }
  // Wholly right: the last 16 columns of the rounded width are fetched, and the copy reads from
  // scratch word 1, which holds columns wi_ - 8 .. wi_ - 1.
  if (c0_ >= wi_) {
    QXRT_RETURN_IF_ERROR(EdgeFetch(e, wi_ - 16));
    return Resize(ResizeAt(kScratch, 1), {1, 0, 0, 8, 1, 14}, dst_, whole, 256, 2047, kResizeEdge);
  }
  // Horizontally inside: the block's columns are fetched once and copied into all h rows.
  if (c0_ >= 0) {
    QXRT_RETURN_IF_ERROR(Fetch(e, c0_, 1, cols, kScratch));
    return Resize(kScratch, {1, 0, g_, cols, 1, 14}, dst_, whole, 256, 0, kResizeEdge);
  }
  // Left padding: compose the edge row in the scratch window, staging the
  // image row in the block's first row.
  const uint32_t wf = static_cast<uint32_t>((xe_ + 1 + 15) & ~int64_t{15});
  qxrt_sram_region_t staging = dst_;
  staging.count = 1;
  // The staged row must be read by the next two resizes before the final resize overwrites the
  // block's first row.
  QXRT_RETURN_IF_ERROR(Fetch(e, 0, 1, wf, staging));
  // Column 0 of the staged row is spread over scratch columns 0..left_ - 1.
  QXRT_RETURN_IF_ERROR(Resize(staging, {1, 0, 0, 1, 1, 14}, kScratch,
                              {1, 0, 0, static_cast<uint32_t>(left_), 1, 14}, 256, 2047,
                              kResizeEdge));
  // The image columns follow in scratch, starting left_ / 8 words in.
  QXRT_RETURN_IF_ERROR(Resize(staging, {1, 0, wf / 8, wf, 1, 14}, ResizeAt(kScratch, left_ / 8),
                              {1, 0, wf / 8, static_cast<uint32_t>(xe_ + 1), 1, 14}, 256, 0,
                              kResizeEdge));
  const qxrt_sram_shape_t row = {1, g_, g_, static_cast<uint32_t>(f_), 1, 14};
  // The composed f_-column row is copied into all h block rows.
  QXRT_RETURN_IF_ERROR(Resize(kScratch, row, dst_, whole, 256, 0, kResizeEdge));
  // On Q5A, a row above the image with a multi-count destination gets one more copy of 8 columns
  // and one row into the region's first count.
  if (march_.tag == QXRT_MARCH_Q5A && above && dst_.count > 1) {
    qxrt_sram_region_t first_bank = dst_;
    first_bank.count = 1;
    QXRT_RETURN_IF_ERROR(
        Resize(kScratch, row, first_bank, {1, g_, g_, 8, 1, 14}, 256, 0, kResizeEdge));
  }
  return qxrtSuccess;
}

enumqxrtError Nv12Block::Nearest() {
  // A block that crosses the bottom or right image edge is refused with a report. A block wholly
  // below or right passes this check.
  if ((r0_ < h_ && h_ <= r1_) || (c0_ < wi_ && wi_ <= c1_)) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // Wholly above repeats row 0 and wholly below repeats row h - 1, across all n_ rows. Only the
  // above case passes above = true.
  if (r1_ < 0 || r0_ >= h_) return EdgeRowFill(r1_ < 0 ? 0 : h_ - 1, n_, r1_ < 0);
  if (top_ > 0) QXRT_RETURN_IF_ERROR(EdgeRowFill(0, top_, true));
  // Here the block lies wholly inside horizontally, because crossing the right edge was refused
  // above.
  if (c0_ >= 0 && c0_ < wi_) return FetchRows(top_);
  const uint32_t cols = static_cast<uint32_t>(c1_ - c0_ + 1);
  for (int64_t y = y0_; y <= y1_; ++y) {
    const int64_t k = top_ + y - y0_;
    const qxrt_sram_region_t row = ResizeAt(dst_, k * g_);
    // Scratch is refetched for each row, so each edge fetch must come before its own resize.
    if (c1_ < 0) {
      QXRT_RETURN_IF_ERROR(EdgeFetch(y, 0));
      QXRT_RETURN_IF_ERROR(Resize(kScratch, {1, 0, 0, 1, 1, 14}, row,
                                  {1, g_, g_, static_cast<uint32_t>(f_), 1, 14}, 0, 2047,
                                  kResizeEdge));
    } else if (c0_ >= wi_) {
      // Wholly right: scratch word 1, the last image word, is read at x_start 2047 across cols
      // columns of block row k.
      QXRT_RETURN_IF_ERROR(EdgeFetch(y, wi_ - 16));
      QXRT_RETURN_IF_ERROR(Resize(ResizeAt(kScratch, 1), {1, 0, 1, 8, 1, 14}, row,
                                  {1, 0, cols / 8, cols, 1, 14}, 256, 2047, kResizeEdge));
    } else {
      // Left padding: pixel 0 fills left_ columns, then columns 0..xe_ of row y are fetched left_
      // / 8 words in.
      QXRT_RETURN_IF_ERROR(EdgeFetch(y, 0));
      QXRT_RETURN_IF_ERROR(Resize(kScratch, {1, 0, 0, 1, 1, 14}, row,
                                  {1, g_, g_, static_cast<uint32_t>(left_), 1, 14}, 0, 2047,
                                  kResizeEdge));
      QXRT_RETURN_IF_ERROR(
          Fetch(y, 0, 1, static_cast<uint32_t>(xe_ + 1), FetchAt(k * g_ + left_ / 8)));
    }
  }
  return qxrtSuccess;
}

}  // namespace

// Pad mode 1 selects nearest padding, and modes 0 and 2 both select pattern padding. *cycles is
// written only on success.
enumqxrtError LoadNv12(const Q5March& march, qxrt_dyn_array_t* stream, uint32_t y_base,
                       uint32_t uv_base, uint32_t pad_base, int32_t height, int32_t width,
                       uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1,
                       const qxrt_sram_region_t& dst, int32_t pad_mode, uint8_t uv_flag,
                       uint64_t* cycles) {
  QXRT_RETURN_IF_ERROR(CheckStream(stream));
  // The stride and c0 must be multiples of 16, and both ranges must be nonempty. Violations are
  // reported as developer errors.
  if (cycles == nullptr || stride % 16 != 0 || c0 % 16 != 0 || r0 > r1 || c0 > c1) {
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  // An unknown pad mode is logged without a report, before anything is emitted.
  if (pad_mode < 0 || pad_mode > 2) {
    QXRT_LOG_ERROR("roiresize pad mode %d unsupported.\n", pad_mode);
    return qxrtErrorFunctionNotImplemented;
  }
  // A width of 200 rounds to 208.
  const int64_t width16 = (int64_t{width} + 15) & ~int64_t{15};
  Nv12Block block(march, stream, y_base, uv_base, pad_base, height, width16, stride, r0, c0, r1, c1,
                  dst, uv_flag);
  QXRT_RETURN_IF_ERROR(pad_mode == 1 ? block.Nearest() : block.Constant());
  *cycles = block.cycles();
  return qxrtSuccess;
}

}  // namespace isa
}  // namespace qxrt

extern "C" {

// The caller picks the pad mode; is_q5a selects the march.
enumqxrtError qxrt_internal_genLoadNV12WithPadInst(
    qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base, uint32_t pad_base, int32_t height,
    int32_t width, uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1,
    qxrt_sram_region_t dst, int32_t pad_mode, uint8_t uv_flag, uint8_t is_q5a, uint64_t* cycles) {
  return qxrt::isa::LoadNv12(qxrt::isa::SelectQ5March(is_q5a), stream, y_base, uv_base, pad_base,
                             height, width, stride, r0, c0, r1, c1, dst, pad_mode, uv_flag, cycles);
}

// Fixed pattern padding (mode 0).
enumqxrtError qxrt_internal_genLoadNV12WithConstPadInst(
    qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base, uint32_t pad_base, int32_t height,
    int32_t width, uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1,
    qxrt_sram_region_t dst, uint8_t uv_flag, uint8_t is_q5a, uint64_t* cycles) {
  return qxrt::isa::LoadNv12(qxrt::isa::SelectQ5March(is_q5a), stream, y_base, uv_base, pad_base,
                             height, width, stride, r0, c0, r1, c1, dst, 0, uv_flag, cycles);
}

// Fixed nearest padding (mode 1). The pattern base is passed as 0, and the nearest path never
// loads the pattern.
enumqxrtError qxrt_internal_genLoadNV12WithNearestPadInst(
    qxrt_dyn_array_t* stream, uint32_t y_base, uint32_t uv_base, int32_t height, int32_t width,
    uint32_t stride, int32_t r0, int32_t c0, int32_t r1, int32_t c1, qxrt_sram_region_t dst,
    uint8_t uv_flag, uint8_t is_q5a, uint64_t* cycles) {
  return qxrt::isa::LoadNv12(qxrt::isa::SelectQ5March(is_q5a), stream, y_base, uv_base, 0, height,
                             width, stride, r0, c0, r1, c1, dst, 1, uv_flag, cycles);
}

}  // extern "C"
