// Multiply-add with shifts (type 2): out = ((C >> s2) + (A * B >> s1)) >> s3
// per output channel, with broadcasting and saturation to the output type.
#include <string.h>

#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"

namespace {

using qxrt::HostBuffer;
using qxrt::hostops::Feature;
using qxrt::hostops::SatMul;

// Shift amounts of one channel: v >> k for k >= 0 is (v << 0) >> (k mod 32),
// v << -k for k < 0 is (v << (-k mod 32)) >> 0; left shifts wrap, right
// shifts are arithmetic.
struct ChannelShifts {
  uint8_t left1, right1, left2, right2, right3;
};

// Each shift is split into a left and a right count, each masked to 0..31. For example, -3 gives
// left 3 and right 0, 35 gives left 0 and right 3, and -128 gives left 0 because 128 & 31 is 0.
// Only the right count of k3 is kept, since a negative s3 is rejected before any full pass runs.
inline ChannelShifts ShiftsOf(int8_t k1, int8_t k2, int8_t k3) {
  auto left = [](int8_t k) {
    return static_cast<uint8_t>(k < 0 ? static_cast<uint32_t>(-static_cast<int32_t>(k)) & 31u : 0u);
  };
  auto right = [](int8_t k) {
    return static_cast<uint8_t>(k < 0 ? 0u : static_cast<uint32_t>(k) & 31u);
  };
  return {left(k1), right(k1), left(k2), right(k2), right(k3)};
}

// The left shift is done on the unsigned value, so bits pushed past bit 31 are dropped instead of
// overflowing int32. For example, 0x40000000 with left 1 and right 0 gives INT32_MIN.
inline int32_t Shift(int32_t v, uint32_t left, uint32_t right) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << left) >> right;
}

// One row of `count` output channels; B and C advance by their channel step
// (0 when broadcast along c).
template <int kBStep, int kCStep>
void Row(const int32_t* a, const int32_t* b, const int32_t* c, const ChannelShifts* shifts,
         int32_t* out, uint32_t count) {
  // A is read per channel, because its channel count must equal out.c. A step of 0 makes every
  // channel reuse b[0] or c[0].
  for (uint32_t k = 0; k < count; ++k) {
    const ChannelShifts s = shifts[k];
    // The product is formed in uint32 and wraps modulo 2^32. For example, 65536 * 65536 gives 0
    // before the s1 shifts are applied.
    const uint32_t product = static_cast<uint32_t>(a[k]) * static_cast<uint32_t>(b[k * kBStep]);
    const int32_t p = Shift(static_cast<int32_t>(product), s.left1, s.right1);
    const int32_t q = Shift(c[k * kCStep], s.left2, s.right2);
    // The addition also wraps instead of saturating. Clamping to the output type happens later, in
    // Saturate.
    const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(q) + static_cast<uint32_t>(p));
    out[k] = sum >> s.right3;
  }
}

using RowFn = void (*)(const int32_t*, const int32_t*, const int32_t*, const ChannelShifts*,
                       int32_t*, uint32_t);

// Channels whose shifts are decoded at a time.
constexpr uint32_t kChannelBlock = 512;

// Each of n, h and w of x must be 1 or equal to out's. With channels_exact set, c must match
// exactly; this is used for A. For example, c = 1 against out.c = 8 passes for B and C but fails
// for A.
bool Broadcasts(const qxrt_dimension_t& x, const qxrt_dimension_t& out, bool channels_exact) {
  auto dim = [](uint32_t v, uint32_t o) { return v == 1 || v == o; };
  return dim(x.n, out.n) && dim(x.h, out.h) && dim(x.w, out.w) &&
         (channels_exact ? x.c == out.c : dim(x.c, out.c));
}

// Element offset of the start of operand x's row for output position
// (n, h, w).
inline uint64_t RowStart(const qxrt_dimension_t& x, uint64_t n, uint64_t h, uint64_t w) {
  // A dimension of size 1 always contributes index 0. For example, with x = {n 1, h 4, w 1, c 8}
  // at position (2, 3, 5), this gives bn 0, bh 3 and bw 0, so the offset is (0*4+3)*1*8 + 0 = 24.
  const uint64_t bn = x.n == 1 ? 0 : n, bh = x.h == 1 ? 0 : h, bw = x.w == 1 ? 0 : w;
  return (bn * x.h + bh) * x.w * x.c + bw * x.c;
}

