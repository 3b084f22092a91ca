// Deconvolution.
#include "layer/deconvolution.h"

#include <cmath>

#include "layer/conv_test_models.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using conv_test::Geometry;

// All five attributes come from the Geometry, except bias_term, which the test chooses (0, 1 or
// 2).
Attrs DeconvAttrs(const Geometry& g, int bias_term) {
  Attrs a;
  a.Ints("pad", {g.pad[0], g.pad[1]})
      .Ints("stride", {g.stride[0], g.stride[1]})
      .Ints("dilate", {g.dilate[0], g.dilate[1]})
      .Int("num_group", static_cast<int>(g.groups))
      .Int("bias_term", bias_term);
  return a;
}

TEST(DeconvolutionTest, OverlappingTapsAccumulate) {
  // Fields in order: batch, channels, h, w, filters, kh, kw, pad, stride, dilate, groups. Ho =
  // (3-1)*1 + 1*(3-1) - 0 + 1 = 5. With all-one weights each output is the sum of the inputs whose
  // 3x3 footprint covers it, so the centre is 0+...+8 = 36. Both filters are identical, giving two
  // equal planes.
  const Geometry g{1, 1, 3, 3, 2, 3, 3, {0, 0}, {1, 1}, {1, 1}, 1};
  auto op = CreateInitOp("Deconvolution", DeconvAttrs(g, 0));
  ASSERT_NE(op, nullptr);
  // bias_term 0 means no bias input, so the operator takes two inputs.
  EXPECT_EQ(op->GetInputCount(), 2);
  NDArray x = MakeIota<float>({1, 1, 3, 3});
  NDArray w = MakeTensor<float>({1, 2, 3, 3}, std::vector<float>(18, 1.0f));
  NDArray y = MakeFilled({1, 2, 5, 5}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x, &w}, {&y}), 0);
  const std::vector<float> plane = {0,  1,  3, 3,  2,  3,  8,  15, 12, 7,  9,  21, 36,
                                    27, 15, 9, 20, 33, 24, 13, 6,  13, 21, 15, 8};
  std::vector<float> both = plane;
  both.insert(both.end(), plane.begin(), plane.end());
  EXPECT_TRUE(BitsEqual(y, both));
}

TEST(DeconvolutionTest, OutputExtents) {
  struct Case {
    Geometry g;
    uint32_t y_h;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{1, 1, 8, 8, 1, 4, 4, {1, 1}, {2, 2}, {1, 1}, 1}, 16, ""},
      {{1, 1, 8, 8, 1, 4, 4, {1, 1}, {2, 2}, {1, 1}, 1}, 15, "UnExpected output shape[2]"},
      {{1, 1, 8, 8, 1, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1}, 8, ""},
  };
  for (const Case& c : cases) {
    conv_test::Data d = conv_test::RandomData(c.g, true, 1);
    // bias_term is 0 here, so the reference data carries no bias.
    d.bias.clear();
    NDArray x = d.X(), w = d.W();
    auto op = CreateInitOp("Deconvolution", DeconvAttrs(c.g, 0));
    NDArray y = MakeFilled({1, 1, c.y_h, c.g.DeconvWo()}, kFloat32);
    LogRecorder log;
    if (c.error.empty()) {
      ASSERT_EQ(Forward(*op, {&x, &w}, {&y}), 0);
      EXPECT_TRUE(conv_test::Near(y, conv_test::DirectDeconv(c.g, d), 1e-5));
    } else {
      EXPECT_EQ(Forward(*op, {&x, &w}, {&y}), -1);
      EXPECT_TRUE(log.Only(OpError("Deconvolution", c.error)));
    }
  }
}

