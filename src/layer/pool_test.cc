// MaxPool, AveragePool, LpPool and GlobalLpPool: windows, element types,
// indices and the refusals.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Builds the three list attributes. The kernels read only the first two entries of each list, so
// pads {0, 0, 0, 0} and {0, 0} act the same. Pads {3, 3} means top 3 and left 3.
Attrs Window(std::vector<int> kernel, std::vector<int> strides, std::vector<int> pads) {
  Attrs a;
  a.Ints("kernel_shape", std::move(kernel))
      .Ints("strides", std::move(strides))
      .Ints("pads", std::move(pads));
  return a;
}

// `y` holds Y's raw bytes, so any element type fits. `index` is read from the int64 array even
// when that array was not passed as an output.
struct Pooled {
  int rc;
  std::vector<uint8_t> y;
  std::vector<int64_t> index;
};

// Y and the index array start filled by MakeFilled. The refusal test expects untouched bytes to
// read 0xA5. The index array becomes a second output only with `with_index`.
Pooled Pool(const char* type, const AttributeMap& attrs, const NDArray& x, const TShape& ys,
            TypeFlag y_type, bool with_index = false) {
  auto op = CreateInitOp(type, attrs);
  NDArray in = x;
  NDArray y = MakeFilled(ys, y_type);
  NDArray i = MakeFilled(ys, kInt64);
  std::vector<NDArray*> outs = {&y};
  if (with_index) outs.push_back(&i);
  const int rc = op->Forward({&in}, outs);
  return {rc, Bytes(y), Values<int64_t>(i)};
}

