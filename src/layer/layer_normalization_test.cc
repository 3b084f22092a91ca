// LayerNormalization: groups, the float32 and float64 steps, conversions of
// scale and bias, and the checks in their order.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Draws values uniformly from [-2, 2) as doubles and then casts them to T, so a given seed always
// yields the same inputs. A float vector and a double vector from the same seed differ only by
// that rounding.
template <typename T>
std::vector<T> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-2.0, 2.0);
  std::vector<T> v(n);
  for (T& e : v) e = static_cast<T>(d(rng));
  return v;
}

// The steps written out in index order (float64 groups run them so).
template <typename T>
std::vector<T> Model(const std::vector<T>& x, const std::vector<T>& scale,
                     const std::vector<T>& bias, int inner, float eps) {
  // Each group is `inner` consecutive elements, because the extents from the axis to the last are
  // contiguous in row-major order.
  std::vector<T> y(x.size());
  for (size_t g = 0; g * inner < x.size(); ++g) {
    const T* xs = x.data() + g * inner;
    T sum = 0;
    for (int k = 0; k < inner; ++k) sum += xs[k];
    // The mean comes from a plain sum in index order. This is the order that float64 groups follow
    // exactly.
    const T mean = sum / static_cast<T>(inner);
    T ss = 0;
    for (int k = 0; k < inner; ++k) {
      const T d = xs[k] - mean;
      // Accumulates the squared deviations with fma. The variance then divides by the count, not
      // by count - 1.
      ss = std::fma(d, d, ss);
    }
    // Epsilon is added to the variance before the square root, so a constant group gets a finite
    // inv of 1/sqrt(eps). For a group of one value, d = 0 and y = fma(scale, 0, bias), which is
    // exactly the bias.
    const T inv = T(1) / std::sqrt(ss / static_cast<T>(inner) + static_cast<T>(eps));
    for (int k = 0; k < inner; ++k) {
      y[g * inner + k] = std::fma(scale[k], (xs[k] - mean) * inv, bias[k]);
    }
  }
  return y;
}

