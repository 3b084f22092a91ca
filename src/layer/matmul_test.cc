// MatMul and MatMulComputeHelper.
#include "layer/matmul.h"

#include <cmath>
#include <random>

#include "layer/matmul_helper.h"
#include "op_bench/op_bench.h"
#include "util/math_functions.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Small integers: every product and sum below is exact in float.
std::vector<float> SmallInts(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  // Values -3 to 3 keep every product and sum in these tests exact in float, so bitwise comparison
  // against the double reference is fair.
  for (float& f : v) f = static_cast<float>(static_cast<int>(gen() % 7) - 3);
  return v;
}

std::vector<uint32_t> Dims(const TShape& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

// numpy.matmul in double, element by element: a 1-D A is a row (removed from
// the result), a 1-D B a column (removed); batch dimensions broadcast from
// the right.
std::vector<float> NumpyMatMul(std::vector<uint32_t> as, const std::vector<float>& a,
                               std::vector<uint32_t> bs, const std::vector<float>& b) {
  // A 1-D A becomes one row and a 1-D B one column, as numpy does; the missing extent is then
  // simply absent from the pushed result's shape.
  if (as.size() == 1) as.insert(as.begin(), 1);
  if (bs.size() == 1) bs.push_back(1);
  const size_t m = as[as.size() - 2], k = as.back(), n = bs.back();
  const std::vector<uint32_t> abatch(as.begin(), as.end() - 2), bbatch(bs.begin(), bs.end() - 2);
  const size_t rank = std::max(abatch.size(), bbatch.size());
  auto dim = [rank](const std::vector<uint32_t>& d, size_t i) -> size_t {
    const size_t pad = rank - d.size();
    return i < pad ? 1 : d[i - pad];
  };
  std::vector<size_t> ybatch(rank);
  size_t count = 1;
  // Each output batch extent is the larger of the two operands' extents after right-aligned
  // padding with 1s.
  for (size_t i = 0; i < rank; ++i) count *= ybatch[i] = std::max(dim(abatch, i), dim(bbatch, i));
  std::vector<float> y;
  for (size_t t = 0; t < count; ++t) {
    // Batch index of t, then the operands' matrix numbers (size-1 pinned).
    size_t rest = t, ai = 0, bi = 0, as_stride = 1, bs_stride = 1;
    for (size_t i = rank; i-- > 0;) {
      const size_t idx = rest % ybatch[i];
      rest /= ybatch[i];
      if (dim(abatch, i) != 1) ai += idx * as_stride;
      if (dim(bbatch, i) != 1) bi += idx * bs_stride;
      as_stride *= dim(abatch, i);
      bs_stride *= dim(bbatch, i);
    }
    for (size_t r = 0; r < m; ++r) {
      for (size_t c = 0; c < n; ++c) {
        double s = 0;
        for (size_t q = 0; q < k; ++q)
          s += double{a[ai * m * k + r * k + q]} * b[bi * k * n + q * n + c];
        y.push_back(static_cast<float>(s));
      }
    }
  }
  return y;
}

struct Case {
  TShape a, b, y;
  std::string error;  // the "MatMul operator" message, or empty
};

// The edge cases of the operator's definition, against numpy's values.
TEST(MatMulTest, ShapesProductsAndRefusals) {
  // The folded case gives (3,5), not (1,3,5), so an output of shape (1,3,5) is refused. Two
  // 4-vectors give a rank-0 output. (2,0) by (0,3) has k = 0 and must still write a 2x3 result of
  // zeros.
  const std::vector<Case> cases = {
      {{2, 3, 4}, {4, 5}, {2, 3, 5}, ""},
      {{3, 4}, {1, 4, 5}, {3, 5}, ""},
      {{3, 4}, {1, 4, 5}, {1, 3, 5}, "output shape mismatch"},
      {{2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}, ""},
      {{4}, {2, 4, 3}, {2, 3}, ""},
      {{2, 3, 4}, {4}, {2, 3}, ""},
      {{4}, {4}, {}, ""},
      {{2, 3, 4}, {3, 4, 5}, {2, 3, 5}, "left operand cannot broadcast on dim 0"},
      {{3, 3, 4}, {2, 4, 5}, {3, 3, 5}, "right operand cannot broadcast on dim 0"},
      {{3, 4}, {5, 6}, {3, 6}, "dimension mismatch"},
      {{}, {4, 5}, {5}, "input1 and input2 shape ndim must >= 1"},
      {{3}, {4}, {}, "dimension mismatch"},
      {{2, 3, 4}, {5}, {2, 3}, "dimension mismatch"},
      {{5}, {2, 4, 3}, {2, 3}, "dimension mismatch"},
      {{1, 2, 2, 3}, {2, 3, 2}, {1, 2, 2, 2}, ""},
      {{2, 0}, {0, 3}, {2, 3}, ""},
  };
  auto op = CreateInitOp("MatMul", Attrs());
  ASSERT_NE(op, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b << " -> " << c.y);
    const std::vector<float> av = SmallInts(c.a.ProdSize(), 1), bv = SmallInts(c.b.ProdSize(), 2);
    NDArray a = MakeTensor<float>(c.a, av), b = MakeTensor<float>(c.b, bv);
    // NaN fill makes any output element the product does not write fail the bitwise comparison.
    NDArray y = MakeTensor<float>(c.y, std::vector<float>(c.y.ProdSize(), NAN));
    const std::vector<uint8_t> before = Bytes(y);
    LogRecorder log;
    if (c.error.empty()) {
      ASSERT_EQ(Forward(*op, {&a, &b}, {&y}), 0);
      EXPECT_TRUE(BitsEqual(y, NumpyMatMul(Dims(c.a), av, Dims(c.b), bv)));
      EXPECT_TRUE(log.Empty());
    } else {
      EXPECT_EQ(Forward(*op, {&a, &b}, {&y}), -1);
      EXPECT_TRUE(log.Only(OpError("MatMul", c.error)));
      EXPECT_TRUE(BytesEqual(y, before));
    }
  }
}

