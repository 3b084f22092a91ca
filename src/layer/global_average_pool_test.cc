/*
 * Runs both float32 global pools through op_bench on small tensors: their values, float rounding
 * of the running sum, NaN and empty planes, and the inputs each refuses. Each op is made by its
 * registered name, run through Forward, and read back with Values or Bytes.
 */
#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(GlobalPoolTest, AverageAndMaximum) {
  NDArray x = MakeTensor<float>({1, 2, 2, 2}, {1, 2, 3, 4, -1, -2, -3, -4});
  // A 4-D and a 2-D output are both accepted, since only the first two extents must match.
  for (const TShape& ys : {TShape{1, 2, 1, 1}, TShape{1, 2}}) {
    NDArray avg = MakeFilled(ys, kFloat32), max = MakeFilled(ys, kFloat32);
    EXPECT_EQ(Forward(*CreateOp("GlobalAveragePool"), {&x}, {&avg}), 0);
    EXPECT_EQ(Forward(*CreateOp("GlobalMaxPool"), {&x}, {&max}), 0);
    EXPECT_EQ(Values<float>(avg), (std::vector<float>{2.5f, -2.5f}));
    EXPECT_EQ(Values<float>(max), (std::vector<float>{4, -1}));
  }
  // test_globalaveragepool_precomputed style: the float running sum loses the ones.
  NDArray big = MakeTensor<float>({1, 1, 2, 2}, {16777216.f, 1, 1, 1});
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*CreateOp("GlobalAveragePool"), {&big}, {&y}), 0);
  // 16777216 + 1 rounds back to 16777216 in float, so each one is lost and the mean is 16777216 /
  // 4 = 4194304.
  EXPECT_EQ(Values<float>(y), std::vector<float>{4194304.f});
  NDArray nan_first = MakeTensor<float>({1, 2, 1, 2}, {NAN, 1, 1, NAN});
  NDArray m = MakeFilled({1, 2, 1, 1}, kFloat32);
  // Plane {NaN, 1} keeps its NaN first element; plane {1, NaN} keeps 1, because 1 < NaN is false.
  EXPECT_EQ(Forward(*CreateOp("GlobalMaxPool"), {&nan_first}, {&m}), 0);
  EXPECT_TRUE(std::isnan(Values<float>(m)[0]));
  EXPECT_EQ(Values<float>(m)[1], 1.f);
  NDArray empty = MakeTensor<float>({1, 1, 0, 2}, {});
  // The empty plane has size 0, so no input is read; the mean is 0 / 0, a NaN written over y's
  // earlier value.
  EXPECT_EQ(Forward(*CreateOp("GlobalAveragePool"), {&empty}, {&y}), 0);
  EXPECT_TRUE(std::isnan(Values<float>(y)[0]));
}

TEST(GlobalPoolTest, Refusals) {
  for (const char* label : {"GlobalAveragePool", "GlobalMaxPool"}) {
    auto op = CreateOp(label);
    const std::string l = label;
    NDArray x = MakeIota<float>({1, 2, 2, 2});
    NDArray y = MakeFilled({1, 2, 1, 1}, kFloat32);
    NDArray small = MakeFilled({1, 1, 1, 1}, kFloat32);
    NDArray xi = MakeIota<int32_t>({1, 2, 2, 2});
    NDArray x3 = MakeIota<float>({2, 2, 2});
    LogRecorder log;
    // The five refusals in order: two inputs, two outputs, an int32 input, output channels 1
    // against input channels 2, and a 3-D input.
    EXPECT_EQ(Forward(*op, {&x, &x}, {&y}), -1);
    EXPECT_EQ(Forward(*op, {&x}, {&y, &y}), -1);
    EXPECT_EQ(Forward(*op, {&xi}, {&y}), -1);
    EXPECT_EQ(Forward(*op, {&x}, {&small}), -1);
    EXPECT_EQ(Forward(*op, {&x3}, {&y}), -1);
    EXPECT_TRUE(log.InOrder({OpError(l, l + " Input: [data]"), OpError(l, l + " Output: [output]"),
                             Unsupported(l, "float32", kInt32),
                             OpError(l, "output shape does not match input shape"),
                             OpError(l, "output shape does not match input shape")}));
    // y's eight bytes still hold the 0xA5 fill, so no refused call wrote to it.
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(8, 0xA5));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
