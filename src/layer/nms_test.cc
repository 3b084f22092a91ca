// NMS: order, thresholds, suppression rules, batches, bounds and refusals.
#include "layer/nms.h"

#include <cmath>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using Rows = std::vector<std::vector<float>>;

// Output sentinel: rows that NMS zeroes become 0, while rows beyond batch count times M must still
// hold -7.
constexpr float kUntouched = -7.0f;

// Sets only the required keys, so force_suppressed is 1 and score_thresh is 0.01.
Attrs NmsAttrs(int pre, int post, float thresh) {
  return Attrs().Int("pre_nms_topn", pre).Int("post_nms_topn", post).Float("nms_thresh", thresh);
}

// Concatenates rows of six into the flat [R, 6] input layout.
std::vector<float> Flat(const Rows& rows) {
  std::vector<float> v;
  for (const auto& r : rows) v.insert(v.end(), r.begin(), r.end());
  return v;
}

// Runs NMS over one batch per entry of `batches` (equal row counts) into an
// output of `out_rows` rows per batch, pre-filled with kUntouched.
std::vector<float> RunNms(const Attrs& attrs, const std::vector<Rows>& batches, uint32_t out_rows) {
  // Each call builds a fresh instance, so the cases share no scratch arrays.
  auto op = CreateInitOp("NMS", attrs);
  EXPECT_NE(op, nullptr);
  const uint32_t n = static_cast<uint32_t>(batches.size());
  // The row count comes from the first batch, so every batch must have that many rows.
  const uint32_t r = static_cast<uint32_t>(batches[0].size());
  std::vector<float> in;
  for (const Rows& b : batches) {
    const std::vector<float> f = Flat(b);
    in.insert(in.end(), f.begin(), f.end());
  }
  NDArray x = MakeTensor<float>({n, r, 6}, in);
  // Pre-filling with the sentinel shows which rows Forward zeroed or wrote and which it never
  // touched.
  NDArray y = MakeTensor<float>({n, out_rows, 6}, std::vector<float>(n * out_rows * 6, kUntouched));
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  return Values<float>(y);
}

// kZero is a row that was zeroed but not written; kKept is a row past N times M that keeps the
// sentinel.
const std::vector<float> kZero(6, 0.0f);
const std::vector<float> kKept(6, kUntouched);

