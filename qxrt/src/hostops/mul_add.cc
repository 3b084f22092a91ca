// Multiply-add with shifts (type 2): out = ((C >> s2) + (A * B >> s1)) >> s3
// per output channel, with broadcasting and saturation to the output type.
#include <string.h>

#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "vrt/neon.h"

namespace {

using qxrt::HostBuffer;
using qxrt::hostops::Feature;
using qxrt::hostops::SatMul;

// Channels whose shifts are decoded at a time.
constexpr uint32_t kChannelBlock = 512;

// The shifts of a block of channels. A shift by k >= 0 is an arithmetic right
// shift by k mod 32, by k < 0 a left shift by -k mod 32 that wraps. Two forms:
//  * NEON shift-by-register counts for the lanes: `up` counts (>= 0) shift
//    the unsigned value left, `down` counts (<= 0) shift right arithmetically;
//  * one 64-bit factor per shift for single channels: 2^(32 - right) or
//    2^(32 + left). Bits 32 .. 63 of the sign-extended value times the factor
//    (modulo 2^64) are the shifted value: the product's top keeps the sign
//    for a right shift, and a left shift wraps into it. A multiply replaces
//    the shift by a variable count, which the host does slowly.
struct ShiftTable {
  int32_t up1[kChannelBlock], down1[kChannelBlock];
  int32_t up2[kChannelBlock], down2[kChannelBlock];
  int32_t down3[kChannelBlock];
  uint64_t factor1[kChannelBlock], factor2[kChannelBlock], factor3[kChannelBlock];

  void Decode(const int8_t* s1, const int8_t* s2, const int8_t* s3, uint32_t count) {
    auto amount = [](int8_t k) {
      return static_cast<int32_t>(static_cast<uint32_t>(k < 0 ? -static_cast<int32_t>(k) : k) &
                                  31u);
    };
    auto up = [&](int8_t k) { return k < 0 ? amount(k) : 0; };
    auto down = [&](int8_t k) { return k < 0 ? 0 : -amount(k); };
    auto factor = [&](int8_t k) { return uint64_t{1} << (32 + up(k) + down(k)); };
    for (uint32_t j = 0; j < count; ++j) {
      up1[j] = up(s1[j]);
      down1[j] = down(s1[j]);
      up2[j] = up(s2[j]);
      down2[j] = down(s2[j]);
      down3[j] = down(s3[j]);
      factor1[j] = factor(s1[j]);
      factor2[j] = factor(s2[j]);
      factor3[j] = factor(s3[j]);
    }
  }
};

inline int32_t Shift(uint32_t v, uint64_t factor) {
  const uint64_t wide = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(v)));
  return static_cast<int32_t>(static_cast<uint32_t>((wide * factor) >> 32));
}

// The low 32 bits of the four lane products. SIMDe multiplies unsigned
// lanes as signed ints, which overflows, so off ARM the products are taken
// widened to 64 bits and narrowed back: the same bits.
inline uint32x4_t MulLanes(uint32x4_t a, uint32x4_t b) {
#if defined(__aarch64__) || defined(__ARM_NEON)
  return vmulq_u32(a, b);
#else
  return vcombine_u32(vmovn_u64(vmull_u32(vget_low_u32(a), vget_low_u32(b))),
                      vmovn_u64(vmull_u32(vget_high_u32(a), vget_high_u32(b))));
#endif
}

// The arithmetic right shift of four lanes by their `down` counts, as a
// logical shift of the value with its sign folded away: ((x ^ s) >> r) ^ s,
// s the lane's sign mask. Only unsigned lanes are shifted by register.
inline uint32x4_t DownLanes(uint32x4_t x, const int32_t* down) {
  const uint32x4_t sign = vreinterpretq_u32_s32(vshrq_n_s32(vreinterpretq_s32_u32(x), 31));
  return veorq_u32(vshlq_u32(veorq_u32(x, sign), vld1q_s32(down)), sign);
}

