/*
 * Tests the Gather and GatherND layers. It covers slice selection along an axis with int32, int64,
 * negative and scalar indices, negative axes resolved against each call's rank, each refusal's
 * logged record with the guarded output left at its 0xA5 fill, and the registration, input count
 * and single output of a set of operators.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Index and axis problems are logged untagged, unlike the operator errors built with OpError.
Record IndexRecord(const std::string& text) { return Untagged(rtc::LS_ERROR, text); }

TEST(GatherTest, SelectsSlices) {
  struct Case {
    int axis;
    NDArray data;
    NDArray indices;
    TShape out;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  // d[i][j] = 10 * i + j.
  const NDArray d23 = MakeTensor<float>({2, 3}, {0, 1, 2, 10, 11, 12});
  // Axis 1 with indices (2,0): each row yields column 2 then column 0, giving (2,0) and (12,10).
  cases.push_back({1, d23, MakeTensor<int64_t>({2}, {2, 0}), {2, 2}, {2, 0, 12, 10}});
  // Axis 0: -2 and -1 wrap to rows 0 and 1, which reproduces the data.
  cases.push_back({0, d23, MakeTensor<int32_t>({2}, {-2, -1}), {2, 3}, {0, 1, 2, 10, 11, 12}});
  // A rank-0 index removes the axis: column 1 of each row, in shape (2).
  cases.push_back({1, d23, MakeTensor<int32_t>({}, {1}), {2}, {1, 11}});
  // Axis -1 is axis 1, and the (2,2) index shape replaces it, giving shape (2,2,2) with rows
  // (0,1),(2,2) then (10,11),(12,12).
  cases.push_back({-1, d23, MakeTensor<int32_t>({2, 2}, {0, 1, 2, 2}), {2, 2, 2},
                   {0, 1, 2, 2, 10, 11, 12, 12}});
  for (Case& c : cases) {
    auto op = CreateInitOp("Gather", Attrs().Int("axis", c.axis));
    const std::vector<uint8_t> before = Bytes(c.indices);
    GuardedTensor y(c.out, kFloat32);
    ASSERT_EQ(Forward(*op, {&c.data, &c.indices}, {y.get()}), 0) << c.out;
    EXPECT_EQ(Values<float>(y.tensor()), c.want) << c.out;
    EXPECT_EQ(Bytes(c.indices), before);
  }
  // An empty index tensor writes nothing.
  auto op = CreateInitOp("Gather", Attrs().Int("axis", 1));
  NDArray empty({0}, kInt64);
  NDArray data = d23;
  NDArray y({2, 0}, kFloat32);
  // Index shape (0) gives an output of shape (2,0), which has no elements and still succeeds.
  EXPECT_EQ(Forward(*op, {&data, &empty}, {&y}), 0);
}

TEST(GatherTest, NegativeAxisFollowsEachCallsRank) {
  auto op = CreateInitOp("Gather", Attrs().Int("axis", -1));
  NDArray idx = MakeTensor<int32_t>({1}, {1});
  NDArray d3 = MakeIota<int32_t>({2, 2, 2});
  NDArray y3 = MakeFilled({2, 2, 1}, kInt32);
  // At rank 3, axis -1 is 2, and index 1 along it takes every second element: 1, 3, 5, 7.
  ASSERT_EQ(Forward(*op, {&d3, &idx}, {&y3}), 0);
  EXPECT_EQ(Values<int32_t>(y3), (std::vector<int32_t>{1, 3, 5, 7}));
  NDArray d2 = MakeIota<int32_t>({2, 3});
  NDArray y2 = MakeFilled({2, 1}, kInt32);
  // The same instance at rank 2 resolves -1 to 1 and returns column 1 (1 and 4), so the axis is
  // not fixed by the first call.
  ASSERT_EQ(Forward(*op, {&d2, &idx}, {&y2}), 0);
  EXPECT_EQ(Values<int32_t>(y2), (std::vector<int32_t>{1, 4}));
  auto make = [](int i) {
    ForwardCase c;
    // Even i builds rank 2 and odd i rank 3. The last extent is 4 in both, so i % 4 and -1
    // (wrapping to 3) are always in range.
    const uint32_t r = 2 + i % 2;
    c.inputs.push_back(r == 2 ? MakeIota<float>({3, 4}) : MakeIota<float>({2, 3, 4}));
    c.inputs.push_back(MakeTensor<int64_t>({2}, {i % 4, -1}));
    c.outputs.push_back(r == 2 ? MakeFilled({3, 2}, kFloat32) : MakeFilled({2, 3, 2}, kFloat32));
    return c;
  };
  EXPECT_TRUE(ConcurrentForwardMatches(*op, make));
}

TEST(GatherTest, Refusals) {
  auto op = CreateInitOp("Gather", Attrs().Int("axis", 1));
  NDArray data = MakeIota<float>({2, 3});
  NDArray bad = MakeTensor<int64_t>({3}, {3, 0, -4});
  GuardedTensor y({2, 3}, kFloat32);
  LogRecorder log;
  // Against extent 3, index 3 is too large and -4 wraps only to -1, while 0 is valid.
  EXPECT_EQ(Forward(*op, {&data, &bad}, {y.get()}), -1);
  // Both bad indices are logged, so Gather checks every index before refusing; GatherND stops at
  // its first bad tuple.
  EXPECT_EQ(log.Records(), (std::vector<Record>{IndexRecord("index 3 out of range for 3"),
                                                IndexRecord("index -4 out of range for 3")}));
  EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(24, 0xA5));
  log.Clear();

  struct Case {
    int axis;
    NDArray data;
    NDArray indices;
    TShape out;
    TypeFlag out_type;
    Record record;
  };
  std::vector<Case> cases;
  cases.push_back({3, MakeIota<float>({2, 2, 2}), MakeTensor<int32_t>({1}, {0}), {2, 2, 2}, kFloat32,
                   IndexRecord("axis 3 out of range for 3")});
  // Rank-0 data has no axis to gather along, not even axis 0.
  cases.push_back({0, MakeTensor<float>({}, {1}), MakeTensor<int32_t>({1}, {0}), {1}, kFloat32,
                   IndexRecord("axis 0 out of range for 0")});
  cases.push_back({0, MakeIota<int16_t>({3}), MakeTensor<int32_t>({1}, {0}), {1}, kInt16,
                   OpError("Gather", "data type only support int8, int32, float")});
  // Uint8 indices with int16 data log the index-type record, so the index dtype is checked before
  // the data dtype.
  cases.push_back({0, MakeIota<int16_t>({3}), MakeTensor<uint8_t>({1}, {0}), {1}, kInt16,
                   OpError("Gather", "indices tensor data type only support int32, int64")});
  // Data (2,3) gathered on axis 1 with 3 indices needs output (2,3). Shape (5) is refused here,
  // and the next case with int32 type gets the same record.
  cases.push_back({1, MakeIota<float>({2, 3}), MakeTensor<int32_t>({3}, {0, 1, 2}), {5}, kFloat32,
                   OpError("Gather", "output shape or dtype does not match input")});
  cases.push_back({1, MakeIota<float>({2, 3}), MakeTensor<int32_t>({3}, {0, 1, 2}), {6}, kInt32,
                   OpError("Gather", "output shape or dtype does not match input")});
  for (Case& c : cases) {
    auto g = CreateInitOp("Gather", Attrs().Int("axis", c.axis));
    GuardedTensor out(c.out, c.out_type);
    EXPECT_EQ(Forward(*g, {&c.data, &c.indices}, {out.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(out.tensor()), std::vector<uint8_t>(Bytes(out.tensor()).size(), 0xA5));
    log.Clear();
  }
}

TEST(GatherNDTest, CopiesAddressedSlices) {
  auto op = CreateOp("GatherND");
  NDArray data = MakeTensor<int32_t>({2, 2}, {0, 1, 2, 3});
  struct Case {
    NDArray indices;
    TShape out;
    std::vector<int32_t> want;
  };
  std::vector<Case> cases;
  // Tuples of length 2 address single elements: (0,1) is 1 and (1,0) is 2. The output keeps the
  // leading index extents (2,1).
  cases.push_back({MakeTensor<int64_t>({2, 1, 2}, {0, 1, 1, 0}), {2, 1}, {1, 2}});
  // Tuples of length 1 address whole rows: row 1 (2,3), then row 0 (0,1).
  cases.push_back({MakeTensor<int64_t>({2, 1}, {1, 0}), {2, 2}, {2, 3, 0, 1}});
  cases.push_back({MakeTensor<int64_t>({3, 2}, {1, 1, 0, 0, 1, 0}), {3}, {3, 0, 2}});
  for (Case& c : cases) {
    GuardedTensor y(c.out, kInt32);
    ASSERT_EQ(Forward(*op, {&data, &c.indices}, {y.get()}), 0) << c.out;
    EXPECT_EQ(Values<int32_t>(y.tensor()), c.want) << c.out;
  }
}

TEST(GatherNDTest, Refusals) {
  auto op = CreateOp("GatherND");
  NDArray data = MakeTensor<float>({2, 2}, {0, 1, 2, 3});
  struct Case {
    NDArray indices;
    TShape out;
    Record record;
  };
  std::vector<Case> cases;
  cases.push_back({MakeTensor<int32_t>({1, 2}, {0, 0}), {1}, Unsupported("GatherND", "int64", kInt32)});
  // The first tuple (0,0) is valid, yet the second tuple's 2 refuses the whole call with nothing
  // written.
  cases.push_back({MakeTensor<int64_t>({2, 2}, {0, 0, 0, 2}), {2}, IndexRecord("index 2 out of range for 2")});
  // Unlike Gather, GatherND never wraps negative coordinates.
  cases.push_back({MakeTensor<int64_t>({1, 2}, {-1, 0}), {1}, IndexRecord("index -1 out of range for 2")});
  cases.push_back({MakeTensor<int64_t>({1, 3}, {0, 0, 0}), {1},
                   IndexRecord("index shape (1,3) is invalid for input shape (2,2)")});
  cases.push_back({MakeTensor<int64_t>({}, {0}), {1},
                   IndexRecord("index shape () is invalid for input shape (2,2)")});
  // Two row tuples of 2 elements each need 4 output elements, not 3.
  cases.push_back({MakeTensor<int64_t>({2, 1}, {0, 1}), {3},
                   OpError("GatherND", "output shape or dtype does not match input")});
  for (Case& c : cases) {
    GuardedTensor y(c.out, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&data, &c.indices}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
  // Uint8 data with valid int64 indices fails the data-type check after the index-type check has
  // passed.
  NDArray bytes = MakeIota<uint8_t>({2});
  NDArray idx = MakeTensor<int64_t>({1, 1}, {0});
  NDArray y = MakeFilled({1}, kUint8);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&bytes, &idx}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("GatherND", "data type only support int8, int32, float")));
}

TEST(GatherTest, IndexOperatorsAreRegistered) {
  struct Case {
    const char* type;
    int inputs;
  };
  for (const Case& c : {Case{"Gather", 2}, Case{"GatherND", 2}, Case{"GatherElements", 2},
                        Case{"ScatterND", 3}, Case{"ScatterElements", 3}, Case{"Range", 3},
                        Case{"OneHot", 3}, Case{"Constant", 0}, Case{"ConstantOfShape", 1},
                        Case{"EyeLike", 1}, Case{"RandomUniform", 1}, Case{"RandomUniformLike", 1}}) {
    auto op = CreateOp(c.type);
    ASSERT_NE(op, nullptr) << c.type;
    EXPECT_EQ(op->GetType(), c.type);
    EXPECT_EQ(op->GetInputCount(), c.inputs) << c.type;
    EXPECT_EQ(op->GetOutputCount(), 1);
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
