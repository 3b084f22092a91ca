/*
 * Runs ScatterElements through the op bench. One group of cases checks worked scatters, covering
 * negative indices, a negative axis and a repeated target. A table of refusals checks that each
 * logs exactly one record and leaves the output buffer at its 0xA5 fill.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(ScatterElementsTest, WritesAlongTheAxis) {
  struct Case {
    int axis;
    NDArray data;
    NDArray indices;
    NDArray updates;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  // Along axis 0, column k of index row r writes updates[r][k] to row indices[r][k]. Row 0 puts
  // 1.0 at (1,0), 1.1 at (0,1) and 1.2 at (2,2); row 1 puts 2.0 at (0,0), 2.1 at (2,1) and 2.2 at
  // (1,2).
  cases.push_back({0, MakeTensor<float>({3, 3}, std::vector<float>(9, 0)),
                   MakeTensor<int32_t>({2, 3}, {1, 0, 2, 0, 2, 1}),
                   MakeTensor<float>({2, 3}, {1.0f, 1.1f, 1.2f, 2.0f, 2.1f, 2.2f}),
                   {2.0f, 1.1f, 0, 1.0f, 0, 2.2f, 0, 2.1f, 1.2f}});
  cases.push_back({1, MakeTensor<float>({1, 3}, {0, 0, 0}), MakeTensor<int32_t>({1, 2}, {-1, -3}),
                   MakeTensor<float>({1, 2}, {5, 6}), {6, 0, 5}});
  // The same target twice: the later position along the axis wins.
  cases.push_back({1, MakeTensor<float>({1, 3}, {0, 0, 0}), MakeTensor<int32_t>({1, 3}, {1, 1, 0}),
                   MakeTensor<float>({1, 3}, {5, 6, 7}), {7, 6, 0}});
  // Axis -1 is axis 1: row 0 puts 8 in column 1 and row 1 puts 9 in column 0.
  cases.push_back({-1, MakeTensor<float>({2, 2}, {1, 2, 3, 4}), MakeTensor<int32_t>({2, 1}, {1, 0}),
                   MakeTensor<float>({2, 1}, {8, 9}), {1, 8, 9, 4}});
  for (Case& c : cases) {
    auto op = CreateInitOp("ScatterElements", Attrs().Int("axis", c.axis));
    // A fresh guarded output of the data's shape, so the expected values must come from the copy
    // plus the scatter.
    GuardedTensor y(c.data.Shape(), kFloat32);
    ASSERT_EQ(Forward(*op, {&c.data, &c.indices, &c.updates}, {y.get()}), 0);
    EXPECT_EQ(Values<float>(y.tensor()), c.want);
  }
}

TEST(ScatterElementsTest, Refusals) {
  struct Case {
    int axis;
    NDArray data;
    NDArray indices;
    NDArray updates;
    TShape out;
    TypeFlag out_type;
    Record record;
  };
  const NDArray d = MakeTensor<float>({2, 3}, {0, 1, 2, 3, 4, 5});
  const NDArray u23 = MakeTensor<float>({2, 3}, {1, 1, 1, 1, 1, 1});
  std::vector<Case> cases;
  // The bad index comes last in the order the indices are visited.
  cases.push_back({1, d, MakeTensor<int32_t>({2, 3}, {0, 1, 2, 0, 1, 3}), u23, {2, 3}, kFloat32,
                   Tagged("index 3 out of range for3")});
  cases.push_back({1, d, MakeTensor<int32_t>({2, 3}, {0, 1, 2, 0, 1, -4}), u23, {2, 3}, kFloat32,
                   Tagged("index -4 out of range for3")});
  // The shapes differ and so do the types (int32 data, float updates); only the shape record is
  // expected because that check runs first. The record text is matched byte for byte as logged.
  cases.push_back({1, MakeIota<int32_t>({2, 3}), MakeTensor<int32_t>({2, 3}, {0, 0, 0, 0, 0, 0}),
                   MakeTensor<float>({3, 2}, {1, 1, 1, 1, 1, 1}), {2, 3}, kInt32,
                   Tagged("indices shape\xEF\xBC\x9A(2,3)does not match updates shape: (3,2)")});
  // Same shapes as the indices this time, so the type mismatch is what gets reported.
  cases.push_back({1, MakeIota<int32_t>({2, 3}), MakeTensor<int32_t>({2, 3}, {0, 0, 0, 0, 0, 0}), u23,
                   {2, 3}, kInt32,
                   OpError("ScatterElements", "input type is not same for data and updates")});
  cases.push_back({1, MakeIota<int16_t>({2, 3}), MakeTensor<int32_t>({1, 1}, {0}),
                   MakeTensor<int16_t>({1, 1}, {0}), {2, 3}, kInt16,
                   OpError("ScatterElements", "data type only support int8, int32, float")});
  // The output holds 5 elements while the data holds 6.
  cases.push_back({1, d, MakeTensor<int32_t>({2, 1}, {0, 0}), MakeTensor<float>({2, 1}, {0, 0}), {5},
                   kFloat32, OpError("ScatterElements", "output shape or dtype does not match input")});
  cases.push_back({2, d, MakeTensor<int32_t>({1, 1}, {0}), MakeTensor<float>({1, 1}, {0}), {2, 3},
                   kFloat32, Untagged(rtc::LS_ERROR, "axis 2 out of range for 2")});
  // Along axis 0, indices with 2 columns do not fit data with 3.
  cases.push_back({0, d, MakeTensor<int32_t>({2, 2}, {0, 0, 0, 0}),
                   MakeTensor<float>({2, 2}, {0, 0, 0, 0}), {2, 3}, kFloat32,
                   OpError("ScatterElements", "indices shape does not match data shape")});
  cases.push_back({0, d, MakeTensor<int64_t>({1, 3}, {0, 0, 0}), MakeTensor<float>({1, 3}, {0, 0, 0}),
                   {2, 3}, kFloat32, Unsupported("ScatterElements", "int32", kInt64)});
  for (Case& c : cases) {
    auto op = CreateInitOp("ScatterElements", Attrs().Int("axis", c.axis));
    GuardedTensor y(c.out, c.out_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.data, &c.indices, &c.updates}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    // The guarded output must keep its 0xA5 fill in every byte after a refusal.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
