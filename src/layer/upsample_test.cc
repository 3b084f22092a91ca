// Upsample: input layouts, the scale vector, the three kernels against
// models written out from their definitions, and the refusals.
#include "layer/upsample.h"

#include <cmath>
#include <map>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Deterministic, non-constant data, sin(k * i) * 10. The threaded test varies k so each thread
// feeds different values.
std::vector<float> Wave(size_t n, float k = 0.37f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(k * static_cast<float>(i)) * 10.0f;
  return v;
}

// Resize10 form: data and a four-entry scales tensor.
struct Resize {
  // The return code of Forward, with the output read back even when Forward failed.
  int rc;
  std::vector<float> y;
};
// Builds a Resize10 op, wraps the scales as a 1-D tensor and pre-fills the output, whose fill
// bytes the refusal tests check for 0xA5.
Resize Run10(const AttributeMap& attrs, const TShape& xs, const std::vector<float>& x,
             const std::vector<float>& scales, const TShape& ys) {
  auto op = CreateInitOp("Upsample", attrs);
  NDArray in = MakeTensor<float>(xs, x);
  NDArray sc = MakeTensor<float>({static_cast<uint32_t>(scales.size())}, scales);
  NDArray out = MakeFilled(ys, kFloat32);
  const int rc = Forward(*op, {&in, &sc}, {&out});
  return {rc, Values<float>(out)};
}

// Resize10 attributes; an empty transform keeps the default, which is asymmetric without resize11.
Attrs Mode(int mode, const std::string& transform = "") {
  Attrs a;
  a.Int("num_inputs", 2).Int("mode", mode);
  if (!transform.empty()) a.Str("coordinate_transformation_mode", transform);
  return a;
}

// Bilinear written out: taps, weights, then the fixed product order.
std::vector<float> BilinearModel(const std::vector<float>& x, int planes, int h_in, int w_in,
                                 int h_out, int w_out, float sh, float sw, CoordinateMapping map) {
  // lo and hi are the neighbouring source indices. a is the distance from lo and weights hi, and b
  // is the distance from hi and weights lo.
  struct T {
    int lo, hi;
    float a, b;
  };
  // Clamps the coordinate into [0, in - 1] and truncates it to lo. For c 3.4 and in 5, lo is 3, hi
  // is 4, a is 0.4 and b is 0.6.
  auto tap = [](float c, int in) {
    c = std::min(static_cast<float>(in - 1), c);
    int lo = 0;
    if (c > 0) {
      lo = std::min(static_cast<int>(c), in - 1);
    } else {
      c = 0;
    }
    const int hi = std::min(lo + 1, in - 1);
    T t{lo, hi, std::fabs(c - lo), std::fabs(c - hi)};
    // At the last index or with in 1, lo equals hi; the two 0.5 weights then sum to 1 on that
    // single pixel.
    if (lo == hi) t.a = t.b = 0.5f;
    return t;
  };
  std::vector<float> y;
  for (int p = 0; p < planes; ++p) {
    const float* plane = x.data() + p * h_in * w_in;
    for (int i = 0; i < h_out; ++i) {
      // Mirrors the kernel's rule that a scale of exactly 1 skips the mapping.
      const float cy = sh == 1.0f ? static_cast<float>(i)
                                  : map(static_cast<float>(i), sh, static_cast<float>(h_out),
                                        static_cast<float>(h_in));
      const T r = tap(cy, h_in);
      for (int j = 0; j < w_out; ++j) {
        const float cx = sw == 1.0f ? static_cast<float>(j)
                                    : map(static_cast<float>(j), sw, static_cast<float>(w_out),
                                          static_cast<float>(w_in));
        const T c = tap(cx, w_in);
        auto v = [&](int row, int col) { return plane[row * w_in + col]; };
        // The test compares bit for bit, so the model fixes this order: one product, then three
        // fused multiply-adds.
        float out = v(r.lo, c.hi) * (c.a * r.b);
        out = std::fma(v(r.lo, c.lo), c.b * r.b, out);
        out = std::fma(v(r.hi, c.lo), c.b * r.a, out);
        out = std::fma(v(r.hi, c.hi), c.a * r.a, out);
        y.push_back(out);
      }
    }
  }
  return y;
}

