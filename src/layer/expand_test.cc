/*
 * Tests the Expand layer against a brute-force broadcast oracle. It covers fixed and seeded random
 * shapes across the three data types, the plain-copy path taken when element counts agree, and
 * each refusal. It checks the logged records and that a refused output keeps its guard bytes.
 */
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// y at every output multi-index = x at the aligned index (0 where x's
// extent is 1): a brute-force broadcast of raw elements.
std::vector<uint8_t> Broadcast(const NDArray& x, const TShape& ys) {
  const TShape& xs = x.Shape();
  const size_t size = TypeSizeOf(x.dtype());
  const std::vector<uint8_t> src = Bytes(x);
  const uint32_t r = xs.ndim(), big = ys.ndim();
  std::vector<uint8_t> out;
  std::vector<uint32_t> idx(big, 0);
  // The output index advances like an odometer, last axis fastest, so elements come out in
  // row-major order. For input (3,1) and output index (1,2,3), axis 0 makes at = 2 and axis 1
  // keeps it at 2*1+0 = 2, which picks 3.5.
  for (size_t n = 0; n < ys.ProdSize(); ++n) {
    size_t at = 0;
    for (uint32_t k = 0; k < r; ++k) {
      const uint32_t i = idx[k + big - r];
      at = at * xs[k] + (xs[k] == 1 ? 0 : i);
    }
    out.insert(out.end(), src.begin() + at * size, src.begin() + (at + 1) * size);
    for (uint32_t k = big; k-- > 0;) {
      if (++idx[k] < ys[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

NDArray Shape64(std::vector<int64_t> v) { return MakeTensor<int64_t>({uint32_t(v.size())}, v); }

TEST(ExpandTest, Broadcasts) {
  auto op = CreateOp("Expand");
  struct Case {
    NDArray x;
    std::vector<int64_t> shape;
    TShape y;
  };
  std::vector<Case> cases;
  cases.push_back({MakeTensor<float>({3, 1}, {1.5f, 2.5f, 3.5f}), {2, 3, 4}, {2, 3, 4}});
  // The requested shape (2,1) differs from the (2,3) output yet passes: it only has to be
  // compatible with the input, and the output's shape decides what is written.
  cases.push_back({MakeTensor<int8_t>({1, 3}, {-1, 2, 3}), {2, 1}, {2, 3}});
  cases.push_back({MakeTensor<int32_t>({1}, {42}), {5, 2}, {5, 2}});
  cases.push_back({MakeIota<float>({2, 1, 3}), {2, 4, 3}, {2, 4, 3}});
  for (Case& c : cases) {
    NDArray s = Shape64(c.shape);
    GuardedTensor y(c.y, c.x.dtype());
    ASSERT_EQ(Forward(*op, {&c.x, &s}, {y.get()}), 0) << c.y;
    EXPECT_TRUE(BytesEqual(y.tensor(), Broadcast(c.x, c.y))) << c.y;
  }
  // The first case spelled out.
  std::vector<float> want;
  // Each of the three values repeats four times along the last axis, and the whole block repeats
  // twice along the leading axis.
  for (int i = 0; i < 2; ++i) {
    for (float v : {1.5f, 2.5f, 3.5f}) want.insert(want.end(), 4, v);
  }
  NDArray s = Shape64({2, 3, 4});
  NDArray y = MakeFilled({2, 3, 4}, kFloat32);
  ASSERT_EQ(Forward(*op, {&cases[0].x, &s}, {&y}), 0);
  EXPECT_EQ(Values<float>(y), want);
}

TEST(ExpandTest, SeededBroadcastsMatchTheOracle) {
  auto op = CreateOp("Expand");
  std::mt19937 gen(7);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(gen);
  };
  for (int round = 0; round < 30; ++round) {
    const uint32_t big = pick(1, 5), r = pick(1, big);
    std::vector<uint32_t> yd(big), xd(r);
    for (auto& e : yd) e = pick(1, 4);
    // Each input extent is either the aligned output extent or 1, so every drawn pair is a valid
    // broadcast. The fixed seed keeps the rounds repeatable, and the byte comparison matches
    // arbitrary float bit patterns, NaNs included, exactly.
    for (uint32_t k = 0; k < r; ++k) xd[k] = pick(0, 1) ? yd[k + big - r] : 1;
    const TShape xs(xd.begin(), xd.end()), ys(yd.begin(), yd.end());
    const TypeFlag dtype = std::vector<TypeFlag>{kInt8, kInt32, kFloat32}[round % 3];
    std::vector<uint8_t> bytes(xs.ProdSize() * TypeSizeOf(dtype));
    for (auto& b : bytes) b = static_cast<uint8_t>(pick(0, 255));
    NDArray x = MakeRaw(xs, dtype, bytes.data(), bytes.size());
    NDArray s = Shape64(std::vector<int64_t>(yd.begin(), yd.end()));
    GuardedTensor y(ys, dtype);
    ASSERT_EQ(Forward(*op, {&x, &s}, {y.get()}), 0) << xs << " " << ys;
    EXPECT_TRUE(BytesEqual(y.tensor(), Broadcast(x, ys))) << xs << " " << ys;
  }
}

TEST(ExpandTest, EqualCountsCopyWithoutLookingAtTheShape) {
  auto op = CreateOp("Expand");
  NDArray x = MakeIota<float>({2, 3});
  // On the broadcast path both shape inputs would be refused, the first for its values and the
  // second for its int32 type. Success with an empty log shows that neither is read.
  for (NDArray s : {Shape64({7, 7}), MakeTensor<int32_t>({2}, {7, 7})}) {
    NDArray y = MakeFilled({1, 2, 3}, kFloat32);
    LogRecorder log;
    ASSERT_EQ(Forward(*op, {&x, &s}, {&y}), 0);
    EXPECT_EQ(Values<float>(y), Values<float>(x));
    EXPECT_TRUE(log.Empty());
  }
}

TEST(ExpandTest, Refusals) {
  auto op = CreateOp("Expand");
  NDArray x3 = MakeIota<float>({3});
  NDArray s4 = Shape64({4});
  GuardedTensor y4({4}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x3, &s4}, {y4.get()}), -1);
  EXPECT_TRUE(log.Only(Tagged(
      "Expand operation not support his broadcast mode, input shape: (3,), required shape: (4,)")));
  EXPECT_EQ(Bytes(y4.tensor()), std::vector<uint8_t>(16, 0xA5));
  log.Clear();
  // The requested values print as their low 32 bits.
  NDArray x23 = MakeIota<float>({2, 3});
  // The first requested extent keeps only its low 32 bits, 5, which clashes with the input extent
  // 2.
  NDArray s_big = Shape64({(int64_t{1} << 32) + 5, 3});
  GuardedTensor y43({4, 3}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x23, &s_big}, {y43.get()}), -1);
  EXPECT_TRUE(
      log.Only(Tagged("Expand operation not support his broadcast mode, input shape: "
                      "(2,3), required shape: (5,3)")));
  log.Clear();

  for (TypeFlag t : {kInt64, kUint8}) {
    NDArray x = MakeFilled({3}, t, 1);
    GuardedTensor y({2, 3}, t);
    EXPECT_EQ(Forward(*op, {&x, &s4}, {y.get()}), -1);
  }
  EXPECT_EQ(log.Records(),
            std::vector<Record>(2, OpError("Expand", "data type only support int8, int32, float")));
  log.Clear();

  const Record out = OpError("Expand", "output shape or dtype does not match input");
  struct Case {
    TShape x;
    NDArray s;
    TShape y;
    TypeFlag y_type;
    Record record;
  };
  std::vector<Case> cases;
  // This passes the requested-shape check (1 against 4, 3 against 3). The (2,4) output then fails
  // the broadcast check at its first axis, where 3 meets 2.
  cases.push_back({{3, 1}, Shape64({3, 4}), {2, 4}, kFloat32, out});
  // The counts 3 and 6 differ, so the broadcast path is reached and the int32 shape input is
  // refused there.
  cases.push_back({{3},
                   MakeTensor<int32_t>({2}, {2, 3}),
                   {2, 3},
                   kFloat32,
                   Unsupported("Expand", "int64", kInt32)});
  cases.push_back({{3}, Shape64({2, 3}), {2, 3}, kInt32, out});
  cases.push_back({{}, Shape64({2}), {2}, kFloat32, out});
  cases.push_back({{2, 3}, Shape64({3}), {6, 2}, kFloat32, out});
  // The requested shape is one-dimensional, also when the counts agree.
  const Record rank = OpError("Expand", "shape input should be one-dimensional");
  cases.push_back({{3, 1}, MakeTensor<int64_t>({1, 2}, {3, 4}), {3, 4}, kFloat32, rank});
  cases.push_back({{2, 3}, MakeTensor<int64_t>({1, 2}, {2, 3}), {2, 3}, kFloat32, rank});
  cases.push_back({{3}, MakeTensor<int64_t>({}, {3}), {3}, kFloat32, rank});
  for (Case& c : cases) {
    NDArray x = MakeFilled(c.x, kFloat32, 1);
    GuardedTensor y(c.y, c.y_type);
    EXPECT_EQ(Forward(*op, {&x, &c.s}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
    log.Clear();
  }
  // An output with no elements: nothing to write.
  NDArray s03 = Shape64({0, 3});
  // Both checks pass here: the requested-shape check sees 3 against 3, and in the broadcast check
  // extent 1 meets the empty axis. The zero count then returns before any data is touched.
  NDArray y03({0, 3}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x3, &s03}, {&y03}), 0);
  EXPECT_TRUE(log.Empty());
  EXPECT_EQ(op->GetInputCount(), 2);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
