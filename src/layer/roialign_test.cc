// RoiAlign: sampling grid, clamping at the borders, both modes and element
// types, and the checks that run before the first write.
#include "layer/roialign.h"

#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Builds attributes with output size, sampling ratio and mode; spatial_scale stays at its default
// of 1.0, so ROI coordinates are map coordinates.
Attrs Align(int out_h, int out_w, int ratio, const std::string& mode = "avg") {
  Attrs a;
  a.Int("output_height", out_h).Int("output_width", out_w).Int("sampling_ratio", ratio);
  return a.Str("mode", mode);
}

// The map value 4y + x of a 4x4 iota is linear, so inside the map every
// bilinear sample equals 4y + x exactly.
TEST(RoiAlignTest, SamplesOnTheGrid) {
  // roi is one (x1, y1, x2, y2) box on image 0; want lists the output bins row by row.
  struct Case {
    Attrs attrs;
    std::vector<float> roi;
    std::vector<float> want;
  };
  for (const Case& c : std::vector<Case>{
           // Defaults: one bin, 3x3 grid at 0.5, 1.5, 2.5.
           {Attrs(), {0, 0, 3, 3}, {7.5f}},
           {Align(1, 1, 0, "max"), {0, 0, 3, 3}, {12.5f}},
           // A forced 2x2 grid: samples at 0.75 and 2.25.
           {Align(1, 1, 2, "max"), {0, 0, 3, 3}, {11.25f}},
           // Narrower than one cell: widened to 1, one sample at 1.5.
           {Attrs(), {1, 1, 1.2f, 1.2f}, {7.5f}},
           // y = -0.5 is clamped to row 0.
           {Attrs(), {0, -1, 1, 0}, {0.5f}},
           // y = -1.5 lies outside: it adds 0 but still counts.
           {Align(1, 1, 2), {0, -2, 1, 0}, {0.25f}},
           // y = 3.5 uses row 3 for both taps.
           {Attrs(), {0, 3, 1, 4}, {12.5f}},
           // A 2x3 output, row by row.
           {Align(2, 3, 1), {0, 0, 3, 2}, {2.5f, 3.5f, 4.5f, 6.5f, 7.5f, 8.5f}},
       }) {
    auto op = CreateInitOp("RoiAlign", c.attrs);
    NDArray x = MakeIota<float>({1, 1, 4, 4});
    NDArray rois = MakeTensor<float>({1, 4}, c.roi);
    NDArray batch = MakeTensor<int64_t>({1}, {0});
    // Only the six-value case has a 2x3 output; every other case is a single bin, so the height is
    // size / width (6 / 3 = 2, or 1 / 1 = 1).
    const uint32_t w = c.want.size() == 6 ? 3 : 1;
    NDArray y = MakeFilled({1, 1, static_cast<uint32_t>(c.want.size()) / w, w}, kFloat32);
    EXPECT_EQ(Forward(*op, {&x, &rois, &batch}, {&y}), 0);
    // The first two ROI coordinates are printed to tell the cases apart on failure.
    EXPECT_EQ(Values<float>(y), c.want) << c.roi[0] << " " << c.roi[1];
  }
}

TEST(RoiAlignTest, ModesTypesAndOutsidePoints) {
  NDArray batch = MakeTensor<int64_t>({1}, {0});
  // "max" starts at 0.
  auto max_op = CreateInitOp("RoiAlign", Align(1, 1, 0, "max"));
  NDArray neg = MakeTensor<float>({1, 1, 2, 2}, {-1, -2, -3, -4});
  NDArray box = MakeTensor<float>({1, 4}, {0, 0, 1, 1});
  NDArray y = MakeFilled({1, 1, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*max_op, {&neg, &box, &batch}, {&y}), 0);
  // Every sample of the box reads negative map values, so the 0 shows that the maximum is seeded
  // with 0 and not with the first sample.
  EXPECT_EQ(Values<float>(y), std::vector<float>{0});
  // float64 end to end.
  auto op = CreateInitOp("RoiAlign", Attrs());
  NDArray xd = MakeIota<double>({1, 1, 4, 4});
  NDArray rd = MakeTensor<double>({1, 4}, {0, 0, 3, 3});
  NDArray yd = MakeFilled({1, 1, 1, 1}, kFloat64);
  EXPECT_EQ(Forward(*op, {&xd, &rd, &batch}, {&yd}), 0);
  EXPECT_EQ(Values<double>(yd), std::vector<double>{7.5});
  // A point outside never reads the map: a NaN at element 0 stays out.
  NDArray nan = MakeTensor<float>({1, 1, 2, 2}, {std::numeric_limits<float>::quiet_NaN(), 1, 1, 1});
  // A box of height 1 from y = -3 gets one row of samples at y = -2.5, which lies outside the map.
  NDArray above = MakeTensor<float>({1, 4}, {0, -3, 1, -2});
  EXPECT_EQ(Forward(*op, {&nan, &above, &batch}, {&y}), 0);
  // Bit comparison, so a NaN read from the map would not pass.
  EXPECT_TRUE(BitsEqual<float>(y, {0.0f}));
  // Two ROIs on two images: each reads its own image.
  NDArray two = MakeIota<float>({2, 1, 2, 2});
  NDArray rois = MakeTensor<float>({2, 4}, {0, 0, 1, 1, 0, 0, 1, 1});
  NDArray order = MakeTensor<int64_t>({2}, {1, 0});
  NDArray y2 = MakeFilled({2, 1, 1, 1}, kFloat32);
  EXPECT_EQ(Forward(*op, {&two, &rois, &order}, {&y2}), 0);
  EXPECT_EQ(Values<float>(y2), (std::vector<float>{4 + 1.5f, 1.5f}));
}