// Bicubic written out pixel by pixel, edge pixels repeated.
std::vector<float> BicubicModel(const std::vector<float>& x, int h_in, int w_in, int h_out,
                                int w_out, float sh, float sw, float a) {
  // The same nested polynomials as MakeCubicTap, so coefficients agree to the bit.
  auto p = [a](float d) { return ((a + 2) * d - (a + 3)) * d * d + 1; };
  auto q = [a](float d) { return ((a * d - 5 * a) * d + 8 * a) * d - 4 * a; };
  auto coeffs = [&](float t) { return std::vector<float>{q(t + 1), p(t), p(1 - t), q(2 - t)}; };
  // Clamping both indices repeats the edge pixels, as the kernel's clamped tap indices do.
  auto at = [&](long r, long c) {
    r = std::max(0L, std::min(r, static_cast<long>(h_in - 1)));
    c = std::max(0L, std::min(c, static_cast<long>(w_in - 1)));
    return x[r * w_in + c];
  };
  std::vector<float> y;
  for (int i = 0; i < h_out; ++i) {
    // Always half-pixel, whatever transformation mode the op was given.
    const float cy = (static_cast<float>(i) + 0.5f) / sh - 0.5f;
    const long yi = static_cast<long>(std::floor(cy));
    const auto ky = coeffs(cy - static_cast<float>(yi));
    for (int j = 0; j < w_out; ++j) {
      const float cx = (static_cast<float>(j) + 0.5f) / sw - 0.5f;
      const long xi = static_cast<long>(std::floor(cx));
      const auto kx = coeffs(cx - static_cast<float>(xi));
      float value = 0;
      for (int k = 0; k < 4; ++k) {
        float row = 0;
        // Sums along each source row first, then down, per output pixel. This is the same order
        // the kernel gets from its two passes.
        for (int m = 0; m < 4; ++m) row = row + at(yi - 1 + k, xi - 1 + m) * kx[m];
        value = value + row * ky[k];
      }
      y.push_back(value);
    }
  }
  return y;
}

TEST(UpsampleTest, NearestFloorsTheMappedCoordinate) {
  const std::vector<float> x = Wave(2 * 4 * 4);
  // Asymmetric at scale 2: output i reads source i / 2 rounded down, in each of the two planes.
  Resize r = Run10(Mode(1), {1, 2, 4, 4}, x, {1, 1, 2, 2}, {1, 2, 8, 8});
  ASSERT_EQ(r.rc, 0);
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        ASSERT_EQ(r.y[(p * 8 + i) * 8 + j], x[(p * 4 + i / 2) * 4 + j / 2]);
      }
    }
  }
  // half_pixel x2 maps row 0 to -0.25: clamped to row 0, X guarded.
  GuardedTensor gx({1, 1, 2, 2}, kFloat32);
  auto* g = static_cast<float*>(gx.data());
  for (int i = 0; i < 4; ++i) g[i] = static_cast<float>(i + 1);
  auto op = CreateInitOp("Upsample", Mode(1, "half_pixel"));
  NDArray sc = MakeTensor<float>({4}, {1, 1, 2, 2});
  NDArray y = MakeFilled({1, 1, 4, 4}, kFloat32);
  EXPECT_EQ(Forward(*op, {gx.get(), &sc}, {&y}), 0);
  // The rows map to -0.25, 0.25, 0.75 and 1.25, which floor and clamp to 0, 0, 0, 1. The columns
  // do the same, giving this 4 x 4 pattern.
  EXPECT_EQ(Values<float>(y), (std::vector<float>{1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2, 3, 3, 3, 4}));
  // align_corners with an output length of 1 maps to 0; a scale beyond the
  // input stays inside it.
  Resize one =
      Run10(Mode(1, "align_corners"), {1, 1, 2, 2}, {1, 2, 3, 4}, {1, 1, 1, 1}, {1, 1, 1, 3});
  // The height maps to 0. The columns map to (2 - 1) * j / (3 - 1) = 0, 0.5, 1, which floor to 0,
  // 0, 1 in row 0.
  EXPECT_EQ(one.y, (std::vector<float>{1, 1, 2}));
  // At scale 0.1, rows map to 0 and 10 and columns to 0, 10 and 20; clamping leaves rows 0, 1 and
  // columns 0, 1, 1.
  Resize far = Run10(Mode(1), {1, 1, 2, 2}, {1, 2, 3, 4}, {1, 1, 0.1f, 0.1f}, {1, 1, 2, 2 + 1});
  EXPECT_EQ(far.y, (std::vector<float>{1, 2, 2, 3, 4, 4}));
}

// A "ceil" nearest_mode yields output identical to the default.
TEST(UpsampleTest, NearestModeIsIgnored) {
  const std::vector<float> x = Wave(9);
  Resize a = Run10(Mode(1, "half_pixel"), {1, 1, 3, 3}, x, {1, 1, 2.5f, 2.5f}, {1, 1, 7, 7});
  Resize b = Run10(Mode(1, "half_pixel").Str("nearest_mode", "ceil"), {1, 1, 3, 3}, x,
                   {1, 1, 2.5f, 2.5f}, {1, 1, 7, 7});
  EXPECT_EQ(a.y, b.y);
}

