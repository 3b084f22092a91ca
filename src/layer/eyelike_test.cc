/*
 * Tests the EyeLike layer: diagonals for positive, negative, zero and out-of-range k, the dtype
 * attribute versus the input's own type, and each refusal with its record. A refused output must
 * keep its guard bytes.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(EyeLikeTest, Diagonals) {
  struct Case {
    int k;
    std::vector<float> want;
  };
  // Offsets are row-major in a 3x4 matrix: k = 1 marks 1, 6 and 11, and k = -1 marks 4 and 9. k =
  // 5 and INT32_MIN fall outside every row and leave all zeros.
  for (const Case& c : {Case{1, {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
                        Case{-1, {0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0}},
                        Case{0, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
                        Case{5, std::vector<float>(12, 0)},
                        Case{INT32_MIN, std::vector<float>(12, 0)}}) {
    auto op = CreateInitOp("EyeLike", Attrs().Int("k", c.k).Int("dtype", kFloat32));
    NDArray x = MakeFilled({3, 4}, kInt32);
    GuardedTensor y({3, 4}, kFloat32);
    ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0) << c.k;
    EXPECT_EQ(Values<float>(y.tensor()), c.want) << c.k;
  }
  auto bytes = CreateInitOp("EyeLike", Attrs().Int("dtype", kUint8));
  NDArray x = MakeFilled({2, 2}, kFloat32);
  GuardedTensor y({2, 2}, kUint8);
  ASSERT_EQ(Forward(*bytes, {&x}, {y.get()}), 0);
  EXPECT_EQ(Values<uint8_t>(y.tensor()), (std::vector<uint8_t>{1, 0, 0, 1}));
  // Without "dtype" the input's type: int64 here.
  LogRecorder log;
  auto own = CreateOp("EyeLike");
  // Init still succeeds when dtype is absent; only the missing key is logged.
  EXPECT_EQ(own->Init(Attrs()), 0);
  EXPECT_TRUE(log.Only(Tagged("op_name:EyeLike invalid attr key dtype")));
  NDArray xi = MakeFilled({2, 3}, kInt64);
  GuardedTensor yi({2, 3}, kInt64);
  ASSERT_EQ(Forward(*own, {&xi}, {yi.get()}), 0);
  EXPECT_EQ(Values<int64_t>(yi.tensor()), (std::vector<int64_t>{1, 0, 0, 0, 1, 0}));
}

TEST(EyeLikeTest, Refusals) {
  struct Case {
    Attrs attrs;
    TShape in, out;
    TypeFlag in_type, out_type;
    Record record;
  };
  const Attrs f = Attrs().Int("dtype", kFloat32);
  // Forward compares input and output rank before it demands rank 2, and these records follow that
  // check order. The int32 output under a float32 dtype is turned away by the output fit check.
  const std::vector<Case> cases = {
      {f, {2, 2, 2}, {2, 2, 2}, kFloat32, kFloat32, OpError("EyeLike", "Only 2D tensors are supported!")},
      {f, {2, 2}, {2, 2, 1}, kFloat32, kFloat32,
       OpError("EyeLike", "input's ndim not equal output's ndim!")},
      {f, {3, 4}, {4, 3}, kFloat32, kFloat32,
       OpError("EyeLike", "input's shape not equal output's shape!")},
      {f, {2, 2}, {2, 2}, kFloat32, kInt32,
       OpError("EyeLike", "output shape or dtype does not match input")},
      {Attrs(), {2, 2}, {2, 2}, kFloat16, kFloat16,
       Unsupported("EyeLike",
                   "bool, int8, uint8, int16, uint16, int32, uint32, int64,uint64, float, double", 9)},
  };
  for (const Case& c : cases) {
    auto op = CreateOp("EyeLike");
    op->Init(c.attrs);
    NDArray x = MakeFilled(c.in, c.in_type);
    GuardedTensor y(c.out, c.out_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
  LogRecorder log;
  // A float-valued k makes Init fail, unlike an absent dtype.
  EXPECT_EQ(CreateOp("EyeLike")->Init(Attrs().Float("k", 1.0f)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:EyeLike invalid attr DType")));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
