// LRN, MVN and Normalize, and the registry entries of the pooling and
// normalisation operators.
#include <cmath>
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// The generator is seeded, so each seed yields the same uniform values in [-2, 2) on every run.
std::vector<float> Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& e : v) e = d(rng);
  return v;
}

// The optional second input (a scale for Normalize) follows x; the const_cast only fits Forward's
// list of non-const pointers.
std::vector<float> Apply(const char* type, const AttributeMap& attrs, const TShape& shape,
                         const std::vector<float>& x, const NDArray* second = nullptr) {
  auto op = CreateInitOp(type, attrs);
  NDArray in = MakeTensor<float>(shape, x);
  NDArray out = MakeFilled(shape, kFloat32);
  std::vector<NDArray*> ins = {&in};
  if (second != nullptr) ins.push_back(const_cast<NDArray*>(second));
  std::vector<NDArray*> outs = {&out};
  EXPECT_EQ(op->Forward(ins, outs), 0);
  return Values<float>(out);
}

Attrs Lrn(int size, float alpha, float beta, float bias) {
  Attrs a;
  a.Int("size", size).Float("alpha", alpha).Float("beta", beta).Float("bias", bias);
  return a;
}

// The sliding window written out: first channel by `size` fused adds, each
// later one copied, then plus the entering and minus the leaving channel.
std::vector<float> LrnModel(const std::vector<float>& x, int n, int c, int p, int size, float alpha,
                            float beta, float bias) {
  // Uses the operator's pre, scaled alpha and zero-padded squares, with each add done as one
  // std::fma; the bit-equality checks below hold only if the operator's adds round the same way.
  const int pre = (size - 1) / 2;
  const float a = alpha / static_cast<float>(size);
  std::vector<float> y(x.size());
  for (int item = 0; item < n; ++item) {
    std::vector<float> q((c + size - 1) * p, 0.0f), s(c * p, bias);
    const float* xs = x.data() + item * c * p;
    for (int k = 0; k < c; ++k) {
      for (int i = 0; i < p; ++i) q[(pre + k) * p + i] = xs[k * p + i] * xs[k * p + i];
    }
    for (int w = 0; w < size; ++w) {
      for (int i = 0; i < p; ++i) s[i] = std::fma(a, q[w * p + i], s[i]);
    }
    for (int k = 1; k < c; ++k) {
      for (int i = 0; i < p; ++i) {
        float v = s[(k - 1) * p + i];
        v = std::fma(a, q[(k + size - 1) * p + i], v);
        s[k * p + i] = std::fma(-a, q[(k - 1) * p + i], v);
      }
    }
    for (int i = 0; i < c * p; ++i) y[item * c * p + i] = xs[i] * powf(s[i], -beta);
  }
  return y;
}

TEST(LRNTest, WindowsAndTheIncrementalSum) {
  const std::vector<float> x = {-2, -0.5f, 0, 1, 3, 7};
  // Size 1 with alpha 1 and bias 1: each window is the channel itself, so x = 3 gives 3 / (1 + 9)
  // = 0.3.
  const auto y1 = Apply("LRN", Lrn(1, 1, 1, 1), {1, 6, 1, 1}, x);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(y1[i], x[i] * powf(std::fma(1.0f, x[i] * x[i], 1.0f), -1));
  // One channel with size 3: the window holds that channel and two zero planes, so y = x (2 + 0.1
  // x^2)^-0.75.
  const auto y3 = Apply("LRN", Lrn(3, 0.3f, 0.75f, 2), {1, 1, 2, 3}, x);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(y3[i], x[i] * powf(std::fma(0.3f / 3, x[i] * x[i], 2.0f), -0.75f));
  }
  // A large channel entering and leaving the window: the incremental sums
  // keep its rounding, a recomputed window would not.
  const std::vector<float> big = {1e4f, 1, 1, 1, 1};
  // With size 3 and alpha 1, the 1e8 square enters the sum scaled by 1/3, and the small terms
  // added beside it lose their low bits. When it leaves at channel 2 a residue stays, so channel
  // 3's sum is not the fresh 1 + 3 × 1/3 = 2, and yb[3] is not 0.5.
  const auto yb = Apply("LRN", Lrn(3, 1, 1, 1), {1, 5, 1, 1}, big);
  const auto model = LrnModel(big, 1, 5, 1, 3, 1, 1, 1);
  EXPECT_TRUE(BitsEqual<float>(MakeTensor<float>({5}, yb), model));
  const float fresh = 1.0f * powf(1.0f + (1.0f / 3) * 3.0f, -1.0f);
  EXPECT_NE(yb[3], fresh);
  // Sizes 2 and 4 give windows that reach further after the channel than before it; shape {2, 6,
  // 3, 2} means two items of six planes of 6 values.
  for (int size : {2, 4, 5}) {
    const auto xr = Random(2 * 6 * 3 * 2, size);
    EXPECT_TRUE(BitsEqual<float>(
        MakeTensor<float>({72}, Apply("LRN", Lrn(size, 0.7f, 0.6f, 1.5f), {2, 6, 3, 2}, xr)),
        LrnModel(xr, 2, 6, 6, size, 0.7f, 0.6f, 1.5f)))
        << size;
  }
  auto bad = CreateOp("LRN");
  LogRecorder log;
  EXPECT_EQ(bad->Init(Lrn(0, 1, 1, 1)), -1);
  EXPECT_TRUE(log.Only(OpError("LRN", "size should be >= 1")));
}

