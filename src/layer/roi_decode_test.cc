// RoiDecode: delta groups per class, clipping and scaling, refusals.
#include "layer/roi_decode.h"

#include <math.h>

#include <algorithm>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Per-coordinate multipliers in the order x1, y1, x2, y2, applied after decoding. Decoded reads
// them directly, so its expected boxes only hold for ops built with DecodeAttrs.
const std::vector<float> kStds = {0.5f, 1.5f, 1.25f, 0.75f};
// Per-coordinate offsets added after the multiply: box[j] = kMeans[j] + kStds[j] * corner[j].
const std::vector<float> kMeans = {1.0f, -2.0f, 0.5f, 3.0f};

// num_inputs 4 makes the op take image rows as a fourth input; 3 leaves them out.
Attrs DecodeAttrs(int batch_size, int num_inputs) {
  return Attrs()
      .Floats("stds", kStds)
      .Floats("means", kMeans)
      .Int("batch_size", batch_size)
      .Int("num_inputs", num_inputs);
}

// Unit multipliers, no offsets.
Attrs PlainAttrs(int batch_size, int num_inputs) {
  // Replaces the lists set by DecodeAttrs, so boxes come out as the plain decoded corners; zero
  // deltas on region (0, 0, 0, 9, 19) give (0, 0, 10, 20).
  return DecodeAttrs(batch_size, num_inputs)
      .Floats("stds", {1, 1, 1, 1})
      .Floats("means", {0, 0, 0, 0});
}

// The box of one region and one delta group, written out from the rule.
std::vector<float> Decoded(const float* roi, const float* d, const float* image) {
  // roi is a region row (batch index, x1, y1, x2, y2); width and height count both end cells, so
  // x1 = 2 and x2 = 30 give w = 29.
  const float w = roi[3] - roi[1] + 1.0f, h = roi[4] - roi[2] + 1.0f;
  // The center moves by d[0] and d[1] times the region's size; with d[0] = 0 and the region above,
  // cx = 2 + 14.5 = 16.5.
  const float cx = (roi[1] + w * 0.5f) + w * d[0], cy = (roi[2] + h * 0.5f) + h * d[1];
  // d[2] and d[3] scale the size exponentially, so zero deltas keep w and h.
  const float pw = w * expf(d[2]), ph = h * expf(d[3]);
  // The mean and std transform is applied to the corners before any clipping, so the clip bounds
  // act on the transformed values.
  std::vector<float> b = {
      kMeans[0] + kStds[0] * (cx - pw * 0.5f), kMeans[1] + kStds[1] * (cy - ph * 0.5f),
      kMeans[2] + kStds[2] * (cx + pw * 0.5f), kMeans[3] + kStds[3] * (cy + ph * 0.5f)};
  // image is the (height, width, scale) row for the region's batch, or null when the op has no
  // image-row input and nothing is clipped.
  if (image != nullptr) {
    for (int j = 0; j < 4; ++j) {
      // Even j are x coordinates and clip to width - 1 (image[1]); odd j are y coordinates and
      // clip to height - 1 (image[0]). With the row [60, 80, 2], x2 = 100 becomes 79 and then
      // 39.5.
      const float hi = (j % 2 == 0 ? image[1] : image[0]) - 1.0f;
      b[j] = std::max(std::min(b[j], hi), 0.0f) / image[2];
    }
  }
  return b;
}

