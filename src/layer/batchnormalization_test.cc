// BatchNormalization and InstanceNormalization: fused groupings, shared
// statistics and the refusals.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Uniform floats in [lo, hi) from a seeded generator, so every call with the same seed gives the
// same values on every run.
std::vector<float> Random(size_t n, unsigned seed, float lo = -3.0f, float hi = 3.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& e : v) e = d(rng);
  return v;
}

TEST(BatchNormTest, PerChannelStatisticsWithTheFusedGrouping) {
  const int n = 3, c = 4, s = 5;
  const auto xv = Random(n * c * s, 1);
  const auto scale = Random(c, 2), bias = Random(c, 3), mean = Random(c, 4);
  const auto var = Random(c, 5, 0.1f, 2.0f);
  NDArray x = MakeTensor<float>({n, c, s}, xv);
  NDArray ts = MakeTensor<float>({c}, scale), tb = MakeTensor<float>({c}, bias);
  NDArray tm = MakeTensor<float>({c}, mean), tv = MakeTensor<float>({c}, var);
  auto op = CreateInitOp("BatchNormalization", Attrs().Float("epsilon", 1e-3f));
  std::vector<float> want(xv.size()), unfused(xv.size());
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < c; ++k) {
      const float inv = 1.0f / sqrtf(var[k] + 1e-3f);
      for (int j = 0; j < s; ++j) {
        const int at = (i * c + k) * s + j;
        want[at] = std::fma(inv, (xv[at] - mean[k]) * scale[k], bias[k]);
        unfused[at] = inv * ((xv[at] - mean[k]) * scale[k]) + bias[k];
      }
    }
  }
  // Guards the test itself: if the fused and unfused results agreed on this data, the bit check
  // below could not tell the two groupings apart.
  EXPECT_NE(want, unfused);  // the data shows the grouping
  // Two runs on one op must give the same bits, and the variance input must come back unchanged
  // each time.
  for (int run = 0; run < 2; ++run) {
    NDArray y = MakeFilled({n, c, s}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &ts, &tb, &tm, &tv}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, want));
    EXPECT_EQ(Values<float>(tv), var);
  }
  // (N, C): each column its channel.
  NDArray x2 = MakeTensor<float>({2, 2}, {1, 2, 3, 4});
  // With scale 1, bias 0 and variance 1 at epsilon 0, inv is 1 and y = x - mean per column: {1 -
  // 1, 2 - 2, 3 - 1, 4 - 2} = {0, 0, 2, 2}.
  NDArray one = MakeTensor<float>({2}, {1, 1}), zero = MakeTensor<float>({2}, {0, 0});
  NDArray mean2 = MakeTensor<float>({2}, {1, 2}), var2 = MakeTensor<float>({2}, {1, 1});
  auto plain = CreateInitOp("BatchNormalization", Attrs().Float("epsilon", 0.0f));
  NDArray y2 = MakeFilled({2, 2}, kFloat32);
  EXPECT_EQ(Forward(*plain, {&x2, &one, &zero, &mean2, &var2}, {&y2}), 0);
  EXPECT_EQ(Values<float>(y2), (std::vector<float>{0, 0, 2, 2}));
}