TEST(UpsampleTest, BilinearAgainstTheWrittenOutModel) {
  const std::vector<float> x = Wave(3 * 5 * 6);
  struct Case {
    std::string transform;
    CoordinateMapping map;
    std::vector<float> scales;
    TShape y;
  };
  // A function returning the mapping function pointer, handed to the model so both sides use the
  // same mapping.
  const auto map = Upsample::GetOriginalCoordinateFromResizedCoordinate;
  for (const Case& c : std::vector<Case>{
           {"half_pixel", map("half_pixel"), {1, 1, 2, 1.5f}, {1, 3, 10, 9}},
           {"asymmetric", map("asymmetric"), {1, 1, 0.5f, 0.7f}, {1, 3, 3, 4}},
           {"align_corners", map("align_corners"), {1, 1, 1.6f, 2}, {1, 3, 8, 12}},
           {"tf_crop_and_resize", map(""), {1, 1, 2.2f, 3}, {1, 3, 11, 18}},
           // Scale exactly 1 skips the mapping: rows are 0, 1, 2... clamped.
           {"align_corners", map("align_corners"), {1, 1, 1, 2}, {1, 3, 7, 12}},
       }) {
    Resize r = Run10(Mode(2, c.transform), {1, 3, 5, 6}, x, c.scales, c.y);
    ASSERT_EQ(r.rc, 0) << c.transform;
    // BitsEqual demands identical bit patterns, not near values.
    EXPECT_TRUE(
        BitsEqual<float>(MakeTensor<float>(c.y, r.y),
                         BilinearModel(x, 3, 5, 6, static_cast<int>(c.y[2]),
                                       static_cast<int>(c.y[3]), c.scales[2], c.scales[3], c.map)))
        << c.transform;
  }
  // A height-1 input: both taps on row 0, 0.5 each, so rows repeat it.
  Resize flat = Run10(Mode(2), {1, 1, 1, 3}, {2, 4, 8}, {1, 1, 3, 1}, {1, 1, 3, 3});
  EXPECT_EQ(flat.y, (std::vector<float>{2, 4, 8, 2, 4, 8, 2, 4, 8}));
}

TEST(UpsampleTest, MappingsAtTheirCorners) {
  const auto map = Upsample::GetOriginalCoordinateFromResizedCoordinate;
  // 3 / 2 gives 1.5.
  EXPECT_EQ(map("asymmetric")(3, 2, 8, 4), 1.5f);
  // (0 + 0.5) / 2 - 0.5 gives -0.25.
  EXPECT_EQ(map("half_pixel")(0, 2, 8, 4), -0.25f);
  // An output length of 1 sends any x to 0.
  EXPECT_EQ(map("align_corners")(5, 2, 1, 4), 0.0f);
  // (4 - 1) * 7 / (8 - 1) gives 3, the last input index.
  EXPECT_EQ(map("align_corners")(7, 2, 8, 4), 3.0f);
  // Matching is case-sensitive, so this takes the fallback, which gives 0 for an output length of
  // 1.
  EXPECT_EQ(map("Half_pixel")(0, 2, 1, 4), 0.0f);
  // The fallback's double arithmetic, rounded once to float.
  EXPECT_EQ(map("")(1, 3, 8, 4), static_cast<float>(1.5 / 3.0 - 0.5));
}

TEST(UpsampleTest, BicubicAgainstTheWrittenOutModel) {
  const std::vector<float> x = Wave(5 * 6);
  for (const std::vector<float>& s :
       std::vector<std::vector<float>>{{1, 1, 2, 2}, {1, 1, 0.6f, 1.7f}, {1, 1, 3, 0.5f}}) {
    // Output extents are the input extents times the scale, rounded down: 0.6 on 5 gives 3 and 1.7
    // on 6 gives 10.
    const TShape ys{1, 1, static_cast<uint32_t>(std::floor(5 * s[2])),
                    static_cast<uint32_t>(std::floor(6 * s[3]))};
    Resize r = Run10(Mode(3), {1, 1, 5, 6}, x, s, ys);
    ASSERT_EQ(r.rc, 0);
    EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>(ys, r.y),
                                 BicubicModel(x, 5, 6, ys[2], ys[3], s[2], s[3], -0.75f)));
    // The coordinate transformation is not used by the bicubic path.
    Resize aligned = Run10(Mode(3, "align_corners"), {1, 1, 5, 6}, x, s, ys);
    EXPECT_EQ(aligned.y, r.y);
  }
  // Fraction 0: coefficients 0, 1, 0, 0 give the source pixels.
  Resize same = Run10(Mode(3), {1, 1, 2, 2}, {1, 2, 3, 4}, {1, 1, 1, 1}, {1, 1, 3, 3});
  // At scale 1 the rows and columns are 0, 1, 2, whose floors clamp to 0, 1, 1 in the 2 x 2
  // source.
  EXPECT_EQ(same.y, (std::vector<float>{1, 2, 2, 3, 4, 4, 3, 4, 4}));
  // A non-default cubic_coeff_a must reach the kernel's coefficients.
  Resize a =
      Run10(Mode(3).Float("cubic_coeff_a", -0.5f), {1, 1, 5, 6}, x, {1, 1, 2, 2}, {1, 1, 10, 12});
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({1, 1, 10, 12}, a.y),
                               BicubicModel(x, 5, 6, 10, 12, 2, 2, -0.5f)));
}

