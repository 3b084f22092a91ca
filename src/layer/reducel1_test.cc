// ReduceL1 and ReduceL2 over their six element types, their direct use with
// an output shaped like the input, and their refusals.
#include "layer/reducel1.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "layer/reducel2.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Creates and initialises the named operator with only "axes", runs it once and returns every
// element of the output. A non-zero return fails the calling test.
template <typename T>
std::vector<T> Norm(const char* type, const std::vector<int>& axes, const TShape& x_shape,
                    const std::vector<T>& x, const TShape& y_shape) {
  auto op = CreateInitOp(type, Attrs().Ints("axes", axes));
  NDArray in = MakeTensor<T>(x_shape, x);
  // The output starts filled with a marker pattern, so every expected value must have been written
  // by Forward.
  NDArray out = MakeFilled(y_shape, ElementCode<T>::value);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0);
  return Values<T>(out);
}

TEST(ReduceL2Test, IntegerSquaresAndTruncatedRoot) {
  // 3*3 + 4*4 = 25, whose root is 5.
  EXPECT_EQ(Norm<int32_t>("ReduceL2", {}, {2}, {3, 4}, {1}), std::vector<int32_t>{5});
  // 1 + 1 = 2, whose root 1.414 truncates to 1.
  EXPECT_EQ(Norm<int32_t>("ReduceL2", {}, {2}, {1, 1}, {1}), std::vector<int32_t>{1});
  EXPECT_EQ(Norm<int32_t>("ReduceL2", {}, {2}, {-3, 4}, {1}), std::vector<int32_t>{5});
  // Along axis 1 of [[1,3],[2,2]], 1 + 9 = 10 gives root 3.16, truncated to 3, and 4 + 4 = 8 gives
  // root 2.83, truncated to 2.
  EXPECT_EQ(Norm<uint64_t>("ReduceL2", {1}, {2, 2}, {1, 3, 2, 2}, {2}),
            (std::vector<uint64_t>{3, 2}));
  // A square above 2^63 saturates the int64 sum; the root of INT64_MAX.
  const int64_t big = int64_t{1} << 32;
  EXPECT_EQ(Norm<int64_t>("ReduceL2", {}, {1}, {big}, {1}),
            std::vector<int64_t>{static_cast<int64_t>(std::sqrt(9223372036854775807.0))});
}

TEST(ReduceL1Test, AbsoluteSumsPerAxisAndType) {
  const std::vector<int32_t> x = {-1, 2, 3, -4};
  // x is [[-1,2],[3,-4]], so axis 1 gives 1 + 2 = 3 and 3 + 4 = 7.
  EXPECT_EQ(Norm<int32_t>("ReduceL1", {1}, {2, 2}, x, {2}), (std::vector<int32_t>{3, 7}));
  // Axis 0 gives 1 + 3 = 4 and 2 + 4 = 6.
  EXPECT_EQ(Norm<int32_t>("ReduceL1", {0}, {2, 2}, x, {2}), (std::vector<int32_t>{4, 6}));
  // Axis -2 counts from the end, so on rank 2 it is axis 0.
  EXPECT_EQ(Norm<int32_t>("ReduceL1", {-2}, {2, 2}, x, {2}), (std::vector<int32_t>{4, 6}));
  // The unsigned trace is 1 + 0xFFFFFFFF, which wraps to 0, then plus 5.
  EXPECT_EQ(Norm<uint32_t>("ReduceL1", {}, {3}, {1, 0xFFFFFFFFu, 5}, {1}),
            std::vector<uint32_t>{5});  // plain sum, wrapping
  EXPECT_EQ(Norm<double>("ReduceL1", {}, {2}, {-1.5, 2.5}, {1}), std::vector<double>{4.0});
  // Keeping axis 1 of [2,2,2], index 0 takes elements 0, 1, 4 and 5, giving 1 + 2 + 5 + 6 = 14.
  // Index 1 takes elements 2, 3, 6 and 7, giving 3 + 4 + 7 + 8 = 22.
  EXPECT_EQ(Norm<float>("ReduceL1", {0, 2}, {2, 2, 2}, {1, -2, 3, -4, -5, 6, -7, 8}, {2}),
            (std::vector<float>{14, 22}));
}

TEST(ReduceL1Test, IntegerSumsWrapAndTheMostNegativeIsItsOwnAbsolute) {
  // INT32_MAX + 2 wraps to INT32_MIN + 1.
  EXPECT_EQ(Norm<int32_t>("ReduceL1", {}, {2}, {INT32_MAX, 2}, {1}),
            std::vector<int32_t>{INT32_MIN + 1});
  EXPECT_EQ(Norm<int32_t>("ReduceL1", {}, {1}, {INT32_MIN}, {1}), std::vector<int32_t>{INT32_MIN});
  // Axes {0,1} of a rank-3 shape are not the whole tensor, and axis 2 has extent 1, so the sum is
  // INT64_MIN + |-1|.
  EXPECT_EQ(Norm<int64_t>("ReduceL1", {0, 1}, {1, 2, 1}, {INT64_MIN, -1}, {1}),
            std::vector<int64_t>{INT64_MIN + 1});
}

