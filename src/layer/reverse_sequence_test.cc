/*
 * Tests ReverseSequence against a byte-level reference (Oracle) that walks every element and
 * writes it to its reversed position, and adds hand-worked cases, length-input checks, refusals
 * and attribute-type handling. Each test builds an op with CreateInitOp and runs Forward with the
 * data tensor and a 1-D int64 lengths tensor. It then compares output values or bytes, and refusal
 * tests also require exactly the expected log record and an untouched output.
 */
#include <random>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Element at multi-index i goes to i with its time index t replaced by
// len[b] - 1 - t when t < len[b]; raw bytes.
std::vector<uint8_t> Oracle(const NDArray& x, const std::vector<int64_t>& lens, int batch,
                            int time) {
  const TShape& s = x.Shape();
  const size_t size = TypeSizeOf(x.dtype());
  const std::vector<uint8_t> src = Bytes(x);
  std::vector<uint8_t> out(src.size());
  const uint32_t r = s.ndim();
  // idx is a row-major odometer over the input, so n always equals the flat offset of idx inside
  // the loop.
  std::vector<uint32_t> idx(r, 0);
  for (size_t n = 0; n < s.ProdSize(); ++n) {
    std::vector<uint32_t> to = idx;
    // A length of 0 or below leaves every step of that batch in place, since no time index is
    // below it; with len 3, step 0 goes to step 2 and step 2 to step 0.
    const int64_t len = lens[idx[batch]];
    if (idx[time] < len) to[time] = static_cast<uint32_t>(len - 1 - idx[time]);
    size_t at = 0;
    // Row-major flattening of the destination: for shape {3, 4} and to {0, 3}, at = 0 * 4 + 3 = 3.
    for (uint32_t k = 0; k < r; ++k) at = at * s[k] + to[k];
    std::memcpy(&out[at * size], &src[n * size], size);
    // Advance the last axis first and carry into earlier ones; after the last element the carry
    // wraps idx back to all zeros.
    for (uint32_t k = r; k-- > 0;) {
      if (++idx[k] < s[k]) break;
      idx[k] = 0;
    }
  }
  return out;
}

// Wraps a list of lengths as the second input, a 1-D int64 tensor with one entry per value.
NDArray Lens(std::vector<int64_t> v) { return MakeTensor<int64_t>({uint32_t(v.size())}, v); }