TEST(BatchNormTest, Refusals) {
  NDArray x = MakeIota<float>({1, 2, 2});
  NDArray p = MakeTensor<float>({2}, {1, 1});
  NDArray short_p = MakeTensor<float>({1}, {1});
  NDArray pi = MakeTensor<int32_t>({2}, {1, 1});
  NDArray x1 = MakeIota<float>({4});
  NDArray y = MakeFilled({1, 2, 2}, kFloat32);
  NDArray y_other = MakeFilled({2, 2}, kFloat32);
  auto op = CreateInitOp("BatchNormalization", Attrs());
  struct Case {
    std::vector<NDArray*> in, out;
    Record record;
  };
  // The cases are too few and too many inputs, two outputs, a parameter shorter than the two
  // channels, an int32 bias reported by its dtype code under the layer type, a rank-1 X, and an
  // output of another shape; every other record uses the label BathNorm.
  for (const Case& c : std::vector<Case>{
           {{&x, &p, &p, &p}, {&y}, OpError("BathNorm", "bottom_blobs size != 5")},
           {{&x, &p, &p, &p, &p, &p}, {&y}, OpError("BathNorm", "bottom_blobs size != 5")},
           {{&x, &p, &p, &p, &p}, {&y, &y}, OpError("BathNorm", "top_blobs size != 1")},
           {{&x, &p, &p, &short_p, &p},
            {&y},
            OpError("BathNorm", "parameter size is smaller than channels")},
           {{&x, &p, &pi, &p, &p}, {&y}, Unsupported("BatchNormalization", "float32", 6)},
           {{&x1, &p, &p, &p, &p},
            {&y},
            OpError("BathNorm", "Input should be at least 2 dimensions")},
           {{&x, &p, &p, &p, &p},
            {&y_other},
            OpError("BathNorm", "output shape or dtype does not match input")},
       }) {
    LogRecorder log;
    std::vector<NDArray*> out = c.out;
    EXPECT_EQ(op->Forward(c.in, out), -1);
    EXPECT_TRUE(log.Only(c.record));
    // The output is left as filled: its sixteen bytes still read 0xA5 after every refusal.
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(16, 0xA5));
  }
  auto bad = CreateOp("BatchNormalization");
  LogRecorder log;
  // An integer epsilon is refused at Init with the attribute-type record.
  EXPECT_EQ(bad->Init(Attrs().Int("epsilon", 1)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:BatchNormalization invalid attr DType")));
}

TEST(InstanceNormTest, PopulationVarianceAndFusedSteps) {
  const float eps = 1e-5f;
  NDArray x = MakeTensor<float>({1, 1, 1, 3}, {1, 2, 3});
  NDArray one = MakeTensor<float>({1}, {1}), zero = MakeTensor<float>({1}, {0});
  auto op = CreateInitOp("InstanceNormalization", Attrs());
  NDArray y = MakeFilled({1, 1, 1, 3}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x, &one, &zero}, {&y}), 0);
  // The mean is 2, and the squared deviations 1, 0 and 1, added in order and divided by three,
  // give the population variance 2/3 rather than the sample variance 1.
  const float var = ((1.0f + 0.0f) + 1.0f) / 3.0f;  // squares 1, 0, 1 over 3
  // The expected output is the fused pair y = fma(a, x, b) with b = fma(-mean, a, bias), here with
  // bias 0.
  const float a = 1.0f / sqrtf(var + eps), b = std::fma(-2.0f, a, 0.0f);
  EXPECT_TRUE(
      BitsEqual<float>(y, {std::fma(a, 1.0f, b), std::fma(a, 2.0f, b), std::fma(a, 3.0f, b)}));
  // Random planes with whole blocks of sixteen lanes and tails, against the
  // steps in float64: the order of the sums moves a plane's results by at
  // most 2 ulp x its size of its largest term |a (x - mean)| + |bias|.
  for (uint32_t w : {4u, 5u, 16u, 250u}) {
    // Widths 4, 5, 16 and 250 give planes of 16, 20, 64 and 1000 elements. These are one whole
    // block, one block with a tail of 4, four blocks, and 62 blocks with a tail of 8.
    const int size = 4 * static_cast<int>(w);
    const auto xv = Random(2 * 3 * size, 9);
    const auto scale = Random(3, 10), bias = Random(3, 11);
    NDArray xr = MakeTensor<float>({2, 3, 4, w}, xv);
    NDArray ts = MakeTensor<float>({3}, scale), tb = MakeTensor<float>({3}, bias);
    NDArray yr = MakeFilled({2, 3, 4, w}, kFloat32);
    EXPECT_EQ(Forward(*op, {&xr, &ts, &tb}, {&yr}), 0);
    const std::vector<float> got = Values<float>(yr);
    for (int p = 0; p < 6; ++p) {
      const float* xs = xv.data() + p * size;
      double mean = 0.0, ss = 0.0;
      for (int i = 0; i < size; ++i) mean += xs[i];
      mean /= size;
      for (int i = 0; i < size; ++i) ss += (xs[i] - mean) * (xs[i] - mean);
      // The reference runs in float64: a = scale / sqrt(population variance + eps) and y = a (x -
      // mean) + bias.
      const double a = scale[p % 3] / std::sqrt(ss / size + eps);
      double largest = 0.0;
      for (int i = 0; i < size; ++i) largest = std::max(largest, std::fabs(a * (xs[i] - mean)));
      // For w = 4, a plane of 16 elements whose largest term plus |bias| is 2 allows 2 x 16 x 2 x
      // FLT_EPSILON, about 7.6e-6.
      const double tolerance = 2.0 * size * (largest + std::fabs(bias[p % 3])) * FLT_EPSILON;
      for (int i = 0; i < size; ++i) {
        EXPECT_NEAR(got[p * size + i], a * (xs[i] - mean) + bias[p % 3], tolerance)
            << w << " " << p << " " << i;
      }
    }
  }
  // A constant plane gives the bias up to rounding.
  NDArray flat = MakeTensor<float>({1, 1, 2, 2}, std::vector<float>(4, 7.0f));
  // Constant 7s give mean 7 and variance 0, so the factor a = 1 / sqrt(eps) is about 316. The
  // result lands on the bias 3 only within the 1e-3 margin.
  NDArray b3 = MakeTensor<float>({1}, {3});
  NDArray yf = MakeFilled({1, 1, 2, 2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&flat, &one, &b3}, {&yf}), 0);
  for (float v : Values<float>(yf)) EXPECT_NEAR(v, 3.0f, 1e-3);
}

