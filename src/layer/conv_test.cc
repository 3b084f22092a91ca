// Conv, and the lowering shared with Deconvolution.
#include "layer/conv.h"

#include <array>
#include <cmath>
#include <random>

#include "layer/conv_lowering.h"
#include "layer/conv_test_models.h"
#include "op_bench/op_bench.h"
#include "plan/exec_plan.h"
#include "plan/plan_test_util.h"
#include "qx_dnn.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using conv_test::Geometry;

// Only the three required lists are set; num_group and bias_term keep their defaults of 1, so a
// Conv from these attributes alone expects three inputs.
Attrs ConvAttrs(std::vector<int> pad, std::vector<int> stride = {1, 1},
                std::vector<int> dilate = {1, 1}) {
  Attrs a;
  a.Ints("pad", pad).Ints("stride", stride).Ints("dilate", dilate);
  return a;
}

// Small integers 0 to n - 1, so window sums are exact in float and can be compared bit for bit.
std::vector<float> Iota(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// Runs a Conv made from `attrs` on X and weights of all ones (and `bias`
// when not empty) into a Y of `y_shape`; the status, and Y.
struct ConvRun {
  int status;
  NDArray y;
};
// Status -2 marks that CreateInitOp yielded null, apart from Forward's 0 and -1. The bias, when
// given, becomes the third input.
ConvRun RunConv(const Attrs& attrs, const NDArray& x, const NDArray& w, const TShape& y_shape,
                const NDArray* bias = nullptr) {
  auto op = CreateInitOp("Conv", attrs);
  ConvRun r{-2, MakeFilled(y_shape, kFloat32)};
  if (op == nullptr) return r;
  std::vector<NDArray*> inputs = {const_cast<NDArray*>(&x), const_cast<NDArray*>(&w)};
  if (bias != nullptr) inputs.push_back(const_cast<NDArray*>(bias));
  r.status = Forward(*op, inputs, {&r.y});
  return r;
}

// With pad 1 the 5 x 5 output's corner sums the four image values 0 + 1 + 5 + 6 = 12; without
// padding the 3 x 3 output starts with the full window 0 + 1 + 2 + 5 + 6 + 7 + 10 + 11 + 12 = 54.
TEST(ConvTest, BoxFilterWithAndWithoutPadding) {
  NDArray x = MakeTensor<float>({1, 1, 5, 5}, Iota(25));
  NDArray w = MakeTensor<float>({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
  ConvRun padded = RunConv(ConvAttrs({1, 1}).Int("bias_term", 0), x, w, {1, 1, 5, 5});
  ASSERT_EQ(padded.status, 0);
  EXPECT_TRUE(
      BitsEqual<float>(padded.y, {12,  21, 27, 33,  24,  33,  54,  63, 72,  51,  63,  99, 108,
                                  117, 81, 93, 144, 153, 162, 111, 72, 111, 117, 123, 84}));
  ConvRun valid = RunConv(ConvAttrs({0, 0}).Int("bias_term", 0), x, w, {1, 1, 3, 3});
  ASSERT_EQ(valid.status, 0);
  EXPECT_TRUE(BitsEqual<float>(valid.y, {54, 63, 72, 99, 108, 117, 144, 153, 162}));
}

// Pad 1 and stride 2 give Ho = (7 + 2 - 3) / 2 + 1 = 4 and Wo = (5 + 2 - 3) / 2 + 1 = 3. With pad
// {1, 0}, Wo = (5 - 3) / 2 + 1 = 2, and the first window, rows -1 to 1 and columns 0 to 2, sums 0
// + 1 + 2 + 5 + 6 + 7 = 21.
TEST(ConvTest, StridesWithSymmetricAndOneSidedPadding) {
  NDArray x = MakeTensor<float>({1, 1, 7, 5}, Iota(35));
  NDArray w = MakeTensor<float>({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
  ConvRun both = RunConv(ConvAttrs({1, 1}, {2, 2}).Int("bias_term", 0), x, w, {1, 1, 4, 3});
  ASSERT_EQ(both.status, 0);
  EXPECT_TRUE(BitsEqual<float>(both.y, {12, 27, 24, 63, 108, 81, 123, 198, 141, 112, 177, 124}));
  ConvRun rows = RunConv(ConvAttrs({1, 0}, {2, 2}).Int("bias_term", 0), x, w, {1, 1, 4, 2});
  ASSERT_EQ(rows.status, 0);
  EXPECT_TRUE(BitsEqual<float>(rows.y, {21, 33, 99, 117, 189, 207, 171, 183}));
}

TEST(ConvTest, ExtentsDilationAndTruncationTowardZero) {
  LogRecorder log;
  // A dilated 3 x 3 kernel covers 5 x 5 positions: 7 -> 3.
  const Geometry g{1, 2, 7, 7, 3, 3, 3, {0, 0}, {1, 1}, {2, 2}, 1};
  conv_test::Data d = conv_test::RandomData(g, false, 7);
  // The bias is dropped from the data to match the two-input runs below.
  d.bias.clear();
  NDArray x = d.X(), w = d.W();
  ConvRun dilated =
      RunConv(ConvAttrs({0, 0}, {1, 1}, {2, 2}).Int("bias_term", 0), x, w, {1, 3, 3, 3});
  ASSERT_EQ(dilated.status, 0);
  EXPECT_TRUE(conv_test::Near(dilated.y, conv_test::DirectConv(g, d), 1e-5));
  // 5 x 5 is what the undilated kernel would give; Forward refuses it at the row extent.
  ConvRun wrong =
      RunConv(ConvAttrs({0, 0}, {1, 1}, {2, 2}).Int("bias_term", 0), x, w, {1, 3, 5, 5});
  EXPECT_EQ(wrong.status, -1);
  EXPECT_TRUE(log.Has(OpError("Conv", "UnExpected output shape[2]")));

  // (2 - 3) / 2 truncates to 0: extent 1, the missing positions read as 0.
  NDArray x2 = MakeTensor<float>({1, 1, 2, 2}, {1, 2, 3, 4});
  NDArray w2 = MakeTensor<float>({1, 1, 3, 3}, {10, 20, 30, 40, 50, 60, 70, 80, 90});
  ConvRun one = RunConv(ConvAttrs({0, 0}, {2, 2}).Int("bias_term", 0), x2, w2, {1, 1, 1, 1});
  ASSERT_EQ(one.status, 0);
  // Only taps (0, 0), (0, 1), (1, 0) and (1, 1) land inside the 2 x 2 image; the other five read
  // padding zeros.
  EXPECT_TRUE(BitsEqual<float>(one.y, {1 * 10 + 2 * 20 + 3 * 40 + 4 * 50}));
}

// Depthwise, grouped, strided, padded and dilated convolutions with a bias,
// against the direct sum in double and the bit-exact lowering model.
TEST(ConvTest, GroupsAgainstBothModels) {
  // The first row is depthwise (groups = channels = filters); the others mix grouping, one-sided
  // padding, unequal strides and dilations, and 1 x 1 kernels with and without padding.
  const std::vector<Geometry> cases = {
      // batch, channels, h, w, filters, kh, kw, pad, stride, dilate, groups
      {1, 3, 6, 5, 3, 3, 3, {1, 1}, {1, 1}, {1, 1}, 3},
      {2, 4, 7, 6, 6, 3, 3, {1, 0}, {2, 1}, {1, 1}, 2},
      {1, 4, 9, 8, 2, 3, 2, {2, 1}, {2, 3}, {2, 1}, 1},
      {1, 2, 5, 5, 4, 1, 1, {0, 0}, {1, 1}, {1, 1}, 1},
      {1, 2, 5, 5, 4, 1, 1, {1, 0}, {2, 1}, {1, 1}, 2},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(::testing::Message() << "C " << g.channels << " F " << g.filters << " g "
                                      << g.groups << " k " << g.kh << "x" << g.kw);
    conv_test::Data d = conv_test::RandomData(g, false, 11);
    // The bias is shaped {F, 1, 1}: only its element count is checked, not its rank.
    NDArray x = d.X(), w = d.W(), b = MakeTensor<float>({g.filters, 1, 1}, d.bias);
    ConvRun r = RunConv(
        ConvAttrs({g.pad[0], g.pad[1]}, {g.stride[0], g.stride[1]}, {g.dilate[0], g.dilate[1]})
            .Int("num_group", g.groups),
        x, w, conv_test::ConvOutputShape(g), &b);
    ASSERT_EQ(r.status, 0);
    EXPECT_TRUE(conv_test::Near(r.y, conv_test::DirectConv(g, d), 1e-5));
    EXPECT_TRUE(BitsEqual(r.y, conv_test::LoweredConv(g, d)));
  }
}

// Each case breaks one thing; log.Only demands exactly the listed record, and the byte comparison
// shows every refusal happens before Y is written. Three input channels against weights of two per
// group surface as an output channel mismatch.
TEST(ConvTest, RefusalsLeaveYUntouched) {
  NDArray x = MakeTensor<float>({1, 2, 4, 4}, Iota(32));
  NDArray x3 = MakeTensor<float>({1, 3, 4, 4}, Iota(48));
  NDArray x4 = MakeTensor<float>({1, 4, 4, 4}, Iota(64));
  NDArray w = MakeTensor<float>({3, 2, 3, 3}, Iota(54));
  NDArray w3d = MakeTensor<float>({3, 2, 9}, Iota(54));
  NDArray bias = MakeTensor<float>({3}, {1, 2, 3});
  NDArray bias4 = MakeTensor<float>({4}, {1, 2, 3, 4});
  NDArray bias_i32 = MakeTensor<int32_t>({3}, {1, 2, 3});
  NDArray x_i8 = MakeFilled({1, 2, 4, 4}, kInt8, 1);
  struct Case {
    const char* name;
    Attrs attrs;
    std::vector<NDArray*> inputs;
    TShape y;
    Record record;
  };
  const std::vector<Case> cases = {
      {"bias F+1",
       ConvAttrs({1, 1}),
       {&x, &w, &bias4},
       {1, 3, 4, 4},
       OpError("Conv", "UnExcepted bias shape")},
      {"Y channels",
       ConvAttrs({1, 1}),
       {&x, &w, &bias},
       {1, 4, 4, 4},
       OpError("Conv", "UnExpected output shape[1]")},
      {"X channels",
       ConvAttrs({1, 1}),
       {&x3, &w, &bias},
       {1, 3, 4, 4},
       OpError("Conv", "UnExpected output shape[1]")},
      {"batch",
       ConvAttrs({1, 1}),
       {&x, &w, &bias},
       {2, 3, 4, 4},
       OpError("Conv", "UnExpected output shape[0]")},
      {"width",
       ConvAttrs({1, 1}),
       {&x, &w, &bias},
       {1, 3, 4, 3},
       OpError("Conv", "UnExpected output shape[3]")},
      {"three inputs without bias",
       ConvAttrs({1, 1}).Int("bias_term", 0),
       {&x, &w, &bias},
       {1, 3, 4, 4},
       OpError("Conv", "UnExpected bottom blobs size")},
      {"int8 X",
       ConvAttrs({1, 1}),
       {&x_i8, &w, &bias},
       {1, 3, 4, 4},
       Unsupported("Conv", "float32", kInt8)},
      {"int32 bias",
       ConvAttrs({1, 1}),
       {&x, &w, &bias_i32},
       {1, 3, 4, 4},
       Unsupported("Conv", "float32", kInt32)},
      {"3-D weights",
       ConvAttrs({1, 1}),
       {&x, &w3d, &bias},
       {1, 3, 4, 4},
       OpError("Conv", "input, weight and output should be 4 dims")},
      {"F not a multiple of g",
       ConvAttrs({1, 1}).Int("num_group", 2),
       {&x4, &w, &bias},
       {1, 3, 4, 4},
       OpError("Conv", "output channels should be a multiple of num_group")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = CreateInitOp("Conv", c.attrs);
    ASSERT_NE(op, nullptr);
    // Y always has the right dtype and rank, so only the case's listed defect can trigger the
    // refusal.
    NDArray y = MakeFilled(c.y, kFloat32);
    const std::vector<uint8_t> before = Bytes(y);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, c.inputs, {&y}), -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_TRUE(BytesEqual(y, before));
  }
}

// The last two cases fail inside the attribute readers, before CheckAttributes runs, and so carry
// the readers' tagged records instead of Conv operator ones.
TEST(ConvTest, InitRefusesListsStridesAndGroups) {
  struct Case {
    Attrs attrs;
    Record record;
  };
  const std::vector<Case> cases = {
      {ConvAttrs({1, 1}, {0, 1}), OpError("Conv", "stride should be >= 1")},
      {ConvAttrs({1, 1}, {1, -2}), OpError("Conv", "stride should be >= 1")},
      {ConvAttrs({1, 1}).Int("num_group", 0), OpError("Conv", "num_group should be >= 1")},
      {ConvAttrs({1, 1}, {1, 1}, {1}), OpError("Conv", "pad, stride and dilate need 2 entries")},
      {ConvAttrs({1}), OpError("Conv", "pad, stride and dilate need 2 entries")},
      {Attrs().Ints("pad", {1, 1}).Ints("stride", {1, 1}),
       Tagged("op_name:Conv invalid attr key dilate")},
      {ConvAttrs({1, 1}).Float("num_group", 1.0f), Tagged("op_name:Conv invalid attr DType")},
  };
  for (const Case& c : cases) {
    // A fresh operator per case, since Init is called directly rather than through CreateInitOp.
    auto op = CreateOp("Conv");
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs.Map()), -1);
    EXPECT_TRUE(log.Only(c.record));
  }
}

TEST(ConvTest, BiasTermDecidesTheInputCountAndExtraPadEntriesAreIgnored) {
  // Pairs of bias_term value and expected input count: only exactly 1 turns the bias on, so 2
  // behaves like 0.
  const std::vector<std::pair<int, int>> terms = {{0, 2}, {2, 2}, {1, 3}};
  for (const auto& t : terms) {
    auto op = CreateInitOp("Conv", ConvAttrs({1, 1}).Int("bias_term", t.first));
    EXPECT_EQ(op->GetInputCount(), t.second) << t.first;
  }
  EXPECT_EQ(CreateInitOp("Conv", ConvAttrs({1, 1}))->GetInputCount(), 3);

  const Geometry g{1, 2, 5, 5, 2, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1};
  conv_test::Data d = conv_test::RandomData(g, false, 3);
  NDArray x = d.X(), w = d.W(), b = MakeTensor<float>({2}, d.bias);
  ConvRun two = RunConv(ConvAttrs({1, 1}), x, w, {1, 2, 5, 5}, &b);
  // Pad entries past the second are never read, so {1, 1, 5, 5} yields the same bytes as {1, 1}.
  ConvRun four = RunConv(ConvAttrs({1, 1, 5, 5}), x, w, {1, 2, 5, 5}, &b);
  ASSERT_EQ(two.status, 0);
  ASSERT_EQ(four.status, 0);
  EXPECT_TRUE(BytesEqual(four.y, Bytes(two.y)));
}

// Windows wholly inside the padding read only zeros: exactly the bias, even
// when every input is NaN; every other window meets a NaN.
TEST(ConvTest, PaddingContributesExactZeros) {
  NDArray x = MakeTensor<float>({1, 1, 3, 3}, std::vector<float>(9, NAN));
  NDArray w = MakeTensor<float>({1, 1, 3, 3}, Iota(9));
  NDArray b = MakeTensor<float>({1}, {0.375f});
  // A 3 x 3 image with pad 3 and a 3 x 3 kernel gives (3 + 6 - 3) / 1 + 1 = 7 rows. Border windows
  // such as oh = 0 cover rows -3 to -1 only, so they sum zeros and then get the bias 0.375, while
  // oh = 1 already reaches image row 0.
  ConvRun r = RunConv(ConvAttrs({3, 3}), x, w, {1, 1, 7, 7}, &b);
  ASSERT_EQ(r.status, 0);
  const std::vector<float> y = Values<float>(r.y);
  for (int oh = 0; oh < 7; ++oh) {
    for (int ow = 0; ow < 7; ++ow) {
      const bool outside = oh == 0 || oh == 6 || ow == 0 || ow == 6;
      if (outside) {
        EXPECT_EQ(y[oh * 7 + ow], 0.375f) << oh << "," << ow;
      } else {
        EXPECT_TRUE(std::isnan(y[oh * 7 + ow])) << oh << "," << ow;
      }
    }
  }
}

TEST(ConvTest, EveryItemOverwrittenAndComputedOnItsOwn) {
  const Geometry g{2, 3, 6, 6, 4, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1};
  conv_test::Data d = conv_test::RandomData(g, false, 5);
  NDArray x = d.X(), w = d.W(), b = MakeTensor<float>({4}, d.bias);
  auto op = CreateInitOp("Conv", ConvAttrs({1, 1}));
  // Filled with NaN so any element the call leaves unwritten shows up; 288 = 2 * 4 * 6 * 6.
  NDArray y = MakeTensor<float>({2, 4, 6, 6}, std::vector<float>(288, NAN));
  ASSERT_EQ(Forward(*op, {&x, &w, &b}, {&y}), 0);
  for (float v : Values<float>(y)) ASSERT_FALSE(std::isnan(v));
  // The second item run alone must match the last 144 = 4 * 6 * 6 values bit for bit, so each
  // item's result does not depend on another item.
  NDArray x1 = x[1].Reshape({1, 3, 6, 6});
  NDArray y1 = MakeFilled({1, 4, 6, 6}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x1, &w, &b}, {&y1}), 0);
  const std::vector<float> all = Values<float>(y);
  EXPECT_TRUE(BitsEqual(y1, std::vector<float>(all.begin() + 144, all.end())));
}

TEST(ConvTest, FailedTemporaryIsRefusedBeforeYIsWritten) {
  const Geometry g{1, 2, 5, 5, 2, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1};
  conv_test::Data d = conv_test::RandomData(g, false, 3);
  NDArray x = d.X(), w = d.W(), b = MakeTensor<float>({2}, d.bias);
  auto op = CreateInitOp("Conv", ConvAttrs({1, 1}));
  NDArray y = MakeFilled({1, 2, 5, 5}, kFloat32);
  const std::vector<uint8_t> before = Bytes(y);
  LogRecorder log;
  // The operator has not run before, so its scratch holds nothing and Forward must allocate; the
  // next allocation is made to fail and the hook is reset right after the call.
  FastMallocFailNextForTest(1);
  EXPECT_EQ(Forward(*op, {&x, &w, &b}, {&y}), -1);
  FastMallocFailNextForTest(0);
  EXPECT_TRUE(log.Has(OpError("Conv", "alloc memory failed!")));
  EXPECT_TRUE(BytesEqual(y, before));
}

TEST(ConvLoweringTest, ExtentsIn64Bits) {
  EXPECT_EQ(conv::ConvExtent(2, 3, 0, 2, 1), 1);  // -1 / 2 truncates to 0
  EXPECT_EQ(conv::ConvExtent(1, 3, 0, 2, 1), 0);  // -2 / 2
  EXPECT_EQ(conv::ConvExtent(7, 3, 0, 1, 2), 3);
  EXPECT_EQ(conv::ConvExtent(4000000000u, 1, 0, 1, 1), 4000000000);  // beyond int32
  // (8 - 1) * 2 + 1 * 3 - 2 * 1 + 1 = 16; with k 3 and stride 1, 7 + 2 - 2 + 1 = 8.
  EXPECT_EQ(conv::DeconvExtent(8, 4, 1, 2, 1), 16);
  EXPECT_EQ(conv::DeconvExtent(8, 3, 1, 1, 1), 8);
  // Each product fits in int64, but their sum passes INT64_MAX, so the checked add reports
  // overflow.
  EXPECT_EQ(conv::DeconvExtent(4000000000u, 4294967295u, 0, INT32_MAX, INT32_MAX), INT64_MIN);
}

TEST(ConvLoweringTest, InsideRangeMatchesAScan) {
  // base, stride, limit, count
  const std::vector<std::array<int64_t, 4>> cases = {
      {-3, 1, 5, 10}, {-3, 2, 5, 10}, {0, 3, 7, 4},  {6, 1, 5, 3},
      {-7, 2, 3, 2},  {2, 2, 9, 10},  {-1, 5, 1, 1}, {-4000000000, INT32_MAX, 5, 4}};
  // The cases include a base past the limit, negative bases whose positions never reach the image,
  // and a negative base beyond int32 with the largest int32 stride.
  for (const auto& c : cases) {
    uint64_t lo = 0, hi = 0;
    conv::InsideRange(c[0], c[1], c[2], c[3], &lo, &hi);
    uint64_t want_lo = c[3], want_hi = c[3];
    bool seen = false;
    // The brute-force reference: the first and one-past-last o whose position lies in [0, limit).
    for (int64_t o = 0; o < c[3]; ++o) {
      const int64_t pos = c[0] + o * c[1];
      if (pos >= 0 && pos < c[2]) {
        if (!seen) want_lo = o;
        seen = true;
        want_hi = o + 1;
      }
    }
    // When nothing is inside, any empty range not past count is accepted, since InsideRange may
    // place lo = hi anywhere up to count.
    if (!seen) {
      EXPECT_EQ(lo, hi);
      EXPECT_LE(hi, static_cast<uint64_t>(c[3]));
      continue;
    }
    EXPECT_EQ(lo, want_lo) << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
    EXPECT_EQ(hi, want_hi) << c[0] << " " << c[1] << " " << c[2] << " " << c[3];
  }
}

// One operator serves every thread; each thread builds its own data from seed 40 + i, and the
// results must match a single-threaded run.
TEST(ConvTest, ConcurrentCallsMatchSingleThread) {
  const Geometry g{1, 4, 9, 9, 6, 3, 3, {1, 1}, {1, 1}, {1, 1}, 2};
  auto op = CreateInitOp("Conv", ConvAttrs({1, 1}).Int("num_group", 2));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [&g](int i) {
    conv_test::Data d = conv_test::RandomData(g, false, 40 + i);
    ForwardCase c;
    c.inputs = {d.X(), d.W(), MakeTensor<float>({6}, d.bias)};
    c.outputs.push_back(MakeFilled(conv_test::ConvOutputShape(g), kFloat32));
    return c;
  }));
}

