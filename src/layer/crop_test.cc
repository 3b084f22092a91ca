/*
 * Tests Crop through op_bench. Windows are cut from iota inputs and checked against the index
 * arithmetic that Crop must reproduce: inner axes, an outer axis and rank 1. Windows that do not
 * fit are refused with one record, and the output's bytes are left as they were. Wrong dtypes and
 * a missing attribute are also refused.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(CropTest, CopiesTheWindow) {
  // Axis 2 with offsets {1, 1} takes rows 1 to 3 and columns 1 to 3 of each 5 x 5 plane. The axes
  // before axis 2 start at 0.
  auto op = CreateInitOp("Crop", Attrs().Int("axis", 2).Ints("offsets", {1, 1}));
  NDArray x = MakeIota<float>({1, 3, 5, 5});
  NDArray ref = MakeFilled({1, 3, 3, 3}, kFloat32);
  GuardedTensor y({1, 3, 3, 3}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x, &ref}, {y.get()}), 0);
  std::vector<float> want;
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 3; ++i) {
      // The iota value at (0, c, i + 1, j + 1) of a 1 x 3 x 5 x 5 input is c * 25 + (i + 1) * 5 +
      // j + 1. For example, c = 1, i = 0, j = 0 gives 31.
      for (int j = 0; j < 3; ++j) want.push_back(static_cast<float>(c * 25 + (i + 1) * 5 + j + 1));
    }
  }
  EXPECT_EQ(Values<float>(y.tensor()), want);

  // Offset 1 on the channel axis, with output extent 2, keeps channels 1 and 2 of each item. An
  // item holds 48 elements and channel 1 starts at 16, so item n yields n * 48 + 16 through n * 48
  // + 47.
  auto drop = CreateInitOp("Crop", Attrs().Int("axis", 0).Ints("offsets", {0, 1, 0, 0}));
  NDArray x2 = MakeIota<float>({2, 3, 4, 4});
  GuardedTensor y2({2, 2, 4, 4}, kFloat32);
  ASSERT_EQ(Forward(*drop, {&x2, &ref}, {y2.get()}), 0);
  std::vector<float> want2;
  for (int n = 0; n < 2; ++n) {
    for (int k = 16; k < 48; ++k) want2.push_back(static_cast<float>(n * 48 + k));
  }
  EXPECT_EQ(Values<float>(y2.tensor()), want2);

  // Rank 1, offsets beyond the needed ones ignored.
  auto row = CreateInitOp("Crop", Attrs().Int("axis", 0).Ints("offsets", {2, 99}));
  // An input of 0..4 with offset 2 and output extent 3 gives {2, 3, 4}.
  NDArray x1 = MakeIota<float>({5});
  GuardedTensor y1({3}, kFloat32);
  ASSERT_EQ(Forward(*row, {&x1, &ref}, {y1.get()}), 0);
  EXPECT_EQ(Values<float>(y1.tensor()), (std::vector<float>{2, 3, 4}));
}

TEST(CropTest, WindowsOutsideTheInputAreRefused) {
  struct Case {
    int axis;
    std::vector<int> offsets;
    TShape x, y;
  };
  // The cases, in order: axis 4 is not below rank 4; the axis is negative; axis 2 needs two
  // offsets; 3 + 3 exceeds 5; an offset is negative; extent 4 exceeds 3 channels; the ranks
  // differ; rank 0; and output extent 3 against input extent 2 on axis 0, where the offset is 0
  // because the axis comes before `axis`.
  const std::vector<Case> cases = {
      {4, {0}, {1, 3, 5, 5}, {1, 3, 5, 5}},        {-1, {0}, {1, 3, 5, 5}, {1, 3, 5, 5}},
      {2, {1}, {1, 3, 5, 5}, {1, 3, 3, 3}},        {3, {3}, {1, 3, 5, 5}, {1, 3, 5, 3}},
      {2, {-1, 0}, {1, 3, 5, 5}, {1, 3, 3, 3}},    {0, {0, 0}, {1, 3, 5, 5}, {1, 4, 5, 5}},
      {2, {0, 0}, {1, 3, 5, 5}, {1, 3, 5}},        {0, {}, {}, {}},
      {1, {0, 0}, {2, 3, 5, 5}, {3, 3, 5, 5}},
  };
  for (const Case& c : cases) {
    auto op = CreateInitOp("Crop", Attrs().Int("axis", c.axis).Ints("offsets", c.offsets));
    NDArray x = MakeFilled(c.x, kFloat32, 0);
    GuardedTensor y(c.y, kFloat32);
    LogRecorder log;
    // Passing X as the second input as well works because that input only shapes the model's
    // output.
    EXPECT_EQ(Forward(*op, {&x, &x}, {y.get()}), -1) << c.axis << " " << c.y;
    EXPECT_TRUE(log.Only(OpError("Crop", "crop window is out of input range")));
    // Every byte still holding 0xA5 shows the refusal wrote nothing.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
}

TEST(CropTest, TypesAndInit) {
  auto op = CreateInitOp("Crop", Attrs().Int("axis", 0).Ints("offsets", {0}));
  NDArray xi = MakeIota<int32_t>({3});
  NDArray x = MakeIota<float>({3});
  NDArray yi = MakeFilled({3}, kInt32);
  LogRecorder log;
  // An int32 input is refused by the dtype check. A float input with an int32 output is refused by
  // the output check, which gives the second record.
  EXPECT_EQ(Forward(*op, {&xi, &xi}, {&yi}), -1);
  EXPECT_EQ(Forward(*op, {&x, &x}, {&yi}), -1);
  EXPECT_EQ(log.Records(),
            (std::vector<Record>{Unsupported("Crop", "float32", kInt32),
                                 OpError("Crop", "output shape or dtype does not match input")}));
  log.Clear();
  // Without "offsets", Init fails on the required key.
  EXPECT_EQ(CreateOp("Crop")->Init(Attrs().Int("axis", 0)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Crop invalid attr key offsets")));
  EXPECT_EQ(CreateOp("Crop")->GetInputCount(), 2);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
