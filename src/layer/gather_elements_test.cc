/*
 * Tests the GatherElements layer through the op bench. It covers worked gathers along each axis
 * with int32 and int64 indices, reuse of one instance, an index tensor shared between cases, each
 * refusal with its exact logged record, a byte-level match against a reference walk for every
 * supported element type, and direct calls to the kernel template. Successful cases also check
 * that the index bytes are unchanged, and refusals check that the guarded output still holds its
 * 0xA5 fill.
 */
#include <random>

#include "layer/gather_elements.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// This is the record every out-of-bounds index must produce; the shape and type refusals below
// each expect a different one.
const Record kOutOfBounds = OpError("GatherElements", "The index values are out of bounds!");

TEST(GatherElementsTest, GathersAlongTheAxis) {
  struct Case {
    Attrs attrs;
    NDArray data;
    NDArray indices;
    std::vector<int32_t> want;
  };
  std::vector<Case> cases;
  // Axis 1 on [[5,6],[7,8]]: row 0 takes columns 1 and 1, giving 6 and 6, and row 1 takes columns
  // 0 and 1, giving 7 and 8.
  cases.push_back({Attrs().Int("axis", 1), MakeTensor<int32_t>({2, 2}, {5, 6, 7, 8}),
                   MakeTensor<int32_t>({2, 2}, {1, 1, 0, 1}), {6, 6, 7, 8}});
  // Axis 0 with an index tensor shorter on the axis than the data (2 rows against 3): out[0][0] =
  // data[2][0] = 16 and out[1][2] = data[0][2] = 12.
  cases.push_back({Attrs().Int("axis", 0), MakeTensor<int32_t>({3, 3}, {10, 11, 12, 13, 14, 15, 16, 17, 18}),
                   MakeTensor<int64_t>({2, 3}, {2, 0, 1, 1, 1, 0}), {16, 11, 15, 13, 14, 12}});
  // With no attribute the axis is 0; -3 wraps once to 0 and selects 4, while 2 selects 6.
  cases.push_back({Attrs(), MakeTensor<int32_t>({3, 1}, {4, 5, 6}), MakeTensor<int32_t>({2, 1}, {2, -3}),
                   {6, 4}});
  cases.push_back({Attrs().Int("axis", 1), MakeTensor<int32_t>({1, 3}, {4, 5, 6}),
                   MakeTensor<int64_t>({1, 2}, {-1, -3}), {6, 4}});
  for (Case& c : cases) {
    auto op = CreateInitOp("GatherElements", c.attrs);
    const std::vector<uint8_t> before = Bytes(c.indices);
    GuardedTensor y(c.indices.Shape(), kInt32);
    ASSERT_EQ(Forward(*op, {&c.data, &c.indices}, {y.get()}), 0);
    EXPECT_EQ(Values<int32_t>(y.tensor()), c.want);
    EXPECT_EQ(Bytes(c.indices), before);
  }
  // Axis -1 on rank 3, on every call.
  auto op = CreateInitOp("GatherElements", Attrs().Int("axis", -1));
  NDArray d = MakeIota<int32_t>({1, 2, 3});
  NDArray i = MakeTensor<int32_t>({1, 2, 1}, {2, 0});
  // Two calls on one instance must give the same result, so nothing carries over between calls.
  // Axis -1 resolves to 2, so the outputs are data[0][0][2] and data[0][1][0].
  for (int call = 0; call < 2; ++call) {
    NDArray y = MakeFilled({1, 2, 1}, kInt32);
    ASSERT_EQ(Forward(*op, {&d, &i}, {&y}), 0);
    EXPECT_EQ(Values<int32_t>(y), (std::vector<int32_t>{2, 3}));
  }
}

TEST(GatherElementsTest, SharedNegativeIndicesStayUnchanged) {
  auto op = CreateInitOp("GatherElements", Attrs().Int("axis", 1));
  NDArray shared = MakeTensor<int64_t>({2, 2}, {-1, -2, 0, -1});
  auto make = [&shared](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({2, 2}, {float(i), float(i + 1), float(i + 2), float(i + 3)}));
    c.inputs.push_back(shared);
    c.outputs.push_back(MakeFilled({2, 2}, kFloat32));
    return c;
  };
  // Every built case carries the same index tensor, and the check after the run expects its
  // original negative values.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, make));
  EXPECT_EQ(Values<int64_t>(shared), (std::vector<int64_t>{-1, -2, 0, -1}));
}

