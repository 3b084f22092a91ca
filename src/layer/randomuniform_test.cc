/*
 * Tests RandomUniform and RandomUniformLike against a written-out reference of the float32
 * formula. The cases cover exact seeded sequences in both types, how seeds convert, bounds in
 * either order, and agreement across runs and threads. Each refusal must log exactly one record
 * and leave the bytes of a guarded output untouched. Unseeded ops are checked only by two calls
 * giving different bytes.
 */
#include <cmath>
#include <limits>
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// The written-out float32 definition for one seed.
std::vector<float> Floats(uint32_t seed, float low, float high, size_t n) {
  // Follows Fill's float32 path step for step, including the clamp and the fma, so the comparison
  // can be exact.
  std::mt19937 engine(seed);
  std::vector<float> out;
  for (size_t i = 0; i < n; ++i) {
    float u = static_cast<float>(engine()) * 0x1p-32f;
    if (u >= 1.0f) u = 1.0f - 0x1p-24f;
    out.push_back(std::fma(high - low, u, low));
  }
  return out;
}

std::vector<float> RunSeeded(const Attrs& extra, float seed, uint32_t n) {
  Attrs attrs = extra;
  // shape {n} makes the count match the GuardedTensor of n float32 elements.
  auto op = CreateInitOp("RandomUniform", attrs.Ints("shape", {int(n)}).Float("seed", seed));
  GuardedTensor y({n}, kFloat32);
  EXPECT_EQ(Forward(*op, {}, {y.get()}), 0);
  return Values<float>(y.tensor());
}

TEST(RandomUniformTest, SeededSequences) {
  const std::vector<float> f = RunSeeded(Attrs().Int("dtype", 10), 0.0f, 3);
  EXPECT_EQ(f, (std::vector<float>{0.548813522f, 0.592844605f, 0.715189338f}));

  auto wide = CreateInitOp("RandomUniform",
                           Attrs().Int("dtype", 11).Ints("shape", {3}).Float("seed", 0.0f));
  GuardedTensor y({3}, kFloat64);
  ASSERT_EQ(Forward(*wide, {}, {y.get()}), 0);
  EXPECT_EQ(Values<double>(y.tensor()),
            (std::vector<double>{0.5928446165166826, 0.8442657442565983, 0.8579456199898299}));

  // Seeds convert by truncation, saturating at the ends.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float seed;
    uint32_t engine_seed;
  };
  // 42.9 truncates to 42, -5 and NaN give 0, infinity saturates, and 2^32 + 2^17 keeps only 131072
  // in the low 32 bits.
  for (const Case& c : {Case{42.9f, 42}, Case{-5.0f, 0}, Case{std::nanf(""), 0},
                        Case{inf, 0xFFFFFFFFu}, Case{4294967296.0f + 65536.0f * 2, 131072}}) {
    EXPECT_EQ(RunSeeded(Attrs(), c.seed, 5), Floats(c.engine_seed, 0.0f, 1.0f, 5)) << c.seed;
  }
  // Bounds in either order; equal bounds give the bound.
  EXPECT_EQ(RunSeeded(Attrs().Float("low", -3).Float("high", 5), 7.0f, 8), Floats(7, -3, 5, 8));
  // Equal bounds make d zero, so fma returns low exactly.
  EXPECT_EQ(RunSeeded(Attrs().Float("low", 2.5f).Float("high", 2.5f), 1.0f, 4),
            std::vector<float>(4, 2.5f));
  // Reversed bounds give (1, 5]: u = 0 yields low = 5, and u just below 1 gives 1 + 2^-22, which
  // stays above 1.
  for (float v : RunSeeded(Attrs().Float("low", 5).Float("high", 1), 3.0f, 64)) {
    EXPECT_TRUE(v <= 5.0f && v > 1.0f) << v;
  }
}

TEST(RandomUniformTest, RunsAndThreadsAgree) {
  // The {3, 2} output has the six elements of shape {2, 3}; only counts are compared, not
  // dimensions.
  auto op = CreateInitOp("RandomUniform", Attrs().Ints("shape", {2, 3}).Float("seed", 9.0f));
  auto make = [](int) {
    ForwardCase c;
    c.outputs.push_back(MakeFilled({3, 2}, kFloat32));
    return c;
  };
  // Each Forward seeds its own engine from the stored seed, so every run and thread is expected to
  // write the same values.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, make));
}

