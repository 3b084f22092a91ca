// The parameterised activations: Clip, LeakyRelu, Elu, Selu, HardSigmoid,
// ThresholdedRelu, ScaledTanh, ReluX and CRelu.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// A quiet NaN, used to pin down how each operator treats NaN as well as ordinary numbers.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

NDArray Vec(const std::vector<float>& v) {
  return MakeTensor<float>({static_cast<unsigned>(v.size())}, v);
}

// Runs an initialised operator on float32 inputs; the output has input 0's
// size (filled with 0xA5 bytes beforehand).
std::vector<float> RunOp(VantrelLayer& op, std::vector<NDArray> inputs, int expect = 0) {
  // Forward receives only pointers, and `inputs` is held by value, so the tensors stay alive until
  // the call returns.
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  // Only elementwise operators fit this helper, because the output copies input 0's shape. The
  // refusal cases depend on the fill to show that nothing was written.
  NDArray out = MakeFilled(inputs[0].Shape(), kFloat32);
  // A wrong return code is recorded but the values are still returned, so a caller can check both.
  EXPECT_EQ(Forward(op, in, {&out}), expect);
  return Values<float>(out);
}

std::vector<float> RunOp(const std::string& type, const Attrs& attrs, std::vector<float> x) {
  auto op = CreateInitOp(type, attrs);
  // A null operator gives an empty vector, which the later size or value comparison then catches.
  if (op == nullptr) return {};
  return RunOp(*op, {Vec(x)});
}

::testing::AssertionResult Same(const std::vector<float>& got, const std::vector<float>& want) {
  // Used wherever the sign of zero or a NaN output matters, as in the -0.0f entries below.
  return BitsEqual<float>(Vec(got), want);
}

TEST(ActivationTest, ClipBoundsFromAttributesAndInputs) {
  // Both finite extremes, a negative zero and NaN are included so that each bound's handling of
  // them is fixed by the test.
  const std::vector<float> x = {-FLT_MAX, -7.f, -1.5f, -0.0f, 2.f, 7.f, FLT_MAX, kNaN};
  // With one argument and no min or max attribute, x passes unchanged and the infinities below
  // clamp to -FLT_MAX and FLT_MAX.
  auto defaults = CreateInitOp("Clip", Attrs().Int("num_args", 1));
  ASSERT_NE(defaults, nullptr);
  EXPECT_EQ(defaults->GetInputCount(), 1);
  EXPECT_TRUE(Same(RunOp(*defaults, {Vec(x)}), x));
  // With min 0 and max 6, -7 and -1.5 go to 0, and 7 and FLT_MAX go to 6, while -0 and NaN pass
  // through as they are.
  EXPECT_TRUE(Same(RunOp("Clip", Attrs().Int("num_args", 1).Float("min", 0).Float("max", 6), x),
                   {0, 0, 0, -0.0f, 2, 6, 6, kNaN}));
  EXPECT_TRUE(Same(RunOp(*defaults, {Vec({-kInf, kInf})}), {-FLT_MAX, FLT_MAX}));

  // Two inputs: input 1 is the lower bound only.
  auto two = CreateInitOp("Clip", Attrs().Int("num_args", 2).Float("max", 3));
  EXPECT_EQ(two->GetInputCount(), 2);
  // Input 1 supplies min -1 and the attribute supplies max 3, so -7 becomes -1 and 7 becomes 3.
  EXPECT_TRUE(Same(RunOp(*two, {Vec(x), Vec({-1.f})}), {-1, -1, -1, -0.0f, 2, 3, 3, kNaN}));
  // Three inputs: min 5 above max 1.
  auto three = CreateInitOp("Clip", Attrs().Int("num_args", 3));
  // The lower bound is tested first. 3 and 0 are below 5 and give 5, while 7 is not below 5 but is
  // above 1, so it gives 1.
  EXPECT_TRUE(Same(RunOp(*three, {Vec({3.f, 7.f, 0.f}), Vec({5.f}), Vec({1.f})}), {5, 1, 5}));
  // The bounds of one call do not stick.
  EXPECT_TRUE(Same(RunOp(*three, {Vec({3.f}), Vec({0.f}), Vec({4.f})}), {3}));
}