// Reinterprets raw bytes as T. A trailing partial element is dropped by the integer division.
template <typename T>
std::vector<T> As(const std::vector<uint8_t>& bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// The iota gives values 0..31 over two 4x4 planes. The first 2x2, stride 2 window covers cells 0,
// 1, 4 and 5, so its maximum is 5 at index 5. The same window in plane 1 gives 21, because indices
// count across all planes (p * h * w + at).
TEST(MaxPoolTest, MaximaAndFlatIndicesOverAllPlanes) {
  NDArray x = MakeIota<float>({1, 2, 4, 4});
  Pooled r = Pool("MaxPool", Window({2, 2}, {2, 2}, {0, 0, 0, 0}).Int("indices", 1), x,
                  {1, 2, 2, 2}, kFloat32, true);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(As<float>(r.y), (std::vector<float>{5, 7, 13, 15, 21, 23, 29, 31}));
  EXPECT_EQ(r.index, (std::vector<int64_t>{5, 7, 13, 15, 21, 23, 29, 31}));
  // Ties: the first cell; a window of lowest values or NaN: its first cell.
  NDArray ties = MakeTensor<float>({1, 1, 2, 4}, {3, 3, NAN, NAN, 3, 3, NAN, -FLT_MAX});
  // Window 0 holds four 3s; only a strict > replaces the maximum, so index 0 wins. Window 1 holds
  // NaN, NaN, NaN and -FLT_MAX. NaN > m is false, and -FLT_MAX does not beat lowest. The result
  // stays -FLT_MAX at the window's first cell, 0 * 4 + 2 = 2.
  Pooled t = Pool("MaxPool", Window({2, 2}, {2, 2}, {0, 0}).Int("indices", 1), ties, {1, 1, 1, 2},
                  kFloat32, true);
  EXPECT_EQ(As<float>(t.y), (std::vector<float>{3, -FLT_MAX}));
  EXPECT_EQ(t.index, (std::vector<int64_t>{0, 2}));
  // A window without input cells: the lowest value and -1.
  Pooled e = Pool("MaxPool", Window({2, 2}, {1, 1}, {3, 3}).Int("indices", 1),
                  MakeIota<float>({1, 1, 2, 2}), {1, 1, 1, 1}, kFloat32, true);
  EXPECT_EQ(As<float>(e.y), std::vector<float>{-FLT_MAX});
  EXPECT_EQ(e.index, std::vector<int64_t>{-1});
}

TEST(MaxPoolTest, IntegerAndBoolTypes) {
  // All four values equal uint8's lowest value, 0, so nothing beats it and the index is the first
  // cell, 0.
  Pooled u = Pool("MaxPool", Window({2, 2}, {2, 2}, {0, 0}).Int("indices", 1),
                  MakeTensor<uint8_t>({1, 1, 2, 2}, {0, 0, 0, 0}), {1, 1, 1, 1}, kUint8, true);
  EXPECT_EQ(u.y, std::vector<uint8_t>{0});
  EXPECT_EQ(u.index, std::vector<int64_t>{0});
  // int8 windows {-128, -5} and {7, -9} give -5 and 7.
  Pooled i8 = Pool("MaxPool", Window({1, 2}, {1, 2}, {0, 0}),
                   MakeTensor<int8_t>({1, 1, 1, 4}, {-128, -5, 7, -9}), {1, 1, 1, 2}, kInt8);
  EXPECT_EQ(As<int8_t>(i8.y), (std::vector<int8_t>{-5, 7}));
  // The byte 7 loads as true, which beats bool's lowest value (false), and is stored as 1.
  Pooled b = Pool("MaxPool", Window({2, 2}, {2, 2}, {0, 0}), MakeBool({1, 1, 2, 2}, {0, 0, 7, 0}),
                  {1, 1, 1, 1}, kBool);
  EXPECT_EQ(b.y, std::vector<uint8_t>{1});
  Pooled i64 =
      Pool("MaxPool", Window({2, 1}, {1, 1}, {0, 0}),
           MakeTensor<int64_t>({1, 1, 2, 1}, {INT64_MIN, INT64_MIN + 1}), {1, 1, 1, 1}, kInt64);
  EXPECT_EQ(As<int64_t>(i64.y), std::vector<int64_t>{INT64_MIN + 1});
}

// The first window sums 0 + 1 + 4 + 5 = 10 over 4 cells, giving 2.5.
TEST(AveragePoolTest, DivisorsAndPadLimits) {
  Pooled r = Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0, 0, 0}),
                  MakeIota<float>({1, 1, 4, 4}), {1, 1, 2, 2}, kFloat32);
  EXPECT_EQ(As<float>(r.y), (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f}));
  NDArray ones = MakeTensor<float>({1, 1, 3, 3}, std::vector<float>(9, 1.0f));
  // Without count_include_pad, each window divides by its input cells only, so all-ones input
  // averages to 1 everywhere.
  Pooled plain =
      Pool("AveragePool", Window({3, 3}, {1, 1}, {1, 1, 1, 1}), ones, {1, 1, 3, 3}, kFloat32);
  EXPECT_EQ(As<float>(plain.y), std::vector<float>(9, 1.0f));
  // For a corner cell, hs = -1 and he = min(2, 3 + 1) = 2, so the padded window is 3 x 3 = 9. It
  // holds 4 input cells, giving 4/9. Edge cells hold 6 cells, giving 6/9.
  Pooled pad = Pool("AveragePool", Window({3, 3}, {1, 1}, {1, 1, 1, 1}).Int("count_include_pad", 1),
                    ones, {1, 1, 3, 3}, kFloat32);
  const float c = 4.0f / 9, e = 6.0f / 9;
  EXPECT_EQ(As<float>(pad.y), (std::vector<float>{c, e, c, e, 1, e, c, e, c}));
  // The bottom and right limits use the top and left pads (here 0).
  NDArray fours = MakeTensor<float>({1, 1, 3, 3}, std::vector<float>(9, 4.0f));
  // The pads list {0, 0, 1, 1} sets pt = pl = 0. For output (1, 1), hs = 2 and he = min(4, 3 + 0)
  // = 3, so the divisor is 1 x 1. The sum 4 / 1 gives 4, where a 2 x 2 divisor would give 1.
  Pooled edge =
      Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0, 1, 1}).Int("count_include_pad", 1), fours,
           {1, 1, 2, 2}, kFloat32);
  EXPECT_EQ(As<float>(edge.y), std::vector<float>(4, 4.0f));
}