TEST(MatMulHelperTest, BroadcastOffsetsFollowTheOutputBatchOrder) {
  MatMulComputeHelper h;
  ASSERT_EQ(h.Compute({2, 1, 3, 4}, {5, 4, 6}), 0);
  EXPECT_EQ(h.batch_rank_, 2u);
  EXPECT_EQ(Dims(h.y_shape_), (std::vector<uint32_t>{2, 5, 3, 6}));
  EXPECT_EQ(std::vector<int32_t>({h.m_, h.n_, h.k_}), std::vector<int32_t>({3, 6, 4}));
  // A (2,1,3,4) and B (5,4,6) broadcast to a batch of (2,5). Output matrix i uses A matrix i / 5
  // of 12 elements, B matrix i % 5 of 24 elements, and Y offset 18 i; e.g. i = 7 gives 12, 48 and
  // 126.
  EXPECT_EQ(h.a_offsets_, (std::vector<uint64_t>{0, 0, 0, 0, 0, 12, 12, 12, 12, 12}));
  EXPECT_EQ(h.b_offsets_, (std::vector<uint64_t>{0, 24, 48, 72, 96, 0, 24, 48, 72, 96}));
  std::vector<uint64_t> y;
  for (uint64_t i = 0; i < 10; ++i) y.push_back(18 * i);
  EXPECT_EQ(h.y_offsets_, y);

  // Y equals ten separate products of the matrices the offsets name.
  const std::vector<float> av = SmallInts(24, 3), bv = SmallInts(120, 4);
  NDArray a = MakeTensor<float>({2, 1, 3, 4}, av), b = MakeTensor<float>({5, 4, 6}, bv);
  NDArray out = MakeFilled({2, 5, 3, 6}, kFloat32);
  auto op = CreateInitOp("MatMul", Attrs());
  ASSERT_EQ(Forward(*op, {&a, &b}, {&out}), 0);
  std::vector<float> want(180);
  for (int i = 0; i < 10; ++i) {
    math::vanto_cpu_gemm<float>(CblasNoTrans, CblasNoTrans, 3, 6, 4, 1.0f, &av[12 * (i / 5)],
                                &bv[24 * (i % 5)], 0.0f, &want[18 * i]);
  }
  EXPECT_TRUE(BitsEqual(out, want));
}