// Float32 groups sum in another order than the steps: within 2 ulp x the
// group's count of the float64 steps, scaled by the group's largest term
// |scale_k (x_k - mean) inv| + |bias_k|.
::testing::AssertionResult NearTheSteps(const NDArray& y, const std::vector<float>& x,
                                        const std::vector<float>& scale,
                                        const std::vector<float>& bias, int inner, float eps) {
  // The reference runs in double on widened copies of the float inputs, so its own rounding is
  // negligible next to the float tolerance.
  const std::vector<double> want = Model(std::vector<double>(x.begin(), x.end()),
                                         std::vector<double>(scale.begin(), scale.end()),
                                         std::vector<double>(bias.begin(), bias.end()), inner, eps);
  const std::vector<float> got = Values<float>(y);
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "size " << got.size();
  for (size_t g = 0; g * inner < want.size(); ++g) {
    double largest = 0;
    for (int k = 0; k < inner; ++k) {
      const double b = bias[k];
      // want - b gives back the scale term to within double rounding. Adding |b| then forms the
      // bound named in the comment above.
      largest = std::max(largest, std::fabs(want[g * inner + k] - b) + std::fabs(b));
    }
    // Example: with inner = 4 and a largest term of 3, the tolerance is 2 * 4 * 3 * FLT_EPSILON,
    // about 2.9e-6.
    const double tolerance = 2.0 * inner * largest * FLT_EPSILON;
    for (int k = 0; k < inner; ++k) {
      const size_t i = g * inner + k;
      // The comparison is written as a negated <=, so a NaN in the output fails instead of
      // passing.
      if (!(std::fabs(got[i] - want[i]) <= tolerance)) {
        return ::testing::AssertionFailure() << "element " << i << ": " << got[i] << " against "
                                             << want[i] << " (tolerance " << tolerance << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(LayerNormTest, GroupsFromTheAxis) {
  const auto x = Random<float>(24, 1);
  for (int axis : {-1, 1, 2, 0}) {
    // For the shape {2, 3, 4}, axis -1 and axis 2 both give groups of the last extent (4). Axis 1
    // gives 3 * 4 = 12, and axis 0 gives all 24.
    const int inner = axis == 1 ? 12 : axis == 0 ? 24 : 4;
    const auto scale = Random<float>(inner, 2), bias = Random<float>(inner, 3);
    auto op = CreateInitOp("LayerNormalization", Attrs().Int("axis", axis));
    NDArray tx = MakeTensor<float>({2, 3, 4}, x);
    NDArray ts = MakeTensor<float>({static_cast<uint32_t>(inner)}, scale);
    NDArray tb = MakeTensor<float>({static_cast<uint32_t>(inner)}, bias);
    NDArray y = MakeFilled({2, 3, 4}, kFloat32);
    EXPECT_EQ(Forward(*op, {&tx, &ts, &tb}, {&y}), 0);
    EXPECT_TRUE(NearTheSteps(y, x, scale, bias, inner, 1e-5f)) << axis;
  }
  // Groups of whole blocks of sixteen lanes, with and without a tail, of
  // values away from 0.
  for (int inner : {16, 37, 1000}) {
    auto x2 = Random<float>(3 * inner, 12);
    // The +3 shift puts every group's mean well away from 0. Mean subtraction then cancels large
    // parts of the values.
    for (float& v : x2) v += 3.0f;
    const auto scale = Random<float>(inner, 13), bias = Random<float>(inner, 14);
    auto op = CreateInitOp("LayerNormalization", Attrs().Int("axis", 1));
    // 16 is exactly one block of sixteen lanes. 37 is 2 * 16 plus a tail of 5, and 1000 is 62 * 16
    // plus a tail of 8.
    const uint32_t n = static_cast<uint32_t>(inner);
    NDArray tx = MakeTensor<float>({3, n}, x2);
    NDArray ts = MakeTensor<float>({n}, scale), tb = MakeTensor<float>({n}, bias);
    NDArray y = MakeFilled({3, n}, kFloat32);
    EXPECT_EQ(Forward(*op, {&tx, &ts, &tb}, {&y}), 0);
    EXPECT_TRUE(NearTheSteps(y, x2, scale, bias, inner, 1e-5f)) << inner;
  }
  // A group of one value gives the bias.
  auto op = CreateInitOp("LayerNormalization", Attrs().Int("axis", -1));
  NDArray x1 = MakeTensor<float>({3, 1}, {5, -1, 7});
  NDArray s1 = MakeTensor<float>({1}, {2}), b1 = MakeTensor<float>({1}, {0.25f});
  NDArray y1 = MakeFilled({3, 1}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x1, &s1, &b1}, {&y1}), 0);
  // Exact equality holds here: each deviation is 0, so y = fma(2, 0, 0.25) = 0.25 with no
  // rounding.
  EXPECT_EQ(Values<float>(y1), std::vector<float>(3, 0.25f));
}

TEST(LayerNormTest, DoubleDataWidensFloatParameters) {
  const auto x = Random<double>(12, 4);
  const auto scale = Random<float>(6, 5);
  // Four bias values against a group of six. The reference pads them with zeros to match the "0
  // beyond" rule.
  const auto bias = Random<float>(4, 6);  // shorter: 0 beyond
  // The layer holds epsilon as a float. The model is also given 0.01f, so both sides widen the
  // same rounded value.
  auto op = CreateInitOp("LayerNormalization", Attrs().Int("axis", 1).Float("epsilon", 0.01f));
  NDArray tx = MakeTensor<double>({2, 6}, x);
  NDArray ts = MakeTensor<float>({6}, scale), tb = MakeTensor<float>({4}, bias);
  NDArray y = MakeFilled({2, 6}, kFloat64);
  EXPECT_EQ(Forward(*op, {&tx, &ts, &tb}, {&y}), 0);
  std::vector<double> s(scale.begin(), scale.end()), b(bias.begin(), bias.end());
  b.resize(6, 0.0);
  // Bit equality is expected because float64 groups sum in index order, exactly as Model does.
  EXPECT_TRUE(BitsEqual<double>(y, Model(x, s, b, 6, 0.01f)));
  // float32 data with float64 parameters rounds them; a bias longer than the
  // scale is read up to the scale's count.
  const auto xf = Random<float>(8, 7);
  const auto sd = Random<double>(4, 8), bd = Random<double>(5, 9);
  NDArray fx = MakeTensor<float>({2, 4}, xf);
  NDArray fs = MakeTensor<double>({4}, sd), fb = MakeTensor<double>({5}, bd);
  NDArray fy = MakeFilled({2, 4}, kFloat32);
  auto last = CreateInitOp("LayerNormalization", Attrs().Int("axis", -1));
  EXPECT_EQ(Forward(*last, {&fx, &fs, &fb}, {&fy}), 0);
  // The scale is rounded to float, as the layer converts it to X's type. Only the first four of
  // the five bias values are kept, matching the read up to the scale's count.
  std::vector<float> s32(sd.begin(), sd.end()), b32(bd.begin(), bd.begin() + 4);
  EXPECT_TRUE(NearTheSteps(fy, xf, s32, b32, 4, 1e-5f));
}

// Each case passes every check before its own and fails at its own. The table order is therefore
// the order of the checks.
TEST(LayerNormTest, ChecksInOrder) {
  NDArray x = MakeIota<float>({2, 4});
  NDArray x8 = MakeIota<int8_t>({2, 4});
  NDArray s = MakeTensor<float>({4}, {1, 1, 1, 1});
  NDArray s3 = MakeTensor<float>({3}, {1, 1, 1});
  NDArray si = MakeTensor<int32_t>({4}, {1, 1, 1, 1});
  NDArray y = MakeFilled({2, 4}, kFloat32);
  NDArray yd = MakeFilled({2, 4}, kFloat64);
  NDArray y8 = MakeFilled({2, 4}, kInt8);
  NDArray y7 = MakeFilled({7}, kFloat32);
  const std::string l = "LayerNormalization";
  struct Case {
    int axis;
    std::vector<NDArray*> in, out;
    Record record;
  };
  for (const Case& c : std::vector<Case>{
           {-1, {&x, &s}, {&y}, OpError(l, "bottom_blobs size != 3")},
           {-1, {&x, &s, &s}, {&y, &y}, OpError(l, "top_blobs size != 1")},
           {-1, {&x, &si, &si}, {&y}, OpError(l, "scale's dtype only support float or double!")},
           {-1, {&x, &s, &si}, {&y}, OpError(l, "B's dtype only support float or double!")},
           {2, {&x8, &s, &s}, {&yd}, Untagged(rtc::LS_ERROR, "axis 2 out of range for 2")},
           {-1, {&x, &s, &s}, {&yd}, OpError(l, "X's dtype is not equal Y's dtype!")},
           {-1,
            {&x8, &s, &s},
            {&y8},
            Tagged("op_name: LayerNormalization. msg: values dtype only support float and "
                   "double, Given dtype: 2")},
           {-1, {&x, &s3, &s}, {&y}, OpError(l, "scale size is smaller than normalized size")},
           {-1, {&x, &s, &s}, {&y7}, OpError(l, "output shape or dtype does not match input")},
       }) {
    auto op = CreateInitOp("LayerNormalization", Attrs().Int("axis", c.axis));
    LogRecorder log;
    std::vector<NDArray*> out = c.out;
    EXPECT_EQ(op->Forward(c.in, out), -1);
    EXPECT_TRUE(log.Only(c.record));
    // y is 8 floats, or 32 bytes. After every failed call it must still hold its fill bytes, so no
    // failing case writes output.
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(32, 0xA5));
  }
  auto op = CreateOp("LayerNormalization");
  LogRecorder log;
  // Without "axis", Init fails with a tagged record.
  EXPECT_EQ(op->Init(Attrs()), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:LayerNormalization invalid attr key axis")));
}

TEST(LayerNormTest, SharedObjectAcrossThreads) {
  auto op = CreateInitOp("LayerNormalization", Attrs().Int("axis", -1));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    ForwardCase c;
    // Each thread gets its own x, from seed 60 + t, while the scale and bias are the same in every
    // thread. The single operator and its scratch are shared by all threads.
    c.inputs.push_back(MakeTensor<float>({3, 8}, Random<float>(24, 60 + t)));
    c.inputs.push_back(MakeTensor<float>({8}, Random<float>(8, 70)));
    c.inputs.push_back(MakeTensor<float>({8}, Random<float>(8, 71)));
    c.outputs.push_back(MakeFilled({3, 8}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
