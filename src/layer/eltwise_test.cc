// Eltwise: the folds, the unary functions and their domain warnings.
#include <cmath>
#include <limits>

#include "layer/layer_test_util.h"
#include "op_bench/op_bench.h"
#include "support/capture.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Expected NaNs are compared with std::isnan, since NaN never equals itself.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

NDArray Vec(const std::vector<float>& v) {
  return MakeTensor<float>({static_cast<unsigned>(v.size())}, v);
}

std::unique_ptr<VantrelLayer> Make(int type, int num_args) {
  return CreateInitOp("Eltwise", Attrs().Int("eltwise_type", type).Int("num_args", num_args));
}

// Runs Eltwise `type` over the inputs into an output of input 0's shape.
std::vector<float> RunOp(int type, std::vector<NDArray> inputs, int expect = 0) {
  auto op = Make(type, static_cast<int>(inputs.size()));
  if (op == nullptr) return {};
  EXPECT_EQ(op->GetInputCount(), static_cast<int>(inputs.size()));
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  NDArray out = MakeFilled(inputs[0].Shape(), kFloat32);
  EXPECT_EQ(Forward(*op, in, {&out}), expect) << type;
  return Values<float>(out);
}

::testing::AssertionResult Same(const std::vector<float>& got, const std::vector<float>& want) {
  return BitsEqual<float>(Vec(got), want);
}

TEST(EltwiseTest, FoldsInInputOrder) {
  const std::vector<float> a = {1.5f, -2.f, 0.1f, 3.f, -0.0f, 7.f};
  const std::vector<float> b = {0.2f, 4.f, 0.7f, -3.f, 0.0f, 1e30f};
  const std::vector<float> c = {-1.f, 0.5f, 1e-3f, 2.f, -0.0f, 1e30f};
  std::vector<float> prod, sum;
  for (int i = 0; i < 6; ++i) {
    // Expected values use the layer's own operation order, ((1 * a) * b) * c and c + (b + a), so
    // rounding matches too. In column 5 the product overflows: 7 * 1e30 * 1e30 is infinity.
    prod.push_back(((1.0f * a[i]) * b[i]) * c[i]);
    sum.push_back(c[i] + (b[i] + a[i]));
  }
  EXPECT_TRUE(Same(RunOp(0, {Vec(a), Vec(b), Vec(c)}), prod));
  EXPECT_TRUE(Same(RunOp(1, {Vec(a), Vec(b), Vec(c)}), sum));
  // Column 4 traced for MAX: acc -0 against v 0 takes 0, since -0 > 0 is false, then acc 0 against
  // v -0 takes -0, since 0 > -0 is false.
  EXPECT_TRUE(Same(RunOp(2, {Vec(a), Vec(b), Vec(c)}), {1.5f, 4.f, 0.7f, 3.f, -0.0f, 1e30f}));
  EXPECT_TRUE(Same(RunOp(15, {Vec(a), Vec(b), Vec(c)}), {-1.f, -2.f, 1e-3f, -3.f, -0.0f, 7.f}));
  // One input: SUM copies it, PROD multiplies by 1.0 (-0 * 1 stays -0).
  EXPECT_TRUE(Same(RunOp(1, {Vec(a)}), a));
  EXPECT_TRUE(Same(RunOp(0, {Vec(a)}), a));
  // Counts, not shapes, are matched.
  EXPECT_TRUE(Same(RunOp(1, {MakeTensor<float>({2, 3}, a), Vec(b)}), RunOp(1, {Vec(a), Vec(b)})));
}

TEST(EltwiseTest, MaxAndMinNaNOrder) {
  struct Case {
    int type;
    float first, second, want;
  };
  // Each row is type, input 0, input 1 and result, where 2 is MAX and 15 is MIN. Only the operand
  // order changes between paired rows.
  const Case cases[] = {
      {2, 1.f, kNaN, kNaN}, {2, kNaN, 1.f, 1.f}, {15, 1.f, kNaN, 1.f}, {15, kNaN, 1.f, kNaN}};
  for (const Case& c : cases) {
    const float got = RunOp(c.type, {Vec({c.first}), Vec({c.second})})[0];
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.type << " " << c.first;
    } else {
      EXPECT_EQ(got, c.want) << c.type << " " << c.first;
    }
  }
}

