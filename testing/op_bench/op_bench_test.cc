/*
 * Tests for the op_bench helpers. They check float distance in units in the last place, bitwise
 * and tolerance comparison of tensors, and the tensor builders that keep raw bytes. They also
 * cover a guarded tensor placed at the end of a page, the log recorder and how it restores the log
 * threshold, the attribute map builder, and running one operator instance from several threads at
 * once.
 */
#include "op_bench/op_bench.h"

#include <unistd.h>

#include <cmath>
#include <limits>

namespace op_bench {
namespace {

TEST(OpBenchUlp, DistancesAcrossZeroNaNAndNeighbours) {
  // Adjacent representable floats are exactly one step apart.
  EXPECT_EQ(UlpDistance(1.0f, std::nextafter(1.0f, 2.0f)), 1u);
  // The two signed zeros count as the same point, so the distance is 0.
  EXPECT_EQ(UlpDistance(0.0f, -0.0f), 0u);
  // Going from the smallest negative subnormal to the smallest positive one takes one step to
  // reach zero and one step past it, so the distance is 2.
  EXPECT_EQ(UlpDistance(-std::numeric_limits<float>::denorm_min(),
                        std::numeric_limits<float>::denorm_min()),
            2u);
  // A NaN against a number gives the largest possible distance, while two NaNs count as equal.
  EXPECT_EQ(UlpDistance(std::nanf(""), 1.0f), UINT64_MAX);
  EXPECT_EQ(UlpDistance(std::nanf(""), std::nanf("")), 0u);
  // The double overload follows the same rule, here stepping downward from 1.0.
  EXPECT_EQ(UlpDistance(1.0, std::nextafter(1.0, 0.0)), 1u);
}

TEST(OpBenchCompare, BitsEqualSeesNaNPayloadAndSignedZero) {
  const uint32_t payload = 0x7fc00001u;
  float nan1;
  std::memcpy(&nan1, &payload, 4);
  NDArray t = MakeTensor<float>({2}, {nan1, -0.0f});
  EXPECT_TRUE(BitsEqual<float>(t, {nan1, -0.0f}));
  EXPECT_FALSE(BitsEqual<float>(t, {std::nanf(""), -0.0f}));
  EXPECT_FALSE(BitsEqual<float>(t, {nan1, 0.0f}));
  // A tolerance of 1 accepts the neighbouring float, and a tolerance of 0 rejects it.
  EXPECT_TRUE(WithinUlp(MakeTensor<float>({1}, {1.0f}), {std::nextafter(1.0f, 2.0f)}, 1));
  EXPECT_FALSE(WithinUlp(MakeTensor<float>({1}, {1.0f}), {std::nextafter(1.0f, 2.0f)}, 0));
}

TEST(OpBenchTensors, BuildersKeepBytes) {
  EXPECT_EQ(Bytes(MakeBool({3}, {0, 1, 2})), (std::vector<uint8_t>{0, 1, 2}));
  // Half-precision values are given as raw 16-bit patterns and must read back unchanged.
  NDArray h = MakeFloat16({2}, {0x3c00, 0x8000});
  EXPECT_EQ(h.dtype(), vanto::dnn::kFloat16);
  EXPECT_EQ(Values<uint16_t>(h), (std::vector<uint16_t>{0x3c00, 0x8000}));
  EXPECT_EQ(Values<int64_t>(MakeIota<int64_t>({2, 2})), (std::vector<int64_t>{0, 1, 2, 3}));
  // Two int16 elements make four bytes, and each one is filled with the byte 0x11.
  EXPECT_EQ(Bytes(MakeFilled({2}, vanto::dnn::kInt16, 0x11)),
            (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11}));
}

TEST(OpBenchTensors, GuardedTensorEndsAtAPageBoundary) {
  // A 3x5 float32 tensor has 15 elements, or 60 bytes. Its last byte must end right at a page
  // boundary, so the first byte after it lies on the next page.
  GuardedTensor g({3, 5}, vanto::dnn::kFloat32, 0x7f);
  const auto end = reinterpret_cast<uintptr_t>(g.data()) + 15 * sizeof(float);
  EXPECT_EQ(end % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  // The tensor refers directly to the guarded buffer rather than to a separate copy.
  EXPECT_EQ(g->RawData(), g.data());
  EXPECT_EQ(Bytes(g.tensor()), std::vector<uint8_t>(60, 0x7f));
}

TEST(OpBenchLog, RecordsSeverityTagAndBody) {
  LogRecorder log;
  // Records are expected in the order they were logged; OpError has to match the tag and the error
  // text together.
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Concat operator dimension != in_dim";
  VANTO_LOG(LS_FATAL) << "Unknown type enum 9";
  VANTO_LOG(LS_TRACE) << "trace";
  EXPECT_TRUE(log.InOrder({OpError("Concat", "dimension != in_dim"), UnknownType(9),
                           Untagged(rtc::LS_TRACE, "trace")}));
  // A record matches only when its severity and tag are right as well as its text, so an untagged
  // error does not match the fatal record.
  EXPECT_FALSE(log.Has(Untagged(rtc::LS_ERROR, "Unknown type enum 9")));
  // Only fails because two other records are also present.
  EXPECT_FALSE(log.Only(UnknownType(9)));
  log.Clear();
  EXPECT_TRUE(log.Empty());
  EXPECT_TRUE(log.NoneAtOrAbove(rtc::LS_VERBOSE));
}

// While a LogRecorder is alive the threshold is LS_VERBOSE, and when it is destroyed the earlier
// value comes back.
TEST(OpBenchLog, ThresholdRestored) {
  const int before = rtc::LogMessage::min_sev_.load();
  {
    LogRecorder log;
    EXPECT_EQ(rtc::LogMessage::min_sev_.load(), rtc::LS_VERBOSE);
  }
  EXPECT_EQ(rtc::LogMessage::min_sev_.load(), before);
}

TEST(OpBenchCreate, AttrsHoldEveryAlternative) {
  Attrs a;
  // Each setter stores a different variant alternative, so the ten keys map to indexes 0 through
  // 9.
  a.Int("i", 1).Float("f", 2.f).Str("s", "x").Tensor("t", MakeIota<float>({1}));
  a.Ints("is", {1}).Floats("fs", {1.f}).Strs("ss", {"a"}).Tensors("ts", {});
  a.Type("ty", vanto::dnn::kInt8).Types("tys", {vanto::dnn::kInt8});
  const AttributeMap& m = a;
  ASSERT_EQ(m.size(), 10u);
  for (const auto& [key, index] : std::vector<std::pair<std::string, size_t>>{{"i", 0},
                                                                              {"f", 1},
                                                                              {"s", 2},
                                                                              {"t", 3},
                                                                              {"is", 4},
                                                                              {"fs", 5},
                                                                              {"ss", 6},
                                                                              {"ts", 7},
                                                                              {"ty", 8},
                                                                              {"tys", 9}}) {
    EXPECT_EQ(m.at(key).index(), index) << key;
  }
  // Setting a key again replaces both its value and its alternative, so Float moves "i" to index
  // 1.
  a.Float("i", 1.f);  // the same key, wrongly typed
  EXPECT_EQ(a.Map().at("i").index(), 1u);
}

TEST(OpBenchConcurrency, RunsOneInstanceOnSeveralThreads) {
  auto op = CreateInitOp("Softmax", Attrs().Int("axis", -1));
  ASSERT_NE(op, nullptr);
  // The case builder gets the thread index i, which scales the first and last inputs so each
  // thread checks different data.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({2, 3}, {1.f * i, 2, 3, 4, 5, 6.f * i}));
    c.outputs.push_back(MakeFilled({2, 3}, vanto::dnn::kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace op_bench