// The delta group a class reads depends only on how many groups of four deltas each region row
// holds (k), compared with the class count of three.
TEST(RoiDecodeTest, DeltaGroupPerClassCount) {
  struct Case {
    const char* name;
    uint32_t k;
    // Entries are for classes 1 and 2 in that order; class 0 gets no output row.
    std::vector<int> group_of_class;  // -1: zero box
  };
  // k equal to the class count gives each class its own group, and k = 1 is shared by all. k = 2
  // gives both foreground classes group 1. Any other k (here 4) gives zero boxes, while scores and
  // class fields are still written.
  const std::vector<Case> cases = {
      {"per-class groups", 3, {1, 2}},
      {"one shared group", 1, {0, 0}},
      {"shared group after the background", 2, {1, 1}},
      {"other group counts give zero boxes", 4, {-1, -1}},
  };
  // Two regions of batches 0 and 1 (B = 2), three classes; image rows.
  const std::vector<float> rois = {0, 2, 3, 30, 40, 1, 5, 6, 50, 25};
  // Scores are indexed [region, class]; column 0 is the background and never appears in the
  // output.
  const std::vector<float> scores = {0.1f, 0.7f, 0.2f, 0.3f, 0.4f, 0.3f};
  // One (height, width, scale) row per batch; a region picks its row by its batch index, which
  // equals the region index here.
  const std::vector<float> im = {35, 45, 2, 100, 100, 0.5f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A repeating ramp from -0.1 to 0.2, so neighbouring groups and coordinates get different
    // small deltas.
    std::vector<float> deltas(2 * 4 * c.k);
    for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = 0.05f * static_cast<float>(i % 7) - 0.1f;
    for (bool with_image : {false, true}) {
      SCOPED_TRACE(with_image ? "image rows" : "batch_size");
      // Only num_inputs switches the image-row input on; batch_size stays 2 in both runs.
      auto op = CreateInitOp("RoiDecode", DecodeAttrs(2, with_image ? 4 : 3));
      ASSERT_NE(op, nullptr);
      NDArray s = MakeTensor<float>({2, 3}, scores);
      NDArray d = MakeTensor<float>({2, 4 * c.k}, deltas);
      NDArray r = MakeTensor<float>({2, 5}, rois);
      NDArray i = MakeTensor<float>({2, 3}, im);
      // Four rows, one for each of two regions times two foreground classes; each row is the
      // score, the class field, then the four box values.
      GuardedTensor out({4, 6}, kFloat32);
      std::vector<NDArray*> in = {&s, &d, &r};
      if (with_image) in.push_back(&i);
      ASSERT_EQ(Forward(*op, in, {out.get()}), 0);
      std::vector<float> want;
      for (int roi = 0; roi < 2; ++roi) {
        // j runs over the foreground classes only; the class field written for it is j - 1.
        for (int j = 1; j < 3; ++j) {
          const int g = c.group_of_class[j - 1];
          std::vector<float> box(4, 0.0f);
          if (g >= 0) {
            // Delta group g of a region starts at column g * 4 of its row, which is element (roi *
            // k + g) * 4 of the flat array.
            box = Decoded(&rois[roi * 5], &deltas[(roi * c.k + g) * 4],
                          with_image ? &im[roi * 3] : nullptr);
          }
          want.insert(want.end(), {scores[roi * 3 + j], static_cast<float>(j - 1)});
          want.insert(want.end(), box.begin(), box.end());
        }
      }
      // The comparison is bitwise, so the op must produce exactly the float results Decoded
      // computes, not merely close ones.
      EXPECT_TRUE(BitsEqual(out.tensor(), want));
    }
  }
}

