// ReduceLogSumExp: exponentials summed directly, logarithms of every output.
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Float infinity, used for overflowing sums and for logs of empty sums.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Runs ReduceLogSumExp once with the given axes on float input and returns all of Y. A non-zero
// return fails the test.
std::vector<float> Lse(const std::vector<int>& axes, const TShape& x_shape,
                       const std::vector<float>& x, const TShape& y_shape) {
  auto op = CreateInitOp("ReduceLogSumExp", Attrs().Ints("axes", axes));
  NDArray in = MakeTensor<float>(x_shape, x);
  NDArray out = MakeFilled(y_shape, kFloat32);
  EXPECT_EQ(Forward(*op, {&in}, {&out}), 0);
  return Values<float>(out);
}

TEST(ReduceLogSumExpTest, CasesAndTails) {
  // exp(0) + exp(0) = 2, so the result is logf(2).
  EXPECT_EQ(Lse({}, {2}, {0, 0}, {1}), std::vector<float>{logf(2)});
  EXPECT_EQ(Lse({1}, {2, 2}, {0, 0, 0, 0}, {2}), (std::vector<float>{logf(2), logf(2)}));
  EXPECT_EQ(Lse({0, 1}, {2, 2}, {0, 0, 0, 0}, {1}), std::vector<float>{logf(4)});
  EXPECT_EQ(Lse({0, 2}, {2, 2, 2}, std::vector<float>(8, 0.0f), {2}),
            (std::vector<float>{logf(4), logf(4)}));
  // expf(100) overflows float to +inf, so the log is +inf.
  EXPECT_EQ(Lse({}, {2}, {100, 0}, {1}), std::vector<float>{kInf});
  // Axis 1 has extent 0, so each sum stays 0 and its log is -inf.
  EXPECT_EQ(Lse({1}, {2, 0}, {}, {2}), (std::vector<float>{-kInf, -kInf}));
  // The third output element lies past the two reduced values and ends as log(0) = -inf.
  EXPECT_EQ(Lse({1}, {2, 2}, {0, 1, 2, 3}, {3}),
            (std::vector<float>{logf(expf(0) + expf(1)), logf(expf(2) + expf(3)), -kInf}));
  // Later passes add plainly: exp is taken of the inputs only.
  EXPECT_EQ(Lse({0, 2}, {2, 1, 2}, {1, 2, 3, 4}, {1, 2})[0],
            logf((expf(2) + expf(1)) + (expf(4) + expf(3))));
  // Double elements step in double.
  auto op = CreateInitOp("ReduceLogSumExp", Attrs());
  // The empty attribute map leaves axes empty, so the whole tensor is reduced in double.
  NDArray xd = MakeTensor<double>({2}, {0.5, 1.5});
  NDArray yd = MakeFilled({1}, kFloat64);
  EXPECT_EQ(Forward(*op, {&xd}, {&yd}), 0);
  EXPECT_EQ(Values<double>(yd)[0], std::log(std::exp(0.5) + std::exp(1.5)));
}

TEST(ReduceLogSumExpTest, Refusals) {
  auto op = CreateInitOp("ReduceLogSumExp", Attrs().Ints("axes", {0}));
  NDArray xi = MakeIota<int32_t>({2});
  NDArray yi = MakeFilled({1}, kInt32);
  NDArray xf = MakeIota<float>({2});
  NDArray yd = MakeFilled({1}, kFloat64);
  LogRecorder log;
  // int32 is refused with the unsupported-type record.
  EXPECT_EQ(Forward(*op, {&xi}, {&yi}), -1);
  EXPECT_TRUE(log.Only(Unsupported("ReduceLogSumExp", "float32 and double", 6)));
  log.Clear();
  // float input with a double output is refused on the dtype check.
  EXPECT_EQ(Forward(*op, {&xf}, {&yd}), -1);
  EXPECT_TRUE(log.Only(OpError("ReduceLogSumExp", "input's dtype not equal output's dtype!")));
  // MakeFilled's 0xA5 byte pattern is still intact, so neither refusal wrote to Y.
  EXPECT_EQ(Bytes(yi), std::vector<uint8_t>(4, 0xA5));
  EXPECT_EQ(Bytes(yd), std::vector<uint8_t>(8, 0xA5));
  // An axis listed twice, also as many entries as the rank: refused, Y untouched.
  NDArray x2 = MakeTensor<float>({2, 3}, {-1.5f, -1, -0.5f, 0, 0.5f, 1});
  // The cases are axis 1 twice, -1 naming axis 1 again, and three entries on rank 2 with axis 0
  // repeated.
  for (const std::vector<int>& axes : {std::vector<int>{1, 1}, {1, -1}, {0, 1, 0}}) {
    auto twice = CreateInitOp("ReduceLogSumExp", Attrs().Ints("axes", axes));
    NDArray y = MakeFilled({2}, kFloat32);
    log.Clear();
    EXPECT_EQ(Forward(*twice, {&x2}, {&y}), -1);
    EXPECT_TRUE(log.Only(
        OpError("ReduceLogSumExp", "axes should be distinct and within the input's rank")));
    // The refused output keeps its 0xA5 fill.
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(8, 0xA5));
  }
}

TEST(ReduceLogSumExpTest, SharedObjectAcrossThreads) {
  // Axis 1 of [3,4] leaves three sums per thread's input.
  auto op = CreateInitOp("ReduceLogSumExp", Attrs().Ints("axes", {1}));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    std::vector<float> v(12);
    for (int j = 0; j < 12; ++j) v[j] = 0.1f * (i + 1) * j;
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({3, 4}, v));
    c.outputs.push_back(MakeFilled({3}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
