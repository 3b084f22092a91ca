// BBoxtoRoi: box rows to region rows with the batch index in front.
#include "layer/bbox_to_roi.h"

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Two batches of three rows; each input row carries score 0.5 + v and class 7, and neither may
// reach the output.
TEST(BBoxtoRoiTest, WritesBatchIndexAndCorners) {
  auto op = CreateInitOp("BBoxtoRoi", Attrs());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetType(), "BBoxtoRoi");
  // No attribute is given, and the layer reports one input.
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
  // Six region rows of five values for the 2 * 3 box rows.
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
  // Rows of five and rank 2 fail the input check; five region rows cannot hold 2 * 3.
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
  // Shapes over caller memory whose element counts overflow 64 bits: the
  // needed count overflows too and is never taken as held.
  std::vector<float> small(64, 0.0f), out(64, 3.0f);
  const uint32_t big = 0xFFFFFFFFu;
  NDArray huge_x(small.data(), TShape{big, big, 6, big}, kFloat32);
  NDArray huge_y(out.data(), TShape{big, big, big}, kFloat32);
  {
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&huge_x}, {&huge_y}), -1);
    EXPECT_TRUE(log.Only(OpError("BBoxtoRoi", "input shape error!")));
    EXPECT_EQ(out, std::vector<float>(64, 3.0f));
  }
  // No rows: nothing to write, nothing refused.
  NDArray x = MakeFilled({0, 3, 6}, kFloat32);
  NDArray y = MakeFilled({1, 5}, kFloat32, 0x5A);
  const std::vector<uint8_t> before = Bytes(y);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_TRUE(BytesEqual(y, before));
}

TEST(BBoxtoRoiTest, SharedByThreads) {
  auto op = CreateInitOp("BBoxtoRoi", Attrs());
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    std::vector<float> in(3 * 5 * 6);
    // Each thread's values are shifted by its index, so the threads differ.
    for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(k * 7 % 23) - 0.5f * i;
    ForwardCase fc;
    fc.inputs = {MakeTensor<float>({3, 5, 6}, in)};
    fc.outputs = {MakeFilled({15, 5}, kFloat32)};
    return fc;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