TEST(EltwiseTest, UnaryFunctionsBitExactAndInputOneIgnored) {
  struct Case {
    int type;
    float (*f)(float);
  };
  const Case cases[] = {
      {3, [](float x) { return sinf(x); }},    {4, [](float x) { return sinhf(x); }},
      {5, [](float x) { return cosf(x); }},    {6, [](float x) { return coshf(x); }},
      {7, [](float x) { return tanf(x); }},    {8, [](float x) { return acosf(x); }},
      {9, [](float x) { return acoshf(x); }},  {10, [](float x) { return asinf(x); }},
      {11, [](float x) { return asinhf(x); }}, {12, [](float x) { return atanf(x); }},
      {13, [](float x) { return atanhf(x); }}, {14, [](float x) { return sqrtf(x); }},
  };
  // Some of these are out of domain for some functions, for example 1.25 for acos and 0.3 for
  // acosh. Those results are still compared, because the expected value comes from the same libm
  // call.
  const std::vector<float> x = {0.3f, 0.99f, 1.25f, 2.5f, 9.f, 0.f};
  // An int32 input 1 shows that unary types check and read input 0 only.
  const NDArray other = MakeTensor<int32_t>({6}, {1, 2, 3, 4, 5, 6});  // never read
  for (const Case& c : cases) {
    std::vector<float> want;
    for (float v : x) want.push_back(c.f(v));
    EXPECT_TRUE(Same(RunOp(c.type, {Vec(x), other}), want)) << c.type;
  }
}

TEST(EltwiseTest, DomainWarningsOnePerElement) {
  struct Case {
    int type;
    float x;
    std::string warning;  // empty: none
    float want;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The rows probe boundaries. sqrt(0), acos(1) and acosh(1) give no warning. atanh(±1) warns
  // because NotInsideUnit includes the endpoints, yet still returns ±infinity. NaN inputs fail
  // every domain test, so they give NaN without a warning.
  const Case cases[] = {
      {14, -4.f, "Invalid input value for sqrt: -4", kNaN},
      {14, 0.f, "", 0.f},
      {8, 1.f, "", 0.f},
      {8, 1.5f, "Invalid input value for arccosine: 1.5", kNaN},
      {10, -1.5f, "Invalid input value for arcsine: -1.5", kNaN},
      {9, 1.f, "", 0.f},
      {9, 0.5f, "Invalid input value for hyperbolic arccosine: 0.5", kNaN},
      {13, 1.f, "Invalid input value for hyperbolic arctangent: 1", inf},
      {13, -1.f, "Invalid input value for hyperbolic arctangent: -1", -inf},
      {8, kNaN, "", kNaN},
      {9, kNaN, "", kNaN},
      {10, kNaN, "", kNaN},
      {13, kNaN, "", kNaN},
      {14, kNaN, "", kNaN},
  };
  for (const Case& c : cases) {
    // A fresh recorder per case keeps each case's records apart.
    LogRecorder log;
    const float got = RunOp(c.type, {Vec({c.x})})[0];
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << c.type << " " << c.x;
    } else {
      EXPECT_EQ(got, c.want) << c.type << " " << c.x;
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(log.Empty());
    } else {
      EXPECT_TRUE(log.Only(Untagged(rtc::LS_WARNING, c.warning)));
    }
  }
  LogRecorder log;
  // No record is expected for 4, and the two warnings come in element order.
  RunOp(14, {Vec({-1.f, 4.f, -2.f})});
  EXPECT_TRUE(log.InOrder({Untagged(rtc::LS_WARNING, "Invalid input value for sqrt: -1"),
                           Untagged(rtc::LS_WARNING, "Invalid input value for sqrt: -2")}));
  EXPECT_EQ(log.Records().size(), 2u);
}