// No attributes, so batch_axis is 1 and time_axis is 0: shape {4, 2, 3} is 4 steps, 2 batches and
// 3 features.
TEST(ReverseSequenceTest, DefaultsReverseTimeMajorBatches) {
  auto op = CreateInitOp("ReverseSequence", Attrs());
  NDArray x = MakeIota<float>({4, 2, 3});
  NDArray lens = Lens({3, 1});
  GuardedTensor y({4, 2, 3}, kFloat32);
  ASSERT_EQ(Forward(*op, {&x, &lens}, {y.get()}), 0);
  // (t, b, f) = t * 6 + b * 3 + f; batch 0: steps 2, 1, 0, 3; batch 1 as is.
  EXPECT_EQ(Values<float>(y.tensor()),
            (std::vector<float>{12, 13, 14, 3, 4, 5, 6, 7, 8, 9, 10, 11,  //
                                0, 1, 2, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
}

TEST(ReverseSequenceTest, AllTypesAndAxesMatchTheOracle) {
  // Fixed seed, so the lengths and byte patterns repeat across runs.
  std::mt19937 gen(5);
  const std::vector<TypeFlag> types = {kBool,  kUint8, kInt8,  kUint16,  kInt16,  kUint32,
                                       kInt32, kUint64, kInt64, kFloat32, kFloat64};
  struct Axes {
    TShape shape;
    int batch, time;
  };
  // The cases put the batch axis both before and after the time axis, and cover ranks 2, 3 and 4.
  const std::vector<Axes> axes = {{{3, 5}, 0, 1}, {{2, 4, 3, 3}, 3, 1}, {{4, 2, 3}, 1, 0},
                                  {{2, 5, 2}, 2, 1}, {{5, 2, 3, 2}, 1, 0}};
  for (TypeFlag t : types) {
    for (const Axes& a : axes) {
      const uint32_t b = a.shape[a.batch], steps = a.shape[a.time];
      std::vector<int64_t> lens(b);
      // Lengths range from -1 to the full time extent, which covers negative, zero, partial and
      // full reversal.
      for (auto& l : lens) l = std::uniform_int_distribution<int64_t>(-1, steps)(gen);
      std::vector<uint8_t> bytes(a.shape.ProdSize() * TypeSizeOf(t));
      // Raw bytes, NaN payloads included for the float types.
      for (auto& v : bytes) v = static_cast<uint8_t>(gen() | (t == kBool ? 0 : 0x7f));
      // Bool elements are reduced to 0 or 1.
      if (t == kBool) {
        for (auto& v : bytes) v &= 1;
      }
      NDArray x = MakeRaw(a.shape, t, bytes.data(), bytes.size());
      NDArray l = Lens(lens);
      GuardedTensor y(a.shape, t);
      auto op = CreateInitOp("ReverseSequence",
                             Attrs().Int("batch_axis", a.batch).Int("time_axis", a.time));
      ASSERT_EQ(Forward(*op, {&x, &l}, {y.get()}), 0) << t << " " << a.shape;
      // The comparison uses bytes rather than values, since a NaN never compares equal as a float.
      EXPECT_TRUE(BytesEqual(y.tensor(), Oracle(x, lens, a.batch, a.time))) << t << " " << a.shape;
    }
  }
}

TEST(ReverseSequenceTest, Lengths) {
  auto op = CreateInitOp("ReverseSequence", Attrs().Int("batch_axis", 0).Int("time_axis", 1));
  NDArray x = MakeIota<int32_t>({3, 4});
  // Row 0 has length 4, so all four steps are reversed; lengths 0 and -1 leave rows 1 and 2 as
  // copied.
  NDArray lens = Lens({4, 0, -1});
  GuardedTensor y({3, 4}, kInt32);
  ASSERT_EQ(Forward(*op, {&x, &lens}, {y.get()}), 0);
  EXPECT_EQ(Values<int32_t>(y.tensor()), (std::vector<int32_t>{3, 2, 1, 0, 4, 5, 6, 7, 8, 9, 10, 11}));

  LogRecorder log;
  // A length of 5 exceeds the time extent of 4, so Forward refuses.
  NDArray over = Lens({1, 5, 0});
  EXPECT_EQ(Forward(*op, {&x, &over}, {y.get()}), -1);
  // Four lengths for three batches: only the count record is expected, even though 5 also exceeds
  // the time extent.
  NDArray three = Lens({0, 0, 0, 5});
  EXPECT_EQ(Forward(*op, {&x, &three}, {y.get()}), -1);
  EXPECT_EQ(log.Records(),
            (std::vector<Record>{
                OpError("ReverseSequence", "The value of sequence_lens <= input_shape[time_axis]."),
                OpError("ReverseSequence", "The length of sequence_lens = input_shape[batch_axis].")}));
}

TEST(ReverseSequenceTest, Refusals) {
  struct Case {
    int batch, time;
    NDArray x;
    NDArray lens;
    TShape y;
    TypeFlag y_type;
    Record record;
  };
  const std::string types =
      "double, float, uint64, int64, int32, uint32, int16, uint16, int8, uint8 and bool";
  std::vector<Case> cases;
  cases.push_back({0, 0, MakeIota<float>({2, 3}), Lens({1, 1}), {2, 3}, kFloat32,
                   OpError("ReverseSequence", "batch_axis and time_axis must be different.")});
  cases.push_back({5, 0, MakeIota<float>({2, 3, 2}), Lens({1, 1}), {2, 3, 2}, kFloat32,
                   OpError("ReverseSequence", "batch_axis and time_axis must be in [0, rank).")});
  cases.push_back({-1, 0, MakeIota<float>({2, 3, 2}), Lens({1, 1}), {2, 3, 2}, kFloat32,
                   OpError("ReverseSequence", "batch_axis and time_axis must be in [0, rank).")});
  // Lengths given as int32 rather than int64 are refused as unsupported.
  cases.push_back({0, 1, MakeIota<float>({2, 3}), MakeTensor<int32_t>({2}, {1, 1}), {2, 3}, kFloat32,
                   Unsupported("ReverseSequence", "int64", kInt32)});
  cases.push_back({0, 1, MakeIota<float>({2, 3}), Lens({1, 1}), {3, 2}, kFloat32,
                   OpError("ReverseSequence", "output shape or dtype does not match input")});
  cases.push_back({0, 1, MakeIota<float>({2, 3}), Lens({1, 1}), {2, 3}, kInt32,
                   OpError("ReverseSequence", "input's dtype not equal output's dtype.")});
  // Rank 1 is refused even though the two axes differ.
  cases.push_back({0, 1, MakeIota<float>({6}), Lens({1, 1}), {6}, kFloat32,
                   OpError("ReverseSequence", "Tensor of rank r >= 2.")});
  // float16 is outside the eleven supported element types.
  cases.push_back({0, 1, MakeFloat16({2, 3}, std::vector<uint16_t>(6, 0)), Lens({1, 1}), {2, 3},
                   kFloat16, Tagged("op_name: ReverseSequence. msg: dtype only support " + types +
                                    ". Given dtype: 9")});
  for (Case& c : cases) {
    auto op = CreateInitOp("ReverseSequence",
                           Attrs().Int("batch_axis", c.batch).Int("time_axis", c.time));
    GuardedTensor y(c.y, c.y_type);
    LogRecorder log;
    EXPECT_EQ(Forward(*op, {&c.x, &c.lens}, {y.get()}), -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
    // Every output byte must equal 0xA5, so a refusal writes nothing into y.
    EXPECT_EQ(Bytes(y.tensor()), std::vector<uint8_t>(Bytes(y.tensor()).size(), 0xA5));
  }
  // The output a view of the input's storage.
  auto op = CreateInitOp("ReverseSequence", Attrs().Int("batch_axis", 0).Int("time_axis", 1));
  NDArray x = MakeIota<float>({2, 3});
  // A reshape to the same shape gives a view over x's storage, which Forward must refuse; x is
  // then checked to be unchanged.
  NDArray view = x.Reshape({2, 3});
  NDArray lens = Lens({3, 3});
  LogRecorder log;
  EXPECT_EQ(Forward(*op, {&x, &lens}, {&view}), -1);
  EXPECT_TRUE(log.Only(OpError("ReverseSequence", "input and output must not share storage.")));
  EXPECT_EQ(Values<float>(x), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

TEST(ReverseSequenceTest, InitReadsTimeAxisAfterBatchAxis) {
  LogRecorder log;
  // Both attributes are floats, yet exactly one record is expected, so no second record follows
  // the first failed read.
  EXPECT_EQ(CreateOp("ReverseSequence")->Init(Attrs().Float("batch_axis", 1.f).Float("time_axis", 0.f)), -1);
  EXPECT_TRUE(log.Only(Tagged("op_name:ReverseSequence invalid attr DType")));
  // The input count is 2 even without a successful Init.
  EXPECT_EQ(CreateOp("ReverseSequence")->GetInputCount(), 2);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