TEST(AveragePoolTest, WrappingSumsBoolAndEmptyWindows) {
  // The int8 sum wraps: 400 becomes 400 - 512 = -112, and -112 / 4 = -28.
  Pooled i8 = Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0}),
                   MakeTensor<int8_t>({1, 1, 2, 2}, {100, 100, 100, 100}), {1, 1, 1, 1}, kInt8);
  EXPECT_EQ(As<int8_t>(i8.y), std::vector<int8_t>{-28});
  // The uint8 sum wraps: 800 mod 256 = 32, and 32 / 4 = 8.
  Pooled u8 = Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0}),
                   MakeTensor<uint8_t>({1, 1, 2, 2}, {200, 200, 200, 200}), {1, 1, 1, 1}, kUint8);
  EXPECT_EQ(u8.y, std::vector<uint8_t>{8});
  // The OR of {0, 3, 0, 0} is true, and 1 / 4 = 0, so the result is 0.
  Pooled b4 = Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0}),
                   MakeBool({1, 1, 2, 2}, {0, 3, 0, 0}), {1, 1, 1, 1}, kBool);
  EXPECT_EQ(b4.y, std::vector<uint8_t>{0});
  // Each 1x1 window divides its own value by 1: 0 stays 0, and byte 3 becomes true, stored as 1.
  Pooled b1 = Pool("AveragePool", Window({1, 1}, {1, 1}, {0, 0}), MakeBool({1, 1, 1, 2}, {0, 3}),
                   {1, 1, 1, 2}, kBool);
  EXPECT_EQ(b1.y, (std::vector<uint8_t>{0, 1}));
  // No input cell: NaN for floats, 0 for integers, 0 with the padded count.
  const Attrs far = Window({2, 2}, {1, 1}, {3, 3});
  EXPECT_TRUE(std::isnan(As<float>(
      Pool("AveragePool", far, MakeIota<float>({1, 1, 2, 2}), {1, 1, 1, 1}, kFloat32).y)[0]));
  EXPECT_EQ(As<int32_t>(
                Pool("AveragePool", far, MakeIota<int32_t>({1, 1, 2, 2}), {1, 1, 1, 1}, kInt32).y),
            std::vector<int32_t>{0});
  // With count_include_pad, the divisor is (he - hs) * (we - ws) = 2 * 2 = 4, so the empty sum
  // gives 0 / 4 = 0.
  Attrs far_pad = far;
  far_pad.Int("count_include_pad", 1);
  EXPECT_EQ(
      As<float>(
          Pool("AveragePool", far_pad, MakeIota<float>({1, 1, 2, 2}), {1, 1, 1, 1}, kFloat32).y),
      std::vector<float>{0});
  // ceil_mode selects nothing.
  NDArray x = MakeIota<double>({1, 1, 5, 5});
  // The output extent comes from Y's shape, 3x3 in both calls. The last column window starts at ws
  // = 4 and is clipped to one column of the 5-wide input.
  EXPECT_EQ(Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0}).Int("ceil_mode", 1), x, {1, 1, 3, 3},
                 kFloat64)
                .y,
            Pool("AveragePool", Window({2, 2}, {2, 2}, {0, 0}), x, {1, 1, 3, 3}, kFloat64).y);
}