TEST(NMSTest, WalkAndSuppressionCases) {
  struct Case {
    const char* name;
    Attrs attrs;
    Rows rows;
    uint32_t out_rows;
    Rows want;
  };
  // NaN scores sort after every number and never count as below score_thresh, because comparisons
  // with NaN are false.
  const float nan = NAN;
  // a and b_on_a share 5x10 = 50 of a union of 150, giving IoU 1/3; b and c_on_b share the same; a
  // and c_on_b meet at x = 10 with zero width.
  const std::vector<float> a = {0.9f, 1, 0, 0, 10, 10};
  // b overlaps a and c with IoU 1/3 each; a and c only touch.
  const std::vector<float> b_on_a = {0.8f, 1, 5, 0, 15, 10};
  const std::vector<float> c_on_b = {0.7f, 1, 10, 0, 20, 10};
  const std::vector<float> far = {0.6f, 1, 100, 100, 110, 110};
  // Overlap at the threshold: areas 4 and 2 intersect in 2, with union 4, giving 0.5. This is not
  // above 0.5, so the box is kept, while 0.49 suppresses it. Reversed boxes give a negative width,
  // e.g. min(0, 0) - max(4, 4) = -4, so their intersection is never positive.
  const std::vector<Case> cases = {
      {"falling scores, equal scores keep input order",
       NmsAttrs(9, 9, 0.5f),
       {{0.2f, 1, 20, 0, 21, 1}, {0.9f, 1, 0, 0, 1, 1}, {0.2f, 2, 40, 0, 41, 1}},
       3,
       {{0.9f, 1, 0, 0, 1, 1}, {0.2f, 1, 20, 0, 21, 1}, {0.2f, 2, 40, 0, 41, 1}}},
      {"score equal to the threshold is written, below stops",
       NmsAttrs(9, 9, 0.5f).Float("score_thresh", 0.25f),
       {{0.25f, 1, 0, 0, 1, 1}, {0.24f, 1, 5, 5, 6, 6}, {0.9f, 1, 9, 9, 10, 10}},
       3,
       {{0.9f, 1, 9, 9, 10, 10}, {0.25f, 1, 0, 0, 1, 1}, kZero}},
      // The suppressed row below the threshold ends the walk: the NaN row
      // after it (NaN is not below the threshold) is never reached.
      {"a suppressed row below the threshold stops the walk too",
       NmsAttrs(9, 9, 0.5f).Float("score_thresh", 0.25f),
       {{nan, 1, 50, 50, 51, 51}, {0.1f, 1, 0, 0, 4, 4}, {0.9f, 1, 0, 0, 4, 4}},
       3,
       {{0.9f, 1, 0, 0, 4, 4}, kZero, kZero}},
      {"first row below the default threshold writes nothing",
       NmsAttrs(9, 9, 0.5f),
       {{0.005f, 1, 0, 0, 1, 1}},
       1,
       {kZero}},
      {"overlap equal to the threshold keeps",
       NmsAttrs(9, 9, 0.5f),
       {{0.9f, 1, 0, 0, 4, 1}, {0.8f, 1, 0, 0, 2, 1}},
       2,
       {{0.9f, 1, 0, 0, 4, 1}, {0.8f, 1, 0, 0, 2, 1}}},
      {"overlap above the threshold suppresses",
       NmsAttrs(9, 9, 0.49f),
       {{0.9f, 1, 0, 0, 4, 1}, {0.8f, 1, 0, 0, 2, 1}},
       2,
       {{0.9f, 1, 0, 0, 4, 1}, kZero}},
      {"touching boxes never suppress",
       NmsAttrs(9, 9, 0.0f),
       {{0.9f, 1, 0, 0, 2, 2}, {0.8f, 1, 2, 0, 4, 2}, {0.7f, 1, 0, 2, 2, 4}},
       3,
       {{0.9f, 1, 0, 0, 2, 2}, {0.8f, 1, 2, 0, 4, 2}, {0.7f, 1, 0, 2, 2, 4}}},
      {"reversed boxes neither suppress nor are suppressed",
       NmsAttrs(9, 9, 0.0f),
       {{0.9f, 1, 4, 0, 0, 2}, {0.8f, 1, 4, 0, 0, 2}, {0.7f, 1, 0, 0, 4, 2}},
       3,
       {{0.9f, 1, 4, 0, 0, 2}, {0.8f, 1, 4, 0, 0, 2}, {0.7f, 1, 0, 0, 4, 2}}},
      {"other class survives without force",
       NmsAttrs(9, 9, 0.5f).Int("force_suppressed", 0),
       {{0.9f, 1, 0, 0, 4, 4}, {0.8f, 2, 0, 0, 4, 4}, {0.7f, 1, 0, 0, 4, 4}},
       3,
       {{0.9f, 1, 0, 0, 4, 4}, {0.8f, 2, 0, 0, 4, 4}, kZero}},
      {"other class is suppressed by default",
       NmsAttrs(9, 9, 0.5f),
       {{0.9f, 1, 0, 0, 4, 4}, {0.8f, 2, 0, 0, 4, 4}},
       2,
       {{0.9f, 1, 0, 0, 4, 4}, kZero}},
      {"a suppressed row never suppresses",
       NmsAttrs(9, 9, 0.3f),
       {a, b_on_a, c_on_b},
       3,
       {a, c_on_b, kZero}},
      {"only the best pre_nms_topn take part",
       NmsAttrs(2, 9, 0.3f),
       {a, b_on_a, c_on_b, far},
       2,
       {a, kZero}},
      {"post_nms_topn caps the rows written",
       NmsAttrs(9, 2, 0.5f),
       {far, a, c_on_b},
       3,
       {a, c_on_b, kKept}},
      {"post_nms_topn 0 writes nothing", NmsAttrs(9, 0, 0.5f), {a}, 1, {kKept}},
      {"rows beyond K * 6 stay untouched", NmsAttrs(9, 9, 0.5f), {a}, 3, {a, kKept, kKept}},
      {"NaN scores last, stably",
       NmsAttrs(9, 9, 0.5f),
       {{nan, 1, 0, 0, 1, 1},
        {0.5f, 1, 5, 5, 6, 6},
        {nan, 2, 20, 0, 21, 1},
        {0.9f, 1, 9, 9, 10, 10}},
       4,
       {{0.9f, 1, 9, 9, 10, 10},
        {0.5f, 1, 5, 5, 6, 6},
        {nan, 1, 0, 0, 1, 1},
        {nan, 2, 20, 0, 21, 1}}},
  };
  // NaN entries are compared with isnan, since EXPECT_EQ on two NaNs would fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs as a single batch.
    const std::vector<float> got = RunNms(c.attrs, {c.rows}, c.out_rows);
    const std::vector<float> want = Flat(c.want);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(want[i])) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else {
        EXPECT_EQ(got[i], want[i]) << i;
      }
    }
  }
}