TEST(InstanceNormTest, Refusals) {
  auto op = CreateInitOp("InstanceNormalization", Attrs());
  NDArray x3 = MakeIota<float>({1, 2, 2});
  NDArray x = MakeIota<float>({1, 2, 1, 2});
  NDArray p = MakeTensor<float>({2}, {1, 1}), p1 = MakeTensor<float>({1}, {1});
  NDArray y = MakeFilled({1, 2, 1, 2}, kFloat32);
  struct Case {
    std::vector<NDArray*> in, out;
    Record record;
  };
  const std::string l = "InstanceNormalization";
  // InstanceNormalization takes exactly three inputs and needs rank 4: a rank-3 X is refused, and
  // a bias of one value falls short of two channels.
  for (const Case& c : std::vector<Case>{
           {{&x, &p}, {&y}, OpError(l, "bottom_blobs size != 3")},
           {{&x, &p, &p}, {&y, &y}, OpError(l, "top_blobs size != 1")},
           {{&x3, &p, &p}, {&y}, OpError(l, "Input should be 4 dimensions")},
           {{&x, &p, &p1}, {&y}, OpError(l, "parameter size is smaller than channels")},
       }) {
    LogRecorder log;
    std::vector<NDArray*> out = c.out;
    EXPECT_EQ(op->Forward(c.in, out), -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(16, 0xA5));
  }
}

TEST(BatchNormTest, SharedObjectsAcrossThreads) {
  auto bn = CreateInitOp("BatchNormalization", Attrs());
  // One op object is shared by all threads, each with its own seeded X; the four parameters drawn
  // from 0.5 to 1.5 keep every variance positive.
  EXPECT_TRUE(ConcurrentForwardMatches(*bn, [](int t) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({2, 3, 4}, Random(24, 20 + t)));
    for (int k = 0; k < 4; ++k)
      c.inputs.push_back(MakeTensor<float>({3}, Random(3, 30 + k, 0.5f, 1.5f)));
    c.outputs.push_back(MakeFilled({2, 3, 4}, kFloat32));
    return c;
  }));
  auto in = CreateInitOp("InstanceNormalization", Attrs());
  // The same check for InstanceNormalization, with a fresh rank-4 X per thread and the same scale
  // and bias values in every thread.
  EXPECT_TRUE(ConcurrentForwardMatches(*in, [](int t) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({2, 3, 2, 2}, Random(24, 40 + t)));
    c.inputs.push_back(MakeTensor<float>({3}, Random(3, 50)));
    c.inputs.push_back(MakeTensor<float>({3}, Random(3, 51)));
    c.outputs.push_back(MakeFilled({2, 3, 2, 2}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
