// ROI align (type 4): pools a fixed-size int8 patch out of one pyramid level
// for every ROI an earlier segment wrote. The operator maps the ROIs onto
// levels and generates one funccall per level that has ROIs; ROIs the
// generators refuse, and all ROIs on a march without generators, are pooled
// on the CPU.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "hostops/stream_queue.h"
#include "isa/gen_q5.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "ri/ri_record.h"
#include "vrt/arm_semantics.h"

namespace {

using qxrt::HostBuffer;
using qxrt::Load;
using qxrt::hostops::Feature;
using qxrt::hostops::SatMul;
using qxrt::hostops::View;

// The parameter block must hold at least this many bytes, because the last field read, row_mode,
// is a 4-byte load at byte 112.
constexpr uint32_t kParamsSize = 116;
// Upper bound on pyramid levels; it sizes the stride arrays read from the block and every
// per-level array below, and the reader refuses more levels than this.
constexpr uint32_t kMaxLevels = 5;
// Each stride may be at most 2^20, so Log2 of a stride is at most 20 and the shifts sh = Log2 + 2
// stay at or below 22.
constexpr uint32_t kMaxStride = 1u << 20;
// Upper bound for sampling_exp and max_exp; negative values pass the reader and select the
// computed exponent instead.
constexpr int32_t kMaxExponent = 15;
// Register numbers the generated streams use for the level's base address (input) and the output's
// base address; FillRecord writes the base values into these same registers.
constexpr uint32_t kInputRegister = 3;
constexpr uint32_t kOutputRegister = 1;
// Written into Q5 funccalls as their heap register index.
constexpr uint32_t kHeapRegisterIndex = 2;

// Default generator table; g_generators starts as a copy of it, and the test hook restores it when
// passed null.
const qxrt_roi_align_generators_t kGenerators = {
    &qxrt_internal_genRoiAlignInstForOneRoiQ5Q5A,
    &qxrt_internal_genRoiAlignInstForOneRoiR31,
    &qxrt_internal_genFPNResizeInstForOneRoiR31,
};
// The table qxrt_internal_genRoialignInst calls through, so tests can replace the generators.
qxrt_roi_align_generators_t g_generators = kGenerators;

// Zero is excluded explicitly because 0 & (0 - 1) is also 0.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Floor of log2. v must be non-zero because __builtin_clz(0) is undefined; callers pass only
// strides that the reader has checked are powers of two.
int32_t Log2(uint32_t v) { return 31 - __builtin_clz(v); }
// Valid shift amounts for 32-bit values, used to vet the shifts the parameters imply.
bool ShiftCount(int64_t v) { return v >= 0 && v <= 31; }

// floor(k0 + log2(sqrt(area) / canonical)) clamped to 0..L-1 in double.
uint32_t LevelOf(float area, const qxrt_roi_align_param_t& p) {
  // A single-level pyramid maps every area to level 0, and canonical_size is then never divided
  // by.
  if (p.levels <= 1) return 0;
  // Example: canonical_level 4, canonical_size 224, area 112*112 gives floor(4 + log2(0.5)) = 3;
  // area 448*448 gives 5, which is clamped to levels - 1.
  const double k =
      floor(p.canonical_level + log2(sqrt(static_cast<double>(area)) / p.canonical_size));
  // This also catches area 0, since log2(0) is -infinity and so is k.
  if (!(k >= 0)) return 0;  // NaN too
  if (k >= p.levels - 1) return p.levels - 1;
  return static_cast<uint32_t>(k);
}

// Stores a mapped ROI (state 0) on `level`; 24 when a coordinate does not
// fit 32 bits.
bool Fits32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
// The four coordinates are checked before any field is written, so on error r keeps its earlier
// values and its earlier state.
enumqxrtError Mapped(qxrt_decorated_roi_t* r, int64_t a, int64_t b, int64_t c, int64_t d,
                     uint32_t level) {
  if (!Fits32(a) || !Fits32(b) || !Fits32(c) || !Fits32(d))
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  r->left = static_cast<int32_t>(a);
  r->top = static_cast<int32_t>(b);
  r->right = static_cast<int32_t>(c);
  r->bottom = static_cast<int32_t>(d);
  r->level = level;
  r->state = QXRT_ROI_MAPPED;
  return qxrtSuccess;
}

// Where the accelerator reaches a feature: a base register value and the
// feature's offset from it (model inputs and outputs: their own address, 0;
// intermediates: the intermediate region and the region offset).
enumqxrtError Place(uint64_t* base, uint32_t* offset, uint32_t ri_id, const Feature& f) {
  // Only intermediates, model inputs and model outputs can be placed; any other region type is
  // refused with 24.
  const uint32_t region = QXRT_READ(f.record, qxrt_feature_info_t, region_type);
  if (region == QXRT_REGION_INTERMEDIATE) {
    // Intermediates share the instance's intermediate region, so the base is that region and the
    // offset comes from the feature record.
    qxrt_ri_record_t* ri = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
    *base = ri->intermediate_region;
    *offset = QXRT_READ(f.record, qxrt_feature_info_t, region_offset);
    return qxrtSuccess;
  }
  if (region != QXRT_REGION_INPUT && region != QXRT_REGION_OUTPUT)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Inputs and outputs are reached through the address the instance has for the handle, so their
  // offset is always 0.
  QXRT_RETURN_IF_ERROR(qxrtRiGetFeatureOpuAddress(base, ri_id, f.handle));
  *offset = 0;
  return qxrtSuccess;
}

// Bytes of one ROI's output slot, the product of aligned extents 1..3 with saturation; e.g. 7 x 8
// x 32 gives 1792.
uint64_t SlotBytes(const Feature& out) {
  return SatMul(SatMul(out.aligned[1], out.aligned[2]), out.aligned[3]);
}

// Zeroes the output slot of ROI `index` (`offset` bytes into the output).
enumqxrtError ZeroSlot(uint32_t ri_id, const Feature& out, uint32_t index) {
  // Slot `index` must lie wholly inside the output: with a slot of 1792, index 3 needs 4 * 1792 =
  // 7168 aligned bytes.
  const uint64_t slot = SlotBytes(out);
  if (SatMul(uint64_t{index} + 1, slot) > out.aligned_bytes)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  View view;
  // The whole output is opened, but only this slot is cleared on the host and copied to the
  // device, so the other slots keep what they held.
  QXRT_RETURN_IF_ERROR(view.Open(ri_id, out, out.aligned_bytes));
  uint8_t* at = view.data() + index * slot;
  memset(at, 0, slot);
  QXRT_RETURN_IF_ERROR(qxrtInternalCopyCpuToOpu(static_cast<uint8_t*>(view.device()) + index * slot,
                                                at, static_cast<uint32_t>(slot)));
  return qxrtSuccess;
}

// Packs two 32-bit values into one argument, low in bits 0..31 and high in bits 32..63: Pair(1, 7)
// is 0x0000000700000001.
uint64_t Pair(uint32_t low, uint32_t high) { return low | (uint64_t{high} << 32); }

// The level's and output's features of a segment with L levels.
enumqxrtError GetLevel(Feature* f, const uint8_t* segment, uint32_t level) {
  // Inputs 0..levels-1 are the pyramid levels (the ROI tensor follows them), so any index past the
  // segment's inputs is refused before it is fetched.
  if (level >= qxrt::hostops::InputCount(segment)) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_RETURN_IF_ERROR(qxrt::hostops::GetInput(f, segment, level));
  // Only int8 levels are supported; other element types give 51 rather than 24.
  if (f->type != QXRT_ELEMENT_INT8) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  return qxrtSuccess;
}

// The output: int8 (else 51) with valid h, w, c of at least 1 (else 24).
enumqxrtError GetRoiOutput(Feature* out, const uint8_t* segment) {
  // The pooled patches go to output 0 of the segment.
  if (qxrt::hostops::OutputCount(segment) < 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  QXRT_RETURN_IF_ERROR(qxrt::hostops::GetOutput(out, segment, 0));
  if (out->type != QXRT_ELEMENT_INT8) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  // An empty valid extent or a valid shape outside the aligned shape would leave no room to pool
  // into.
  if (out->valid[1] == 0 || out->valid[2] == 0 || out->valid[3] == 0 || !out->ValidInsideAligned())
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  return qxrtSuccess;
}

// round(log2(x)) with halves away from zero, for x > 0.
int64_t RoundLog2(float x) { return static_cast<int64_t>(roundf(log2f(x))); }

// The sampling exponent of one ROI.
int64_t RoiExponent(const qxrt_decorated_roi_t& r, const qxrt_roi_align_param_t& p,
                    const qxrt_dimension_t& level, uint32_t ph, uint32_t pw) {
  // A non-negative sampling_exp fixes the exponent for every ROI.
  if (p.sampling_exp >= 0) return p.sampling_exp;
  // ROI coordinates are in quarter image pixels, so dividing by 4 * stride gives level pixels;
  // with stride 8 one level pixel is 32 units.
  const float sy = 4.0f * static_cast<float>(p.stride_y[r.level]);
  const float sx = 4.0f * static_cast<float>(p.stride_x[r.level]);
  const float hmax = static_cast<float>(level.h) - 1, wmax = static_cast<float>(level.w) - 1;
  auto clamp = [](float v, float hi) { return std::min(std::max(v, 0.0f), hi); };
  // Rows the ROI covers on the level, inclusive, after both edges are clamped into 0..h-1.
  const float rows = clamp(r.bottom / sy, hmax) - clamp(r.top / sy, hmax) + 1;
  const float cols = clamp(r.right / sx, wmax) - clamp(r.left / sx, wmax) + 1;
  // The exponent makes each output cell about 2^s samples per side, and is never negative.
  // Example: 28 rows for ph 7 gives round(log2 4) = 2, and 10 columns for pw 7 gives round(log2
  // 1.43) = 1, so s = 2.
  int64_t s = std::max<int64_t>({RoundLog2(rows / ph), RoundLog2(cols / pw), 0});
  // max_exp caps the exponent only when it is positive; 0 or a negative value leaves it uncapped.
  if (p.max_exp > 0) s = std::min<int64_t>(s, p.max_exp);
  return s;
}

// One bilinear sample per channel at fixed-point position (y, x) with sh, sw
// fraction bits; signed 32-bit arithmetic wrapping like the target.
struct Sampler {
  // Level base of the level's native aligned data; the fields below give its valid extent, aligned
  // strides and fraction bits.
  const int8_t* data;
  const int8_t* zeros;  // a row of zero channels: neighbours outside in mode 1
  // h and w are the level's valid extent; row_stride is aligned w times aligned c, and
  // channels_stride is aligned c.
  int64_t h, w, row_stride, channels_stride;
  // sh and sw are the fraction bits of y and x positions; mode is the boundary mode (0..3) that
  // Axis applied.
  uint32_t sh, sw, mode;

  // The neighbour at (y, x): clamped into the level, or the zero row when
  // it lies outside and outside_zero.
  const int8_t* At(int64_t y, int64_t x, bool outside_zero) const {
    // Only neighbours outside the valid extent turn to zeros, and only when asked; all others are
    // clamped onto the nearest valid pixel.
    if (outside_zero && (y < 0 || y >= h || x < 0 || x >= w)) return zeros;
    y = std::min(std::max<int64_t>(y, 0), h - 1);
    x = std::min(std::max<int64_t>(x, 0), w - 1);
    return data + y * row_stride + x * channels_stride;
  }

  // y, x after the boundary rule (non-negative).
  void Sample(int8_t* out, int64_t y, int64_t x, bool y_outside, bool x_outside,
              uint32_t channels) const {
    // Zero neighbours are used only in boundary mode 1 and only for samples Axis marked as beyond
    // the last pixel.
    const bool zero_outside = mode == 1 && (y_outside || x_outside);
    int64_t y0 = y >> sh, x0 = x >> sw;
    // The top-left neighbour is capped at h - 2 so that y0 + 1 stays inside. For h = 1 the cap is
    // -1, the max below lifts it to 0, and At clamps row 1 back to row 0.
    if (!(mode == 1 && y_outside)) y0 = std::min(y0, h - 2);
    if (!(mode == 1 && x_outside)) x0 = std::min(x0, w - 2);
    y0 = std::max<int64_t>(y0, 0);
    x0 = std::max<int64_t>(x0, 0);
    // Weights and products wrap as 32-bit integers do on the target.
    const uint32_t dy = static_cast<uint32_t>(y - (y0 << sh));
    const uint32_t dx = static_cast<uint32_t>(x - (x0 << sw));
    const uint32_t hq = 1u << sh, wq = 1u << sw;
    const uint32_t wx0 = wq - dx, wy0 = hq - dy;
    const int8_t* p00 = At(y0, x0, zero_outside);
    const int8_t* p01 = At(y0, x0 + 1, zero_outside);
    const int8_t* p10 = At(y0 + 1, x0, zero_outside);
    const int8_t* p11 = At(y0 + 1, x0 + 1, zero_outside);
    for (uint32_t c = 0; c < channels; ++c) {
      // Each int8 value is converted to a 32-bit unsigned value, multiplied, summed modulo 2^32,
      // read back as signed and shifted right by sw. Example: both neighbours -2 with wq 16 sum to
      // -32, which gives -2.
      const int32_t top = static_cast<int32_t>(static_cast<uint32_t>(p00[c]) * wx0 +
                                               static_cast<uint32_t>(p01[c]) * dx) >>
                          sw;
      const int32_t bottom = static_cast<int32_t>(static_cast<uint32_t>(p10[c]) * wx0 +
                                                  static_cast<uint32_t>(p11[c]) * dx) >>
                             sw;
      // The vertical blend uses the already-shifted horizontal results, so the fraction is dropped
      // twice, once per axis.
      const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(top) * wy0 +
                                             static_cast<uint32_t>(bottom) * dy) >>
                        sh;
      // Only the low 8 bits of the blended value are kept.
      out[c] = static_cast<int8_t>(v);
    }
  }
};

// Positions along one axis of n samples from `start` by `step`, after the
// boundary rule; outside[k] marks positions beyond the last pixel.
void Axis(int64_t* pos, uint8_t* outside, int64_t start, uint32_t step, uint64_t n, int64_t extent,
          uint32_t shift, uint32_t mode) {
  // Position of the last valid pixel with `shift` fraction bits; extent 4 with shift 4 gives 48.
  const int64_t last = (extent - 1) * (int64_t{1} << shift);
  // The position that mode 2 repeats starts as `start` clamped into 0..last, so it applies even
  // when the first sample is already past the end.
  int64_t previous = std::max<int64_t>(std::min(start, last), 0);
  for (uint64_t k = 0; k < n; ++k) {
    int64_t v = start + static_cast<int64_t>(k) * step;
    // Positions before the first pixel are raised to 0 in every mode.
    if (v < 0) v = 0;
    outside[k] = 0;
    // Example with last 48, start 40 and step 8: the third position is 56. Mode 1 keeps 56 and
    // marks it outside, modes 2 and 3 use 48, and mode 0 keeps 56 and leaves it to Sampler's cap
    // and clamp.
    if (v > last) {
      if (mode == 1) {
        outside[k] = 1;
      } else if (mode == 2) {
        v = previous;
      } else if (mode == 3) {
        v = last;
      }
    } else {
      previous = v;
    }
    pos[k] = v;
  }
}

// Records the ROI count in the instance's dynamic_n slot named by the ROI feature; a feature
// without such a slot (negative index) is refused with the batch-count error.
enumqxrtError SetDynamicN(uint32_t ri_id, const Feature& rois, uint32_t count) {
  const int32_t index = QXRT_READ(rois.record, qxrt_feature_info_t, dynamic_n_index);
  if (index < 0) return QXRT_REPORT(qxrtErrorInvalidBatchCount);
  QXRT_LOG_INFO(3, "set dynamic_n[%d] = %u (roi for roialign)\n", index, count);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  QXRT_RETURN_IF_ERROR(qxrtInternalRiSetDynamicN(ri, index, static_cast<int32_t>(count)));
  return qxrtSuccess;
}

// Bytes of the ROI tensor a count of ROIs reads.
uint64_t RoiBytes(const qxrt_roi_align_param_t& p, uint32_t count, uint32_t aligned_c) {
  // 32-bit records take a 16-byte header followed by 16 bytes per ROI, matching the copy from byte
  // 16.
  if (p.roi_32bit) return 16 + 16 * uint64_t{count};
  // In row mode 2, ROI i is an 8-byte read at the start of row i + 1, each row being aligned c
  // times 2 bytes. The max also covers that read when rows are short: c 2, count 3 gives max(16,
  // 22) = 22.
  if (p.row_mode == 2) {
    const uint64_t row = uint64_t{aligned_c} * 2;
    return std::max(row * (uint64_t{count} + 1), row * count + 2 + 8);
  }
  // Otherwise a 16-byte header is followed by four int16 values per ROI.
  return 16 + 8 * uint64_t{count};
}

// Fills the funccall of one level.
enumqxrtError FillRecord(qxrt_funccall_t* fc, uint32_t march, void* insts, uint32_t inst_count,
                         uint64_t estimate, uint64_t out_base, uint64_t in_base, uint32_t ri_id) {
  // Every field not set below is zero.
  memset(static_cast<void*>(fc), 0, sizeof *fc);
  // Funccall kind 2; the resize-input test expects the same kind for its record.
  fc->kind = 2;
  fc->march = march;
  fc->interrupt_num = 0;
  fc->inst_addr = reinterpret_cast<uint64_t>(insts);
  fc->inst_num = inst_count;
  // The generators' cost estimate is divided by a per-march factor; e.g. 1,200,000 on R31 gives
  // 2000.
  const uint64_t divisor = march == QXRT_MARCH_Q5 ? 800 : march == QXRT_MARCH_Q5A ? 1000 : 600;
  // Saturates rather than wraps for very large estimates.
  fc->estimated_time_us = static_cast<uint32_t>(std::min<uint64_t>(estimate / divisor, UINT32_MAX));
  uint64_t heap0 = 0, heap1 = 0;
  // Both heap bases of the instance go into the record; a failing lookup leaves the record partly
  // filled.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetHeapBaseAddress(&heap0, ri_id, 0));
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetHeapBaseAddress(&heap1, ri_id, 1));
  // On R31 all 12 registers are first marked unused, and then only the output and input registers
  // are marked as holding addresses.
  if (march == QXRT_MARCH_R31) {
    fc->r31.reg[kOutputRegister] = out_base;
    fc->r31.reg[kInputRegister] = in_base;
    for (uint32_t r = 0; r < 12; ++r) fc->r31.reg_kind[r] = QXRT_R31_REG_KIND_UNUSED;
    fc->r31.reg_kind[kOutputRegister] = QXRT_R31_REG_KIND_ADDRESS;
    fc->r31.reg_kind[kInputRegister] = QXRT_R31_REG_KIND_ADDRESS;
    fc->r31.perf_enabled = 0;
    fc->r31.heap_base[0] = heap0;
    fc->r31.heap_base[1] = heap1;
  } else {
    fc->q5.reg[kOutputRegister] = out_base;
    fc->q5.reg[kInputRegister] = in_base;
    // Raw 16-bit store at a fixed byte offset of the record; it comes after the memset, so the
    // value is not cleared.
    qxrt::Store<uint16_t>(fc, 112, 256);
    fc->q5.heap_base[0] = heap0;
    fc->q5.heap_base[1] = heap1;
    fc->q5.heap_reg_index = kHeapRegisterIndex;
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// Test hook: a non-null table replaces the generators and null restores the defaults.
void qxrtInternalSetRoiAlignGeneratorsForTest(const qxrt_roi_align_generators_t* g) {
  g_generators = g != nullptr ? *g : kGenerators;
}

enumqxrtError qxrtInternalReadRoiAlignParams(qxrt_roi_align_param_t* p, const uint8_t* block,
                                             uint32_t size) {
  // A missing or short parameter block is reported as a version mismatch rather than a bad
  // operator.
  if (p == nullptr || block == nullptr || size < kParamsSize)
    return QXRT_REPORT(qxrtErrorIncompatibleVersion);
  // Fields the block does not supply stay zero.
  memset(p, 0, sizeof *p);
  p->canonical_size = Load<int32_t>(block, 4);
  p->aspect = Load<float>(block, 8);
  for (int k = 0; k < 4; ++k) p->expand[k] = Load<float>(block, 12 + 4 * k);
  p->clip = block[28];
  p->fraction_adjust = block[29];
  p->fraction_bits = block[30];
  p->levels = Load<uint32_t>(block, 32);
  for (int k = 0; k < 5; ++k) {
    p->stride_y[k] = Load<uint32_t>(block, 36 + 4 * k);
    p->stride_x[k] = Load<uint32_t>(block, 56 + 4 * k);
  }
  p->sampling_exp = Load<int32_t>(block, 76);
  p->max_exp = Load<int32_t>(block, 80);
  p->canonical_level = Load<int32_t>(block, 84);
  p->boundary_mode = Load<uint32_t>(block, 96);
  p->pooling_mode = Load<uint32_t>(block, 100);
  p->expand_box = block[104];
  p->refuse_32bit_r31 = block[105];
  p->float_flags = block[106];
  p->roi_32bit = block[107];
  p->max_rois = Load<uint32_t>(block, 108);
  p->row_mode = Load<uint32_t>(block, 112);

  // Levels must be 1..kMaxLevels because the stride arrays and all the per-level arrays hold five
  // entries.
  if (p->levels < 1 || p->levels > kMaxLevels) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Several levels map by area, and LevelOf divides by canonical_size, so it must be positive.
  if (p->levels > 1 && p->canonical_size <= 0) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  if (p->sampling_exp > kMaxExponent || p->max_exp > kMaxExponent)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Axis and Sampler only know boundary modes 0 to 3.
  if (p->boundary_mode > 3) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Both fraction fields are used as shift amounts, so each must be 0..31.
  if (!ShiftCount(p->fraction_adjust) || !ShiftCount(p->fraction_bits))
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // Only the strides of the levels in use are checked; Log2 is applied to them later, so they must
  // be non-zero powers of two.
  for (uint32_t k = 0; k < p->levels; ++k) {
    const uint32_t sy = p->stride_y[k], sx = p->stride_x[k];
    if (!PowerOfTwo(sy) || !PowerOfTwo(sx) || sy > kMaxStride || sx > kMaxStride)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    // Shifts of the 32-bit mappings.
    if (p->roi_32bit) {
      // These are the shift t and the shift amount that qxrtInternalMapIntRoiForRoiAlign applies.
      // Example: fraction_bits 4, adjust 2 and stride 8 (Log2 3) give t = 5 and a shift of 17.
      const int64_t c = p->fraction_bits, adjust = p->fraction_adjust;
      if (!ShiftCount(c - adjust + Log2(sy)) || !ShiftCount(16 + Log2(sy) - adjust))
        return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
  }
  return qxrtSuccess;
}

// Maps int16 corner boxes in quarter pixels onto levels. Every ROI gets a record in rois[i], but
// only ROIs that intersect their level become MAPPED; level_counts must start zeroed by the
// caller.
enumqxrtError qxrtInternalMapRoiForRoiAlign(qxrt_decorated_roi_t* rois, uint32_t* level_counts,
                                            const int16_t* boxes, uint32_t count,
                                            const qxrt_roi_align_param_t* params,
                                            const qxrt_dimension_t* levels_valid,
                                            const qxrt_dimension_t* levels_aligned) {
  const qxrt_roi_align_param_t& p = *params;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t x1 = boxes[4 * i], y1 = boxes[4 * i + 1], x2 = boxes[4 * i + 2],
                  y2 = boxes[4 * i + 3];
    qxrt_decorated_roi_t& r = rois[i];
    // The record starts INVALID on level 0 with the raw corners, and index i ties it to output
    // slot i.
    r = {x1, y1, x2, y2, 0, i, QXRT_ROI_INVALID};
    // Inclusive size in pixels: x1 0 and x2 12 give 0 - 0 + 3 + 1 = 4.
    const float w = x2 * 0.25f - x1 * 0.25f + 1, h = y2 * 0.25f - y1 * 0.25f + 1;
    // Boxes with no area stay INVALID and, unlike in the other two mappers, are counted on no
    // level.
    if (w <= 0 || h <= 0) {
      QXRT_LOG_INFO(1, "RoiAlign roi[%u] [%d, %d, %d, %d] width or height is not positive!\n", i,
                    x1, y1, x2, y2);
      continue;
    }
    const uint32_t level = LevelOf(w * h, p);
    r.level = level;
    // The ROI is counted on its level before the intersection test, so a level's count can include
    // ROIs that end up INVALID.
    ++level_counts[level];
    // Fraction bits that turn quarter image pixels into level pixels: stride 8 gives 5, i.e. 32
    // units per level pixel.
    const uint32_t sh = Log2(p.stride_y[level]) + 2, sw = Log2(p.stride_x[level]) + 2;
    const qxrt_dimension_t& valid = levels_valid[level];
    const qxrt_dimension_t& aligned = levels_aligned[level];
    int64_t left = x1, top = y1, right = x2, bottom = y2;
    // The box is grown by the four expand fractions and then widened so that height = aspect *
    // width. Example: aspect 2, ew 10, eh 30 gives new_h 30 and new_w 15.
    if (p.expand_box) {
      const float ew = (1 + p.expand[0] + p.expand[1]) * w;
      const float eh = (1 + p.expand[2] + p.expand[3]) * h;
      const float new_h = std::max(p.aspect * ew, eh);
      const float new_w = p.aspect * ew > eh ? ew : eh / p.aspect;
      const float cx = (x1 * 0.25f + x2 * 0.25f) * 0.5f, cy = (y1 * 0.25f + y2 * 0.25f) * 0.5f;
      float fl = cx - (new_w - 1) / 2, fr = cx + (new_w - 1) / 2;
      float ft = cy - (new_h - 1) / 2, fb = cy + (new_h - 1) / 2;
      // Pixel coordinates are turned back into quarter pixels and saturated to int32.
      auto fixed = [](float v) { return vrt::SaturatingCast<int32_t>(v * 4); };
      // Clipping caps each edge at the last pixel of the aligned level in image pixels and turns
      // non-positive edges into 0.
      if (p.clip) {
        const float wmax = static_cast<float>(uint64_t{aligned.w} * p.stride_x[level]) - 1;
        const float hmax = static_cast<float>(uint64_t{aligned.h} * p.stride_y[level]) - 1;
        fl = std::min(fl, wmax);
        fr = std::min(fr, wmax);
        ft = std::min(ft, hmax);
        fb = std::min(fb, hmax);
        auto positive = [&](float v) { return v > 0 ? fixed(v) : 0; };
        left = positive(fl), right = positive(fr), top = positive(ft), bottom = positive(fb);
      } else {
        left = fixed(fl), right = fixed(fr), top = fixed(ft), bottom = fixed(fb);
      }
    }
    // The possibly expanded corners are kept in the record even if the ROI is rejected below, so
    // the log shows them.
    r.left = static_cast<int32_t>(left);
    r.top = static_cast<int32_t>(top);
    r.right = static_cast<int32_t>(right);
    r.bottom = static_cast<int32_t>(bottom);
    // The valid extent in quarter-pixel units; the ROI must start before it and end at or after 0.
    const int64_t wl = int64_t{valid.w} << sw, hl = int64_t{valid.h} << sh;
    if (!(left < wl && top < hl && right >= 0 && bottom >= 0)) {
      QXRT_LOG_INFO(1,
                    "RoiAlign roi[%u] [%d, %d, %d, %d] has no intersection with input feature!\n",
                    i, r.left, r.top, r.right, r.bottom);
      continue;
    }
    // Mode 0: a start edge at or past the level's last valid pixel, or an end edge at or past the
    // last aligned pixel, snaps to the last aligned pixel. Example: aligned w 10, sw 5, right 300
    // (pixel 9) becomes 9 << 5 = 288.
    if (p.boundary_mode == 0) {
      const int64_t aw = (int64_t{aligned.w} - 1) << sw, ah = (int64_t{aligned.h} - 1) << sh;
      left = (left >> sw) < int64_t{valid.w} - 1 ? std::max<int64_t>(left, 0) : aw;
      top = (top >> sh) < int64_t{valid.h} - 1 ? std::max<int64_t>(top, 0) : ah;
      right = (right >> sw) < int64_t{aligned.w} - 1 ? right : aw;
      bottom = (bottom >> sh) < int64_t{aligned.h} - 1 ? bottom : ah;
    }
    // Only here does the ROI become MAPPED, on its level.
    QXRT_RETURN_IF_ERROR(Mapped(&r, left, top, right, bottom, level));
    QXRT_LOG_INFO(4, "decorated roi[%u]: letf=%d top=%d right=%d bottom=%d feature_id=%d\n", i,
                  r.left, r.top, r.right, r.bottom, static_cast<int32_t>(level));
  }
  return qxrtSuccess;
}

// Maps 32-bit x, y, w, h records. The width and height are kept as extents, stored in the right
// and bottom fields, not turned into corners.
enumqxrtError qxrtInternalMapIntRoiForRoiAlign(qxrt_decorated_roi_t* rois, uint32_t* level_counts,
                                               const int32_t* records, uint32_t count,
                                               const qxrt_roi_align_param_t* params,
                                               const qxrt_dimension_t* levels_valid) {
  const qxrt_roi_align_param_t& p = *params;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t x = records[4 * i], y = records[4 * i + 1], w = records[4 * i + 2],
                  h = records[4 * i + 3];
    qxrt_decorated_roi_t& r = rois[i];
    r = {x, y, w, h, 0, i, QXRT_ROI_INVALID};
    // Empty records are counted on level 0 but stay INVALID there.
    if (w <= 0 || h <= 0) {
      ++level_counts[0];
      continue;
    }
    // The level comes from the product of the raw w and h.
    const uint32_t level = LevelOf(static_cast<float>(w) * static_cast<float>(h), p);
    const int32_t ly = Log2(p.stride_y[level]);
    // Fraction bits of the record relative to a level pixel; the reader has checked that 0..31.
    const uint32_t t = static_cast<uint32_t>(p.fraction_bits - p.fraction_adjust + ly);
    const qxrt_dimension_t& valid = levels_valid[level];
    // A record outside the valid extent takes its level but stays INVALID and uncounted.
    if (int64_t{x} >= (int64_t{valid.w} << t) || int64_t{y} >= (int64_t{valid.h} << t) ||
        int64_t{x} + w < 0 || int64_t{y} + h < 0) {
      r.level = level;
      continue;
    }
    // All four values are shifted left by 16 + Log2(stride) - adjust in unsigned 32-bit
    // arithmetic, so bits shifted past 31 are lost.
    const uint32_t shift = static_cast<uint32_t>(16 + ly - p.fraction_adjust);
    auto shifted = [&](int32_t v) {
      return static_cast<int32_t>(static_cast<uint32_t>(v) << shift);
    };
    r = {shifted(x), shifted(y), shifted(w), shifted(h), level, i, QXRT_ROI_MAPPED};
    ++level_counts[level];
  }
  return qxrtSuccess;
}

// Maps float corner boxes. Each mapped ROI is stored as a start point plus a width and height, all
// with fraction_bits fraction bits on its level.
enumqxrtError qxrtInternalMapFloatRoiForRoiAlign(qxrt_decorated_roi_t* rois, uint32_t* level_counts,
                                                 const float* boxes, uint32_t count,
                                                 const qxrt_roi_align_param_t* params,
                                                 const qxrt_dimension_t* levels_valid,
                                                 qxrt_dimension_t output_valid) {
  const qxrt_roi_align_param_t& p = *params;
  const int32_t c = p.fraction_bits;
  for (uint32_t i = 0; i < count; ++i) {
    const float x1 = boxes[4 * i], y1 = boxes[4 * i + 1], x2 = boxes[4 * i + 2],
                y2 = boxes[4 * i + 3];
    qxrt_decorated_roi_t& r = rois[i];
    r = {0, 0, 0, 0, 0, i, QXRT_ROI_INVALID};
    // The negated tests also send NaN coordinates here; such ROIs are counted on level 0 and stay
    // INVALID.
    if (!(x2 - x1 > 0) || !(y2 - y1 > 0)) {
      ++level_counts[0];
      continue;
    }
    const uint32_t level = LevelOf((x2 - x1) * (y2 - y1), p);
    r.level = level;
    // Scaling by 2^(fraction_bits - Log2 stride) gives level pixels with fraction_bits fraction
    // bits: with c 8 and stride 4, x becomes x * 64, saturated to int32.
    const int32_t lx = Log2(p.stride_x[level]), ly = Log2(p.stride_y[level]);
    auto scaled = [](float v, int32_t e) {
      return static_cast<int64_t>(vrt::SaturatingCast<int32_t>(ldexpf(v, e)));
    };
    int64_t a = scaled(x1, c - lx), b = scaled(y1, c - ly), e = scaled(x2, c - lx),
            f = scaled(y2, c - ly);
    const qxrt_dimension_t& valid = levels_valid[level];
    // The scaled box must overlap the valid extent and keep a positive size; if not, it keeps its
    // level and stays INVALID and uncounted.
    if (!(a < (int64_t{valid.w} << c) && b < (int64_t{valid.h} << c) && e >= 0 && f >= 0 && a < e &&
          b < f))
      continue;
    ++level_counts[level];
    // Unless bit 4 of float_flags is set, half a unit is added to every edge when there are
    // fraction bits.
    if ((p.float_flags & 4) == 0 && c > 0) {
      const int64_t half = int64_t{1} << (c - 1);
      a += half, b += half, e += half, f += half;
    }
    const int64_t width = e - a, height = f - b;
    // The start moves by half of the per-output-column step minus 65536. Example: width 917504
    // over 7 columns gives a step of 131072, so x = a + 32768. The output's valid extent is at
    // least 1, so the divisions are defined.
    const int64_t x = a + ((width / output_valid.w - 65536) >> 1);
    const int64_t y = b + ((height / output_valid.h - 65536) >> 1);
    QXRT_RETURN_IF_ERROR(Mapped(&r, x, y, width, height, level));
  }
  return qxrtSuccess;
}

// Appends to `stream` one generated ROI per MAPPED ROI of `level`, then one return instruction. It
// returns InvalidRoi, after a complete stream, when some ROI was left for the CPU.
enumqxrtError qxrt_internal_genRoialignInst(qxrt_dyn_array_t* stream, uint64_t* estimate,
                                            uint32_t level, const uint8_t* segment,
                                            uint32_t in_register, uint32_t out_register,
                                            qxrt_decorated_roi_t* rois, uint32_t count,
                                            const qxrt_roi_align_param_t* params, uint32_t ri_id,
                                            uint32_t march) {
  const qxrt_roi_align_param_t& p = *params;
  if (level >= p.levels) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  Feature in, out;
  QXRT_RETURN_IF_ERROR(GetLevel(&in, segment, level));
  QXRT_RETURN_IF_ERROR(GetRoiOutput(&out, segment));
  // Output layouts above 300 are refused.
  if (out.layout > 300) return QXRT_REPORT(qxrtErrorIllegalLayout);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  uint64_t in_base = 0, out_base = 0;
  uint32_t in_offset = 0, out_offset = 0;
  // The output's base register value and byte offset are computed once; each ROI then writes at
  // that offset plus its slot.
  QXRT_RETURN_IF_ERROR(Place(&out_base, &out_offset, ri_id, out));
  QXRT_RETURN_IF_ERROR(Place(&in_base, &in_offset, ri_id, in));
  const uint64_t slot = SlotBytes(out);
  const qxrt_dimension_t iv = in.ValidDimension(), ia = in.AlignedDimension();
  const qxrt_dimension_t ov = out.ValidDimension(), oa = out.AlignedDimension();
  uint64_t total = 0;
  bool cpu_needed = false;
  // Only ROIs of this level are handled. INVALID ones are zeroed and marked DONE here, so direct
  // callers get cleared slots as well.
  for (uint32_t k = 0; k < count; ++k) {
    qxrt_decorated_roi_t& r = rois[k];
    if (r.level != level) continue;
    if (r.state == QXRT_ROI_INVALID) {
      QXRT_RETURN_IF_ERROR(ZeroSlot(ri_id, out, r.index));
      r.state = QXRT_ROI_DONE;
      continue;
    }
    // DONE, GENERATED and ON_CPU ROIs are skipped, so a level is never generated twice for the
    // same ROI.
    if (r.state != QXRT_ROI_MAPPED) continue;
    // The slot offset must fit the generators' 32-bit argument: out_offset 4096, index 2 and a
    // slot of 1792 give 7680.
    const uint64_t slot_offset = out_offset + r.index * slot;
    if (slot_offset > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    const uint32_t at = static_cast<uint32_t>(slot_offset);
    uint64_t cost = 0;
    enumqxrtError status;
    // R31 with 32-bit records uses the FPN resize generator. It reports no cost, so such ROIs add
    // 0 to the estimate.
    if (march == QXRT_MARCH_R31 && p.roi_32bit) {
      status = g_generators.fpn_r31(
          stream, r.left, r.top, r.right, r.bottom, static_cast<uint32_t>(p.sampling_exp),
          p.boundary_mode, in_register, in_offset, Pair(iv.n, iv.h), Pair(iv.w, iv.c),
          Pair(ia.n, ia.h), Pair(ia.w, ia.c), in.layout, out_register, at, Pair(ov.n, ov.h),
          Pair(ov.w, ov.c), Pair(oa.n, oa.h), Pair(oa.w, oa.c));
    } else if (march == QXRT_MARCH_R31) {
      status = g_generators.r31(
          stream, r.left, r.top, r.right, r.bottom, 2, 8, static_cast<uint32_t>(p.max_exp),
          p.sampling_exp, p.pooling_mode, p.stride_y[level], p.stride_x[level], p.boundary_mode,
          ri_id, in_register, in_offset, Pair(iv.n, iv.h), Pair(iv.w, iv.c), Pair(ia.n, ia.h),
          Pair(ia.w, ia.c), out_register, at, Pair(ov.n, ov.h), Pair(ov.w, ov.c), Pair(oa.n, oa.h),
          Pair(oa.w, oa.c), &cost);
    } else {
      status = g_generators.q5(
          stream, r.left, r.top, r.right, r.bottom, p.max_exp, p.sampling_exp,
          static_cast<int32_t>(p.pooling_mode), static_cast<int32_t>(p.stride_y[level]),
          static_cast<int32_t>(p.stride_x[level]), static_cast<int32_t>(p.boundary_mode), ri_id,
          in_register, in_offset, iv, ia, in.layout, out_register, at, ov, oa.n, oa.h, oa.w, oa.c,
          out.layout, march == QXRT_MARCH_Q5A, &cost);
    }
    // Cost is added even for ROIs whose generation fails.
    total += cost;
    if (status == qxrtSuccess) {
      r.state = QXRT_ROI_GENERATED;
    } else if (status == qxrtErrorInvalidRoi) {
      QXRT_LOG_WARN(
          "RoiAlign jit-compile for roi[%u] [%d, %d, %d, %d] failed. cpu calculation may take "
          "long time!\n",
          r.index, r.left, r.top, r.right, r.bottom);
      r.state = QXRT_ROI_ON_CPU;
      cpu_needed = true;
    } else if (status == qxrtErrorFunctionNotImplemented) {
      r.state = QXRT_ROI_ON_CPU;
      return QXRT_REPORT(status);
    } else {
      return QXRT_REPORT(status);
    }
  }
  // One return instruction ends the level's stream, even when no ROI was generated.
  if (march == QXRT_MARCH_R31) {
    QXRT_RETURN_IF_ERROR(qxrt_internal_genRetInstR31(stream));
  } else {
    QXRT_RETURN_IF_ERROR(qxrt_internal_genRetInstQ5Q5A(stream, march == QXRT_MARCH_Q5A));
  }
  if (estimate != nullptr) *estimate = total;
  // InvalidRoi here is returned as a signal and not reported; qxrtRunCpuSegmentRoiAlign treats it
  // as a request for the CPU pass.
  return cpu_needed ? qxrtErrorInvalidRoi : qxrtSuccess;
}

// Halves an int8 image in both directions by 2x2 max (mode 1) or average (mode 0). Height and
// width must be even and non-zero.
enumqxrtError qxrtInternalPool2x2(int8_t* dst, const int8_t* src, uint32_t mode, uint32_t height,
                                  uint32_t width, uint32_t channels, uint32_t out_row_stride,
                                  uint32_t last) {
  if (height == 0 || height % 2 != 0 || channels == 0 || width == 0 || width % 2 != 0)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  if (mode > 1) return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  const uint64_t in_row = uint64_t{width} * channels;
  // Earlier passes write dense rows; the last one writes rows out_row_stride bytes apart, which
  // must hold at least a dense row.
  const uint64_t out_row = last ? out_row_stride : in_row / 2;
  if (out_row < in_row / 2) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  for (uint64_t y = 0; y < height / 2; ++y) {
    const int8_t* a = src + 2 * y * in_row;
    const int8_t* b = a + in_row;
    int8_t* o = dst + y * out_row;
    for (uint64_t x = 0; x < width / 2; ++x) {
      for (uint64_t c = 0; c < channels; ++c) {
        const uint64_t i0 = 2 * x * channels + c, i1 = i0 + channels;
        if (mode == 1) {
          o[x * channels + c] = std::max({a[i0], a[i1], b[i0], b[i1]});
        } else {
          // Average sums the four values as int and shifts right by 2, so -1, -1, -1, 0 gives -3
          // >> 2 = -1.
          o[x * channels + c] = static_cast<int8_t>((a[i0] + a[i1] + b[i0] + b[i1]) >> 2);
        }
      }
    }
  }
  return qxrtSuccess;
}

// Pools the wanted ROIs into `output`, one slot of aligned h*w*c bytes per ROI position k; every
// slot, wanted or not, starts zeroed.
enumqxrtError qxrtCalculateRoiAlignCPU(int8_t* output, qxrt_dimension_t out_valid,
                                       qxrt_dimension_t out_aligned, uint32_t levels,
                                       const qxrt_dimension_t* levels_valid,
                                       const qxrt_dimension_t* levels_aligned,
                                       const int8_t* const* level_data, uint32_t count,
                                       const qxrt_decorated_roi_t* rois,
                                       const qxrt_roi_align_param_t* params, uint32_t all) {
  const qxrt_roi_align_param_t& p = *params;
  const uint32_t ph = out_valid.h, pw = out_valid.w, channels = out_valid.c;
  // Pooling modes above 1 are reported as not implemented; every other bad shape gives 24.
  if (ph == 0 || pw == 0 || channels == 0 || channels > out_aligned.c || ph > out_aligned.h ||
      pw > out_aligned.w || levels == 0 || levels > kMaxLevels || p.pooling_mode > 1)
    return QXRT_REPORT(p.pooling_mode > 1 ? qxrtErrorFunctionNotImplemented
                                          : qxrtErrorIllegalCPUOperator);
  const uint64_t slot = SatMul(SatMul(out_aligned.h, out_aligned.w), out_aligned.c);
  memset(output, 0, SatMul(slot, count));

  // INVALID ROIs are never pooled. A non-zero `all` pools every other ROI, and otherwise only
  // those that the generators left ON_CPU.
  auto wanted = [&](const qxrt_decorated_roi_t& r) {
    if (r.state == QXRT_ROI_INVALID) return false;
    return all != 0 || r.state == QXRT_ROI_ON_CPU;
  };
  // First pass: the largest exponent any ROI samples with sizes the scratch.
  int64_t buffer_exp = 0;
  // A non-negative max_exp sizes the scratch directly; otherwise the size of level 0 gives a first
  // estimate. Either way it is raised to the largest exponent of any wanted ROI.
  if (p.max_exp >= 0) {
    buffer_exp = p.max_exp;
  } else {
    const qxrt_dimension_t& l0 = levels_valid[0];
    buffer_exp =
        std::max<int64_t>({RoundLog2((l0.h + 1.0f) / ph), RoundLog2((l0.w + 1.0f) / pw), 0});
  }
  for (uint32_t k = 0; k < count; ++k) {
    const qxrt_decorated_roi_t& r = rois[k];
    if (!wanted(r)) continue;
    // Each wanted ROI's level must exist and have a valid extent inside its aligned shape, with
    // room for the output's channels.
    if (r.level >= levels || levels_valid[r.level].h == 0 || levels_valid[r.level].w == 0 ||
        channels > levels_aligned[r.level].c ||
        levels_valid[r.level].h > levels_aligned[r.level].h ||
        levels_valid[r.level].w > levels_aligned[r.level].w)
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    buffer_exp = std::max(buffer_exp, RoiExponent(r, p, levels_valid[r.level], ph, pw));
  }
  // The exponent is used as a shift count, and one above 31 cannot be allocated.
  if (buffer_exp > 31) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  // The halving passes count sample rows and columns in 32 bits.
  if ((uint64_t{out_aligned.h} << buffer_exp) > UINT32_MAX ||
      (uint64_t{out_aligned.w} << buffer_exp) > UINT32_MAX)
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  // Three equal scratch buffers: samples, then ping and pong for the halving passes. Example:
  // aligned 8 x 8 x 16 with exponent 2 gives 32 * 32 * 16 = 16384 bytes each.
  const uint64_t scratch_bytes =
      SatMul(SatMul(uint64_t{out_aligned.h} << buffer_exp, uint64_t{out_aligned.w} << buffer_exp),
             out_aligned.c);
  HostBuffer samples, ping, pong;
  // One position array serves the longer axis; ys and xs are its two halves, and the outside flags
  // are laid out the same way.
  const uint64_t positions = std::max(uint64_t{ph} << buffer_exp, uint64_t{pw} << buffer_exp);
  HostBuffer pos_buffer, outside_buffer;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&samples, scratch_bytes, 1));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&ping, scratch_bytes, 1));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&pong, scratch_bytes, 1));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&pos_buffer, 2 * positions, sizeof(int64_t)));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&outside_buffer, 2 * positions, 1));
  HostBuffer zeros;
  // One channel row of zeros, which Sampler returns for neighbours outside in mode 1.
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&zeros, channels, 1));
  int64_t* ys = static_cast<int64_t*>(pos_buffer.get());
  int64_t* xs = ys + positions;
  uint8_t* y_out = static_cast<uint8_t*>(outside_buffer.get());
  uint8_t* x_out = y_out + positions;

  for (uint32_t k = 0; k < count; ++k) {
    const qxrt_decorated_roi_t& r = rois[k];
    if (!wanted(r)) continue;
    QXRT_LOG_INFO(4, "roialign cpu process box[%d]: %d, %d, %d, %d\n", static_cast<int32_t>(k),
                  r.left, r.top, r.right, r.bottom);
    // ROIs whose end lies more than 3 units before their start are skipped, leaving their slot
    // zero.
    if (int64_t{r.bottom} - r.top < -3 || int64_t{r.right} - r.left < -3) continue;
    const int64_t s = RoiExponent(r, p, levels_valid[r.level], ph, pw);
    // The sample grid is 2^s times the output extent: ph 7 with s 2 gives 28 rows.
    const uint64_t rows = uint64_t{ph} << s, cols = uint64_t{pw} << s;
    // ROI coordinates are already level positions with sh and sw fraction bits, because stride * 4
    // units make one level pixel.
    const uint32_t sh = Log2(p.stride_y[r.level]) + 2, sw = Log2(p.stride_x[r.level]) + 2;
    // Steps in 32-bit unsigned arithmetic.
    const uint32_t dy = static_cast<uint32_t>(r.bottom - static_cast<int64_t>(r.top));
    const uint32_t dx = static_cast<uint32_t>(r.right - static_cast<int64_t>(r.left));
    uint32_t step_y, step_x;
    // Mode 0 spreads the samples from the start edge to the end edge inclusive; other modes spread
    // them over one more pixel. Example, sh 5: dy 864 with 28 rows gives (864 << 5) / (27 << 5) =
    // 32 in mode 0, and (864 + 32) / 28 = 32 otherwise.
    if (p.boundary_mode == 0) {
      step_y = vrt::DivNoTrap<uint32_t>(dy << sh, static_cast<uint32_t>(rows - 1) << sh);
      step_x = vrt::DivNoTrap<uint32_t>(dx << sw, static_cast<uint32_t>(cols - 1) << sw);
    } else {
      step_y = vrt::DivNoTrap<uint32_t>((dy + (1u << sh)) << sh, static_cast<uint32_t>(rows) << sh);
      step_x = vrt::DivNoTrap<uint32_t>((dx + (1u << sw)) << sw, static_cast<uint32_t>(cols) << sw);
    }
    const qxrt_dimension_t& lv = levels_valid[r.level];
    const qxrt_dimension_t& la = levels_aligned[r.level];
    Axis(ys, y_out, r.top, step_y, rows, lv.h, sh, p.boundary_mode);
    Axis(xs, x_out, r.left, step_x, cols, lv.w, sw, p.boundary_mode);
    // Members in order: level data, zero row, valid h and w, row stride aligned w * c, channel
    // stride aligned c, fraction bits, boundary mode.
    const Sampler sampler{level_data[r.level],
                          static_cast<const int8_t*>(zeros.get()),
                          lv.h,
                          lv.w,
                          int64_t{la.w} * la.c,
                          la.c,
                          sh,
                          sw,
                          p.boundary_mode};
    int8_t* slot_at = output + k * slot;
    // With exponent 0 the samples go straight into the slot, since the grid then has the slot's
    // row stride.
    int8_t* grid = s == 0 ? slot_at : static_cast<int8_t*>(samples.get());
    const uint64_t grid_row = (uint64_t{out_aligned.w} << s) * out_aligned.c;
    for (uint64_t y = 0; y < rows; ++y)
      for (uint64_t x = 0; x < cols; ++x)
        sampler.Sample(grid + y * grid_row + x * out_aligned.c, ys[y], xs[x], y_out[y] != 0,
                       x_out[x] != 0, channels);
    // Halving passes; the last one writes the ROI's slot.
    const int8_t* src = grid;
    // Each pass halves rows and the aligned width. Example: s 2, ph 7, aligned w 8: 28 x 32
    // becomes 14 x 16, and then 7 x 8 in the slot.
    for (int64_t pass = 0; pass < s; ++pass) {
      const bool last = pass == s - 1;
      // Intermediate passes alternate ping and pong, so a pass never reads the buffer it writes.
      int8_t* dst = last ? slot_at : static_cast<int8_t*>(pass % 2 == 0 ? ping.get() : pong.get());
      const uint32_t h = static_cast<uint32_t>(rows >> pass);
      const uint32_t w = out_aligned.w << (s - pass);
      QXRT_RETURN_IF_ERROR(qxrtInternalPool2x2(dst, src, p.pooling_mode, h, w, out_aligned.c,
                                               out_aligned.w * out_aligned.c, last));
      src = dst;
    }
  }
  return qxrtSuccess;
}

