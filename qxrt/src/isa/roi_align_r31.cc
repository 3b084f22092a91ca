// ROI align of one region on the march "R31": the region is sampled
// bilinearly at 2^n times the pooled output size, reduced by n pooling
// passes that halve rows and columns, and stored into the output feature.
//
// Per block of sampled rows: load the input rows to {0, 0}, resize into D1
// behind them, copy back to {0, 0} in the 2H2W64C layout, pool back and
// forth between {0, 0} and D1, store. A region that cannot be computed here
// leaves the stream as it was and gives 42: the caller computes it on the
// CPU.

#include <math.h>

#include <algorithm>
#include <limits>

#include "core/dyn_array.h"
#include "core/report.h"
#include "isa/gen_r31.h"
#include "vrt/arm_semantics.h"

namespace qxrt {
namespace isa {
namespace {

// Also sizes the pooling-pass array; n above 12 is refused first, so passes[n - 1] stays in range.
constexpr int64_t kMaxLevel = 12;
constexpr int64_t kMaxRows = 4096;
constexpr uint32_t kMaxShift = 30;
// Input bytes are counted in 256 KiB granules of 32 SRAM units each. The resized data starts 32
// units per granule behind the input.
constexpr int64_t kGranuleBytes = 262144;
constexpr int64_t kGranuleUnits = 32;
// A store moves at most 8 MiB per extent before its rows are split.
constexpr int64_t kEightMiB = int64_t{8} << 20;

// v << s in 32-bit two's complement.
int32_t Shl32(int32_t v, uint32_t s) { return static_cast<int32_t>(static_cast<uint32_t>(v) << s); }

// A value with k fraction bits converted to f fraction bits.
int64_t ToFraction(int64_t v, int64_t k, int64_t f) {
  // When k > f, the arithmetic right shift floors; otherwise the value is shifted left. For
  // example, 640 at 6 bits gives 2560 at 8 bits.
  return k > f ? (v >> (k - f)) : ShiftLeft(v, static_cast<unsigned>(f - k));
}

// One pooling pass: its result of rows x cols, held padded to padded_rows
// x padded_cols in count blocks of 256 bytes.
struct PoolPass {
  // Counts are in blocks of 256 bytes. Padded rows are rounded to 2 and padded columns to 16,
  // except the last pass, which uses the output's aligned size.
  int64_t count, rows, cols, padded_cols, padded_rows;
};

// Collects whether every value a group's words hold fits its field.
struct FieldCheck {
  // ok is sticky: after any failed test it stays false, so one check at the end covers every
  // field.
  bool ok = true;
  void Count(int64_t v) { ok = ok && FitsField(v, 15); }
  // Extents are stored minus one and must be at least 1, so a 12-bit field holds 1 through 4096.
  void Extent(int64_t v, unsigned bits) { ok = ok && v >= 1 && FitsField(v - 1, bits); }
  void Extents(int64_t x, int64_t y, int64_t z) { Extent(x, 12), Extent(y, 12), Extent(z, 13); }
  // Both the stride a and the saturating product a * b must fit 13 bits.
  void Strides(int64_t a, int64_t b) { ok = ok && FitsField(a, 13) && FitsField(SatMul(a, b), 13); }
  void Value(int64_t v, unsigned bits) { ok = ok && FitsField(v, bits); }
};

// The level chosen from the region's size: the larger of the rounded
// base-2 logarithms of the sampled-to-pooled ratios, at least 0.
int64_t LevelForRegion(int32_t x_lo, int32_t y_lo, int32_t x_hi, int32_t y_hi, uint32_t sy0,
                       uint32_t sx0, uint32_t out_h, uint32_t out_w) {
  // For example, a height of 640 with a scale of 16 gives 640 / 64 + 1 = 11. Then log2(11 / 7) is
  // about 0.65, which rounds to 1. A negative result gives level 0.
  const float a =
      log2f((static_cast<float>(y_hi - y_lo) / (static_cast<float>(sy0) * 4.0f) + 1.0f) /
            static_cast<float>(out_h));
  const float b =
      log2f((static_cast<float>(x_hi - x_lo) / (static_cast<float>(sx0) * 4.0f) + 1.0f) /
            static_cast<float>(out_w));
  const int32_t la = vrt::SaturatingCast<int32_t>(roundf(a));
  const int32_t lb = vrt::SaturatingCast<int32_t>(roundf(b));
  return std::max({la, lb, 0});
}

}  // namespace
}  // namespace isa
}  // namespace qxrt