// Each case expects rc -1, exactly its listed records, and Y left at its fill bytes.
TEST(MaxPoolTest, RefusalsLeaveOutputsUntouched) {
  const Record mismatch = OpError("Pooling", "output shape or dtype does not match input");
  struct Case {
    const char* type;
    NDArray x;
    TShape y;
    TypeFlag y_type;
    std::vector<Record> records;
  };
  // The float16 code 9 is not among the eleven element types and is reported as unknown. An int32
  // Y differs from X's type. A 1x3 plane count differs from X's 1x2. A rank-3 X fails the rank
  // check.
  const std::vector<Case> cases = {
      {"MaxPool",
       MakeFloat16({1, 1, 2, 2}, {0, 0, 0, 0}),
       {1, 1, 1, 1},
       kFloat16,
       {UnknownType(9)}},
      {"AveragePool",
       MakeFloat16({1, 1, 2, 2}, {0, 0, 0, 0}),
       {1, 1, 1, 1},
       kFloat16,
       {UnknownType(9)}},
      {"MaxPool", MakeIota<float>({1, 1, 2, 2}), {1, 1, 1, 1}, kInt32, {mismatch}},
      {"AveragePool", MakeIota<float>({1, 1, 2, 2}), {1, 1, 1, 1}, kInt32, {mismatch}},
      {"MaxPool", MakeIota<float>({1, 2, 2, 2}), {1, 3, 1, 1}, kFloat32, {mismatch}},
      {"AveragePool",
       MakeIota<float>({1, 1, 4}),
       {1, 1, 1, 1},
       kFloat32,
       {OpError("Pooling", "Input should be 4 dimensions")}},
  };
  for (const Case& c : cases) {
    LogRecorder log;
    Pooled r = Pool(c.type, Window({2, 2}, {2, 2}, {0, 0}), c.x, c.y, c.y_type);
    EXPECT_EQ(r.rc, -1) << c.type;
    EXPECT_EQ(log.Records(), c.records);
    EXPECT_EQ(r.y, std::vector<uint8_t>(r.y.size(), 0xA5));
  }
  {  // An int32 index output: the accessor's record, nothing written.
    // With `indices` set to 1, the op reports two outputs.
    auto op = CreateInitOp("MaxPool", Window({2, 2}, {2, 2}, {0, 0}).Int("indices", 1));
    EXPECT_EQ(op->GetOutputCount(), 2);
    NDArray x = MakeIota<float>({1, 1, 2, 2});
    NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
    NDArray i32 = MakeFilled({1, 1, 1, 1}, kInt32);
    NDArray small = MakeFilled({0}, kInt64);
    LogRecorder log;
    // An int32 index output produces one record from the accessor and a return of -1.
    EXPECT_EQ(Forward(*op, {&x}, {&y, &i32}), -1);
    EXPECT_EQ(log.Records().size(), 1u);
    log.Clear();
    // An index array of 0 elements is smaller than Y's 1 element, so it fails the shape check.
    EXPECT_EQ(Forward(*op, {&x}, {&y, &small}), -1);
    EXPECT_TRUE(log.Only(mismatch));
    EXPECT_EQ(Bytes(y), std::vector<uint8_t>(4, 0xA5));
  }
  for (const char* type : {"MaxPool", "AveragePool"}) {
    auto op = CreateOp(type);
    LogRecorder log;
    // A strides list of one entry fails the two-entry check of the three lists.
    EXPECT_EQ(op->Init(Window({2, 2}, {2}, {0, 0})), -1);
    EXPECT_TRUE(log.Only(OpError("Pooling", "kernel_shape, strides and pads need 2 entries")));
    log.Clear();
    // A missing strides key is refused with a tagged attribute error, not the list check.
    EXPECT_EQ(op->Init(Attrs().Ints("kernel_shape", {2, 2}).Ints("pads", {0, 0})), -1);
    EXPECT_TRUE(log.Only(Tagged(std::string("op_name:") + type + " invalid attr key strides")));
  }
}