TEST(MatMulHelperTest, FoldedAndVectorForms) {
  MatMulComputeHelper folded;
  ASSERT_EQ(folded.Compute({2, 3, 4}, {1, 1, 4, 5}), 0);  // B's leading dims multiply to 1
  EXPECT_EQ(Dims(folded.y_shape_), (std::vector<uint32_t>{2, 3, 5}));
  // B's leading extents are 1, so A's six rows (2 x 3) form one product with m = 6.
  EXPECT_EQ(std::vector<int32_t>({folded.m_, folded.n_, folded.k_}),
            std::vector<int32_t>({6, 5, 4}));
  EXPECT_EQ(folded.y_offsets_.size(), 1u);

  // A 1-D B: one 1 x K by K x 1 product per row of A.
  MatMulComputeHelper rows;
  ASSERT_EQ(rows.Compute({2, 3, 4}, {4}), 0);
  EXPECT_EQ(std::vector<int32_t>({rows.m_, rows.n_, rows.k_}), std::vector<int32_t>({1, 1, 4}));
  // Each row of A is its own 1 x 4 matrix, so A offsets step by k = 4 while B stays at 0 and Y
  // steps by one element.
  EXPECT_EQ(rows.a_offsets_, (std::vector<uint64_t>{0, 4, 8, 12, 16, 20}));
  EXPECT_EQ(rows.b_offsets_, std::vector<uint64_t>(6, 0));
  EXPECT_EQ(rows.y_offsets_, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
}

TEST(MatMulTest, TwoVectorsReadNoFurtherThanB) {
  auto op = CreateInitOp("MatMul", Attrs());
  NDArray a = MakeTensor<float>({4}, {1, 2, 3, 4});
  GuardedTensor b({4}, kFloat32);
  const float bv[4] = {0.5f, -1, 2, 8};
  std::memcpy(b.data(), bv, sizeof bv);
  NDArray y = MakeFilled({}, kFloat32);
  // The test's name requires the product to read no further than B's four elements; the result is
  // 0.5 - 2 + 6 + 32 = 36.5.
  ASSERT_EQ(Forward(*op, {&a, b.get()}, {&y}), 0);
  EXPECT_TRUE(BitsEqual<float>(y, {0.5f - 2 + 6 + 32}));
}

TEST(MatMulTest, TypeAndSizeRefusalsLeaveYUntouched) {
  auto op = CreateInitOp("MatMul", Attrs());
  NDArray a = MakeTensor<float>({2, 3}, SmallInts(6, 5)),
          b = MakeTensor<float>({3, 2}, SmallInts(6, 6));
  NDArray ai = MakeTensor<int32_t>({2, 3}, {1, 2, 3, 4, 5, 6});
  NDArray y = MakeFilled({2, 2}, kFloat32), yi = MakeFilled({2, 2}, kInt32);
  const std::vector<uint8_t> before = Bytes(y);
  {
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&ai, &b}, {&y}), -1);
    EXPECT_TRUE(log.Only(Unsupported("MatMul", "float32", kInt32)));
    EXPECT_TRUE(BytesEqual(y, before));
  }
  {
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&a, &b}, {&yi}), -1);
    EXPECT_TRUE(log.Only(Unsupported("MatMul", "float32", kInt32)));
  }
  // 2^31 rows folded into one product exceed a GEMM dimension; the shapes
  // alone decide, no storage of that size is needed.
  MatMulComputeHelper h;
  LogRecorder log;
  // Each extent fits and the 2^31 elements stay below 2^32, but folding gives 65536 x 32768 = 2^31
  // rows, one more than INT32_MAX.
  EXPECT_EQ(h.Compute({65536, 32768, 1}, {1, 1}), -1);
  EXPECT_TRUE(log.Only(OpError("MatMul", "matrix size too large")));
}

// Operands without elements fit whatever their other extents, even when
// those multiply beyond 64 bits; the product is empty and nothing is visited.
TEST(MatMulTest, EmptyOperandsWithHugeExtentsGiveAnEmptyProduct) {
  // INT32_MAX is the largest extent Fits accepts; a zero extent elsewhere makes the element count
  // 0, so the shape passes however large the other extents are.
  constexpr uint32_t kBig = 0x7fffffff;
  struct Case {
    TShape a, b;
    std::vector<uint32_t> y;
  } cases[] = {
      {{kBig, kBig, kBig, 0, 3}, {3, 2}, {kBig, kBig, kBig, 0, 2}},           // folded rows
      {{kBig, kBig, 0, 5, 3}, {1, 3, 2}, {kBig, kBig, 0, 5, 2}},              // empty batch
      {{kBig, kBig, kBig, 0, 5, 3}, {1, 3, 2}, {kBig, kBig, kBig, 0, 5, 2}},  // wider batch
  };
  for (const Case& c : cases) {
    MatMulComputeHelper h;
    LogRecorder log;
    ASSERT_EQ(h.Compute(c.a, c.b), 0);
    EXPECT_TRUE(log.Empty());
    EXPECT_EQ(Dims(h.y_shape_), c.y);
    // Either no offsets are stored at all, or the folded product has zero rows, so nothing is
    // visited.
    EXPECT_TRUE(h.y_offsets_.empty() || h.m_ == 0);
  }
}

TEST(MatMulTest, ConcurrentCallsMatchSingleThread) {
  auto op = CreateInitOp("MatMul", Attrs());
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    ForwardCase c;
    c.inputs.push_back(MakeTensor<float>({3, 1, 5, 7}, SmallInts(105, 10 + i)));
    c.inputs.push_back(MakeTensor<float>({4, 7, 6}, SmallInts(168, 20 + i)));
    // (3,1,5,7) by (4,7,6) broadcasts to a (3,4) batch of 5x6 matrices, so every output matrix
    // pairs a different A and B.
    c.outputs.push_back(MakeFilled({3, 4, 5, 6}, kFloat32));
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
