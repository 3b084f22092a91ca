/*
 * Checks Cast's values across source and target pairs, and its refusals. RunCast builds a fresh
 * layer and an output of the input's shape in the target type, and returns a copy of the result
 * along with the return code. CastTo also expects success and reads the values back.
 */
#include <cmath>
#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

NDArray RunCast(const NDArray& x, TypeFlag to, int* rc) {
  auto op = CreateOp("Cast");
  GuardedTensor y(x.Shape(), to);
  // A copy, so that a non-const pointer can be passed.
  NDArray in = x;
  *rc = Forward(*op, {&in}, {y.get()});
  return y.tensor().DeepCopy();
}

template <typename To>
std::vector<To> CastTo(const NDArray& x, TypeFlag to) {
  int rc = 0;
  NDArray y = RunCast(x, to, &rc);
  EXPECT_EQ(rc, 0);
  return Values<To>(y);
}

TEST(CastTest, OnnxStylePairs) {
  const float inf = std::numeric_limits<float>::infinity();
  const NDArray f = MakeTensor<float>({6}, {2.9f, -2.9f, 0.5f, NAN, 1e20f, -inf});
  // test_cast_FLOAT_to_INT32 / INT64, with saturation and NaN -> 0
  EXPECT_EQ(CastTo<int32_t>(f, kInt32), (std::vector<int32_t>{2, -2, 0, 0, INT32_MAX, INT32_MIN}));
  EXPECT_EQ(CastTo<int64_t>(f, kInt64), (std::vector<int64_t>{2, -2, 0, 0, INT64_MAX, INT64_MIN}));
  EXPECT_EQ(CastTo<uint8_t>(f, kUint8), (std::vector<uint8_t>{2, 0, 0, 0, 255, 0}));
  EXPECT_EQ(CastTo<int8_t>(f, kInt8), (std::vector<int8_t>{2, -2, 0, 0, 127, -128}));
  EXPECT_EQ(CastTo<uint32_t>(f, kUint32), (std::vector<uint32_t>{2, 0, 0, 0, UINT32_MAX, 0}));
  const NDArray i32 = MakeTensor<int32_t>({3}, {300, -1, 16777217});
  // The low byte is kept: 300 gives 44, -1 gives 255 and 16777217 gives 1.
  EXPECT_EQ(CastTo<uint8_t>(i32, kUint8), (std::vector<uint8_t>{44, 255, 1}));
  EXPECT_EQ(CastTo<int8_t>(i32, kInt8), (std::vector<int8_t>{44, -1, 1}));
  EXPECT_EQ(CastTo<float>(i32, kFloat32), (std::vector<float>{300, -1, 16777216.f}));
  EXPECT_EQ(CastTo<uint32_t>(MakeTensor<int8_t>({1}, {-1}), kUint32),
            std::vector<uint32_t>{4294967295u});
  EXPECT_EQ(CastTo<int32_t>(MakeTensor<uint8_t>({2}, {255, 200}), kInt32),
            (std::vector<int32_t>{255, 200}));
  EXPECT_EQ(CastTo<int8_t>(MakeTensor<uint8_t>({1}, {200}), kInt8), std::vector<int8_t>{-56});
  EXPECT_EQ(CastTo<float>(MakeBool({3}, {0, 1, 2}), kFloat32), (std::vector<float>{0, 1, 1}));
  // The low 32 bits are kept: 2^40 + 5 gives 5 and 2^32 gives 0.
  EXPECT_EQ(CastTo<int32_t>(MakeTensor<int64_t>({2}, {(1ll << 40) + 5, 4294967296ll}), kInt32),
            (std::vector<int32_t>{5, 0}));
  EXPECT_EQ(CastTo<int32_t>(MakeTensor<int32_t>({2}, {7, -7}), kInt32),
            (std::vector<int32_t>{7, -7}));
}

TEST(CastTest, Refusals) {
  int rc = 0;
  LogRecorder log;
  // bool is accepted as a source only.
  RunCast(MakeBool({1}, {1}), kBool, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(
      log.Only(OpError("Cast", "to type only support int32, int64, float, int8, uint8, uint32")));
  log.Clear();
  // uint32 is accepted as a target only.
  RunCast(MakeTensor<uint32_t>({1}, {1}), kUint32, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(
      log.Only(OpError("Cast", "from type only support int8, int32, int64, float, uint8, bool")));
  log.Clear();
  // A float64 target is refused; the message is not checked.
  RunCast(MakeTensor<float>({1}, {1}), kFloat64, &rc);
  EXPECT_EQ(rc, -1);
  auto op = CreateOp("Cast");
  NDArray x = MakeTensor<float>({2}, {1, 2});
  NDArray y = MakeFilled({3}, kInt32);
  log.Clear();
  EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
  EXPECT_TRUE(log.Only(OpError("Cast", "output size is not equal input size")));
  // The size mismatch is refused before any write, so the output keeps its initial bytes.
  EXPECT_EQ(Bytes(y), std::vector<uint8_t>(12, 0xA5));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