TEST(LpPoolTest, NormsInBothLayouts) {
  struct Case {
    AttributeMap attrs;
    TShape x;
    std::vector<float> values;
    TShape y;
    float want;
  };
  // No p is set here, and 3, 4 give 5, so p acts as 2.
  const Attrs w = Window({2, 2}, {1, 1}, {0, 0, 0, 0});
  Attrs nhwc = w;
  // With `is_nchw` set to 0, X is read as [N, H, W, C] = [1, 2, 2, 1].
  nhwc.Int("is_nchw", 0);
  Attrs p1 = Window({1, 2}, {1, 1}, {0, 0});
  p1.Int("p", 1);
  Attrs p3 = p1;
  p3.Int("p", 3);
  Attrs empty = Window({2, 2}, {1, 1}, {3, 3, 0, 0});
  // The terms are pow(x, p) without an absolute value. For p = 1, -1 + 3 = 2. For p = 3, -8 + 1 =
  // -7, and pow(-7, 1/3) is NaN. The pads {3, 3} case leaves every window empty, so the cell stays
  // 0 and its root is 0.
  for (const Case& c : std::vector<Case>{
           {w, {1, 1, 2, 2}, {3, 4, 0, 0}, {1, 1, 1, 1}, 5},
           {nhwc, {1, 2, 2, 1}, {3, 4, 0, 0}, {1, 1, 1, 1}, 5},
           {p1, {1, 1, 1, 2}, {-1, 3}, {1, 1, 1, 1}, 2},
           {p3, {1, 1, 1, 2}, {-2, 1}, {1, 1, 1, 1}, NAN},
           {empty, {1, 1, 2, 2}, {3, 4, 0, 0}, {1, 1, 1, 1}, 0},
       }) {
    auto op = CreateInitOp("LpPool", c.attrs);
    NDArray x = MakeTensor<float>(c.x, c.values);
    NDArray y = MakeFilled(c.y, kFloat32);
    EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
    const float got = Values<float>(y)[0];
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // float32 cells round at every step; float64 stays in double.
  std::vector<float> v(9);
  for (int i = 0; i < 9; ++i) v[i] = 0.3f * i + 0.1f;
  auto op = CreateInitOp("LpPool", Window({3, 3}, {1, 1}, {0, 0}));
  NDArray x = MakeTensor<float>({1, 1, 3, 3}, v);
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  float cell = 0;
  // This mirrors LpAdd for float: widen, add the double term, then round back to float at every
  // step.
  for (float e : v) cell = static_cast<float>(double{cell} + std::pow(double{e}, 2.0));
  EXPECT_EQ(Values<float>(y)[0], static_cast<float>(std::pow(double{cell}, 0.5)));
  NDArray xd = MakeTensor<double>({1, 1, 3, 3}, std::vector<double>(v.begin(), v.end()));
  NDArray yd = MakeFilled({1, 1, 1, 1}, kFloat64);
  EXPECT_EQ(Forward(*op, {&xd}, {&yd}), 0);
  double sum = 0;
  // The double cell never rounds to float, so its sum is formed entirely in double.
  for (float e : v) sum += std::pow(double{e}, 2.0);
  EXPECT_EQ(Values<double>(yd)[0], std::pow(sum, 0.5));
}

TEST(LpPoolTest, Refusals) {
  auto op = CreateInitOp("LpPool", Window({2, 2}, {1, 1}, {0, 0}));
  NDArray x8 = MakeIota<int8_t>({1, 1, 2, 2});
  NDArray y8 = MakeFilled({1, 1, 1, 1}, kInt8);
  NDArray x3 = MakeIota<float>({1, 2, 2});
  NDArray x = MakeIota<float>({1, 1, 2, 2});
  NDArray yd = MakeFilled({1, 1, 1, 1}, kFloat64);
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  LogRecorder log;
  // int8 input is refused before any window is read.
  EXPECT_EQ(Forward(*op, {&x8}, {&y8}), -1);
  EXPECT_TRUE(log.Only(OpError("LpPool", "Only Support float and double.")));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x3}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("Pooling", "Input should be 4 dimensions")));
  log.Clear();
  // A float X with a double Y is reported under the LpPool label rather than under Pooling.
  EXPECT_EQ(Forward(*op, {&x}, {&yd}), -1);
  EXPECT_TRUE(log.Only(OpError("LpPool", "output shape or dtype does not match input")));
  // `y` was the output of the refused rank-3 call and still holds its fill.
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(4, 0xA5));
  auto bad = CreateOp("LpPool");
  log.Clear();
  EXPECT_EQ(bad->Init(Window({2}, {1, 1}, {0, 0})), -1);
  EXPECT_TRUE(log.Only(OpError("LpPool", "kernel_shape, strides and pads need 2 entries")));
}

