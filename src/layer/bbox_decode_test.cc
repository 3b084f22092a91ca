// BboxDecode: anchors, best class, box decoding, clipping and size filter,
// refusals, and shared use across threads.
#include "layer/bbox_decode.h"

#include <math.h>

#include <algorithm>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using Anchors = std::vector<std::pair<int32_t, int32_t>>;

// Defaults give a single anchor of 128 by 128 (ratio 1 and scale 8 at stride 16, as the anchor
// test lists), identity stds and means, and two inputs, so one cell decodes to an easily traced
// box; each test overrides only the fields it varies.
struct Config {
  std::vector<float> stds = {1, 1, 1, 1};
  std::vector<float> means = {0, 0, 0, 0};
  int classes = 3;
  int feat_stride = 16;
  float min_size = 16.0f;
  int num_inputs = 2;
  std::vector<float> scales = {8};
  std::vector<float> ratios = {1};
};

// Sets every attribute Init requires, in the order the layer reads them; the missing-attribute
// test shows that dropping one makes Init fail.
Attrs AttrsOf(const Config& c) {
  return Attrs()
      .Floats("stds", c.stds)
      .Int("classes", c.classes)
      .Int("feat_stride", c.feat_stride)
      .Float("min_size", c.min_size)
      .Floats("means", c.means)
      .Int("num_inputs", c.num_inputs)
      .Floats("scales", c.scales)
      .Floats("ratios", c.ratios);
}

// The decoding written out independently: scores class-major, deltas
// anchor-major, one row per (n, a, h, w), all in float32 in the stated order.
std::vector<float> Expected(const Config& c, const Anchors& anchors, uint32_t n_batch, uint32_t cx,
                            uint32_t cd, uint32_t height, uint32_t width,
                            const std::vector<float>& x, const std::vector<float>& d,
                            const std::vector<float>* im) {
  // The anchor count fixes the channel layout: the score channel of class k and anchor a is k * na
  // + a, and the delta channel of part j is 4 * a + j. Both are offset within the batch by the
  // full channel counts cx and cd, which may exceed what is read.
  const uint32_t na = static_cast<uint32_t>(anchors.size());
  const float s = static_cast<float>(c.feat_stride);
  std::vector<float> out;
  for (uint32_t n = 0; n < n_batch; ++n) {
    for (uint32_t a = 0; a < na; ++a) {
      for (uint32_t h = 0; h < height; ++h) {
        for (uint32_t w = 0; w < width; ++w) {
          // The best score starts at 0 with class 0, so a row whose foreground scores are all at
          // or below 0 reports score 0 and class 0.
          float score = 0.0f;
          int cls = 0;
          // Class 0 is skipped; with one class the loop never runs.
          for (int k = 1; k < c.classes; ++k) {
            const float v = x[((n * cx + k * na + a) * height + h) * width + w];
            // The comparison is strict, so a tie keeps the lower class, and a NaN never replaces
            // the current best because every comparison with NaN is false.
            if (v > score) score = v, cls = k;
          }
          float dj[4];
          for (uint32_t j = 0; j < 4; ++j)
            dj[j] = d[((n * cd + 4 * a + j) * height + h) * width + w];
          const float aw = static_cast<float>(anchors[a].first);
          const float ah = static_cast<float>(anchors[a].second);
          // The cell's centre plus the anchor-scaled shift; for cell (0, 0), stride 16 and zero
          // deltas, the centre is (8, 8).
          const float ctr_x = static_cast<float>(w) * s + aw * dj[0] + s * 0.5f;
          const float ctr_y = static_cast<float>(h) * s + ah * dj[1] + s * 0.5f;
          // Width and height are multiplied by the exponent of the size deltas: a zero delta keeps
          // the anchor's 128, and log(10 / 128) makes it 10.
          const float pw = aw * expf(dj[2]);
          const float ph = ah * expf(dj[3]);
          // Stds scale and means shift the corners after decoding, each coordinate with its own
          // pair; with the defaults, 8 - 64 = -56 and 8 + 64 = 72.
          float b[4] = {c.means[0] + c.stds[0] * (ctr_x - pw * 0.5f),
                        c.means[1] + c.stds[1] * (ctr_y - ph * 0.5f),
                        c.means[2] + c.stds[2] * (ctr_x + pw * 0.5f),
                        c.means[3] + c.stds[3] * (ctr_y + ph * 0.5f)};
          bool drop = false;
          if (im != nullptr) {
            const float* row = im->data() + n * 3;
            for (int j = 0; j < 4; ++j) {
              // Image rows are (height, width, scale): x corners (even j) are clamped to [0, width
              // - 1] and y corners to [0, height - 1], so a box wholly left of the image collapses
              // to x1 = x2 = 0.
              const float hi = (j % 2 == 0 ? row[1] : row[0]) - 1.0f;
              b[j] = std::max(std::min(b[j], hi), 0.0f);
            }
            // The size limit grows with the image row's scale, and each extent counts inclusive
            // pixels, so a collapsed box has size 1 and survives only when scale * min_size <= 1.
            const float t = row[2] * c.min_size;
            drop = t > (b[3] - b[1]) + 1.0f || t > (b[2] - b[0]) + 1.0f;
          }
          const std::vector<float> r = {score, static_cast<float>(cls), b[0], b[1], b[2], b[3]};
          // A dropped box writes six zeros, score and class included, so its row keeps its place
          // and the row count never changes.
          for (float v : r) out.push_back(drop ? 0.0f : v);
        }
      }
    }
  }
  return out;
}