inline uint32x4_t ShiftLanes(uint32x4_t v, const int32_t* up, const int32_t* down) {
  return DownLanes(vshlq_u32(v, vld1q_s32(up)), down);
}

// Channels [0, count / 4 * 4) of a row in NEON lanes, four at a time; B and
// C advance by their channel step (0 when broadcast along c).
template <int kBStep, int kCStep>
void LaneRow(const uint32_t* a, const uint32_t* b, const uint32_t* c, const ShiftTable& t,
             int32_t* out, uint32_t count) {
  const uint32x4_t b0 = vdupq_n_u32(b[0]), c0 = vdupq_n_u32(c[0]);
  for (uint32_t k = 0; k + 4 <= count; k += 4) {
    const uint32x4_t bv = kBStep ? vld1q_u32(b + k) : b0;
    const uint32x4_t cv = kCStep ? vld1q_u32(c + k) : c0;
    const uint32x4_t p = ShiftLanes(MulLanes(vld1q_u32(a + k), bv), t.up1 + k, t.down1 + k);
    const uint32x4_t q = ShiftLanes(cv, t.up2 + k, t.down2 + k);
    vst1q_s32(out + k, vreinterpretq_s32_u32(DownLanes(vaddq_u32(q, p), t.down3 + k)));
  }
}

// One row of `count` output channels, the first of them channel 0 of the
// shift table; B and C advance by their channel step (0 when broadcast along
// c). With kLanes four channels go at a time in NEON lanes, the rest one by
// one; products, shifts and sums wrap the same way in both.
template <bool kLanes, int kBStep, int kCStep>
void Row(const int32_t* a, const int32_t* b, const int32_t* c, const ShiftTable& t, int32_t* out,
         uint32_t count) {
  const uint32_t* ua = reinterpret_cast<const uint32_t*>(a);
  const uint32_t* ub = reinterpret_cast<const uint32_t*>(b);
  const uint32_t* uc = reinterpret_cast<const uint32_t*>(c);
  uint32_t k = 0;
  if (kLanes) {
    LaneRow<kBStep, kCStep>(ua, ub, uc, t, out, count);
    k = count / 4 * 4;
  }
  for (; k < count; ++k) {
    const int32_t p = Shift(ua[k] * ub[k * kBStep], t.factor1[k]);
    const int32_t q = Shift(uc[k * kCStep], t.factor2[k]);
    out[k] = Shift(static_cast<uint32_t>(q) + static_cast<uint32_t>(p), t.factor3[k]);
  }
}

using RowFn = void (*)(const int32_t*, const int32_t*, const int32_t*, const ShiftTable&, int32_t*,
                       uint32_t);

template <bool kLanes>
RowFn RowFor(bool b_per_channel, bool c_per_channel) {
  static const RowFn kRows[2][2] = {{&Row<kLanes, 0, 0>, &Row<kLanes, 0, 1>},
                                    {&Row<kLanes, 1, 0>, &Row<kLanes, 1, 1>}};
  return kRows[b_per_channel ? 1 : 0][c_per_channel ? 1 : 0];
}

bool Broadcasts(const qxrt_dimension_t& x, const qxrt_dimension_t& out, bool channels_exact) {
  auto dim = [](uint32_t v, uint32_t o) { return v == 1 || v == o; };
  return dim(x.n, out.n) && dim(x.h, out.h) && dim(x.w, out.w) &&
         (channels_exact ? x.c == out.c : dim(x.c, out.c));
}

// Element offset of the start of operand x's row for output position
// (n, h, w).
inline uint64_t RowStart(const qxrt_dimension_t& x, uint64_t n, uint64_t h, uint64_t w) {
  const uint64_t bn = x.n == 1 ? 0 : n, bh = x.h == 1 ? 0 : h, bw = x.w == 1 ? 0 : w;
  return (bn * x.h + bh) * x.w * x.c + bw * x.c;
}

