// PRelu's broadcast modes, Power and Axpy.
#include <cmath>
#include <functional>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Data with both signs, -0 and NaN among its elements.
std::vector<float> Data(unsigned n) {
  std::vector<float> v(n);
  // i * 7 % 11 - 5 gives integers in [-5, 5]; i = 0..3 give -5, 2, -2, 5 before element 0 becomes
  // -0 and element 3 NaN.
  for (unsigned i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 5);
  v[0] = -0.0f;
  // Set only when n > 3, so shorter vectors stay in bounds.
  if (n > 3) v[3] = kNaN;
  return v;
}

std::vector<float> Slopes(unsigned n) {
  std::vector<float> v(n);
  // Distinct positive slopes 0.125 * (i + 1), so reading the wrong slope index changes the result.
  for (unsigned i = 0; i < n; ++i) v[i] = 0.125f * static_cast<float>(i + 1);
  return v;
}

TEST(PReluTest, ModesAgainstTheirIndexFormulas) {
  constexpr unsigned N = 1, C = 3, H = 4, W = 4;
  using Index = std::function<unsigned(unsigned, unsigned, unsigned, unsigned)>;
  // Each case pairs a slope shape with the flat slope index it should use at (n, c, h, w).
  struct Case {
    TShape slope;
    Index index;  // slope element of (n, c, h, w)
  };
  // One case per layout. With N = 1 the channel-only and per-channel formulas both give c, so
  // those two rows differ only in the mode FindMode picks. The 0-d shape holds one slope like {1}.
  const Case cases[] = {
      {{3, 1, 1}, [](unsigned, unsigned c, unsigned, unsigned) { return c; }},
      {{1, 3, 1, 1}, [](unsigned n, unsigned c, unsigned, unsigned) { return n * C + c; }},
      {{1, 3, 4, 1},
       [](unsigned n, unsigned c, unsigned h, unsigned) { return (n * C + c) * H + h; }},
      {{1, 3, 1, 4},
       [](unsigned n, unsigned c, unsigned, unsigned w) { return (n * C + c) * W + w; }},
      {{1}, [](unsigned, unsigned, unsigned, unsigned) { return 0u; }},
      {TShape(), [](unsigned, unsigned, unsigned, unsigned) { return 0u; }},
      {{1, 3, 4, 4},
       [](unsigned n, unsigned c, unsigned h, unsigned w) {
         return ((n * C + c) * H + h) * W + w;
       }},
  };
  auto op = CreateInitOp("PRelu", Attrs());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetInputCount(), 2);
  const std::vector<float> x = Data(N * C * H * W);
  for (const Case& c : cases) {
    const std::vector<float> s = Slopes(c.slope.ProdSize());
    std::vector<float> want(x.size());
    for (unsigned n = 0; n < N; ++n)
      for (unsigned ch = 0; ch < C; ++ch)
        for (unsigned h = 0; h < H; ++h)
          for (unsigned w = 0; w < W; ++w) {
            const unsigned i = ((n * C + ch) * H + h) * W + w;
            // x[i] >= 0 is false for NaN, so the NaN element expects NaN * s, as the kernel
            // computes.
            want[i] = x[i] >= 0 ? x[i] : x[i] * s[c.index(n, ch, h, w)];
          }
    NDArray data = MakeTensor<float>({N, C, H, W}, x);
    NDArray slope = MakeTensor<float>(c.slope, s);
    GuardedTensor out({N, C, H, W}, kFloat32);
    EXPECT_EQ(Forward(*op, {&data, &slope}, {out.get()}), 0) << c.slope;
    // want holds a NaN at index 3, which an == comparison would never match.
    EXPECT_TRUE(BitsEqual<float>(out.tensor(), want)) << c.slope;
    // Element 0 is -0; it passes x >= 0 unchanged, so its sign must survive in every mode.
    EXPECT_TRUE(std::signbit(Values<float>(out.tensor())[0]));  // -0 passes
  }
  // Two-dimensional data with an equal slope shape shows the elementwise layout needs no 4-D
  // shape.
  NDArray data = MakeTensor<float>({2, 5}, Data(10));
  NDArray slope = MakeTensor<float>({2, 5}, Slopes(10));
  NDArray out = MakeFilled({2, 5}, kFloat32);
  EXPECT_EQ(Forward(*op, {&data, &slope}, {&out}), 0);
  std::vector<float> want = Data(10);
  for (unsigned i = 0; i < 10; ++i) want[i] = want[i] >= 0 ? want[i] : want[i] * Slopes(10)[i];
  EXPECT_TRUE(BitsEqual<float>(out, want));
}

