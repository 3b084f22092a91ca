// Softmax, LogSoftmax and VzSoftmax.
#include <cmath>
#include <cstring>
#include <iterator>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

std::vector<float> Inputs24() {
  std::vector<float> v(24);
  for (int i = 0; i < 24; ++i) v[i] = std::sin(0.7f * i) * 3.0f;
  return v;
}

// Softmax in double over groups: element (o, k, p) of an [outer, c, inner]
// view is normalised over k.
std::vector<float> Oracle(const std::vector<float>& x, int outer, int c, int inner) {
  std::vector<float> y(x.size());
  for (int o = 0; o < outer; ++o) {
    for (int p = 0; p < inner; ++p) {
      double m = -INFINITY, s = 0;
      for (int k = 0; k < c; ++k) m = std::max(m, double{x[(o * c + k) * inner + p]});
      for (int k = 0; k < c; ++k) s += std::exp(x[(o * c + k) * inner + p] - m);
      for (int k = 0; k < c; ++k) {
        y[(o * c + k) * inner + p] =
            static_cast<float>(std::exp(x[(o * c + k) * inner + p] - m) / s);
      }
    }
  }
  return y;
}

TEST(SoftmaxTest, RowsAgainstGroupsOnAxisOne) {
  NDArray x = MakeTensor<float>({2, 3, 4}, Inputs24());
  auto softmax = CreateInitOp("Softmax", Attrs().Int("axis", 1));
  auto vz = CreateInitOp("VzSoftmax", Attrs().Int("axis", 1));
  ASSERT_TRUE(softmax && vz);
  NDArray y1 = MakeFilled({2, 3, 4}, kFloat32);
  NDArray y2 = MakeFilled({2, 3, 4}, kFloat32);
  EXPECT_EQ(Forward(*softmax, {&x}, {&y1}), 0);
  EXPECT_EQ(Forward(*vz, {&x}, {&y2}), 0);
  EXPECT_TRUE(WithinUlp(y1, Oracle(Inputs24(), 2, 12, 1), 4));
  EXPECT_TRUE(WithinUlp(y2, Oracle(Inputs24(), 2, 3, 4), 4));
}

