// GridSample: coordinates, layouts, stores and the refusals.
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// The return code of one Forward and the output's values read afterwards.
template <typename T>
struct Outcome {
  int rc;
  std::vector<T> y;
};

// Builds an op with the given layout and sizes, a 1-D grid and an output filled for T's element
// type, then runs one Forward.
template <typename T>
Outcome<T> Sample(const std::string& format, std::vector<int> sizes, const TShape& xs,
                  const std::vector<T>& x, const std::vector<float>& grid, const TShape& ys) {
  auto op = CreateInitOp("GridSample", Attrs().Str("data_format", format).Ints("sizes", sizes));
  NDArray in = MakeTensor<T>(xs, x);
  NDArray g = MakeTensor<float>({static_cast<uint32_t>(grid.size())}, grid);
  NDArray out = MakeFilled(ys, ElementCode<T>::value);
  const int rc = Forward(*op, {&in, &g}, {&out});
  return {rc, Values<T>(out)};
}

// 0, 1, ..., n - 1 as floats.
std::vector<float> Iota(int n) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<float>(i);
  return v;
}

// Shows that each pair's first value picks the row: (-1, 0) on the 4 x 4 image is row 0, column 2,
// giving 2.
TEST(GridSampleTest, PairsAreRowThenColumn) {
  const std::vector<float> x = Iota(16);  // 4 x 4, X[r][c] = 4r + c
  struct Case {
    float a, b, want;
  };
  // (-0.75, -1) lies half way between rows 0 and 1; (0.25, -0.25) at the
  // centre of rows 2, 3 and columns 1, 2.
  for (const Case& c : std::vector<Case>{{-1, -1, 0},
                                         {1, 1, 0},
                                         {0, 0, 10},
                                         {-1, 0, 2},
                                         {-0.5f, 0.5f, 7},
                                         {-0.75f, -1, 2},
                                         {0.25f, -0.25f, 11.5f}}) {
    Outcome<float> r = Sample<float>("NCHW", {1, 1}, {1, 1, 4, 4}, x, {c.a, c.b}, {1, 1, 1, 1});
    ASSERT_EQ(r.rc, 0);
    // (0, 0) lands on row 2, column 2, giving 10; (-0.5, 0.5) on row 1, column 3, giving 7; (1, 1)
    // on row 4, column 4, outside, giving 0.
    EXPECT_EQ(r.y[0], c.want) << c.a << "," << c.b;
  }
  // A 2 x 4 image: (-1, 0) is row 0, column 2.
  Outcome<float> r = Sample<float>("NCHW", {1, 1}, {1, 1, 2, 4}, Iota(8), {-1, 0}, {1, 1, 1, 1});
  // On this non-square image, reading the pair as (column, row) would land on row 1, column 0 and
  // give 4, so 2 confirms the order.
  EXPECT_EQ(r.y[0], 2.0f);
}

