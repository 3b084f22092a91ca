// Feature-pyramid resize of one region on the march "R31": cuts a 16.16
// region out of a blocked feature map, resizes it bilinearly to the output
// extents, re-blocks the result on chip into the output layout and stores it.
//
// Per block of output rows: load the input window to {0, 0}, one resize
// pass into the area behind it, a copy back to {0, 0} in the output layout,
// a store. When a region cannot be computed here (no row count fits, a step
// of 256.0 or more, a start too far before the window) the stream is cut
// back to where it was and the result is 42: the caller computes it on the
// CPU.

#include <algorithm>
#include <limits>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/gen_r31.h"
#include "layout/layout.h"
#include "vrt/arm_semantics.h"

namespace qxrt {
namespace isa {
namespace {

constexpr int64_t kFixedOne = 65536;
constexpr int64_t kMinStart = -512 * kFixedOne;
constexpr uint32_t kBeyondStart = 0x1FFFFFF;
constexpr int64_t kMinStep = -256 * kFixedOne;
constexpr int64_t kMaxStep = 256 * kFixedOne;  // exclusive
constexpr int64_t kMaxRows = 4096;

// The block-start array, released on every exit.
class BlockStarts {
 public:
  ~BlockStarts() {
    if (created_) qxrtInternalDynArrayDestroy(&array_);
  }
  enumqxrtError Create(uint32_t capacity) {
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreate(&array_, sizeof(int32_t), capacity));
    created_ = true;
    return qxrtSuccess;
  }
  enumqxrtError Push(int32_t start) { return qxrtInternalDynArrayPushBack(&array_, &start); }
  int32_t operator[](uint32_t i) const { return static_cast<const int32_t*>(array_.data)[i]; }
  // Releases the array; its code when that fails.
  enumqxrtError Release() {
    created_ = false;
    return qxrtInternalDynArrayDestroy(&array_);
  }

 private:
  qxrt_dyn_array_t array_ = {};
  bool created_ = false;
};

int32_t Saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

using namespace qxrt::isa;  // NOLINT: the file's own namespace

extern "C" enumqxrtError qxrt_internal_genFPNResizeInstForOneRoiR31(
    qxrt_dyn_array_t* stream, int32_t x0, int32_t y0, int32_t width, int32_t height,
    uint32_t /*unused6*/, uint32_t mode, uint32_t in_register, uint32_t in_offset,
    uint64_t in_valid_nh, uint64_t in_valid_wc, uint64_t /*in_aligned_nh*/, uint64_t in_aligned_wc,
    qxrt_layout_type_t layout, uint32_t out_register, uint32_t out_offset, uint64_t out_valid_nh,
    uint64_t out_valid_wc, uint64_t /*out_aligned_nh*/, uint64_t out_aligned_wc) {
  if (stream == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t start_count = stream->count;
  if (static_cast<uint32_t>(layout) >= LAYOUT_NUM) return QXRT_REPORT(qxrtErrorIllegalLayout);
  const qxrt_layout_info_t* info = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetLayoutInfo(&info, layout));
  const int64_t bh = info->block_h;
  const int64_t bw = info->block_w;
  const int64_t bc = info->block_c;

  const int64_t in_h = PairHigh(in_valid_nh);
  const int64_t in_w = PairLow(in_valid_wc);
  const uint32_t in_c = PairHigh(in_valid_wc);
  const int64_t pitch = PairLow(in_aligned_wc);
  const int64_t chans = PairHigh(in_aligned_wc);  // Cv: the aligned channel count
  const int64_t out_h = PairHigh(out_valid_nh);
  const int64_t out_w = PairLow(out_valid_wc);
  const int64_t out_c = PairHigh(out_valid_wc);
  const int64_t row_bytes = SatMul(PairLow(out_aligned_wc), PairHigh(out_aligned_wc));

  // Extents the instructions can hold; a zero output size divides by zero;
  // the output rows must lie inside the output register's 32-bit space.
  if (out_w == 0 || out_h == 0 || out_w > kR31MaxExtent || out_c == 0 || out_c > kR31MaxChannels ||
      in_c == 0 || in_c > kR31MaxChannels || chans == 0 || chans > kR31MaxChannels || bh == 0 ||
      bw == 0 || bc == 0 || out_offset + SatMul(out_h - 1, row_bytes) >= (int64_t{1} << 32)) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }

  const R31Constants c = R31ConstantsForConfiguredMarch();
  const int64_t q = c.q;
  const int64_t kb = c.block_bytes;
  const int64_t out_w_blocked = CeilTo(out_w, bw);  // OWa
  const int64_t out_c_blocked = CeilTo(out_c, bc);  // OCa
  const int64_t ma = CeilTo(out_w, q);
  const int64_t ca = CeilTo(out_c, 8);