// Deterministic values of mixed sign in [-scale, scale], so both positive and non-positive scores
// and deltas occur; distinct offsets keep scores and deltas from repeating each other.
std::vector<float> Pattern(size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * 1.7f + offset) * scale;
  return v;
}

TEST(BboxDecodeTest, AnchorsAreRatioMajorAndRounded) {
  const Anchors want = {{184, 96},  {368, 192}, {736, 384}, {128, 128}, {256, 256},
                        {512, 512}, {88, 176},  {176, 352}, {352, 704}};
  // The expected list holds three scales for ratio 0.5, then ratio 1, then ratio 2; within one
  // ratio, each scale doubles both extents.
  EXPECT_EQ(BuildAnchors(16, {0.5f, 1.0f, 2.0f}, {8, 16, 32}), want);
  Config c;
  c.ratios = {0.5f, 1.0f, 2.0f};
  c.scales = {8, 16, 32};
  auto op = CreateInitOp("BboxDecode", AttrsOf(c));
  ASSERT_NE(op, nullptr);
  // The anchors that Init builds match the free function for the same stride, ratios and scales.
  EXPECT_EQ(static_cast<BboxDecode&>(*op).anchors(), want);
  EXPECT_EQ(op->GetType(), "BboxDecode");
  // The default num_inputs of 2 reports two inputs.
  EXPECT_EQ(op->GetInputCount(), 2);
  // A ratio of 0 or below builds saturated or zero anchors, not a fault.
  const Anchors odd = BuildAnchors(16, {0.0f, -1.0f}, {8});
  // Only the count is checked: one anchor per (ratio, scale) pair, whatever the ratio's value.
  EXPECT_EQ(odd.size(), 2u);
}