TEST(MVNTest, PlanesItemsAndFlags) {
  const std::vector<float> x = {1, 2, 3, 4};
  // The default eps shows up as 1e-9f: the expectation divides by sqrt(1.25), the variance of {1,
  // 2, 3, 4} about its mean 2.5, plus that eps, summed in double and rounded to float.
  const float d = static_cast<float>(std::sqrt(1.25) + static_cast<double>(1e-9f));
  EXPECT_EQ(Apply("MVN", Attrs(), {1, 1, 2, 2}, x),
            (std::vector<float>{-1.5f / d, -0.5f / d, 0.5f / d, 1.5f / d}));
  // normalize_variance 0 only subtracts the mean.
  EXPECT_EQ(Apply("MVN", Attrs().Int("normalize_variance", 0), {1, 1, 2, 2}, x),
            (std::vector<float>{-1.5f, -0.5f, 0.5f, 1.5f}));
  // Across channels: one mean for both channels; per plane: one each.
  const std::vector<float> two = {1, 2, 3, 4};
  // across_channels 7, like any nonzero value, uses one mean 2.5 for both channels; without it,
  // the channel means 1.5 and 3.5 give -0.5 and 0.5 in each channel.
  EXPECT_EQ(Apply("MVN", Attrs().Int("normalize_variance", 0).Int("across_channels", 7),
                  {1, 2, 1, 2}, two),
            (std::vector<float>{-1.5f, -0.5f, 0.5f, 1.5f}));
  EXPECT_EQ(Apply("MVN", Attrs().Int("normalize_variance", 0), {1, 2, 1, 2}, two),
            (std::vector<float>{-0.5f, 0.5f, -0.5f, 0.5f}));
  // Random groups against the one-pass model.
  const auto xr = Random(2 * 3 * 5, 3);
  const auto y = Apply("MVN", Attrs().Float("eps", 0.01f), {2, 3, 1, 5}, xr);
  // There are six groups of five values (two items times three channels). The model sums plainly,
  // sums the squares by fma, takes the variance sq / 5 - mean^2 by fma, then adds eps to sqrt in
  // double; exact equality needs the operator to round the same way.
  for (int g = 0; g < 6; ++g) {
    float sum = 0, sq = 0;
    for (int i = 0; i < 5; ++i) {
      sum += xr[g * 5 + i];
      sq = std::fma(xr[g * 5 + i], xr[g * 5 + i], sq);
    }
    const float mean = sum / 5, var = std::fma(-mean, mean, sq / 5);
    const float dv = static_cast<float>(std::sqrt(double{var}) + double{0.01f});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(y[g * 5 + i], (xr[g * 5 + i] - mean) / dv);
  }
}

TEST(NormalizeTest, AcrossSpatialAndPerPosition) {
  const auto x = Random(2 * 3 * 4, 5);
  NDArray two = MakeTensor<float>({1}, {2});
  // With across_spatial and channel_shared 1, each item gets one norm over all 12 values,
  // sqrtf(sum of squares + eps), and one shared scale of 2.
  const auto y = Apply(
      "Normalize", Attrs().Int("across_spatial", 1).Int("channel_shared", 1).Float("eps", 1e-6f),
      {2, 3, 2, 2}, x, &two);
  for (int n = 0; n < 2; ++n) {
    float t = 0;
    for (int i = 0; i < 12; ++i) t += x[n * 12 + i] * x[n * 12 + i];
    const float norm = sqrtf(t + 1e-6f);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(y[n * 12 + i], x[n * 12 + i] / norm * 2.0f);
  }
  // Per position, per-channel scale; "across_spatial" 2 counts as false.
  NDArray scale = MakeTensor<float>({3}, {1, 2, 3});
  const auto yp = Apply(
      "Normalize", Attrs().Int("across_spatial", 2).Int("channel_shared", 0).Float("eps", 0.0f),
      {2, 3, 2, 2}, x, &scale);
  // Each of the 4 positions gets a norm over its 3 channels, then channel c's scale c + 1; the
  // reference is computed in double, hence the tolerance.
  for (int n = 0; n < 2; ++n) {
    for (int s = 0; s < 4; ++s) {
      double sq = 0;
      for (int c = 0; c < 3; ++c) sq += double{x[n * 12 + c * 4 + s]} * x[n * 12 + c * 4 + s];
      for (int c = 0; c < 3; ++c) {
        const int at = n * 12 + c * 4 + s;
        EXPECT_NEAR(yp[at], x[at] / std::sqrt(sq) * (c + 1), 1e-5);
      }
    }
  }
}

