// The comparison and logical operators (Equal, Greater, LessOrEqual, Less,
// And, Or) under their closed broadcast patterns, and Where.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>

#include "layer/layer_test_util.h"
#include "op_bench/op_bench.h"
#include "support/capture.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Quiet NaN for the float cases: Equal, Greater, LessOrEqual and Less are all expected to give 0
// when either operand is NaN.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Renders a shape through its stream operator, the same text the refusal records embed, so
// expected messages can be built from it.
std::string Str(const TShape& s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

// A guarded tensor holding `bytes` (an overread past its end faults).
std::unique_ptr<GuardedTensor> Guarded(const TShape& s, TypeFlag t, const std::vector<uint8_t>& b) {
  // The check ties the byte count to the element count times the type size; with zero elements the
  // vector is empty and the copy is skipped.
  auto g = std::make_unique<GuardedTensor>(s, t);
  EXPECT_EQ(b.size(), size_t{s.ProdSize()} * TypeSizeOf(t));
  if (!b.empty()) std::memcpy(g->data(), b.data(), b.size());
  return g;
}

template <typename T>
std::vector<uint8_t> AsBytes(const std::vector<T>& v) {
  // Byte image of a typed vector. It is used both to fill tensors and to state expected output
  // bytes, so float results such as -0 and NaN payloads are compared bit for bit.
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// General (numpy) broadcasting of two shapes: the result shape, and for a
// flat result index the flat index into each operand.
struct Broadcast {
  std::vector<unsigned> out;
  std::vector<unsigned> a, b;  // right-aligned, padded with 1
  // Aligns both shapes on the right and pads the shorter with 1: (2,3,1,1) and (2,3,4,5) give
  // a=(2,3,1,1), b=(2,3,4,5), out=(2,3,4,5). A rank-0 shape becomes all 1s, and two rank-0 shapes
  // give an empty out whose Count is 1.
  explicit Broadcast(const TShape& s0, const TShape& s1) {
    const unsigned r = std::max(s0.ndim(), s1.ndim());
    for (unsigned k = 0; k < r; ++k) {
      // k + ndim >= r holds only for the last ndim positions of the padded shape, which take the
      // operand's dimensions from its first one onward.
      const unsigned d0 = k + s0.ndim() >= r ? s0[k + s0.ndim() - r] : 1;
      const unsigned d1 = k + s1.ndim() >= r ? s1[k + s1.ndim() - r] : 1;
      a.push_back(d0);
      b.push_back(d1);
      out.push_back(std::max(d0, d1));
    }
  }
  size_t Count() const {
    size_t n = 1;
    for (unsigned d : out) n *= d;
    return n;
  }
  // Peels coordinates from the last dimension. An extent of 1 contributes 0, and sa/sb grow by the
  // operand's own extents. For out (2,3,4,5) and a=(2,3,1,1), flat 27 has coordinates (0,1,1,2),
  // so ia=1 (channel 1) and ib=27.
  void Index(size_t o, size_t* ia, size_t* ib) const {
    size_t sa = 1, sb = 1;
    *ia = *ib = 0;
    for (size_t k = out.size(); k-- > 0;) {
      const size_t coord = o % out[k];
      o /= out[k];
      *ia += (a[k] == 1 ? 0 : coord) * sa;
      *ib += (b[k] == 1 ? 0 : coord) * sb;
      sa *= a[k];
      sb *= b[k];
    }
  }
};

// One comparison operator and its element function on doubles (bool bytes
// are given as 0/1 values).
struct OpSpec {
  // type is the registered operator name, f is the oracle on doubles, and word0/word1 are the
  // operand names that its refusal record uses.
  const char* type;
  TypeFlag dtype;
  std::function<bool(double, double)> f;
  const char* word0;
  const char* word1;
};

// Less names its operands iptr1 and iptr2 in records, the others data0 and data1. And/Or run on
// bool bytes and their oracles treat any non-zero byte as true.
std::vector<OpSpec> PairOps() {
  return {
      {"Equal", kFloat32, [](double x, double y) { return x == y; }, "data0", "data1"},
      {"Greater", kFloat32, [](double x, double y) { return x > y; }, "data0", "data1"},
      {"LessOrEqual", kFloat32, [](double x, double y) { return x <= y; }, "data0", "data1"},
      {"Less", kFloat32, [](double x, double y) { return x < y; }, "iptr1", "iptr2"},
      {"And", kBool, [](double x, double y) { return x != 0 && y != 0; }, "data0", "data1"},
      {"Or", kBool, [](double x, double y) { return x != 0 || y != 0; }, "data0", "data1"},
  };
}

// Values of an operand: small numbers (ties are common) as float32, or
// bool bytes including non-canonical true bytes.
std::vector<double> Numbers(unsigned n, unsigned seed, TypeFlag t) {
  std::vector<double> v(n);
  for (unsigned i = 0; i < n; ++i) {
    // r cycles through 0..4. Float operands get r-2, so -2..2, and equal pairs are frequent. Bool
    // operands get 0, 1, 2, 0x80 or 0. For i=1 and seed 1: r=(7+5+0)%5=2, so 0.0f or byte 2.
    const unsigned r = (i * 7 + seed * 5 + i / 3) % 5;
    v[i] = t == kBool ? (r == 0   ? 0
                         : r == 1 ? 1
                         : r == 2 ? 2
                         : r == 3 ? 0x80
                                  : 0)
                      : static_cast<double>(r) - 2.0;
  }
  return v;
}

std::vector<uint8_t> Encode(const std::vector<double>& v, TypeFlag t) {
  if (t == kBool) {
    std::vector<uint8_t> b;
    // Every bool value from Numbers fits in a byte, so the cast keeps it unchanged.
    for (double d : v) b.push_back(static_cast<uint8_t>(d));
    return b;
  }
  std::vector<float> f(v.begin(), v.end());
  return AsBytes(f);
}

int RunPair(const std::string& type, NDArray* a, NDArray* b, NDArray* out) {
  // -2 marks an operator that could not be created or initialised, which keeps it apart from the
  // -1 that refusals in Forward return.
  auto op = CreateInitOp(type, Attrs());
  if (op == nullptr) return -2;
  return Forward(*op, {a, b}, {out});
}

TEST(ComparisonPatternTest, AcceptedPairsMatchTheBroadcastingOracle) {
  // One pair per accepted form: a scalar on either side, both scalar, the same shape (4-D and
  // 5-D), then patterns a to f in order. For each of them the closed patterns must agree with
  // numpy-style broadcasting.
  const std::pair<TShape, TShape> pairs[] = {
      {TShape(), {2, 3}},
      {{2, 3}, TShape()},
      {TShape(), TShape()},
      {{2, 3, 1, 1}, {2, 3, 1, 1}},
      {{2, 3, 1, 1}, {2, 3, 4, 5}},
      {{2, 3, 4, 5}, {2, 3, 1, 1}},
      {{2, 3, 4, 1}, {2, 3, 4, 5}},
      {{2, 3, 4, 5}, {2, 3, 4, 1}},
      {{2, 3, 1, 5}, {2, 3, 4, 5}},
      {{2, 3, 4, 5}, {2, 3, 1, 5}},
      {{2, 1, 3, 2, 2}, {2, 1, 3, 2, 2}},
  };
  for (const OpSpec& op : PairOps()) {
    for (const auto& pr : pairs) {
      // The oracle gives out's shape and the expected bytes. The output tensor is allocated with
      // exactly that shape, so it fits the pattern.
      const Broadcast bc(pr.first, pr.second);
      const std::vector<double> v0 = Numbers(pr.first.ProdSize(), 1, op.dtype);
      const std::vector<double> v1 = Numbers(pr.second.ProdSize(), 2, op.dtype);
      // want holds 0/1 from the oracle, so And/Or must write a canonical 1 even when an input byte
      // is 2 or 0x80.
      std::vector<uint8_t> want(bc.Count());
      for (size_t o = 0; o < want.size(); ++o) {
        size_t i0, i1;
        bc.Index(o, &i0, &i1);
        want[o] = op.f(v0[i0], v1[i1]);
      }
      TShape out_shape;
      out_shape = TShape(bc.out.begin(), bc.out.end());
      auto a = Guarded(pr.first, op.dtype, Encode(v0, op.dtype));
      auto b = Guarded(pr.second, op.dtype, Encode(v1, op.dtype));
      GuardedTensor out(out_shape, kBool);
      EXPECT_EQ(RunPair(op.type, a->get(), b->get(), out.get()), 0) << op.type << Str(pr.first);
      EXPECT_TRUE(BytesEqual(out.tensor(), want))
          << op.type << " " << Str(pr.first) << " vs " << Str(pr.second);
    }
  }
}

// N=0 makes (0,3,1,1) against (0,3,4,5) pattern a with zero channels: the pair is accepted, the
// channel loop never runs, and no record is logged.
TEST(ComparisonPatternTest, EmptyOutputAfterAMatchWritesNothing) {
  for (const OpSpec& op : PairOps()) {
    NDArray a = MakeFilled({0, 3, 1, 1}, op.dtype, 0);
    NDArray b = MakeFilled({0, 3, 4, 5}, op.dtype, 0);
    NDArray out = MakeFilled({0, 3, 4, 5}, kBool);
    LogRecorder log;
    EXPECT_EQ(RunPair(op.type, &a, &b, &out), 0) << op.type;
    EXPECT_TRUE(log.Empty());
  }
}

TEST(ComparisonPatternTest, RefusedPairsAndUntrustedOutputs) {
  struct Case {
    TShape s0, s1, out;
  };
  // Each case is either outside every pattern or has an output that does not fit. (2,3,4,1)
  // against (2,3,1,5) would broadcast under numpy but matches none of a-f. Ranks other than 4 and
  // unequal N or C are also refused. Among the output cases, (2,3) with a scalar needs 6 elements,
  // not 7. Pattern a needs out equal to (2,3,4,5), so (6,20) is refused even with the same 120
  // elements.
  const Case cases[] = {
      {{1}, {2, 3, 4, 5}, {2, 3, 4, 5}},
      {{2, 3, 4, 1}, {2, 3, 1, 5}, {2, 3, 4, 5}},
      {{1, 3, 4, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}},
      {{2, 1, 4, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}},
      {{3, 4, 5}, {3, 1, 1}, {3, 4, 5}},
      {{2, 3, 4, 5}, {2, 3, 5, 4}, {2, 3, 4, 5}},
      {{1, 2, 1, 3, 2}, {1, 2, 1, 3, 1}, {1, 2, 1, 3, 2}},
      {{2, 3}, {3, 2}, {2, 3}},
      {{1, 1}, {1, 2}, {1, 2}},
      {{3, 4, 5}, {5}, {3, 4, 5}},
      {{2, 3}, {3, 2}, {0}},  // refused even with nothing to write
      // The output does not fit the pattern.
      {{2, 3}, TShape(), {7}},
      {{2, 3, 1, 1}, {2, 3, 4, 5}, {2, 3, 4, 4}},
      {{2, 3, 1, 1}, {2, 3, 4, 5}, {6, 20}},
      {{2, 3, 4, 5}, {2, 3, 1, 1}, {6, 4, 5}},
      {TShape(), TShape(), {2}},
  };
  for (const OpSpec& op : PairOps()) {
    for (const Case& c : cases) {
      // Zero-filled operands of the right size. Their values are irrelevant because every case is
      // refused before an element is read.
      auto a =
          Guarded(c.s0, op.dtype, std::vector<uint8_t>(c.s0.ProdSize() * TypeSizeOf(op.dtype)));
      auto b =
          Guarded(c.s1, op.dtype, std::vector<uint8_t>(c.s1.ProdSize() * TypeSizeOf(op.dtype)));
      GuardedTensor out(c.out, kBool);
      LogRecorder log;
      EXPECT_EQ(RunPair(op.type, a->get(), b->get(), out.get()), -1) << op.type << Str(c.s0);
      // Exactly one record, in LogRefused's text with this operator's operand words.
      EXPECT_TRUE(log.Only(op_bench::Tagged(
          std::string(op.type) + " operation not support this broadcast mode, " + op.word0 +
          " shape: " + Str(c.s0) + ", " + op.word1 + " shape: " + Str(c.s1))));
      // The output must still hold its initial bytes: a refusal writes nothing.
      EXPECT_TRUE(BytesEqual(out.tensor(), std::vector<uint8_t>(c.out.ProdSize(), 0xA5)));
    }
  }
}

TEST(EqualTest, ValuesAndTypes) {
  {
    NDArray a = MakeTensor<int32_t>({2, 3}, {1, 2, 3, 4, 5, 6});
    NDArray b = MakeTensor<int32_t>({2, 3}, {1, 0, 3, 4, 0, 6});
    NDArray out = MakeFilled({2, 3}, kBool);
    EXPECT_EQ(RunPair("Equal", &a, &b, &out), 0);
    EXPECT_TRUE(BytesEqual(out, {1, 0, 1, 1, 0, 1}));
  }
  {
    // NaN equals nothing, not even NaN; 0 and -0 compare equal; the next float above 1 is not
    // equal to 1.
    NDArray a = MakeTensor<float>({3}, {kNaN, 0.0f, 1.0f});
    NDArray b = MakeTensor<float>({3}, {kNaN, -0.0f, std::nextafter(1.0f, 2.0f)});
    NDArray out = MakeFilled({3}, kBool);
    EXPECT_EQ(RunPair("Equal", &a, &b, &out), 0);
    EXPECT_TRUE(BytesEqual(out, {0, 1, 0}));
  }
  {
    // Equal on bool compares raw bytes, so 2 against 1 gives 0, although And would treat both as
    // true.
    NDArray a = MakeBool({3}, {1, 0, 2});
    NDArray b = MakeBool({3}, {1, 1, 1});
    NDArray out = MakeFilled({3}, kBool);
    EXPECT_EQ(RunPair("Equal", &a, &b, &out), 0);
    EXPECT_TRUE(BytesEqual(out, {1, 0, 0}));  // bytes, not truth
  }
  {
    // An int64 scalar data0 against four elements is pattern 1: x[0]=5 is compared with each
    // element of data1.
    NDArray a = MakeTensor<int64_t>(TShape(), {5});
    NDArray b = MakeTensor<int64_t>({4}, {5, 1, 5, 2});
    NDArray out = MakeFilled({4}, kBool);
    EXPECT_EQ(RunPair("Equal", &a, &b, &out), 0);
    EXPECT_TRUE(BytesEqual(out, {1, 0, 1, 0}));
  }
  struct Refusal {
    NDArray a, b, out;
    Record record;
  };
  // Each refusal must return -1, log exactly its one record and leave the output unchanged. The
  // cases are mismatched types; int8, uint8 and float64, which are outside Equal's list; and a
  // float32 output refused by the bool accessor.
  const Refusal refusals[] = {
      {MakeFilled({2}, kInt32, 0), MakeFilled({2}, kInt64, 0), MakeFilled({2}, kBool),
       OpError("Equal", "data0's data type not equal to data1's data type!")},
      {MakeFilled({2}, kInt8, 0), MakeFilled({2}, kInt8, 0), MakeFilled({2}, kBool),
       OpError("Equal", "data type only support bool, int32, int64 and float")},
      {MakeFilled({2}, kUint8, 0), MakeFilled({2}, kUint8, 0), MakeFilled({2}, kBool),
       OpError("Equal", "data type only support bool, int32, int64 and float")},
      {MakeFilled({2}, kFloat64, 0), MakeFilled({2}, kFloat64, 0), MakeFilled({2}, kBool),
       OpError("Equal", "data type only support bool, int32, int64 and float")},
      {MakeFilled({2}, kFloat32, 0), MakeFilled({2}, kFloat32, 0), MakeFilled({2}, kFloat32),
       Untagged(rtc::LS_ERROR,
                "data type of ndarray do not match specified type. NDArray dtype_: 10, given: 0")},
  };
  for (const Refusal& r : refusals) {
    // cases is const, so mutable copies are taken for the non-const pointers RunPair needs.
    NDArray a = r.a, b = r.b, out = r.out;
    const std::vector<uint8_t> before = Bytes(out);
    LogRecorder log;
    EXPECT_EQ(RunPair("Equal", &a, &b, &out), -1);
    EXPECT_TRUE(log.Only(r.record));
    EXPECT_TRUE(BytesEqual(out, before));
  }
}

TEST(GreaterTest, OrderedComparisonsBothOperators) {
  struct Case {
    NDArray a, b;
    TShape out;
    std::vector<uint8_t> greater, less_or_equal;
  };
  // Both Greater and LessOrEqual run on each case. With NaN both give 0, so LessOrEqual is not the
  // negation of Greater. In the pattern-a case x is the channel value, so channel 0 gives 2>1,
  // 2>2, 2>3, 2>0 = 1,0,0,1.
  const Case cases[] = {
      {MakeTensor<int8_t>({1}, {-1}), MakeTensor<int8_t>({1}, {1}), {1}, {0}, {1}},
      {MakeTensor<float>({2}, {kNaN, 1.f}),
       MakeTensor<float>({2}, {1.f, kNaN}),
       {2},
       {0, 0},
       {0, 0}},
      {MakeTensor<float>({2}, {0.0f, 3.f}),
       MakeTensor<float>({2}, {-0.0f, 3.f}),
       {2},
       {0, 0},
       {1, 1}},
      {MakeTensor<int32_t>({2, 3}, {1, 5, 3, 7, 0, 3}),
       MakeTensor<int32_t>(TShape(), {3}),
       {2, 3},
       {0, 1, 0, 1, 0, 0},
       {1, 0, 1, 0, 1, 1}},
      {MakeTensor<int32_t>(TShape(), {3}),
       MakeTensor<int32_t>({4}, {1, 5, 3, 2}),
       {4},
       {1, 0, 0, 1},
       {0, 1, 1, 0}},
      // Pattern a: the channel value is x; pattern b: it is y.
      {MakeTensor<int32_t>({1, 2, 1, 1}, {2, 5}),
       MakeTensor<int32_t>({1, 2, 2, 2}, {1, 2, 3, 0, 5, 6, 4, 9}),
       {1, 2, 2, 2},
       {1, 0, 0, 1, 0, 0, 1, 0},
       {0, 1, 1, 0, 1, 1, 0, 1}},
      {MakeTensor<int32_t>({1, 2, 2, 2}, {1, 2, 3, 0, 5, 6, 4, 9}),
       MakeTensor<int32_t>({1, 2, 1, 1}, {2, 5}),
       {1, 2, 2, 2},
       {0, 0, 1, 0, 0, 1, 0, 1},
       {1, 1, 0, 1, 1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    NDArray a = c.a, b = c.b;
    NDArray g = MakeFilled(c.out, kBool), le = MakeFilled(c.out, kBool);
    EXPECT_EQ(RunPair("Greater", &a, &b, &g), 0);
    EXPECT_EQ(RunPair("LessOrEqual", &a, &b, &le), 0);
    EXPECT_TRUE(BytesEqual(g, c.greater)) << Str(a.Shape());
    EXPECT_TRUE(BytesEqual(le, c.less_or_equal)) << Str(a.Shape());
  }
}

TEST(GreaterTest, RefusalsInOrder) {
  const std::string mismatch = "data0's data type not equal to data1's data type!";
  const std::string accessor =
      "data type of ndarray do not match specified type. NDArray dtype_: 10, given: 0";
  struct Case {
    const char* type;
    NDArray a, b, out;
    std::vector<Record> records;
  };
  // (1,3,1,5) against (1,3,4,1) matches none of a-f, so it is a shape refusal. Greater and
  // LessOrEqual each carry their own type-list text. In the last case the pair is the same shape,
  // so only the output accessor's record appears: the null output address makes the call return -1
  // without a refusal record.
  const Case cases[] = {
      {"LessOrEqual",
       MakeFilled({1, 3, 1, 5}, kInt32, 0),
       MakeFilled({1, 3, 4, 1}, kInt32, 0),
       MakeFilled({1, 3, 4, 5}, kBool),
       {op_bench::Tagged(
           "LessOrEqual operation not support this broadcast mode, data0 shape: (1,3,1,5), "
           "data1 shape: (1,3,4,1)")}},
      {"LessOrEqual",
       MakeFilled({2}, kInt32, 0),
       MakeFilled({2}, kFloat32, 0),
       MakeFilled({2}, kBool),
       {OpError("LessOrEqual", mismatch)}},
      {"Greater",
       MakeFilled({2}, kBool, 0),
       MakeFilled({2}, kBool, 0),
       MakeFilled({2}, kBool),
       {OpError("Greater", "data type only support int8, int32 and float")}},
      {"LessOrEqual",
       MakeFilled({2}, kInt64, 0),
       MakeFilled({2}, kInt64, 0),
       MakeFilled({2}, kBool),
       {OpError("LessOrEqual", "data type only support int8, int32, float")}},
      // out is taken first: its record precedes the mismatch.
      {"Greater",
       MakeFilled({2}, kInt32, 0),
       MakeFilled({2}, kInt8, 0),
       MakeFilled({2}, kFloat32),
       {Untagged(rtc::LS_ERROR, accessor), OpError("Greater", mismatch)}},
      {"LessOrEqual",
       MakeFilled({2}, kFloat32, 0),
       MakeFilled({2}, kFloat32, 0),
       MakeFilled({2}, kFloat32),
       {Untagged(rtc::LS_ERROR, accessor)}},
  };
  for (const Case& c : cases) {
    NDArray a = c.a, b = c.b, out = c.out;
    const std::vector<uint8_t> before = Bytes(out);
    LogRecorder log;
    EXPECT_EQ(RunPair(c.type, &a, &b, &out), -1) << c.type;
    EXPECT_TRUE(log.InOrder(c.records));
    // The size check makes InOrder exclusive: no records beyond the expected ones.
    EXPECT_EQ(log.Records().size(), c.records.size());
    EXPECT_TRUE(BytesEqual(out, before));
  }
}

template <typename T>
void ExpectLess(T a, T b, uint8_t want) {
  // One element per side. The unary plus in the message prints int8/uint8 values as numbers rather
  // than characters.
  NDArray x = MakeTensor<T>({1}, {a});
  NDArray y = MakeTensor<T>({1}, {b});
  NDArray out = MakeFilled({1}, kBool);
  EXPECT_EQ(RunPair("Less", &x, &y, &out), 0);
  EXPECT_TRUE(BytesEqual(out, {want})) << +a << " < " << +b;
}

template <typename T>
void ExpectLessOverSameShape() {
  std::vector<T> a, b;
  std::vector<uint8_t> want;
  for (int i = 0; i < 12; ++i) {
    // Values stay in 0..6 and fit every tested type, so want is each type's own comparison.
    a.push_back(static_cast<T>((i * 5) % 7));
    b.push_back(static_cast<T>((i * 3) % 7));
    want.push_back(a.back() < b.back());
  }
  NDArray x = MakeTensor<T>({3, 4}, a), y = MakeTensor<T>({3, 4}, b);
  NDArray out = MakeFilled({3, 4}, kBool);
  EXPECT_EQ(RunPair("Less", &x, &y, &out), 0);
  EXPECT_TRUE(BytesEqual(out, want));
}

TEST(LessTest, TenTypesInTheirOwnSignedness) {
  // 255 < 1 gives 0 only under unsigned comparison, and -1 < 1 gives 1 only under signed
  // comparison. NaN on either side gives 0, and -0 < 0 gives 0.
  ExpectLess<uint8_t>(255, 1, 0);
  ExpectLess<int8_t>(-1, 1, 1);
  ExpectLess<uint16_t>(65535, 1, 0);
  ExpectLess<int16_t>(-1, 1, 1);
  ExpectLess<uint32_t>(0xffffffffu, 1, 0);
  ExpectLess<int32_t>(-1, 1, 1);
  ExpectLess<uint64_t>(std::numeric_limits<uint64_t>::max(), 0, 0);
  ExpectLess<int64_t>(-1, 0, 1);
  ExpectLess<double>(std::nan(""), 1.0, 0);
  ExpectLess<double>(1.0, std::nan(""), 0);
  ExpectLess<float>(-0.0f, 0.0f, 0);
  ExpectLessOverSameShape<uint8_t>();
  ExpectLessOverSameShape<int8_t>();
  ExpectLessOverSameShape<uint16_t>();
  ExpectLessOverSameShape<int16_t>();
  ExpectLessOverSameShape<uint32_t>();
  ExpectLessOverSameShape<int32_t>();
  ExpectLessOverSameShape<uint64_t>();
  ExpectLessOverSameShape<int64_t>();
  ExpectLessOverSameShape<float>();
  ExpectLessOverSameShape<double>();
}

TEST(LessTest, RefusalsAndInterface) {
  const std::string list =
      "int8, uint8, int16, uint16, int32, uint32, int64, uint64, float, double";
  struct Case {
    NDArray a, b;
    Record record;
  };
  // Mismatched types, then bool and float16, which are outside Less's ten types. Each must give
  // -1, one record and an untouched output.
  const Case cases[] = {
      {MakeFilled({2}, kInt32, 0), MakeFilled({2}, kFloat32, 0),
       OpError("Less", "input1's dtype not equal input2's dtype!")},
      {MakeFilled({2}, kBool, 0), MakeFilled({2}, kBool, 0), Unsupported("Less", list, 0)},
      {MakeFloat16({2}, {0, 0}), MakeFloat16({2}, {0, 0}), Unsupported("Less", list, 9)},
  };
  for (const Case& c : cases) {
    NDArray a = c.a, b = c.b, out = MakeFilled({2}, kBool);
    LogRecorder log;
    EXPECT_EQ(RunPair("Less", &a, &b, &out), -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_TRUE(BytesEqual(out, {0xA5, 0xA5}));
  }
  // Unknown attributes such as axis and mode do not stop creation.
  auto op = CreateInitOp("Less", Attrs().Int("axis", 3).Str("mode", "x"));
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->GetType(), "Less");
  EXPECT_EQ(op->GetInputCount(), 2);
  EXPECT_EQ(op->GetOutputCount(), 1);
}

TEST(AndOrTest, TruthTablesScalarsAndRuns) {
  struct Case {
    NDArray a, b;
    TShape out;
    std::vector<uint8_t> and_bytes, or_bytes;
  };
  // The (1,2,3,1) case is pattern c. Row 0 has x=1, so And copies y's truth and Or fills 1. Row 1
  // has x=0, so And fills 0 and Or copies y. In the non-canonical case, x=2 makes And copy 0x80,0
  // as 1,0, and x=0 makes Or copy 3,0x80 as 1,1.
  const Case cases[] = {
      {MakeBool({4}, {0, 0, 1, 1}), MakeBool({4}, {0, 1, 0, 1}), {4}, {0, 0, 0, 1}, {0, 1, 1, 1}},
      {MakeBool(TShape(), {1}), MakeBool({2, 2}, {1, 0, 0, 1}), {2, 2}, {1, 0, 0, 1}, {1, 1, 1, 1}},
      {MakeBool({2, 2}, {0, 1, 1, 0}), MakeBool(TShape(), {0}), {2, 2}, {0, 0, 0, 0}, {0, 1, 1, 0}},
      {MakeBool({1, 2, 3, 1}, {1, 0, 1, 0, 0, 1}),
       MakeBool({1, 2, 3, 4},
                {0, 1, 1, 0, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 0, 1, 0, 1}),
       {1, 2, 3, 4},
       {0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1}},
      // Non-canonical true bytes, in the fixed side and in the copied run.
      {MakeBool({1, 1, 2, 1}, {2, 0}),
       MakeBool({1, 1, 2, 2}, {0x80, 0, 3, 0x80}),
       {1, 1, 2, 2},
       {1, 0, 0, 0},
       {1, 1, 1, 1}},
      {MakeBool({3}, {2, 0x80, 0}), MakeBool({3}, {0x80, 0, 0}), {3}, {1, 0, 0}, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    NDArray a = c.a, b = c.b;
    NDArray x = MakeFilled(c.out, kBool), y = MakeFilled(c.out, kBool);
    EXPECT_EQ(RunPair("And", &a, &b, &x), 0);
    EXPECT_EQ(RunPair("Or", &a, &b, &y), 0);
    EXPECT_TRUE(BytesEqual(x, c.and_bytes)) << Str(a.Shape());
    EXPECT_TRUE(BytesEqual(y, c.or_bytes)) << Str(a.Shape());
  }
  // float32 inputs are refused by the bool accessor. Has, unlike Only, tolerates further records;
  // the output must stay untouched.
  NDArray f = MakeFilled({2}, kFloat32, 0), g = MakeFilled({2}, kFloat32, 0);
  NDArray out = MakeFilled({2}, kBool);
  LogRecorder log;
  EXPECT_EQ(RunPair("And", &f, &g, &out), -1);
  EXPECT_TRUE(log.Has(
      Untagged(rtc::LS_ERROR,
               "data type of ndarray do not match specified type. NDArray dtype_: 10, given: 0")));
  EXPECT_TRUE(BytesEqual(out, {0xA5, 0xA5}));
}

// Runs one Where call, checks its return code and returns the output's bytes. The result is empty
// if the operator cannot be created.
std::vector<uint8_t> WhereRun(NDArray cond, NDArray x, NDArray y, NDArray out, int expect = 0) {
  auto op = CreateInitOp("Where", Attrs());
  if (op == nullptr) return {};
  EXPECT_EQ(Forward(*op, {&cond, &x, &y}, {&out}), expect);
  return Bytes(out);
}

TEST(WhereTest, ConditionForms) {
  // Same shape: cond picks x where it is 1 and y where it is 0.
  EXPECT_EQ(WhereRun(MakeBool({4}, {1, 0, 0, 1}), MakeTensor<float>({4}, {1, 2, 3, 4}),
                     MakeTensor<float>({4}, {5, 6, 7, 8}), MakeFilled({4}, kFloat32)),
            AsBytes<float>({1, 6, 7, 4}));
  // Per channel: channel 0 takes x (0..3), channel 1 takes y (-5..-8).
  EXPECT_EQ(WhereRun(MakeBool({1, 2, 1, 1}, {1, 0}), MakeIota<int64_t>({1, 2, 2, 2}),
                     MakeTensor<int64_t>({1, 2, 2, 2}, {-1, -2, -3, -4, -5, -6, -7, -8}),
                     MakeFilled({1, 2, 2, 2}, kInt64)),
            AsBytes<int64_t>({0, 1, 2, 3, -5, -6, -7, -8}));
  // Repeated along W: row 0 (cond 0) takes y, and row 1 (cond 1) takes x's 3,4,5.
  EXPECT_EQ(WhereRun(MakeBool({1, 1, 2, 1}, {0, 1}), MakeIota<float>({1, 1, 2, 3}),
                     MakeTensor<float>({1, 1, 2, 3}, {-1, -2, -3, -4, -5, -6}),
                     MakeFilled({1, 1, 2, 3}, kFloat32)),
            AsBytes<float>({-1, -2, -3, 3, 4, 5}));
  // Repeated along H: the column conditions are 1, 0, 0x80, with 0x80 counted as true, so both
  // rows take x in columns 0 and 2.
  EXPECT_EQ(WhereRun(MakeBool({1, 1, 1, 3}, {1, 0, 0x80}), MakeIota<float>({1, 1, 2, 3}),
                     MakeTensor<float>({1, 1, 2, 3}, {-1, -2, -3, -4, -5, -6}),
                     MakeFilled({1, 1, 2, 3}, kFloat32)),
            AsBytes<float>({0, -2, 2, 3, -5, 5}));
  // Rank-0 cond, x, y and out all share one shape, and cond 0 selects y.
  EXPECT_EQ(WhereRun(MakeBool(TShape(), {0}), MakeTensor<int64_t>(TShape(), {1}),
                     MakeTensor<int64_t>(TShape(), {2}), MakeFilled(TShape(), kInt64)),
            AsBytes<int64_t>({2}));
  // Bit-exact copies: NaN payloads and -0.
  uint32_t payload = 0x7fa00123u;
  float nan_payload;
  std::memcpy(&nan_payload, &payload, 4);
  const std::vector<float> x = {nan_payload, -0.0f, 1.f};
  const std::vector<float> y = {2.f, 3.f, -0.0f};
  // Selected values must arrive bit for bit: the NaN payload from x, -0 from x, and -0 from y.
  EXPECT_EQ(WhereRun(MakeBool({3}, {1, 1, 0}), MakeTensor<float>({3}, x), MakeTensor<float>({3}, y),
                     MakeFilled({3}, kFloat32)),
            AsBytes<float>({nan_payload, -0.0f, -0.0f}));
  // Created without Init; its type string is lower case, unlike the name it was created by.
  auto op = CreateOp("Where");
  EXPECT_EQ(op->GetType(), "where");
  EXPECT_EQ(op->GetInputCount(), 3);
}

TEST(WhereTest, Refusals) {
  struct Case {
    NDArray cond, x, y;
    TShape out;
    TypeFlag out_type;
    std::vector<Record> records;
  };
  const std::string mode = "Where operation not support this braod cast mode, output shape: ";
  // These cond shapes fall outside Where's forms: a rank-0 cond against (2,2), (1,1,2,1) whose H
  // of 2 is not 3, (1,1,1,2) whose W is not 3, and (2,) against a rank-0 output. Then come an
  // int32 call that returns -1 with no record, an X count that differs, a float64 Y, and a uint8
  // cond refused by the accessor.
  const Case cases[] = {
      {MakeBool(TShape(), {1}),
       MakeFilled({2, 2}, kFloat32, 0),
       MakeFilled({2, 2}, kFloat32, 0),
       {2, 2},
       kFloat32,
       {op_bench::Tagged(mode + "(2,2), condition shape: ()")}},
      {MakeBool({1, 1, 2, 1}, {1, 0}),
       MakeFilled({1, 1, 3, 3}, kFloat32, 0),
       MakeFilled({1, 1, 3, 3}, kFloat32, 0),
       {1, 1, 3, 3},
       kFloat32,
       {op_bench::Tagged(mode + "(1,1,3,3), condition shape: (1,1,2,1)")}},
      {MakeBool({1, 1, 1, 2}, {1, 0}),
       MakeFilled({1, 1, 3, 3}, kFloat32, 0),
       MakeFilled({1, 1, 3, 3}, kFloat32, 0),
       {1, 1, 3, 3},
       kFloat32,
       {op_bench::Tagged(mode + "(1,1,3,3), condition shape: (1,1,1,2)")}},
      {MakeBool({2}, {1, 0}),
       MakeFilled(TShape(), kFloat32, 0),
       MakeFilled(TShape(), kFloat32, 0),
       TShape(),
       kFloat32,
       {op_bench::Tagged(mode + "(), condition shape: (2,)")}},
      {MakeBool({4}, {1, 0, 1, 0}),
       MakeFilled({4}, kInt32, 0),
       MakeFilled({4}, kInt32, 0),
       {4},
       kInt32,
       {}},
      {MakeBool({4}, {1, 0, 1, 0}),
       MakeFilled({3}, kFloat32, 0),
       MakeFilled({4}, kFloat32, 0),
       {4},
       kFloat32,
       {OpError("Where", "X, Y and output element counts differ")}},
      {MakeBool({4}, {1, 0, 1, 0}),
       MakeFilled({4}, kFloat32, 0),
       MakeFilled({4}, kFloat64, 0),
       {4},
       kFloat32,
       {Untagged(
           rtc::LS_ERROR,
           "data type of ndarray do not match specified type. NDArray dtype_: 11, given: 10")}},
      {MakeFilled({4}, kUint8, 1),
       MakeFilled({4}, kFloat32, 0),
       MakeFilled({4}, kFloat32, 0),
       {4},
       kFloat32,
       {Untagged(rtc::LS_ERROR,
                 "data type of ndarray do not match specified type. NDArray dtype_: 1, given: 0")}},
  };
  // First pass: each refusal leaves the output bytes exactly as they were filled.
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes =
        WhereRun(c.cond, c.x, c.y, MakeFilled(c.out, c.out_type), -1);
    EXPECT_EQ(bytes, std::vector<uint8_t>(c.out.ProdSize() * TypeSizeOf(c.out_type), 0xA5));
  }
  // Second pass: each call is repeated under its own recorder, and the exact number and order of
  // records is checked.
  for (const Case& c : cases) {
    LogRecorder log;
    WhereRun(c.cond, c.x, c.y, MakeFilled(c.out, c.out_type), -1);
    EXPECT_EQ(log.Records().size(), c.records.size());
    EXPECT_TRUE(log.InOrder(c.records));
  }
}

TEST(ComparisonPatternTest, RefusalsAboveTheThresholdWriteNoRecord) {
  // Saves the debug-output severity and silences it, so records reach only the capture and the
  // sink. It is restored after the capture.
  const auto saved = static_cast<rtc::LoggingSeverity>(rtc::LogMessage::dbg_sev_.load());
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  size_t records = 0;
  const std::string err = vrt_testing::CaptureStderr([&] {
    // A sink keeping only fatal records. The refusals below are error records, so the sink must
    // stay empty and stderr must receive nothing.
    ScopedLogSink fatal_only(rtc::LS_FATAL);
    NDArray i32 = MakeFilled({2}, kInt32, 0), f32 = MakeFilled({2}, kFloat32, 0);
    NDArray bad = MakeFilled({3}, kFloat32, 0), out = MakeFilled({2}, kBool);
    // For each ordered operator: a type mismatch, then a same-type shape refusal of (2) against
    // (3).
    for (const char* type : {"Equal", "Greater", "LessOrEqual", "Less"}) {
      EXPECT_EQ(RunPair(type, &i32, &f32, &out), -1);
      EXPECT_EQ(RunPair(type, &f32, &bad, &out), -1);
    }
    NDArray b2 = MakeBool({2}, {1, 0}), b3 = MakeBool({3}, {1, 0, 1});
    EXPECT_EQ(RunPair("And", &b2, &b3, &out), -1);
    EXPECT_EQ(RunPair("Or", &b2, &b3, &out), -1);
    // Where refuses a 3-element cond against a 2-element output. The returned bytes are the
    // output's two floats, 8 bytes.
    EXPECT_EQ(WhereRun(MakeBool({3}, {1, 0, 1}), f32, f32, MakeFilled({2}, kFloat32), -1).size(),
              8u);
    records = fatal_only.size();
  });
  rtc::LogMessage::LogToDebug(saved);
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(err, "");
}

TEST(ComparisonPatternTest, OneInstanceOnFourThreads) {
  const struct {
    const char* type;
    TypeFlag dtype;
  } ops[] = {{"Equal", kFloat32}, {"Greater", kFloat32}, {"LessOrEqual", kFloat32},
             {"Less", kFloat32},  {"And", kBool},        {"Or", kBool}};
  for (const auto& op : ops) {
    auto layer = CreateInitOp(op.type, Attrs());
    ASSERT_NE(layer, nullptr);
    // One layer instance serves every call. Call i builds its own inputs, seeded by i, in pattern
    // c: (2,3,4,1) holds 24 elements and (2,3,4,5) holds 120.
    EXPECT_TRUE(ConcurrentForwardMatches(*layer, [&](int i) {
      const TShape s0{2, 3, 4, 1}, s1{2, 3, 4, 5};
      NDArray a = MakeRaw(s0, op.dtype, Encode(Numbers(24, i, op.dtype), op.dtype).data(),
                          24 * TypeSizeOf(op.dtype));
      NDArray b = MakeRaw(s1, op.dtype, Encode(Numbers(120, i + 3, op.dtype), op.dtype).data(),
                          120 * TypeSizeOf(op.dtype));
      return ForwardCase{{a, b}, {MakeFilled(s1, kBool)}};
    })) << op.type;
  }
  auto where = CreateInitOp("Where", Attrs());
  // Per-channel Where: the 6 conditions for the 2x3 channels alternate with i, and y is filled
  // with i.
  EXPECT_TRUE(ConcurrentForwardMatches(*where, [](int i) {
    const TShape s{2, 3, 4, 5};
    std::vector<uint8_t> c(6);
    for (int k = 0; k < 6; ++k) c[k] = (k + i) % 2;
    return ForwardCase{{MakeBool({2, 3, 1, 1}, c), MakeIota<float>(s), MakeFilled(s, kFloat32, i)},
                       {MakeFilled(s, kFloat32)}};
  }));
}

TEST(ComparisonPatternTest, CreatedByName) {
  // Each operator is created by name without Init and must report that name, two inputs and one
  // output.
  for (const char* type : {"Equal", "Greater", "LessOrEqual", "Less", "And", "Or"}) {
    auto op = CreateOp(type);
    ASSERT_NE(op, nullptr) << type;
    EXPECT_EQ(op->GetType(), type);
    EXPECT_EQ(op->GetInputCount(), 2);
    EXPECT_EQ(op->GetOutputCount(), 1);
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