TEST(BboxDecodeTest, DecodesEveryRowLikeTheFormula) {
  struct Case {
    const char* name;
    int classes;
    int num_inputs;
    std::vector<float> ratios, scales;
    uint32_t n, extra_cx, extra_cd, h, w;
  };
  // extra_cx and extra_cd add channels that are never read, which proves that indexing uses the
  // tensors' channel counts; "background only" has one class, so every row scores 0 with class 0.
  const std::vector<Case> cases = {
      {"two anchors, no image", 3, 2, {1.0f}, {1, 2}, 2, 0, 0, 2, 3},
      {"wider channel maps", 4, 2, {0.5f, 2.0f}, {2}, 1, 3, 2, 3, 2},
      {"clipped to images", 3, 3, {1.0f, 2.0f}, {4}, 2, 1, 0, 3, 4},
      {"background only", 1, 3, {1.0f}, {2}, 1, 0, 0, 2, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.classes = k.classes;
    c.num_inputs = k.num_inputs;
    c.ratios = k.ratios;
    c.scales = k.scales;
    // Unequal stds and means per coordinate catch any swap of x and y terms.
    c.stds = {0.9f, 1.1f, 1.2f, 0.8f};
    c.means = {0.5f, -0.25f, 1.0f, 2.0f};
    // With min_size 2 and image scale 0.5 + n, the size limit is 1 for batch 0 and 3 for batch 1,
    // so the filter acts differently per batch.
    c.min_size = 2.0f;
    const Anchors anchors = BuildAnchors(c.feat_stride, c.ratios, c.scales);
    const uint32_t na = static_cast<uint32_t>(anchors.size());
    // Scores need classes * anchors channels (one anchor's worth per anchor even with one class)
    // and deltas need four per anchor; three classes and two anchors need 6 and 8.
    const uint32_t cx = std::max(k.classes, 1) * na + k.extra_cx, cd = 4 * na + k.extra_cd;
    const std::vector<float> x = Pattern(k.n * cx * k.h * k.w, 2.0f, 0.3f);
    const std::vector<float> d = Pattern(k.n * cd * k.h * k.w, 0.7f, 1.1f);
    std::vector<float> im;
    // Each batch gets its own image row with another height and scale, so reading the row of the
    // wrong batch changes the result.
    for (uint32_t n = 0; n < k.n; ++n) im.insert(im.end(), {40.0f + 7 * n, 50.0f, 0.5f + n});
    auto op = CreateInitOp("BboxDecode", AttrsOf(c));
    ASSERT_NE(op, nullptr);
    NDArray xt = MakeTensor<float>({k.n, cx, k.h, k.w}, x);
    NDArray dt = MakeTensor<float>({k.n, cd, k.h, k.w}, d);
    NDArray it = MakeTensor<float>({k.n, 3}, im);
    // One output row per (batch, anchor, cell): 2 * 2 * 2 * 3 = 24 rows in the first case.
    GuardedTensor out({k.n * na * k.h * k.w, 6}, kFloat32);
    std::vector<NDArray*> in = {&xt, &dt};
    if (k.num_inputs == 3) in.push_back(&it);
    ASSERT_EQ(Forward(*op, in, {out.get()}), 0);
    // The comparison is bit for bit, so the layer must perform the same float32 operations in the
    // same order as Expected.
    EXPECT_TRUE(BitsEqual(out.tensor(), Expected(c, anchors, k.n, cx, cd, k.h, k.w, x, d,
                                                 k.num_inputs == 3 ? &im : nullptr)));
  }
}

// One cell, one anchor (128, 128) of stride 16: the row for given scores.
std::vector<float> OneRow(const Config& c, const std::vector<float>& scores,
                          const std::vector<float>& deltas, const std::vector<float>* im) {
  // A new layer is built on each call; with a single anchor, score channel k is class k.
  auto op = CreateInitOp("BboxDecode", AttrsOf(c));
  const uint32_t cx = static_cast<uint32_t>(scores.size());
  NDArray x = MakeTensor<float>({1, cx, 1, 1}, scores);
  NDArray d = MakeTensor<float>({1, 4, 1, 1}, deltas);
  // Without an image no third tensor is passed, so clipping and the size filter are skipped.
  NDArray it = im != nullptr ? MakeTensor<float>({1, 3}, *im) : NDArray();
  NDArray out = MakeFilled({1, 6}, kFloat32);
  std::vector<NDArray*> in = {&x, &d};
  if (im != nullptr) in.push_back(&it);
  EXPECT_EQ(Forward(*op, in, {&out}), 0);
  return Values<float>(out);
}

TEST(BboxDecodeTest, BestClassAndPlainBox) {
  struct Case {
    const char* name;
    int classes;
    std::vector<float> scores;
    float want_score, want_class;
  };
  const std::vector<Case> cases = {
      {"all at or below 0", 3, {9.0f, 0.0f, -1.0f}, 0.0f, 0.0f},
      {"equal best keeps the lower class", 4, {9.0f, 0.5f, 0.75f, 0.75f}, 0.75f, 2.0f},
      {"background is never scored", 2, {9.0f, 0.25f}, 0.25f, 1.0f},
      {"one class", 1, {9.0f}, 0.0f, 0.0f},
      {"NaN is never best", 3, {0.0f, NAN, 0.5f}, 0.5f, 2.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.classes = k.classes;
    c.scales = {8};
    // Zero deltas in every case, so only the score and the class vary.
    const std::vector<float> row = OneRow(c, k.scores, {0, 0, 0, 0}, nullptr);
    // Zero deltas: the anchor centred on (s / 2, s / 2).
    EXPECT_EQ(row, (std::vector<float>{k.want_score, k.want_class, -56, -56, 72, 72}));
  }
}

TEST(BboxDecodeTest, ClipsToTheImageAndDropsSmallBoxes) {
  struct Case {
    const char* name;
    std::vector<float> deltas;
    float min_size;
    std::vector<float> want;
  };
  // Anchor 128 x 128 centred on (8, 8), image 600 x 800 at scale 1.
  const float narrow = logf(10.0f / 128.0f);  // width 10 after decoding
  // "width 10" decodes an x centre of 0 + 128 + 8 = 136, giving x1 131 and x2 141; 10 + 1 = 11 is
  // below 16, so the box is dropped. dx = -2 puts the centre at -248 with both x corners below 0,
  // so they clip to 0 and the size is 1, kept only at min_size 1; dy = 1 gives y from 72 to 200.
  const std::vector<Case> cases = {
      {"clipped to the top left", {0, 0, 0, 0}, 16.0f, {0.5f, 1, 0, 0, 72, 72}},
      {"width 10 is dropped", {1.0f, 1.0f, narrow, 0}, 16.0f, {0, 0, 0, 0, 0, 0}},
      {"left of the image counts as width 1", {-2.0f, 1.0f, 0, 0}, 1.0f, {0.5f, 1, 0, 72, 0, 200}},
      {"left of the image is dropped at 16", {-2.0f, 1.0f, 0, 0}, 16.0f, {0, 0, 0, 0, 0, 0}},
      {"clipped to the bottom right", {10.0f, 10.0f, 0, 0}, 1.0f, {0.5f, 1, 799, 599, 799, 599}},
  };
  // Height 600, width 800, scale 1. Deltas of 10 centre the box at 1288 on both axes, so x corners
  // clamp to 799, y corners to 599, and each size is 1.
  const std::vector<float> im = {600.0f, 800.0f, 1.0f};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.classes = 2;
    c.num_inputs = 3;
    c.min_size = k.min_size;
    c.scales = {8};
    EXPECT_EQ(OneRow(c, {0.0f, 0.5f}, k.deltas, &im), k.want);
  }
}

TEST(BboxDecodeTest, RefusesShortOrMismatchedTensors) {
  struct Case {
    const char* name;
    TShape x, d, im, out;
    std::vector<float> stds;
    std::string message;
  };
  // Two anchors, three classes: Cx >= 6, Cd >= 8.
  const std::vector<float> four = {1, 1, 1, 1};
  // Scales 8 and 16 give two anchors; with two batches of 2 x 2 cells, 16 output rows of 6 are
  // needed. The last case has a zero extent and so no elements, while the product of its other
  // three extents would overflow 64 bits.
  const std::vector<Case> cases = {
      {"image rows for another batch",
       {2, 6, 2, 2},
       {2, 8, 2, 2},
       {3, 3},
       {16, 6},
       four,
       "im_shape[0] != x_shape[0]"},
      {"image rows of four", {2, 6, 2, 2}, {2, 8, 2, 2}, {2, 4}, {16, 6}, four, "im_shape[1] != 3"},
      {"image rows 1-D", {2, 6, 2, 2}, {2, 8, 2, 2}, {6}, {16, 6}, four, "input shape error!"},
      {"scores 3-D", {2, 6, 4}, {2, 8, 2, 2}, {2, 3}, {16, 6}, four, "input shape error!"},
      {"three stds",
       {2, 6, 2, 2},
       {2, 8, 2, 2},
       {2, 3},
       {16, 6},
       {1, 1, 1},
       "stds and means need at least 4 values"},
      {"one score channel short",
       {2, 5, 2, 2},
       {2, 8, 2, 2},
       {2, 3},
       {16, 6},
       four,
       "input shape error!"},
      {"one delta channel short",
       {2, 6, 2, 2},
       {2, 7, 2, 2},
       {2, 3},
       {16, 6},
       four,
       "input shape error!"},
      {"deltas of fewer batches",
       {2, 6, 2, 2},
       {1, 8, 2, 2},
       {2, 3},
       {16, 6},
       four,
       "input shape error!"},
      {"deltas of another width",
       {2, 6, 2, 2},
       {2, 8, 2, 3},
       {2, 3},
       {16, 6},
       four,
       "input shape error!"},
      {"output one row short",
       {2, 6, 2, 2},
       {2, 8, 2, 2},
       {2, 3},
       {15, 6},
       four,
       "output shape error!"},
      {"output of no elements whose other extents overflow 64 bits",
       {2, 6, 2, 2},
       {2, 8, 2, 2},
       {2, 3},
       {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0},
       four,
       "output shape error!"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.num_inputs = 3;
    c.scales = {8, 16};
    c.stds = k.stds;
    // Init accepts every case, including three stds, so each refusal comes from Forward.
    auto op = CreateInitOp("BboxDecode", AttrsOf(c));
    ASSERT_NE(op, nullptr);
    NDArray x = MakeFilled(k.x, kFloat32, 0);
    NDArray d = MakeFilled(k.d, kFloat32, 0);
    NDArray im = MakeFilled(k.im, kFloat32, 0);
    // The output is filled with a known byte, so any write made before the refusal would show.
    GuardedTensor out(k.out, kFloat32, 0x5A);
    const std::vector<uint8_t> before = Bytes(out.tensor());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &d, &im}, {out.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("BboxDecode", k.message)));
    // A refused call leaves the output byte for byte as it was.
    EXPECT_TRUE(BytesEqual(out.tensor(), before));
  }
}

