/*
 * Runs ScatterND on float data with one-coordinate and full-coordinate index rows, a repeated
 * address, and index tensors that address no tuples. A table of refusals follows, each expecting
 * one exact log record and an output left at its 0xA5 fill.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(ScatterNDTest, ReplacesAddressedSlices) {
  // ScatterND has no attributes, so the op is used without Init.
  auto op = CreateOp("ScatterND");
  struct Case {
    NDArray data;
    NDArray indices;
    NDArray updates;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  // Each one-element index row addresses a single element: 9 goes to 4, 10 to 3, 11 to 1 and 12 to
  // 7.
  cases.push_back({MakeTensor<float>({8}, {1, 2, 3, 4, 5, 6, 7, 8}),
                   MakeTensor<int32_t>({4, 1}, {4, 3, 1, 7}), MakeTensor<float>({4}, {9, 10, 11, 12}),
                   {1, 11, 3, 10, 9, 6, 7, 12}});
  cases.push_back({MakeTensor<float>({3, 2}, {0, 1, 2, 3, 4, 5}), MakeTensor<int32_t>({2, 1}, {2, 0}),
                   MakeTensor<float>({2, 2}, {7, 8, 9, 10}), {9, 10, 2, 3, 7, 8}});
  // Rows of two coordinates address single elements; (1,0) appears twice, so 6 overwrites 5 at
  // element 2.
  cases.push_back({MakeTensor<float>({2, 2}, {0, 1, 2, 3}), MakeTensor<int32_t>({2, 2}, {1, 0, 1, 0}),
                   MakeTensor<float>({2}, {5, 6}), {0, 1, 6, 3}});
  // Zero rows of one coordinate: no tuples, so the output is a plain copy of the data.
  cases.push_back({MakeTensor<float>({3}, {1, 2, 3}), NDArray({0, 1}, kInt32),
                   NDArray({0}, kFloat32), {1, 2, 3}});
  // Rows of zero coordinates also give no tuples.
  cases.push_back({MakeTensor<float>({3}, {1, 2, 3}), MakeTensor<int32_t>({2, 0}, {}),
                   NDArray({0}, kFloat32), {1, 2, 3}});
  for (Case& c : cases) {
    GuardedTensor y(c.data.Shape(), kFloat32);
    ASSERT_EQ(Forward(*op, {&c.data, &c.indices, &c.updates}, {y.get()}), 0) << c.data.Shape();
    EXPECT_EQ(Values<float>(y.tensor()), c.want) << c.data.Shape();
  }
}

TEST(ScatterNDTest, Refusals) {
  auto op = CreateOp("ScatterND");
  struct Case {
    NDArray data;
    NDArray indices;
    NDArray updates;
    TShape out;
    Record record;
  };
  const NDArray d = MakeIota<int32_t>({8});
  std::vector<Case> cases;
  cases.push_back({d, MakeTensor<int32_t>({1, 1}, {8}), MakeTensor<int32_t>({1}, {1}), {8},
                   Untagged(rtc::LS_ERROR, "index 8 out of range for 8")});
  // Unlike ScatterElements, a negative index is refused rather than counted from the end.
  cases.push_back({d, MakeTensor<int32_t>({2, 1}, {0, -1}), MakeTensor<int32_t>({2}, {1, 1}), {8},
                   Untagged(rtc::LS_ERROR, "index -1 out of range for 8")});
  cases.push_back({d, MakeTensor<int64_t>({1, 1}, {0}), MakeTensor<int32_t>({1}, {1}), {8},
                   Unsupported("ScatterND", "int32", kInt64)});
  cases.push_back({d, MakeTensor<int32_t>({1, 1}, {0}), MakeTensor<int8_t>({1}, {1}), {8},
                   OpError("ScatterND", "input type is not same for data and updates")});
  // Four tuples of one-element slices need 4 update elements, and only 3 are given.
  cases.push_back({d, MakeTensor<int32_t>({4, 1}, {0, 1, 2, 3}), MakeTensor<int32_t>({3}, {1, 1, 1}),
                   {8}, OpError("ScatterND", "updates size does not match indices")});
  cases.push_back({d, MakeTensor<int32_t>({1, 1}, {0}), MakeTensor<int32_t>({1}, {1}), {7},
                   OpError("ScatterND", "output shape or dtype does not match input")});
  // Two coordinates per row exceed the data's single dim.
  cases.push_back({d, MakeTensor<int32_t>({1, 2}, {0, 0}), MakeTensor<int32_t>({1}, {1}), {8},
                   Untagged(rtc::LS_ERROR, "indices shape (1,2) is invalid for input shape (8,)")});
  // A scalar index tensor has no last dim to read n from.
  cases.push_back({d, MakeTensor<int32_t>({}, {0}), MakeTensor<int32_t>({1}, {1}), {8},
                   Untagged(rtc::LS_ERROR, "indices shape () is invalid for input shape (8,)")});
  cases.push_back({MakeIota<int16_t>({8}), MakeTensor<int32_t>({1, 1}, {0}),
                   MakeTensor<int16_t>({1}, {1}), {8},
                   OpError("ScatterND", "data type only support int8, int32, float")});
  for (Case& c : cases) {
    // The output type follows the data, so only its shape differs between cases.
    GuardedTensor y(c.out, c.data.dtype());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.data, &c.indices, &c.updates}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
