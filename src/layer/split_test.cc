/*
 * Exercises Split through the op_bench helpers. RunSplit initialises an operator, feeds it an iota
 * input and collects each guarded output's floats, returning -2 when creation fails. The tests
 * cover equal and explicit parts, a single output and a negative axis. They then cover the
 * refusals: an uneven extent on repeated calls, num_outputs below one, parts that exceed the input
 * or disagree with their outputs, an out-of-range axis and an int8 input.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

struct SplitRun {
  int rc;
  std::vector<std::vector<float>> outs;
};

SplitRun RunSplit(const Attrs& attrs, const TShape& in, const std::vector<TShape>& outs) {
  auto op = CreateInitOp("Split", attrs);
  // -2 keeps a creation failure apart from Forward's own -1.
  if (op == nullptr) return {-2, {}};
  NDArray x = MakeIota<float>(in);
  // Each GuardedTensor sits behind a unique_ptr, so the pointers collected in ptrs stay valid
  // while ys grows.
  std::vector<std::unique_ptr<GuardedTensor>> ys;
  std::vector<NDArray*> ptrs;
  for (const TShape& s : outs) {
    ys.push_back(std::make_unique<GuardedTensor>(s, kFloat32));
    ptrs.push_back(ys.back()->get());
  }
  SplitRun r{op->Forward({&x}, ptrs), {}};
  for (auto& y : ys) r.outs.push_back(Values<float>(y->tensor()));
  return r;
}

TEST(SplitTest, EqualPartsAndGivenParts) {
  SplitRun r = RunSplit(Attrs().Int("axis", 1).Int("num_outputs", 3), {2, 6, 4},
                        {{2, 2, 4}, {2, 2, 4}, {2, 2, 4}});
  ASSERT_EQ(r.rc, 0);
  std::vector<float> want1;
  for (int row = 0; row < 2; ++row) {
    // Output 1 covers axis indices 2 and 3, which are elements 8 to 15 of each 24-element row,
    // hence 24·row + 8 + k.
    for (int k = 0; k < 8; ++k) want1.push_back(24.f * row + 8 + k);
  }
  EXPECT_EQ(r.outs[1], want1);

  r = RunSplit(Attrs().Int("axis", 1).Ints("split", {1, 5}).Int("num_outputs", 2), {2, 6},
               {{2, 1}, {2, 5}});
  ASSERT_EQ(r.rc, 0);
  // On {2,6} the rows are 0..5 and 6..11, so part 0 takes column 0 of each row and part 1 takes
  // the other five.
  EXPECT_EQ(r.outs[0], (std::vector<float>{0, 6}));
  EXPECT_EQ(r.outs[1], (std::vector<float>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));

  r = RunSplit(Attrs().Int("num_outputs", 1), {2, 3}, {{2, 3}});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.outs[0], (std::vector<float>{0, 1, 2, 3, 4, 5}));

  // Axis -1 on rank 3 becomes axis 2: outer 2, span 2, inner 1, so the even and odd elements go to
  // separate outputs.
  r = RunSplit(Attrs().Int("axis", -1).Int("num_outputs", 2), {1, 2, 2}, {{1, 2, 1}, {1, 2, 1}});
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.outs[0], (std::vector<float>{0, 2}));
  EXPECT_EQ(r.outs[1], (std::vector<float>{1, 3}));
}

TEST(SplitTest, UnevenSplitFailsOnEveryCall) {
  auto op = CreateInitOp("Split", Attrs().Int("axis", 1).Int("num_outputs", 2));
  NDArray x = MakeIota<float>({2, 7});
  NDArray a = MakeFilled({2, 3}, kFloat32), b = MakeFilled({2, 4}, kFloat32);
  LogRecorder log;
  // The evenness check runs again on each Forward, so both calls fail and each logs the same
  // record.
  for (int call = 0; call < 2; ++call) EXPECT_EQ(Forward(*op, {&x}, {&a, &b}), -1);
  EXPECT_EQ(
      log.Records(),
      std::vector<Record>(2, OpError("Split", "Input cannot be split evenly on selected axis.")));
  // Output a keeps its 24 fill bytes (2×3 floats), so a refused call writes nothing.
  EXPECT_EQ(Bytes(a), std::vector<uint8_t>(24, 0xA5));
}

TEST(SplitTest, RefusesBadCountsPartsAxesAndTypes) {
  LogRecorder log;
  EXPECT_EQ(CreateOp("Split")->Init(Attrs().Int("num_outputs", 0)), -1);
  EXPECT_TRUE(log.Only(OpError("Split", "num_outputs should be >= 1")));
  log.Clear();
  // The output counts match parts 4 and 5; only their sum of 9 exceeds the extent of 6.
  SplitRun r = RunSplit(Attrs().Int("axis", 1).Ints("split", {4, 5}).Int("num_outputs", 2), {1, 6},
                        {{1, 4}, {1, 5}});
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(log.Only(OpError("Split", "split size does not match input or outputs")));
  log.Clear();
  // Each set fails the fit check: a negative part, fewer parts than num_outputs, and a part that
  // disagrees with its output's element count.
  for (const auto& attrs : {Attrs().Ints("split", {1, -1, 2}).Int("num_outputs", 3).Int("axis", 1),
                            Attrs().Ints("split", {1}).Int("num_outputs", 2).Int("axis", 1),
                            Attrs().Ints("split", {1, 1}).Int("num_outputs", 2).Int("axis", 1)}) {
    r = RunSplit(attrs, {1, 2}, {{1, 1}, {1, 2}, {1, 0}});  // output 1 holds 2, not 1
    EXPECT_EQ(r.rc, -1);
  }
  log.Clear();
  r = RunSplit(Attrs().Int("axis", 2).Int("num_outputs", 1), {1, 2}, {{1, 2}});
  EXPECT_EQ(r.rc, -1);
  // Forward's own range check returns -1 without a record; this untagged record is the only one
  // expected.
  EXPECT_TRUE(log.Only(Untagged(rtc::LS_ERROR, "axis 2 out of range for 2")));
  log.Clear();
  auto op = CreateInitOp("Split", Attrs().Int("num_outputs", 1));
  NDArray x8 = MakeIota<int8_t>({2});
  NDArray y8 = MakeFilled({2}, kInt8);
  EXPECT_EQ(Forward(*op, {&x8}, {&y8}), -1);
  EXPECT_TRUE(log.Only(Unsupported("Split", "float32", kInt8)));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