TEST(SoftmaxTest, ExponentBoundedAtMinus64) {
  auto op = CreateInitOp("Softmax", Attrs().Int("axis", -1));
  NDArray x = MakeTensor<float>({1, 2}, {0.f, -100.f});
  NDArray y = MakeFilled({1, 2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  // exp(-100) would be 3.7e-44; the bound gives exp(-64) = 1.6e-28.
  const float e = expf(-64.f), s = 1.0f + e;
  EXPECT_TRUE(WithinUlp(y, {1.0f / s, e / s}, 2));
}

TEST(SoftmaxTest, AxisZeroIsOneRowAndLastAxisMatchesVzSoftmax) {
  NDArray x = MakeTensor<float>({2, 3, 4}, Inputs24());
  auto op = CreateInitOp("Softmax", Attrs().Int("axis", 0));
  NDArray y = MakeFilled({2, 3, 4}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_TRUE(WithinUlp(y, Oracle(Inputs24(), 1, 24, 1), 4));
  auto last = CreateInitOp("Softmax", Attrs().Int("axis", 2));
  auto vz = CreateInitOp("VzSoftmax", Attrs().Int("axis", -1));
  NDArray y1 = MakeFilled({2, 3, 4}, kFloat32);
  NDArray y2 = MakeFilled({2, 3, 4}, kFloat32);
  EXPECT_EQ(Forward(*last, {&x}, {&y1}), 0);
  EXPECT_EQ(Forward(*vz, {&x}, {&y2}), 0);
  EXPECT_TRUE(WithinUlp(y2, Values<float>(y1), 1));
}

TEST(LogSoftmaxTest, DefaultAxisOneAndSoftmaxRequiresIt) {
  auto op = CreateInitOp("LogSoftmax", Attrs());
  ASSERT_NE(op, nullptr);
  NDArray x = MakeTensor<float>({2, 3}, {1, 2, 3, -1, 0, 1});
  NDArray y = MakeFilled({2, 3}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  const float l = logf(expf(-2.f) + expf(-1.f) + expf(0.f));
  EXPECT_TRUE(WithinUlp(y, {-2 - l, -1 - l, 0 - l, -2 - l, -1 - l, 0 - l}, 2));
  for (const char* type : {"Softmax", "VzSoftmax"}) {
    auto bad = CreateOp(type);
    LogRecorder log;
    EXPECT_EQ(bad->Init(Attrs()), -1);
    EXPECT_TRUE(log.Only(Tagged(std::string("op_name:") + type + " invalid attr key axis")));
  }
}

TEST(SoftmaxTest, ForwardChecksInOrder) {
  for (const char* label : {"Softmax", "LogSoftmax", "VzSoftmax"}) {
    NDArray x = MakeTensor<float>({2, 3}, {1, 2, 3, 4, 5, 6});
    NDArray y = MakeFilled({2, 3}, kFloat32);
    NDArray scalar = MakeTensor<float>({}, {1.f});
    NDArray scalar_out = MakeFilled({}, kFloat32);
    const std::string l = label;
    struct Case {
      int axis;
      std::vector<NDArray*> in, out;
      Record record;
    };
    const Record range = OpError(l, "axis range [-NDim, NDim - 1]");
    for (const Case& c :
         std::vector<Case>{{2, {&x}, {&y}, range},
                           {-3, {&x}, {&y}, range},
                           {0, {&scalar}, {&scalar_out}, range},
                           {9, {&x, &x}, {&y}, OpError(l, l + " Input: [data]")},
                           {9, {&x}, {&y, &y}, OpError(l, l + " Output: [output]")}}) {
      auto op = CreateInitOp(label, Attrs().Int("axis", c.axis));
      LogRecorder log;
      std::vector<NDArray*> out = c.out;
      EXPECT_EQ(op->Forward(c.in, out), -1) << l;
      EXPECT_TRUE(log.Only(c.record)) << l;
      EXPECT_EQ(Bytes(y), std::vector<uint8_t>(24, 0xA5));
    }
  }
}

TEST(SoftmaxTest, RefusesOtherTypesAndSizes) {
  for (const char* label : {"Softmax", "LogSoftmax", "VzSoftmax"}) {
    auto op = CreateInitOp(label, Attrs().Int("axis", 1));
    NDArray xi = MakeIota<int32_t>({2, 3});
    NDArray yi = MakeFilled({2, 3}, kInt32);
    NDArray x = MakeIota<float>({2, 3});
    NDArray small = MakeFilled({5}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&xi}, {&yi}), -1);
    EXPECT_TRUE(log.Only(Unsupported(label, "float32", kInt32)));
    log.Clear();
    EXPECT_EQ(Forward(*op, {&x}, {&small}), -1);
    EXPECT_TRUE(log.Only(OpError(label, "output size is not equal input size")));
  }
}

// The scalar formulation with the C library's expf, the reference of the
// vector kernels: softmax over groups of c elements `inner` apart, the
// difference to the maximum clamped at -64 when asked.
std::vector<float> ScalarSoftmax(const std::vector<float>& x, size_t outer, size_t c, size_t inner,
                                 bool clamp) {
  std::vector<float> y(x.size());
  for (size_t o = 0; o < outer; ++o) {
    for (size_t p = 0; p < inner; ++p) {
      auto at = [&](size_t k) { return (o * c + k) * inner + p; };
      float m = x[at(0)];
      for (size_t k = 1; k < c; ++k) m = x[at(k)] > m ? x[at(k)] : m;
      float s = 0.0f;
      for (size_t k = 0; k < c; ++k) {
        float d = x[at(k)] - m;
        if (clamp && d < -64.0f) d = -64.0f;
        y[at(k)] = expf(d);
        s += y[at(k)];
      }
      for (size_t k = 0; k < c; ++k) y[at(k)] /= s;
    }
  }
  return y;
}

// |got - want| within 2 ulp per exp and division, plus what the order of a
// c-term sum of positive values may move: c ulp of the result.
::testing::AssertionResult CloseToScalar(const std::vector<float>& got,
                                         const std::vector<float>& want, size_t c) {
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i]) != std::isnan(got[i])) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << got[i] << " vs " << want[i];
    }
    if (std::isnan(want[i])) continue;
    const float ulp = std::nextafter(std::fabs(want[i]), INFINITY) - std::fabs(want[i]);
    if (std::fabs(got[i] - want[i]) > (4.0f + static_cast<float>(c)) * ulp) {
      return ::testing::AssertionFailure()
             << "element " << i << ": " << got[i] << " vs " << want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(SoftmaxTest, VectorKernelsMatchTheScalarFormulation) {
  // Row lengths around the vector width and its multiples, on the last,
  // middle and first axes; Softmax takes everything from the axis as one
  // row, VzSoftmax the axis alone.
  for (uint32_t n : {1u, 3u, 4u, 5u, 1000u, 4097u}) {
    for (int axis : {0, 1, 2}) {
      const TShape shape = axis == 2   ? TShape{2, 3, n}
                           : axis == 1 ? TShape{2, n, 3}
                                       : TShape{n, 2, 3};
      std::vector<float> x(shape.ProdSize());
      for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * i) * 40.0f;
      size_t outer = 1, inner = 1;
      for (int d = 0; d < axis; ++d) outer *= shape[d];
      for (int d = axis + 1; d < 3; ++d) inner *= shape[d];
      const size_t c = shape[axis];
      for (const char* type : {"Softmax", "VzSoftmax"}) {
        const bool vz = std::string(type) == "VzSoftmax";
        auto op = CreateInitOp(type, Attrs().Int("axis", axis));
        NDArray in = MakeTensor<float>(shape, x);
        NDArray out = MakeFilled(shape, kFloat32);
        ASSERT_EQ(Forward(*op, {&in}, {&out}), 0);
        const std::vector<float> want = vz ? ScalarSoftmax(x, outer, c, inner, false)
                                           : ScalarSoftmax(x, outer, c * inner, 1, true);
        EXPECT_TRUE(CloseToScalar(Values<float>(out), want, vz ? c : c * inner))
            << type << " n " << n << " axis " << axis;
      }
    }
  }
}

