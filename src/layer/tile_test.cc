/*
 * Tests the Tile layer in four ways: fixed tables for a 2x3 input, seeded random shapes against an
 * index oracle, refused inputs with their log record and an untouched output, and concurrent calls
 * with differing repeats on one op.
 */
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// y at every output multi-index i = x at (i[k] mod extent[k]).
std::vector<float> TileOracle(const std::vector<float>& x, const std::vector<uint32_t>& xd,
                              const std::vector<uint32_t>& yd) {
  // Walks the output multi-index idx like an odometer and maps each one to its row-major source
  // offset, independently of the merged-axis plan under test.
  const size_t r = xd.size();
  size_t total = 1;
  for (uint32_t e : yd) total *= e;
  std::vector<float> out;
  std::vector<uint32_t> idx(r, 0);
  for (size_t n = 0; n < total; ++n) {
    size_t at = 0;
    // For xd {2, 3} and idx {3, 4}: at = (3 % 2) * 3 + 4 % 3 = 4, so the value is x[4].
    for (size_t k = 0; k < r; ++k) at = at * xd[k] + idx[k] % xd[k];
    out.push_back(x[at]);
    // Increments idx from the last axis, carrying into the axis before whenever one wraps.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < yd[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

NDArray Repeats(std::vector<int64_t> v) { return MakeTensor<int64_t>({uint32_t(v.size())}, v); }

TEST(TileTest, RepeatsTheRows) {
  auto op = CreateOp("Tile");
  NDArray x = MakeTensor<float>({2, 3}, {1, 2, 3, 4, 5, 6});
  struct Case {
    std::vector<int64_t> repeats;
    TShape y;
    std::vector<float> want;
  };
  const std::vector<Case> cases = {
      {{1, 1}, {2, 3}, {1, 2, 3, 4, 5, 6}},
      {{1, 2}, {2, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
      {{2, 1}, {4, 3}, {1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6}},
      {{2, 2}, {4, 6}, {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6, 1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    NDArray rep = Repeats(c.repeats);
    GuardedTensor y(c.y, kFloat32);
    ASSERT_EQ(Forward(*op, {&x, &rep}, {y.get()}), 0) << c.y;
    EXPECT_EQ(Values<float>(y.tensor()), c.want) << c.y;
  }
}

TEST(TileTest, SeededShapesMatchTheOracle) {
  auto op = CreateOp("Tile");
  std::mt19937 gen(99);
  auto pick = [&](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(gen);
  };
  for (int round = 0; round < 30; ++round) {
    // Round 0 fixes rank 3 with repeats {2, 3, 2}, so every axis repeats; later rounds draw rank 1
    // to 4 and extents and repeats of 1 to 3.
    const uint32_t r = round == 0 ? 3 : pick(1, 4);
    std::vector<uint32_t> xd(r), yd(r);
    std::vector<int64_t> rep(r);
    for (uint32_t k = 0; k < r; ++k) {
      xd[k] = pick(1, 3);
      rep[k] = round == 0 ? std::vector<int64_t>{2, 3, 2}[k] : pick(1, 3);
      yd[k] = xd[k] * static_cast<uint32_t>(rep[k]);
    }
    std::vector<float> xv(TShape(xd.begin(), xd.end()).ProdSize());
    // Distinct values make a wrong source index show up as a mismatch.
    for (size_t i = 0; i < xv.size(); ++i) xv[i] = static_cast<float>(i) + 0.5f;
    NDArray x = MakeTensor<float>(TShape(xd.begin(), xd.end()), xv);
    NDArray rt = Repeats(rep);
    GuardedTensor y(TShape(yd.begin(), yd.end()), kFloat32);
    ASSERT_EQ(Forward(*op, {&x, &rt}, {y.get()}), 0);
    EXPECT_EQ(Values<float>(y.tensor()), TileOracle(xv, xd, yd)) << y->Shape();
  }
}

TEST(TileTest, Refusals) {
  auto op = CreateOp("Tile");
  NDArray x = MakeIota<float>({2, 3});
  // A zero repeat: an empty output, nothing written.
  NDArray zero = Repeats({0, 2});
  // Repeat 0 on axis 0 gives 2 * 0 = 0 rows, which passes the shape check; Forward then returns 0
  // before touching data.
  NDArray empty({0, 6}, kFloat32);
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &zero}, {&empty}), 0);
  EXPECT_TRUE(log.Empty());

  const Record out = OpError("Tile", "output shape or dtype does not match input");
  struct Case {
    NDArray x;
    NDArray repeats;
    TShape y;
    Record record;
  };
  std::vector<Case> cases;
  cases.push_back({MakeIota<float>({2, 3}), MakeTensor<int32_t>({2}, {1, 2}), {2, 6},
                   Unsupported("Tile", "int64", kInt32)});
  cases.push_back({MakeIota<int32_t>({2, 3}), Repeats({1, 2}), {2, 6},
                   Unsupported("Tile", "float32", kInt32)});
  cases.push_back({MakeIota<float>({2, 3}), Repeats({2}), {4, 3}, out});
  cases.push_back({MakeIota<float>({2, 3}), Repeats({-1, 1}), {2, 3}, out});
  cases.push_back({MakeIota<float>({2, 2}), Repeats({2, 2}), {4, 5}, out});
  // A repeat of 2^32 + 2 would truncate to 2 as uint32 and give 2 * 2 = 4, matching y, so only the
  // range check rejects it.
  cases.push_back({MakeIota<float>({2, 2}), Repeats({(int64_t{1} << 32) + 2, 1}), {4, 2}, out});
  for (Case& c : cases) {
    GuardedTensor y(c.y, kFloat32);
    EXPECT_EQ(Forward(*op, {&c.x, &c.repeats}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    // Every byte still equals 0xA5, so a refused call wrote nothing to the output.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
    log.Clear();
  }
}

TEST(TileTest, ConcurrentCallsWithTheirOwnRepeats) {
  auto op = CreateOp("Tile");
  auto make = [](int i) {
    ForwardCase c;
    // Varying a over {1, 2} and b over {1, 2, 3} gives the concurrent calls different plans on the
    // same op.
    const int64_t a = 1 + i % 2, b = 1 + i % 3;
    c.inputs.push_back(MakeIota<float>({2, 3}));
    c.inputs.push_back(MakeTensor<int64_t>({2}, {a, b}));
    c.outputs.push_back(MakeFilled({uint32_t(2 * a), uint32_t(3 * b)}, kFloat32));
    return c;
  };
  EXPECT_TRUE(ConcurrentForwardMatches(*op, make));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
