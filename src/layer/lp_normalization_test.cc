// LpNormalization: division by the L1 or L2 norm of each group.
#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Builds and initialises the operator, runs it once on a float32 tensor into a prefilled float32
// output of the same shape, expects status 0 and returns the output's values.
std::vector<float> Normalized(const AttributeMap& attrs, const TShape& shape,
                              const std::vector<float>& x) {
  auto op = CreateInitOp("LpNormalization", attrs);
  NDArray in = MakeTensor<float>(shape, x);
  NDArray out = MakeFilled(shape, kFloat32);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0);
  return Values<float>(out);
}

TEST(LpNormalizationTest, DividesByTheGroupNorm) {
  // p 1 on {3, -4} divides by the L1 norm 3 + 4 = 7; the next case, with p 2 by default, divides
  // by sqrt(9 + 16) = 5.
  EXPECT_EQ(Normalized(Attrs().Ints("axis", {0}).Int("p", 1), {2}, {3, -4}),
            (std::vector<float>{3.0f / 7, -4.0f / 7}));
  EXPECT_EQ(Normalized(Attrs().Ints("axis", {0}), {2}, {3, -4}), (std::vector<float>{0.6f, -0.8f}));
  // No axis takes the whole tensor (norm 5); axis 1 groups the rows {3, 4} and {6, 8}, with norms
  // 5 and 10; axis 0 groups the columns {3, 4} and {4, 3}, both with norm 5.
  EXPECT_EQ(Normalized(Attrs(), {2, 2}, {3, 0, 4, 0}), (std::vector<float>{0.6f, 0, 0.8f, 0}));
  EXPECT_EQ(Normalized(Attrs().Ints("axis", {1}), {2, 2}, {3, 4, 6, 8}),
            (std::vector<float>{0.6f, 0.8f, 0.6f, 0.8f}));
  EXPECT_EQ(Normalized(Attrs().Ints("axis", {0}), {2, 2}, {3, 4, 4, 3}),
            (std::vector<float>{0.6f, 0.8f, 0.8f, 0.6f}));
  // Two of three axes: groups over axes 0 and 1, one per last index.
  std::vector<float> x(8);
  // Values run from -1.25 to 2.25; group k holds flat indices k, k + 2, k + 4 and k + 6, and the
  // reference is taken in double then rounded, so one ULP of difference is allowed.
  for (int i = 0; i < 8; ++i) x[i] = 0.5f * i - 1.25f;
  const auto y = Normalized(Attrs().Ints("axis", {0, 1}), {2, 2, 2}, x);
  for (int k = 0; k < 2; ++k) {
    double s = 0;
    for (int i = k; i < 8; i += 2) s += double{x[i]} * x[i];
    for (int i = k; i < 8; i += 2) {
      EXPECT_LE(UlpDistance(y[i], static_cast<float>(x[i] / std::sqrt(s))), 1u) << i;
    }
  }
  // An all-zero group: 0 / 0.
  const auto z = Normalized(Attrs().Ints("axis", {1}), {2, 2}, {0, 0, 1, 1});
  // Row {0, 0} has norm 0, so both of its elements come out NaN.
  EXPECT_TRUE(std::isnan(z[0]) && std::isnan(z[1]));
  // float64 too.
  auto op = CreateInitOp("LpNormalization", Attrs().Int("p", 1));
  NDArray xd = MakeTensor<double>({2}, {1, 3});
  NDArray yd = MakeFilled({2}, kFloat64);
  EXPECT_EQ(Forward(*op, {&xd}, {&yd}), 0);
  // p 1 over the whole tensor {1, 3}: the norm is 4, giving 0.25 and 0.75 exactly.
  EXPECT_EQ(Values<double>(yd), (std::vector<double>{0.25, 0.75}));
}

