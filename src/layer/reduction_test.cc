// Reduction: the eight kinds under the three axis cases, the refusals and
// the registry entries of the reduction and resampling operators.
#include <cmath>
#include <limits>
#include <thread>

#include "layer/layer_registry.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

constexpr float kInf = std::numeric_limits<float>::infinity();
// These match the float lowest and max values that Reduction uses as start values.
constexpr float kLowest = -3.4028235e38f;  // bits 0xFF7FFFFF
constexpr float kHighest = 3.4028235e38f;

// Keeps the return code alongside Y so that refusals can be checked too.
struct Outcome {
  int rc;
  std::vector<float> y;
};

// Runs one Reduction on a copy of x. Y starts filled with the marker pattern, so untouched
// elements show.
Outcome Reduce(int kind, const std::vector<int>& axes, const NDArray& x, const TShape& y_shape) {
  auto op = CreateInitOp("Reduction", Attrs().Int("reduction_type", kind).Ints("axes", axes));
  NDArray y = MakeFilled(y_shape, kFloat32);
  NDArray in = x;
  const int rc = Forward(*op, {&in}, {&y});
  return {rc, Values<float>(y)};
}

TEST(ReductionTest, SumOverEveryAxisCaseAndAxesUnchanged) {
  NDArray x = MakeTensor<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  // 1+2+3+4+5+6 = 21.
  EXPECT_EQ(Reduce(1, {}, x, {1}).y, std::vector<float>{21});
  // Two distinct axes on rank 2 count as the whole tensor.
  EXPECT_EQ(Reduce(1, {0, 1}, x, {1}).y, std::vector<float>{21});
  // Row sums 1+2+3 and 4+5+6.
  EXPECT_EQ(Reduce(1, {1}, x, {2}).y, (std::vector<float>{6, 15}));
  // Column sums 1+4, 2+5 and 3+6.
  EXPECT_EQ(Reduce(1, {0}, x, {3}).y, (std::vector<float>{5, 7, 9}));
  // One object, run twice with a negative axis: canonicalised per call.
  auto op = CreateInitOp("Reduction", Attrs().Int("reduction_type", 1).Ints("axes", {-1}));
  for (int run = 0; run < 2; ++run) {
    // Y only needs at least two elements; its shape {2,1} is not compared with the reduced shape.
    NDArray y = MakeFilled({2, 1}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), (std::vector<float>{6, 15}));
  }
  NDArray x3 = MakeIota<float>({2, 3, 4});
  NDArray y3 = MakeFilled({2, 3}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x3}, {&y3}), 0);  // now the last of three axes
  // On iota [2,3,4], axis -1 now means axis 2: 0+1+2+3 = 6, then 4+5+6+7 = 22, and so on.
  EXPECT_EQ(Values<float>(y3), (std::vector<float>{6, 22, 38, 54, 70, 86}));
}

TEST(ReductionTest, MeanScalesPerAxisButDividesOnceOverTheWholeTensor) {
  NDArray x = MakeTensor<float>({1, 3}, {1, 1, 3});
  // Three fused steps with r = 1/3 round differently from one division.
  EXPECT_EQ(Reduce(4, {1}, x, {1}).y[0], 1.6666667461395264f);
  // The whole-tensor path sums 5 and divides once.
  EXPECT_EQ(Reduce(4, {}, x, {1}).y[0], 1.6666666269302368f);
  // Iota 0..5 sums to 15, and 15/6 = 2.5.
  EXPECT_EQ(Reduce(4, {}, MakeIota<float>({2, 3}), {1}).y[0], 2.5f);
  EXPECT_EQ(Reduce(4, {}, MakeTensor<float>({2, 3}, {1, 2, 3, 4, 5, 6}), {1}).y[0], 3.5f);
  // Two passes: each scales by its own extent with a fused step.
  std::vector<float> v(24);
  for (int i = 0; i < 24; ++i) v[i] = std::sin(1.3f * i) * 7.0f;
  const float r2 = 1.0f / 2, r4 = 1.0f / 4;
  std::vector<float> inner(6, 0.0f), want(3, 0.0f);  // axis 2 of [2,3,4] first
  for (int o = 0; o < 6; ++o) {
    // Axis 2 has extent 4, so six partial means come first, laid out as [2,3].
    for (int s = 0; s < 4; ++s) inner[o] = std::fma(r4, v[o * 4 + s], inner[o]);
  }
  for (int s = 0; s < 2; ++s) {
    // Axis 0, with extent 2, is then folded over those six partial means.
    for (int k = 0; k < 3; ++k) want[k] = std::fma(r2, inner[s * 3 + k], want[k]);
  }
  EXPECT_EQ(Reduce(4, {0, 2}, MakeTensor<float>({2, 3, 4}, v), {3}).y, want);
}

