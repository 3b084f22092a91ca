// ArgMax and ArgMin: axes, ties, NaN, infinities and the refusals.
#include <cfloat>
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

constexpr float kInf = std::numeric_limits<float>::infinity();

// Returns the raw int64 output, so any slot left unwritten keeps the fill bytes.
std::vector<int64_t> Arg(const char* type, const AttributeMap& attrs, const TShape& x_shape,
                         const std::vector<float>& x, const TShape& y_shape) {
  auto op = CreateInitOp(type, attrs);
  NDArray in = MakeTensor<float>(x_shape, x);
  NDArray out = MakeFilled(y_shape, kInt64);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0);
  return Values<int64_t>(out);
}

TEST(ArgMaxTest, AxesOfBothTwins) {
  const std::vector<float> x = {1, 3, 3, 5, 2, 5};
  struct Case {
    AttributeMap attrs;
    TShape y;
    std::vector<int64_t> max, min;
  };
  // x is [[1,3,3],[5,2,5]]. Along axis 1, row 0's largest value is the first 3 (index 1) and row
  // 1's is the first 5 (index 0), so ties keep the first position.
  for (const Case& c : std::vector<Case>{{Attrs().Int("axis", 1), {2}, {1, 0}, {0, 1}},
                                         {Attrs().Int("axis", -1), {2, 1}, {1, 0}, {0, 1}},
                                         {Attrs().Int("axis", 0), {1, 3}, {1, 0, 1}, {0, 1, 0}},
                                         {Attrs(), {3}, {1, 0, 1}, {0, 1, 0}}}) {
    EXPECT_EQ(Arg("ArgMax", c.attrs, {2, 3}, x, c.y), c.max);
    EXPECT_EQ(Arg("ArgMin", c.attrs, {2, 3}, x, c.y), c.min);
  }
  // Middle axis of [2, 3, 2], output keeping it as 1.
  EXPECT_EQ(Arg("ArgMax", Attrs().Int("axis", 1), {2, 3, 2}, {0, 9, 5, 1, 2, 3, 7, 0, 7, 8, 1, 8},
                {2, 1, 2}),
            (std::vector<int64_t>{1, 0, 0, 1}));
}

TEST(ArgMaxTest, NaNInfinitiesAndLimits) {
  struct Case {
    std::vector<float> x;
    int64_t max;
    int64_t min;
  };
  for (const Case& c : std::vector<Case>{
           {{NAN, 1, NAN, 2}, 3, 1},
           // Nothing beats the finite limit the scan starts from: -1.
           {{NAN, NAN}, -1, -1},
           {{-kInf, -kInf}, -1, 0},
           {{kInf, kInf}, 0, -1},
           {{-FLT_MAX, -FLT_MAX}, -1, 0},
           {{FLT_MAX, FLT_MAX}, 0, -1},
           {{-kInf, -FLT_MAX}, -1, 0},
           {{kInf, FLT_MAX}, 0, -1},
           {{NAN, -kInf, 3}, 2, 1},
       }) {
    const TShape shape{static_cast<uint32_t>(c.x.size())};
    EXPECT_EQ(Arg("ArgMax", Attrs(), shape, c.x, {1})[0], c.max);
    EXPECT_EQ(Arg("ArgMin", Attrs(), shape, c.x, {1})[0], c.min);
  }
  // An empty axis with two outer rows gives -1 for each row.
  EXPECT_EQ(Arg("ArgMax", Attrs().Int("axis", 1), {2, 0}, {}, {2}), (std::vector<int64_t>{-1, -1}));
  // outer 0: nothing written.
  EXPECT_EQ(Arg("ArgMin", Attrs().Int("axis", 1), {0, 2}, {}, {1}),
            std::vector<int64_t>{static_cast<int64_t>(0xA5A5A5A5A5A5A5A5ull)});
}

TEST(ArgMaxTest, Refusals) {
  for (const char* type : {"ArgMax", "ArgMin"}) {
    auto op = CreateOp(type);
    LogRecorder log;
    // A float axis is refused at Init.
    EXPECT_EQ(op->Init(Attrs().Float("axis", 1)), -1);
    EXPECT_TRUE(log.Only(Tagged(std::string("op_name:") + type + " invalid attr DType")));

    NDArray x = MakeIota<float>({2, 3});
    NDArray y32 = MakeFilled({2}, kInt32);
    NDArray small = MakeFilled({1}, kInt64);
    NDArray y = MakeFilled({2}, kInt64);
    auto op1 = CreateInitOp(type, Attrs().Int("axis", 1));
    auto op2 = CreateInitOp(type, Attrs().Int("axis", 2));
    log.Clear();
    // An int32 output is refused with exactly one record, whose text is not checked.
    EXPECT_EQ(Forward(*op1, {&x}, {&y32}), -1);
    EXPECT_EQ(log.Records().size(), 1u);
    log.Clear();
    EXPECT_EQ(Forward(*op2, {&x}, {&y}), -1);
    // Axis 2 on rank 2 fails during axis canonicalisation, with an untagged error record.
    EXPECT_TRUE(log.Only(Untagged(rtc::LS_ERROR, "axis 2 out of range for 2")));
    log.Clear();
    EXPECT_EQ(Forward(*op1, {&x}, {&small}), -1);
    EXPECT_TRUE(log.Only(OpError(type, "output shape error")));
    // Refused calls leave both outputs at their fill bytes: 8 for small and 16 for y.
    EXPECT_EQ(Bytes(small), std::vector<uint8_t>(8, 0xA5));
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(16, 0xA5));
  }
}

TEST(ArgMinTest, SharedObjectAcrossThreads) {
  for (const char* type : {"ArgMax", "ArgMin"}) {
    // Axis -2 on [2, 3, 4] selects the middle axis, so the output is [2, 4].
    auto op = CreateInitOp(type, Attrs().Int("axis", -2));
    EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
      std::vector<float> v(24);
      // The values depend on i, so each concurrent run has different data.
      for (int j = 0; j < 24; ++j) v[j] = std::sin(0.7f * (i + 1) * j);
      ForwardCase c;
      c.inputs.push_back(MakeTensor<float>({2, 3, 4}, v));
      c.outputs.push_back(MakeFilled({2, 4}, kInt64));
      return c;
    }));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
