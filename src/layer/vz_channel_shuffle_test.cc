/*
 * Checks VzChannelShuffle's channel order for float and int8 data, with the group given and with
 * its default of 2. Each refused case must return -1, log only its expected record and leave every
 * byte of the guarded output at its 0xA5 fill.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

TEST(VzChannelShuffleTest, InterleavesTheGroups) {
  for (const Attrs& attrs : {Attrs().Int("group", 2), Attrs()}) {
    auto op = CreateInitOp("VzChannelShuffle", attrs);
    NDArray x = MakeIota<float>({1, 6, 1, 1});
    GuardedTensor y({1, 6, 1, 1}, kFloat32);
    ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
    // C = 6 and g = 2 give cpg = 3, so output j * 2 + k takes input k * 3 + j: 0, 3, 1, 4, 2, 5.
    EXPECT_EQ(Values<float>(y.tensor()), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  }
  // int8 planes of two elements move whole.
  auto op = CreateInitOp("VzChannelShuffle", Attrs().Int("group", 3));
  NDArray x = MakeIota<int8_t>({1, 3, 1, 2});
  GuardedTensor y({1, 3, 1, 2}, kInt8);
  ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
  // A group equal to the channel count makes cpg 1, so each output channel k takes input channel
  // k. The order stays unchanged, and each two-byte plane keeps its element order.
  EXPECT_EQ(Values<int8_t>(y.tensor()), (std::vector<int8_t>{0, 1, 2, 3, 4, 5}));
}

TEST(VzChannelShuffleTest, Refusals) {
  struct Case {
    int group;
    TShape in;
    TypeFlag dtype;
    TShape out;
    Record record;
  };
  // Group 4 fails 6 % 4. Groups 0 and -3 fail the group_ < 1 test, which logs the same message.
  const Record group = OpError("VzChannelShuffle", "input channel is not multiple of group");
  const std::vector<Case> cases = {
      {4, {1, 6, 1, 1}, kFloat32, {1, 6, 1, 1}, group},
      {0, {1, 6, 1, 1}, kFloat32, {1, 6, 1, 1}, group},
      {-3, {1, 6, 1, 1}, kFloat32, {1, 6, 1, 1}, group},
      {2, {1, 6, 1, 1}, kInt32, {1, 6, 1, 1},
       OpError("VzChannelShuffle", "data type only support int8, float")},
      {2, {1, 6, 1, 1}, kFloat32, {5},
       OpError("VzChannelShuffle", "output shape or dtype does not match input")},
      {2, {6, 1, 1}, kFloat32, {6, 1, 1}, OpError("VzChannelShuffle", "Input should be 4 dimensions")},
  };
  for (const Case& c : cases) {
    auto op = CreateInitOp("VzChannelShuffle", Attrs().Int("group", c.group));
    NDArray x = MakeFilled(c.in, c.dtype, 1);
    GuardedTensor y(c.out, c.dtype);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    // An output left entirely at the fill value shows that a refused call wrote nothing.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
  // An int8 output for float data.
  auto op = CreateInitOp("VzChannelShuffle", Attrs());
  NDArray x = MakeIota<float>({1, 2, 1, 1});
  // Both the element count (8 against 2) and the dtype differ, and the single output check reports
  // them with one message.
  GuardedTensor y({1, 2, 2, 2}, kInt8);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1);
  EXPECT_TRUE(log.Only(OpError("VzChannelShuffle", "output shape or dtype does not match input")));
  log.Clear();
  // A float "group" fails the type check in ReadValueWithDefault during Init, before any Forward.
  EXPECT_EQ(CreateOp("VzChannelShuffle")->Init(Attrs().Float("group", 2.f)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:VzChannelShuffle invalid attr DType")));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
