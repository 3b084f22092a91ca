/*
 * Runs Concat through the op_bench helpers. It covers joining float32 and int8 inputs along an
 * axis and refusing a bad axis, mismatched dtypes or axis lengths, wrong counts and bad Init
 * attributes. It checks the logged records and the output bytes left behind.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(ConcatTest, JoinsAlongTheAxis) {
  struct Case {
    TShape a, b, out;
    int dimension;
    TypeFlag dtype;
    std::vector<int> want;  // as indices: a's elements 0.., b's 100..
  };
  // The first two cases give the same bytes: dimension 0 on [2,3] and [4,3] makes outer 1 and
  // inner 3, which are the same views as in the [1,2,3] and [1,4,3] case.
  const std::vector<Case> cases = {
      {{1, 2, 3},
       {1, 4, 3},
       {1, 6, 3},
       1,
       kFloat32,
       {0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
      {{2, 3},
       {4, 3},
       {6, 3},
       0,
       kFloat32,
       {0, 1, 2, 3, 4, 5, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111}},
      {{2, 2}, {2, 2}, {2, 4}, -1, kInt8, {0, 1, 100, 101, 2, 3, 102, 103}},
  };
  // In the int8 case, dimension -1 resolves to axis 1 of [2,4]. Each output row takes two bytes of
  // a and then two of b, hence 0, 1, 100, 101, 2, 3, 102, 103.
  for (const Case& c : cases) {
    auto op = CreateInitOp("Concat", Attrs().Int("num_args", 2).Int("dimension", c.dimension));
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->GetInputCount(), 2);
    std::vector<int> av(c.a.ProdSize()), bv(c.b.ProdSize());
    for (size_t i = 0; i < av.size(); ++i) av[i] = static_cast<int>(i);
    for (size_t i = 0; i < bv.size(); ++i) bv[i] = 100 + static_cast<int>(i);
    NDArray a, b;
    if (c.dtype == kInt8) {
      a = MakeTensor<int8_t>(c.a, std::vector<int8_t>(av.begin(), av.end()));
      b = MakeTensor<int8_t>(c.b, std::vector<int8_t>(bv.begin(), bv.end()));
    } else {
      a = MakeTensor<float>(c.a, std::vector<float>(av.begin(), av.end()));
      b = MakeTensor<float>(c.b, std::vector<float>(bv.begin(), bv.end()));
    }
    // In every case the inputs' axis lengths sum exactly to the output's, so each element of y is
    // written.
    GuardedTensor y(c.out, c.dtype);
    EXPECT_EQ(Forward(*op, {&a, &b}, {y.get()}), 0);
    if (c.dtype == kInt8) {
      EXPECT_TRUE(BitsEqual(y.tensor(), std::vector<int8_t>(c.want.begin(), c.want.end())));
    } else {
      EXPECT_TRUE(BitsEqual(y.tensor(), std::vector<float>(c.want.begin(), c.want.end())));
    }
  }
}

TEST(ConcatTest, RefusesBadAxisAndLateViewFailure) {
  // A dimension of 4 on rank-4 inputs is out of range: CanonicalAxis logs first, then Forward
  // refuses with its own record.
  auto op = CreateInitOp("Concat", Attrs().Int("num_args", 2).Int("dimension", 4));
  NDArray a = MakeIota<float>({1, 2, 2, 2});
  NDArray y = MakeFilled({1, 4, 2, 2}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&a, &a}, {&y}), -1);
  EXPECT_TRUE(log.InOrder({Untagged(rtc::LS_ERROR, "axis 4 out of range for 4"),
                           OpError("Concat", "dimension != in_dim")}));
  log.Clear();
  // The second input cannot be viewed as [outer=1, 4, 3]: the first is copied.
  auto op2 = CreateInitOp("Concat", Attrs().Int("num_args", 2).Int("dimension", 1));
  NDArray x0 = MakeIota<float>({1, 2, 3});
  NDArray x1 = MakeIota<float>({2, 4, 3});
  NDArray out = MakeFilled({1, 6, 3}, kFloat32);
  // x1 holds 24 elements and cannot be viewed as [1,4,3]. Reshape logs, then Concatenate refuses
  // that view after x0's 6 floats are already at the start of out.
  EXPECT_EQ(Forward(*op2, {&x0, &x1}, {&out}), -1);
  EXPECT_TRUE(
      log.InOrder({Untagged(rtc::LS_ERROR, "target shape size is different from current shape"),
                   OpError("Concat", "only support 3 dims for input")}));
  const std::vector<float> got = Values<float>(out);
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 6), Values<float>(x0));
}

TEST(ConcatTest, RefusesMismatchesBeforeCopying) {
  auto op = CreateInitOp("Concat", Attrs().Int("num_args", 2).Int("dimension", 1));
  NDArray i8 = MakeIota<int8_t>({2, 2});
  NDArray i16 = MakeIota<int16_t>({2, 2});
  NDArray y8 = MakeFilled({2, 4}, kInt8);
  NDArray wide = MakeIota<int8_t>({2, 3});
  LogRecorder log;
  // An int16 input against an int8 output fails the dtype comparison.
  EXPECT_EQ(Forward(*op, {&i8, &i16}, {&y8}), -1);
  EXPECT_EQ(Forward(*op, {&i8, &wide}, {&y8}), -1);  // 2 + 3 > 4
  // Both refusals come from the shape and dtype check, and y8 keeps all its 0xA5 bytes, so no copy
  // started.
  EXPECT_EQ(log.Records().size(), 2u);
  EXPECT_TRUE(log.Has(OpError("Concat", "input shape or dtype does not match output")));
  EXPECT_EQ(Bytes(y8), std::vector<uint8_t>(8, 0xA5));
  log.Clear();
  std::vector<NDArray*> outs{&y8};
  EXPECT_EQ(op->Forward({}, outs), -1);
  EXPECT_TRUE(log.Only(OpError("Concat", "bottom_blobs size != num_args_")));
}

TEST(ConcatTest, InitRefusesMissingOrZeroCounts) {
  LogRecorder log;
  // A num_args below 1 fails Init only after both attributes were read.
  EXPECT_EQ(CreateOp("Concat")->Init(Attrs().Int("num_args", 0).Int("dimension", 0)), -1);
  EXPECT_TRUE(log.Only(OpError("Concat", "num_args_ should be >= 1")));
  log.Clear();
  // dimension has no default, so leaving it out fails in ReadValue.
  EXPECT_EQ(CreateOp("Concat")->Init(Attrs().Int("num_args", 2)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Concat invalid attr key dimension")));
}

TEST(ConcatTest, CountChecks) {
  auto op = CreateInitOp("Concat", Attrs().Int("num_args", 2).Int("dimension", 0));
  NDArray a = MakeIota<float>({2});
  NDArray y = MakeFilled({4}, kFloat32);
  LogRecorder log;
  // One input against num_args 2, then two outputs: each is refused with its own record, in that
  // order.
  EXPECT_EQ(Forward(*op, {&a}, {&y}), -1);
  EXPECT_EQ(Forward(*op, {&a, &a}, {&y, &y}), -1);
  EXPECT_TRUE(log.InOrder({OpError("Concat", "bottom_blobs size != num_args_"),
                           OpError("Concat", "top_blobs size != 1")}));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
