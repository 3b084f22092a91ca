// The sixteen attribute-free elementwise operators.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Negative and positive values, both zeros (-0 at index 3), both infinities, a NaN at index 11 and
// the subnormal 1e-40f at the end.
std::vector<float> Specials() {
  return {-100.f, -3.f, -1.f, -0.0f, 0.0f, 0.5f, 1.f, 3.f, 100.f, kInf, -kInf, kNaN, 1e-40f};
}

// Reinterprets a 32-bit pattern as a float, so tests can name NaN payloads and sign bits exactly.
float Bits(uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// Runs `type` on a float32 vector of shape (n) and returns the output.
std::vector<float> RunMap(const std::string& type, const std::vector<float>& x) {
  // Returns an empty vector when the operator cannot be created, which the callers' size checks
  // then catch.
  auto op = CreateInitOp(type, Attrs());
  if (op == nullptr) return {};
  NDArray in = MakeTensor<float>({static_cast<unsigned>(x.size())}, x);
  // The output is pre-filled so that an unwritten element would differ.
  NDArray out = MakeFilled({static_cast<unsigned>(x.size())}, kFloat32);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0) << type;
  return Values<float>(out);
}

// An operator name paired with a float oracle that the output must match bit for bit.
struct MapCase {
  const char* type;
  float (*oracle)(float);
};

// The maps computed exactly as written (the vector maps follow below).
TEST(UnaryTest, EveryMapOnSpecialValuesBitExact) {
  // Each oracle is the function in float arithmetic. Sign sends NaN and both zeros to +0, because
  // neither comparison holds for them.
  const MapCase cases[] = {
      {"Relu", [](float x) { return x < 0 ? 0.0f : x; }},
      {"Abs", [](float x) { return std::fabs(x); }},
      {"Ceil", [](float x) { return std::ceil(x); }},
      {"Floor", [](float x) { return std::floor(x); }},
      {"Sign", [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }},
      {"Neg", [](float x) { return -x; }},
      {"Erf", [](float x) { return erff(x); }},
      {"Softsign", [](float x) { return x / (std::fabs(x) + 1.0f); }},
      {"HardSwish",
       [](float x) { return x * std::fmin(std::fmax((x + 3.0f) / 6.0f, 0.0f), 1.0f); }},
      {"Identity", [](float x) { return x; }},
      {"Dropout", [](float x) { return x; }},
  };
  const std::vector<float> x = Specials();
  for (const MapCase& c : cases) {
    std::vector<float> want;
    for (float v : x) want.push_back(c.oracle(v));
    NDArray expected = MakeTensor<float>({13}, want);
    auto op = CreateInitOp(c.type, Attrs());
    ASSERT_NE(op, nullptr) << c.type;
    NDArray in = MakeTensor<float>({13}, x);
    NDArray out = MakeFilled({13}, kFloat32);
    EXPECT_EQ(Forward(*op, {&in}, {&out}), 0) << c.type;
    // Comparing bits tells -0 from +0, which == cannot.
    EXPECT_TRUE(BitsEqual<float>(out, Values<float>(expected))) << c.type;
  }
}

// Every 4099th float bit pattern: about a million inputs, some two thousand
// in each binade of either sign, subnormals, infinities and NaNs among them;
// then the special values.
std::vector<float> DenseSample() {
  std::vector<float> v;
  // The counter is 64-bit because a 32-bit one would wrap past 0xffffffff and never stop.
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) {
    v.push_back(Bits(static_cast<uint32_t>(bits)));
  }
  for (float s : Specials()) v.push_back(s);
  return v;
}

// The maps through the vector functions: within 2 ulp of the function in
// double precision rounded once, the special values (NaN, infinities, zeros,
// overflow, underflow) exactly.
struct VectorMapCase {
  // reference is the function evaluated in double.
  const char* type;
  double (*reference)(double);
};

TEST(UnaryTest, VectorMapsWithinTwoUlpOverTheFloatRange) {
  const VectorMapCase cases[] = {
      {"Sigmoid", [](double x) { return 1.0 / (std::exp(-x) + 1.0); }},
      {"Tanh", [](double x) { return std::tanh(x); }},
      {"Exp", [](double x) { return std::exp(x); }},
      {"Log", [](double x) { return std::log(x); }},
  };
  const std::vector<float> x = DenseSample();
  for (const VectorMapCase& c : cases) {
    const std::vector<float> got = RunMap(c.type, x);
    ASSERT_EQ(got.size(), x.size()) << c.type;
    for (size_t i = 0; i < x.size(); ++i) {
      // Rounding the double result once to float gives the target value.
      const float want = static_cast<float>(c.reference(x[i]));
      // A NaN target only needs a NaN. Infinities and zeros must match exactly, sign included, and
      // every other value is measured in units in the last place.
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got[i])) << c.type << "(" << x[i] << ") = " << got[i];
      } else if (std::isinf(want) || want == 0.0f) {
        ASSERT_TRUE(got[i] == want && std::signbit(got[i]) == std::signbit(want))
            << c.type << "(" << x[i] << ") = " << got[i] << ", want " << want;
      } else {
        ASSERT_LE(UlpDistance(got[i], want), 2u)
            << c.type << "(" << x[i] << ") = " << got[i] << ", want " << want;
      }
    }
  }
}