TEST(ActivationTest, ClipRefusals) {
  {
    auto op = CreateOp("Clip");
    LogRecorder log;
    EXPECT_EQ(op->Init(Attrs().Int("num_args", 0)), -1);
    EXPECT_TRUE(log.Only(OpError("Clip", "num_args_ should be >= 1")));
  }
  auto two = CreateInitOp("Clip", Attrs().Int("num_args", 2));
  struct Case {
    std::vector<NDArray> inputs;
    Record record;
  };
  // The refusals are three inputs against num_args 2, an empty lower bound, an int32 bound and an
  // int32 data input. The last two share one Unsupported record.
  const Case cases[] = {
      {{Vec({1, 2}), Vec({0}), Vec({1})}, OpError("Clip", "bottom_blobs size != num_args_")},
      {{Vec({1, 2}), MakeTensor<float>({0}, {})}, OpError("Clip", "min or max input is empty")},
      {{Vec({1, 2}), MakeTensor<int32_t>({1}, {0})}, Unsupported("Clip", "float32", 6)},
      {{MakeTensor<int32_t>({2}, {1, 2}), Vec({0})}, Unsupported("Clip", "float32", 6)},
  };
  for (const Case& c : cases) {
    LogRecorder log;
    // Each refusal must return -1 and leave all 8 output bytes (two floats) at the fill, so
    // Forward writes nothing before it refuses.
    const std::vector<float> y = RunOp(*two, c.inputs, -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_TRUE(BytesEqual(Vec(y), std::vector<uint8_t>(8, 0xA5)));
  }
}

TEST(ActivationTest, AttributeReadsAndDefaults) {
  struct InitCase {
    const char* type;
    Attrs attrs;
    Record record;
  };
  // LeakyRelu has no default for alpha. ReluX and HardSigmoid reject a value of the wrong type.
  // Eltwise needs num_args as well as eltwise_type.
  const InitCase failures[] = {
      {"LeakyRelu", Attrs(), Tagged("op_name:LeakyRelu invalid attr key alpha")},
      {"ReluX", Attrs().Float("clip_value", 6.f), Tagged("op_name:ReluX invalid attr DType")},
      {"HardSigmoid", Attrs().Int("alpha", 1), Tagged("op_name:HardSigmoid invalid attr DType")},
      {"Eltwise", Attrs().Int("eltwise_type", 1),
       Tagged("op_name:Eltwise invalid attr key num_args")},
  };
  for (const InitCase& c : failures) {
    auto op = CreateOp(c.type);
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs), -1) << c.type;
    EXPECT_TRUE(log.Only(c.record));
  }
  // ReluX keeps the value read so far (0) after a failed read.
  auto relux = CreateOp("ReluX");
  EXPECT_EQ(relux->Init(Attrs().Float("clip_value", 6.f)), -1);
  // Init failed, yet Forward still runs with clip value 0, so 3 and -1 both give 0.
  EXPECT_TRUE(Same(RunOp(*relux, {Vec({3.f, -1.f})}), {0, 0}));

  // With an int clip_value of 6, 7.5 clamps to 6, and -1, NaN and -0 all give +0.
  EXPECT_TRUE(Same(RunOp("ReluX", Attrs().Int("clip_value", 6), {7.5f, -1.f, kNaN, 2.f, -0.0f}),
                   {6, 0, 0, 2, 0}));
  // Negative inputs are scaled by alpha, -0 keeps its sign as -0 times 0.1, and NaN passes
  // through.
  EXPECT_TRUE(Same(RunOp("LeakyRelu", Attrs().Float("alpha", 0.1f), {2.f, -2.f, -0.0f, kNaN}),
                   {2, -2.f * 0.1f, -0.0f * 0.1f, kNaN}));
  // Elu's exp(x) - 1 is the vector expm1: within 2 ulp; -0 and the kept side exact.
  const std::vector<float> elu = RunOp("Elu", Attrs(), {-0.0f, 2.f, -1.f, -100.f});
  // -100 gives exactly -1, because exp(-100) - 1 rounds to -1 in float32.
  EXPECT_TRUE(Same({elu[0], elu[1], elu[3]}, {-0.0f, 2, -1}));
  EXPECT_TRUE(WithinUlp(Vec({elu[2]}), {expf(-1.f) - 1}, 2));
  EXPECT_TRUE(WithinUlp(Vec(RunOp("Elu", Attrs().Float("alpha_value", 2.f), {-1.f})),
                        {(expf(-1.f) - 1) * 2}, 2));
  // With default attributes the results are 0 at -2.5, 0.5 at 0 and 1 at 2.5, and NaN gives 1.
  EXPECT_TRUE(Same(RunOp("HardSigmoid", Attrs(), {-2.5f, 0.f, 2.5f, kNaN}), {0, 0.5f, 1, 1}));
  // With the default threshold, 1 gives 0 while 1.5 passes, so only values above 1 are kept. NaN
  // gives 0.
  EXPECT_TRUE(Same(RunOp("ThresholdedRelu", Attrs(), {1.f, 1.5f, kNaN, -3.f}), {0, 1.5f, 0, 0}));
  // A threshold of -5 keeps -3.
  EXPECT_TRUE(Same(RunOp("ThresholdedRelu", Attrs().Float("alpha", -5.f), {-3.f}), {-3}));
}