// The same values in NCHW and in the transposed NHWC order must give the same samples, rounded for
// NHWC.
TEST(GridSampleTest, LayoutsAndPartialOverlap) {
  // Two images of 2 channels, 2 x 3; a grid of 2 x 2 points per image.
  std::vector<float> nchw(24);
  // Values -2 to 4 in a repeating pattern, so that neighbours differ.
  for (int i = 0; i < 24; ++i) nchw[i] = static_cast<float>(i * 3 % 7) - 2.0f;
  std::vector<float> nhwc(24);
  for (int n = 0; n < 2; ++n) {
    for (int c = 0; c < 2; ++c) {
      // Copies NCHW element (n, c, p) to NHWC position (n x 6 + p) x 2 + c, p being the pixel
      // index within a 2 x 3 plane.
      for (int p = 0; p < 6; ++p) nhwc[(n * 6 + p) * 2 + c] = nchw[(n * 2 + c) * 6 + p];
    }
  }
  // Eight (row, column) pairs, four per image; -1.2 and values near 1 put some taps outside the 2
  // x 3 plane.
  const std::vector<float> grid = {-1,   -1,   -0.3f, 0.4f, 0.9f, -0.8f, 0.2f, 0.95f,
                                   0.5f, 0.5f, -1.2f, 0.1f, 0,    0,     1,    -1};
  Outcome<float> a = Sample<float>("NCHW", {2, 2}, {2, 2, 2, 3}, nchw, grid, {2, 2, 2, 2});
  Outcome<float> b = Sample<float>("NHWC", {2, 2}, {2, 2, 3, 2}, nhwc, grid, {2, 2, 2, 2});
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  // Written out: weights max(0, 1 - |d|), fused adds in tap order.
  for (int n = 0; n < 2; ++n) {
    for (int j = 0; j < 4; ++j) {
      // The same mapping as the op, with H = 2 and W = 3.
      const float y = ((grid[(n * 4 + j) * 2] + 1) * 0.5f) * 2;
      const float x = ((grid[(n * 4 + j) * 2 + 1] + 1) * 0.5f) * 3;
      const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
      for (int c = 0; c < 2; ++c) {
        float v = 0;
        for (int r : {y0, y0 + 1}) {
          for (int q : {x0, x0 + 1}) {
            if (r < 0 || r > 1 || q < 0 || q > 2) continue;
            const float w =
                std::max(0.0f, 1 - std::fabs(y - r)) * std::max(0.0f, 1 - std::fabs(x - q));
            // The fma order matches the op's tap order, so exact equality holds.
            v = std::fma(w, nchw[(n * 2 + c) * 6 + r * 3 + q], v);
          }
        }
        EXPECT_EQ(a.y[(n * 2 + c) * 4 + j], v);
        // NHWC rounds its float result too.
        EXPECT_EQ(b.y[(n * 4 + j) * 2 + c], std::round(v));
      }
    }
  }
}

// Checks the store step for each type and layout on a one-row, two-pixel image.
TEST(GridSampleTest, StoresPerTypeAndLayout) {
  // A one-row image of two pixels a, b: column 0.5 gives (a + b) / 2, column
  // 0.3 gives 0.7 a + 0.3 b.
  auto shape = [](const std::string& format) {
    return format == "NCHW" ? TShape{1, 1, 1, 2} : TShape{1, 1, 2, 1};
  };
  struct F {
    std::string format;
    float a, b, want;
  };
  // 2.5 and -2.5 round away from zero to 3 and -3 in NHWC; NCHW keeps 2.5.
  for (const F& c : std::vector<F>{{"NHWC", 2, 3, 3}, {"NHWC", -2, -3, -3}, {"NCHW", 2, 3, 2.5f}}) {
    Outcome<float> r =
        Sample<float>(c.format, {1, 1}, shape(c.format), {c.a, c.b}, {-1, -0.5f}, {1, 1, 1, 1});
    EXPECT_EQ(r.y[0], c.want) << c.format << c.a;
  }
  struct I {
    std::string format;
    int8_t b;
    int8_t want;
  };
  // With a = 0 and column 0.3 the sum is 0.3 x 9 = 2.7: NCHW truncates to 2, NHWC rounds to 3, and
  // likewise for -9.
  for (const I& c :
       std::vector<I>{{"NCHW", 9, 2}, {"NCHW", -9, -2}, {"NHWC", 9, 3}, {"NHWC", -9, -3}}) {
    Outcome<int8_t> r =
        Sample<int8_t>(c.format, {1, 1}, shape(c.format), {0, c.b}, {-1, -0.7f}, {1, 1, 1, 1});
    EXPECT_EQ(r.y[0], c.want) << c.format << int{c.b};
  }
}

