// Reshape, Flatten, Squeeze, Unsqueeze and Shape.
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// The target's -99 is never read. The input (2x3x4) and the output (6x4) both hold 24 floats, so
// the bytes copy over unchanged with no log record.
TEST(ReshapeTest, CopiesInStorageOrderAndIgnoresTheTargetShape) {
  auto op = CreateInitOp("Reshape", Attrs());
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetInputCount(), 2);
  NDArray x = MakeIota<float>({2, 3, 4});
  NDArray target = MakeTensor<int64_t>({1}, {-99});
  NDArray y = MakeFilled({6, 4}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &target}, {&y}), 0);
  EXPECT_EQ(Bytes(y), Bytes(x));
  EXPECT_TRUE(log.Empty());
}

TEST(ReshapeTest, SharedStorageReturnsAtOnce) {
  auto op = CreateOp("Reshape");
  NDArray x = MakeIota<float>({2, 3});
  // This wraps x's storage with 7 elements against x's 6. Success shows that the shared-storage
  // check returns before any size or type comparison.
  NDArray y(x.RawData(), {7}, kFloat32);  // mismatched shape, same storage
  ASSERT_EQ(y.RawData(), x.RawData());
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &x}, {&y}), 0);
  EXPECT_TRUE(log.Empty());
}

// First the output has 7 int32 against 6, then 6 float64 against int32. Each refusal leaves the
// 0xA5 fill: 7 * 4 = 28 bytes, then 6 * 8 = 48 bytes.
TEST(ReshapeTest, RefusesCountOrTypeMismatch) {
  auto op = CreateOp("Reshape");
  NDArray x = MakeIota<int32_t>({2, 3});
  NDArray y = MakeFilled({7}, kInt32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &x}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("Reshape", "data size is not equal out data")));
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(28, 0xA5));
  // Cleared so that the second check sees only the dtype record.
  log.Clear();
  NDArray wide = MakeFilled({6}, kFloat64);
  EXPECT_EQ(Forward(*op, {&x, &x}, {&wide}), -1);
  EXPECT_TRUE(log.Only(OpError("Reshape", "input dtype is not equal output dtype")));
  EXPECT_EQ(Bytes(wide), std::vector<uint8_t>(48, 0xA5));
}

// A null input, then a null output, both give -1. With a null source the shared-storage shortcut
// cannot apply.
TEST(ReshapeTest, MissingStorageFails) {
  auto op = CreateOp("Reshape");
  NDArray x(nullptr, {2}, kFloat32);
  NDArray y = MakeFilled({2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x, &x}, {&y}), -1);
  NDArray a = MakeIota<float>({2});
  NDArray b(nullptr, {2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&a, &a}, {&b}), -1);
}

// Both copy a 15-element input into a 15-element output. They refuse a 16-element output with -1
// but, unlike Reshape and Flatten, log nothing and leave its fill.
TEST(SqueezeTest, CopiesOrFailsSilently) {
  for (const char* type : {"Squeeze", "Unsqueeze"}) {
    auto op = CreateInitOp(type, Attrs().Ints("axes", {0}));
    ASSERT_NE(op, nullptr);
    const bool squeeze = std::string(type) == "Squeeze";
    NDArray x = MakeIota<float>(squeeze ? TShape{1, 3, 1, 5} : TShape{3, 5});
    GuardedTensor y(squeeze ? TShape{3, 5} : TShape{1, 3, 5}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), 0) << type;
    EXPECT_EQ(Bytes(y.tensor()), Bytes(x)) << type;
    NDArray big = MakeFilled({16}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x}, {&big}), -1) << type;
    EXPECT_TRUE(log.Empty()) << type;
    EXPECT_EQ(Bytes(big), std::vector<uint8_t>(64, 0xA5));
  }
}

// The axis only shapes the planned output, so every axis tried here copies the same 24 int16
// values.
TEST(FlattenTest, AxisNeverChangesTheBytes) {
  NDArray x = MakeIota<int16_t>({2, 3, 4, 1});
  for (int axis : {0, 1, 3}) {
    auto op = CreateInitOp("Flatten", Attrs().Int("axis", axis));
    ASSERT_NE(op, nullptr);
    NDArray y = MakeFilled({24}, kInt16);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    EXPECT_EQ(Bytes(y), Bytes(x));
  }
}

// A float axis fails at Init with a tagged record. A default Flatten then refuses a 7-element
// output for a 6-element input.
TEST(FlattenTest, FloatAxisFailsInitAndCountMismatchFailsForward) {
  auto bad = CreateOp("Flatten");
  LogRecorder log;
  EXPECT_EQ(bad->Init(Attrs().Float("axis", 1.f)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Flatten invalid attr DType")));
  log.Clear();
  auto op = CreateInitOp("Flatten", Attrs());
  NDArray x = MakeIota<float>({2, 3});
  NDArray y = MakeFilled({7}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("Flatten", "data size is not equal out data")));
}

// A rank-zero double holds one element, so each copy operator fills a one-element output with 2.5.
TEST(CopyOpsTest, RankZeroCopiesOneElement) {
  for (const char* type : {"Reshape", "Flatten", "Squeeze", "Unsqueeze"}) {
    auto op = CreateOp(type);
    NDArray x = MakeTensor<double>({}, {2.5});
    GuardedTensor y({1}, kFloat64);
    EXPECT_EQ(Forward(*op, {&x, &x}, {y.get()}), 0) << type;
    EXPECT_EQ(Values<double>(y.tensor()), std::vector<double>{2.5}) << type;
  }
}

// Each extent is written as int64. The second case shows that an extent above 2^31, 4000000000, is
// carried intact.
TEST(ShapeTest, WritesTheExtents) {
  auto op = CreateOp("Shape");
  struct Case {
    TShape in;
    std::vector<int64_t> want;
  };
  for (const Case& c : {Case{{1, 3, 224, 224}, {1, 3, 224, 224}},
                        Case{{1, 2, 3, 4, 5, 4000000000u}, {1, 2, 3, 4, 5, 4000000000}}}) {
    NDArray x(nullptr, c.in, kUint8);  // only the shape is read
    GuardedTensor y({static_cast<unsigned>(c.want.size())}, kInt64);
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), 0);
    EXPECT_EQ(Values<int64_t>(y.tensor()), c.want);
  }
  // A scalar has no extents, so nothing is written and the one-element output keeps its 0xA5 fill.
  NDArray scalar = MakeTensor<float>({}, {1.f});
  NDArray y = MakeFilled({1}, kInt64);
  EXPECT_EQ(Forward(*op, {&scalar}, {&y}), 0);
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(8, 0xA5));
}

// A float32 output is refused for its type. A one-element int64 output is too small for two
// extents. The records arrive in that order, and the small output keeps its fill.
TEST(ShapeTest, RefusesOutputsThatCannotHoldTheExtents) {
  auto op = CreateOp("Shape");
  NDArray x = MakeIota<float>({2, 3});
  NDArray f = MakeFilled({2}, kFloat32);
  NDArray small = MakeFilled({1}, kInt64);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x}, {&f}), -1);
  EXPECT_EQ(Forward(*op, {&x}, {&small}), -1);
  EXPECT_TRUE(log.InOrder({OpError("Shape", "output dtype should be int64"),
                           OpError("Shape", "output size is smaller than input dims")}));
  EXPECT_EQ(Bytes(small), std::vector<uint8_t>(8, 0xA5));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
