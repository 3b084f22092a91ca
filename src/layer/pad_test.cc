/*
 * Tests Pad on small float grids. It covers padding from the attributes, from the pads input and
 * from the constant input. It checks that each refusal returns -1, leaves exactly one expected log
 * record, and does not write the guarded output, whose bytes stay 0xA5. It also covers Init
 * errors, blob counts and concurrent calls with differing pads.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Flattens the rows in row-major order into one plane.
std::vector<float> Grid(std::vector<std::vector<float>> rows) {
  std::vector<float> out;
  for (const auto& r : rows) out.insert(out.end(), r.begin(), r.end());
  return out;
}

// A 2x2 input padded by one on every side fills a 4x4 output, with the default value 0 around the
// data.
TEST(PadTest, AttributePads) {
  auto op = CreateInitOp(
      "Pad", Attrs().Int("num_inputs", 1).Int("top", 1).Int("bottom", 1).Int("left", 1).Int("right", 1));
  NDArray x = MakeTensor<float>({1, 1, 2, 2}, {1, 2, 3, 4});
  GuardedTensor y({1, 1, 4, 4}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x}, {y.get()}), 0);
  EXPECT_EQ(Values<float>(y.tensor()), Grid({{0, 0, 0, 0}, {0, 1, 2, 0}, {0, 3, 4, 0}, {0, 0, 0, 0}}));
}

TEST(PadTest, PadsAndConstantFromInputs) {
  NDArray x = MakeTensor<float>({1, 1, 2, 2}, {1, 2, 3, 4});
  NDArray pads = MakeTensor<int64_t>({8}, {0, 0, 1, 2, 0, 0, 3, 4});
  NDArray constant = MakeTensor<float>({1}, {2.5f});
  for (float fill : {0.0f, 2.5f}) {
    const bool three = fill != 0.0f;
    auto op = CreateInitOp("Pad", Attrs().Int("num_inputs", three ? 3 : 2).Int("top", 5));
    GuardedTensor y({1, 1, 6, 8}, kFloat32);
    std::vector<NDArray*> in = {&x, &pads};
    if (three) in.push_back(&constant);
    ASSERT_EQ(Forward(*op, in, {y.get()}), 0);
    const float f = fill;
    std::vector<float> want(48, f);
    for (int j = 0; j < 2; ++j) {
      want[8 + 2 + j] = static_cast<float>(1 + j);
      want[16 + 2 + j] = static_cast<float>(3 + j);
    }
    EXPECT_EQ(Values<float>(y.tensor()), want) << fill;
  }
}

// Each case fails one check of the pads or constant inputs, and the 4x4 float output's 64 bytes
// must keep their 0xA5 fill.
TEST(PadTest, PadsInputRefusals) {
  struct Case {
    TShape x_shape;
    NDArray pads;
    std::vector<NDArray> extra;
    Record record;
  };
  std::vector<Case> cases;
  // A nonzero channel begin pad at entry 1 is refused.
  cases.push_back({{1, 1, 2, 2}, MakeTensor<int64_t>({8}, {0, 1, 0, 0, 0, 0, 0, 0}), {},
                   OpError("Pad", "only support dimension 2/3 padding")});
  // Six pads for a 4-D input fail the count check (6 != 8) before the rank is considered.
  cases.push_back({{1, 1, 2, 2}, MakeTensor<int64_t>({6}, {0, 0, 0, 0, 0, 0}), {},
                   OpError("Pad", "only support 4 dimensions padding")});
  // Int32 pads give the int64 type record carrying the int32 code.
  cases.push_back({{1, 1, 2, 2}, MakeTensor<int32_t>({8}, {0, 0, 0, 0, 0, 0, 0, 0}), {},
                   Unsupported("Pad", "int64", kInt32)});
  cases.push_back({{1, 1, 2, 2}, MakeTensor<int64_t>({8}, {0, 0, 0, 0, 0, 0, 0, 0}),
                   {NDArray({0}, kFloat32)}, OpError("Pad", "constant value input is empty")});
  // An int64 constant gives the float32 type record.
  cases.push_back({{1, 1, 2, 2}, MakeTensor<int64_t>({8}, {0, 0, 0, 0, 0, 0, 0, 0}),
                   {MakeTensor<int64_t>({1}, {2})}, Unsupported("Pad", "float32", kInt64)});
  for (Case& c : cases) {
    NDArray x = MakeFilled(c.x_shape, kFloat32, 0);
    GuardedTensor y({1, 1, 4, 4}, kFloat32);
    auto op = CreateInitOp("Pad", Attrs().Int("num_inputs", 2 + static_cast<int>(c.extra.size())));
    std::vector<NDArray*> in = {&x, &c.pads};
    for (NDArray& e : c.extra) in.push_back(&e);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, in, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(64, 0xA5));
  }
  // A 3-D input with six pads: refused before the entries are read (the pads
  // tensor ends at an inaccessible page, so reading entry 6 would fault).
  GuardedTensor pads6({6}, kInt64, 0);
  NDArray x3 = MakeFilled({1, 2, 2}, kFloat32, 0);
  GuardedTensor y({1, 4, 4}, kFloat32);
  auto op = CreateInitOp("Pad", Attrs().Int("num_inputs", 2));
  LogRecorder log;
  // Six pads match 2 * 3, so the count check passes and the rank check refuses the 3-D input.
  EXPECT_EQ(Forward(*op, {&x3, pads6.get()}, {y.get()}), -1);
  EXPECT_TRUE(log.Only(OpError("Pad", "Input should be 4 dimensions")));
  log.Clear();
  // With one input, the rank check after the padding is chosen gives the same record.
  auto one = CreateInitOp("Pad", Attrs().Int("num_inputs", 1));
  EXPECT_EQ(Forward(*one, {&x3}, {y.get()}), -1);
  EXPECT_TRUE(log.Only(OpError("Pad", "Input should be 4 dimensions")));
}

// The fit record covers: top 3 into 2 spare rows, negative left, negative top, and an input wider
// than the output. The output record covers a channel or batch mismatch and an int32 output.
TEST(PadTest, GeometryRefusals) {
  struct Case {
    Attrs attrs;
    TShape x, y;
    TypeFlag y_type;
    Record record;
  };
  const Record fit = OpError("Pad", "pads do not fit the output shape");
  const Record out = OpError("Pad", "output shape or dtype does not match input");
  const std::vector<Case> cases = {
      {Attrs().Int("top", 3), {1, 1, 2, 2}, {1, 1, 4, 4}, kFloat32, fit},
      {Attrs().Int("left", -1), {1, 1, 2, 2}, {1, 1, 2, 4}, kFloat32, fit},
      {Attrs().Int("top", -1), {1, 1, 2, 2}, {1, 1, 2, 2}, kFloat32, fit},
      {Attrs(), {1, 1, 2, 5}, {1, 1, 2, 4}, kFloat32, fit},
      {Attrs(), {1, 1, 2, 2}, {1, 2, 4, 4}, kFloat32, out},
      {Attrs(), {1, 1, 2, 2}, {2, 1, 4, 4}, kFloat32, out},
      {Attrs(), {1, 1, 2, 2}, {1, 1, 4, 4}, kInt32, out},
  };
  for (const Case& c : cases) {
    Attrs attrs = c.attrs;
    auto op = CreateInitOp("Pad", attrs.Int("num_inputs", 1));
    NDArray x = MakeFilled(c.x, kFloat32, 0);
    GuardedTensor y(c.y, c.y_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
  // Input pads are checked the same way; an int8 input gets the type record.
  auto op = CreateInitOp("Pad", Attrs().Int("num_inputs", 2));
  NDArray x = MakeFilled({1, 1, 2, 2}, kFloat32, 0);
  NDArray xi = MakeFilled({1, 1, 2, 2}, kInt8, 0);
  // A top of 2^62 is refused by the int64 fit test and not wrapped. The int8 input passes the pads
  // and rank checks and is refused by the type check.
  NDArray pads = MakeTensor<int64_t>({8}, {0, 0, int64_t{1} << 62, 0, 0, 0, 0, 0});
  NDArray zero = MakeTensor<int64_t>({8}, std::vector<int64_t>(8, 0));
  GuardedTensor y({1, 1, 4, 4}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &pads}, {y.get()}), -1);
  EXPECT_EQ(Forward(*op, {&xi, &zero}, {y.get()}), -1);
  // Exactly these two records appear, in call order.
  EXPECT_EQ(log.Records(), (std::vector<Record>{fit, Unsupported("Pad", "float32", kInt8)}));
}

// A mode of "reflect" is refused. A missing num_inputs gives the attribute record. num_inputs 4 is
// accepted and reported by GetInputCount, yet four inputs are refused at Forward. Two outputs are
// refused.
TEST(PadTest, InitAndCounts) {
  LogRecorder log;
  EXPECT_EQ(CreateOp("Pad")->Init(Attrs().Int("num_inputs", 1).Str("mode", "reflect")), -1);
  EXPECT_TRUE(log.Only(OpError("Pad", "Only support constant mode!!!")));
  log.Clear();
  EXPECT_EQ(CreateOp("Pad")->Init(Attrs()), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Pad invalid attr key num_inputs")));
  log.Clear();
  auto op = CreateInitOp("Pad", Attrs().Int("num_inputs", 4));
  EXPECT_EQ(op->GetInputCount(), 4);
  NDArray x = MakeFilled({1, 1, 2, 2}, kFloat32, 0);
  NDArray y = MakeFilled({1, 1, 2, 2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x, &x, &x, &x}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("Pad", "bottom_blobs size should be 1 or 2 or 3, 1 is for op set "
                                      "10, 2 and 3 is for op set 11")));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x}, {&y, &y}), -1);
  EXPECT_TRUE(log.Only(OpError("Pad", "top_blobs size != 1")));
}

// Every case carries its own pads: top i%3 is at most 2 of the 3 spare rows, and left i%2 is at
// most 1 of the 2 spare columns. The attribute top of 2 is overridden in each case.
TEST(PadTest, ConcurrentCallsUseTheirOwnPads) {
  auto op = CreateInitOp("Pad", Attrs().Int("num_inputs", 2).Int("top", 2));
  auto make = [](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeIota<float>({1, 2, 2, 2}));
    c.inputs.push_back(MakeTensor<int64_t>({8}, {0, 0, i % 3, i % 2, 0, 0, 0, 0}));
    c.outputs.push_back(MakeFilled({1, 2, 5, 4}, kFloat32));
    return c;
  };
  EXPECT_TRUE(ConcurrentForwardMatches(*op, make));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