TEST(EltwiseTest, WarningsAboveTheThresholdAreNotBuilt) {
  const auto saved = static_cast<rtc::LoggingSeverity>(rtc::LogMessage::dbg_sev_.load());
  // With the debug threshold at LS_NONE and a sink taking errors only, warnings are not loggable.
  // ApplyUnary then skips the domain test, so there is no record and stderr stays empty, while
  // sqrt(-4) still gives NaN.
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  std::vector<float> y;
  size_t records = 0;
  const std::string err = vrt_testing::CaptureStderr([&] {
    ScopedLogSink errors_only(rtc::LS_ERROR);
    y = RunOp(14, {Vec({-4.f})});
    records = errors_only.size();
  });
  rtc::LogMessage::LogToDebug(saved);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(err, "");
}

TEST(EltwiseTest, Refusals) {
  // Both codes lie outside EltwiseType. Init accepts them and only Forward refuses them.
  for (int code : {16, -1}) {
    auto op = Make(code, 2);
    ASSERT_NE(op, nullptr);
    NDArray a = Vec({1, 2}), b = Vec({3, 4}), c = Vec({5});
    NDArray out = MakeFilled({2}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&a, &b}, {&out}), -1);
    EXPECT_TRUE(log.Only(Untagged(
        rtc::LS_ERROR,
        "op_name:ElementTwise, msg: Wrong ElemenTwise type, given: " + std::to_string(code))));
    log.Clear();
    // The same op with unequal counts reports the size error instead of the type error, because
    // sizes are checked first.
    EXPECT_EQ(Forward(*op, {&a, &c}, {&out}), -1);
    EXPECT_TRUE(log.Only(OpError("ElementTwise", "data size != bottom_bolbs size")));
    // The output still holds the 0xA5 bytes it is expected to start with, so a refused Forward
    // writes nothing.
    EXPECT_TRUE(BytesEqual(out, std::vector<uint8_t>(8, 0xA5)));
  }
  {
    auto op = CreateOp("Eltwise");
    LogRecorder log;
    EXPECT_EQ(op->Init(Attrs().Int("eltwise_type", 1).Int("num_args", 0)), -1);
    EXPECT_TRUE(log.Only(OpError("ElementTwise", "num_args_ should be >= 1")));
  }
  struct Case {
    int type;
    std::vector<NDArray> inputs;
    TShape out;
    Record record;
  };
  // The cases are: 6 against 9 elements for SUM; a count mismatch for unary SIN, whose input 1 is
  // otherwise unread; an int32 input 1 for SUM; and an output of 3 for an input of 2.
  const Case cases[] = {
      {1,
       {MakeFilled({2, 3}, kFloat32, 0), MakeFilled({3, 3}, kFloat32, 0)},
       {2, 3},
       OpError("ElementTwise", "data size != bottom_bolbs size")},
      {3,
       {MakeFilled({2}, kFloat32, 0), MakeFilled({3}, kFloat32, 0)},
       {2},
       OpError("ElementTwise", "data size != bottom_bolbs size")},
      {1,
       {MakeFilled({2}, kFloat32, 0), MakeFilled({2}, kInt32, 0)},
       {2},
       Unsupported("Eltwise", "float32", 6)},
      {1,
       {MakeFilled({2}, kFloat32, 0)},
       {3},
       OpError("ElementTwise", "output size is not equal input size")},
  };
  for (const Case& c : cases) {
    auto op = Make(c.type, static_cast<int>(c.inputs.size()));
    std::vector<NDArray> inputs = c.inputs;
    std::vector<NDArray*> in;
    for (NDArray& t : inputs) in.push_back(&t);
    GuardedTensor out(c.out, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, in, {out.get()}), -1);
    EXPECT_TRUE(log.Only(c.record));
    // Four bytes per float32 element, all expected to be left untouched by the refusal.
    EXPECT_TRUE(BytesEqual(out.tensor(), std::vector<uint8_t>(c.out.ProdSize() * 4, 0xA5)));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