TEST(ReductionTest, ProductSquaresAbsAndLogSum) {
  // 2*3*4 = 24.
  EXPECT_EQ(Reduce(8, {}, MakeTensor<float>({3}, {2, 3, 4}), {1}).y[0], 24.0f);
  // Axis 0 gives 2*4 and 3*5.
  EXPECT_EQ(Reduce(8, {0}, MakeTensor<float>({2, 2}, {2, 3, 4, 5}), {2}).y,
            (std::vector<float>{8, 15}));
  // Squares only in the first pass: 4 elements of 2 each give 16.
  EXPECT_EQ(Reduce(3, {0, 2}, MakeTensor<float>({2, 2, 2}, std::vector<float>(8, 2.0f)), {2}).y,
            (std::vector<float>{16, 16}));
  // |-1|+2 = 3 and 3+|-4| = 7.
  EXPECT_EQ(Reduce(2, {1}, MakeTensor<float>({2, 2}, {-1, 2, 3, -4}), {2}).y,
            (std::vector<float>{3, 7}));
  // Row sums 3 and 7 are logged.
  EXPECT_EQ(Reduce(6, {1}, MakeTensor<float>({2, 2}, {1, 2, 3, 4}), {2}).y,
            (std::vector<float>{logf(3), logf(7)}));
}

TEST(ReductionTest, MaximumAndMinimumStartAtTheFiniteLimits) {
  NDArray neg = MakeTensor<float>({1, 2}, {-kInf, -kInf});
  NDArray pos = MakeTensor<float>({1, 2}, {kInf, kInf});
  // The fold starts at kLowest, and -inf is below it, so kLowest stays.
  EXPECT_EQ(Reduce(5, {1}, neg, {1}).y[0], kLowest);
  EXPECT_EQ(Reduce(5, {}, neg, {1}).y[0], -kInf);  // the whole tensor starts at X[0]
  EXPECT_EQ(Reduce(7, {1}, pos, {1}).y[0], kHighest);
  // Axes {0,1} on rank 2 take the whole-tensor path, which starts at X[0].
  EXPECT_EQ(Reduce(5, {0, 1}, neg, {1}).y[0], -kInf);
  // Column maxima are max(1,3) = 3 and max(9,2) = 9.
  EXPECT_EQ(Reduce(5, {0}, MakeTensor<float>({2, 2}, {1, 9, 3, 2}), {2}).y,
            (std::vector<float>{3, 9}));
  EXPECT_EQ(Reduce(7, {0}, MakeTensor<float>({2, 2}, {1, 9, 3, 2}), {2}).y,
            (std::vector<float>{1, 2}));
  // A NaN replaces the running value and the next element replaces it.
  EXPECT_TRUE(std::isnan(Reduce(5, {0}, MakeTensor<float>({2}, {1, NAN}), {1}).y[0]));
  // After the NaN, -5 < NaN is false, so -5 is taken.
  EXPECT_EQ(Reduce(5, {0}, MakeTensor<float>({3}, {1, NAN, -5}), {1}).y[0], -5.0f);
  // The whole-tensor minimum goes from 1, to NaN (1 < NaN is false), to 5 (NaN < 5 is false).
  EXPECT_EQ(Reduce(7, {}, MakeTensor<float>({3}, {1, NAN, 5}), {1}).y[0], 5.0f);
}

TEST(ReductionTest, EmptyAxesAndTensors) {
  // Axis 1 has extent 0, so every output keeps its kind's start value.
  NDArray x = MakeFilled({2, 0}, kFloat32);
  struct Case {
    int kind;
    float start;
  };
  for (const Case& c : std::vector<Case>{{1, 0.0f}, {5, kLowest}, {7, kHighest}, {8, 1.0f}}) {
    EXPECT_EQ(Reduce(c.kind, {1}, x, {2}).y, (std::vector<float>{c.start, c.start})) << c.kind;
  }
  // The whole of a tensor without elements: the empty-set extremes, X unread.
  for (const Case& c : std::vector<Case>{{5, kLowest}, {7, kHighest}}) {
    GuardedTensor empty({0}, kFloat32);
    auto op = CreateInitOp("Reduction", Attrs().Int("reduction_type", c.kind));
    NDArray y = MakeFilled({1}, kFloat32);
    EXPECT_EQ(Forward(*op, {empty.get()}, {&y}), 0);
    EXPECT_EQ(Values<float>(y)[0], c.start);
  }
}