// Checks Init's failures, Forward's refusals and quiet returns, and coordinates far outside or
// NaN.
TEST(GridSampleTest, RefusalsAndExtremeCoordinates) {
  {
    auto op = CreateOp("GridSample");
    LogRecorder log;
    // Lowercase layout names are refused.
    EXPECT_EQ(op->Init(Attrs().Str("data_format", "nchw").Ints("sizes", {1, 1})), -1);
    EXPECT_TRUE(log.Only(OpError("GridSample", "data format must be nchw or nhwc")));
    log.Clear();
    // An int-typed data_format logs the read failure and then the format message.
    EXPECT_EQ(op->Init(Attrs().Int("data_format", 1).Ints("sizes", {1, 1})), -1);
    EXPECT_EQ(log.Records(),
              (std::vector<Record>{Tagged("op_name:GridSample invalid attr DType"),
                                   OpError("GridSample", "data format must be nchw or nhwc")}));
    log.Clear();
    EXPECT_EQ(op->Init(Attrs()), -1);
    EXPECT_TRUE(log.Only(Tagged("op_name:GridSample invalid attr key sizes")));
  }
  struct Case {
    std::vector<int> sizes;
    TShape x;
    TypeFlag type;
    std::vector<float> grid;
    TShape y;
    int rc;
    std::vector<Record> records;
  };
  const std::vector<float> pair = {0, 0};
  // {0, 5} returns 0 before the grid is checked; {-1, 4} on a 3-D input returns 0 before the rank
  // check; {1, 2} needs 4 grid floats but has 2; the last case needs 1 x 2 x 2 = 4 output values
  // but has 3.
  for (const Case& c : std::vector<Case>{
           {{1, 1},
            {1, 1, 2, 2},
            kInt32,
            pair,
            {1},
            -1,
            {OpError("GridSample", "Unsupported data type for GridSample")}},
           {{0, 5}, {1, 1, 2, 2}, kFloat32, {}, {1}, 0, {}},
           // One size negative: no output point, nothing written, 0.
           {{-1, 4}, {1, 1, 2, 2}, kFloat32, pair, {4}, 0, {}},
           {{4, -1}, {1, 1, 2, 2}, kInt8, pair, {4}, 0, {}},
           {{-1, 4}, {1, 2, 2}, kFloat32, {}, {1}, 0, {}},
           {{-1, -1},
            {1, 1, 2, 2},
            kFloat32,
            pair,
            {1},
            -1,
            {OpError("GridSample", "sizes should not be negative")}},
           {{4},
            {1, 1, 2, 2},
            kFloat32,
            pair,
            {4},
            -1,
            {OpError("GridSample", "sizes should hold out_h and out_w")}},
           {{1, 2},
            {1, 1, 2, 2},
            kFloat32,
            pair,
            {2},
            -1,
            {OpError("GridSample", "input shape error")}},
           {{1, 1},
            {1, 2, 2},
            kFloat32,
            pair,
            {1},
            -1,
            {OpError("GridSample", "input shape error")}},
           {{1, 2},
            {1, 2, 2, 2},
            kFloat32,
            {0, 0, 0, 0},
            {3},
            -1,
            {OpError("GridSample", "output shape error")}},
       }) {
    // Only sizes is set, so each case runs in the default NCHW layout.
    auto op = CreateInitOp("GridSample", Attrs().Ints("sizes", c.sizes));
    NDArray x = MakeFilled(c.x, c.type, 0);
    NDArray g = MakeTensor<float>({static_cast<uint32_t>(c.grid.size())}, c.grid);
    NDArray y = MakeFilled(c.y, c.type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &g}, {&y}), c.rc);
    EXPECT_EQ(log.Records(), c.records);
    // Every case, including those returning 0, leaves y's bytes at the 0xA5 fill.
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(Bytes(y).size(), 0xA5));
  }
  // NaN and huge coordinates weigh nothing.
  const float inf = std::numeric_limits<float>::infinity();
  // Five pairs: a 1e30 row floors to a value clamped to H = 2 and -1e30 to -2, leaving no row in
  // range; a NaN coordinate gets weight 0 from Weight wherever its taps fall.
  Outcome<float> r =
      Sample<float>("NCHW", {1, 5}, {1, 1, 2, 2}, {1, 2, 3, 4},
                    {NAN, 0, 1e30f, 1e30f, -1e30f, 0, inf, -inf, 0, NAN}, {1, 1, 1, 5});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.y, std::vector<float>(5, 0.0f));
}

// Runs Forward on one initialised object from several threads, each with its own grid derived from
// t, through ConcurrentForwardMatches.
TEST(GridSampleTest, SharedObjectAcrossThreads) {
  auto op = CreateInitOp("GridSample", Attrs().Ints("sizes", {2, 3}));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    std::vector<float> g(12);
    // 12 floats: 1 image x 2 x 3 points x 2.
    for (int j = 0; j < 12; ++j) g[j] = std::sin(0.5f * (t + 1) * j);
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({1, 2, 3, 3}, Iota(18)));
    c.inputs.push_back(MakeTensor<float>({12}, g));
    c.outputs.push_back(MakeFilled({1, 2, 2, 3}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
