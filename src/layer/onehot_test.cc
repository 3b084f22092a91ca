/*
 * Exercises OneHot with the op_bench helpers: where the depth dimension lands for each axis, off
 * values of every element width kept bit for bit, conversion of indices and depth from other
 * dtypes, and refusals that log one record, leave the output bytes untouched and leave the
 * caller's indices unchanged.
 */
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Depth wraps d in a one-element int64 tensor; the layer reads only its element 0.
NDArray Depth(int64_t d) { return MakeTensor<int64_t>({1}, {d}); }
NDArray OffOn() { return MakeTensor<float>({2}, {0, 1}); }

TEST(OneHotTest, PlacesTheNewDimension) {
  struct Case {
    Attrs attrs;
    std::vector<float> want;
  };
  // Default axis -1 becomes 1 for rank-1 indices, and -2 becomes 0. With axis 0 the place is
  // index*3 + l, so indices 0, 2, 2 (the -1 wrapped) set places 0, 7 and 8.
  for (const Case& c : {Case{Attrs(), {1, 0, 0, 0, 0, 1, 0, 0, 1}},
                        Case{Attrs().Int("axis", 0), {1, 0, 0, 0, 0, 0, 0, 1, 1}},
                        Case{Attrs().Int("axis", -2), {1, 0, 0, 0, 0, 0, 0, 1, 1}},
                        Case{Attrs().Int("axis", 1), {1, 0, 0, 0, 0, 1, 0, 0, 1}}}) {
    auto op = CreateInitOp("OneHot", c.attrs);
    NDArray idx = MakeTensor<int64_t>({3}, {0, 2, -1});
    NDArray depth = Depth(3);
    NDArray values = OffOn();
    GuardedTensor y({3, 3}, kFloat32);
    ASSERT_EQ(Forward(*op, {&idx, &depth, &values}, {y.get()}), 0);
    EXPECT_EQ(Values<float>(y.tensor()), c.want);
    // The layer wraps -1 in its own copy, so the caller's tensor still holds -1.
    EXPECT_EQ(Values<int64_t>(idx), (std::vector<int64_t>{0, 2, -1}));
  }
  // Off 5, on 7 in int32; rank 2 with the axis in the middle.
  auto op = CreateInitOp("OneHot", Attrs().Int("axis", 1));
  NDArray idx = MakeTensor<int32_t>({2, 2}, {0, 1, 1, 0});
  NDArray depth = Depth(2);
  NDArray values = MakeTensor<int32_t>({2}, {5, 7});
  GuardedTensor y({2, 2, 2}, kInt32);
  ASSERT_EQ(Forward(*op, {&idx, &depth, &values}, {y.get()}), 0);
  // With axis 1, outer and inner are both 2 and the place is (o*2 + index)*2 + l: indices 0, 1, 1,
  // 0 set places 0, 3, 6 and 5.
  EXPECT_EQ(Values<int32_t>(y.tensor()), (std::vector<int32_t>{7, 5, 5, 7, 5, 7, 7, 5}));
}

// Off values of one repeated byte and of mixed bytes, in every width: the
// off places hold exactly the off value's bits.
TEST(OneHotTest, OffValuesOfEveryWidth) {
  auto op = CreateInitOp("OneHot", Attrs());
  NDArray idx = MakeTensor<int64_t>({2}, {1, 0});
  NDArray depth = Depth(3);
  const auto check = [&](auto off, auto on, TypeFlag dtype) {
    using T = decltype(off);
    NDArray values = MakeTensor<T>({2}, {off, on});
    GuardedTensor y({2, 3}, dtype);
    ASSERT_EQ(Forward(*op, {&idx, &depth, &values}, {y.get()}), 0) << dtype;
    EXPECT_TRUE(BitsEqual<T>(y.tensor(), {off, on, off, on, off, off})) << dtype;
  };
  check(int8_t{3}, int8_t{9}, kInt8);
  // 0x0101 repeats one byte and takes the memset path; 0x0102 does not and takes fill_n.
  check(int16_t{0x0101}, int16_t{2}, kInt16);
  check(int16_t{0x0102}, int16_t{2}, kInt16);
  check(int32_t{-1}, int32_t{0}, kInt32);
  check(int64_t{-1}, int64_t{1}, kInt64);
  // -0.0 has a sign byte among zero bytes, so it is filled element by element and the off places
  // keep the sign bit instead of becoming +0.
  check(-0.0, 1.0, kFloat64);
  check(-0.0f, 1.0f, kFloat32);
}