TEST(UpsampleTest, InputLayoutsAndTheScaleVector) {
  const std::vector<float> x = Wave(1 * 3 * 4 * 4);
  // A Resize11 op that gets its scales from sizes.
  auto attrs11 = Attrs()
                     .Int("num_inputs", 4)
                     .Int("resize11", 1)
                     .Int("mode", 1)
                     .Str("coordinate_transformation_mode", "asymmetric");
  auto op = CreateInitOp("Upsample", attrs11);
  EXPECT_EQ(op->GetInputCount(), 4);
  NDArray in = MakeTensor<float>({1, 3, 4, 4}, x);
  // The region tensor, which Forward never reads; its length is arbitrary.
  NDArray roi = MakeFilled({7}, kFloat32);
  NDArray empty = MakeFilled({0}, kFloat32);
  NDArray sizes = MakeTensor<int64_t>({4}, {1, 3, 8, 8});
  NDArray y = MakeFilled({1, 3, 8, 8}, kFloat32);
  EXPECT_EQ(Forward(*op, {&in, &roi, &empty, &sizes}, {&y}), 0);
  // Sizes 8 x 8 over a 4 x 4 input give the same result as Resize10 with scales 2.
  EXPECT_EQ(Values<float>(y), Run10(Mode(1), {1, 3, 4, 4}, x, {1, 1, 2, 2}, {1, 3, 8, 8}).y);

  // Equal shapes: a copy, whatever the scales hold.
  NDArray bad = MakeFilled({3}, kInt8);
  NDArray same = MakeFilled({1, 3, 4, 4}, kFloat32);
  LogRecorder log;
  // Three inputs pass the Resize11 count check even though num_inputs is 4. With equal shapes
  // Forward copies and logs only the info message, never looking at the int8 scales.
  EXPECT_EQ(Forward(*op, {&in, &roi, &bad}, {&same}), 0);
  EXPECT_EQ(Values<float>(same), x);
  EXPECT_TRUE(log.Only(Untagged(rtc::LS_INFO, "no need resize!")));

  struct Case {
    AttributeMap attrs;
    std::vector<NDArray*> inputs;
    std::string message;
  };
  NDArray three = MakeTensor<float>({3}, {1, 2, 2});
  // A 0-d tensor holds one element, so it yields one scale and fails the four-entry check.
  NDArray scalar = MakeTensor<float>({}, {2});
  NDArray sizes3 = MakeTensor<int64_t>({3}, {1, 3, 8});
  const Attrs r10 = Mode(1);
  const auto r11 = Attrs().Int("num_inputs", 3).Int("resize11", 1);
  // Each refusal must return -1, log only its message and leave every output byte at the fill
  // pattern.
  for (const Case& c : std::vector<Case>{
           {r10, {&in, &three, &three}, "Resize10, Input number must be equal to 2!!!"},
           {r11, {&in, &roi}, "Resize11, Input number must be greater or equal to 3!!!"},
           {r11, {&in, &roi, &empty}, "size input can not be empty!!!"},
           {r10, {&in, &three}, "scales size must be equal to 4!!!"},
           {r10, {&in, &scalar}, "scales size must be equal to 4!!!"},
           {r11, {&in, &roi, &empty, &sizes3}, "scales size must be equal to 4!!!"},
       }) {
    auto o = CreateInitOp("Upsample", c.attrs);
    NDArray out = MakeFilled({1, 3, 8, 8}, kFloat32);
    log.Clear();
    std::vector<NDArray*> outs = {&out};
    EXPECT_EQ(o->Forward(c.inputs, outs), -1) << c.message;
    EXPECT_TRUE(log.Only(OpError("Upsample", c.message)));
    // A refusal writes nothing to the output.
    EXPECT_EQ(Bytes(out), std::vector<uint8_t>(3 * 64 * 4, 0xA5));
  }
}