TEST(LpNormalizationTest, Refusals) {
  for (int p : {0, 3}) {
    auto op = CreateOp("LpNormalization");
    LogRecorder log;
    EXPECT_EQ(op->Init(Attrs().Int("p", p)), -1);
    EXPECT_TRUE(log.Only(OpError("LpNormalization", "only 1 or 2 are supported!")));
  }
  auto op = CreateInitOp("LpNormalization", Attrs().Ints("axis", {0, 0}));
  NDArray x = MakeIota<float>({2, 2, 2});
  NDArray y = MakeFilled({2, 2, 2}, kFloat32);
  NDArray xi = MakeIota<int32_t>({2});
  NDArray yi = MakeFilled({2}, kInt32);
  NDArray yd = MakeFilled({2, 2, 2}, kFloat64);
  NDArray y3 = MakeFilled({3}, kFloat32);
  LogRecorder log;
  // Axis 0 listed twice passes Init and fails only inside the ReduceL2 that the default p 2
  // selects; each later call logs only its own message, so the dtype, dtype-match and size checks
  // run before the reduction.
  EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("ReduceL2", "axes should be distinct and within the input's rank")));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&xi}, {&yi}), -1);
  EXPECT_TRUE(log.Only(Unsupported("LpNormalization", "float32 and double", 6)));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x}, {&yd}), -1);
  EXPECT_TRUE(log.Only(OpError("LpNormalization", "input's dtype not equal output's dtype!")));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x}, {&y3}), -1);
  EXPECT_TRUE(log.Only(OpError("LpNormalization", "output size is not equal input size")));
  // y's eight floats still hold the fill pattern after the failed reduction.
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(32, 0xA5));
}

TEST(LpNormalizationTest, RefusesAnAxisListedTwice) {
  struct Case {
    int p;
    std::vector<int> axis;
    const char* reduction;
  };
  NDArray x = MakeTensor<float>({2, 3}, {-1.5f, -1, -0.5f, 0, 0.5f, 1});
  // On rank 2, -1 is axis 1 and -2 is axis 0, so each case names one axis twice; the error comes
  // from whichever reduction p selects.
  for (const Case& c : std::vector<Case>{{1, {1, 1}, "ReduceL1"},
                                         {2, {1, 1}, "ReduceL2"},
                                         {2, {1, -1}, "ReduceL2"},
                                         {1, {-2, 0}, "ReduceL1"}}) {
    auto op = CreateInitOp("LpNormalization", Attrs().Int("p", c.p).Ints("axis", c.axis));
    NDArray y = MakeFilled({2, 3}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
    EXPECT_TRUE(
        log.Only(OpError(c.reduction, "axes should be distinct and within the input's rank")));
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(24, 0xA5));
  }
}

TEST(LpNormalizationTest, NegativeAxisTwiceAndAcrossThreads) {
  auto op = CreateInitOp("LpNormalization", Attrs().Ints("axis", {-1}));
  NDArray x = MakeTensor<float>({2, 2}, {3, 4, 6, 8});
  // Two runs on one op must give the same rows, with the scratch kept between calls.
  for (int run = 0; run < 2; ++run) {
    NDArray y = MakeFilled({2, 2}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), (std::vector<float>{0.6f, 0.8f, 0.6f, 0.8f}));
  }
  NDArray x3 = MakeIota<float>({2, 3, 2});
  NDArray y3 = MakeFilled({2, 3, 2}, kFloat32);
  // -1 is resolved on each call: on rank 3 it is axis 2, so iota's first two values 0 and 1 form
  // one group of L2 norm 1 and stay 0 and 1.
  EXPECT_EQ(Forward(*op, {&x3}, {&y3}), 0);  // still the last axis
  const auto v = Values<float>(y3);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    std::vector<float> v(12);
    // Adding 2 to the sine keeps every value in [1, 3], so no group norm is zero; each thread t
    // gets its own input.
    for (int j = 0; j < 12; ++j) v[j] = std::sin(0.8f * (t + 1) * j) + 2.0f;
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({3, 4}, v));
    c.outputs.push_back(MakeFilled({3, 4}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