TEST(DeconvolutionTest, GroupsAgainstBothModels) {
  const std::vector<Geometry> cases = {
      // batch, channels, h, w, filters, kh, kw, pad, stride, dilate, groups
      {2, 4, 5, 4, 6, 3, 3, {1, 1}, {2, 2}, {2, 2}, 2},
      {1, 3, 4, 6, 2, 4, 2, {1, 0}, {2, 3}, {1, 2}, 1},
      {1, 4, 3, 3, 4, 2, 2, {0, 0}, {1, 1}, {1, 1}, 4},
  };
  for (const Geometry& g : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "C " << g.channels << " F " << g.filters << " g " << g.groups);
    conv_test::Data d = conv_test::RandomData(g, true, 17);
    NDArray x = d.X(), w = d.W(), b = MakeTensor<float>({1, g.filters}, d.bias);
    auto op = CreateInitOp("Deconvolution", DeconvAttrs(g, 1));
    NDArray y = MakeFilled(conv_test::DeconvOutputShape(g), kFloat32);
    ASSERT_EQ(Forward(*op, {&x, &w, &b}, {&y}), 0);
    EXPECT_TRUE(conv_test::Near(y, conv_test::DirectDeconv(g, d), 1e-5));
    // The direct model is matched within 1e-5, while the lowered model must match bit for bit.
    EXPECT_TRUE(BitsEqual(y, conv_test::LoweredDeconv(g, d)));
  }
}

TEST(DeconvolutionTest, InitNeedsBiasTermAndAnIntegerGroupCount) {
  const Geometry g{1, 1, 3, 3, 1, 3, 3, {0, 0}, {1, 1}, {1, 1}, 1};
  struct Case {
    Attrs attrs;
    Record record;
  };
  const Attrs no_bias_term =
      Attrs().Ints("pad", {0, 0}).Ints("stride", {1, 1}).Ints("dilate", {1, 1});
  // bias_term is missing even though num_group, pad, stride and dilate read fine. The others show
  // a float num_group, a stride of 0, num_group -1 and a one-entry pad.
  const std::vector<Case> cases = {
      {no_bias_term, Tagged("op_name:Deconvolution invalid attr key bias_term")},
      {DeconvAttrs(g, 1).Float("num_group", 2.0f),
       Tagged("op_name:Deconvolution invalid attr DType")},
      {DeconvAttrs(g, 1).Ints("stride", {1, 0}), OpError("Deconvolution", "stride should be >= 1")},
      {DeconvAttrs(g, 1).Int("num_group", -1),
       OpError("Deconvolution", "num_group should be >= 1")},
      {DeconvAttrs(g, 1).Ints("pad", {0}),
       OpError("Deconvolution", "pad, stride and dilate need 2 entries")},
  };
  for (const Case& c : cases) {
    auto op = CreateOp("Deconvolution");
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs.Map()), -1);
    EXPECT_TRUE(log.Only(c.record));
  }
  // Init accepts bias_term 2 but adds no bias input; only 1 gives three inputs.
  EXPECT_EQ(CreateInitOp("Deconvolution", DeconvAttrs(g, 2))->GetInputCount(), 2);
  EXPECT_EQ(CreateInitOp("Deconvolution", DeconvAttrs(g, 1))->GetInputCount(), 3);
}

TEST(DeconvolutionTest, RefusalsLeaveYUntouched) {
  // C 3 at 3x3, F 2 and kernel 3x3 give a 5x5 Y. Each case breaks one thing: 4 X channels, 3 bias
  // values for F 2, C 3 with 2 groups, 3 Y channels, a missing bias, and int8 X.
  const Geometry g{1, 3, 3, 3, 2, 3, 3, {0, 0}, {1, 1}, {1, 1}, 1};
  conv_test::Data d = conv_test::RandomData(g, true, 2);
  NDArray x = d.X(), w = d.W();
  NDArray x4 = MakeTensor<float>({1, 4, 3, 3}, std::vector<float>(36, 1.0f));
  NDArray bias = MakeTensor<float>({2}, {1, 2});
  NDArray bias3 = MakeTensor<float>({3}, {1, 2, 3});
  NDArray x_i8 = MakeFilled({1, 3, 3, 3}, kInt8, 1);
  // C 3 with 2 groups: weights (3, 1, 3, 3) give F 2.
  NDArray w_g2 = MakeTensor<float>({3, 1, 3, 3}, std::vector<float>(27, 1.0f));
  struct Case {
    const char* name;
    int groups;
    std::vector<NDArray*> inputs;
    TShape y;
    Record record;
  };
  const std::vector<Case> cases = {
      {"X channels",
       1,
       {&x4, &w, &bias},
       {1, 2, 5, 5},
       OpError("Deconvolution", "UnExpected weight shape[0]")},
      {"bias F+1",
       1,
       {&x, &w, &bias3},
       {1, 2, 5, 5},
       OpError("Deconvolution", "UnExcepted bias shape")},
      {"C not a multiple of g",
       2,
       {&x, &w_g2, &bias},
       {1, 2, 5, 5},
       OpError("Deconvolution", "input channels should be a multiple of num_group")},
      {"Y channels",
       1,
       {&x, &w, &bias},
       {1, 3, 5, 5},
       OpError("Deconvolution", "UnExpected output shape[1]")},
      {"two inputs",
       1,
       {&x, &w},
       {1, 2, 5, 5},
       OpError("Deconvolution", "UnExpected bottom blobs size")},
      {"int8 X",
       1,
       {&x_i8, &w, &bias},
       {1, 2, 5, 5},
       Unsupported("Deconvolution", "float32", kInt8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Geometry gg = g;
    gg.groups = c.groups;
    auto op = CreateInitOp("Deconvolution", DeconvAttrs(gg, 1));
    NDArray y = MakeFilled(c.y, kFloat32);
    const std::vector<uint8_t> before = Bytes(y);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, c.inputs, {&y}), -1);
    EXPECT_TRUE(log.Only(c.record));
    // Every refusal must leave every byte of Y as it was.
    EXPECT_TRUE(BytesEqual(y, before));
  }
}

