// BBoxtoRoi: box rows to region rows with the batch index in front.
#include "layer/bbox_to_roi.h"

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(BBoxtoRoiTest, WritesBatchIndexAndCorners) {
  auto op = CreateInitOp("BBoxtoRoi", Attrs());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetType(), "BBoxtoRoi");
  EXPECT_EQ(op->GetInputCount(), 1);
  std::vector<float> in;
  std::vector<float> want;
  for (int b = 0; b < 2; ++b) {
    for (int r = 0; r < 3; ++r) {
      const float v = static_cast<float>(b * 10 + r);
      in.insert(in.end(), {0.5f + v, 7.0f, v + 0.25f, v + 0.5f, v + 1.25f, v + 2.5f});
      want.insert(want.end(), {static_cast<float>(b), v + 0.25f, v + 0.5f, v + 1.25f, v + 2.5f});
    }
  }
  NDArray x = MakeTensor<float>({2, 3, 6}, in);
  GuardedTensor y({6, 5}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
  EXPECT_TRUE(BitsEqual(y.tensor(), want));
}

TEST(BBoxtoRoiTest, Refusals) {
  struct Case {
    const char* name;
    TShape in, out;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"rows of five", {1, 4, 5}, {4, 5}, "input shape error!"},
      {"rank 2", {2, 3}, {4, 5}, "input shape error!"},
      {"output one row short", {2, 3, 6}, {5, 5}, "output shape error!"},
  };
  auto op = CreateInitOp("BBoxtoRoi", Attrs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NDArray x = MakeFilled(c.in, kFloat32, 0);
    GuardedTensor y(c.out, kFloat32, 0x5A);
    const std::vector<uint8_t> before = Bytes(y.tensor());
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("BBoxtoRoi", c.message)));
    EXPECT_TRUE(BytesEqual(y.tensor(), before));
  }
  // No rows: nothing to write, nothing refused.
  NDArray x = MakeFilled({0, 3, 6}, kFloat32);
  NDArray y = MakeFilled({1, 5}, kFloat32, 0x5A);
  const std::vector<uint8_t> before = Bytes(y);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_TRUE(BytesEqual(y, before));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
