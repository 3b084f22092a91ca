/*
 * Tests the Range operator through one helper that runs it on three scalar inputs and an output of
 * a chosen length pre-filled with -7, so places Range did not write still read -7. The tests cover
 * float values computed as start + i * delta with a single rounding, integer sequences in both
 * directions, empty sequences, and a span wider than int64. The refusal tests check that each
 * failing call logs exactly its record and leaves the output untouched.
 */
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// A rank-0 tensor of one element, the form in which start, limit and delta are passed.
template <typename T>
NDArray Scalar(T v) {
  return MakeTensor<T>({}, {v});
}

template <typename T>
std::vector<T> RunRange(T start, T limit, T delta, uint32_t room, int* rc) {
  auto op = CreateOp("Range");
  NDArray s = Scalar(start), l = Scalar(limit), d = Scalar(delta);
  // Every place holds -7 before the call, because `room` may exceed the count and the trailing
  // places must show as unwritten.
  std::vector<T> fill(room, T(-7));
  NDArray y = MakeTensor<T>({room}, fill);
  *rc = Forward(*op, {&s, &l, &d}, {&y});
  return Values<T>(y);
}

TEST(RangeTest, FloatSequencesUseOneRounding) {
  int rc = -1;
  std::vector<float> want;
  // The count is ceil((1 - 0) / 0.3) = 4, so the fifth place stays -7; each value is one fma of
  // delta times i plus start, not a running sum.
  for (int i = 0; i < 4; ++i) want.push_back(std::fma(0.3f, static_cast<float>(i), 0.0f));
  want.push_back(-7);
  EXPECT_EQ(RunRange<float>(0.0f, 1.0f, 0.3f, 5, &rc), want);
  EXPECT_EQ(rc, 0);
  // ceil(2.4 / 0.7) = 4 values fill room 4; the last is 0.1 + 3 * 0.7 rounded once, which is
  // 2.20000005f.
  const std::vector<float> v = RunRange<float>(0.1f, 2.5f, 0.7f, 4, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(v[3], 2.20000005f);
  EXPECT_EQ(v[3], std::fma(0.7f, 3.0f, 0.1f));
}

TEST(RangeTest, IntegerSequences) {
  int rc = -1;
  EXPECT_EQ(RunRange<int32_t>(10, 1, -3, 4, &rc), (std::vector<int32_t>{10, 7, 4, -7}));
  EXPECT_EQ(RunRange<int32_t>(0, 5, 2, 3, &rc), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(RunRange<int32_t>(10, 6, -3, 3, &rc), (std::vector<int32_t>{10, 7, -7}));
  EXPECT_EQ(RunRange<int16_t>(-5, 5, 4, 3, &rc), (std::vector<int16_t>{-5, -1, 3}));
  // A zero integer delta writes nothing and still returns 0, unlike the float delta of 0 refused
  // further down.
  EXPECT_EQ(RunRange<int32_t>(3, 9, 0, 2, &rc), (std::vector<int32_t>{-7, -7}));
  EXPECT_EQ(rc, 0);
  // A start above limit with a positive delta gives no values and rc 0.
  EXPECT_EQ(RunRange<int32_t>(5, 1, 2, 2, &rc), (std::vector<int32_t>{-7, -7}));
  EXPECT_EQ(rc, 0);
  const int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  // limit - start is 2^64 - 1, beyond int64, yet the count must come out as ceil((2^64 - 1) /
  // (2^63 - 1)) = 3, giving lo, lo + hi = -1 and hi - 1.
  EXPECT_EQ(RunRange<int64_t>(lo, hi, hi, 3, &rc), (std::vector<int64_t>{lo, -1, hi - 1}));
  EXPECT_EQ(rc, 0);
}

TEST(RangeTest, Refusals) {
  const Record out = OpError("Range", "output shape or dtype does not match input");
  // rc starts at 0, so each -1 below proves the call set it.
  int rc = 0;
  LogRecorder log;
  // A count of 2^31 in room 4, a float delta of 0, and a count of 3 in room 2 all fail the output
  // check; a room larger than the count was accepted above.
  RunRange<int32_t>(0, std::numeric_limits<int32_t>::min(), -1, 4, &rc);
  EXPECT_EQ(rc, -1);
  RunRange<float>(0.0f, 1.0f, 0.0f, 4, &rc);
  EXPECT_EQ(rc, -1);
  RunRange<int32_t>(0, 3, 1, 2, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.Records(), std::vector<Record>(3, out));
  log.Clear();

  struct Case {
    NDArray start, limit, delta;
    TypeFlag out_type;
    Record record;
  };
  std::vector<Case> cases;
  cases.push_back({Scalar<int32_t>(0), Scalar<int64_t>(3), Scalar<int64_t>(1), kInt32,
                   OpError("Range", "start's data type not equal to limit's data type!")});
  cases.push_back({Scalar<int32_t>(0), Scalar<int32_t>(3), Scalar<int64_t>(1), kInt32,
                   OpError("Range", "start's data type not equal to delta's data type!")});
  cases.push_back({Scalar<int8_t>(0), Scalar<int8_t>(3), Scalar<int8_t>(1), kInt8,
                   OpError("Range", "data type only support float, int16, int32, int64")});
  cases.push_back({Scalar<int32_t>(0), Scalar<int32_t>(3), Scalar<int32_t>(1), kFloat32, out});
  // A start of shape {0} holds no element.
  cases.push_back({NDArray({0}, kInt32), Scalar<int32_t>(3), Scalar<int32_t>(1), kInt32,
                   OpError("Range", "start, limit and delta should hold one element")});
  // A NaN count names no sequence: refused rather than left unwritten.
  const Record nan_count = OpError("Range", "(limit - start) / delta is NaN");
  cases.push_back({Scalar<float>(0), Scalar<float>(3), Scalar<float>(NAN), kFloat32, nan_count});
  cases.push_back({Scalar<float>(NAN), Scalar<float>(3), Scalar<float>(1), kFloat32, nan_count});
  // inf / inf makes the count NaN.
  cases.push_back(
      {Scalar<float>(0), Scalar<float>(INFINITY), Scalar<float>(INFINITY), kFloat32, nan_count});
  for (Case& c : cases) {
    auto op = CreateOp("Range");
    GuardedTensor y({4}, c.out_type);
    // Each case must return -1, log only its own record, and leave every byte of the output as
    // 0xA5.
    EXPECT_EQ(Forward(*op, {&c.start, &c.limit, &c.delta}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
    log.Clear();
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