TEST(ReductionTest, LogSumWarnsOncePerElementAtOrBelowZero) {
  const std::string warning =
      "sum of elements along the provided axis cannot be less than or "
      "equal to 0";
  // Axis 0 of [[1,-2],[0,1]] gives sums 1 and -1. log 1 = 0, while -1 gives NaN and the only
  // warning.
  NDArray x = MakeTensor<float>({2, 2}, {1, -2, 0, 1});
  {
    LogRecorder log;
    Outcome r = Reduce(6, {0}, x, {2});
    EXPECT_EQ(r.y[0], 0.0f);
    EXPECT_TRUE(std::isnan(r.y[1]));
    EXPECT_TRUE(log.Only(Untagged(rtc::LS_WARNING, warning)));
  }
  {
    LogRecorder log;
    // The whole-tensor path takes logf directly without the warning check: log(0) is -inf.
    EXPECT_EQ(Reduce(6, {}, x, {1}).y[0], -kInf);
    EXPECT_TRUE(log.Empty());
  }
  {
    LogRecorder log;
    // Two empty sums of 0 give two warnings.
    EXPECT_EQ(Reduce(6, {1}, MakeFilled({2, 0}, kFloat32), {2}).y,
              (std::vector<float>{-kInf, -kInf}));
    EXPECT_EQ(log.Records().size(), 2u);
  }
  {  // Pass-per-axis: only the last pass takes logarithms; no NaN warning.
    LogRecorder log;
    // Keeping axis 1, index 0 sums 1-1+1-1 = 0, giving -inf with a warning. Index 1 sums
    // NaN+0+1+0, which is NaN with no warning.
    Outcome r = Reduce(6, {0, 2}, MakeTensor<float>({2, 2, 2}, {1, -1, NAN, 0, 1, -1, 1, 0}), {2});
    EXPECT_EQ(r.y[0], -kInf);
    EXPECT_TRUE(std::isnan(r.y[1]));
    EXPECT_TRUE(log.Only(Untagged(rtc::LS_WARNING, warning)));
  }
}

TEST(ReductionTest, UnknownKindLeavesZerosAndLargerOutputsKeepStartValues) {
  // Kinds 0 and 9 lie outside 1..8; the zero-fill happens before the check.
  for (int kind : {0, 9}) {
    LogRecorder log;
    Outcome r = Reduce(kind, {1}, MakeIota<float>({2, 2}), {3});
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.y, std::vector<float>(3, 0.0f));
    EXPECT_TRUE(
        log.Only(Untagged(rtc::LS_ERROR, "Invalid reduction type: " + std::to_string(kind))));
  }
  NDArray x = MakeTensor<float>({2, 2}, {1, 2, 3, 4});
  struct Case {
    int kind;
    std::vector<float> want;
  };
  // For [[1,2],[3,4]] along axis 1 with four outputs, the first two are the row results and the
  // tail keeps each kind's start, or -inf for the log-sum.
  for (const Case& c : std::vector<Case>{{1, {3, 7, 0, 0}},
                                         {5, {2, 4, kLowest, kLowest}},
                                         {7, {1, 3, kHighest, kHighest}},
                                         {8, {2, 12, 1, 1}},
                                         {6, {logf(3), logf(7), -kInf, -kInf}}}) {
    EXPECT_EQ(Reduce(c.kind, {1}, x, {4}).y, c.want) << c.kind;
  }
}