// Within 2 ulp of the double-precision formulation (the positive side and
// the zeros exactly).
TEST(ActivationTest, SeluAgainstTheDoubleFormulation) {
  const std::vector<float> x = {1.f, -0.0f, 0.0f, -1.f, -0.3f, -20.f, 2.5f};
  // The constants are float literals widened to double, so the reference uses the same rounded
  // values the float operator holds.
  const double a = 1.6732632f, g = 1.0507010f;
  std::vector<float> want;
  for (float v : x) {
    // The positive side is a single float multiply. The negative side computes a times exp(x)
    // minus a as one fma, multiplies by g, and rounds to float once.
    want.push_back(v > 0 ? 1.0507010f * v
                         : static_cast<float>(std::fma(a, std::exp(double{v}), -a) * g));
  }
  const std::vector<float> y = RunOp("Selu", Attrs(), x);
  EXPECT_TRUE(WithinUlp(Vec(y), want, 2));
  // The inputs 1, both zeros and 2.5 must match bit for bit, and for 1 the result is exactly
  // 1.0507010f.
  EXPECT_TRUE(Same({y[0], y[1], y[2], y[6]}, {want[0], 0.0f, 0.0f, want[6]}));
  EXPECT_EQ(y[0], 1.0507010f);
  // -0 comes out as +0 here, unlike Elu, which keeps -0.
  EXPECT_FALSE(std::signbit(y[1]));
  EXPECT_TRUE(std::isnan(RunOp("Selu", Attrs(), {kNaN})[0]));
}

TEST(ActivationTest, HardSigmoidFusesOverASweep) {
  const float alpha = 0.1f, beta = 0.3f;
  std::vector<float> x, want;
  // The sweep has 60001 points from -9.9 to 9.9 in steps of 3.3e-4. With alpha 0.1 and beta 0.3 it
  // crosses both saturation points, near -3 and 7.
  for (int i = -30000; i <= 30000; ++i) {
    const float v = static_cast<float>(i) * 3.3e-4f;
    x.push_back(v);
    // The reference uses one fused multiply-add and then clamps, so bit equality requires the
    // operator to round only once as well.
    const float f = std::fma(alpha, v, beta);
    want.push_back(f < 1 ? (f > 0 ? f : 0) : 1);
  }
  EXPECT_TRUE(
      Same(RunOp("HardSigmoid", Attrs().Float("alpha", alpha).Float("beta", beta), x), want));
}