// Softplus keeps its single-precision sum exp(x) + 1: where exp moves by an
// ulp, the sum may round to a neighbour of the one the exact exp gives. The
// result is within 2 ulp of the logarithm of that sum or a neighbour.
TEST(UnaryTest, SoftplusIsTheLogarithmOfTheRoundedSum) {
  const std::vector<float> x = DenseSample();
  const std::vector<float> got = RunMap("Softplus", x);
  ASSERT_EQ(got.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // A NaN input needs only a NaN output and has no sum to compare.
    if (std::isnan(x[i])) {
      ASSERT_TRUE(std::isnan(got[i]));
      continue;
    }
    // The float sum of the once-rounded exp and 1. For x = +inf the sum is +inf, and so is its
    // logarithm.
    const float sum = static_cast<float>(std::exp(double{x[i]})) + 1.0f;
    uint64_t best = UINT64_MAX;
    // The sum and its neighbours toward zero and toward infinity; the smallest ulp distance from
    // the output to their logarithms must be at most 2.
    for (float s : {std::nextafter(sum, 0.0f), sum, std::nextafter(sum, kInf)}) {
      best = std::min(best, UlpDistance(got[i], static_cast<float>(std::log(double{s}))));
    }
    ASSERT_LE(best, 2u) << "Softplus(" << x[i] << ") = " << got[i];
  }
}

// Each element goes through the same vector function wherever it sits: in
// the whole vectors or in the padded tail.
TEST(UnaryTest, VectorMapsGiveEveryPositionTheSameBits) {
  for (const char* type : {"Sigmoid", "Tanh", "Exp", "Log", "Softplus"}) {
    for (float v : {-87.5f, -3.f, -1e-30f, 0.25f, 0.7f, 9.f, 88.5f}) {
      // Lengths 1 to 11 put the same value in whole four-lane groups and in partial tails of every
      // length.
      for (unsigned n = 1; n <= 11; ++n) {
        const std::vector<float> y = RunMap(type, std::vector<float>(n, v));
        ASSERT_EQ(y.size(), n);
        for (unsigned i = 1; i < n; ++i) {
          // Every position must carry exactly the bits of position 0.
          ASSERT_EQ(UlpDistance(y[i], y[0]), 0u) << type << "(" << v << ") at " << i << " of " << n;
        }
      }
    }
  }
}

TEST(UnaryTest, SpecialValuesNamedByTheContract) {
  const std::vector<float> x = Specials();
  const std::vector<float> relu = RunMap("Relu", x);
  // -0 < 0 is false, so Relu passes -0 through; the NaN at index 11 passes the same way.
  EXPECT_TRUE(std::signbit(relu[3]) && relu[3] == 0.0f);  // -0 kept
  EXPECT_TRUE(std::isnan(relu[11]));
  // Neither comparison holds for -0 or NaN, so Sign yields +0 for both.
  const std::vector<float> sign = RunMap("Sign", {-0.0f, kNaN, -2.f, 2.f});
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({4}, sign), {0.0f, 0.0f, -1.0f, 1.0f}));
  // Abs clears only the sign bit: the NaN keeps its payload and -0 becomes +0.
  const std::vector<float> abs = RunMap("Abs", {Bits(0xffc00001u), -0.0f});
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({2}, abs), {Bits(0x7fc00001u), 0.0f}));
  // A subnormal result near 3.78e-44 must stay positive rather than flush to zero.
  const std::vector<float> sigmoid = RunMap("Sigmoid", {-100.f});
  EXPECT_GT(sigmoid[0], 0.0f);
  EXPECT_NEAR(double{sigmoid[0]}, 3.78e-44, 0.02e-44);
  // Exp and Softplus overflow to +inf; Log gives -inf at 0 and NaN below 0.
  EXPECT_EQ(RunMap("Exp", {100.f})[0], kInf);
  EXPECT_EQ(RunMap("Softplus", {100.f})[0], kInf);
  EXPECT_EQ(RunMap("Log", {0.f})[0], -kInf);
  EXPECT_TRUE(std::isnan(RunMap("Log", {-1.f})[0]));
  // Neg flips only the sign bit, turning +0 into -0 and flipping the NaN's sign while keeping its
  // payload.
  const std::vector<float> neg = RunMap("Neg", {0.0f, Bits(0x7fc00001u)});
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({2}, neg), {-0.0f, Bits(0xffc00001u)}));
}