TEST(GlobalLpPoolTest, PlaneNormsAndRefusals) {
  auto op = CreateInitOp("GlobalLpPool", Attrs());
  // The planes {3, 4} and {6, 8} have 2-norms 5 and 10, and 1-norms 7 and 14.
  NDArray x = MakeTensor<float>({1, 2, 1, 2}, {3, 4, 6, 8});
  NDArray y = MakeFilled({1, 2, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), (std::vector<float>{5, 10}));
  auto p1 = CreateInitOp("GlobalLpPool", Attrs().Int("p", 1));
  EXPECT_EQ(Forward(*p1, {&x}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), (std::vector<float>{7, 14}));

  NDArray x3 = MakeIota<float>({2, 1, 2});
  NDArray y3 = MakeFilled({3}, kFloat32);
  LogRecorder log;
  // The op accepts one input only.
  EXPECT_EQ(Forward(*op, {&x, &x}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("GlobalLpPool", "GlobalLpPool Input: [data]")));
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x3}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("GlobalLpPool", "Input should be 4 dimensions")));
  log.Clear();
  // A 3-element output does not match X's shape.
  EXPECT_EQ(Forward(*op, {&x}, {&y3}), -1);
  EXPECT_TRUE(log.Only(OpError("GlobalLpPool", "output shape or dtype does not match input")));
  EXPECT_EQ(Bytes(y3), std::vector<uint8_t>(12, 0xA5));
  auto bad = CreateOp("GlobalLpPool");
  log.Clear();
  // A float-valued p is refused at Init.
  EXPECT_EQ(bad->Init(Attrs().Float("p", 2)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:GlobalLpPool invalid attr DType")));
}

// Wide rows take the four-cells-at-a-time path for float windows of
// strides 1 and 2: the maxima equal those of the cell-by-cell path that the
// Indices output selects, and the averages the scalar sums, bit for bit,
// with signed zeros, NaN and infinities among the inputs.
TEST(PoolTest, VectorRowsMatchTheCellByCellResults) {
  // Every seventh value is a special (signed zero, NaN, infinity or -FLT_MAX), cycling through six
  // of them. Two planes make the vector path cross plane bases.
  const int64_t h = 6, w = 41;
  std::vector<float> values(2 * h * w);
  for (size_t i = 0; i < values.size(); ++i) {
    const float specials[] = {0.0f, -0.0f, NAN, -INFINITY, INFINITY, -FLT_MAX};
    values[i] = i % 7 == 3 ? specials[(i / 7) % 6] : std::sin(0.91f * i) * 50.0f;
  }
  const NDArray x = MakeTensor<float>({1, 2, uint32_t(h), uint32_t(w)}, values);
  for (int kernel : {1, 2, 3, 5}) {
    for (int stride : {1, 2, 3}) {
      for (int pad : {0, 1, 2}) {
        // Skipping pad >= kernel keeps at least one input cell in every window, so the reference
        // divisor below is never 0.
        if (pad >= kernel) continue;
        // For example, kernel 3, stride 2 and pad 1 give wo = (41 + 2 - 3) / 2 + 1 = 21. VectorRow
        // then gives lo = 1 and hi = (41 - 3 + 1 - 6 - 1) / 2 + 1 = 17, with groups kept only
        // where ow + 4 <= 21.
        const int64_t ho = (h + 2 * pad - kernel) / stride + 1;
        const int64_t wo = (w + 2 * pad - kernel) / stride + 1;
        const TShape ys = {1, 2, uint32_t(ho), uint32_t(wo)};
        const Attrs attrs = Window({kernel, kernel}, {stride, stride}, {pad, pad, pad, pad});
        Pooled plain = Pool("MaxPool", Attrs(attrs), x, ys, kFloat32);
        // Requesting indices turns off the vector path, so `indexed` is the cell-by-cell result.
        // Stride 3 has no vector range, so both sides are scalar there.
        Pooled indexed = Pool("MaxPool", Attrs(attrs).Int("indices", 1), x, ys, kFloat32, true);
        ASSERT_EQ(plain.rc, 0);
        ASSERT_EQ(indexed.rc, 0);
        EXPECT_EQ(plain.y, indexed.y) << kernel << " " << stride << " " << pad;
        for (int include : {0, 1}) {
          Pooled avg =
              Pool("AveragePool", Attrs(attrs).Int("count_include_pad", include), x, ys, kFloat32);
          ASSERT_EQ(avg.rc, 0);
          std::vector<float> want;
          for (int64_t p = 0; p < 2; ++p) {
            for (int64_t oh = 0; oh < ho; ++oh) {
              for (int64_t ow = 0; ow < wo; ++ow) {
                const int64_t hs = oh * stride - pad, ws = ow * stride - pad;
                // The bottom and right limits use the top and left pad, as the kernel does, and
                // the cells are summed in float from +0 in row-major order.
                const int64_t he = std::min(hs + kernel, h + pad),
                              we = std::min(ws + kernel, w + pad);
                const int64_t h0 = std::max<int64_t>(hs, 0), h1 = std::min(he, h);
                const int64_t w0 = std::max<int64_t>(ws, 0), w1 = std::min(we, w);
                float sum = 0.0f;
                for (int64_t r = h0; r < h1; ++r) {
                  for (int64_t c = w0; c < w1; ++c) sum += values[(p * h + r) * w + c];
                }
                const int64_t d = include ? (he - hs) * (we - ws) : (h1 - h0) * (w1 - w0);
                want.push_back(sum / static_cast<float>(d));
              }
            }
          }
          std::vector<uint8_t> want_bytes(want.size() * sizeof(float));
          std::memcpy(want_bytes.data(), want.data(), want_bytes.size());
          EXPECT_EQ(avg.y, want_bytes) << kernel << " " << stride << " " << pad << " " << include;
        }
      }
    }
  }
}

TEST(MaxPoolTest, SharedObjectsAcrossThreads) {
  for (const char* type : {"MaxPool", "AveragePool", "LpPool"}) {
    // A 7x7 input with kernel 3, stride 2 and a top/left pad of 1 gives (7 + 2 - 3) / 2 + 1 = 4,
    // so the output is 4x4.
    auto op = CreateInitOp(type, Window({3, 3}, {2, 2}, {1, 1}));
    EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
      std::vector<float> v(2 * 7 * 7);
      // The inputs depend on t, so each thread's case expects its own results from the one shared
      // op.
      for (size_t j = 0; j < v.size(); ++j) v[j] = std::sin(0.3f * (t + 1) * j);
      ForwardCase c;
      c.inputs.push_back(MakeTensor<float>({1, 2, 7, 7}, v));
      c.outputs.push_back(MakeFilled({1, 2, 4, 4}, kFloat32));
      return c;
    }));
  }
  auto op = CreateInitOp("GlobalLpPool", Attrs());
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({1, 2, 2, 2}, std::vector<float>(8, t + 1.0f)));
    c.outputs.push_back(MakeFilled({1, 2, 1, 1}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