TEST(ActivationTest, ScaledTanhBothPrecisions) {
  auto op = CreateInitOp("ScaledTanh", Attrs().Float("alpha", 1.7f).Float("beta", 0.6f));
  const std::vector<float> xf = {-3.f, -0.25f, 0.f, 0.7f, 9.f};
  std::vector<float> wf;
  // The float reference is alpha times tanhf(x times beta), checked within 2 ulp.
  for (float v : xf) wf.push_back(1.7f * tanhf(v * 0.6f));
  EXPECT_TRUE(WithinUlp(Vec(RunOp(*op, {Vec(xf)})), wf, 2));

  const std::vector<double> xd = {-3.1, 0.123456789, 0.7, 1e-9};
  std::vector<double> wd;
  for (double v : xd) {
    // For double input, the expected value is beta widened to double times x, rounded to float for
    // tanhf, and widened back. The double path must match this bit for bit.
    wd.push_back(static_cast<double>(1.7f * tanhf(static_cast<float>(double{0.6f} * v))));
  }
  NDArray in = MakeTensor<double>({4}, xd);
  NDArray out = MakeFilled({4}, kFloat64);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0);
  EXPECT_TRUE(BitsEqual<double>(out, wd));

  // Same element count as x, so only the dtype mismatch triggers the refusal.
  NDArray wrong = MakeFilled({5}, kFloat64);
  NDArray x = Vec(xf);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x}, {&wrong}), -1);
  EXPECT_TRUE(log.Only(OpError("ScaledTanh", "input's dtype not equal output's dtype.")));
  NDArray xi = MakeTensor<int32_t>({1}, {1});
  NDArray yi = MakeFilled({1}, kInt32);
  // int32 on both sides passes the dtype-equality check and is then refused as unsupported. The
  // recorder still holds the earlier record, which is why Has is used rather than Only.
  EXPECT_EQ(Forward(*op, {&xi}, {&yi}), -1);
  EXPECT_TRUE(log.Has(Unsupported("ScaledTanh", "float32 and double", 6)));
}

// Every 4099th float bit pattern: about a million inputs over every binade
// of either sign, subnormals, infinities and NaNs.
std::vector<float> DenseSample() {
  std::vector<float> v;
  // The counter is 64-bit so the loop can pass 0xffffffff and stop. A 32-bit counter would wrap
  // and the loop would never end.
  for (uint64_t bits = 0; bits <= 0xffffffffu; bits += 4099) {
    const uint32_t b = static_cast<uint32_t>(bits);
    float f;
    // memcpy reinterprets the bit pattern as a float.
    std::memcpy(&f, &b, sizeof(f));
    v.push_back(f);
  }
  return v;
}

// The activations through the vector functions, over the float range: within
// 2 ulp of their formulation in double precision, NaN, infinities and zeros
// exactly (as values; NaN as NaN).
TEST(ActivationTest, VectorActivationsWithinTwoUlpOverTheFloatRange) {
  struct Case {
    const char* type;
    Attrs attrs;
    std::function<double(double)> reference;
  };
  // Float-rounded constants widened to double, the same values the float operator holds.
  const double alpha = 1.6732632f, gamma = 1.0507010f;
  const Case cases[] = {
      {"Elu", Attrs(), [](double x) { return x >= 0 ? x : std::expm1(x); }},
      {"Elu", Attrs().Float("alpha_value", 0.3f),
       [](double x) { return x >= 0 ? x : std::expm1(x) * double{0.3f}; }},
      {"Selu", Attrs(),
       [=](double x) {
         // The positive side is rounded to float, as a single float multiply would give it. The
         // negative side keeps the full double product.
         return x > 0 ? double{static_cast<float>(gamma * x)} : alpha * gamma * std::expm1(x);
       }},
      {"ScaledTanh", Attrs().Float("alpha", 1.7f).Float("beta", 0.6f),
       [](double x) {
         // The reference rounds to float at the same steps as the operator: x times beta, then
         // tanh. Only the final multiply by alpha stays in double.
         return double{1.7f} *
                double{static_cast<float>(std::tanh(double{static_cast<float>(x * double{0.6f})}))};
       }},
  };
  const std::vector<float> x = DenseSample();
  for (const Case& c : cases) {
    const std::vector<float> got = RunOp(c.type, c.attrs, x);
    // ASSERT stops at the first failing case instead of reporting up to a million failures.
    ASSERT_EQ(got.size(), x.size()) << c.type;
    for (size_t i = 0; i < x.size(); ++i) {
      const float want = static_cast<float>(c.reference(x[i]));
      // Special results are compared as values, so +0 and -0 count as equal here, and any NaN is
      // accepted for a NaN.
      if (std::isnan(want) || std::isinf(want) || want == 0.0f) {
        ASSERT_TRUE(std::isnan(want) ? std::isnan(got[i]) : got[i] == want)
            << c.type << "(" << x[i] << ") = " << got[i] << ", want " << want;
      } else {
        ASSERT_LE(UlpDistance(got[i], want), 2u)
            << c.type << "(" << x[i] << ") = " << got[i] << ", want " << want;
      }
    }
  }
}