TEST(ReductionTest, RefusesBadAxesSmallOutputsAndOtherTypes) {
  const Record distinct =
      OpError("Reduction", "axes should be distinct and within the input's rank");
  NDArray x3 = MakeIota<float>({2, 2, 2});
  NDArray x2 = MakeIota<float>({2, 2});
  struct Case {
    std::vector<int> axes;
    NDArray* x;
    TShape y;
    std::vector<Record> records;
  };
  // Each case is refused with exactly the listed records, and every byte of Y keeps its 0xA5 fill.
  // A valid {0,2} on rank 3 leaves axis 1 with two values, too many for one output.
  for (const Case& c : std::vector<Case>{
           {{0, 0}, &x3, {2}, {distinct}},
           // As many entries as the rank, one repeated: not the whole tensor.
           {{1, 1}, &x2, {2}, {distinct}},
           {{1, -1}, &x2, {2}, {distinct}},
           {{0, 2}, &x2, {1}, {Untagged(rtc::LS_ERROR, "axis 2 out of range for 2"), distinct}},
           {{0, 1, 2, 0}, &x3, {1}, {distinct}},
           {{5}, &x2, {2}, {Untagged(rtc::LS_ERROR, "axis 5 out of range for 2"), distinct}},
           {{0, 3}, &x3, {2}, {Untagged(rtc::LS_ERROR, "axis 3 out of range for 3"), distinct}},
           {{1}, &x2, {1}, {OpError("Reduction", "output size is smaller than the reduced size")}},
           {{0, 2},
            &x3,
            {1},
            {OpError("Reduction", "output size is smaller than the reduced size")}},
       }) {
    auto op = CreateInitOp("Reduction", Attrs().Int("reduction_type", 1).Ints("axes", c.axes));
    NDArray y = MakeFilled(c.y, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {c.x}, {&y}), -1);
    EXPECT_EQ(log.Records(), c.records);
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(c.y.ProdSize() * 4, 0xA5));
  }
  // Distinct entries as many as the rank: the whole tensor.
  EXPECT_EQ(Reduce(1, {1, -2}, x2, {1}).y[0], 6.0f);
  auto op = CreateInitOp("Reduction", Attrs().Int("reduction_type", 1));
  // An int32 input is refused with one record and Y untouched.
  NDArray xi = MakeIota<int32_t>({2});
  NDArray y = MakeFilled({1}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&xi}, {&y}), -1);
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(4, 0xA5));
}

TEST(ReductionTest, InitReadsTheKindFirst) {
  auto op = CreateOp("Reduction");
  LogRecorder log;
  // A missing "reduction_type" is reported even though "axes" is present.
  EXPECT_EQ(op->Init(Attrs().Ints("axes", {0})), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Reduction invalid attr key reduction_type")));
  log.Clear();
  // A float where a list of ints is expected fails with the DType record.
  EXPECT_EQ(op->Init(Attrs().Int("reduction_type", 1).Float("axes", 1)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Reduction invalid attr DType")));
  // Init accepts any kind; only Forward checks the range.
  EXPECT_EQ(op->Init(Attrs().Int("reduction_type", 42)), 0);
}

TEST(ReductionTest, SharedObjectAcrossThreads) {
  // Kind 3 with axes {2,0} on [3,4,5] keeps axis 1, giving four outputs. This exercises the
  // squared first pass and the plain second pass concurrently.
  auto op = CreateInitOp("Reduction", Attrs().Int("reduction_type", 3).Ints("axes", {2, 0}));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    std::vector<float> v(60);
    for (int j = 0; j < 60; ++j) v[j] = std::cos(0.1f * (i + 1) * j);
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({3, 4, 5}, v));
    c.outputs.push_back(MakeFilled({4}, kFloat32));
    return c;
  }));
}

TEST(ReductionTest, RegistryCreatesTheReductionAndResamplingOperators) {
  struct Case {
    const char* type;
    AttributeMap attrs;
    int inputs;
    int outputs;
  };
  // Input and output counts per registered type. Upsample takes its input count from "num_inputs",
  // so only that case is initialised.
  const std::vector<Case> cases = {
      {"Reduction", {}, 1, 1},
      {"ReduceL1", {}, 1, 1},
      {"ReduceL2", {}, 1, 1},
      {"ReduceLogSumExp", {}, 1, 1},
      {"ArgMax", {}, 1, 1},
      {"ArgMin", {}, 1, 1},
      {"TopK", {}, 2, 2},
      {"CumSum", {}, 2, 1},
      {"Upsample", Attrs().Int("num_inputs", 3).Map(), 3, 1},
      {"VzResize", {}, 4, 1},
      {"GridSample", {}, 2, 1},
  };
  for (const Case& c : cases) {
    auto op = CreateOp(c.type);
    ASSERT_NE(op, nullptr) << c.type;
    EXPECT_EQ(op->GetType(), c.type);
    // Types with no attributes are checked without calling Init.
    if (!c.attrs.empty()) {
      EXPECT_EQ(op->Init(c.attrs), 0);
    }
    EXPECT_EQ(op->GetInputCount(), c.inputs) << c.type;
    EXPECT_EQ(op->GetOutputCount(), c.outputs) << c.type;
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
