// Softmax, LogSoftmax and VzSoftmax.
#include <cmath>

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
  const float e = expf(-64.f), s = 1.0f + e;
  EXPECT_TRUE(BitsEqual<float>(y, {1.0f / s, e / s}));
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
  EXPECT_TRUE(BitsEqual<float>(y, {-2 - l, -1 - l, 0 - l, -2 - l, -1 - l, 0 - l}));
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
