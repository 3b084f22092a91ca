// RoiPooling: corner rounding, clamping, bin maxima, strides, and the checks
// that run before the first write.
#include "layer/roi_pooling.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "layer/region_pooling_test_util.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Attrs Pool(int h, int w, float scale) {
  Attrs a;
  a.Int("pooled_h", h).Int("pooled_w", w).Float("spatial_scale", scale);
  return a;
}

TEST(RoiPoolingTest, PoolsScaledRoundedClampedRegions) {
  // 2 channels of a 4x4 map holding 0..15 and 16..31.
  NDArray x = MakeIota<float>({1, 2, 4, 4});
  struct Case {
    float scale;
    int pooled;
    std::vector<float> roi;
    std::vector<float> want;  // channel 0 then channel 1
  };
  for (const Case& c : std::vector<Case>{
           // 15 * 0.0625 rounds to 1: a 2x2 region of 1x1 bins.
           {0.0625f, 2, {0, 0, 0, 15, 15}, {0, 1, 4, 5, 16, 17, 20, 21}},
           // Halves round away from zero: rows and columns 1..3.
           {1.0f, 1, {0, 0.5f, 0.5f, 2.5f, 2.5f}, {15, 31}},
           // Batch index truncates toward zero; corners below 0 clamp.
           {1.0f, 1, {0.9f, -5, -5, 0, 1}, {4, 20}},
           // Beyond the map: only the first bin meets it, the rest give 0.
           {1.0f, 2, {0, 2, 2, 9, 9}, {15, 0, 0, 0, 31, 0, 0, 0}},
           // x2 < x1 still makes a one-cell region.
           {1.0f, 1, {0, 3, 1, 1, 1}, {7, 23}},
       }) {
    auto op = CreateInitOp("RoiPooling", Pool(c.pooled, c.pooled, c.scale));
    NDArray rois = MakeTensor<float>({1, 5}, c.roi);
    const uint32_t p = static_cast<uint32_t>(c.pooled);
    NDArray y = MakeFilled({1, 2, p, p}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &rois}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), c.want) << c.roi[1] << " " << c.roi[3];
  }
}

TEST(RoiPoolingTest, BinMaximum) {
  auto op = CreateInitOp("RoiPooling", Pool(1, 1, 1.0f));
  NDArray rois = MakeTensor<float>({1, 5}, {0, 0, 0, 1, 0});
  struct Case {
    std::vector<float> bin;
    float want;
  };
  for (const Case& c : std::vector<Case>{{{-7, -3}, -3},
                                         {{kNaN, 1}, 1},
                                         {{1, kNaN}, 1},
                                         {{-kInf, -kInf}, -kInf},
                                         {{-3.4e38f, -kInf}, -3.4e38f}}) {
    NDArray x = MakeTensor<float>({1, 1, 1, 2}, c.bin);
    NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &rois}, {&y}), 0);
    EXPECT_TRUE(BitsEqual<float>(y, {c.want})) << c.bin[0] << " " << c.bin[1];
  }
  // Corners far beyond int32 or NaN saturate: the whole map is one bin. A
  // region spanning both saturated ends is 2^32 cells tall, so its bin edges
  // lie beyond int32 too and must still cover the map.
  NDArray x = MakeTensor<float>({1, 1, 2, 2}, {1, 9, 3, 4});
  for (const std::vector<float>& corners : std::vector<std::vector<float>>{
           {kNaN, kNaN, 1e30f, 1e30f}, {-1e30f, -1e30f, 1e30f, 1e30f}, {-kInf, kNaN, kInf, kInf}}) {
    NDArray wild = MakeTensor<float>({1, 5}, {0, corners[0], corners[1], corners[2], corners[3]});
    NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &wild}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), std::vector<float>{9}) << corners[0] << " " << corners[2];
  }
}

TEST(RoiPoolingTest, StepsByRegionAndOutputStrides) {
  auto op = CreateInitOp("RoiPooling", Pool(1, 2, 1.0f));
  NDArray x = MakeIota<float>({2, 2, 2, 2});
  // Rows of six values: the sixth is skipped.
  NDArray rois = MakeTensor<float>({2, 1, 6}, {0, 0, 0, 1, 1, 99, 1, 1, 0, 1, 1, 99});
  // A channel stride of 3 with two bins: every third element is left alone.
  NDArray y = MakeFilled({2, 2, 1, 3}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x, &rois}, {&y}), 0);
  float kept;
  std::memset(&kept, 0xA5, sizeof kept);  // the fill, left untouched
  EXPECT_EQ(Values<float>(y),
            (std::vector<float>{2, 3, kept, 6, 7, kept, 11, 11, kept, 15, 15, kept}));
}

