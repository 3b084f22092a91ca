// The detection operators in the order a two-stage model runs them:
// BboxDecode -> NMS -> BBoxtoRoi -> RoiDecode, handing rows to one another.
#include <string>
#include <vector>

#include "op_bench/op_bench.h"
#include "support/capture.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using Rows = std::vector<std::vector<float>>;

std::vector<float> Flat(const Rows& rows) {
  std::vector<float> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// Two images of 4 x 4 cells at stride 16, nine anchors (ratios 0.5, 1, 2
// times scales 8, 16, 32), classes 0 (background), 1 and 2. Every score is 0
// but five, so NMS sees four candidates in image 0 and one in image 1:
//   image 0  A  anchor 3 (128 x 128), class 1, cell (1, 1), 0.9: (-40, -40, 88, 88)
//            B  anchor 3, class 2, cell (1, 2), 0.8: (-24, -40, 104, 88), IoU with A 0.78
//            C  anchor 3, class 2, cell (3, 3), 0.7: (-8, -8, 120, 120), IoU with A 0.39
//            D  anchor 1 (368 x 192), class 1, cell (2, 3), dx 0.25, 0.5:
//               centre (48 + 92 + 8, 40): (-36, -56, 332, 136), IoU 0.22 with A and 0.23 with C
//   image 1  E  anchor 4 (256 x 256), class 2, cell (0, 0), 0.95: (-120, -120, 136, 136)
TEST(DetectionChainTest, TwoImagesThroughTheFourOperators) {
  constexpr uint32_t kN = 2, kA = 9, kH = 4, kW = 4, kClasses = 3;
  std::vector<float> scores(kN * kClasses * kA * kH * kW, 0.0f);
  std::vector<float> deltas(kN * 4 * kA * kH * kW, 0.0f);
  // Score of class k, anchor a at cell (h, w) of image n: channel k * A + a.
  auto score = [&](uint32_t n, uint32_t k, uint32_t a, uint32_t h, uint32_t w) -> float& {
    return scores[((n * kClasses * kA + k * kA + a) * kH + h) * kW + w];
  };
  score(0, 1, 3, 1, 1) = 0.9f;
  score(0, 2, 3, 1, 2) = 0.8f;
  score(0, 2, 3, 3, 3) = 0.7f;
  score(0, 1, 1, 2, 3) = 0.5f;
  score(1, 2, 4, 0, 0) = 0.95f;
  // Delta j of anchor a: channel 4 * a + j.
  deltas[((0 * 4 * kA + 4 * 1 + 0) * kH + 2) * kW + 3] = 0.25f;

  auto decode = CreateInitOp("BboxDecode", Attrs()
                                               .Floats("stds", {1, 1, 1, 1})
                                               .Int("classes", kClasses)
                                               .Int("feat_stride", 16)
                                               .Float("min_size", 16.0f)
                                               .Floats("means", {0, 0, 0, 0})
                                               .Int("num_inputs", 2)
                                               .Floats("scales", {8, 16, 32})
                                               .Floats("ratios", {0.5f, 1.0f, 2.0f}));
  auto nms = CreateInitOp(
      "NMS", Attrs().Int("pre_nms_topn", 20).Int("post_nms_topn", 4).Float("nms_thresh", 0.5f));
  auto to_roi = CreateInitOp("BBoxtoRoi", Attrs());
  auto refine = CreateInitOp("RoiDecode", Attrs()
                                              .Floats("stds", {1, 1, 1, 1})
                                              .Floats("means", {0, 0, 0, 0})
                                              .Int("batch_size", 2)
                                              .Int("num_inputs", 4));
  ASSERT_TRUE(decode && nms && to_roi && refine);

  NDArray x = MakeTensor<float>({kN, kClasses * kA, kH, kW}, scores);
  NDArray d = MakeTensor<float>({kN, 4 * kA, kH, kW}, deltas);
  GuardedTensor boxes({kN, kA * kH * kW, 6}, kFloat32);
  ASSERT_EQ(Forward(*decode, {&x, &d}, {boxes.get()}), 0);
  // Image 0, anchor 3, cell (1, 1): row ((0 * 9 + 3) * 4 + 1) * 4 + 1.
  const std::vector<float> all = Values<float>(boxes.tensor());
  EXPECT_EQ(std::vector<float>(all.begin() + 53 * 6, all.begin() + 54 * 6),
            (std::vector<float>{0.9f, 1, -40, -40, 88, 88}));

  // B falls to A (overlap above 0.5); the walk stops at the first zero score.
  GuardedTensor kept({kN, 4, 6}, kFloat32);
  ASSERT_EQ(Forward(*nms, {boxes.get()}, {kept.get()}), 0);
  const std::vector<float> zero(6, 0.0f);
  EXPECT_TRUE(BitsEqual(kept.tensor(), Flat({{0.9f, 1, -40, -40, 88, 88},
                                             {0.7f, 2, -8, -8, 120, 120},
                                             {0.5f, 1, -36, -56, 332, 136},
                                             zero,
                                             {0.95f, 2, -120, -120, 136, 136},
                                             zero,
                                             zero,
                                             zero})));

  GuardedTensor regions({kN * 4, 5}, kFloat32);
  ASSERT_EQ(Forward(*to_roi, {kept.get()}, {regions.get()}), 0);
  const std::vector<float> none0 = {0, 0, 0, 0, 0}, none1 = {1, 0, 0, 0, 0};
  EXPECT_TRUE(BitsEqual(regions.tensor(), Flat({{0, -40, -40, 88, 88},
                                                {0, -8, -8, 120, 120},
                                                {0, -36, -56, 332, 136},
                                                none0,
                                                {1, -120, -120, 136, 136},
                                                none1,
                                                none1,
                                                none1})));

  // Second stage: per-class deltas (K = C = 3), zero but dx 0.5 of region 1,
  // class 2. Image 0 is 100 x 200 at scale 2, image 1 300 x 300 at scale 1.
  // A region (x1, y1, x2, y2) with zero deltas decodes to (x1, y1, x2 + 1,
  // y2 + 1); clipped to [0, W - 1] x [0, H - 1], then divided by the scale.
  NDArray cls = MakeTensor<float>({8, 3}, {0.1f, 0.7f, 0.2f, 0.2f, 0.3f, 0.5f, 0.6f, 0.3f,
                                           0.1f, 1,    0,    0,    0,    0.25f, 0.75f, 1,
                                           0,    0,    1,    0,    0,    1,    0,    0});
  std::vector<float> second(8 * 12, 0.0f);
  second[1 * 12 + 2 * 4 + 0] = 0.5f;  // width 129: centre 56.5 -> 121
  NDArray refine_deltas = MakeTensor<float>({8, 12}, second);
  NDArray images = MakeTensor<float>({2, 3}, {100, 200, 2, 300, 300, 1});
  GuardedTensor out({16, 6}, kFloat32);
  ASSERT_EQ(Forward(*refine, {&cls, &refine_deltas, regions.get(), &images}, {out.get()}), 0);
  EXPECT_TRUE(BitsEqual(out.tensor(), Flat({{0.7f, 0, 0, 0, 44.5f, 44.5f},
                                            {0.2f, 1, 0, 0, 44.5f, 44.5f},
                                            {0.3f, 0, 0, 0, 60.5f, 49.5f},
                                            {0.5f, 1, 28.25f, 0, 92.75f, 49.5f},
                                            {0.3f, 0, 0, 0, 99.5f, 49.5f},
                                            {0.1f, 1, 0, 0, 99.5f, 49.5f},
                                            {0, 0, 0, 0, 0.5f, 0.5f},
                                            {0, 1, 0, 0, 0.5f, 0.5f},
                                            {0.25f, 0, 0, 0, 137, 137},
                                            {0.75f, 1, 0, 0, 137, 137},
                                            {0, 0, 0, 0, 1, 1},
                                            {0, 1, 0, 0, 1, 1},
                                            {0, 0, 0, 0, 1, 1},
                                            {0, 1, 0, 0, 1, 1},
                                            {0, 0, 0, 0, 1, 1},
                                            {0, 1, 0, 0, 1, 1}})));
}

// With the log threshold above LS_ERROR a refusal still returns -1, writes
// nothing and leaves no record.
TEST(DetectionChainTest, RefusalsAboveTheErrorThresholdStayQuiet) {
  struct Case {
    const char* type;
    Attrs attrs;
    std::vector<TShape> inputs;
    TShape output;
  };
  const std::vector<Case> cases = {
      {"BboxDecode",
       Attrs()
           .Floats("stds", {1, 1, 1})
           .Int("classes", 2)
           .Int("feat_stride", 16)
           .Float("min_size", 1)
           .Floats("means", {0, 0, 0, 0})
           .Int("num_inputs", 2)
           .Floats("scales", {8})
           .Floats("ratios", {1}),
       {{1, 2, 1, 1}, {1, 4, 1, 1}},
       {1, 6}},
      {"NMS",
       Attrs().Int("pre_nms_topn", 2).Int("post_nms_topn", 2).Float("nms_thresh", 0.5f),
       {{1, 2, 7}},
       {1, 2, 6}},
      {"BBoxtoRoi", Attrs(), {{1, 2, 5}}, {2, 5}},
      {"RoiDecode",
       Attrs()
           .Floats("stds", {1, 1, 1, 1})
           .Floats("means", {0, 0, 0, 0})
           .Int("batch_size", 2)
           .Int("num_inputs", 3),
       {{3, 2}, {3, 4}, {3, 5}},
       {3, 6}},
      {"RoiPooling", Attrs().Int("pooled_h", 0).Int("pooled_w", 1), {{1, 1, 2, 2}, {1, 5}}, {1}},
      {"PsroiPooling",
       Attrs().Int("group_size", 2).Int("output_dim", 1).Float("spatial_scale", 1),
       {{1, 3, 2, 2}, {1, 5}},
       {1, 1, 2, 2}},
      {"RoiAlign", Attrs().Str("mode", "sum"), {{1, 1, 2, 2}, {1, 4}, {1}}, {1, 1, 1, 1}},
  };
  const auto saved = static_cast<rtc::LoggingSeverity>(rtc::LogMessage::dbg_sev_.load());
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  const std::string err = vrt_testing::CaptureStderr([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.type);
      auto op = CreateInitOp(c.type, c.attrs);
      ASSERT_NE(op, nullptr);
      std::vector<NDArray> inputs;
      for (const TShape& s : c.inputs) inputs.push_back(MakeFilled(s, kFloat32, 0));
      std::vector<NDArray*> in;
      for (NDArray& t : inputs) in.push_back(&t);
      GuardedTensor y(c.output, kFloat32);
      EXPECT_EQ(Forward(*op, in, {y.get()}), -1);
      EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(y->Shape().ProdSize() * 4, 0xA5));
    }
  });
  rtc::LogMessage::LogToDebug(saved);
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