TEST(GatherElementsTest, Refusals) {
  auto op = CreateInitOp("GatherElements", Attrs().Int("axis", 1));
  struct Case {
    NDArray data;
    NDArray indices;
    TShape out;
    TypeFlag out_type;
    Record record;
  };
  const NDArray d = MakeTensor<float>({2, 3}, {0, 1, 2, 3, 4, 5});
  std::vector<Case> cases;
  // With axis extent 3, index 3 fails the upper bound.
  cases.push_back({d, MakeTensor<int32_t>({2, 1}, {0, 3}), {2, 1}, kFloat32, kOutOfBounds});
  // -4 wraps once to -1, which is still below 0.
  cases.push_back({d, MakeTensor<int32_t>({2, 1}, {0, -4}), {2, 1}, kFloat32, kOutOfBounds});
  // 2^32 + 1 is compared as int64 against extent 3 and refused before it is narrowed into the
  // uint32 list, where it would read as 1.
  cases.push_back({d, MakeTensor<int64_t>({2, 1}, {0, (int64_t{1} << 32) + 1}), {2, 1}, kFloat32,
                   kOutOfBounds});
  cases.push_back({MakeFloat16({2, 2}, {0, 0, 0, 0}), MakeTensor<int32_t>({2, 1}, {0, 0}), {2, 1},
                   kFloat16,
                   Unsupported("GatherElements",
                               "bool, int8, uint8, int16, uint16, int32, uint32, int64, uint64, "
                               "float, double",
                               9)});
  // Float16 data with int16 indices logs the index-type record rather than the data-type one, so
  // the index dtype is checked first.
  cases.push_back({MakeFloat16({2, 2}, {0, 0, 0, 0}), MakeTensor<int16_t>({2, 1}, {0, 0}), {2, 1},
                   kFloat16, OpError("GatherElements", "indices's dtype only support int32 or int64.")});
  cases.push_back({MakeIota<int32_t>({2, 3}), MakeTensor<int32_t>({2, 1}, {0, 0}), {2, 1}, kFloat32,
                   OpError("GatherElements", "output's shape is not equal input's type!")});
  // The output has six elements like the indices but shape (3,2), so it is refused: the shapes
  // must match, not just the counts.
  cases.push_back({d, MakeTensor<int32_t>({2, 3}, {0, 0, 0, 0, 0, 0}), {3, 2}, kFloat32,
                   OpError("GatherElements", "output's shape is not equal indices's shape!")});
  for (Case& c : cases) {
    GuardedTensor y(c.out, c.out_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.data, &c.indices}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
  // Indices that disagree with the data off the axis; an axis out of range.
  auto rows = CreateInitOp("GatherElements", Attrs().Int("axis", 0));
  NDArray idx22 = MakeTensor<int32_t>({2, 2}, {0, 0, 0, 0});
  GuardedTensor y22({2, 2}, kFloat32);
  NDArray data = d;
  LogRecorder log;
  // Axis 0 lets the row counts differ, but the indices' 2 columns against the data's 3 break the
  // rule off the axis.
  EXPECT_EQ(Forward(*rows, {&data, &idx22}, {y22.get()}), -1);
  EXPECT_TRUE(log.Only(OpError("GatherElements", "indices shape does not match data shape")));
  log.Clear();
  auto far = CreateInitOp("GatherElements", Attrs().Int("axis", 2));
  // Axis 2 lies outside rank 2, and this record is logged without the operator tag.
  EXPECT_EQ(Forward(*far, {&data, &idx22}, {y22.get()}), -1);
  EXPECT_TRUE(log.Only(Untagged(rtc::LS_ERROR, "axis 2 out of range for 2")));
  // Zero-extent indices: nothing to do.
  NDArray none({2, 0}, kInt32);
  NDArray y0({2, 0}, kFloat32);
  // A (2,0) index tensor has no elements, so the call succeeds with nothing to validate or write.
  EXPECT_EQ(Forward(*op, {&data, &none}, {&y0}), 0);
}

// The oracle: output at multi-index i = data at i with the axis coordinate
// replaced by the (wrapped) index.
std::vector<uint8_t> Oracle(const NDArray& data, const std::vector<int64_t>& idx,
                            const TShape& is, uint32_t axis) {
  const TShape& ds = data.Shape();
  const size_t size = TypeSizeOf(data.dtype());
  const std::vector<uint8_t> src = Bytes(data);
  std::vector<uint8_t> out;
  // `at` is the output multi-index. It is advanced like an odometer after each element, so it
  // follows the row-major order of `idx`.
  std::vector<uint32_t> at(is.ndim(), 0);
  for (size_t p = 0; p < idx.size(); ++p) {
    size_t flat = 0;
    for (uint32_t k = 0; k < ds.ndim(); ++k) {
      // Every data coordinate comes from `at` except the axis one, which takes the index wrapped
      // once. With data (2,3,4), axis 1, at (1,0,2) and index -1, the coordinates are (1,2,2) and
      // flat = (1*3+2)*4+2 = 22.
      const int64_t c = k == axis ? (idx[p] < 0 ? idx[p] + ds[k] : idx[p]) : at[k];
      flat = flat * ds[k] + static_cast<size_t>(c);
    }
    out.insert(out.end(), src.begin() + flat * size, src.begin() + (flat + 1) * size);
    // The last axis moves fastest; when it reaches its extent it resets to 0 and carries into the
    // axis before it.
    for (uint32_t k = is.ndim(); k-- > 0;) {
      if (++at[k] < is[k]) break;
      at[k] = 0;
    }
  }
  return out;
}

TEST(GatherElementsTest, AllTypesMatchTheOracle) {
  std::mt19937 gen(31);
  const std::vector<TypeFlag> types = {kBool,  kUint8,  kInt8,  kUint16,  kInt16,  kUint32,
                                       kInt32, kUint64, kInt64, kFloat32, kFloat64};
  for (TypeFlag t : types) {
    for (TypeFlag it : {kInt32, kInt64}) {
      const TShape ds = {2, 3, 4};
      // The axis is random, and the indices get a random extent of 1 to 5 on it, so the output may
      // be shorter or longer there than the data.
      const uint32_t axis = gen() % 3;
      TShape is = ds;
      is[axis] = 1 + gen() % 5;
      std::vector<uint8_t> bytes(ds.ProdSize() * TypeSizeOf(t));
      // Bool data gets only 0 or 1 per byte; other types take arbitrary bytes, which are compared
      // bit for bit.
      for (auto& b : bytes) b = t == kBool ? gen() & 1 : static_cast<uint8_t>(gen());
      NDArray data = MakeRaw(ds, t, bytes.data(), bytes.size());
      std::vector<int64_t> idx(is.ProdSize());
      const int extent = static_cast<int>(ds[axis]);
      // Values lie in [-extent, extent). With extent 3, gen() % 6 - 3 spans -3..2, so every index
      // is valid after at most one wrap.
      for (auto& v : idx) v = static_cast<int64_t>(gen() % (2 * extent)) - extent;
      NDArray indices;
      if (it == kInt64) {
        indices = MakeTensor<int64_t>(is, idx);
      } else {
        indices = MakeTensor<int32_t>(is, std::vector<int32_t>(idx.begin(), idx.end()));
      }
      auto op = CreateInitOp("GatherElements", Attrs().Int("axis", static_cast<int>(axis)));
      GuardedTensor y(is, t);
      ASSERT_EQ(Forward(*op, {&data, &indices}, {y.get()}), 0) << t << " " << it;
      EXPECT_TRUE(BytesEqual(y.tensor(), Oracle(data, idx, is, axis))) << t << " " << it;
    }
  }
}

TEST(GatherElementsTest, KernelReadsIndicesOnly) {
  const TShape ds = {3};
  const double data[3] = {1.5, 2.5, 3.5};
  const TShape is = {2};
  const int idx32[2] = {-3, -1};
  const long idx64[2] = {-1, 3};
  double out[2] = {0, 0};
  const int axis = 0;
  std::vector<uint32_t> list;
  EXPECT_EQ((GatherElementsHelper<double, int>(ds, data, is, idx32, axis, out, &list)), 0);
  EXPECT_EQ(out[0], 1.5);
  EXPECT_EQ(out[1], 3.5);
  LogRecorder log;
  // Index -1 passes but 3 fails. out[0] still holds 1.5 rather than 3.5, which shows that
  // validation ends before any element is written.
  EXPECT_EQ((GatherElementsHelper<double, long>(ds, data, is, idx64, axis, out, &list)), -1);
  EXPECT_TRUE(log.Only(kOutOfBounds));
  EXPECT_EQ(out[0], 1.5);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
