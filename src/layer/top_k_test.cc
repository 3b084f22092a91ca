// TopK: order, ties, layout along inner axes, NaN and the refusals.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// The return code of one Forward call, with both outputs read back as flat vectors.
struct Result {
  int rc;
  std::vector<float> values;
  std::vector<int64_t> indices;
};

// Builds and initializes a TopK with attrs and passes K as a one-element int64 tensor. Both
// outputs of shape y_shape are pre-filled so that untouched elements show, and they are read back
// whatever rc is.
Result Top(const AttributeMap& attrs, const TShape& x_shape, const std::vector<float>& x, int64_t k,
           const TShape& y_shape) {
  auto op = CreateInitOp("TopK", attrs);
  NDArray in = MakeTensor<float>(x_shape, x);
  NDArray kt = MakeTensor<int64_t>({1}, {k});
  NDArray v = MakeFilled(y_shape, kFloat32);
  NDArray i = MakeFilled(y_shape, kInt64);
  const int rc = Forward(*op, {&in, &kt}, {&v, &i});
  return {rc, Values<float>(v), Values<int64_t>(i)};
}

TEST(TopKTest, LargestFirstLowerPositionsWinTies) {
  struct Case {
    std::vector<float> x;
    int64_t k;
    std::vector<float> values;
    std::vector<int64_t> indices;
  };
  // Each case is a rank-1 input along the default axis. Trace of the fourth: {5,-1,7,5,0} with K 5
  // gives 7 at 2, then the two 5s at 0 and 3 in ascending position, then 0 at 4 and -1 at 1. In
  // the NaN cases both NaNs sink below 1, and position 0 comes before 2.
  for (const Case& c : std::vector<Case>{
           {{3, 1, 3, 2}, 2, {3, 3}, {0, 2}},
           {{1, 2, 2, 2}, 2, {2, 2}, {1, 2}},
           {{1, 2, 2, 2}, 4, {2, 2, 2, 1}, {1, 2, 3, 0}},
           {{5, -1, 7, 5, 0}, 5, {7, 5, 5, 0, -1}, {2, 0, 3, 4, 1}},
           {{NAN, 1, NAN, 2}, 3, {2, 1, NAN}, {3, 1, 0}},
           {{NAN, 1, NAN, 2}, 4, {2, 1, NAN, NAN}, {3, 1, 0, 2}},
       }) {
    const uint32_t k = static_cast<uint32_t>(c.k);
    Result r = Top(Attrs(), {static_cast<uint32_t>(c.x.size())}, c.x, c.k, {k});
    EXPECT_EQ(r.rc, 0);
    // Compared by bits, since a NaN never compares equal to itself.
    EXPECT_TRUE(BitsEqual<float>(NDArray(MakeTensor<float>({k}, r.values)), c.values));
    EXPECT_EQ(r.indices, c.indices);
  }
  // Shape [2,3] with the default axis -1 selects per row: {1,9,4} keeps 9 at 1, and {8,2,7} keeps
  // 8 at 0.
  Result rows = Top(Attrs(), {2, 3}, {1, 9, 4, 8, 2, 7}, 1, {2, 1});
  EXPECT_EQ(rows.values, (std::vector<float>{9, 8}));
  EXPECT_EQ(rows.indices, (std::vector<int64_t>{1, 0}));
}