TEST(PReluTest, RefusedShapes) {
  struct Case {
    TShape data, slope, out;
    Record record;
  };
  // The first three fail FindMode: a batch-1 slope on batch-2 data, a rank-1 slope and a (1, 3, 2,
  // 2) slope. The fourth fits channel-only, but its output has the same 48 elements shaped (1, 3,
  // 16). The fifth output holds 47 of 48 elements.
  const Case cases[] = {
      {{2, 3, 4, 4},
       {1, 3, 1, 1},
       {2, 3, 4, 4},
       Tagged("Prelu operation not support this broadcast mode, data shape: (2,3,4,4), slope "
              "shape: (1,3,1,1)")},
      {{1, 3, 4, 4},
       {3},
       {1, 3, 4, 4},
       Tagged("Prelu operation not support this broadcast mode, data shape: (1,3,4,4), slope "
              "shape: (3,)")},
      {{1, 3, 4, 4},
       {1, 3, 2, 2},
       {1, 3, 4, 4},
       Tagged("Prelu operation not support this broadcast mode, data shape: (1,3,4,4), slope "
              "shape: (1,3,2,2)")},
      {{1, 3, 4, 4},
       {3, 1, 1},
       {1, 3, 16},
       OpError("PRelu", "output shape is not equal data shape")},
      {{1, 3, 4, 4}, {1}, {47}, OpError("PRelu", "output size is not equal input size")},
  };
  auto op = CreateInitOp("PRelu", Attrs());
  for (const Case& c : cases) {
    NDArray data = MakeFilled(c.data, kFloat32, 0x80);
    NDArray slope = MakeFilled(c.slope, kFloat32, 0);
    GuardedTensor out(c.out, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&data, &slope}, {out.get()}), -1);
    EXPECT_TRUE(log.Only(c.record));
    // The output must still hold only 0xA5 bytes, so a refused call writes nothing.
    EXPECT_TRUE(BytesEqual(out.tensor(), std::vector<uint8_t>(c.out.ProdSize() * 4, 0xA5)));
  }
  NDArray data = MakeFilled({2}, kFloat32, 0);
  // An int32 slope is refused by the dtype check before any shape is examined.
  NDArray slope = MakeTensor<int32_t>({1}, {1});
  NDArray out = MakeFilled({2}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&data, &slope}, {&out}), -1);
  EXPECT_TRUE(log.Only(Unsupported("PRelu", "float32", 6)));
}

TEST(PowerTest, ElementwisePowfAndSizes) {
  auto op = CreateInitOp("Power", Attrs());
  EXPECT_EQ(op->GetInputCount(), 2);
  {
    // Zero-dimensional tensors hold one element each; 2 to the 10th is exactly 1024.
    NDArray b = MakeTensor<float>(TShape(), {2.f});
    NDArray e = MakeTensor<float>(TShape(), {10.f});
    NDArray y = MakeFilled(TShape(), kFloat32);
    EXPECT_EQ(Forward(*op, {&b, &e}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, {1024.f}));
  }
  {
    // A negative base with a non-integer exponent gives NaN, and any base with exponent 0, even
    // NaN or infinity, gives 1, as the C library defines powf.
    const std::vector<float> b = {-8.f, 0.f, kNaN, INFINITY, 1.7f, -2.f};
    const std::vector<float> e = {1.f / 3, 0.f, 0.f, 0.f, -2.3f, 3.f};
    std::vector<float> want;
    for (size_t i = 0; i < b.size(); ++i) want.push_back(powf(b[i], e[i]));
    NDArray bt = MakeTensor<float>({2, 3}, b);
    NDArray et = MakeTensor<float>({6}, e);  // indexed like the base
    NDArray y = MakeFilled({2, 3}, kFloat32);
    EXPECT_EQ(Forward(*op, {&bt, &et}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, want));
    const std::vector<float> got = Values<float>(y);
    EXPECT_TRUE(std::isnan(got[0]));
    EXPECT_EQ(got[1], 1.f);
    EXPECT_EQ(got[2], 1.f);
    EXPECT_EQ(got[3], 1.f);
  }
  {
    NDArray b = MakeFilled({6}, kFloat32, 0);
    // A 5-element exponent against a 6-element base fails the count check, and y's 24 bytes, six
    // floats, stay 0xA5.
    GuardedTensor e({5}, kFloat32, 0);
    NDArray y = MakeFilled({6}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&b, e.get()}, {&y}), -1);
    EXPECT_TRUE(log.Only(OpError("Power", "exponent size is not equal base size")));
    EXPECT_TRUE(BytesEqual(y, std::vector<uint8_t>(24, 0xA5)));
  }
}