TEST(ActivationTest, CReluDoublesChannels) {
  struct Case {
    float bias;
    std::vector<float> want;
  };
  // The output has twice the channels, with the x side first. Bias 1 lifts the two kept values
  // from 1 and 2 to 2 and 3, while the zeros stay 0.
  for (const Case& c : {Case{0.f, {1, 0, 0, 2}}, Case{1.f, {2, 0, 0, 3}}}) {
    auto op = CreateInitOp("CRelu", Attrs().Float("bias_filler", c.bias));
    NDArray x = MakeTensor<float>({1, 1, 1, 2}, {1, -2});
    NDArray y = MakeFilled({1, 2, 1, 2}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, c.want));
  }
  // Two items of two channels: per item x's channels, then -x's.
  auto op = CreateInitOp("CRelu", Attrs());
  NDArray x = MakeTensor<float>({2, 2, 1, 1}, {1, -2, -3, kNaN});
  NDArray y = MakeFilled({2, 4, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  // Item 0 (1, -2) gives 1, 0 and then 0, 2. Item 1 (-3, NaN) gives 0, 0 and then 3, 0, so NaN
  // yields 0 on both sides.
  EXPECT_TRUE(BitsEqual<float>(y, {1, 0, 0, 2, 0, 0, 3, 0}));
  // The output over the input's own storage: the same result.
  NDArray shared = MakeFilled({2, 4, 1, 1}, kFloat32);
  // xs is built on shared's RawData, so the four input floats sit exactly where the first item's
  // outputs are written.
  NDArray xs(shared.RawData(), {2, 2, 1, 1}, kFloat32);
  ASSERT_TRUE(xs.SyncCopyFrom(x.RawData(), 4));
  EXPECT_EQ(Forward(*op, {&xs}, {&shared}), 0);
  EXPECT_TRUE(BitsEqual<float>(shared, {1, 0, 0, 2, 0, 0, 3, 0}));

  struct Refusal {
    TShape in, out;
    Record record;
  };
  // A rank-3 input is refused. With 4D shapes, an output the same size as the input, rather than
  // twice its size, is also refused.
  const Refusal refusals[] = {
      {{1, 2, 2}, {1, 4, 2}, OpError("CRelu", "Input should be 4 dimensions")},
      {{1, 1, 1, 2}, {1, 1, 1, 2}, OpError("CRelu", "output size is not equal input size")},
  };
  for (const Refusal& r : refusals) {
    NDArray xi = MakeFilled(r.in, kFloat32, 0);
    NDArray yi = MakeFilled(r.out, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&xi}, {&yi}), -1);
    EXPECT_TRUE(log.Only(r.record));
  }
  NDArray x1 = MakeTensor<float>({1, 1, 1, 2}, {1, -2});
  NDArray y1 = MakeFilled({1, 2, 1, 2}, kFloat32);
  // No memory of its own: a failing allocator changes nothing.
  FastMallocFailNextForTest(1);
  LogRecorder log;
  // Forward still succeeds while the allocator is primed to fail once, and it writes no record.
  EXPECT_EQ(Forward(*op, {&x1}, {&y1}), 0);
  // Reset so that a pending failure cannot reach later tests.
  FastMallocFailNextForTest(0);
  EXPECT_TRUE(log.Empty());
  EXPECT_TRUE(BitsEqual<float>(y1, {1, 0, 0, 2}));
}

// Every elementwise operator with the attributes and inputs of one run.
struct RosterEntry {
  const char* type;
  Attrs attrs;
  int inputs;  // GetInputCount after Init
  // Builds the inputs and outputs for run i, so each concurrent run gets its own tensors.
  std::function<ForwardCase(int)> make;
};