TEST(SoftmaxTest, RowsWithInfinitiesAndNaNAsTheScalarFormulation) {
  // A NaN anywhere, an all -inf row and a +inf element give NaN rows; -inf
  // among finite values gives 0 (exp(-64) in Softmax, which bounds the
  // exponent). Six rows of five, on the last axis.
  const float inf = INFINITY, nan = NAN;
  const std::vector<float> x = {1,   2,   nan, 3, 4, -inf, -inf, -inf, -inf, -inf,
                                1,   inf, 2,   3, 4, -inf, 0,    1,    -inf, 2,
                                nan, 1,   2,   3, 4, 5,    4,    3,    2,    -inf};
  for (const char* type : {"Softmax", "VzSoftmax", "LogSoftmax"}) {
    auto op = CreateInitOp(type, Attrs().Int("axis", 1));
    NDArray in = MakeTensor<float>({6, 5}, x);
    NDArray out = MakeFilled({6, 5}, kFloat32);
    ASSERT_EQ(Forward(*op, {&in}, {&out}), 0);
    const std::vector<float> y = Values<float>(out);
    std::vector<float> want = ScalarSoftmax(x, 6, 5, 1, std::string(type) == "Softmax");
    if (std::string(type) == "LogSoftmax") {
      for (float& v : want) v = logf(v);
    }
    for (size_t i = 0; i < y.size(); ++i) {
      if (std::isnan(want[i]) || std::isinf(want[i]) || want[i] == 0.0f) {
        EXPECT_EQ(std::isnan(y[i]), std::isnan(want[i])) << type << " element " << i;
        if (!std::isnan(want[i])) {
          EXPECT_EQ(y[i], want[i]) << type << " element " << i;
        }
      }
    }
    EXPECT_TRUE(CloseToScalar(y, want, 5)) << type;
  }
}

// Rows long enough for the vector loop, each putting one hazard there: a
// negative NaN (its bit pattern above -inf's), +inf, an all -inf row, and
// spreads beyond 87 where unclamped exp(x - max) is subnormal or 0. The
// rows sit in one tensor, so a row that needs the careful path sits between
// ordinary ones.
TEST(SoftmaxTest, HazardsInsideLongRowsAsTheScalarFormulation) {
  const float inf = INFINITY;
  float negative_nan;
  const uint32_t negative_nan_bits = 0xffc00000u;
  std::memcpy(&negative_nan, &negative_nan_bits, sizeof(negative_nan));
  constexpr size_t kWidth = 37;
  struct Row {
    size_t at;
    float value;
  };
  const Row hazards[] = {{20, negative_nan}, {0, 0.0f},    {13, inf},    {0, 0.0f},    {0, -inf},
                         {0, 0.0f},          {30, -95.0f}, {9, -150.0f}, {17, -110.0f}};
  std::vector<float> x;
  for (size_t r = 0; r < std::size(hazards); ++r) {
    for (size_t j = 0; j < kWidth; ++j) {
      x.push_back(hazards[r].value == -inf ? -inf : std::sin(0.7f * (j + r)) * 3.0f);
    }
    if (hazards[r].value != -inf && hazards[r].at != 0) {
      x[r * kWidth + hazards[r].at] = hazards[r].value;
    }
  }
  const size_t rows = std::size(hazards);
  for (const char* type : {"Softmax", "VzSoftmax", "LogSoftmax"}) {
    auto op = CreateInitOp(type, Attrs().Int("axis", 1));
    NDArray in = MakeTensor<float>({static_cast<unsigned>(rows), kWidth}, x);
    NDArray out = MakeFilled({static_cast<unsigned>(rows), kWidth}, kFloat32);
    ASSERT_EQ(Forward(*op, {&in}, {&out}), 0);
    const std::vector<float> y = Values<float>(out);
    const bool log_softmax = std::string(type) == "LogSoftmax";
    const std::vector<float> want =
        ScalarSoftmax(x, rows, kWidth, 1, std::string(type) == "Softmax");
    for (size_t i = 0; i < y.size(); ++i) {
      EXPECT_EQ(std::isnan(y[i]), std::isnan(want[i])) << type << " element " << i;
      if (!log_softmax && (std::isinf(want[i]) || want[i] == 0.0f)) {
        EXPECT_EQ(y[i], want[i]) << type << " element " << i;
      }
    }
    // LogSoftmax's values are x - max - log(sum), NaN where the softmax is.
    if (!log_softmax) {
      EXPECT_TRUE(CloseToScalar(y, want, kWidth)) << type;
    }
  }
}

TEST(SoftmaxTest, NaNAtTheFrontStaysTheMaximum) {
  auto op = CreateInitOp("Softmax", Attrs().Int("axis", 0));
  NDArray x = MakeTensor<float>({2}, {NAN, 1.f});
  NDArray y = MakeFilled({2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  for (float v : Values<float>(y)) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