TEST(NormalizeTest, Refusals) {
  auto op = CreateOp("Normalize");
  LogRecorder log;
  // Without eps, Init fails on the missing key.
  EXPECT_EQ(op->Init(Attrs().Int("across_spatial", 1).Int("channel_shared", 1)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Normalize invalid attr key eps")));
  auto per = CreateInitOp(
      "Normalize", Attrs().Int("across_spatial", 0).Int("channel_shared", 0).Float("eps", 0));
  NDArray x = MakeIota<float>({1, 3, 1, 1});
  NDArray scale = MakeTensor<float>({2}, {1, 1});
  NDArray y = MakeFilled({1, 3, 1, 1}, kFloat32);
  log.Clear();
  // A 2-entry scale for 3 channels is refused, and y's three floats are left untouched.
  EXPECT_EQ(Forward(*per, {&x, &scale}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("Normalize", "parameter size is smaller than channels")));
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(12, 0xA5));
  // LRN and MVN log the same messages for a rank-3 input, an int32 input and an output of shape
  // {1, 3, 1, 2}; the int32 call reuses the float32 y.
  for (const char* type : {"LRN", "MVN"}) {
    auto o = CreateInitOp(type, std::string(type) == "LRN" ? Lrn(3, 1, 1, 1).Map() : Attrs().Map());
    NDArray x3 = MakeIota<float>({3, 1, 1});
    NDArray y3 = MakeFilled({3, 1, 1}, kFloat32);
    NDArray xi = MakeIota<int32_t>({1, 3, 1, 1});
    NDArray yo = MakeFilled({1, 3, 1, 2}, kFloat32);
    log.Clear();
    EXPECT_EQ(Forward(*o, {&x3}, {&y3}), -1);
    EXPECT_TRUE(log.Only(OpError(type, "Input should be 4 dimensions")));
    log.Clear();
    EXPECT_EQ(Forward(*o, {&xi}, {&y}), -1);
    EXPECT_TRUE(log.Only(Unsupported(type, "float32", 6)));
    log.Clear();
    EXPECT_EQ(Forward(*o, {&x}, {&yo}), -1);
    EXPECT_TRUE(log.Only(OpError(type, "output shape or dtype does not match input")));
  }
}

TEST(NormalizeTest, SharedObjectsAcrossThreads) {
  struct Case {
    const char* type;
    AttributeMap attrs;
  };
  for (const Case& c : std::vector<Case>{
           {"LRN", Lrn(3, 0.5f, 0.75f, 1)},
           {"MVN", Attrs()},
           {"Normalize",
            Attrs().Int("across_spatial", 0).Int("channel_shared", 0).Float("eps", 1e-6f)},
       }) {
    auto op = CreateInitOp(c.type, c.attrs);
    const bool scale = std::string(c.type) == "Normalize";
    // One op object runs from several threads, each with its own input seeded 80 + t, and the
    // results must match; Normalize also gets a 3-entry scale.
    EXPECT_TRUE(ConcurrentForwardMatches(*op, [&](int t) {
      ForwardCase f;
      f.inputs.push_back(MakeTensor<float>({2, 3, 2, 2}, Random(24, 80 + t)));
      if (scale) f.inputs.push_back(MakeTensor<float>({3}, {1, 2, 3}));
      f.outputs.push_back(MakeFilled({2, 3, 2, 2}, kFloat32));
      return f;
    })) << c.type;
  }
}

TEST(NormalizeTest, RegistryCreatesThePoolingAndNormalisationOperators) {
  struct Case {
    const char* type;
    AttributeMap attrs;
    int inputs, outputs;
  };
  const Attrs window =
      Attrs().Ints("kernel_shape", {2, 2}).Ints("strides", {1, 1}).Ints("pads", {0, 0});
  for (const Case& c : std::vector<Case>{
           {"MaxPool", Attrs(window).Int("indices", 1), 1, 2},
           {"AveragePool", window, 1, 1},
           {"LpPool", window, 1, 1},
           {"GlobalLpPool", Attrs(), 1, 1},
           {"MaxUnpool", window, 2, 1},
           {"BatchNormalization", Attrs(), 5, 1},
           {"InstanceNormalization", Attrs(), 3, 1},
           {"LayerNormalization", Attrs().Int("axis", 1), 3, 1},
           {"LpNormalization", Attrs(), 1, 1},
           {"LRN", Lrn(1, 1, 1, 1), 1, 1},
           {"MVN", Attrs(), 1, 1},
           {"Normalize", Attrs().Int("across_spatial", 1).Int("channel_shared", 1).Float("eps", 0),
            2, 1},
       }) {
    // Each type is created by name and must report that name and the listed input and output
    // counts: for example, MaxPool with indices 1 has two outputs and Normalize has two inputs.
    auto op = CreateInitOp(c.type, c.attrs);
    ASSERT_NE(op, nullptr) << c.type;
    EXPECT_EQ(op->GetType(), c.type);
    EXPECT_EQ(op->GetInputCount(), c.inputs) << c.type;
    EXPECT_EQ(op->GetOutputCount(), c.outputs) << c.type;
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