TEST(RandomUniformTest, CountsTypesAndInit) {
  const Record count = OpError("RandomUniform", "shape's prodsize() not equal output's prodsize()!");
  struct Case {
    std::vector<int> shape;
    int dtype;
    TShape out;
    TypeFlag out_type;
    int rc;
    Record record;
  };
  // An empty "shape" counts as one element, and {-2, -3} is refused even though its product's
  // magnitude is 6; dtype 6 is unsupported, and dtype 10 with a float64 output fails the output
  // check.
  const std::vector<Case> cases = {
      {{}, 10, {1, 1}, kFloat32, 0, {}},
      {{2, 3}, 10, {3, 1, 2}, kFloat32, 0, {}},
      {{2, 3}, 10, {8}, kFloat32, -1, count},
      {{-2, -3}, 10, {6}, kFloat32, -1, count},
      {{2, 3}, 6, {6}, kInt32, -1, Unsupported("RandomUniform", "double, float", 6)},
      {{2, 3}, 10, {6}, kFloat64, -1,
       OpError("RandomUniform", "output shape or dtype does not match input")},
  };
  for (const Case& c : cases) {
    auto op = CreateInitOp("RandomUniform",
                           Attrs().Int("dtype", c.dtype).Ints("shape", c.shape).Float("seed", 1));
    GuardedTensor y(c.out, c.out_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {}, {y.get()}), c.rc);
    if (c.rc == 0) {
      EXPECT_TRUE(log.Empty());
    } else {
      EXPECT_TRUE(log.Only(c.record));
      // The 0xA5 guard pattern must still be intact, which shows that a refusal writes nothing.
      EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
    }
  }
  LogRecorder log;
  // Init fails when "shape" is missing.
  EXPECT_EQ(CreateOp("RandomUniform")->Init(Attrs().Float("seed", 1)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:RandomUniform invalid attr key shape")));
  log.Clear();
  auto unseeded = CreateOp("RandomUniform");
  // A missing seed is only logged.
  EXPECT_EQ(unseeded->Init(Attrs().Ints("shape", {64})), 0);
  EXPECT_TRUE(log.Only(Tagged("op_name:RandomUniform invalid attr key seed")));
  NDArray a = MakeFilled({64}, kFloat32), b = MakeFilled({64}, kFloat32);
  ASSERT_EQ(Forward(*unseeded, {}, {&a}), 0);
  ASSERT_EQ(Forward(*unseeded, {}, {&b}), 0);
  // Two unseeded calls each draw a fresh seed, so their bytes are expected to differ.
  EXPECT_NE(Bytes(a), Bytes(b));
}

TEST(RandomUniformLikeTest, TypesAndCounts) {
  LogRecorder log;
  auto like = CreateOp("RandomUniformLike");
  // Init succeeds without dtype and logs its absence.
  EXPECT_EQ(like->Init(Attrs().Float("seed", 0.0f)), 0);
  EXPECT_TRUE(log.Only(Tagged("op_name:RandomUniformLike invalid attr key dtype")));
  log.Clear();
  NDArray xi = MakeFilled({4}, kInt32);
  GuardedTensor yi({4}, kInt32);
  // With no dtype set, the int32 input's type (6) is taken and refused.
  EXPECT_EQ(Forward(*like, {&xi}, {yi.get()}), -1);
  EXPECT_TRUE(log.Only(Tagged(
      "op_name: RandomUniformLike. msg: dtype only support double, float, Given dtype: 6")));
  log.Clear();

  auto wide = CreateInitOp("RandomUniformLike", Attrs().Int("dtype", 11).Float("seed", 0.0f));
  NDArray x4 = MakeFilled({4}, kFloat32);
  GuardedTensor y4({2, 2}, kFloat64);
  ASSERT_EQ(Forward(*wide, {&x4}, {y4.get()}), 0);
  // This uses the same seed 0 and float64 type as RandomUniform above, so the shared Fill gives
  // the same first value.
  EXPECT_EQ(Values<double>(y4.tensor())[0], 0.5928446165166826);
  GuardedTensor y6({6}, kFloat64);
  EXPECT_EQ(Forward(*wide, {&x4}, {y6.get()}), -1);
  EXPECT_TRUE(log.Only(
      OpError("RandomUniformLike", "input's prodsize() not equal output's prodsize()!")));
  // The 48 bytes are six float64 guard elements, left unchanged.
  EXPECT_EQ(Bytes(y6.tensor()), std::vector<uint8_t>(48, 0xA5));
  log.Clear();

  auto unseeded = CreateOp("RandomUniformLike");
  unseeded->Init(Attrs());
  NDArray a = MakeFilled({32}, kFloat32), b = MakeFilled({32}, kFloat32);
  NDArray x32 = MakeFilled({32}, kFloat32);
  ASSERT_EQ(Forward(*unseeded, {&x32}, {&a}), 0);
  ASSERT_EQ(Forward(*unseeded, {&x32}, {&b}), 0);
  EXPECT_NE(Bytes(a), Bytes(b));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