TEST(UnaryTest, HardSwishEdgesAndSweepAgainstDefinition) {
  // Traced through the oracle: -4 and -3 give a gate of 0 and a product of -0, 1 gives 1 * 4/6 =
  // 0.6666667, and 3 and 6 give a gate of 1. The NaN is checked apart from the bitwise six.
  const std::vector<float> y = RunMap("HardSwish", {-4.f, -3.f, 0.f, 1.f, 3.f, 6.f, kNaN});
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({6}, {y.begin(), y.begin() + 6}),
                               {-0.0f, -0.0f, 0.0f, 0.6666667f, 3.0f, 6.0f}));
  EXPECT_TRUE(std::isnan(y[6]));
  constexpr unsigned kN = 1000000;
  std::vector<float> x(kN), want(kN);
  for (unsigned i = 0; i < kN; ++i) {
    // A million evenly spaced points over [-8, 8] cross both bends, at -3 and 3.
    x[i] = -8.0f + 16.0f * static_cast<float>(i) / (kN - 1);
    const double d = x[i];
    // The reference gates with d/6 + 0.5 in double, which equals (d + 3)/6. The kernel's float
    // rounding may differ from it by up to 2 ulp.
    want[i] = static_cast<float>(d * std::max(0.0, std::min(1.0, d / 6.0 + 0.5)));
  }
  auto op = CreateInitOp("HardSwish", Attrs());
  NDArray in = MakeTensor<float>({kN}, x);
  NDArray out = MakeFilled({kN}, kFloat32);
  ASSERT_EQ(Forward(*op, {&in}, {&out}), 0);
  EXPECT_TRUE(WithinUlp(out, want, 2));
}

// Integer Neg wraps in two's complement, so the minimum value of each type maps to itself.
TEST(UnaryTest, NegIntegersWrapAndChecksComeInOrder) {
  auto op = CreateInitOp("Neg", Attrs());
  {
    NDArray x = MakeTensor<int8_t>({3}, {-128, 5, 127});
    NDArray y = MakeFilled({3}, kInt8);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<int8_t>(y, {-128, -5, -127}));
  }
  {
    const int64_t lo = std::numeric_limits<int64_t>::min();
    NDArray x = MakeTensor<int64_t>({2}, {lo, 7});
    NDArray y = MakeFilled({2}, kInt64);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<int64_t>(y, {lo, -7}));
  }
  {
    NDArray x = MakeTensor<int32_t>({1}, {5});
    NDArray y = MakeFilled({1}, kInt32);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<int32_t>(y, {-5}));
  }
  {
    NDArray x = MakeTensor<int16_t>({2}, {-32768, 1});
    NDArray y = MakeFilled({2}, kInt16);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<int16_t>(y, {-32768, -1}));
  }
  struct Refusal {
    NDArray x, y;
    Record record;
  };
  // Each refusal reports one check, in the order CheckTypedMap tests them: unsupported type, dtype
  // mismatch, rank, then extents. The second case also differs in rank and still reports only the
  // dtype.
  const Refusal refusals[] = {
      {MakeTensor<uint8_t>({2}, {1, 2}), MakeFilled({2}, kUint8),
       Tagged("op_name: Neg. msg: dtype only support int8, int16, int32, int64, float32, double. "
              "Given dtype: 1")},
      {MakeTensor<int32_t>({2}, {1, 2}), MakeFilled({1, 2}, kFloat32),
       OpError("Neg", "input's dtype not equal output's dtype!")},
      {MakeTensor<int32_t>({2}, {1, 2}), MakeFilled({1, 2}, kInt32),
       OpError("Neg", "input's ndim not equal output's ndim!")},
      {MakeTensor<int32_t>({2, 1}, {1, 2}), MakeFilled({1, 2}, kInt32),
       OpError("Neg", "input's shape not equal output's shape!")},
  };
  for (const Refusal& r : refusals) {
    NDArray x = r.x, y = r.y;
    // The output bytes are saved so each refusal can be shown to leave them untouched.
    const std::vector<uint8_t> before = Bytes(y);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
    EXPECT_TRUE(log.Only(r.record));
    EXPECT_TRUE(BytesEqual(y, before));
  }
}

