// PsroiPooling: channel selection per bin, corner rounding and scaling, empty
// bins, and the checks that run before the first write.
#include "layer/psroi_pooling.h"

#include "layer/region_pooling_test_util.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

Attrs Ps(int group, int dim, float scale) {
  Attrs a;
  a.Int("group_size", group).Int("output_dim", dim).Float("spatial_scale", scale);
  return a;
}

TEST(PsroiPoolingTest, EachBinReadsItsOwnChannel) {
  // Channel k of a 3x3 map holds 100k + (3h + w).
  std::vector<float> values(18 * 9);
  for (size_t i = 0; i < values.size(); ++i) values[i] = (i / 9) * 100.0f + (i % 9);
  NDArray x = MakeTensor<float>({1, 18, 3, 3}, values);
  NDArray rois = MakeTensor<float>({1, 5}, {0, 0, 0, 2, 2});
  auto op = CreateInitOp("PsroiPooling", Ps(3, 2, 1.0f));
  NDArray y = MakeFilled({1, 2, 3, 3}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x, &rois}, {&y}), 0);
  const std::vector<float> got = Values<float>(y);
  // Output channel 1, bin (2, 0): input channel 15, cell (2, 0).
  EXPECT_EQ(got[(1 * 3 + 2) * 3 + 0], 1506.0f);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i * 100.0f + (i % 9)) << i;
}

TEST(PsroiPoolingTest, RoundsScalesAndAverages) {
  struct Case {
    Attrs attrs;
    TShape x;
    std::vector<float> values;
    std::vector<float> roi;
    std::vector<float> want;
  };
  const std::vector<float> row = {0, 1, 2, 3};
  // Channel k of a 1x4 map holds 10k + w.
  const std::vector<float> four = {0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 33};
  for (const Case& c : std::vector<Case>{
           // Whole map, one bin: the mean in row order.
           {Ps(1, 1, 1), {1, 1, 3, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 9}, {0, 0, 0, 2, 2}, {37.0f / 9}},
           // Corners round halves away from zero: 2.5 gives column 3.
           {Ps(1, 1, 1), {1, 1, 1, 4}, row, {0, 2.5f, 0, 2.5f, 0}, {3}},
           // x1 == x2 spans "spatial_scale" cells (the end adds 1); the
           // second bin row lies below the map and gives 0.
           {Ps(2, 1, 2), {1, 4, 1, 4}, four, {0, 1, 0, 1, 0}, {2, 13, 0, 0}},
           // x2 < x1: the width is raised to 0.1.
           {Ps(1, 1, 1), {1, 1, 1, 4}, row, {0, 3, 0, 1, 0}, {3}},
       }) {
    auto op = CreateInitOp("PsroiPooling", c.attrs);
    NDArray x = MakeTensor<float>(c.x, c.values);
    NDArray rois = MakeTensor<float>({1, 5}, c.roi);
    NDArray y = MakeFilled({static_cast<uint32_t>(c.want.size())}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &rois}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), c.want) << c.roi[1] << " " << c.roi[3];
  }
}

TEST(PsroiPoolingTest, RefusesBeforeWriting) {
  const std::vector<float> three = {0, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0, 1, 1};
  region_pooling_test::ExpectRefusals(
      "PsroiPooling",
      {
          {Ps(1, 2, 1),
           {2, 2, 2, 2},
           {3, 5},
           {0, 0, 0, 1, 1, 2, 0, 0, 1, 1, 0, 0, 0, 1, 1},
           {3, 2, 1, 1},
           "roi_batch_idx < num"},
          {Ps(1, 2, 1),
           {2, 2, 2, 2},
           {3, 5},
           {0, 0, 0, 1, 1, -1, 0, 0, 1, 1, 0, 0, 0, 1, 1},
           {3, 2, 1, 1},
           "roi_batch_idx >= 0"},
          {Ps(3, 2, 1),
           {1, 17, 2, 2},
           {3, 5},
           three,
           {3, 2, 3, 3},
           "channels == output_dim_ * group_size_ * group_size_"},
          {Ps(1, -2, 1),
           {1, 2, 2, 2},
           {3, 5},
           three,
           {3, 2, 1, 1},
           "channels == output_dim_ * group_size_ * group_size_"},
          {Ps(0, 2, 1), {1, 2, 2, 2}, {3, 5}, three, {3, 2, 1, 1}, "group_size should be positive"},
          {Ps(1, 2, 1), {2, 4, 2}, {3, 5}, three, {3, 2, 1, 1}, "input shape error!"},
          {Ps(1, 2, 1),
           {1, 2, 2, 2},
           {3, 4},
           {three.begin(), three.begin() + 12},
           {3, 2, 1, 1},
           "input shape error!"},
          {Ps(1, 2, 1), {1, 2, 2, 2}, {}, {0}, {3, 2, 1, 1}, "input shape error!"},
          {Ps(2, 1, 1), {1, 4, 2, 2}, {3, 5}, three, {3, 1, 2, 1}, "output shape error!"},
      });
  // Element types other than float32 are refused by the accessor.
  auto op = CreateInitOp("PsroiPooling", Ps(1, 1, 1));
  NDArray x = MakeFilled({1, 1, 1, 1}, kFloat32, 0);
  NDArray rois = MakeTensor<double>({1, 5}, {0, 0, 0, 1, 1});
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &rois}, {&y}), -1);
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(4, 0xA5));
}

TEST(PsroiPoolingTest, InitNeedsEveryAttribute) {
  auto op = CreateOp("PsroiPooling");
  EXPECT_EQ(op->GetInputCount(), 2);
  EXPECT_EQ(op->GetType(), "PsroiPooling");
  struct Case {
    Attrs attrs;
    std::string key;
  };
  for (const Case& c : std::vector<Case>{
           {Attrs().Int("output_dim", 1).Float("spatial_scale", 1), "group_size"},
           {Attrs().Int("group_size", 1).Float("spatial_scale", 1), "output_dim"},
           {Attrs().Int("group_size", 1).Int("output_dim", 1), "spatial_scale"},
       }) {
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs), -1);
    EXPECT_TRUE(log.Only(Tagged("op_name:PsroiPooling invalid attr key " + c.key)));
  }
}

TEST(PsroiPoolingTest, ConcurrentCallsMatchOneThread) {
  auto op = CreateInitOp("PsroiPooling", Ps(2, 3, 0.5f));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeIota<float>({2, 12, 8, 8}));
    const float s = static_cast<float>(i);
    c.inputs.push_back(MakeTensor<float>({2, 5}, {0, s, 1, 9 + s, 12, 1, 2, s, 15, 15 - s}));
    c.outputs.push_back(MakeFilled({2, 3, 2, 2}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