TEST(BboxDecodeTest, RefusesOtherElementTypesAndEmptyWork) {
  Config c;
  auto op = CreateInitOp("BboxDecode", AttrsOf(c));
  // float64 scores are refused; the message is not checked.
  NDArray x = MakeFilled({1, 3, 1, 1}, kFloat64);
  NDArray d = MakeFilled({1, 4, 1, 1}, kFloat32);
  NDArray out = MakeFilled({1, 6}, kFloat32, 0x5A);
  const std::vector<uint8_t> before = Bytes(out);
  EXPECT_EQ(Forward(*op, {&x, &d}, {&out}), -1);
  EXPECT_TRUE(BytesEqual(out, before));
  // No batch: nothing to check or write.
  NDArray x0 = MakeFilled({0, 3, 1, 1}, kFloat32);
  NDArray d0 = MakeFilled({0, 4, 1, 1}, kFloat32);
  LogRecorder log;
  // Zero batches succeed, log nothing and leave the output untouched.
  EXPECT_EQ(Forward(*op, {&x0, &d0}, {&out}), 0);
  EXPECT_TRUE(log.Empty());
}

TEST(BboxDecodeTest, NoAnchorWritesNoRow) {
  struct Case {
    const char* name;
    std::vector<float> scales, ratios;
    TShape out;
    bool refused;
  };
  // Empty scales or ratios leave no anchor. Init still succeeds, and Forward refuses only when the
  // output has elements to fill.
  const std::vector<Case> cases = {
      {"no scale, room for rows", {}, {1.0f}, {2, 6}, true},
      {"no ratio, room for rows", {8.0f}, {}, {1, 6}, true},
      {"no scale, output without elements", {}, {1.0f}, {0, 6}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.num_inputs = 3;
    c.scales = k.scales;
    c.ratios = k.ratios;
    auto op = CreateInitOp("BboxDecode", AttrsOf(c));
    ASSERT_NE(op, nullptr);
    NDArray x = MakeFilled({1, 3, 1, 2}, kFloat32, 0);
    NDArray d = MakeFilled({1, 4, 1, 2}, kFloat32, 0);
    NDArray im = MakeTensor<float>({1, 3}, {600, 800, 1});
    GuardedTensor out(k.out, kFloat32, 0x5A);
    const std::vector<uint8_t> before = Bytes(out.tensor());
    LogRecorder log;
    if (k.refused) {
      EXPECT_EQ(Forward(*op, {&x, &d, &im}, {out.get()}), -1);
      EXPECT_TRUE(
          log.Only(OpError("BboxDecode", "no anchor: scales and ratios should not be empty")));
    } else {
      EXPECT_EQ(Forward(*op, {&x, &d, &im}, {out.get()}), 0);
      EXPECT_TRUE(log.Empty());
    }
    EXPECT_TRUE(BytesEqual(out.tensor(), before));
  }
}

TEST(BboxDecodeTest, InitStopsAtTheFirstMissingAttribute) {
  Config c;
  Attrs attrs = AttrsOf(c);
  AttributeMap map = attrs.Map();
  // scales is read before ratios, so Init fails before the anchors are built and they stay empty.
  map.erase("scales");
  auto op = CreateOp("BboxDecode");
  LogRecorder log;
  EXPECT_EQ(op->Init(map), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:BboxDecode invalid attr key scales")));
  EXPECT_TRUE(static_cast<BboxDecode&>(*op).anchors().empty());
  // An "num_inputs" of another value than 3 means two inputs.
  c.num_inputs = 5;
  auto two = CreateInitOp("BboxDecode", AttrsOf(c));
  NDArray x = MakeTensor<float>({1, 3, 1, 1}, {0, 1, 2});
  NDArray d = MakeTensor<float>({1, 4, 1, 1}, {0, 0, 0, 0});
  NDArray out = MakeFilled({1, 6}, kFloat32);
  EXPECT_EQ(Forward(*two, {&x, &d}, {&out}), 0);
  // Scores 1 and 2 for classes 1 and 2 make class 2 win with score 2, and the zero deltas give the
  // plain anchor box.
  EXPECT_EQ(Values<float>(out), (std::vector<float>{2, 2, -56, -56, 72, 72}));
}

TEST(BboxDecodeTest, SharedByThreads) {
  Config c;
  c.num_inputs = 3;
  // Two anchors on a 3 x 3 map: 6 score channels (54 values), 8 delta channels (72 values) and 2 *
  // 9 = 18 output rows.
  c.scales = {4, 8};
  c.min_size = 1.0f;
  auto op = CreateInitOp("BboxDecode", AttrsOf(c));
  // Each thread index shifts both patterns and the image height, so concurrent calls run distinct
  // inputs through the one layer.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    ForwardCase fc;
    fc.inputs = {MakeTensor<float>({1, 6, 3, 3}, Pattern(54, 1.0f, 0.1f * i)),
                 MakeTensor<float>({1, 8, 3, 3}, Pattern(72, 0.5f, 0.2f * i)),
                 MakeTensor<float>({1, 3}, {30.0f + i, 40.0f, 1.0f})};
    fc.outputs = {MakeFilled({18, 6}, kFloat32)};
    return fc;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
