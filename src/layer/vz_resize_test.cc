// VzResize: corner-aligned bilinear sized by its sizes input.
#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Deterministic values that rise and fall within about [-4, 4], so that wrong taps or weights
// change the result.
std::vector<float> Wave(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::cos(0.61f * static_cast<float>(i)) * 4.0f;
  return v;
}

// Built once, holding the only attribute Init requires, so mode takes its default of 1.
const AttributeMap& Aligned() {
  static const Attrs a = [] {
    Attrs b;
    b.Str("coordinate_transformation_mode", "align_corners");
    return b;
  }();
  return a;
}

struct Outcome {
  int rc;
  std::vector<float> y;
};

// Runs one Forward with empty roi and scales, so that the sizes form is taken. It returns the code
// and the output values even when Forward fails.
Outcome Resize(const AttributeMap& attrs, const TShape& xs, const std::vector<float>& x,
               const std::vector<int64_t>& sizes, const TShape& ys) {
  auto op = CreateInitOp("VzResize", attrs);
  NDArray in = MakeTensor<float>(xs, x);
  NDArray roi = MakeFilled({0}, kFloat32);
  NDArray scales = MakeFilled({0}, kFloat32);
  NDArray sz = MakeTensor<int64_t>({static_cast<uint32_t>(sizes.size())}, sizes);
  NDArray out = MakeFilled(ys, kFloat32);
  const int rc = Forward(*op, {&in, &roi, &scales, &sz}, {&out});
  return {rc, Values<float>(out)};
}

// The corner-aligned taps written out.
std::vector<float> Model(const std::vector<float>& x, int planes, int h_in, int w_in, int h_out,
                         int w_out) {
  auto coord = [](int i, int in, int out) {
    return out == 1 ? 0.0f
                    : (static_cast<float>(in) - 1) * static_cast<float>(i) /
                          (static_cast<float>(out) - 1);
  };
  std::vector<float> y;
  for (int p = 0; p < planes; ++p) {
    for (int i = 0; i < h_out; ++i) {
      float cy = std::min(static_cast<float>(h_in - 1), coord(i, h_in, h_out));
      const int lo = cy > 0 ? std::min(static_cast<int>(cy), h_in - 1) : 0;
      const int hi = std::min(lo + 1, h_in - 1);
      float wa = std::fabs(cy - lo), wb = std::fabs(cy - hi);
      // At the last index the two neighbours coincide and both distances are 0. Setting both
      // weights to 0.5 makes the four products sum to the value itself: with cy = 3 and h_in 4, lo
      // = hi = 3.
      if (lo == hi) wa = wb = 0.5f;
      for (int j = 0; j < w_out; ++j) {
        float cx = std::min(static_cast<float>(w_in - 1), coord(j, w_in, w_out));
        const int xlo = cx > 0 ? std::min(static_cast<int>(cx), w_in - 1) : 0;
        const int xhi = std::min(xlo + 1, w_in - 1);
        float ca = std::fabs(cx - xlo), cb = std::fabs(cx - xhi);
        if (xlo == xhi) ca = cb = 0.5f;
        auto v = [&](int r, int c) { return x[(p * h_in + r) * w_in + c]; };
        // The products are accumulated in this fixed fma order so that BitsEqual can demand exact
        // equality with the operator.
        float out = v(lo, xhi) * (ca * wb);
        out = std::fma(v(lo, xlo), cb * wb, out);
        out = std::fma(v(hi, xlo), cb * wa, out);
        y.push_back(std::fma(v(hi, xhi), ca * wa, out));
      }
    }
  }
  return y;
}

TEST(VzResizeTest, CornersAlignedAndSizesChecked) {
  const std::vector<float> x = Wave(3 * 4 * 4);
  Outcome r = Resize(Aligned(), {1, 3, 4, 4}, x, {1, 3, 8, 8}, {1, 3, 8, 8});
  ASSERT_EQ(r.rc, 0);
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({1, 3, 8, 8}, r.y), Model(x, 3, 4, 4, 8, 8)));
  for (int p = 0; p < 3; ++p) {
    // j takes only 0 and 7, the corner columns. The last output row must equal input row 3 at
    // columns 0 and 7 * 3 / 7 = 3 exactly.
    for (int j = 0; j < 8; j += 7) {
      EXPECT_EQ(r.y[(p * 8 + 7) * 8 + j], x[(p * 4 + 3) * 4 + j * 3 / 7]);
    }
  }
  // A sizes batch of 5 gives the same result, because Forward forces the batch scale to 1.
  EXPECT_EQ(Resize(Aligned(), {1, 3, 4, 4}, x, {5, 3, 8, 8}, {1, 3, 8, 8}).y, r.y);
  Outcome seven = Resize(Aligned(), {1, 3, 4, 4}, x, {1, 3, 7, 5}, {1, 3, 7, 5});
  EXPECT_EQ(seven.rc, 0);
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({1, 3, 7, 5}, seven.y), Model(x, 3, 4, 4, 7, 5)));
  // A height of 1 samples row 0 alone. A width equal to the input's gives whole-number
  // coordinates, so the output is exactly the first input row.
  Outcome one = Resize(Aligned(), {1, 1, 4, 4}, Wave(16), {1, 1, 1, 4}, {1, 1, 1, 4});
  const std::vector<float> w16 = Wave(16);
  EXPECT_EQ(one.y, std::vector<float>(w16.begin(), w16.begin() + 4));
  // Downscaling is corner-aligned too.
  Outcome down = Resize(Aligned(), {1, 1, 4, 4}, Wave(16), {1, 1, 2, 3}, {1, 1, 2, 3});
  EXPECT_TRUE(
      BitsEqual<float>(MakeTensor<float>({1, 1, 2, 3}, down.y), Model(Wave(16), 1, 4, 4, 2, 3)));
}

