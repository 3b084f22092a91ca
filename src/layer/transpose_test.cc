/*
 * Checks Transpose against a brute-force reference over both tiled channel swaps and the general
 * routine. It then covers the type limits of each route, the Init and Forward refusals with their
 * exact records, the reversed default order and the rank-0 copy.
 */
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Y[i] for output index tuple i equals X at the permuted tuple, by brute force.
std::vector<uint8_t> Reference(const NDArray& x, const std::vector<int>& p, size_t size) {
  // Walks the output index idx in row-major order over the permuted shape ys and maps it back to
  // the input tuple with xi[p[k]] = idx[k]. It then copies one element of size bytes from that
  // tuple's row-major offset. Example: with p {1,0} on [2,3], output (2,1) reads input (1,2).
  const TShape& xs = x.Shape();
  const size_t r = xs.ndim();
  std::vector<uint32_t> ys(r);
  for (size_t k = 0; k < r; ++k) ys[k] = xs[p[k]];
  const std::vector<uint8_t> src = Bytes(x);
  std::vector<uint8_t> out(src.size());
  std::vector<uint32_t> idx(r, 0);
  for (size_t n = 0; n < xs.ProdSize(); ++n) {
    std::vector<uint32_t> xi(r);
    for (size_t k = 0; k < r; ++k) xi[p[k]] = idx[k];
    size_t at = 0;
    for (size_t k = 0; k < r; ++k) at = at * xs[k] + xi[k];
    std::memcpy(&out[n * size], &src[at * size], size);
    // k-- > 0 runs k from r-1 down to 0 without underflowing the unsigned counter.
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < ys[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

TEST(TransposeTest, MatchesTheReference) {
  struct Case {
    TShape in;
    std::vector<int> perm;
    TypeFlag dtype;
  };
  // The cases cover both swaps at element sizes 1, 2, 4 and 8, and extents 17 and 19 that leave
  // partial 16-wide tiles. They also cover general orders, including the identity, which takes the
  // single-block copy.
  for (const Case& c : std::vector<Case>{{{1, 3, 2, 2}, {0, 2, 3, 1}, kFloat32},
                                         {{1, 3, 2, 2}, {0, 2, 3, 1}, kUint16},
                                         {{1, 3, 2, 2}, {0, 2, 3, 1}, kBool},
                                         {{2, 2, 5, 3}, {0, 3, 1, 2}, kFloat32},
                                         {{2, 3, 17, 19}, {0, 2, 3, 1}, kInt64},
                                         {{2, 17, 3, 19}, {0, 3, 1, 2}, kUint8},
                                         {{2, 3, 4, 5}, {0, 2, 3, 1}, kUint8},
                                         {{2, 3}, {1, 0}, kInt32},
                                         {{2, 3, 4}, {1, 0, 2}, kFloat32},
                                         {{2, 3, 4}, {0, 1, 2}, kInt8},
                                         {{1, 3, 4}, {1, 0, 2}, kFloat32},
                                         {{2, 3, 4, 5}, {3, 1, 0, 2}, kInt8}}) {
    auto op = CreateInitOp("Transpose", Attrs().Ints("perm", c.perm));
    ASSERT_NE(op, nullptr);
    const size_t size = TypeSizeOf(c.dtype);
    std::vector<uint8_t> bytes(c.in.ProdSize() * size);
    // A byte pattern in which neighbouring bytes differ, so misplaced bytes show.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    if (c.dtype == kBool) {
      // Bool inputs are kept to 0 and 1.
      for (auto& b : bytes) b &= 1;
    }
    NDArray x = MakeRaw(c.in, c.dtype, bytes.data(), bytes.size());
    TShape ys = c.in;
    // Output extent k is the input extent of axis perm[k].
    for (size_t k = 0; k < c.perm.size(); ++k) ys[k] = c.in[c.perm[k]];
    GuardedTensor y(ys, c.dtype);
    EXPECT_EQ(Forward(*op, {&x}, {y.get()}), 0);
    EXPECT_TRUE(BytesEqual(y.tensor(), Reference(x, c.perm, size))) << c.in << " " << c.dtype;
  }
}

TEST(TransposeTest, EmptyPermReversesTheAxes) {
  auto op = CreateInitOp("Transpose", Attrs().Ints("perm", {}));
  NDArray x = MakeIota<float>({2, 3, 4});
  NDArray y = MakeFilled({4, 3, 2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {&y}), 0);
  EXPECT_TRUE(BytesEqual(y, Reference(x, {2, 1, 0}, 4)));
}

TEST(TransposeTest, TypeLimits) {
  // uint8 is accepted by the swaps but refused by the general routine.
  auto general = CreateInitOp("Transpose", Attrs().Ints("perm", {2, 0, 1}));
  NDArray u8 = MakeIota<uint8_t>({2, 3, 4});
  NDArray y8 = MakeFilled({4, 2, 3}, kUint8);
  LogRecorder log;
  EXPECT_EQ(Forward(*general, {&u8}, {&y8}), -1);
  EXPECT_TRUE(log.Only(OpError("Transpose", "only support float32 and int8_t Dtype")));
  log.Clear();
  auto swap = CreateInitOp("Transpose", Attrs().Ints("perm", {0, 3, 1, 2}));
  // Float16 is outside the swap's type list, and the output keeps its fill pattern.
  NDArray h = MakeFloat16({1, 2, 2, 3}, std::vector<uint16_t>(12, 0x3c00));
  NDArray yh = MakeFilled({1, 3, 2, 2}, kFloat16);
  EXPECT_EQ(Forward(*swap, {&h}, {&yh}), -1);
  EXPECT_TRUE(log.Only(UnknownType(kFloat16)));
  EXPECT_EQ(Bytes(yh), std::vector<uint8_t>(24, 0xA5));
}

TEST(TransposeTest, InitAndPermChecks) {
  LogRecorder log;
  // An entry at or above the perm length fails in Init without a record, while a missing perm is
  // reported.
  EXPECT_EQ(CreateOp("Transpose")->Init(Attrs().Ints("perm", {0, 1, 5})), -1);
  EXPECT_TRUE(log.Empty());
  EXPECT_EQ(CreateOp("Transpose")->Init(Attrs()), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:Transpose invalid attr key perm")));
  log.Clear();
  NDArray x = MakeIota<float>({2, 3, 4});
  NDArray y = MakeFilled({2, 3, 4}, kFloat32);
  // A repeated axis, a length that differs from the rank, and a negative entry each pass Init and
  // are each refused once in Forward.
  for (const std::vector<int>& perm :
       {std::vector<int>{0, 0, 1}, std::vector<int>{1, 0}, std::vector<int>{-1, 0, 1}}) {
    auto op = CreateInitOp("Transpose", Attrs().Ints("perm", perm));
    EXPECT_EQ(Forward(*op, {&x}, {&y}), -1);
  }
  EXPECT_EQ(log.Records(), std::vector<Record>(
                               3, OpError("Transpose", "perm is not a permutation of input dims")));
  log.Clear();
  auto op = CreateInitOp("Transpose", Attrs().Ints("perm", {0, 2, 3, 1}));
  NDArray x4 = MakeIota<float>({1, 3, 2, 2});
  // The correct output of this swap would be [1,2,2,3].
  NDArray bad = MakeFilled({1, 2, 2, 2}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x4}, {&bad}), -1);
  EXPECT_TRUE(
      log.Only(OpError("Transpose", "output shape or dtype does not match permuted input")));
  // Two inputs are refused by the input-count check.
  EXPECT_EQ(Forward(*op, {&x4, &x4}, {&bad}), -1);
  EXPECT_TRUE(log.Has(OpError("Transpose", "Transpose Input: [data]")));
}

TEST(TransposeTest, RankZeroCopiesItsElement) {
  // An empty perm on a rank-0 input passes the checks and reaches the whole copy.
  auto op = CreateInitOp("Transpose", Attrs().Ints("perm", {}));
  NDArray x = MakeTensor<float>({}, {3.5f});
  GuardedTensor y({}, kFloat32);
  EXPECT_EQ(Forward(*op, {&x}, {y.get()}), 0);
  EXPECT_EQ(Values<float>(y.tensor()), std::vector<float>{3.5f});
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