// Values are clamped to [lo, hi] before narrowing. For example, 300 becomes 127 and -200 becomes
// -128 for int8.
template <typename T>
void Saturate(const int32_t* in, uint64_t count, T* out, int32_t lo, int32_t hi) {
  for (uint64_t k = 0; k < count; ++k)
    out[k] = static_cast<T>(in[k] < lo ? lo : in[k] > hi ? hi : in[k]);
}

}  // namespace

extern "C" {

// The result is laid out position by position, with out.c consecutive int32 values per (n, h, w).
// Shape checks happen first, then the s3 scan, then the blocked computation.
enumqxrtError qxrtCalculateMulAddWithShift(const int32_t* a, qxrt_dimension_t a_dims,
                                           const int32_t* b, qxrt_dimension_t b_dims,
                                           const int32_t* c, qxrt_dimension_t c_dims,
                                           const int8_t* s1, const int8_t* s2, const int8_t* s3,
                                           int32_t* result, qxrt_dimension_t out) {
  if (!Broadcasts(a_dims, out, true) || !Broadcasts(b_dims, out, false) ||
      !Broadcasts(c_dims, out, false)) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  const uint64_t positions = SatMul(SatMul(out.n, out.h), out.w);
  // An output with no elements returns success without touching result or reading any shift.
  if (positions == 0 || out.c == 0) return qxrtSuccess;
  static const RowFn kRows[2][2] = {{&Row<0, 0>, &Row<0, 1>}, {&Row<1, 0>, &Row<1, 1>}};
  // The first index selects on B's channel count and the second on C's. Index 0 means that operand
  // has a single channel and is broadcast.
  const RowFn row = kRows[b_dims.c == 1 ? 0 : 1][c_dims.c == 1 ? 0 : 1];
  // A negative final shift stops the computation where the first position
  // meets it: position (0, 0, 0)'s channels before it are written.
  ChannelShifts shifts[kChannelBlock];
  // For example, with out.c = 10 and s3[4] = -1, channels 0 to 3 of the first position are written
  // and then an error is returned.
  for (uint32_t k = 0; k < out.c; ++k) {
    if (s3[k] >= 0) continue;
    for (uint32_t first = 0; first < k; first += kChannelBlock) {
      const uint32_t count = k - first < kChannelBlock ? k - first : kChannelBlock;
      for (uint32_t j = 0; j < count; ++j)
        shifts[j] = ShiftsOf(s1[first + j], s2[first + j], s3[first + j]);
      // Row starts are taken at element 0, that is, at position (0, 0, 0) of every operand.
      row(a + first, b + (b_dims.c == 1 ? 0 : first), c + (c_dims.c == 1 ? 0 : first), shifts,
          result + first, count);
    }
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Channels go in blocks whose shifts are decoded once for all positions.
  for (uint32_t first = 0; first < out.c; first += kChannelBlock) {
    // For example, out.c = 1300 is processed in blocks of 512, 512 and 276 channels.
    const uint32_t count = out.c - first < kChannelBlock ? out.c - first : kChannelBlock;
    for (uint32_t k = 0; k < count; ++k)
      shifts[k] = ShiftsOf(s1[first + k], s2[first + k], s3[first + k]);
    const uint32_t b_first = b_dims.c == 1 ? 0 : first, c_first = c_dims.c == 1 ? 0 : first;
    // r begins at this block's first channel of position 0 and advances by out.c per position, so
    // each block fills one column strip of the result.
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

// The operands are converted to int32, int8 shifts are required, the int32 results are computed,
// then they are narrowed to the output type and written back.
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
  // With 6 inputs the map is {0,1,2,3,4,5}. With 5 inputs it becomes {0,0,1,2,3,4}, so input 0
  // serves as both A and B.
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
  // The buffer is zero-filled, so channels never reached by a stopped computation read as 0.
  QXRT_RETURN_IF_ERROR(HostCalloc(&result, count, 4));
  for (int k = 0; k < 3; ++k) {
    // qxrtCalculateMulAddWithShift reads s1, s2 and s3 at every channel below out.c, so each shift
    // input needs at least that many entries.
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
  // The input copies are released before the narrowed buffer is allocated.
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
      // An int32 output needs no clamping, so the values are copied as they are.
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
  // The narrowed values are handed to WriteBack together with the output's endianness flag.
  QXRT_RETURN_IF_ERROR(WriteBack(ri_id, out, saturated.get(), out.big_endian()));
  return qxrtSuccess;
}

}  // extern "C"