// One sample at (y, x) = (0.25, 0.75): weights w1..w4 = 3/16, 9/16, 1/16,
// 3/16 on the corners 0, 1, 2, 3 of a 2x2 map whose values, in float and in
// double alike, make rounding each product apart give another sum than the fused
// multiply-adds v = fma(w4, X3, fma(w3, X2, fma(w1, X0, w2 * X1))).
template <typename T>
void ExpectFusedSample() {
  const std::vector<T> map = {T(1), T(1) / 3, T(6) / 7, T(11) / 13};
  // At y = 0.25, x = 0.75 the weights are (1 - ly)(1 - lx), (1 - ly)lx, ly(1 - lx) and ly * lx.
  // Every factor is exact in binary, so only the rounding of the products can differ.
  const T w1 = T(0.75) * T(0.25), w2 = T(0.75) * T(0.75);
  const T w3 = T(0.25) * T(0.25), w4 = T(0.25) * T(0.75);
  const T fused = std::fma(w4, map[3], std::fma(w3, map[2], std::fma(w1, map[0], w2 * map[1])));
  const T apart = ((w2 * map[1] + w1 * map[0]) + w3 * map[2]) + w4 * map[3];
  // If both orders agreed, the bit check below would prove nothing about the order the layer uses.
  ASSERT_NE(fused, apart) << "the data must tell the two orders apart";
  auto op = CreateInitOp("RoiAlign", Align(1, 1, 1));
  NDArray x = MakeTensor<T>({1, 1, 2, 2}, map);
  // Size 1 in each direction: the one sample sits at the start + 0.5.
  NDArray rois = MakeTensor<T>({1, 4}, {T(0.25), T(-0.25), T(1.25), T(0.75)});
  NDArray batch = MakeTensor<int64_t>({1}, {0});
  // ElementCode picks the dtype flag that matches T, so one body serves float and double.
  NDArray y = MakeFilled({1, 1, 1, 1}, ElementCode<T>::value);
  ASSERT_EQ(Forward(*op, {&x, &rois, &batch}, {&y}), 0);
  // An exact bit match with fused, so the layer must use that same sequence of fused
  // multiply-adds.
  EXPECT_TRUE(BitsEqual<T>(y, {fused}));
}

TEST(RoiAlignTest, SamplesUseTheFusedOrder) {
  ExpectFusedSample<float>();
  ExpectFusedSample<double>();
}

TEST(RoiAlignTest, AnEmptyMapGivesZero) {
  // With H or W 0 every sample lies outside: it adds 0 and still counts.
  for (const TShape& shape : {TShape{1, 2, 0, 4}, TShape{1, 2, 4, 0}}) {
    for (const char* mode : {"avg", "max"}) {
      SCOPED_TRACE(mode);
      // Two channels, two bin rows and one bin column give a 1x2x2x1 output of four values.
      auto op = CreateInitOp("RoiAlign", Align(2, 1, 2, mode));
      NDArray x = MakeFilled(shape, kFloat32, 0);
      NDArray rois = MakeTensor<float>({1, 4}, {0, 0, 3, 3});
      NDArray batch = MakeTensor<int64_t>({1}, {0});
      GuardedTensor y({1, 2, 2, 1}, kFloat32);
      LogRecorder log;
      EXPECT_EQ(Forward(*op, {&x, &rois, &batch}, {y.get()}), 0);
      // An empty map is not an error: nothing is logged and the call returns 0.
      EXPECT_TRUE(log.Empty());
      // The zeros replace the 0xA5 fill, so every bin was written, as 0, in both modes.
      EXPECT_TRUE(BitsEqual<float>(y.tensor(), {0, 0, 0, 0}));
    }
  }
}

