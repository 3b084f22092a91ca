/*
 * Tests Constant and ConstantOfShape through op_bench: copied and filled values, counts from zero,
 * negative, empty and rank-0 shapes, and refusals that log one record and leave the output's 0xA5
 * bytes untouched.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(ConstantTest, CopiesItsValue) {
  struct Case {
    NDArray value;
    TShape out;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  // A scalar value counts as one element, so only the first of the three -1s is replaced.
  cases.push_back({MakeTensor<float>({}, {2.5f}), {3}, {2.5f, -1, -1}});
  cases.push_back({MakeIota<float>({2, 3}), {6}, {0, 1, 2, 3, 4, 5}});
  for (Case& c : cases) {
    auto op = CreateInitOp("Constant", Attrs().Tensor("value", c.value));
    NDArray y = MakeTensor<float>(c.out, std::vector<float>(c.out.ProdSize(), -1));
    ASSERT_EQ(Forward(*op, {}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), c.want);
  }
  LogRecorder log;
  auto ints = CreateInitOp("Constant", Attrs().Tensor("value", MakeIota<int32_t>({2})));
  GuardedTensor yi({2}, kInt32);
  EXPECT_EQ(Forward(*ints, {}, {yi.get()}), -1);
  auto six = CreateInitOp("Constant", Attrs().Tensor("value", MakeIota<float>({2, 3})));
  GuardedTensor y5({5}, kFloat32);
  // Six values do not fit five elements, so the output stays all 0xA5 bytes.
  EXPECT_EQ(Forward(*six, {}, {y5.get()}), -1);
  EXPECT_EQ(log.Records(),
            (std::vector<Record>{Unsupported("Constant", "float32", kInt32),
                                 OpError("Constant", "output shape or dtype does not match input")}));
  EXPECT_EQ(Bytes(y5.tensor()), std::vector<uint8_t>(20, 0xA5));
  log.Clear();
  // value is required, so an empty attribute map fails Init.
  EXPECT_EQ(CreateOp("Constant")->Init(Attrs()), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Constant invalid attr key value")));
}

// Builds the 1-D int64 shape input from a list of dimensions.
NDArray Shape64(std::vector<int64_t> v) { return MakeTensor<int64_t>({uint32_t(v.size())}, v); }

TEST(ConstantOfShapeTest, Fills) {
  // Without "value", the operator's own float32 0 is used.
  auto zeros = CreateInitOp("ConstantOfShape", Attrs());
  NDArray s23 = Shape64({2, 3});
  NDArray y = MakeTensor<float>({2, 3}, std::vector<float>(6, -1));
  ASSERT_EQ(Forward(*zeros, {&s23}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), std::vector<float>(6, 0.0f));

  auto sevens = CreateInitOp("ConstantOfShape", Attrs().Tensor("value", MakeTensor<int32_t>({1}, {7})));
  GuardedTensor yi({2, 3}, kInt32);
  ASSERT_EQ(Forward(*sevens, {&s23}, {yi.get()}), 0);
  EXPECT_EQ(Values<int32_t>(yi.tensor()), std::vector<int32_t>(6, 7));

  struct Case {
    NDArray shape;
    std::vector<int32_t> want;
  };
  std::vector<Case> cases;
  // Every output starts as three -1s, so a want of three -1s means nothing was written.
  cases.push_back({Shape64({2, 0}), {-1, -1, -1}});
  // A product below 0 asks for no element either.
  cases.push_back({Shape64({-1}), {-1, -1, -1}});
  // 2 × -3 has an odd number of negatives, so the product is below zero and counts no element.
  cases.push_back({Shape64({2, -3}), {-1, -1, -1}});
  cases.push_back({Shape64({-1, 0, -1}), {-1, -1, -1}});
  // The zero makes the product zero even after the 2^40 factor.
  cases.push_back({Shape64({int64_t{1} << 40, 0}), {-1, -1, -1}});
  // A shape with no elements, like the rank-0 one below, has an empty product of 1, so exactly one
  // 7 is written.
  cases.push_back({NDArray({0}, kInt64), {7, -1, -1}});
  cases.push_back({MakeTensor<int64_t>({}, {3}), {7, -1, -1}});
  for (Case& c : cases) {
    NDArray out = MakeTensor<int32_t>({3}, {-1, -1, -1});
    LogRecorder log;
    ASSERT_EQ(Forward(*sevens, {&c.shape}, {&out}), 0);
    EXPECT_EQ(Values<int32_t>(out), c.want);
    EXPECT_TRUE(log.Empty());
  }
}

TEST(ConstantOfShapeTest, Refusals) {
  struct Case {
    NDArray value;
    NDArray shape;
    TShape out;
    TypeFlag out_type;
    Record record;
  };
  const Record out = OpError("ConstantOfShape", "output shape or dtype does not match input");
  const NDArray f = MakeTensor<float>({1}, {1});
  std::vector<Case> cases;
  // Two negatives give a positive product, which names no shape, so no output can match.
  cases.push_back({f, Shape64({-1, -2}), {4}, kFloat32, out});
  cases.push_back({f, Shape64({2, 3}), {5}, kFloat32, out});
  cases.push_back({f, Shape64({2, 3}), {6}, kInt32, out});
  // 2^31 × 4 elements are far more than the output's 6.
  cases.push_back({f, Shape64({int64_t{1} << 31, 4}), {6}, kFloat32, out});
  // The shape input must be int64.
  cases.push_back({f, MakeTensor<int32_t>({2}, {2, 3}), {6}, kFloat32,
                   Unsupported("ConstantOfShape", "int64", kInt32)});
  // An int64 value fails the value dtype check.
  cases.push_back({MakeTensor<int64_t>({1}, {1}), Shape64({2}), {2}, kInt64,
                   OpError("ConstantOfShape", "data type only support int8, int32, float")});
  cases.push_back({NDArray({0}, kFloat32), Shape64({2}), {2}, kFloat32,
                   OpError("ConstantOfShape", "value should hold at least one element")});
  for (Case& c : cases) {
    auto op = CreateInitOp("ConstantOfShape", Attrs().Tensor("value", c.value));
    GuardedTensor y(c.out, c.out_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.shape}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    // Whatever the refusal, every byte of the guarded output is still 0xA5.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