// Values are ((i*7 + seed*3) mod 19 - 9) times 0.37, giving deterministic negatives, zeros and
// positives. For example, i 0 and seed 0 give -3.33, and each seed shifts the pattern.
NDArray Floats(const TShape& s, int seed) {
  std::vector<float> v(s.ProdSize());
  for (size_t i = 0; i < v.size(); ++i) {
    v[i] = 0.37f * static_cast<float>(static_cast<int>((i * 7 + seed * 3) % 19) - 9);
  }
  return MakeTensor<float>(s, v);
}

std::vector<RosterEntry> Roster() {
  const TShape s{2, 3, 4, 5};
  // s is captured by copy so the factories stay valid after Roster returns.
  auto unary = [s](int i) { return ForwardCase{{Floats(s, i)}, {MakeFilled(s, kFloat32)}}; };
  std::vector<RosterEntry> r;
  // These are 21 one-input operators with default attributes. With the 8 added below, the total is
  // 29.
  for (const char* t : {"Relu",        "Sigmoid",         "Tanh",      "Exp",     "Log", "Abs",
                        "Ceil",        "Floor",           "Sign",      "Neg",     "Erf", "Softplus",
                        "Softsign",    "HardSwish",       "Identity",  "Dropout", "Elu", "Selu",
                        "HardSigmoid", "ThresholdedRelu", "ScaledTanh"}) {
    r.push_back({t, Attrs(), 1, unary});
  }
  r.push_back({"LeakyRelu", Attrs().Float("alpha", 0.2f), 1, unary});
  r.push_back({"ReluX", Attrs().Int("clip_value", 2), 1, unary});
  // CRelu's output has 6 channels for the input's 3.
  r.push_back({"CRelu", Attrs().Float("bias_filler", 0.5f), 1, [s](int i) {
                 return ForwardCase{{Floats(s, i)}, {MakeFilled({2, 6, 4, 5}, kFloat32)}};
               }});
  r.push_back(
      {"Clip", Attrs().Int("num_args", 3), 3, [s](int i) {
         // The lower bound -i differs for each run, so the runs produce different results.
         return ForwardCase{{Floats(s, i), Vec({-1.f * i}), Vec({2.f})}, {MakeFilled(s, kFloat32)}};
       }});
  r.push_back(
      {"PRelu", Attrs(), 2, [s](int i) {
         // The second input is shaped to the 3 channels of s.
         return ForwardCase{{Floats(s, i), Floats({3, 1, 1}, i + 1)}, {MakeFilled(s, kFloat32)}};
       }});
  r.push_back({"Power", Attrs(), 2, [s](int i) {
                 return ForwardCase{{Floats(s, i), Floats(s, i + 1)}, {MakeFilled(s, kFloat32)}};
               }});
  r.push_back({"Axpy", Attrs(), 3, [s](int i) {
                 // The first input is [2, 3], the batch and channel extents of s.
                 return ForwardCase{{Floats({2, 3}, i), Floats(s, i + 1), Floats(s, i + 2)},
                                    {MakeFilled(s, kFloat32)}};
               }});
  // The third input is flat, with 120 elements, the same count as s (2*3*4*5).
  r.push_back({"Eltwise", Attrs().Int("eltwise_type", 2).Int("num_args", 3), 3, [s](int i) {
                 return ForwardCase{{Floats(s, i), Floats(s, i + 1), Floats({120}, i + 2)},
                                    {MakeFilled(s, kFloat32)}};
               }});
  return r;
}

TEST(ActivationTest, AllTwentyNineByNameAndOnFourThreads) {
  const std::vector<RosterEntry> roster = Roster();
  // The count check catches an entry dropped from Roster.
  ASSERT_EQ(roster.size(), 29u);
  for (const RosterEntry& e : roster) {
    auto op = CreateInitOp(e.type, e.attrs);
    ASSERT_NE(op, nullptr) << e.type;
    EXPECT_EQ(op->GetType(), e.type);
    EXPECT_EQ(op->GetInputCount(), e.inputs) << e.type;
    EXPECT_EQ(op->GetOutputCount(), 1) << e.type;
    // One initialised operator object serves every concurrent run, and each run uses its own
    // tensors from make.
    EXPECT_TRUE(ConcurrentForwardMatches(*op, e.make)) << e.type;
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