// Whatever Y held (NaN here) is cleared item by item before the scatter.
TEST(DeconvolutionTest, OldOutputNeverLeaks) {
  // Stride 2 with a 2x2 kernel gives Ho = 2*2 + 1 + 1 = 6. Y starts as all NaN, so a bit-exact
  // match proves every element was rewritten.
  const Geometry g{2, 2, 3, 3, 2, 2, 2, {0, 0}, {2, 2}, {1, 1}, 1};
  conv_test::Data d = conv_test::RandomData(g, true, 9);
  NDArray x = d.X(), w = d.W(), b = MakeTensor<float>({2}, d.bias);
  auto op = CreateInitOp("Deconvolution", DeconvAttrs(g, 1));
  const TShape ys = conv_test::DeconvOutputShape(g);
  NDArray y = MakeTensor<float>(ys, std::vector<float>(ys.ProdSize(), NAN));
  ASSERT_EQ(Forward(*op, {&x, &w, &b}, {&y}), 0);
  EXPECT_TRUE(BitsEqual(y, conv_test::LoweredDeconv(g, d)));
}

TEST(DeconvolutionTest, FailedTemporaryIsRefusedBeforeYIsWritten) {
  const Geometry g{1, 2, 3, 3, 2, 3, 3, {1, 1}, {1, 1}, {1, 1}, 1};
  conv_test::Data d = conv_test::RandomData(g, true, 3);
  NDArray x = d.X(), w = d.W();
  auto op = CreateInitOp("Deconvolution", DeconvAttrs(g, 0));
  NDArray y = MakeFilled(conv_test::DeconvOutputShape(g), kFloat32);
  const std::vector<uint8_t> before = Bytes(y);
  LogRecorder log;
  // Set to 1 around the single Forward and back to 0 after it. The -1 and the unchanged bytes show
  // that scratch is prepared before Y is written.
  FastMallocFailNextForTest(1);
  EXPECT_EQ(Forward(*op, {&x, &w}, {&y}), -1);
  FastMallocFailNextForTest(0);
  EXPECT_TRUE(log.Has(OpError("Deconvolution", "alloc memory failed!")));
  EXPECT_TRUE(BytesEqual(y, before));
}

TEST(DeconvolutionTest, ConcurrentCallsMatchSingleThread) {
  const Geometry g{1, 4, 6, 6, 4, 4, 4, {1, 1}, {2, 2}, {1, 1}, 2};
  auto op = CreateInitOp("Deconvolution", DeconvAttrs(g, 1));
  // One operator instance serves all calls, and each index i draws its own data from seed 60+i.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [&g](int i) {
    conv_test::Data d = conv_test::RandomData(g, true, 60 + i);
    ForwardCase c;
    c.inputs = {d.X(), d.W(), MakeTensor<float>({4}, d.bias)};
    c.outputs.push_back(MakeFilled(conv_test::DeconvOutputShape(g), kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