TEST(TopKTest, InnerAxisLayoutAgainstSortedSlices) {
  // [2, 5, 3] along axis 1, K 3: result i of inner k at o*K*3 + i*3 + k.
  std::vector<float> x(30);
  std::mt19937 rng(7);
  // Values 0 to 5 over 30 elements force many ties.
  for (float& v : x) v = static_cast<float>(rng() % 6);
  Result r = Top(Attrs().Int("axis", 1), {2, 5, 3}, x, 3, {2, 3, 3});
  ASSERT_EQ(r.rc, 0);
  for (int o = 0; o < 2; ++o) {
    for (int k = 0; k < 3; ++k) {
      std::vector<int> pos(5);
      std::iota(pos.begin(), pos.end(), 0);
      // Input element (o, l, k) of [2,5,3] lies at o*15 + l*3 + k.
      auto at = [&](int l) { return x[o * 15 + l * 3 + k]; };
      // A stable sort by descending value keeps equal values in ascending position, which is the
      // order TopK must produce.
      std::stable_sort(pos.begin(), pos.end(), [&](int a, int b) { return at(a) > at(b); });
      for (int i = 0; i < 3; ++i) {
        // o*9 is o*K*inner, with K 3 and inner 3.
        EXPECT_EQ(r.indices[o * 9 + i * 3 + k], pos[i]);
        EXPECT_EQ(r.values[o * 9 + i * 3 + k], at(pos[i]));
      }
    }
  }
  // Axis 0 of [3,2] selects per column: {1,5,3} gives 5 at 1 and 3 at 2, and {6,2,4} gives 6 at 0
  // and 4 at 2. Row i of the [2,2] output holds the i-th best of each column.
  Result col = Top(Attrs().Int("axis", 0), {3, 2}, {1, 6, 5, 2, 3, 4}, 2, {2, 2});
  EXPECT_EQ(col.values, (std::vector<float>{5, 6, 3, 4}));
  EXPECT_EQ(col.indices, (std::vector<int64_t>{1, 0, 2, 2}));
}

TEST(TopKTest, KOutOfRangeAndOtherRefusals) {
  const std::vector<float> x = {1, 2, 3};
  // K 0 succeeds and leaves the fill pattern in place.
  Result zero = Top(Attrs(), {3}, x, 0, {1});
  EXPECT_EQ(zero.rc, 0);
  EXPECT_EQ(Bytes(MakeTensor<float>({1}, zero.values)), std::vector<uint8_t>(4, 0xA5));
  // A negative K, and a K above the axis length of 3, are each refused with one record.
  for (int64_t k : {-1, 4}) {
    LogRecorder log;
    Result r = Top(Attrs(), {3}, x, k, {4});
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(log.Only(OpError("TopK", "K out of range")));
  }
  {
    LogRecorder log;
    // K 2 needs an output of [2,2], so [2,1] is refused.
    EXPECT_EQ(Top(Attrs(), {2, 3}, {1, 2, 3, 4, 5, 6}, 2, {2, 1}).rc, -1);
    EXPECT_TRUE(log.Only(OpError("TopK", "output shape error")));
  }
  {
    LogRecorder log;
    // Axis 1 does not exist on a rank-1 input, and this record carries no operator tag.
    EXPECT_EQ(Top(Attrs().Int("axis", 1), {3}, x, 1, {1}).rc, -1);
    EXPECT_TRUE(log.Only(Untagged(rtc::LS_ERROR, "axis 1 out of range for 1")));
  }
  auto op = CreateInitOp("TopK", Attrs());
  NDArray in = MakeTensor<float>({3}, x);
  // K given as int32 rather than int64 is refused with exactly one record and no write to the
  // values output.
  NDArray k32 = MakeTensor<int32_t>({1}, {1});
  NDArray v = MakeFilled({1}, kFloat32);
  NDArray i = MakeFilled({1}, kInt64);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&in, &k32}, {&v, &i}), -1);
  EXPECT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(Bytes(v), std::vector<uint8_t>(4, 0xA5));
}

TEST(TopKTest, SharedObjectAcrossThreads) {
  auto op = CreateInitOp("TopK", Attrs());
  // One initialized TopK serves every thread; each thread t builds its own sine input of shape
  // [4,10] with K 3.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int t) {
    std::vector<float> v(40);
    for (int j = 0; j < 40; ++j) v[j] = std::sin(0.9f * (t + 1) * j);
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({4, 10}, v));
    c.inputs.push_back(MakeTensor<int64_t>({1}, {3}));
    c.outputs.push_back(MakeFilled({4, 3}, kFloat32));
    c.outputs.push_back(MakeFilled({4, 3}, kInt64));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
