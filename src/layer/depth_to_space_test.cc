/*
 * Checks DepthToSpace through the op_bench helpers: both channel orders and the default mode,
 * block sizes that do not divide the channels, mode handling in Init, and refusals for rank, type
 * and output size. Each refusal is checked by its exact log record.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(DepthToSpaceTest, BothChannelOrders) {
  struct Case {
    const char* mode;
    std::vector<float> want;
  };
  // An iota of 8 channels with block 2 shows the order directly: DCR interleaves channels 0, 2, 4,
  // 6 into output channel 0, while CRD takes 0, 1, 2, 3.
  for (const Case& c : {Case{"DCR", {0, 2, 4, 6, 1, 3, 5, 7}}, Case{"CRD", {0, 1, 2, 3, 4, 5, 6, 7}}}) {
    auto op = CreateInitOp("DepthToSpace", Attrs().Int("block_size", 2).Str("mode", c.mode));
    NDArray x = MakeIota<float>({1, 8, 1, 1});
    GuardedTensor y({1, 2, 2, 2}, kFloat32);
    ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
    EXPECT_EQ(Values<float>(y.tensor()), c.want) << c.mode;
  }
  // No "mode": DCR.
  auto op = CreateInitOp("DepthToSpace", Attrs().Int("block_size", 2));
  NDArray x = MakeIota<float>({1, 8, 1, 1});
  NDArray y = MakeFilled({1, 2, 2, 2}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), (std::vector<float>{0, 2, 4, 6, 1, 3, 5, 7}));
}

TEST(DepthToSpaceTest, BlockSizesThatDoNotDivideTheChannels) {
  const Record channel =
      OpError("DepthToSpace", "Input channel should be dividable by block_size * block_size");
  // With 6 channels: block 2 gives area 4, and 6 % 4 is 2. Blocks 0 and -2 give area 0. Block
  // 65536 gives area 2^32. All four fail the same check.
  for (int block : {2, 0, -2, 65536}) {
    auto op = CreateInitOp("DepthToSpace", Attrs().Int("block_size", block));
    NDArray x = MakeIota<float>({1, 6, 1, 1});
    GuardedTensor y({1, 6, 1, 1}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1) << block;
    EXPECT_TRUE(log.Only(channel)) << block;
  }
}

TEST(DepthToSpaceTest, InitModes) {
  const Record mode = OpError("DepthToSpace", "only support DCR or CRD mode");
  LogRecorder log;
  // The mode comparison is case-sensitive, so "dcr" is refused.
  EXPECT_EQ(CreateOp("DepthToSpace")->Init(Attrs().Int("block_size", 2).Str("mode", "dcr")), -1);
  EXPECT_TRUE(log.Only(mode));
  log.Clear();
  EXPECT_EQ(CreateOp("DepthToSpace")->Init(Attrs().Int("block_size", 2).Int("mode", 1)), -1);
  EXPECT_TRUE(log.InOrder({Tagged("op_name:DepthToSpace invalid attr DType"), mode}));
  EXPECT_EQ(log.Records().size(), 2u);
  log.Clear();
  // Without "block_size", Init returns before reading the mode, so only the key record appears.
  EXPECT_EQ(CreateOp("DepthToSpace")->Init(Attrs().Str("mode", "DCR")), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:DepthToSpace invalid attr key block_size")));
}

TEST(DepthToSpaceTest, RefusesOtherRanksTypesAndOutputs) {
  auto op = CreateInitOp("DepthToSpace", Attrs().Int("block_size", 2));
  NDArray x3 = MakeIota<float>({8, 1, 1});
  NDArray xi = MakeIota<int32_t>({1, 8, 1, 1});
  NDArray x = MakeIota<float>({1, 8, 1, 1});
  GuardedTensor y({1, 2, 2, 2}, kFloat32);
  GuardedTensor small({7}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x3}, {y.get()}), -1);
  EXPECT_EQ(Forward(*op, {&xi}, {y.get()}), -1);
  // The 7-element output is one short of the input's 8.
  EXPECT_EQ(Forward(*op, {&x}, {small.get()}), -1);
  EXPECT_EQ(log.Records(),
            (std::vector<Record>{OpError("DepthToSpace", "Input should be 4 dimensions"),
                                 Unsupported("DepthToSpace", "float32", kInt32),
                                 OpError("DepthToSpace", "output shape or dtype does not match input")}));
  // Y's 32 bytes (8 floats) still read 0xA5 after all three refusals, so no refused call wrote
  // into it.
  EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(32, 0xA5));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
