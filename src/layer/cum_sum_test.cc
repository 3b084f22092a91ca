// CumSum: the four walking modes, axes and the refusals.
#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Runs one CumSum on a fresh op. The axis is passed as a one-element int32 tensor. The call
// expects success and returns the output values.
std::vector<float> Cum(const AttributeMap& attrs, const TShape& shape, const std::vector<float>& x,
                       int axis) {
  auto op = CreateInitOp("CumSum", attrs);
  NDArray in = MakeTensor<float>(shape, x);
  NDArray a = MakeTensor<int32_t>({1}, {axis});
  NDArray out = MakeFilled(shape, kFloat32);
  EXPECT_EQ(Forward(*op, {&in, &a}, {&out}), 0);
  return Values<float>(out);
}

TEST(CumSumTest, FourModes) {
  const std::vector<float> x = {1, 2, 3, 4};
  struct Case {
    int exclusive, reverse;
    std::vector<float> want;
  };
  // For 1, 2, 3, 4, exclusive reverse gives each element the sum of those after it. For example, 9
  // = 2 + 3 + 4, and the last element gets 0.
  for (const Case& c : std::vector<Case>{{0, 0, {1, 3, 6, 10}},
                                         {1, 0, {0, 1, 3, 6}},
                                         {0, 1, {10, 9, 7, 4}},
                                         {1, 1, {9, 7, 4, 0}}}) {
    const auto y = Cum(Attrs().Int("exclusive", c.exclusive).Int("reverse", c.reverse), {4}, x, 0);
    EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({4}, y), c.want));
  }
  // Exclusive: the sum of the elements before, -0.0 included, starts at +0.
  const auto y = Cum(Attrs().Int("exclusive", 1), {2}, {-0.0f, 1}, 0);
  // The first exclusive output is the starting sum +0, not the -0.0 input it precedes.
  EXPECT_FALSE(std::signbit(y[0]));
}

TEST(CumSumTest, AxesAndRoundingOrder) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  // On shape (2, 3) along axis 1, each row of three is summed on its own: 4, 5, 6 gives 4, 9, 15.
  // Axis -1 selects the same axis.
  EXPECT_EQ(Cum(Attrs(), {2, 3}, x, 1), (std::vector<float>{1, 3, 6, 4, 9, 15}));
  EXPECT_EQ(Cum(Attrs(), {2, 3}, x, -1), (std::vector<float>{1, 3, 6, 4, 9, 15}));
  // Along axis 0, the second row adds the first row column by column: 1 + 4, 2 + 5, 3 + 6.
  EXPECT_EQ(Cum(Attrs(), {2, 3}, x, 0), (std::vector<float>{1, 2, 3, 5, 7, 9}));
  EXPECT_EQ(Cum(Attrs().Int("reverse", 1), {2, 3}, x, 0), (std::vector<float>{5, 7, 9, 4, 5, 6}));
  // Sums round in walking order: 2^24 + 1 + 1 loses both ones from the
  // front but keeps them from the back.
  EXPECT_EQ(Cum(Attrs(), {3}, {16777216.0f, 1, 1}, 0)[2], 16777216.0f);
  EXPECT_EQ(Cum(Attrs().Int("reverse", 1), {3}, {16777216.0f, 1, 1}, 0)[0], 16777218.0f);
}

TEST(CumSumTest, Refusals) {
  auto op = CreateInitOp("CumSum", Attrs());
  NDArray x = MakeIota<float>({2, 2});
  NDArray y = MakeFilled({2, 2}, kFloat32);
  NDArray short_y = MakeFilled({3}, kFloat32);
  NDArray a64 = MakeTensor<int64_t>({1}, {0});
  NDArray a2 = MakeTensor<int32_t>({1}, {2});
  NDArray a0 = MakeTensor<int32_t>({1}, {0});
  LogRecorder log;
  // An int64 axis tensor is refused with exactly one record.
  EXPECT_EQ(Forward(*op, {&x, &a64}, {&y}), -1);
  EXPECT_EQ(log.Records().size(), 1u);
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x, &a2}, {&y}), -1);
  EXPECT_TRUE(log.Only(Untagged(rtc::LS_ERROR, "axis 2 out of range for 2")));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x, &a0}, {&short_y}), -1);
  EXPECT_TRUE(log.Only(OpError("CumSum", "output shape error")));
  // The 16 bytes of y (four floats) and the 12 bytes of short_y (three floats) are unchanged by
  // the refused runs.
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(16, 0xA5));
  EXPECT_EQ(Bytes(short_y), std::vector<uint8_t>(12, 0xA5));
  log.Clear();
  // A string value for the int attribute "reverse" makes Init fail.
  EXPECT_EQ(op->Init(Attrs().Str("reverse", "yes")), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:CumSum invalid attr DType")));
}

TEST(CumSumTest, SharedObjectAcrossThreads) {
  auto op = CreateInitOp("CumSum", Attrs().Int("exclusive", 1).Int("reverse", 1));
  // One op object runs cases built per thread index t. Each case has its own cosine data and axis
  // t % 3, so all three axes of the (2, 3, 4) input are exercised.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    std::vector<float> v(24);
    for (int j = 0; j < 24; ++j) v[j] = std::cos(0.4f * (t + 1) * j);
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({2, 3, 4}, v));
    c.inputs.push_back(MakeTensor<int32_t>({1}, {t % 3}));
    c.outputs.push_back(MakeFilled({2, 3, 4}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
