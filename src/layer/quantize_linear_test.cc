// QuantizeLinear and DequantizeLinear.
#include "layer/quantize_linear.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "layer/dequantize_linear.h"
#include "op_bench/op_bench.h"
#include "support/capture.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Builds a layer and initialises it with "num_inputs" and "axis". The axis defaults to 1, which is
// also the layer's own default.
std::unique_ptr<VantrelLayer> Make(const char* type, int inputs, int axis = 1) {
  return CreateInitOp(type, Attrs().Int("num_inputs", inputs).Int("axis", axis));
}

// Takes the tensors by value so that they outlive the call, then hands Forward pointers to them
// and the single output y. Forward returns 0 on success and -1 on a refusal.
int RunOne(VantrelLayer& op, std::vector<NDArray> inputs, NDArray* y) {
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  return Forward(op, in, {y});
}

// Worked cases. "zero point": 1 / 0.5 + 128 = 130. "scale 0": 2 / 0 is +inf and saturates to 127
// (255 for uint8), -2 / 0 is -inf and saturates to -128 (0 for uint8), and 0 / 0 is NaN, which
// stores 0. "large": 8388609 is past 2^23, so it is not rounded and saturates to 127.
TEST(QuantizeLinearTest, RoundingAndSaturation) {
  struct Case {
    const char* name;
    std::vector<float> x;
    float scale;
    TypeFlag y_type;
    // This field also picks two or three inputs at the Make call below.
    int zero_point;  // -1: none
    std::vector<int> want;
  };
  const float nan = NAN;
  const std::vector<Case> cases = {
      {"ties to even", {0.5f, 1.5f, 2.5f, -2.5f}, 1.0f, kInt8, -1, {0, 2, 2, -2}},
      {"uint8 clamps", {-3.0f, 300.0f}, 1.0f, kUint8, -1, {0, 255}},
      {"int8 clamps", {300.0f, -300.0f}, 1.0f, kInt8, -1, {127, -128}},
      {"zero point", {1.0f}, 0.5f, kUint8, 128, {130}},
      {"scale 0 int8", {2.0f, -2.0f, 0.0f}, 0.0f, kInt8, -1, {127, -128, 0}},
      {"scale 0 uint8", {2.0f, -2.0f, 0.0f}, 0.0f, kUint8, -1, {255, 0, 0}},
      {"NaN", {nan, nan}, 1.0f, kInt8, -1, {0, 0}},
      {"NaN uint8", {nan}, 1.0f, kUint8, -1, {0}},
      {"large", {3e38f, -3e38f, 8388609.0f}, 1.0f, kInt8, -1, {127, -128, 127}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t n = static_cast<uint32_t>(c.x.size());
    auto op = Make("QuantizeLinear", c.zero_point < 0 ? 2 : 3);
    // The scale has rank 0, so its single value covers every element, whatever the axis.
    std::vector<NDArray> in = {MakeTensor<float>({n}, c.x), MakeTensor<float>({}, {c.scale})};
    if (c.zero_point >= 0) {
      // The zero point's type must equal y's type, otherwise Forward refuses the call.
      in.push_back(c.y_type == kUint8 ? MakeTensor<uint8_t>({}, {uint8_t(c.zero_point)})
                                      : MakeTensor<int8_t>({}, {int8_t(c.zero_point)}));
    }
    // y must have x's shape; the shape check compares them exactly.
    NDArray y = MakeFilled({n}, c.y_type);
    ASSERT_EQ(RunOne(*op, in, &y), 0);
    std::vector<int> got;
    // Both code types are widened to int so that one expected list serves int8 and uint8.
    if (c.y_type == kUint8) {
      for (uint8_t v : Values<uint8_t>(y)) got.push_back(v);
    } else {
      for (int8_t v : Values<int8_t>(y)) got.push_back(v);
    }
    EXPECT_EQ(got, c.want);
  }
}

// With axis -2 on rank 3, the split is outer 2, length 3, inner 4. Runs of 4 are shorter than
// sixteen lanes, so only the element-by-element path runs here. Example i = 5: x = -45, k = 1,
// giving -45 / 2 - 2 = -24.5, which rounds to even as -24.
TEST(QuantizeLinearTest, Int32InputAndPerAxisScale) {
  // x [2, 3, 4] along axis -2: element (o, k, j) uses scale[k], zero point[k].
  std::vector<int32_t> xv(24);
  // x runs from -80 (i = 0) to 81 (i = 23) in steps of 7.
  for (int i = 0; i < 24; ++i) xv[i] = i * 7 - 80;
  const std::vector<float> scales = {0.5f, 2.0f, 4.0f};
  const std::vector<int8_t> zps = {1, -2, 3};
  auto op = Make("QuantizeLinear", 3, -2);
  NDArray y = MakeFilled({2, 3, 4}, kInt8);
  ASSERT_EQ(RunOne(*op,
                   {MakeTensor<int32_t>({2, 3, 4}, xv), MakeTensor<float>({3}, scales),
                    MakeTensor<int8_t>({3}, zps)},
                   &y),
            0);
  std::vector<int8_t> want;
  for (int i = 0; i < 24; ++i) {
    const int k = (i / 4) % 3;
    // nearbyint under the default rounding mode breaks ties to even, as the kernel does.
    const float v = std::nearbyint(static_cast<float>(xv[i]) / scales[k] + zps[k]);
    want.push_back(static_cast<int8_t>(std::max(-128.0f, std::min(127.0f, v))));
  }
  EXPECT_TRUE(BytesEqual(y, std::vector<uint8_t>(want.begin(), want.end())));
}

// The same layer object serves int8, uint8 and int32 inputs in turn. Example: (-128 - 127) * 0.5 =
// -127.5.
TEST(DequantizeLinearTest, ElementRules) {
  NDArray y = MakeFilled({1}, kFloat32);
  auto three = Make("DequantizeLinear", 3);
  ASSERT_EQ(RunOne(*three,
                   {MakeTensor<int8_t>({1}, {-128}), MakeTensor<float>({}, {0.5f}),
                    MakeTensor<int8_t>({}, {127})},
                   &y),
            0);
  EXPECT_TRUE(BitsEqual<float>(y, {-127.5f}));
  // The scale of shape {1} holds one value, so it applies to every element, as a rank-0 scale
  // does.
  ASSERT_EQ(RunOne(*three,
                   {MakeTensor<uint8_t>({1}, {255}), MakeTensor<float>({1}, {2.0f}),
                    MakeTensor<uint8_t>({1}, {0})},
                   &y),
            0);
  EXPECT_TRUE(BitsEqual<float>(y, {510.0f}));
  // int32: the zero point passes the checks and is not used.
  NDArray y2 = MakeFilled({2}, kFloat32);
  // 16777217 is not a float. It converts to 16777216 before the scale applies, giving 4194304. The
  // zero point of 1000 does not enter the result.
  ASSERT_EQ(RunOne(*three,
                   {MakeTensor<int32_t>({2}, {16777217, -3}), MakeTensor<float>({}, {0.25f}),
                    MakeTensor<int32_t>({}, {1000})},
                   &y2),
            0);
  EXPECT_TRUE(BitsEqual<float>(y2, {16777216.0f * 0.25f, -0.75f}));
}

// Runs of every length around the sixteen-lane blocks, so that blocks and
// the element-by-element rest both meet every kind of value.
const uint32_t kRunLengths[] = {1, 3, 15, 16, 17, 31, 32, 45, 100};

// memcpy reinterprets the bits without breaking aliasing rules.
float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// Float inputs: the values where rounding and saturation turn (halves, the
// code bounds and their neighbours, 2^22 and 2^23, the extremes, NaN,
// infinities, subnormals) mixed with uniform values and arbitrary bit
// patterns.
std::vector<float> FloatInputs(uint32_t n, std::mt19937* rng) {
  const float specials[] = {NAN, -NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.5f, -0.5f, 1.5f,
                            2.5f, -2.5f, 126.5f, 127.5f, 128.5f, -127.5f, -128.5f, -129.5f,
                            254.5f, 255.5f, 256.5f, 4194303.5f, -4194303.5f, 4194304.0f,
                            -5000000.5f, 8388607.5f, -8388607.5f, 8388609.0f, -8388609.0f,
                            FLT_MAX, -FLT_MAX, FLT_MIN, -1e-45f, FromBits(0x7FA00001u)};
  std::vector<float> v(n);
  for (float& e : v) {
    // Four sources with equal odds. Case 1 gives multiples of 0.5 in [-350, 350], which hit exact
    // ties. Case 3 gives any bit pattern, including NaNs, infinities and subnormals.
    switch ((*rng)() % 4) {
      case 0:
        e = specials[(*rng)() % (sizeof(specials) / sizeof(specials[0]))];
        break;
      case 1:
        e = static_cast<float>(static_cast<int>((*rng)() % 1401) - 700) * 0.5f;
        break;
      case 2:
        e = std::uniform_real_distribution<float>(-400.0f, 400.0f)(*rng);
        break;
      default:
        e = FromBits((*rng)());
    }
  }
  return v;
}

// Includes 16777217 and its negative, which lose precision when turned into float, and the int32
// extremes.
std::vector<int32_t> Int32Inputs(uint32_t n, std::mt19937* rng) {
  const int32_t specials[] = {0, 1, -1, 255, 256, -128, -129, 16777217, -16777217, INT32_MAX,
                              INT32_MIN};
  std::vector<int32_t> v(n);
  for (int32_t& e : v) {
    // Three sources: a special value, an integer in [-600, 600], or any 32-bit value.
    const uint32_t pick = (*rng)() % 3;
    e = pick == 0   ? specials[(*rng)() % (sizeof(specials) / sizeof(specials[0]))]
        : pick == 1 ? static_cast<int32_t>((*rng)() % 1201) - 600
                    : static_cast<int32_t>((*rng)());
  }
  return v;
}

// Truncates random 32-bit words to T, so every code is drawn.
template <typename T>
std::vector<T> CodeInputs(uint32_t n, std::mt19937* rng) {
  std::vector<T> v(n);
  for (T& e : v) e = static_cast<T>((*rng)());
  return v;
}

// These overloads are chosen by a dummy value of the element type, so a template can call
// Inputs(n, rng, X{}) for any x type.
std::vector<float> Inputs(uint32_t n, std::mt19937* rng, float) { return FloatInputs(n, rng); }
std::vector<int32_t> Inputs(uint32_t n, std::mt19937* rng, int32_t) { return Int32Inputs(n, rng); }
std::vector<int8_t> Inputs(uint32_t n, std::mt19937* rng, int8_t) {
  return CodeInputs<int8_t>(n, rng);
}
std::vector<uint8_t> Inputs(uint32_t n, std::mt19937* rng, uint8_t) {
  return CodeInputs<uint8_t>(n, rng);
}

// The quantisation of one element as the rule reads: division and addition
// in float32, v - remainder(v, 1) for finite v, then the clamps; NaN is 0.
template <typename Y>
Y QuantizedCode(float x, float s, float z) {
  float v = x / s + z;
  // The test excludes infinities and NaN, which pass unrounded. remainder rounds its quotient to
  // even: for 2.5 it gives 0.5, so v becomes 2; for 3.5 it gives -0.5, so v becomes 4.
  if (std::fabs(v) <= FLT_MAX) v = v - std::remainder(v, 1.0f);
  // Infinities are not caught here; they reach the clamps below and saturate.
  if (std::isnan(v)) return 0;
  const float lo = std::numeric_limits<Y>::min(), hi = std::numeric_limits<Y>::max();
  return static_cast<Y>(v < lo ? lo : v > hi ? hi : v);
}

// Scales per channel: plain, zero and signed zero, negative, infinite, NaN,
// subnormal and huge.
const std::vector<std::vector<float>> kChannelScales = {
    {1.0f, 0.5f, 1.0f / 3.0f}, {0.0f, -1.0f, 2.0f}, {INFINITY, NAN, 1e-3f},
    {-0.0f, 3e-39f, 1e30f},    {-7.25f, 1e-40f, -INFINITY}};

// One call: x [2, 3, n] along axis 1 (runs of n), or x [6n] under the first
// channel's scale alone (one run), with or without zero points.
struct Layout {
  // Points into kChannelScales; only the first Channels() values are used.
  const std::vector<float>* scales;
  uint32_t n;
  bool with_zp, per_axis;

  // Either 2 * 3 * n or a flat 6n, so both layouts hold the same values.
  uint32_t Count() const { return 6 * n; }
  uint32_t Channels() const { return per_axis ? 3 : 1; }
  // In [2, 3, n], element i = (o * 3 + k) * n + j, so k = (i / n) % 3. Example n = 4, i = 17: 17 /
  // 4 = 4, and 4 % 3 = 1.
  uint32_t Channel(uint32_t i) const { return per_axis ? (i / n) % 3 : 0; }

  // y of `type` from x and the zero points (the first Channels() used).
  template <typename X, typename Z>
  NDArray Run(const char* op_type, const std::vector<X>& x, const std::vector<Z>& zps,
              TypeFlag y_type) const {
    const TShape shape = per_axis ? TShape{2, 3, n} : TShape{Count()};
    const uint32_t c = Channels();
    // With a single channel the scale has shape {1}: a one-value scale that applies everywhere.
    std::vector<NDArray> in = {MakeTensor<X>(shape, x),
                               MakeTensor<float>({c}, {scales->begin(), scales->begin() + c})};
    if (with_zp) in.push_back(MakeTensor<Z>({c}, {zps.begin(), zps.begin() + c}));
    NDArray y = MakeFilled(shape, y_type);
    // The axis is fixed at 1. In the flat layout the one-value scale makes the axis irrelevant.
    auto op = Make(op_type, with_zp ? 3 : 2, 1);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_EQ(RunOne(*op, in, &y), 0);
    return y;
  }
};

// 5 scale sets × 9 run lengths × zero point on/off × per-axis on/off gives 180 calls.
template <typename F>
void ForEveryLayout(F check) {
  for (const std::vector<float>& scales : kChannelScales) {
    for (uint32_t n : kRunLengths) {
      for (bool with_zp : {false, true}) {
        for (bool per_axis : {true, false}) {
          SCOPED_TRACE(::testing::Message() << "n " << n << " scale " << scales[0] << " zp "
                                            << with_zp << " per axis " << per_axis);
          check(Layout{&scales, n, with_zp, per_axis});
          // The ASSERT in a check only leaves the lambda. This test stops the loops at the first
          // mismatch so that one fault does not flood the log.
          if (::testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// Zero points min, 3 and max, in channel order. The flat layout only uses min.
template <typename T>
std::vector<T> ExtremesAndThree() {
  return {std::numeric_limits<T>::min(), T{3}, std::numeric_limits<T>::max()};
}

template <typename X, typename Y>
void ExpectQuantizedLikeTheRule() {
  SCOPED_TRACE(::testing::Message() << "x " << sizeof(X) << " bytes, y signed "
                                    << std::is_signed<Y>::value);
  // A fixed seed keeps runs reproducible. Float and int32 inputs of the same y type share a seed
  // but draw through different generators.
  std::mt19937 rng(sizeof(X) * 2 + std::is_signed<Y>::value);
  const std::vector<Y> zps = ExtremesAndThree<Y>();
  ForEveryLayout([&](const Layout& l) {
    // The generator carries on across layouts, so each call sees fresh inputs.
    const std::vector<X> x = Inputs(l.Count(), &rng, X{});
    const std::vector<Y> got = Values<Y>(l.Run("QuantizeLinear", x, zps, ElementCode<Y>::value));
    for (uint32_t i = 0; i < l.Count(); ++i) {
      const uint32_t k = l.Channel(i);
      const float z = l.with_zp ? static_cast<float>(zps[k]) : 0.0f;
      // x goes through float first, as in the kernel, so large int32 values lose the same bits in
      // both.
      const Y want = QuantizedCode<Y>(static_cast<float>(x[i]), (*l.scales)[k], z);
      // Widened to int so that codes print as numbers rather than characters.
      ASSERT_EQ(int{got[i]}, int{want}) << "element " << i << " x " << static_cast<double>(x[i]);
    }
  });
}

// Every pairing of x type (float32, int32) and code type (int8, uint8).
TEST(QuantizeLinearTest, EveryRunLengthMatchesTheElementRule) {
  ExpectQuantizedLikeTheRule<float, int8_t>();
  ExpectQuantizedLikeTheRule<float, uint8_t>();
  ExpectQuantizedLikeTheRule<int32_t, int8_t>();
  ExpectQuantizedLikeTheRule<int32_t, uint8_t>();
}

// float(x - z) * s bit for bit (int32 x: float(x) * s, the zero point
// unused); any NaN matches any NaN.
template <typename X>
void ExpectDequantizedLikeTheRule() {
  SCOPED_TRACE(::testing::Message() << "x " << sizeof(X) << " bytes, signed "
                                    << std::is_signed<X>::value);
  // Seeds 3, 2 and 9 for int8, uint8 and int32.
  std::mt19937 rng(sizeof(X) * 2 + std::is_signed<X>::value);
  const std::vector<X> zps = ExtremesAndThree<X>();
  ForEveryLayout([&](const Layout& l) {
    const std::vector<X> x = Inputs(l.Count(), &rng, X{});
    const std::vector<float> got = Values<float>(l.Run("DequantizeLinear", x, zps, kFloat32));
    for (uint32_t i = 0; i < l.Count(); ++i) {
      const uint32_t k = l.Channel(i);
      // The zero point only counts for one-byte codes; int32 x dequantises without it.
      const int32_t z = l.with_zp && sizeof(X) == 1 ? int32_t{zps[k]} : 0;
      const float want = static_cast<float>(int32_t{x[i]} - z) * (*l.scales)[k];
      // memcmp tells -0.0 from 0.0. NaN payloads may differ, so any NaN matches any NaN.
      const bool same = std::memcmp(&got[i], &want, sizeof(float)) == 0 ||
                        (std::isnan(got[i]) && std::isnan(want));
      ASSERT_TRUE(same) << "element " << i << " x " << int64_t{x[i]} << " got " << got[i]
                        << " want " << want;
    }
  });
}

TEST(DequantizeLinearTest, EveryRunLengthMatchesTheElementRule) {
  ExpectDequantizedLikeTheRule<int8_t>();
  ExpectDequantizedLikeTheRule<uint8_t>();
  ExpectDequantizedLikeTheRule<int32_t>();
}

// Axis 9 is outside rank 2, but a one-value scale never reads the axis, so no record appears.
// Codes: 0.5, 1, 1.5, 2 round to 0, 1, 2, 2.
TEST(QuantizeLinearTest, OneValueScaleIgnoresTheAxis) {
  for (const TShape& s : {TShape{}, TShape{1}}) {
    auto op = Make("QuantizeLinear", 2, 9);
    NDArray y = MakeFilled({2, 2}, kInt8);
    LogRecorder log;
    ASSERT_EQ(
        RunOne(*op, {MakeTensor<float>({2, 2}, {1, 2, 3, 4}), MakeTensor<float>(s, {2.0f})}, &y),
        0);
    EXPECT_TRUE(log.Empty());
    EXPECT_TRUE(BitsEqual<int8_t>(y, {0, 1, 2, 2}));
  }
}

// Each refusal returns -1, writes exactly the listed records in order, and leaves y's bytes as
// they were.
TEST(QuantizeLinearTest, RefusalsLeaveYUntouched) {
  NDArray xf = MakeTensor<float>({2, 3, 4}, std::vector<float>(24, 1.0f));
  NDArray xu8 = MakeFilled({2, 3, 4}, kUint8, 1);
  NDArray s1 = MakeTensor<float>({}, {1.0f}), s3 = MakeTensor<float>({3}, {1, 1, 1});
  NDArray s4 = MakeTensor<float>({4}, {1, 1, 1, 1});
  NDArray s2d = MakeTensor<float>({1, 1}, {1.0f}), s_int = MakeTensor<int32_t>({}, {1});
  NDArray zp_u8 = MakeTensor<uint8_t>({}, {0}), zp_i8_3 = MakeTensor<int8_t>({3}, {0, 0, 0});
  NDArray zp_i8 = MakeTensor<int8_t>({}, {0});
  struct Case {
    const char* type;
    int axis;
    std::vector<NDArray*> inputs;
    TShape y;
    TypeFlag y_type;
    std::vector<Record> records;
  };
  // These build the "<type> operator" record expected for each message.
  auto q = [](const std::string& m) { return OpError("QuantizeLinear", m); };
  auto d = [](const std::string& m) { return OpError("DequantizeLinear", m); };
  // Forward checks in this order: input count, output count, types and shapes, zero-point type,
  // zero-point shape, axis, scale extent. So the case with axis -2, a 4-value scale and a 3-value
  // zero point reports the zero-point shape, not the extent.
  const std::vector<Case> cases = {
      {"QuantizeLinear", 1, {&xf}, {2, 3, 4}, kInt8, {q("bottom_blobs size is equal to 2 or 3.")}},
      {"QuantizeLinear",
       1,
       {&xf, &s1, &zp_i8, &zp_i8},
       {2, 3, 4},
       kInt8,
       {q("bottom_blobs size is equal to 2 or 3.")}},
      {"QuantizeLinear",
       1,
       {&xu8, &s1},
       {2, 3, 4},
       kInt8,
       {q("x dtype only supprt float and int32.")}},
      {"QuantizeLinear",
       1,
       {&xf, &s1},
       {2, 3, 4},
       kFloat32,
       {q("y dtype only supprt int8 and uint8.")}},
      {"QuantizeLinear", 1, {&xf, &s1}, {2, 4, 3}, kInt8, {q("x size is not equal to y shape.")}},
      {"QuantizeLinear", 1, {&xf, &s_int}, {2, 3, 4}, kInt8, {q("scale dtype only supprt float.")}},
      {"QuantizeLinear",
       1,
       {&xf, &s2d},
       {2, 3, 4},
       kInt8,
       {q("scale should be scalar or 1\u2014D tensor.")}},
      {"QuantizeLinear",
       1,
       {&xf, &s1, &zp_u8},
       {2, 3, 4},
       kInt8,
       {q("zero_point dtyep is not equal to y dtype.")}},
      {"QuantizeLinear",
       1,
       {&xf, &s3, &zp_i8},
       {2, 3, 4},
       kInt8,
       {q("scale shape is not equal to zero_point.")}},
      {"QuantizeLinear",
       3,
       {&xf, &s3},
       {2, 3, 4},
       kInt8,
       {Untagged(rtc::LS_ERROR, "axis 3 out of range for 3"), q("The range of axis is [0, r]")}},
      {"QuantizeLinear",
       -2,
       {&xf, &s4, &zp_i8_3},
       {2, 3, 4},
       kInt8,
       {q("scale shape is not equal to zero_point.")}},
      {"QuantizeLinear",
       -2,
       {&xf, &s4},
       {2, 3, 4},
       kInt8,
       {q("scale must be 1D tensor with size broadcast_dim")}},
      {"DequantizeLinear",
       1,
       {&xu8},
       {2, 3, 4},
       kFloat32,
       {d("bottom_blobs size is equal to 2 or 3.")}},
      {"DequantizeLinear",
       1,
       {&xf, &s1},
       {2, 3, 4},
       kFloat32,
       {d("x dtype only supprt int8, uint8 and int32.")}},
      {"DequantizeLinear", 1, {&xu8, &s1}, {2, 3, 4}, kInt8, {d("y dtype only supprt float.")}},
      {"DequantizeLinear",
       1,
       {&xu8, &s1},
       {2, 3},
       kFloat32,
       {d("x shape is not equal to y shape.")}},
      {"DequantizeLinear",
       1,
       {&xu8, &s1, &zp_i8},
       {2, 3, 4},
       kFloat32,
       {d("zero_point dtyep is not equal to x dtype.")}},
      {"DequantizeLinear",
       1,
       {&xu8, &s_int},
       {2, 3, 4},
       kFloat32,
       {d("scale dtype only supprt float.")}},
      {"DequantizeLinear",
       1,
       {&xu8, &s2d},
       {2, 3, 4},
       kFloat32,
       {d("scale should be scalar or 1\u2014D tensor.")}},
      {"DequantizeLinear",
       1,
       {&xu8, &s3, &zp_u8},
       {2, 3, 4},
       kFloat32,
       {d("scale shape is not equal to zero_point.")}},
      {"DequantizeLinear",
       3,
       {&xu8, &s3},
       {2, 3, 4},
       kFloat32,
       {Untagged(rtc::LS_ERROR, "axis 3 out of range for 3"), d("The range of axis is [0, r]")}},
      {"DequantizeLinear",
       -2,
       {&xu8, &s4},
       {2, 3, 4},
       kFloat32,
       {d("scale must be 1D tensor with size broadcast_dim")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.type << " " << c.records.back());
    // Every layer is made with num_inputs 2. Forward checks inputs.size() itself rather than the
    // attribute, so four inputs are refused anyway.
    auto op = Make(c.type, 2, c.axis);
    NDArray y = MakeFilled(c.y, c.y_type);
    const std::vector<uint8_t> before = Bytes(y);
    LogRecorder log;
    std::vector<NDArray*> outputs = {&y};
    // Forward is called directly because the cases already hold pointers.
    EXPECT_EQ(op->Forward(c.inputs, outputs), -1);
    EXPECT_TRUE(log.InOrder(c.records));
    EXPECT_EQ(log.Records().size(), c.records.size());
    EXPECT_TRUE(BytesEqual(y, before));
  }
  NDArray y = MakeFilled({2, 3, 4}, kInt8);
  NDArray yf = MakeFilled({2, 3, 4}, kFloat32);
  const std::vector<uint8_t> before = Bytes(y), before_f = Bytes(yf);
  LogRecorder log;
  // No output and two outputs are both refused at the output-count check, before any type check.
  EXPECT_EQ(Forward(*Make("QuantizeLinear", 2), {&xf, &s1}, {}), -1);
  EXPECT_TRUE(log.Only(q("top_blobs size is equal to 1")));
  log.Clear();
  EXPECT_EQ(Forward(*Make("DequantizeLinear", 2), {&xu8, &s1}, {&yf, &yf}), -1);
  EXPECT_TRUE(log.Only(d("top_blobs size is equal to 1")));
  log.Clear();
  EXPECT_EQ(Forward(*Make("QuantizeLinear", 2), {&xf, &s1}, {&y, &y}), -1);
  EXPECT_TRUE(log.Only(q("top_blobs size is equal to 1")));
  EXPECT_TRUE(BytesEqual(y, before));
  EXPECT_TRUE(BytesEqual(yf, before_f));
}

// With the debug severity set to none, refusals still return -1 but print nothing to stderr.
TEST(QuantizeLinearTest, RefusalsAboveTheErrorThresholdWriteNoRecord) {
  NDArray xf = MakeTensor<float>({2, 3}, std::vector<float>(6, 1.0f));
  NDArray xu8 = MakeFilled({2, 3}, kUint8, 1);
  NDArray s1 = MakeTensor<float>({}, {1.0f}), s4 = MakeTensor<float>({4}, {1, 1, 1, 1});
  NDArray y = MakeFilled({2, 3}, kInt8), yf = MakeFilled({2, 3}, kFloat32);
  const std::vector<uint8_t> before = Bytes(y), before_f = Bytes(yf);
  // The severity is saved and restored afterwards, so later tests log as before.
  const auto saved = static_cast<rtc::LoggingSeverity>(rtc::LogMessage::dbg_sev_.load());
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const std::string err = vrt_testing::CaptureStderr([&] {
    // In order: a float32 y for QuantizeLinear; axis 7 on rank 2 with four scales; four scales
    // against an extent of 3; one input.
    EXPECT_EQ(Forward(*Make("QuantizeLinear", 2), {&xf, &s1}, {&yf}), -1);
    EXPECT_EQ(Forward(*Make("QuantizeLinear", 2, 7), {&xf, &s4}, {&y}), -1);
    EXPECT_EQ(Forward(*Make("DequantizeLinear", 2), {&xu8, &s4}, {&yf}), -1);
    EXPECT_EQ(Forward(*Make("DequantizeLinear", 2), {&xu8}, {&yf}), -1);
  });
  rtc::LogMessage::LogToDebug(saved);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(BytesEqual(y, before));
  EXPECT_TRUE(BytesEqual(yf, before_f));
}

// An input without elements converts nothing, however its other extents
// multiply (here beyond 64 bits).
TEST(QuantizeLinearTest, EmptyInputWithHugeExtentsConvertsNothing) {
  // The first three extents multiply to 2^93, but the last extent is 0. The one-value scale keeps
  // the split whole, and Forward returns 0 before reading any storage.
  const TShape shape{0x80000000u, 0x80000000u, 0x80000000u, 0};
  for (int inputs : {2, 3}) {
    auto op = Make("QuantizeLinear", inputs);
    std::vector<NDArray> in = {MakeFilled(shape, kFloat32), MakeTensor<float>({}, {0.5f})};
    if (inputs == 3) in.push_back(MakeTensor<int8_t>({}, {3}));
    NDArray y = MakeFilled(shape, kInt8);
    LogRecorder log;
    EXPECT_EQ(RunOne(*op, in, &y), 0);
    EXPECT_TRUE(log.Empty());
  }
}

// A missing "num_inputs" and a float "axis" each fail with a tagged record. Both layers then
// initialise successfully, the axis taking its default.
TEST(QuantizeLinearTest, InitReaders) {
  auto op = CreateOp("QuantizeLinear");
  LogRecorder log;
  EXPECT_EQ(op->Init(Attrs().Int("axis", 0).Map()), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:QuantizeLinear invalid attr key num_inputs")));
  log.Clear();
  auto de = CreateOp("DequantizeLinear");
  EXPECT_EQ(de->Init(Attrs().Int("num_inputs", 3).Float("axis", 1.0f).Map()), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:DequantizeLinear invalid attr DType")));
  ASSERT_EQ(de->Init(Attrs().Int("num_inputs", 3).Map()), 0);
  EXPECT_EQ(de->GetInputCount(), 3);
  EXPECT_EQ(de->GetType(), "DequantizeLinear");
  ASSERT_EQ(op->Init(Attrs().Int("num_inputs", 2).Map()), 0);
  EXPECT_EQ(op->GetInputCount(), 2);
  EXPECT_EQ(op->GetType(), "QuantizeLinear");
}

// Each case is built from its index i, which shifts the data, so separate calls see separate
// inputs.
TEST(QuantizeLinearTest, ConcurrentCallsMatchSingleThread) {
  auto de = Make("DequantizeLinear", 3, 1);
  EXPECT_TRUE(ConcurrentForwardMatches(*de, [](int i) {
    ForwardCase c;
    std::vector<int8_t> x(2 * 3 * 5);
    // k * 9 + i wraps when narrowed to int8.
    for (size_t k = 0; k < x.size(); ++k) x[k] = int8_t(k * 9 + i);
    c.inputs = {MakeTensor<int8_t>({2, 3, 5}, x), MakeTensor<float>({3}, {0.5f, 0.25f, 3.0f}),
                MakeTensor<int8_t>({3}, {1, -1, 4})};
    c.outputs = {MakeFilled({2, 3, 5}, kFloat32)};
    return c;
  }));
  // Axis -1 names the last extent, 5, so the scale and zero points hold five values each.
  auto q = Make("QuantizeLinear", 3, -1);
  EXPECT_TRUE(ConcurrentForwardMatches(*q, [](int i) {
    ForwardCase c;
    std::vector<float> x(2 * 3 * 5);
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<float>(k) * 1.37f - 20.0f + i;
    c.inputs = {MakeTensor<float>({2, 3, 5}, x),
                MakeTensor<float>({5}, {0.5f, 0.25f, 3.0f, 1.0f, 0.125f}),
                MakeTensor<uint8_t>({5}, {1, 9, 4, 128, 200})};
    c.outputs = {MakeFilled({2, 3, 5}, kUint8)};
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