// The plan checks a node's input count against the operator's. Conv and
// Deconvolution count inputs by "bias_term", Lstm by
// "input_num_args", which the loader does not lower.
TEST(ConvTest, PlanMatchesNodeInputsToTheOperatorsCounts) {
  struct Case {
    const char* type;
    std::vector<std::string> inputs;
    int bias_term;  // -1: absent
    std::string record;
    int input_num_args = 0;
  };
  // Conv without bias_term defaults to a bias and needs three inputs, so a node with two is
  // refused as a bad model; Deconvolution with bias_term 0 takes two.
  const std::vector<Case> cases = {
      {"Conv", {"x", "w", "b"}, -1, ""},
      {"Conv",
       {"x", "w"},
       -1,
       "node[n] input size:2 is not equal to according op[Conv] input size: 3"},
      {"Deconvolution", {"x", "w"}, 0, ""},
      {"Lstm", {"x", "w", "r", "b"}, -1, "", 4},
      {"Lstm",
       {"x", "w", "r", "b"},
       -1,
       "node[n] input size:4 is not equal to according op[Lstm] input size: 8",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    GraphBuilder g;
    const bool lstm = std::string(c.type) == "Lstm";  // Y and Y_h by default
    g.Input("x").Output("y").Op(
        "n", c.type, c.inputs,
        lstm ? std::vector<std::string>{"y", "y_h"} : std::vector<std::string>{"y"});
    // The three lists are required by the convolution readers; they are set on every node alike.
    g.Last().SetAttribute("pad", std::vector<int>{0, 0});
    g.Last().SetAttribute("stride", std::vector<int>{1, 1});
    g.Last().SetAttribute("dilate", std::vector<int>{1, 1});
    if (c.bias_term >= 0) g.Last().SetAttribute("bias_term", c.bias_term);
    if (c.input_num_args > 0) g.Last().SetAttribute("input_num_args", c.input_num_args);
    StubPlan plan(g.Build(), nullptr);
    LogRecorder log;
    if (c.record.empty()) {
      // A passing node creates one layer of the requested type.
      EXPECT_EQ(plan.CreateLayers(), 0);
      EXPECT_EQ(plan.layers()[0]->GetType(), c.type);
    } else {
      EXPECT_EQ(plan.CreateLayers(), QX_DNN_STATUS_BAD_MODEL);
      EXPECT_TRUE(log.Has(Tagged(c.record)));
    }
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