TEST(OneHotTest, IndexAndDepthConversions) {
  auto op = CreateInitOp("OneHot", Attrs());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    NDArray idx;
    NDArray depth;
    std::vector<float> want;  // (n, 3)
  };
  std::vector<Case> cases;
  // Floats truncate toward zero and NaN gives 0: 2.9 gives 2, -0.5 gives 0, -1.5 gives -1 and
  // wraps to 2.
  cases.push_back({MakeTensor<float>({4}, {2.9f, -0.5f, -1.5f, nan}), Depth(3),
                   {0, 0, 1, 1, 0, 0, 0, 0, 1, 1, 0, 0}});
  cases.push_back({MakeTensor<int32_t>({1}, {2}), MakeTensor<float>({1}, {3.7f}), {0, 0, 1}});
  // Only the first depth element is read, so depth is 3, not 9.
  cases.push_back({MakeTensor<int32_t>({1}, {1}), MakeTensor<int64_t>({2}, {3, 9}), {0, 1, 0}});
  // All ones in uint64 is read as signed -1 and wraps to 2.
  cases.push_back({MakeTensor<uint64_t>({1}, {~uint64_t{0}}), Depth(3), {0, 0, 1}});
  cases.push_back({MakeBool({2}, {1, 0}), Depth(3), {0, 1, 0, 1, 0, 0}});
  for (Case& c : cases) {
    NDArray values = OffOn();
    GuardedTensor y({c.idx.Shape()[0], 3}, kFloat32);
    ASSERT_EQ(Forward(*op, {&c.idx, &c.depth, &values}, {y.get()}), 0) << c.idx.dtype();
    EXPECT_EQ(Values<float>(y.tensor()), c.want) << c.idx.dtype();
  }
}

TEST(OneHotTest, Refusals) {
  struct Case {
    int axis;
    NDArray idx;
    NDArray depth;
    NDArray values;
    TShape out;
    TypeFlag out_type;
    Record record;
  };
  const NDArray i3 = MakeTensor<int64_t>({3}, {0, 1, 2});
  const Record depth_msg = OpError("OneHot", "depth must be positive.");
  const Record axis_msg =
      OpError("OneHot", "The axis accepted range is [0, r], where r = rank(indices).");
  const Record shape_msg = OpError("OneHot", "tmp_shape is not equal output_shape.");
  const Record few = OpError("OneHot", "depth or values has too few elements");
  std::vector<Case> cases;
  cases.push_back({-1, i3, MakeTensor<float>({1}, {0}), OffOn(), {3, 3}, kFloat32, depth_msg});
  cases.push_back({-1, i3, MakeTensor<float>({1}, {-1}), OffOn(), {3, 3}, kFloat32, depth_msg});
  // NaN depth converts to 0 and is refused like 0.
  cases.push_back({-1, i3, MakeTensor<float>({1}, {std::nanf("")}), OffOn(), {3, 3}, kFloat32,
                   depth_msg});
  // For rank 1, -3 becomes -1 and 2 exceeds r; both fall outside [0, 1].
  cases.push_back({-3, i3, Depth(3), OffOn(), {3, 3}, kFloat32, axis_msg});
  cases.push_back({2, i3, Depth(3), OffOn(), {3, 3}, kFloat32, axis_msg});
  cases.push_back({-1, i3, Depth(2), OffOn(), {3, 2}, kFloat32,
                   OpError("OneHot", "The indices range is [-depth, depth-1].")});
  cases.push_back({-1, MakeTensor<int64_t>({}, {0}), Depth(3), OffOn(), {3}, kFloat32,
                   OpError("OneHot", "rank must be greater than or equal 1.")});
  cases.push_back({-1, i3, Depth(3), OffOn(), {3, 4}, kFloat32, shape_msg});
  // The depth is compared in 64 bits with the output extent 3 and does not match.
  cases.push_back({-1, i3, Depth((int64_t{1} << 32) + 3), OffOn(), {3, 3}, kFloat32, shape_msg});
  cases.push_back({-1, i3, Depth(3), MakeFloat16({2}, {0, 0x3c00}), {3, 3}, kFloat16,
                   UnknownType(kFloat16)});
  // With a float32 output the dtype mismatch is found before the float16 check.
  cases.push_back({-1, i3, Depth(3), MakeFloat16({2}, {0, 0x3c00}), {3, 3}, kFloat32,
                   OpError("OneHot", "output's dtype is not equal values's dtype!")});
  cases.push_back({-1, MakeFloat16({3}, {0, 0, 0}), Depth(3), OffOn(), {3, 3}, kFloat32,
                   UnknownType(kFloat16)});
  cases.push_back({-1, i3, Depth(3), MakeTensor<float>({1}, {0}), {3, 3}, kFloat32, few});
  cases.push_back({-1, i3, NDArray({0}, kInt64), OffOn(), {3, 3}, kFloat32, few});
  for (Case& c : cases) {
    auto op = CreateInitOp("OneHot", Attrs().Int("axis", c.axis));
    GuardedTensor y(c.out, c.out_type);
    const std::vector<uint8_t> before = Bytes(c.idx);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.idx, &c.depth, &c.values}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
    // Negative wrapping happens in the layer's copy, so the input indices stay byte for byte as
    // before.
    EXPECT_EQ(Bytes(c.idx), before);
  }
  // Zero-extent indices: an empty output, nothing written.
  auto op = CreateInitOp("OneHot", Attrs());
  NDArray none({0}, kInt64);
  NDArray depth = Depth(3);
  NDArray values = OffOn();
  NDArray y({0, 3}, kFloat32);
  // The zero-element output is never asked for an address, and the zero total returns 0 before any
  // fill.
  EXPECT_EQ(Forward(*op, {&none, &depth, &values}, {&y}), 0);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