  const int32_t gx = vrt::DivNoTrap(width, static_cast<int32_t>(out_w));
  const int32_t gy = vrt::DivNoTrap(height, static_cast<int32_t>(out_h));

  // Columns: the window starts at column 0 at the lowest, the x start is
  // relative to it.
  int64_t xb = std::max<int64_t>(FloorTo(FloorDiv(x0, kFixedOne), bw), 0);
  int64_t xl;
  uint32_t x_start;
  if (xb >= in_w) {
    xb = std::max<int64_t>(FloorTo(in_w - 1, bw), 0);
    xl = in_w - 1;
    x_start = kBeyondStart;
  } else {
    xl = std::min(FloorDiv(int64_t{gx} * (out_w - 1) + x0 + 0xFFFF, kFixedOne), in_w - 1);
    xl = std::max(xl, xb);
    const int64_t relative = int64_t{x0} - xb * kFixedOne;
    if (relative < kMinStart) return qxrtErrorInvalidRoi;
    x_start = static_cast<uint32_t>(relative) & 0x3FFFFFF;
  }
  const int64_t ws = CeilTo(xl + 1, bw) - xb;

  uint32_t fp = 0;
  uint32_t rows = qxrtInternalSearchResizeRowsPerBlock(
      &fp, static_cast<uint32_t>(gy), static_cast<uint32_t>(out_h),
      static_cast<uint32_t>(out_w_blocked), static_cast<uint32_t>(in_h), static_cast<uint32_t>(ws),
      static_cast<uint32_t>(chans), 0, c.resize_budget, static_cast<uint32_t>(bh));
  // At most 4096 rows, and few enough that a block's input rows fit the
  // 12-bit source extent: they span (rows - 1) x step / 65536 + bh + 2.
  int64_t row_cap = FloorTo(kMaxRows, bh);
  if (gy > 0) {
    row_cap = std::min(row_cap, FloorTo((kMaxRows - bh - 2) * kFixedOne / gy + 1, bh));
  }
  rows = static_cast<uint32_t>(std::min<int64_t>(rows, row_cap));
  if (rows == 0) {
    return FallBackSramTooSmall(stream, start_count);
  }

  const int64_t block_count = (out_h + rows - 1) / rows;
  BlockStarts starts;
  QXRT_RETURN_IF_ERROR(starts.Create(static_cast<uint32_t>(block_count)));
  for (int64_t i = 0; i < block_count; ++i) {
    QXRT_RETURN_IF_ERROR(starts.Push(Saturate32(int64_t{y0} + i * rows * gy)));
  }
  if (rows >= out_h) rows = static_cast<uint32_t>(out_h);