TEST(UnaryTest, ErfDoubleUsesErfAndRefusesIntegers) {
  auto op = CreateInitOp("Erf", Attrs());
  // The double path must match std::erf bit for bit at every input.
  const std::vector<double> x = {-2.5, -0.1, 0.0, 0.3, 1.7, 6.0};
  std::vector<double> want;
  for (double v : x) want.push_back(std::erf(v));
  NDArray in = MakeTensor<double>({6}, x);
  NDArray out = MakeFilled({6}, kFloat64);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0);
  EXPECT_TRUE(BitsEqual<double>(out, want));

  // int32 is outside the float32 and double types that Erf accepts.
  NDArray xi = MakeTensor<int32_t>({1}, {1});
  NDArray yi = MakeFilled({1}, kInt32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&xi}, {&yi}), -1);
  EXPECT_TRUE(log.Only(Unsupported("Erf", "float32 and double", 6)));
}

TEST(UnaryTest, IdentityAndDropoutCopyByCount) {
  auto identity = CreateInitOp("Identity", Attrs());
  auto dropout = CreateInitOp("Dropout", Attrs());
  NDArray x = MakeTensor<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  // A [2,3] input into a [6] output succeeds, because only the element count has to agree, not the
  // shape.
  for (VantrelLayer* op : {identity.get(), dropout.get()}) {
    NDArray y = MakeFilled({6}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, {1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(log.Empty());
  }
  {
    // With one element fewer, Identity refuses without a record, while Dropout below reports the
    // size; both leave the output untouched.
    NDArray y = MakeFilled({5}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*identity, {&x}, {&y}), -1);
    EXPECT_TRUE(log.Empty());
    EXPECT_TRUE(BytesEqual(y, std::vector<uint8_t>(20, 0xA5)));
  }
  {
    // A float32 output of int32's size: the byte count would follow the output.
    NDArray xi = MakeTensor<int32_t>({2}, {1, 2});
    NDArray y = MakeFilled({2}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*identity, {&xi}, {&y}), -1);
    EXPECT_TRUE(log.Only(OpError("Identity", "input dtype is not equal output dtype")));
    NDArray xd = MakeTensor<int8_t>({2}, {1, 2});
    EXPECT_EQ(Forward(*dropout, {&xd}, {&y}), -1);
    EXPECT_TRUE(log.Has(OpError("Dropout", "input dtype is not equal output dtype")));
  }
  {
    NDArray y = MakeFilled({5}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*dropout, {&x}, {&y}), -1);
    EXPECT_TRUE(log.Only(OpError("Dropout", "data size is not equal out data")));
    EXPECT_TRUE(BytesEqual(y, std::vector<uint8_t>(20, 0xA5)));
  }
  {
    NDArray y = MakeFilled({1}, kFloat32);
    NDArray x1 = MakeTensor<float>({1}, {1});
    // A tensor without storage is refused whether it is the output or the input.
    NDArray unbacked(nullptr, TShape{1}, kFloat32);
    EXPECT_EQ(Forward(*identity, {&x1}, {&unbacked}), -1);
    EXPECT_EQ(Forward(*dropout, {&unbacked}, {&y}), -1);
  }
}

TEST(UnaryTest, ShapesTypesAndOutputSize) {
  {
    // A default TShape is rank 0 and holds one element, and Relu(-2) gives 0.
    NDArray x = MakeTensor<float>(TShape(), {-2.f});
    NDArray y = MakeFilled(TShape(), kFloat32);
    auto op = CreateInitOp("Relu", Attrs());
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, {0.f}));
  }
  {
    // A zero extent means no elements, and the map succeeds with nothing to write.
    NDArray x = MakeTensor<float>({2, 0}, {});
    NDArray y = MakeFilled({2, 0}, kFloat32);
    auto op = CreateInitOp("Exp", Attrs());
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  }
  {
    // The float32 frame refuses int32 before writing, so the output keeps its 8 fill bytes.
    NDArray x = MakeTensor<int32_t>({2}, {1, -1});
    NDArray y = MakeFilled({2}, kInt32);
    auto op = CreateInitOp("Relu", Attrs());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
    EXPECT_TRUE(log.Only(Tagged("op_name: Relu. msg: dtype only support float32. Given dtype: 6")));
    EXPECT_TRUE(BytesEqual(y, std::vector<uint8_t>(8, 0xA5)));
  }
  {
    // Six input elements against a five-element output fail the size check before any write.
    GuardedTensor x({6}, kFloat32, 0);
    GuardedTensor y({5}, kFloat32);
    auto op = CreateInitOp("Tanh", Attrs());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {x.get()}, {y.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("Tanh", "output size is not equal input size")));
    EXPECT_TRUE(BytesEqual(y.tensor(), std::vector<uint8_t>(20, 0xA5)));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