TEST(NMSTest, BatchesAreIndependentAtStrideM) {
  const std::vector<float> a = {0.9f, 1, 0, 0, 10, 10};
  const std::vector<float> a2 = {0.8f, 1, 0, 0, 10, 9};
  const std::vector<float> far = {0.7f, 1, 50, 50, 60, 60};
  // K = 3, M = 2 rows per batch; the output holds 4 rows per batch, so
  // batch 1 starts at row 2, not at row 4, and the tail stays untouched.
  const std::vector<float> got = RunNms(NmsAttrs(3, 2, 0.5f), {{a, a2, far}, {far, a2, a}}, 4);
  const std::vector<float> want = Flat({a, far, a, far, kKept, kKept, kKept, kKept});
  EXPECT_EQ(got, want);
  // No rows at all: nothing written.
  auto op = CreateInitOp("NMS", NmsAttrs(3, 2, 0.5f));
  // R = 0 makes M and the written count 0, so Forward returns before zeroing anything.
  NDArray x = MakeFilled({2, 0, 6}, kFloat32);
  NDArray y = MakeTensor<float>({2, 1, 6}, std::vector<float>(12, kUntouched));
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), std::vector<float>(12, kUntouched));
}

TEST(NMSTest, Refusals) {
  struct Case {
    const char* name;
    Attrs attrs;
    TShape in, out;
    std::string message;
  };
  // The {1, 4, 7} input holds 28 elements where 24 are needed; the rank-1 input fails the ndim
  // check; the {1, 7, 6} output holds 42 elements against the 2*4*6 = 48 needed.
  const std::vector<Case> cases = {
      {"negative pre",
       NmsAttrs(-1, 2, 0.5f),
       {1, 4, 6},
       {1, 4, 6},
       "pre_nms_topn and post_nms_topn should not be negative"},
      {"negative post",
       NmsAttrs(2, -1, 0.5f),
       {1, 4, 6},
       {1, 4, 6},
       "pre_nms_topn and post_nms_topn should not be negative"},
      {"rows of seven", NmsAttrs(4, 4, 0.5f), {1, 4, 7}, {1, 4, 6}, "input shape error!"},
      {"rank 1", NmsAttrs(4, 4, 0.5f), {24}, {1, 4, 6}, "input shape error!"},
      {"output one row short", NmsAttrs(4, 4, 0.5f), {2, 4, 6}, {1, 7, 6}, "output shape error!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = CreateInitOp("NMS", c.attrs);
    NDArray x = MakeFilled(c.in, kFloat32, 0);
    // The output bytes start at 0x5A and must stay unchanged, because every refusal happens before
    // the fill.
    GuardedTensor y(c.out, kFloat32, 0x5A);
    const std::vector<uint8_t> before = Bytes(y.tensor());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("NMS", c.message)));
    EXPECT_TRUE(BytesEqual(y.tensor(), before));
  }
  // Another element type: the accessor refuses, nothing is written.
  auto op = CreateInitOp("NMS", NmsAttrs(4, 4, 0.5f));
  NDArray x = MakeFilled({1, 4, 6}, kFloat64, 0);
  NDArray y = MakeFilled({1, 4, 6}, kFloat32, 0x5A);
  const std::vector<uint8_t> before = Bytes(y);
  // The shape checks pass with 24 elements and an output big enough, so the refusal comes later,
  // from the float read, and still precedes the fill.
  EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
  EXPECT_TRUE(BytesEqual(y, before));
}

TEST(NMSTest, InitReadsInOrderWithDefaults) {
  auto op = CreateOp("NMS");
  LogRecorder log;
  // Init reads pre_nms_topn, post_nms_topn, force_suppressed and then nms_thresh, so the missing
  // nms_thresh is the first failure and the key that is logged.
  EXPECT_EQ(op->Init(Attrs().Int("pre_nms_topn", 1).Int("post_nms_topn", 1)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:NMS invalid attr key nms_thresh")));
  EXPECT_EQ(op->GetType(), "NMS");
  // NMS does not override GetInputCount, so this checks the count it inherits.
  EXPECT_EQ(op->GetInputCount(), 1);
}

TEST(NMSTest, SharedByThreads) {
  // With 2 batches of 4 rows, K = min(6, 4) = 4 and M = min(4, 4) = 4 per batch.
  auto op = CreateInitOp("NMS", NmsAttrs(6, 4, 0.3f));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    std::vector<float> in;
    for (int r = 0; r < 8; ++r) {
      // Scores of 0.1 times (3r + i) mod 8 vary with thread i, classes alternate with row parity,
      // and the boxes are 3x3 squares at offset o, so each thread's overlaps and result differ.
      const float o = static_cast<float>((r * 5 + i) % 7);
      in.insert(in.end(), {0.1f * static_cast<float>((r * 3 + i) % 8), static_cast<float>(r % 2), o,
                           o, o + 3, o + 3});
    }
    ForwardCase fc;
    fc.inputs = {MakeTensor<float>({2, 4, 6}, in)};
    fc.outputs = {MakeFilled({2, 4, 6}, kFloat32)};
    return fc;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