TEST(UpsampleTest, RefusesUnknownModesAndShapesItCannotFill) {
  struct Case {
    int mode;
    TShape x, y;
    std::string message;
  };
  // Covers modes outside 1..3, an empty input height or width while the output is non-empty, a 3-D
  // input, a batch or channel mismatch and a 3-D output.
  for (const Case& c : std::vector<Case>{
           {4, {1, 2, 2, 2}, {1, 2, 4, 4}, "unsupported mode: 4"},
           {0, {1, 2, 2, 2}, {1, 2, 4, 4}, "unsupported mode: 0"},
           {1, {1, 2, 0, 2}, {1, 2, 4, 4}, "input shape error"},
           {2, {1, 2, 2, 0}, {1, 2, 4, 4}, "input shape error"},
           {1, {2, 2, 2}, {1, 2, 4, 4}, "input shape error"},
           {1, {1, 2, 2, 2}, {1, 3, 4, 4}, "output shape error"},
           {1, {1, 2, 2, 2}, {2, 2, 4, 4}, "output shape error"},
           {1, {1, 2, 2, 2}, {1, 2, 16}, "output shape error"},
       }) {
    auto op = CreateInitOp("Upsample", Mode(c.mode));
    NDArray x = MakeFilled(c.x, kFloat32, 0);
    NDArray sc = MakeTensor<float>({4}, {1, 1, 2, 2});
    NDArray y = MakeFilled(c.y, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &sc}, {&y}), -1) << c.message;
    EXPECT_TRUE(log.Only(OpError("Upsample", c.message)));
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(c.y.ProdSize() * 4, 0xA5));
  }
  // An empty input plane with an empty output is fine.
  Resize r = Run10(Mode(2), {1, 2, 0, 2}, {}, {1, 1, 2, 2}, {1, 2, 0, 4});
  EXPECT_EQ(r.rc, 0);
}

TEST(UpsampleTest, InitOrderAndDefaults) {
  auto op = CreateOp("Upsample");
  LogRecorder log;
  // num_inputs is read first and is required, so its absence is the only error even with a valid
  // mode.
  EXPECT_EQ(op->Init(Attrs().Int("mode", 2)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Upsample invalid attr key num_inputs")));
  log.Clear();
  // A string for cubic_coeff_a fails the type check after the earlier attributes are read.
  EXPECT_EQ(op->Init(Attrs().Int("num_inputs", 2).Str("cubic_coeff_a", "x")), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Upsample invalid attr DType")));
  // resize11 switches the default transformation to half_pixel.
  const std::vector<float> x = Wave(16);
  auto op11 =
      CreateInitOp("Upsample", Attrs().Int("num_inputs", 3).Int("resize11", 1).Int("mode", 2));
  NDArray in = MakeTensor<float>({1, 1, 4, 4}, x);
  NDArray sc = MakeTensor<float>({4}, {1, 1, 2, 2});
  NDArray y = MakeFilled({1, 1, 8, 8}, kFloat32);
  // The second input fills the unread region slot of the Resize11 layout.
  EXPECT_EQ(Forward(*op11, {&in, &in, &sc}, {&y}), 0);
  EXPECT_EQ(Values<float>(y),
            Run10(Mode(2, "half_pixel"), {1, 1, 4, 4}, x, {1, 1, 2, 2}, {1, 1, 8, 8}).y);
  // The Resize10 default, asymmetric, gives a different result, showing the default really
  // changed.
  EXPECT_NE(Values<float>(y), Run10(Mode(2), {1, 1, 4, 4}, x, {1, 1, 2, 2}, {1, 1, 8, 8}).y);
}

TEST(UpsampleTest, SharedObjectAcrossThreads) {
  for (int mode : {1, 2, 3}) {
    auto op = CreateInitOp("Upsample", Mode(mode, "half_pixel"));
    // Each thread index t builds its own data through Wave's frequency, so one shared op serves
    // different inputs at once; the 3 x 4 planes at scales 2 and 1.5 fill 6 x 6 outputs.
    EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
      ForwardCase c;
      c.inputs.push_back(MakeTensor<float>({1, 2, 3, 4}, Wave(24, 0.2f * (t + 1))));
      c.inputs.push_back(MakeTensor<float>({4}, {1, 1, 2, 1.5f}));
      c.outputs.push_back(MakeFilled({1, 2, 6, 6}, kFloat32));
      return c;
    }));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