// Pools ROIs on the host and rewrites the whole output feature from the result. A zero `all` pools
// only ON_CPU ROIs and then marks every ROI DONE.
enumqxrtError qxrtInternalRoiAlignCpu(uint32_t ri_id, const uint8_t* segment,
                                      qxrt_decorated_roi_t* rois, uint32_t count, uint32_t all) {
  using namespace qxrt::hostops;
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  const uint8_t* block = nullptr;
  QXRT_RETURN_IF_ERROR(GetParams(&block, segment, kParamsSize));
  qxrt_roi_align_param_t p;
  // The block is checked once against kParamsSize and then read with the segment's full parameter
  // size.
  QXRT_RETURN_IF_ERROR(qxrtInternalReadRoiAlignParams(&p, block, ParamsSize(segment)));
  if (InputCount(segment) != p.levels + 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  HostBuffer level_buffers[kMaxLevels];
  const int8_t* level_data[kMaxLevels] = {};
  qxrt_dimension_t valid[kMaxLevels], aligned[kMaxLevels];
  for (uint32_t k = 0; k < p.levels; ++k) {
    Feature f;
    QXRT_RETURN_IF_ERROR(GetLevel(&f, segment, k));
    // Each level is fetched as a native aligned host copy, whatever layout it has on the device.
    QXRT_RETURN_IF_ERROR(
        FetchConverted(&level_buffers[k], ri_id, f.handle, QXRT_FEATURE_DATA_NATIVE_ALIGNED));
    level_data[k] = static_cast<const int8_t*>(level_buffers[k].get());
    valid[k] = f.ValidDimension();
    aligned[k] = f.AlignedDimension();
  }
  Feature out;
  QXRT_RETURN_IF_ERROR(GetRoiOutput(&out, segment));
  // Every ROI needs a batch entry in the output, and the dense aligned data must fit the bytes the
  // output occupies.
  if (count > out.aligned[0] || out.AlignedDenseBytes() > out.aligned_bytes)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  HostBuffer result;
  QXRT_RETURN_IF_ERROR(HostMalloc(&result, out.AlignedCount(), 1));
  QXRT_RETURN_IF_ERROR(qxrtCalculateRoiAlignCPU(
      static_cast<int8_t*>(result.get()), out.ValidDimension(), out.AlignedDimension(), p.levels,
      valid, aligned, level_data, count, rois, &p, all));
  // Slots beyond the ROIs are zero too: the whole output is rewritten.
  const uint64_t used = SatMul(SlotBytes(out), count);
  // Slots past the last ROI are cleared too, since the whole output is written back.
  memset(static_cast<uint8_t*>(result.get()) + used, 0, out.AlignedCount() - used);
  View view;
  QXRT_RETURN_IF_ERROR(view.Open(ri_id, out, out.aligned_bytes));
  // The NHWC native result is converted into the output's own layout inside the view, and Commit
  // then writes the view back.
  QXRT_RETURN_IF_ERROR(qxrtConvertLayout(view.data(), out.layout, result.get(), NHWC_NATIVE,
                                         out.type, out.AlignedDims(), out.big_endian()));
  QXRT_RETURN_IF_ERROR(view.Commit());
  // With `all` set the states are left as they were.
  if (all == 0) {
    for (uint32_t k = 0; k < count; ++k) rois[k].state = QXRT_ROI_DONE;
  }
  return qxrtSuccess;
}

// Runs ROI align for one segment: reads the ROI count and records, maps them onto levels, then
// hands back one funccall per level with ROIs, or pools everything on the host on marches without
// generators.
enumqxrtError qxrtRunCpuSegmentRoiAlign(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                                        uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  // Missing output pointers are reported as a memory overflow.
  if (funccalls == nullptr || funccall_count == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  const uint8_t* block = nullptr;
  QXRT_RETURN_IF_ERROR(GetParams(&block, segment, kParamsSize));
  qxrt_roi_align_param_t p;
  QXRT_RETURN_IF_ERROR(qxrtInternalReadRoiAlignParams(&p, block, ParamsSize(segment)));
  if (InputCount(segment) != p.levels + 1 || OutputCount(segment) < 1)
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  // The ROI tensor.
  Feature roi_feature;
  QXRT_RETURN_IF_ERROR(GetInput(&roi_feature, segment, p.levels));
  // The 16-bit ROI count at byte 0 must be readable.
  if (roi_feature.aligned_bytes < 2) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  View roi_view;
  QXRT_RETURN_IF_ERROR(roi_view.Fetch(ri_id, roi_feature, roi_feature.aligned_bytes));
  // The count sits in the top 12 bits of the first 16-bit word and is capped at max_rois: a word
  // of 80 gives 5 ROIs.
  const uint32_t count = std::min<uint32_t>(Load<uint16_t>(roi_view.data(), 0) >> 4, p.max_rois);
  // The dynamic count is recorded before the zero case, so later segments see 0 ROIs too; with no
  // ROIs *funccalls is left unchanged.
  QXRT_RETURN_IF_ERROR(SetDynamicN(ri_id, roi_feature, count));
  if (count == 0) {
    *funccall_count = 0;
    return qxrtSuccess;
  }
  QXRT_LOG_INFO(4, "valid ROI num: %u\n", count);

  Feature out;
  QXRT_RETURN_IF_ERROR(GetRoiOutput(&out, segment));
  Feature levels[kMaxLevels];
  qxrt_dimension_t valid[kMaxLevels], aligned[kMaxLevels];
  for (uint32_t k = 0; k < p.levels; ++k) {
    QXRT_RETURN_IF_ERROR(GetLevel(&levels[k], segment, k));
    valid[k] = levels[k].ValidDimension();
    aligned[k] = levels[k].AlignedDimension();
  }
  // Every ROI has a slot of the output, and every ROI byte read lies in the
  // ROI tensor.
  if (count > out.aligned[0] || SatMul(SlotBytes(out), count) > out.aligned_bytes ||
      RoiBytes(p, count, roi_feature.aligned[3]) > roi_view.size())
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);

  HostBuffer decorated_buffer, packed;
  QXRT_RETURN_IF_ERROR(HostMalloc(&decorated_buffer, count, sizeof(qxrt_decorated_roi_t)));
  auto* rois = static_cast<qxrt_decorated_roi_t*>(decorated_buffer.get());
  uint32_t level_counts[kMaxLevels] = {};
  // 32-bit records are copied from byte 16, 16 bytes each; bit 2 of float_flags selects float
  // corners over int x, y, w, h.
  if (p.roi_32bit) {
    QXRT_RETURN_IF_ERROR(HostMalloc(&packed, count, 16));
    memcpy(packed.get(), roi_view.data() + 16, 16 * uint64_t{count});
    if (p.float_flags & 2) {
      QXRT_RETURN_IF_ERROR(qxrtInternalMapFloatRoiForRoiAlign(
          rois, level_counts, static_cast<const float*>(packed.get()), count, &p, valid,
          out.ValidDimension()));
    } else {
      QXRT_RETURN_IF_ERROR(qxrtInternalMapIntRoiForRoiAlign(
          rois, level_counts, static_cast<const int32_t*>(packed.get()), count, &p, valid));
    }
  } else {
    QXRT_RETURN_IF_ERROR(HostMalloc(&packed, count, 8));
    // In row mode 2 the boxes are gathered from the start of rows 1..count into a dense array of
    // 8-byte boxes.
    if (p.row_mode == 2) {
      const uint64_t row = uint64_t{roi_feature.aligned[3]} * 2;
      for (uint32_t i = 0; i < count; ++i)
        memcpy(static_cast<uint8_t*>(packed.get()) + 8 * uint64_t{i},
               roi_view.data() + row * (i + 1), 8);
    } else {
      memcpy(packed.get(), roi_view.data() + 16, 8 * uint64_t{count});
    }
    QXRT_RETURN_IF_ERROR(qxrtInternalMapRoiForRoiAlign(
        rois, level_counts, static_cast<const int16_t*>(packed.get()), count, &p, valid, aligned));
  }

  const uint32_t march = qxrtInternalGetMarch();
  const bool generated =
      march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A || march == QXRT_MARCH_R31;
  // These refusals come after mapping, so the dynamic count is already set when they are returned.
  if (march == QXRT_MARCH_R31 && p.roi_32bit && p.refuse_32bit_r31)
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  // The Q5 generator reads corner boxes; 32-bit records hold x, y, w, h.
  if ((march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A) && p.roi_32bit)
    return QXRT_REPORT(qxrtErrorInvalidRoi);
  // Marches without generators pool every ROI on the host and return no funccalls; 32-bit records
  // are refused there.
  if (!generated) {
    if (p.roi_32bit) return QXRT_REPORT(qxrtErrorInvalidRoi);
    *funccall_count = 0;
    QXRT_RETURN_IF_ERROR(qxrtInternalRoiAlignCpu(ri_id, segment, rois, count, 1));
    return qxrtSuccess;
  }
  // Stream capacity in 8-byte elements per ROI; e.g. 100 ROIs on Q5A give 320000. It must stay
  // below 2^32 / 8 so that the byte size fits 32 bits.
  const uint64_t capacity = uint64_t{count} * (march == QXRT_MARCH_Q5A ? 3200 : 1600);
  if (capacity > UINT32_MAX / 8) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);

  uint64_t out_base = 0;
  uint32_t out_offset = 0;
  QXRT_RETURN_IF_ERROR(Place(&out_base, &out_offset, ri_id, out));
  // Slots of ROIs that produce nothing are zeroed once, whatever their level.
  for (uint32_t k = 0; k < count; ++k) {
    if (rois[k].state != QXRT_ROI_INVALID) continue;
    QXRT_RETURN_IF_ERROR(ZeroSlot(ri_id, out, rois[k].index));
    rois[k].state = QXRT_ROI_DONE;
  }

  HostBuffer array_buffer;
  QXRT_RETURN_IF_ERROR(HostMalloc(&array_buffer, p.levels, sizeof(qxrt_funccall_t)));
  auto* array = static_cast<qxrt_funccall_t*>(array_buffer.get());
  // The funccall array is queued to be freed at the next segment before the local buffer releases
  // it, so the records handed back stay valid until then.
  const qxrt_ri_mem_free_entry_t array_entry = {reinterpret_cast<uint64_t>(array), QXRT_RI_MEM_HOST,
                                                p.levels * uint32_t{sizeof(qxrt_funccall_t)}, 0};
  QXRT_RETURN_IF_ERROR(qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &array_entry));
  array_buffer.release();

  uint32_t filled = 0;
  bool cpu_needed = false;
  for (uint32_t level = 0; level < p.levels; ++level) {
    // Levels without counted ROIs get no funccall. A counted level whose ROIs were all rejected
    // still gets a stream with only a return.
    if (level_counts[level] == 0) continue;
    qxrt::hostops::InstStream stream;
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreateInOpuCpuMem(
        &stream.array, 8, static_cast<uint32_t>(capacity), 1, QXRT_POOL_NEAR));
    uint64_t estimate = 0;
    const enumqxrtError status =
        qxrt_internal_genRoialignInst(&stream.array, &estimate, level, segment, kInputRegister,
                                      kOutputRegister, rois, count, &p, ri_id, march);
    // A level with ROIs left for the CPU still freezes, queues and describes its stream; the host
    // pass follows after the loop.
    if (status == qxrtErrorInvalidRoi) {
      cpu_needed = true;
    } else if (status != qxrtSuccess) {
      return QXRT_REPORT(status);
    }
    void* frozen = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayFreezeToOpu(&frozen, &stream.array));
    // The frozen stream is queued with its full capacity in bytes, not just the elements used.
    QXRT_RETURN_IF_ERROR(QueueFrozenStream(ri_id, frozen, stream.array,
                                           stream.array.capacity * stream.array.element_size));
    uint64_t in_base = 0;
    uint32_t in_offset = 0;
    QXRT_RETURN_IF_ERROR(Place(&in_base, &in_offset, ri_id, levels[level]));
    // Records are packed from index 0, so `filled` can be smaller than the level count the array
    // was sized for.
    QXRT_RETURN_IF_ERROR(FillRecord(&array[filled], march, frozen, stream.array.count, estimate,
                                    out_base, in_base, ri_id));
    ++filled;
  }
  *funccalls = array;
  *funccall_count = filled;
  // The host pass runs with `all` 0, pooling only the ON_CPU ROIs; 32-bit records are refused even
  // though the funccalls were already handed back.
  if (cpu_needed) {
    if (p.roi_32bit) return QXRT_REPORT(qxrtErrorInvalidRoi);
    QXRT_RETURN_IF_ERROR(qxrtInternalRoiAlignCpu(ri_id, segment, rois, count, 0));
  }
  return qxrtSuccess;
}

}  // extern "C"