  const uint32_t units_per_granule = c.granule_units;
  const bool step_ok = gx >= kMinStep && gx < kMaxStep && gy >= kMinStep && gy < kMaxStep;
  int64_t offset = out_offset;
  for (int64_t i = 0; i < block_count; ++i) {
    const int64_t k = (i + 1 < block_count || out_h % rows == 0) ? rows : out_h % rows;
    const int64_t s = starts[static_cast<uint32_t>(i)];
    const int64_t p = FloorDiv(s, kFixedOne);
    bool beyond = false;
    int64_t first;  // U
    if (p < in_h) {
      first = std::max<int64_t>(FloorTo(p, bh), 0);
    } else {
      first = std::max<int64_t>(FloorTo(in_h - 1, bh), 0);
      beyond = true;
    }
    int64_t last = FloorDiv(s + int64_t{gy} * (k - 1) + 0xFFFF, kFixedOne);  // V
    int64_t end;                                                             // Wr
    if (last < in_h) {
      end = CeilTo(last + 1, bh);
    } else {
      last = in_h - 1;
      end = CeilTo(in_h, bh);
    }
    if (last < 0 || (!beyond && s - first * kFixedOne < kMinStart)) {
      return FallBackToCpu(stream, start_count);
    }
    const int64_t in_rows = end - first;
    const int64_t window_bytes = SatMul(SatMul(ws, in_rows), chans);              // X
    const int64_t resized_bytes = CeilTo(k, bh) * out_w_blocked * out_c_blocked;  // A
    const int64_t reblocked_bytes = ca * ma * CeilTo(k, 2);                       // Bb
    const int64_t granules = std::max({(window_bytes + c.granule_bytes - 1) / c.granule_bytes,
                                       int64_t{fp / units_per_granule},
                                       (reblocked_bytes + c.granule_bytes - 1) / c.granule_bytes});
    const qxrt_r31_sram_pos_t resized = {static_cast<uint32_t>(granules * units_per_granule), 0};
    const qxrt_r31_sram_pos_t origin = {0, 0};
    const int64_t address =
        (int64_t{in_offset} + bh * bc * xb + SatMul(SatMul(first, chans), pitch)) >> 4;
    const int64_t rows_out = CeilTo(k, bh) / bh;  // R2
    const int64_t mq = ma / q;
    // Everything the words below hold must fit its field; the on-chip
    // areas must fit on chip.
    const bool fits =
        FitsField(resized.block, 10) && FitsField(window_bytes / kb, 15) &&
        FitsField(resized_bytes / kb, 15) && FitsField(reblocked_bytes / kb, 15) &&
        FitsField(address, 28) && FitsField(ws / bw * (chans / bc), 16) &&
        FitsField(SatMul(pitch / bw * kb, chans / bc), 30) && FitsField(last - first, 12) &&
        FitsField(xl - xb, 12) && FitsField(ws / bw * (chans / bc), 13) &&
        FitsField(out_w_blocked / bw * (out_c_blocked / bc), 13) && FitsField(ca / 8 * mq, 13) &&
        FitsField(kb * mq * (ca / 8) / 16, 26) && FitsField(offset / 16, 28);
    if (!fits) {
      return FallBackSramTooSmall(stream, start_count);
    }

    if (in_rows > 0 && ws > 0) {
      QXRT_RETURN_IF_ERROR(qxrt_internal_genR31LoadFeatureInst(
          stream, static_cast<uint32_t>(window_bytes / kb), &origin,
          static_cast<uint32_t>(in_rows / bh), static_cast<uint32_t>(ws / bw),
          static_cast<uint32_t>(chans / bc), static_cast<uint32_t>(pitch / bw),
          static_cast<uint32_t>(chans / bc), static_cast<uint32_t>(kb),
          static_cast<uint32_t>(address), in_register));
    }
    if (!step_ok) {
      QXRT_LOG_INFO(1, "RoiResize step absolute value too large.\n");
      return FallBackToCpu(stream, start_count);
    }
    const uint32_t y_start =
        beyond ? kBeyondStart
               : static_cast<uint32_t>((ShiftLeft(p - first, 16) & 0x3FFFFFF) | (s & 0xFFFF));
    const uint8_t two_rows = (layout == NHCW_2H16W4C || layout == NHCW_2H32W4C) ? 1 : 0;
    QXRT_RETURN_IF_ERROR(qxrt_internal_genR31ResizeInst(
        stream, &origin, &resized, static_cast<uint32_t>(ws / bw),
        static_cast<uint32_t>(chans / bc), static_cast<uint32_t>(out_w_blocked / bw),
        static_cast<uint32_t>(out_c_blocked / bc), static_cast<uint32_t>(window_bytes / kb),
        static_cast<uint32_t>(last - first + 1), static_cast<uint32_t>(xl - xb + 1), in_c,
        static_cast<uint32_t>(resized_bytes / kb), static_cast<uint32_t>(k),
        static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_c), y_start, x_start,
        static_cast<uint32_t>(gy), static_cast<uint32_t>(gx), 1, 0, two_rows, 0, 0,
        mode == 3 ? 1 : 0, 0, 0));
    QXRT_RETURN_IF_ERROR(qxrt_internal_genR31CopyInst(
        stream, static_cast<uint32_t>(resized_bytes / kb),
        static_cast<uint32_t>(reblocked_bytes / kb), &origin, &resized, static_cast<uint32_t>(k),
        static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_c), static_cast<uint32_t>(mq),
        static_cast<uint32_t>(ca / 8), static_cast<uint32_t>(out_w_blocked / bw),
        static_cast<uint32_t>(out_c_blocked / bc), layout));
    QXRT_RETURN_IF_ERROR(qxrt_internal_genR31StoreFeatureInst(
        stream, static_cast<uint32_t>(reblocked_bytes / kb), origin, 0,
        static_cast<uint32_t>(offset / 16), out_register, static_cast<uint32_t>(mq),
        static_cast<uint32_t>(ca / 8), static_cast<uint32_t>(rows_out), 1,
        static_cast<uint32_t>(mq), static_cast<uint32_t>(ca / 8 * mq),
        static_cast<uint32_t>(kb * mq / 16), static_cast<uint32_t>(ca / 8),
        static_cast<uint32_t>(rows_out), static_cast<uint32_t>(kb * mq / 16),
        static_cast<uint32_t>(kb * mq * (ca / 8) / 16)));
    offset = std::min(offset + SatMul(k, row_bytes), int64_t{1} << 62);
  }
  QXRT_RETURN_IF_ERROR(starts.Release());
  return qxrtSuccess;
}