using namespace qxrt::isa;  // NOLINT: the file's own namespace

// Checks the region and the shapes, picks the level n, the steps and the input columns, then
// searches rows per block and records every block's start row. Each block is field-checked in full
// before any of its ops is appended. It then appends a load, a resize, a copy, n pools and a
// store. Each exit after the start array exists goes through finish so the array is released.
extern "C" enumqxrtError qxrt_internal_genRoiAlignInstForOneRoiR31(
    qxrt_dyn_array_t* stream, int32_t x_lo, int32_t y_lo, int32_t x_hi, int32_t y_hi,
    uint32_t fraction_bits, uint32_t step_bits, uint32_t level_cap, int32_t level, uint32_t mode,
    uint32_t row_scale, uint32_t column_scale, uint32_t step_mode, uint32_t /*unused14*/,
    uint32_t in_register, uint32_t in_offset, uint64_t in_valid_nh, uint64_t in_valid_wc,
    uint64_t /*in_aligned_nh*/, uint64_t in_aligned_wc, uint32_t out_register, uint32_t out_offset,
    uint64_t out_valid_nh, uint64_t out_valid_wc, uint64_t out_aligned_nh, uint64_t out_aligned_wc,
    uint64_t* done) {
  if (stream == nullptr || done == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The steps are packed by shifting left by 16 - f, so f cannot exceed 16.
  const int64_t f = step_bits;
  if (f > 16) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const int64_t hf = PairHigh(in_valid_nh);
  const int64_t wf = PairLow(in_valid_wc);
  const int64_t cf = PairHigh(in_valid_wc);
  const int64_t lf = PairLow(in_aligned_wc);
  const int64_t cs = PairHigh(in_aligned_wc);
  const uint32_t out_h = PairHigh(out_valid_nh);
  const uint32_t out_w = PairLow(out_valid_wc);
  const int64_t oc = PairHigh(out_valid_wc);
  const int64_t ha = PairHigh(out_aligned_nh);
  const int64_t wa = PairLow(out_aligned_wc);
  const int64_t ca = PairHigh(out_aligned_wc);
  // log2 of the scales must exist and the shifts stay inside 32 bits; the
  // extents must fit the instructions' fields.
  if (row_scale == 0 || column_scale == 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // For example, 2 fraction bits and a scale of 16 give 6 bits. The value is truncated to an
  // integer at the casts below.
  const double shift_y = fraction_bits + log2(static_cast<double>(row_scale));
  const double shift_x = fraction_bits + log2(static_cast<double>(column_scale));
  if (shift_y > kMaxShift || shift_x > kMaxShift || out_w > kR31MaxExtent || oc == 0 ||
      oc > kR31MaxChannels || cf == 0 || cf > kR31MaxChannels || ca < 8 || ca > kR31MaxChannels ||
      cs < 64 || cs % 64 != 0 || wa < 16 || ha < 2) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  const uint32_t sy = static_cast<uint32_t>(shift_y);
  const uint32_t sx = static_cast<uint32_t>(shift_x);
  // Taken before any instruction is appended; both fallbacks return the stream to this count.
  const uint32_t start_count = stream->count;

  // Regions before the feature map or reversed go to the CPU.
  if (x_lo < 0 || y_lo < 0 || x_hi < x_lo || y_hi < y_lo) return qxrtErrorInvalidRoi;

  // A negative level is chosen from the region's size. A nonzero level_cap lowers it but never
  // raises it.
  int64_t n = level;
  if (n < 0) {
    const int64_t l = LevelForRegion(x_lo, y_lo, x_hi, y_hi, row_scale, column_scale, out_h, out_w);
    n = (level_cap > 0 && level_cap < l) ? level_cap : l;
  }
  if (n > kMaxLevel) return qxrtErrorInvalidRoi;

  // wf and hf are 64-bit and the shifts are at most 30, so the products cannot overflow.
  if (x_lo >= (wf << sx) || y_lo >= (hf << sy)) {
    QXRT_LOG_INFO(1,
                  "Encounter exceeding start point (%.3f, %.3f, %.3f, %.3f), feature h/w=%d,%d, "
                  "jit failed!.\n",
                  ldexp(x_lo, -static_cast<int>(sx)), ldexp(y_lo, -static_cast<int>(sy)),
                  ldexp(x_hi, -static_cast<int>(sx)), ldexp(y_hi, -static_cast<int>(sy)),
                  static_cast<int>(hf), static_cast<int>(wf));
    return qxrtErrorInvalidRoi;
  }

  const int64_t ph = int64_t{out_h} << n;
  const int64_t pw = int64_t{out_w} << n;
  if (pw > kR31MaxExtent || ph > std::numeric_limits<int32_t>::max()) return qxrtErrorInvalidRoi;

  // Steps in the corners' fixed point, signed 32-bit arithmetic.
  using vrt::DivNoTrap;
  using vrt::WrapAdd;
  using vrt::WrapSub;
  const int32_t one_y = int32_t{1} << sy;
  const int32_t one_x = int32_t{1} << sx;
  const int32_t ph32 = static_cast<int32_t>(ph);
  const int32_t pw32 = static_cast<int32_t>(pw);
  int32_t dy;
  int32_t dx;
  // Step mode 0 spaces ph samples corner to corner over (ph - 1) gaps. Every other mode divides
  // the extent plus one pixel by ph. For example, mode 0 with an extent of 640 and ph = 14 gives
  // (640 << 6) / (13 << 6) = 49. The arithmetic is 32-bit wrapping.
  if (step_mode == 0) {
    dy = DivNoTrap(Shl32(WrapSub(y_hi, y_lo), sy), Shl32(ph32 - 1, sy));
    dx = DivNoTrap(Shl32(WrapSub(x_hi, x_lo), sx), Shl32(pw32 - 1, sx));
  } else {
    dy = DivNoTrap(Shl32(WrapAdd(WrapSub(y_hi, y_lo), one_y), sy), Shl32(ph32, sy));
    dx = DivNoTrap(Shl32(WrapSub(WrapAdd(x_hi, one_x), x_lo), sx), Shl32(pw32, sx));
  }

  // The input window's columns.
  int64_t c0 = FloorTo(x_lo >> sx, 2);
  const bool beyond = c0 >= wf;
  if (beyond) c0 = FloorTo(wf, 2);
  // The last sample's column is rounded up by a floor division, then clamped to the map's last
  // column.
  const int64_t c1 = std::min(FloorDiv(int64_t{one_x} + (pw - 1) * dx + x_lo - 1, one_x), wf - 1);
  // The window covers column pairs from c0 through c1. For example, c0 = 0 and c1 = 10 give
  // CeilTo(11, 2) = 12 columns.
  const int64_t ws = CeilTo(c1 + 1, 2) - c0;
  if (ws < 1) {
    QXRT_LOG_INFO(1, "ROI is entirely outside the feature map.\n");
    return FallBackToCpu(stream, start_count);
  }

  // Starts and steps in the hardware's f fraction bits, packed as 16.16.
  const int64_t hw_shift = 16 - f;
  const uint32_t y_step = static_cast<uint32_t>(ShiftLeft(ToFraction(dy, sy, f), hw_shift));
  const uint32_t x_step = static_cast<uint32_t>(ShiftLeft(ToFraction(dx, sx, f), hw_shift));
  // The start is measured from c0: the fraction of x_lo plus its whole columns past c0. For
  // example, x_lo = 5 at 6 bits with f = 8 gives 20, and 20 << 8 = 5120.
  const int64_t x_fraction = beyond ? (int64_t{1} << (f + 2)) - 1
                                    : (ToFraction(x_lo, sx, f) & ((int64_t{1} << f) - 1)) +
                                          ShiftLeft((x_lo >> sx) - c0, f);
  const uint32_t x_start = static_cast<uint32_t>(ShiftLeft(x_fraction, hw_shift));

  const R31Constants c = R31ConstantsForConfiguredMarch();
  // pw_even rounds pw up to even (7 becomes 8), pw_wide rounds that up to 16, and oc64 rounds the
  // channels up to 64.
  const int64_t pw_even = FloorTo(pw + 1, 2);
  const int64_t pw_wide = CeilTo(pw_even, 16);
  const int64_t ph_even = FloorTo(ph + 1, 2);
  const int64_t oc64 = CeilTo(oc, 64);
  uint32_t fp = 0;
  int64_t rows = qxrtInternalSearchRoiAlignRowsPerBlock(
      &fp, static_cast<uint32_t>(dy), static_cast<uint32_t>(ph), static_cast<uint32_t>(pw_even),
      static_cast<uint32_t>(pw_wide), static_cast<uint32_t>(ph_even), static_cast<uint32_t>(ca), 1,
      sy, static_cast<uint32_t>(hf), static_cast<uint32_t>(ws), static_cast<uint32_t>(oc64),
      c.roi_align_budget, 0);
  // At most 4096 rows, and few enough that a block's input rows fit the
  // 12-bit source extent: they span (rows - 1) x dy / 2^sY + 3.
  rows = std::min(rows, kMaxRows);
  // Limits rows so (rows - 1) * dy / one_y + 3 fits 4096. For example, with one_y = 64 and dy =
  // 128, rows stay at most 4093 * 64 / 128 + 1 = 2047.
  if (dy > 0) rows = std::min(rows, (kMaxRows - 3) * one_y / dy + 1);
  // Rounds rows down to a multiple of 2^n so each block pools to whole output rows. A result of 0
  // means even one group of rows does not fit.
  if (n >= 1) rows = FloorTo(rows, int64_t{1} << n);
  if (rows <= 0) {
    return FallBackSramTooSmall(stream, start_count);
  }

  const int64_t block_count = (ph + rows - 1) / rows;
  qxrt_dyn_array_t starts = {};
  QXRT_RETURN_IF_ERROR(
      qxrtInternalDynArrayCreate(&starts, sizeof(int32_t), static_cast<uint32_t>(block_count)));
  // Releases the block starts on every exit; a failing release is reported
  // when nothing failed before.
  auto finish = [&](enumqxrtError status) {
    const enumqxrtError released = qxrtInternalDynArrayDestroy(&starts);
    if (status == qxrtSuccess && released != qxrtSuccess) return QXRT_REPORT(released);
    return status;
  };
  for (int64_t i = 0; i < block_count; ++i) {
    // Computed in 64 bits and clamped into int32, so a large block index cannot wrap the start
    // row.
    const int64_t start = int64_t{y_lo} + i * rows * dy;
    const int32_t value = static_cast<int32_t>(std::clamp<int64_t>(
        start, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    const enumqxrtError status = qxrtInternalDynArrayPushBack(&starts, &value);
    // A failed push still releases the array through finish.
    if (status != qxrtSuccess) return finish(QXRT_REPORT(status));
  }
  if (rows >= ph) rows = ph;

  const qxrt_r31_sram_pos_t origin = {0, 0};
  // Keeps f + 1 bits, so only the sample's place within a two-row span reaches the resize.
  const int64_t y_mask = (int64_t{1} << (f + 1)) - 1;
  // Mode 1 passes 0x80 and a 0 flag to every pool; every other mode passes 0 and 1.
  const int64_t mv = mode == 1 ? 0x80 : 0;  // -128 in 8 bits
  const int64_t mu = mode != 1 ? 1 : 0;
  int64_t offset = out_offset;
  for (int64_t i = 0; i < block_count; ++i) {
    // Every block but the last has rows rows, and the last takes the remainder. For example, ph =
    // 14 with rows = 8 gives blocks of 8 and 6.
    const int64_t k = (i + 1 < block_count || ph % rows == 0) ? rows : ph % rows;
    const int64_t ys = static_cast<const int32_t*>(starts.data)[i];
    // The first input row is floored to even and clamped to the map. The last row takes the
    // ceiling of the block's last sample, since integer division truncates toward zero and the
    // one_y - 1 is only added when the sample is not negative.
    const int64_t r0 = FloorTo(std::min(ys >> sy, hf - 1), 2);
    int64_t yl = ys + (k - 1) * dy;
    if (yl >= 0) yl += one_y - 1;
    const int64_t r1 = std::min(yl / one_y, hf - 1);
    // For example, r0 = 2 and r1 = 6 give 7 - 2 = 5, so 6 rows, 3 whole pairs, are loaded.
    const int64_t r1_pairs = (r1 | 1) - r0;  // R1: R1 + 1 rows, whole pairs
    const int64_t in_bytes = SatMul(SatMul(ws, r1_pairs + 1), cs);
    // Uses whichever is larger: the granules the input bytes need, or the units the row search
    // reported in fp.
    const int64_t granules =
        std::max<int64_t>((in_bytes + kGranuleBytes - 1) / kGranuleBytes, fp / kGranuleUnits);
    const qxrt_r31_sram_pos_t resized = {static_cast<uint32_t>(kGranuleUnits * granules), 0};
    // The address is in 16-byte units, starting at column c0 and row r0 of the aligned input.
    const int64_t address = (int64_t{in_offset} + c0 * 128 + SatMul(SatMul(r0, cs), lf)) >> 4;
    const int64_t resized_bytes = CeilTo(k, 2) * pw_even * oc64;
    const int64_t copy_count = SatMul(SatMul(ph_even, ca), pw_wide) / 256;
    // k >> n output rows are rounded up to even, then multiplied by aligned channels and width.
    const int64_t pooled_bytes = SatMul(FloorTo((k >> n) + 1, 2) * ca, wa);  // Ob

    // Memory extents of the store: one row of Ob / 16 while that fits,
    // else rows of Ha, else rows of Ca over Ha planes.
    const int64_t units = pooled_bytes / 16;
    // If even Ca over Ha planes exceed 8 MiB, the single row stays, and its extent check below
    // decides.
    int64_t mem_a = units, mem_b = 1, mem_c = 1, mem_stride_a = units, mem_stride_b = units;
    if (pooled_bytes > kEightMiB) {
      if (pooled_bytes / ha <= kEightMiB) {
        mem_a = units / ha;
        mem_b = ha;
        mem_stride_a = mem_a;
        mem_stride_b = ha * mem_a;
      } else if (pooled_bytes / (ca * ha) <= kEightMiB) {
        mem_a = units / (ca * ha);
        mem_b = ca;
        mem_c = ha;
        mem_stride_a = mem_a;
        mem_stride_b = ca * mem_a;
      }
    }

    FieldCheck check;
    // Starts from whether the row and column ranges are non-negative and ordered. Every later
    // check can only clear ok.
    check.ok = r0 >= 0 && r1 >= r0 && c0 >= 0 && c1 >= c0;
    check.Value(resized.block, 10);
    check.Count(in_bytes / 256);
    check.Extent((r1_pairs + 1) / 2, 13);
    check.Extent(ws / 2, 13);
    check.Extent(cs / 64, 13);
    check.Value(SatMul(ws / 2, cs / 64), 16);
    check.Value(SatMul(SatMul(lf / 2, 256), cs / 64) >> 4, 26);
    check.Value(address, 28);
    check.Count(resized_bytes / 256);
    check.Extents(r1 - r0 + 1, c1 - c0 + 1, cf);
    check.Extents(k, pw, oc);
    check.Strides((c1 - c0 + 2) / 2, cs / 64);
    check.Strides((pw + 1) / 2, cs / 64);
    check.Count(copy_count);
    check.Strides(pw_wide / 16, ca / 8);
    check.Strides((pw + 1) / 2, (oc + 63) / 64);
    check.Count(pooled_bytes / 256);
    check.Extents(wa / 16, ca / 8, ha / 2);
    check.Value(SatMul(wa / 16, ca / 8), 16);
    check.Extent(mem_a, 19);
    check.Extent(mem_b, 13);
    check.Extent(mem_c, 13);
    check.Value(mem_stride_a, 26);
    check.Value(mem_stride_b, 26);
    check.Value(offset / 16, 28);
    // The pooling passes: rows and columns halve each pass.
    PoolPass passes[kMaxLevel];
    for (int64_t j = 0; j < n; ++j) {
      const PoolPass& prev = j == 0 ? PoolPass{0, k, pw, pw_wide, ph_even} : passes[j - 1];
      PoolPass& pass = passes[j];
      // The first pass rounds halves up and later passes round down. For example, k = 14 and pw =
      // 14 at n = 2 give 7x7 and then 3x3.
      pass.rows = j == 0 ? (prev.rows + 1) / 2 : prev.rows / 2;
      pass.cols = j == 0 ? (prev.cols + 1) / 2 : prev.cols / 2;
      const bool last = j + 1 == n;
      pass.padded_rows = last ? ha : CeilTo(pass.rows, 2);
      pass.padded_cols = last ? wa : CeilTo(pass.cols, 16);
      pass.count = SatMul(SatMul(pass.padded_rows, pass.padded_cols), ca) / 256;
      check.Count(pass.count);
      check.Extents(pass.rows, pass.cols, oc);
      check.Strides(pass.padded_cols / 16, ca / 8);
      // Also checks the pass's source: the resize copy for pass 0, otherwise the previous pass.
      check.Count(SatMul(SatMul(prev.padded_cols, ca), prev.padded_rows) / 256);
      check.Extents(prev.rows, prev.cols, oc);
      check.Strides(prev.padded_cols / 16, ca / 8);
    }
    if (!check.ok) {
      // If any field fails, the stream is cut back and the start array is released.
      return finish(FallBackSramTooSmall(stream, start_count));
    }

    enumqxrtError status = qxrt_internal_genR31LoadFeatureInst(
        stream, static_cast<uint32_t>(in_bytes / 256), &origin,
        static_cast<uint32_t>((r1_pairs + 1) / 2), static_cast<uint32_t>(ws / 2),
        static_cast<uint32_t>(cs / 64), static_cast<uint32_t>(lf / 2),
        static_cast<uint32_t>(cs / 64), 256, static_cast<uint32_t>(address), in_register);
    if (status != qxrtSuccess) return finish(QXRT_REPORT(status));
    const uint32_t y_start =
        static_cast<uint32_t>(ShiftLeft(ToFraction(ys, sy, f) & y_mask, hw_shift));
    status = qxrt_internal_genR31ResizeInst(
        stream, &origin, &resized, static_cast<uint32_t>((c1 - c0 + 2) / 2),
        static_cast<uint32_t>(cs / 64), static_cast<uint32_t>((pw + 1) / 2),
        static_cast<uint32_t>(cs / 64), static_cast<uint32_t>(in_bytes / 256),
        static_cast<uint32_t>(r1 - r0 + 1), static_cast<uint32_t>(c1 - c0 + 1),
        static_cast<uint32_t>(cf), static_cast<uint32_t>(resized_bytes / 256),
        static_cast<uint32_t>(k), static_cast<uint32_t>(pw), static_cast<uint32_t>(oc), y_start,
        x_start, y_step, x_step, 1, 0, 0, 0, 0, step_mode == 3 ? 1 : 0, 0, 0);
    if (status != qxrtSuccess) return finish(QXRT_REPORT(status));
    // Copies the resized rows from the region behind the input back to the origin in the 2H2W64C
    // layout, which the pools read.
    status = qxrt_internal_genR31CopyInst(
        stream, static_cast<uint32_t>(resized_bytes / 256), static_cast<uint32_t>(copy_count),
        &origin, &resized, static_cast<uint32_t>(k), static_cast<uint32_t>(pw),
        static_cast<uint32_t>(oc), static_cast<uint32_t>(pw_wide / 16),
        static_cast<uint32_t>(ca / 8), static_cast<uint32_t>((pw + 1) / 2),
        static_cast<uint32_t>((oc + 63) / 64), NHCW_2H2W64C);
    if (status != qxrtSuccess) return finish(QXRT_REPORT(status));

    // Pools ping-pong: pass 0 reads the origin and writes the resized region, and the pointers
    // swap after each pass. from always ends on the last result, which is the origin when n = 0.
    const qxrt_r31_sram_pos_t* from = &origin;
    const qxrt_r31_sram_pos_t* to = &resized;
    for (int64_t j = 0; j < n; ++j) {
      const PoolPass& prev = j == 0 ? PoolPass{0, k, pw, pw_wide, ph_even} : passes[j - 1];
      const PoolPass& pass = passes[j];
      status = qxrt_internal_genR31PoolInst(
          stream, static_cast<uint32_t>(pass.count), to, static_cast<uint32_t>(pass.rows),
          static_cast<uint32_t>(pass.cols), static_cast<uint32_t>(oc),
          static_cast<uint32_t>(pass.padded_cols / 16), static_cast<uint32_t>(ca / 8),
          static_cast<uint32_t>(prev.padded_cols * ca * prev.padded_rows / 256), from,
          static_cast<uint32_t>(prev.rows), static_cast<uint32_t>(prev.cols),
          static_cast<uint32_t>(oc), static_cast<uint32_t>(prev.padded_cols / 16),
          static_cast<uint32_t>(ca / 8), 0, 0, static_cast<uint8_t>(mv), 0, 0, 0, 0, 1,
          static_cast<uint8_t>(mu), 0);
      if (status != qxrtSuccess) return finish(QXRT_REPORT(status));
      std::swap(from, to);
    }

    status = qxrt_internal_genR31StoreFeatureInst(
        stream, static_cast<uint32_t>(pooled_bytes / 256), *from, 0,
        static_cast<uint32_t>(offset / 16), out_register, static_cast<uint32_t>(wa / 16),
        static_cast<uint32_t>(ca / 8), static_cast<uint32_t>(ha / 2), 1,
        static_cast<uint32_t>(wa / 16), static_cast<uint32_t>(wa / 16 * (ca / 8)),
        static_cast<uint32_t>(mem_a), static_cast<uint32_t>(mem_b), static_cast<uint32_t>(mem_c),
        static_cast<uint32_t>(mem_stride_a), static_cast<uint32_t>(mem_stride_b));
    if (status != qxrtSuccess) return finish(QXRT_REPORT(status));
    // Blocks are stored back to back at Ob bytes each.
    offset += pooled_bytes;
  }
  *done = 0;
  return finish(qxrtSuccess);
}