template <typename T>
void Saturate(const int32_t* in, uint64_t count, T* out, int32_t lo, int32_t hi) {
  for (uint64_t k = 0; k < count; ++k)
    out[k] = static_cast<T>(in[k] < lo ? lo : in[k] > hi ? hi : in[k]);
}

}  // namespace

extern "C" {

enumqxrtError qxrtInternalCalculateMulAddWithShiftRows(const int32_t* a, qxrt_dimension_t a_dims,
                                                       const int32_t* b, qxrt_dimension_t b_dims,
                                                       const int32_t* c, qxrt_dimension_t c_dims,
                                                       const int8_t* s1, const int8_t* s2,
                                                       const int8_t* s3, int32_t* result,
                                                       qxrt_dimension_t out, int lanes) {
  if (!Broadcasts(a_dims, out, true) || !Broadcasts(b_dims, out, false) ||
      !Broadcasts(c_dims, out, false)) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  const uint64_t positions = SatMul(SatMul(out.n, out.h), out.w);
  if (positions == 0 || out.c == 0) return qxrtSuccess;
  const RowFn row = lanes ? RowFor<true>(b_dims.c != 1, c_dims.c != 1)
                          : RowFor<false>(b_dims.c != 1, c_dims.c != 1);
  // A negative final shift stops the computation where the first position
  // meets it: position (0, 0, 0)'s channels before it are written.
  ShiftTable shifts;
  for (uint32_t k = 0; k < out.c; ++k) {
    if (s3[k] >= 0) continue;
    for (uint32_t first = 0; first < k; first += kChannelBlock) {
      const uint32_t count = k - first < kChannelBlock ? k - first : kChannelBlock;
      shifts.Decode(s1 + first, s2 + first, s3 + first, count);
      row(a + first, b + (b_dims.c == 1 ? 0 : first), c + (c_dims.c == 1 ? 0 : first), shifts,
          result + first, count);
    }
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Channels go in blocks whose shifts are decoded once for all positions.
  for (uint32_t first = 0; first < out.c; first += kChannelBlock) {
    const uint32_t count = out.c - first < kChannelBlock ? out.c - first : kChannelBlock;
    shifts.Decode(s1 + first, s2 + first, s3 + first, count);
    const uint32_t b_first = b_dims.c == 1 ? 0 : first, c_first = c_dims.c == 1 ? 0 : first;
    int32_t* r = result + first;
    for (uint64_t n = 0; n < out.n; ++n) {
      for (uint64_t h = 0; h < out.h; ++h) {
        for (uint64_t w = 0; w < out.w; ++w, r += out.c) {
          row(a + RowStart(a_dims, n, h, w) + first, b + RowStart(b_dims, n, h, w) + b_first,
              c + RowStart(c_dims, n, h, w) + c_first, shifts, r, count);
        }
      }
    }
  }
  return qxrtSuccess;
}

// Four NEON lanes at a time where NEON is the machine's own. Elsewhere NEON's
// per-lane shift by register has no vector counterpart (SSE2 shifts every
// lane by one count), so SIMDe would shift lane by lane through memory,
// several times slower than the plain loop.
enumqxrtError qxrtCalculateMulAddWithShift(const int32_t* a, qxrt_dimension_t a_dims,
                                           const int32_t* b, qxrt_dimension_t b_dims,
                                           const int32_t* c, qxrt_dimension_t c_dims,
                                           const int8_t* s1, const int8_t* s2, const int8_t* s3,
                                           int32_t* result, qxrt_dimension_t out) {
#if defined(__aarch64__) || defined(__ARM_NEON)
  constexpr int kLanes = 1;
#else
  constexpr int kLanes = 0;
#endif
  return qxrtInternalCalculateMulAddWithShiftRows(a, a_dims, b, b_dims, c, c_dims, s1, s2, s3,
                                                  result, out, kLanes);
}

enumqxrtError RunCpuSegmentMulAddWithShift(uint32_t ri_id, const uint8_t* segment) {
  using namespace qxrt::hostops;
  const uint32_t inputs = InputCount(segment);
  if (inputs != 5 && inputs != 6) {
    QXRT_LOG_ERROR("mul_add_with_shift should have 6 or 5(for square) input, bug got %u instead.\n",
                   inputs);
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Operands A, B, C as int32, then the shifts s1, s2, s3 (int8, aligned).
  Feature operand[3];
  HostBuffer data[6];
  const uint32_t index[6] = {0, inputs - 5, inputs - 4, inputs - 3, inputs - 2, inputs - 1};
  for (int k = 0; k < 3; ++k) {
    QXRT_RETURN_IF_ERROR(GetInput(&operand[k], segment, index[k]));
    QXRT_RETURN_IF_ERROR(
        FetchConverted(&data[k], ri_id, operand[k].handle, QXRT_FEATURE_DATA_INT32));
  }
  Feature shift[3];
  for (int k = 0; k < 3; ++k) {
    QXRT_RETURN_IF_ERROR(GetInput(&shift[k], segment, index[3 + k]));
    if (shift[k].type != QXRT_ELEMENT_INT8) {
      const char* name = "";
      const char* type_name = "";
      qxrtGetFeatureName(&name, shift[k].handle);
      qxrtGetElementTypeName(&type_name, shift[k].type);
      QXRT_LOG_ERROR("shift feature [%s] should be int8, not %s\n", name, type_name);
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
    QXRT_RETURN_IF_ERROR(
        FetchConverted(&data[3 + k], ri_id, shift[k].handle, QXRT_FEATURE_DATA_NATIVE_ALIGNED));
  }
  if (OutputCount(segment) != 1) {
    QXRT_LOG_ERROR("mul_add_with_shift should have 1 output, but got %u instead.\n",
                   OutputCount(segment));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  Feature out;
  QXRT_RETURN_IF_ERROR(GetOutput(&out, segment, 0));
  const qxrt_dimension_t out_dims = out.ValidDimension();
  const uint64_t count = out.ValidCount();
  HostBuffer result;
  QXRT_RETURN_IF_ERROR(HostCalloc(&result, count, 4));
  for (int k = 0; k < 3; ++k) {
    if (shift[k].AlignedCount() < out_dims.c) {
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
  }
  QXRT_RETURN_IF_ERROR(qxrtCalculateMulAddWithShift(
      static_cast<const int32_t*>(data[0].get()), operand[0].ValidDimension(),
      static_cast<const int32_t*>(data[1].get()), operand[1].ValidDimension(),
      static_cast<const int32_t*>(data[2].get()), operand[2].ValidDimension(),
      static_cast<const int8_t*>(data[3].get()), static_cast<const int8_t*>(data[4].get()),
      static_cast<const int8_t*>(data[5].get()), static_cast<int32_t*>(result.get()), out_dims));
  for (HostBuffer& buffer : data) buffer.reset(nullptr);

  const int32_t* values = static_cast<const int32_t*>(result.get());
  HostBuffer saturated;
  switch (out.type) {
    case QXRT_ELEMENT_INT8:
      QXRT_RETURN_IF_ERROR(HostMalloc(&saturated, count, 1));
      Saturate(values, count, static_cast<int8_t*>(saturated.get()), INT8_MIN, INT8_MAX);
      break;
    case QXRT_ELEMENT_INT16:
      QXRT_RETURN_IF_ERROR(HostMalloc(&saturated, count, 2));
      Saturate(values, count, static_cast<int16_t*>(saturated.get()), INT16_MIN, INT16_MAX);
      break;
    case QXRT_ELEMENT_INT32:
      QXRT_RETURN_IF_ERROR(HostMalloc(&saturated, count, 4));
      memcpy(saturated.get(), values, count * 4);
      break;
    default: {
      const char* type_name = "";
      qxrtGetElementTypeName(&type_name, out.type);
      QXRT_LOG_ERROR("invalid element type %s\n", type_name);
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
  }
  result.reset(nullptr);
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, saturated.get(), out.big_endian()));
  return qxrtSuccess;
}

}  // extern "C"
