/*
 * Checks NonZero through the op_bench helpers: coordinate lists for int8, int32 and float inputs
 * of rank 1 and 4, untouched spare columns, an empty output with no log record, and refusals that
 * log one record and write nothing.
 */
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(NonZeroTest, ListsCoordinates) {
  auto op = CreateOp("NonZero");
  struct Case {
    NDArray x;
    TShape y;
    std::vector<int64_t> want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<Case> cases;
  cases.push_back({MakeTensor<int8_t>({4}, {0, 3, 0, -2}), {1, 2}, {1, 3}});
  // -0.0 compares equal to zero and NaN does not, so only positions 2 and 3 are listed.
  cases.push_back({MakeTensor<float>({4}, {0.0f, -0.0f, nan, 1.5f}), {1, 2}, {2, 3}});
  cases.push_back({MakeTensor<int32_t>({1, 1, 2, 2}, {0, 5, 7, 0}), {4, 2}, {0, 0, 0, 0, 0, 1, 1, 0}});
  // Non-zeros at flat positions 1, 3 and 5 split into (0,0,0,1), (1,0,0,0) and (1,0,0,2); row d of
  // the (4,3) output holds coordinate d of each.
  cases.push_back({MakeTensor<float>({2, 1, 1, 3}, {0, 1, 0, 2, 0, 3}), {4, 3},
                   {0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 2}});
  for (Case& c : cases) {
    GuardedTensor y(c.y, kInt64);
    ASSERT_EQ(Forward(*op, {&c.x}, {y.get()}), 0) << c.y;
    EXPECT_EQ(Values<int64_t>(y.tensor()), c.want) << c.y;
  }
}

TEST(NonZeroTest, FewerNonZerosLeaveTheRestAndNoneWritesNothing) {
  auto op = CreateOp("NonZero");
  NDArray x = MakeTensor<int32_t>({4}, {0, 3, 0, 0});
  NDArray y = MakeTensor<int64_t>({1, 2}, {-7, -7});
  ASSERT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_EQ(Values<int64_t>(y), (std::vector<int64_t>{1, -7}));
  NDArray zeros = MakeTensor<float>({3}, {0, 0, -0.0f});
  // All three inputs are zero, so the count 0 fits the zero columns and Forward returns before
  // touching the output or logging.
  NDArray empty({1, 0}, kInt64);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&zeros}, {&empty}), 0);
  EXPECT_TRUE(log.Empty());
}

TEST(NonZeroTest, Refusals) {
  auto op = CreateOp("NonZero");
  const Record out = OpError("NonZero", "output shape or dtype does not match input");
  struct Case {
    NDArray x;
    TShape y;
    TypeFlag y_type;
    Record record;
  };
  std::vector<Case> cases;
  // Three non-zeros do not fit two columns.
  cases.push_back({MakeTensor<float>({4}, {1, 2, 0, 3}), {1, 2}, kInt64, out});
  cases.push_back({MakeTensor<float>({2}, {1, 2}), {1, 2}, kInt32, out});
  cases.push_back({MakeTensor<float>({2}, {1, 2}), {3, 2}, kInt64, out});
  cases.push_back({MakeTensor<float>({2}, {1, 2}), {2}, kInt64, out});
  cases.push_back({MakeTensor<uint8_t>({2}, {1, 2}), {1, 2}, kInt64,
                   OpError("NonZero", "data type only support int8, int32, float")});
  cases.push_back({MakeTensor<int32_t>({1, 2}, {1, 2}), {2, 2}, kInt64,
                   OpError("NonZero", "only support input of rank 1 or 4")});
  for (Case& c : cases) {
    GuardedTensor y(c.y, c.y_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.x}, {y.get()}), -1) << c.y;
    EXPECT_TRUE(log.Only(c.record));
    // Every byte of y must still be 0xA5, so a refusal writes nothing to the output.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