TEST(RoiPoolingTest, RefusesBeforeWriting) {
  const std::vector<float> three = {0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 1};
  region_pooling_test::ExpectRefusals(
      "RoiPooling",
      {
          {Pool(1, 1, 1),
           {2, 1, 2, 2},
           {3, 5},
           {0, 0, 0, 1, 1, 2, 0, 0, 1, 1, 0, 0, 0, 1, 1},
           {3, 1, 1, 1},
           "roi_batch_idx < num"},
          {Pool(1, 1, 1),
           {2, 1, 2, 2},
           {3, 5},
           {0, 0, 0, 1, 1, -1, 0, 0, 1, 1, 0, 0, 0, 1, 1},
           {3, 1, 1, 1},
           "roi_batch_idx >= 0"},
          {Pool(0, 1, 1),
           {2, 1, 2, 2},
           {3, 5},
           three,
           {3, 1, 1, 1},
           "pooled_w and pooled_h should be positive"},
          {Pool(1, -2, 1),
           {2, 1, 2, 2},
           {3, 5},
           three,
           {3, 1, 1, 1},
           "pooled_w and pooled_h should be positive"},
          {Pool(1, 1, 1), {8, 2, 1}, {3, 5}, three, {3, 1, 1, 1}, "input shape error!"},
          {Pool(1, 1, 1),
           {2, 1, 2, 2},
           {3, 4},
           {three.begin(), three.begin() + 12},
           {3, 1, 1, 1},
           "input shape error!"},
          {Pool(1, 1, 1), {2, 1, 2, 2}, {15}, three, {3, 1, 1, 1}, "input shape error!"},
          {Pool(1, 1, 1), {2, 1, 2, 2}, {3, 5}, three, {2, 1, 1, 1}, "output shape error!"},
          {Pool(2, 2, 1), {2, 1, 2, 2}, {3, 5}, three, {3, 1, 1, 3}, "output shape error!"},
          {Pool(1, 1, 1), {2, 1, 2, 2}, {3, 5}, three, {3}, "output shape error!"},
      });
  // Element types other than float32 are refused by the accessor.
  auto op = CreateInitOp("RoiPooling", Pool(1, 1, 1));
  NDArray rois = MakeTensor<float>({1, 5}, {0, 0, 0, 1, 1});
  NDArray xi = MakeTensor<int32_t>({1, 1, 1, 1}, {1});
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&xi, &rois}, {&y}), -1);
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(4, 0xA5));
}

TEST(RoiPoolingTest, InitReadsAttributesInOrder) {
  auto op = CreateOp("RoiPooling");
  EXPECT_EQ(op->GetInputCount(), 2);
  EXPECT_EQ(op->GetType(), "RoiPooling");
  struct Case {
    Attrs attrs;
    std::string record;
  };
  for (const Case& c : std::vector<Case>{
           {Attrs().Int("pooled_h", 1), "op_name:RoiPooling invalid attr key pooled_w"},
           {Attrs().Int("pooled_w", 1), "op_name:RoiPooling invalid attr key pooled_h"},
       }) {
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs), -1);
    EXPECT_TRUE(log.Only(Tagged(c.record)));
  }
  // "spatial_scale" defaults to 1.
  LogRecorder log;
  EXPECT_EQ(op->Init(Attrs().Int("pooled_h", 1).Int("pooled_w", 1)), 0);
  EXPECT_TRUE(log.Empty());
  NDArray x = MakeIota<float>({1, 1, 3, 3});
  NDArray rois = MakeTensor<float>({1, 5}, {0, 0, 0, 1, 1});
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x, &rois}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), std::vector<float>{4});
}

TEST(RoiPoolingTest, ConcurrentCallsMatchOneThread) {
  auto op = CreateInitOp("RoiPooling", Pool(2, 3, 0.5f));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeIota<float>({2, 3, 8, 8}));
    const float s = static_cast<float>(i);
    c.inputs.push_back(MakeTensor<float>({2, 5}, {0, s, 1, 9 + s, 12, 1, 2, s, 15, 15 - s}));
    c.outputs.push_back(MakeFilled({2, 3, 2, 3}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