TEST(ReduceL2Test, FloatSquaresSummedInDouble) {
  // sqrt(9 + 16) = 5, and the zero column gives sqrt(0) = 0.
  EXPECT_EQ(Norm<float>("ReduceL2", {0}, {2, 2}, {3, 0, 4, 0}, {2}), (std::vector<float>{5, 0}));
  // Each kept index gathers four ones, and sqrt(4) = 2.
  EXPECT_EQ(Norm<float>("ReduceL2", {0, 2}, {2, 2, 2}, std::vector<float>(8, 1.0f), {2}),
            (std::vector<float>{2, 2}));
  // Keeping axis 2 instead also gathers four ones per output.
  EXPECT_EQ(Norm<float>("ReduceL2", {0, 1}, {2, 2, 2}, std::vector<float>(8, 1.0f), {2}),
            (std::vector<float>{2, 2}));
  // float32(fma in double) then sqrtf, against the same steps written out.
  std::vector<float> v(6);
  for (int i = 0; i < 6; ++i) v[i] = 0.37f * i + 1.1f;
  float s = 0;
  // Each step rounds back to float, as SquarePlus<float> does, so exact equality holds only while
  // the order of steps matches.
  for (float e : v) s = static_cast<float>(std::fma(double{e}, double{e}, double{s}));
  EXPECT_EQ(Norm<float>("ReduceL2", {}, {6}, v, {1})[0], sqrtf(s));
  double d = 0;
  // The double path keeps the running sum in double throughout.
  for (float e : v) d = std::fma(double{e}, double{e}, d);
  std::vector<double> vd(v.begin(), v.end());
  EXPECT_EQ(Norm<double>("ReduceL2", {}, {6}, vd, {1})[0], std::sqrt(d));
}

// The direct use: Init from "axes" alone, an output of the input's shape.
TEST(ReduceL2Test, OutputShapedLikeTheInputGetsZerosAfterTheNorms) {
  // Both operators run through the base-class reference, without the registry.
  for (bool l2 : {false, true}) {
    AttributeMap attrs;
    attrs["axes"] = std::vector<int>{1};
    ReduceL1 l1_op;
    ReduceL2 l2_op;
    VantrelLayer& op = l2 ? static_cast<VantrelLayer&>(l2_op) : l1_op;
    ASSERT_EQ(op.Init(attrs), 0);
    NDArray x = MakeTensor<float>({2, 2}, {3, 4, -6, 8});
    // The output has four elements although only two are reduced.
    NDArray y = MakeFilled({2, 2}, kFloat32);
    std::vector<NDArray*> in = {&x}, out = {&y};
    EXPECT_EQ(op.Forward(in, out), 0);
    // L2 gives sqrt(9+16) = 5 and sqrt(36+64) = 10. L1 gives 3+4 = 7 and 6+8 = 14. The two tail
    // elements end as 0.
    EXPECT_EQ(Values<float>(y),
              l2 ? (std::vector<float>{5, 10, 0, 0}) : (std::vector<float>{7, 14, 0, 0}));
  }
}

// Each case must return -1, log exactly the listed records in order, and leave every byte of Y as
// it was.
TEST(ReduceL1Test, RefusalsInOrder) {
  // The type list quoted by the unsupported-type record.
  const std::string types = "double, float, uint64, int64, int32, uint32";
  for (const char* type : {"ReduceL1", "ReduceL2"}) {
    NDArray xf = MakeIota<float>({2, 2});
    NDArray yd = MakeFilled({2}, kFloat64);
    NDArray x8 = MakeIota<int8_t>({2, 2});
    NDArray y8 = MakeFilled({2}, kInt8);
    NDArray yf = MakeFilled({1}, kFloat32);
    struct Case {
      std::vector<int> axes;
      NDArray *x, *y;
      std::vector<Record> records;
    };
    const Record distinct = OpError(type, "axes should be distinct and within the input's rank");
    // The cases are a dtype mismatch, an out-of-range axis on int8 (logged before the type
    // refusal), a repeated axis, -1 as a second name for axis 1, -3 out of range on rank 2, and a
    // one-element output where axis 1 leaves two values.
    for (const Case& c : std::vector<Case>{
             {{0}, &xf, &yd, {OpError(type, "input's dtype not equal output's dtype!")}},
             {{7},
              &x8,
              &y8,
              {Untagged(rtc::LS_ERROR, "axis 7 out of range for 2"), Unsupported(type, types, 2)}},
             {{1, 1, 0}, &xf, &yf, {distinct}},
             {{1, 1}, &xf, &yf, {distinct}},
             {{1, -1}, &xf, &yf, {distinct}},
             {{-3}, &xf, &yf, {Untagged(rtc::LS_ERROR, "axis -3 out of range for 2"), distinct}},
             {{1}, &xf, &yf, {OpError(type, "output size is smaller than the reduced size")}},
         }) {
      auto op = CreateInitOp(type, Attrs().Ints("axes", c.axes));
      const std::vector<uint8_t> before = Bytes(*c.y);
      LogRecorder log;
      EXPECT_EQ(Forward(*op, {c.x}, {c.y}), -1);
      EXPECT_EQ(log.Records(), c.records);
      EXPECT_EQ(Bytes(*c.y), before);
    }
    // An "axes" attribute given as a single int, not a list, makes Init fail with the DType
    // record.
    auto op = CreateOp(type);
    LogRecorder log;
    EXPECT_EQ(op->Init(Attrs().Int("axes", 1)), -1);
    EXPECT_TRUE(log.Only(Tagged(std::string("op_name:") + type + " invalid attr DType")));
  }
}

TEST(ReduceL2Test, SharedObjectAcrossThreads) {
  for (const char* type : {"ReduceL1", "ReduceL2"}) {
    // On [2,3,4], axes -1 and 0 reduce axes 2 and 0, leaving the three elements of axis 1, hence
    // the output of three.
    auto op = CreateInitOp(type, Attrs().Ints("axes", {-1, 0}));
    EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
      std::vector<float> v(24);
      for (int j = 0; j < 24; ++j) v[j] = std::sin(0.3f * (i + 2) * j);
      ForwardCase c;
      c.inputs.push_back(MakeTensor<float>({2, 3, 4}, v));
      c.outputs.push_back(MakeFilled({3}, kFloat32));
      return c;
    }));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