TEST(AxpyTest, PlanesGetTheirChannelScaleFused) {
  auto op = CreateInitOp("Axpy", Attrs());
  EXPECT_EQ(op->GetInputCount(), 3);
  const std::vector<float> a = {0.1f, -3.3f, 1e-3f};
  std::vector<float> x(12), y(12), want(12);
  for (int i = 0; i < 12; ++i) {
    x[i] = 1.1f + 0.37f * i;
    y[i] = -0.9f * i + 0.013f;
    // The expected value is fma, one rounding of a * x + y. Each 2x2 plane holds 4 elements, so i
    // / 4 picks that plane's channel scale.
    want[i] = std::fma(a[i / 4], x[i], y[i]);
  }
  // A scale shaped (1, 3) or (1, 3, 1, 1) must give the same result.
  for (const TShape& as : {TShape{1, 3}, TShape{1, 3, 1, 1}}) {
    NDArray at = MakeTensor<float>(as, a);
    NDArray xt = MakeTensor<float>({1, 3, 2, 2}, x);
    NDArray yt = MakeTensor<float>({1, 3, 2, 2}, y);
    GuardedTensor out({1, 3, 2, 2}, kFloat32);
    EXPECT_EQ(Forward(*op, {&at, &xt, &yt}, {out.get()}), 0);
    EXPECT_TRUE(BitsEqual<float>(out.tensor(), want));
    EXPECT_TRUE(BitsEqual<float>(yt, y));  // inputs untouched
  }
}

TEST(AxpyTest, Refusals) {
  struct Case {
    TShape a, x, y, out;
    std::string message;
  };
  // Each case breaks one rule. The Y and out cases keep 12 elements, so only the shape differs.
  // The (1, 3, 0) scale has the right leading dimensions but no elements.
  const Case cases[] = {
      {{2, 3},
       {1, 3, 2, 2},
       {1, 3, 2, 2},
       {1, 3, 2, 2},
       "a batch size must be equal to X batch size"},
      {{1, 4},
       {1, 3, 2, 2},
       {1, 3, 2, 2},
       {1, 3, 2, 2},
       "a channel number must be equal to X channel number"},
      {{1, 3}, {1, 3, 2, 2}, {1, 3, 4, 1}, {1, 3, 2, 2}, "Y shape must same as X shape"},
      {{3}, {1, 3, 2, 2}, {1, 3, 2, 2}, {1, 3, 2, 2}, "X should be 4 dims and a at least 2 dims"},
      {{1, 3}, {3, 2, 2}, {3, 2, 2}, {3, 2, 2}, "X should be 4 dims and a at least 2 dims"},
      {{1, 3}, {1, 3, 2, 2}, {1, 3, 2, 2}, {12}, "out shape must same as X shape"},
      {{1, 3, 0},
       {1, 3, 2, 2},
       {1, 3, 2, 2},
       {1, 3, 2, 2},
       "a holds fewer scales than X batch size x channel number"},
  };
  auto op = CreateInitOp("Axpy", Attrs());
  for (const Case& c : cases) {
    GuardedTensor a(c.a, kFloat32, 0);
    GuardedTensor x(c.x, kFloat32, 0);
    GuardedTensor y(c.y, kFloat32, 0);
    GuardedTensor out(c.out, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {a.get(), x.get(), y.get()}, {out.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("Axpy", c.message)));
    // As for PRelu, no refusal may write to the output.
    EXPECT_TRUE(BytesEqual(out.tensor(), std::vector<uint8_t>(c.out.ProdSize() * 4, 0xA5)));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