// Each case must fail with exactly one logged record and leave the output at its fill. The mode-2
// case with a wrong height shows that the shape checks run before the mode check.
TEST(VzResizeTest, RefusalsInOrder) {
  const std::vector<float> x = Wave(16);
  struct Case {
    AttributeMap attrs;
    std::vector<int64_t> sizes;
    TShape y;
    Record record;
  };
  auto mode2 = Attrs().Str("coordinate_transformation_mode", "align_corners").Int("mode", 2);
  for (const Case& c : std::vector<Case>{
           {Aligned(),
            {1, 1, 8, 8},
            {1, 1, 7, 8},
            OpError("VzResize", "infer output height not equal to node output height")},
           {Aligned(),
            {1, 1, 8, 8},
            {1, 1, 8, 9},
            OpError("VzResize", "infer output width not equal to node output width")},
           {Aligned(),
            {1, 1, 8},
            {1, 1, 8, 8},
            OpError("VzResize", "sizes should hold at least 4 values")},
           {Aligned(), {1, 1, 8, 8}, {1, 2, 8, 8}, OpError("VzResize", "output shape error")},
           {mode2,
            {1, 1, 8, 8},
            {1, 1, 7, 8},
            OpError("VzResize", "infer output height not equal to node output height")},
           {mode2, {1, 1, 8, 8}, {1, 1, 8, 8}, Tagged("not supprt this mode 2")},
       }) {
    LogRecorder log;
    Outcome r = Resize(c.attrs, {1, 1, 4, 4}, x, c.sizes, c.y);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(MakeTensor<float>(c.y, r.y)), std::vector<uint8_t>(c.y.ProdSize() * 4, 0xA5));
  }
  auto op = CreateInitOp("VzResize", Aligned());
  NDArray in = MakeTensor<float>({1, 1, 4, 4}, x);
  NDArray scales = MakeTensor<float>({4}, {1, 1, 2, 2});
  NDArray sizes = MakeTensor<int64_t>({4}, {1, 1, 8, 8});
  NDArray y = MakeFilled({1, 1, 8, 8}, kFloat32);
  LogRecorder log;
  // A non-empty scales input is refused even with valid sizes, since only the sizes form is
  // supported.
  EXPECT_EQ(Forward(*op, {&in, &in, &scales, &sizes}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("VzResize", "Not support parse from scale!!!")));
  log.Clear();
  // Three inputs fail the first check in Forward, before any input is read.
  EXPECT_EQ(Forward(*op, {&in, &in, &sizes}, {&y}), -1);
  EXPECT_TRUE(log.Only(
      OpError("VzResize", "Input should contains original ndarray, roi, scales and sizes")));
  // Equal shapes copy before the scales are looked at.
  NDArray same = MakeFilled({1, 1, 4, 4}, kFloat32);
  log.Clear();
  // With equal shapes the copy happens even though the scales input is non-empty, and the info
  // record is the only log.
  EXPECT_EQ(Forward(*op, {&in, &in, &scales, &sizes}, {&same}), 0);
  EXPECT_EQ(Values<float>(same), x);
  EXPECT_TRUE(log.Only(Untagged(rtc::LS_INFO, "no need resize!")));
}

TEST(VzResizeTest, InitRequiresAlignCorners) {
  const Record only =
      OpError("VzResize", "only support align_corners coordinate_transformation_mode");
  auto op = CreateOp("VzResize");
  LogRecorder log;
  EXPECT_EQ(op->Init(Attrs().Str("coordinate_transformation_mode", "half_pixel")), -1);
  EXPECT_TRUE(log.Only(only));
  log.Clear();
  // An empty map logs the missing key from ReadValue, then the align_corners refusal, in that
  // order.
  EXPECT_EQ(op->Init(Attrs()), -1);
  EXPECT_EQ(log.Records(),
            (std::vector<Record>{
                Tagged("op_name:VzResize invalid attr key coordinate_transformation_mode"), only}));
  log.Clear();
  EXPECT_EQ(
      op->Init(Attrs().Str("coordinate_transformation_mode", "align_corners").Float("mode", 1)),
      -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:VzResize invalid attr DType")));
}

// One initialised operator is shared by all threads. Each thread multiplies the wave by its index
// plus one, so every thread expects a distinct output. Sizes 6 and 9 scale the 3 × 5 planes by 2
// and 1.8.
TEST(VzResizeTest, SharedObjectAcrossThreads) {
  auto op = CreateInitOp("VzResize", Aligned());
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    ForwardCase c;
    std::vector<float> v = Wave(2 * 3 * 5);
    for (float& e : v) e *= static_cast<float>(t + 1);
    c.inputs.push_back(MakeTensor<float>({1, 2, 3, 5}, v));
    c.inputs.push_back(MakeFilled({0}, kFloat32));
    c.inputs.push_back(MakeFilled({0}, kFloat32));
    c.inputs.push_back(MakeTensor<int64_t>({4}, {1, 2, 6, 9}));
    c.outputs.push_back(MakeFilled({1, 2, 6, 9}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