TEST(RoiAlignTest, RefusesBeforeWriting) {
  struct Case {
    Attrs attrs;
    TShape x;
    TypeFlag xt;
    TShape rois;
    TypeFlag rt;
    TShape batch;
    TShape y;
    TypeFlag yt;
    std::string message;  // "" for the accessor's record
    // Set when the expected record carries only the error tag, not the op-name prefix that OpError
    // builds.
    bool tagged_only;
  };
  const TypeFlag f = kFloat32;
  // One case per check; the last has float64 ROIs against a float32 map and expects one record
  // from the accessor.
  const std::vector<Case> cases = {
      {Align(1, 1, 0, "sum"),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1},
       {1, 1, 1, 1},
       f,
       "mode attr only support avg and max",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1},
       {1, 1, 1, 1},
       kFloat64,
       "X's dtype is not equal Y's dtype!",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       kInt8,
       {1, 4},
       f,
       {1},
       {1, 1, 1, 1},
       kInt8,
       "op_name: RoiAlign. msg: values dtype only support float and double, Given dtype: 2",
       true},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 1, 4},
       f,
       {1},
       {1, 1, 1, 1},
       f,
       "Number of dimensions for rois should be exactly 2",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 5},
       f,
       {1},
       {1, 1, 1, 1},
       f,
       "Second dimension for rois should be exactly 4",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1, 1},
       {1, 1, 1, 1},
       f,
       "Number of dimensions for batch indices should be exactly 1",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {2},
       {1, 1, 1, 1},
       f,
       "First dimension (num_rois) of batch_indices and rois don't match",
       false},
      {Attrs(), {1, 2, 2}, f, {1, 4}, f, {1}, {1, 1, 1, 1}, f, "X and Y should be 4-D", false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1},
       {2, 1, 1, 1},
       f,
       "The num_rois of output and n_rois don't match",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1},
       {1, 2, 1, 1},
       f,
       "The channles of output and channels don't match.",
       false},
      {Attrs(),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1},
       {1, 1, 2, 1},
       f,
       "The height of output and height attr don't match.",
       false},
      {Align(1, -1, 0),
       {1, 1, 2, 2},
       f,
       {1, 4},
       f,
       {1},
       {1, 1, 1, 1},
       f,
       "The width of output and width attr don't match.",
       false},
      {Attrs(), {1, 1, 2, 2}, f, {1, 4}, kFloat64, {1}, {1, 1, 1, 1}, f, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto op = CreateInitOp("RoiAlign", c.attrs);
    // All inputs are zero-filled; only shapes and types vary from case to case.
    NDArray x = MakeFilled(c.x, c.xt, 0);
    NDArray rois = MakeFilled(c.rois, c.rt, 0);
    NDArray batch = MakeFilled(c.batch, kInt64, 0);
    GuardedTensor y(c.y, c.yt);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &rois, &batch}, {y.get()}), -1);
    if (c.message.empty()) {
      EXPECT_EQ(log.Records().size(), 1u);
    } else if (c.tagged_only) {
      EXPECT_TRUE(log.Only(Tagged(c.message)));
    } else {
      EXPECT_TRUE(log.Only(OpError("RoiAlign", c.message)));
    }
    // After any refusal every output byte must still hold the 0xA5 fill: nothing is written before
    // the checks end.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
}