// With image rows, a region is clipped and scaled only when its truncated batch index names an
// existing row; an index at or past the row count leaves the box as decoded.
TEST(RoiDecodeTest, PlainBoxClippingAndBatchesWithoutImageRows) {
  struct Case {
    const char* name;
    std::vector<float> roi;
    std::vector<float> want;
  };
  // Image rows [60, 80, 2] for batch 0 only (B = 1).
  const std::vector<Case> cases = {
      {"clipped and scaled", {0, 0, 0, 99, 9}, {0, 0, 39.5f, 5}},
      {"batch index B is left alone", {1, 0, 0, 99, 9}, {0, 0, 100, 10}},
      {"batch index 7 of B = 1 is left alone", {7, 0, 0, 99, 9}, {0, 0, 100, 10}},
      {"batch index -0.5 truncates to batch 0", {-0.5f, 0, 0, 99, 9}, {0, 0, 39.5f, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A batch_size of 7 with a single region still decodes here, with the image-row input present.
    auto op = CreateInitOp("RoiDecode", PlainAttrs(7, 4));
    NDArray s = MakeTensor<float>({1, 2}, {0.0f, 0.5f});
    NDArray d = MakeTensor<float>({1, 4}, {0, 0, 0, 0});
    NDArray r = MakeTensor<float>({1, 5}, c.roi);
    // A single image row (height 60, width 80, scale 2), so only batch 0 has one.
    NDArray i = MakeTensor<float>({1, 3}, {60, 80, 2});
    NDArray out = MakeFilled({1, 6}, kFloat32);
    ASSERT_EQ(Forward(*op, {&s, &d, &r, &i}, {&out}), 0);
    // The output row starts with class 1's score 0.5 and class field 0; class 0's score 0.0 is
    // dropped.
    std::vector<float> want = {0.5f, 0.0f};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(Values<float>(out), want);
  }
  // Without image rows the region (0, 0, 0, 9, 19) decodes to its own box + 1.
  auto op = CreateInitOp("RoiDecode", PlainAttrs(1, 3));
  NDArray s = MakeTensor<float>({1, 2}, {0.0f, 0.25f});
  NDArray d = MakeTensor<float>({1, 4}, {0, 0, 0, 0});
  NDArray r = MakeTensor<float>({1, 5}, {0, 0, 0, 9, 19});
  NDArray out = MakeFilled({1, 6}, kFloat32);
  ASSERT_EQ(Forward(*op, {&s, &d, &r}, {&out}), 0);
  // Width 10 and height 20 come from x2 - x1 + 1 and y2 - y1 + 1; with zero deltas the box runs
  // from x1 to x1 + w.
  EXPECT_EQ(Values<float>(out), (std::vector<float>{0.25f, 0, 0, 0, 10, 20}));
}

// A negative batch index is refused only when image rows are given. A negative index in any region
// refuses the whole call before anything is written.
TEST(RoiDecodeTest, NegativeBatchIndexWithImageRows) {
  struct Case {
    const char* name;
    int num_inputs;
    std::vector<float> rois;  // two regions
    bool refused;
  };
  const std::vector<Case> cases = {
      {"first region of batch -1", 4, {-1, 0, 0, 9, 9, 0, 0, 0, 9, 9}, true},
      {"second region of batch -7", 4, {0, 0, 0, 9, 9, -7, 0, 0, 9, 9}, true},
      {"batch index -inf", 4, {0, 0, 0, 9, 9, -INFINITY, 0, 0, 9, 9}, true},
      {"without image rows the index is not used", 3, {-1, 0, 0, 9, 9, 0, 0, 0, 9, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = CreateInitOp("RoiDecode", PlainAttrs(1, c.num_inputs));
    NDArray s = MakeTensor<float>({2, 2}, {0.0f, 0.5f, 0.0f, 0.25f});
    NDArray d = MakeFilled({2, 4}, kFloat32, 0);
    NDArray r = MakeTensor<float>({2, 5}, c.rois);
    NDArray i = MakeTensor<float>({1, 3}, {60, 80, 2});
    // Filled with 0x5A so that an untouched output can be told apart; the snapshot in before is
    // compared after a refusal.
    GuardedTensor out({2, 6}, kFloat32, 0x5A);
    const std::vector<uint8_t> before = Bytes(out.tensor());
    std::vector<NDArray*> in = {&s, &d, &r};
    if (c.num_inputs == 4) in.push_back(&i);
    LogRecorder log;
    if (c.refused) {
      EXPECT_EQ(Forward(*op, in, {out.get()}), -1);
      EXPECT_TRUE(log.Only(OpError("RoiDecode", "roi batch index should not be negative")));
      EXPECT_TRUE(BytesEqual(out.tensor(), before));
    } else {
      EXPECT_EQ(Forward(*op, in, {out.get()}), 0);
      // Each region (0, 0, 9, 9) with zero deltas decodes to (0, 0, 10, 10); the rows carry class
      // 1's scores 0.5 and 0.25.
      EXPECT_EQ(Values<float>(out.tensor()),
                (std::vector<float>{0.5f, 0, 0, 0, 10, 10, 0.25f, 0, 0, 0, 10, 10}));
    }
  }
}

// Each refusal logs exactly one error and returns -1, and no case writes the output.
TEST(RoiDecodeTest, ForwardRefusals) {
  struct Case {
    const char* name;
    int batch_size;
    TShape scores, deltas, rois, out;
    std::string message;  // empty: returns 0 without writing
  };
  // A zero batch_size with regions is refused with the same modulo message, while zero regions
  // with zero batch_size return 0 and log nothing. Deltas have 12 columns (four per class) and
  // outputs two rows per region.
  const std::vector<Case> cases = {
      {"5 regions in 2 batches",
       2,
       {5, 3},
       {5, 12},
       {5, 5},
       {10, 6},
       "num_rois % batch_size not equal to 0"},
      {"3 regions in 0 batches",
       0,
       {3, 3},
       {3, 12},
       {3, 5},
       {6, 6},
       "num_rois % batch_size not equal to 0"},
      {"no region in 0 batches", 0, {0, 3}, {0, 12}, {0, 5}, {6, 6}, ""},
      {"deltas one row short", 1, {3, 3}, {2, 12}, {3, 5}, {6, 6}, "input shape error!"},
      {"regions one value short", 1, {3, 3}, {3, 12}, {14}, {6, 6}, "input shape error!"},
      {"scores 1-D", 1, {9}, {3, 12}, {3, 5}, {6, 6}, "input shape error!"},
      {"output one row short", 1, {3, 3}, {3, 12}, {3, 5}, {5, 6}, "output shape error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = CreateInitOp("RoiDecode", DecodeAttrs(c.batch_size, 3));
    NDArray s = MakeFilled(c.scores, kFloat32, 0);
    NDArray d = MakeFilled(c.deltas, kFloat32, 0);
    NDArray r = MakeFilled(c.rois, kFloat32, 0);
    GuardedTensor out(c.out, kFloat32, 0x5A);
    const std::vector<uint8_t> before = Bytes(out.tensor());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&s, &d, &r}, {out.get()}), c.message.empty() ? 0 : -1);
    if (c.message.empty()) {
      EXPECT_TRUE(log.Empty());
    } else {
      EXPECT_TRUE(log.Only(OpError("RoiDecode", c.message)));
    }
    // Even the accepted empty case leaves the output bytes unchanged, since it has no rows to
    // write.
    EXPECT_TRUE(BytesEqual(out.tensor(), before));
  }
}

// A wrong-type or missing "stds" is reported as a failed attribute read, and the length error is
// still logged after it, in that order.
TEST(RoiDecodeTest, InitChecksTheFourValueLists) {
  struct Case {
    const char* name;
    Attrs attrs;
    std::vector<Record> records;
  };
  const std::vector<Case> cases = {
      {"three stds",
       DecodeAttrs(1, 3).Floats("stds", {1, 1, 1}),
       {OpError("RoiDecode", "stds dim not equal to 4")}},
      {"five means",
       DecodeAttrs(1, 3).Floats("means", {1, 1, 1, 1, 1}),
       {OpError("RoiDecode", "means dim not equal to 4")}},
      {"stds of another type",
       DecodeAttrs(1, 3).Int("stds", 4),
       {Tagged("op_name:RoiDecode invalid attr DType"),
        OpError("RoiDecode", "stds dim not equal to 4")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = CreateOp("RoiDecode");
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs), -1);
    EXPECT_TRUE(log.InOrder(c.records));
  }
  // Removing the key, rather than giving a wrong value, yields the "invalid attr key" record
  // before the length error.
  AttributeMap missing = DecodeAttrs(1, 3).Map();
  missing.erase("stds");
  auto op = CreateOp("RoiDecode");
  LogRecorder log;
  EXPECT_EQ(op->Init(missing), -1);
  EXPECT_TRUE(log.InOrder({Tagged("op_name:RoiDecode invalid attr key stds"),
                           OpError("RoiDecode", "stds dim not equal to 4")}));
  // GetInputCount follows num_inputs: 4 here, where the image-row input is expected.
  auto four = CreateInitOp("RoiDecode", DecodeAttrs(1, 4));
  EXPECT_EQ(four->GetInputCount(), 4);
  EXPECT_EQ(four->GetType(), "RoiDecode");
}

// One initialized op is run from several threads, each building its own inputs from its thread
// index t.
TEST(RoiDecodeTest, SharedByThreads) {
  auto op = CreateInitOp("RoiDecode", DecodeAttrs(2, 4));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    ForwardCase fc;
    std::vector<float> deltas(4 * 12);
    // Scores and deltas depend on t, so each thread's output differs.
    for (size_t i = 0; i < deltas.size(); ++i) deltas[i] = 0.03f * static_cast<float>((i + t) % 9);
    // Four regions in batches 0 and 1 with three classes (12 delta columns) and two image rows;
    // the output has 8 rows, 4 regions times 2 foreground classes.
    fc.inputs = {MakeTensor<float>({4, 3}, std::vector<float>(12, 0.5f + t)),
                 MakeTensor<float>({4, 12}, deltas),
                 MakeTensor<float>(
                     {4, 5}, {0, 1, 2, 20, 30, 1, 3, 4, 40, 10, 0, 5, 5, 6, 6, 1, 0, 0, 70, 70}),
                 MakeTensor<float>({2, 3}, {50, 60, 1, 40, 40, 2})};
    fc.outputs = {MakeFilled({8, 6}, kFloat32)};
    return fc;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