// Wrong input or output counts, and int32 batch indices, are each refused before either guarded
// output is touched.
TEST(RoiAlignTest, RefusesOtherCountsAndIndexTypes) {
  auto op = CreateInitOp("RoiAlign", Attrs());
  NDArray x = MakeIota<float>({1, 1, 2, 2});
  NDArray rois = MakeTensor<float>({1, 4}, {0, 0, 1, 1});
  NDArray batch = MakeTensor<int64_t>({1}, {0});
  NDArray batch32 = MakeTensor<int32_t>({1}, {0});
  GuardedTensor y({1, 1, 1, 1}, kFloat32);
  GuardedTensor y2({1, 1, 1, 1}, kFloat32);
  struct Case {
    std::vector<NDArray*> inputs, outputs;
    std::string message;  // "" for the accessor's record alone
  };
  for (const Case& c : std::vector<Case>{
           {{&x, &rois}, {y.get()}, "bottom_blobs size != 3"},
           {{&x, &rois, &batch, &batch}, {y.get()}, "bottom_blobs size != 3"},
           {{&x, &rois, &batch}, {}, "top_blobs size != 1"},
           {{&x, &rois, &batch}, {y.get(), y2.get()}, "top_blobs size != 1"},
           {{&x, &rois, &batch32}, {y.get()}, ""},
       }) {
    SCOPED_TRACE(c.message);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, c.inputs, c.outputs), -1);
    if (c.message.empty()) {
      EXPECT_EQ(log.Records().size(), 1u);
    } else {
      EXPECT_TRUE(log.Only(OpError("RoiAlign", c.message)));
    }
    // Four bytes, one float32 bin, still at the fill value.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(4, 0xA5));
    EXPECT_EQ(Bytes(y2.tensor()), std::vector<uint8_t>(4, 0xA5));
  }
}

// Two images with two ROIs. The first ROI is always valid, so a refusal caused by the second ROI
// must still leave both bins (8 bytes) unwritten.
TEST(RoiAlignTest, RefusesBadIndicesAndHugeGrids) {
  auto op = CreateInitOp("RoiAlign", Attrs());
  NDArray x = MakeIota<float>({2, 1, 2, 2});
  struct Case {
    std::vector<float> rois;
    std::vector<int64_t> batch;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 0, 1, 1, 0, 0, 1, 1}, {0, 2}, "batch index out of range"},
           {{0, 0, 1, 1, 0, 0, 1, 1}, {-1, 0}, "batch index out of range"},
           {{0, 0, 1, 1, 0, 0, 1e30f, 1}, {0, 1}, "sampling grid of a bin is too large"},
           {{0, 0, 1, 1, 0, 0, std::numeric_limits<float>::infinity(), 1},
            {0, 1},
            "sampling grid of a bin is too large"},
       }) {
    NDArray rois = MakeTensor<float>({2, 4}, c.rois);
    NDArray batch = MakeTensor<int64_t>({2}, c.batch);
    GuardedTensor y({2, 1, 1, 1}, kFloat32);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&x, &rois, &batch}, {y.get()}), -1);
    EXPECT_TRUE(log.Only(OpError("RoiAlign", c.message)));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(8, 0xA5));
  }
  // Nothing to write: no ROI, or a zero output height.
  NDArray none = MakeFilled({0, 4}, kFloat32, 0);
  NDArray no_batch = MakeFilled({0}, kInt64, 0);
  NDArray y0 = MakeFilled({0, 1, 1, 1}, kFloat32);
  // Zero ROIs with a zero-row output returns 0 and has nothing to write.
  EXPECT_EQ(Forward(*op, {&x, &none, &no_batch}, {&y0}), 0);
  auto flat = CreateInitOp("RoiAlign", Align(0, 1, 0));
  NDArray rois = MakeTensor<float>({1, 4}, {0, 0, 1, 1});
  NDArray batch = MakeTensor<int64_t>({1}, {0});
  NDArray y1 = MakeFilled({1, 1, 0, 1}, kFloat32);
  // An output height of 0 also returns 0.
  EXPECT_EQ(Forward(*flat, {&x, &rois, &batch}, {&y1}), 0);
}

TEST(RoiAlignTest, InitDefaultsAndCount) {
  auto op = CreateOp("RoiAlign");
  EXPECT_EQ(op->GetInputCount(), 3);
  EXPECT_EQ(op->GetType(), "RoiAlign");
  LogRecorder log;
  // output_height given as a float is refused by Init with one log record.
  EXPECT_EQ(op->Init(Attrs().Float("output_height", 1)), -1);
  EXPECT_EQ(log.Records().size(), 1u);
}

TEST(RoiAlignTest, ConcurrentCallsMatchOneThread) {
  // One op instance serves every thread, so its mutable scratch_ is shared by the concurrent
  // calls.
  auto op = CreateInitOp("RoiAlign", Align(2, 2, 0));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeIota<float>({2, 3, 8, 8}));
    const float s = static_cast<float>(i);
    // Both boxes change with the case index i: the first ROI's x1 and y2 and the second ROI's y1
    // shift, so each case produces different results.
    c.inputs.push_back(MakeTensor<float>({2, 4}, {s, 1, 6, 7 - s, 0.5f, s, 7, 3}));
    c.inputs.push_back(MakeTensor<int64_t>({2}, {1, 0}));
    c.outputs.push_back(MakeFilled({2, 3, 2, 2}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
