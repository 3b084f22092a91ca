/*
 * Exercises the broadcast kernels beneath the element-wise binary operator: output-shape inference
 * in CalBroadCastShape, grouping of axes in BinaryBroadcastShapeCompact, index unravelling, the
 * strided loop BroadcastComputer, the driver ComputerHelper with its scalar, equal-shape and
 * broadcast paths, and the per-element and power functions. Compute and Apply wrap the driver in
 * std::vector buffers so each case states operands and expected output inline, and Compute's fill
 * value shows which elements a refused call never wrote. Log records are captured with
 * ScopedLogSink and compared verbatim. Several tests check the loop against a reference offset
 * built from unravel rather than against hand-written tables.
 */
#include "layer/elementwise_binary_broadcast_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "layer/layer_test_util.h"

namespace vanto {
namespace dnn {
namespace elemwise_binary_broadcast {
namespace {

// Raises the standard-error threshold so that, with sinks at LS_ERROR only,
// no warning record is built at all.
class QuietWarnings {
 public:
  // Saves the current debug-severity threshold before raising it to LS_ERROR, so the destructor
  // can put back whatever level the surrounding code ran with.
  QuietWarnings() : saved_(rtc::LogMessage::dbg_sev_.load()) {
    rtc::LogMessage::LogToDebug(rtc::LS_ERROR);
  }
  // Restores the saved threshold; without this, later tests in the same process would keep
  // warnings hidden from standard error.
  ~QuietWarnings() { rtc::LogMessage::LogToDebug(static_cast<rtc::LoggingSeverity>(saved_)); }

 private:
  // Plain int copy of the atomic dbg_sev_, cast back to LoggingSeverity on restore.
  int saved_;
};

// Formats a shape through its stream operator so tables can compare shapes as text; as the
// expectations show, a one-axis shape prints with a trailing comma, (5,), and a rank-0 shape
// prints as ().
std::string Str(const TShape& s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

// Runs the driver of F over (xs, x) and (ys, y) into an output of shape os
// prefilled with `fill`; the status goes to *status.
template <typename F, typename T, typename R = T>
std::vector<storage_t<R>> Compute(const TShape& xs, const std::vector<storage_t<T>>& x,
                                  const TShape& ys, const std::vector<storage_t<T>>& y,
                                  const TShape& os, int* status = nullptr,
                                  storage_t<R> fill = storage_t<R>{}) {
  // Prefilling with fill lets a test tell an element the driver wrote from one it left alone, as
  // the refusal cases do with -7.0f.
  std::vector<storage_t<R>> out(os.ProdSize(), fill);
  // The driver takes raw pointers plus shapes and reports its status by return value, 0 on success
  // and -1 on refusal in these tests; the output vector is returned either way.
  const int s = ComputerHelper<F, T, R>(xs, x.data(), ys, y.data(), os, out.data());
  if (status != nullptr) *status = s;
  return out;
}

// f(a, b) through the flat path of two scalars.
template <template <typename> class F, typename T>
storage_t<T> Apply(storage_t<T> a, storage_t<T> b) {
  // Three empty shapes make both operands and the output rank-0 with one element each, so the
  // driver sees two scalars; element 0 of the one-element result is f(a, b).
  return Compute<F<T>, T>(TShape{}, {a}, TShape{}, {b}, TShape{})[0];
}

// ---- CalBroadCastShape --------------------------------------------------------

constexpr char kSameRank[] =
    "VR:ERROR: CalBroadCastShape: x_shape is equal y_shape, But they can not broadcast";
// Refusal records: kSameRank when both shapes have the same rank, as (2,3) against (3,2), and
// kOtherRank when the ranks differ, as (2,3) against (2).
constexpr char kOtherRank[] = "VR:ERROR: CalBroadCastShape: x_shape and y_shape can not broadcast";

// Shapes align from the right, and each axis pair must be equal or contain a 1. Worked case:
// (8,1,6,1) with (7,1,5) pads the shorter to (1,7,1,5), and axis by axis the non-1 extent wins,
// giving (8,7,6,5). A 1 also broadcasts to 0, so (0,3) with (1,3) gives (0,3), while (0) against
// (5) is refused because neither extent is 1.
TEST(BroadcastShape, CalBroadCastShapeTable) {
  struct Case {
    TShape x, y;
    std::string result;  // the shape, or the record on refusal
  };
  const std::vector<Case> cases = {
      {{2, 3, 4}, {2, 3, 4}, "(2,3,4)"},
      {{2, 3}, {3}, "(2,3)"},
      {{1, 3}, {2, 1}, "(2,3)"},
      {{8, 1, 6, 1}, {7, 1, 5}, "(8,7,6,5)"},
      {{5}, {}, "(5,)"},
      {{}, {3, 4}, "(3,4)"},
      {{0, 3}, {1, 3}, "(0,3)"},
      {{2, 3}, {3, 2}, kSameRank},
      {{4, 0}, {4, 5}, kSameRank},
      {{2, 3}, {2}, kOtherRank},
      {{4}, {}, "(4,)"},
      {{}, {}, "()"},
      {{0}, {1}, "(0,)"},
      {{0}, {5}, kSameRank},
      {{3}, {2, 4}, kOtherRank},
      {{2, 1, 3, 1, 5, 1}, {1, 4, 5, 6}, "(2,1,3,4,5,6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.x) + " " + Str(c.y));
    ScopedLogSink sink;
    // Prefilled with (9,9) so a refusal can be shown to leave *out untouched.
    TShape out{9, 9};
    const int status = CalBroadCastShape(c.x, c.y, &out);
    // rfind at position 0 is a prefix test: expected strings starting with VR: are refusal
    // records, and everything else is a printed shape.
    if (c.result.rfind("VR:", 0) == 0) {
      EXPECT_EQ(status, -1);
      EXPECT_EQ(Str(out), "(9,9)");
      // Exactly one record per refusal, matched in full.
      EXPECT_EQ(sink.Bodies(), std::vector<std::string>{c.result});
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(Str(out), c.result);
      // A successful inference logs nothing.
      EXPECT_EQ(sink.size(), 0u);
    }
  }
}

// The output pointer aliases the first operand, so the function must read x completely before
// writing; the second case also grows the rank from 3 to 4, (7,1,5) with (2,7,3,1) giving
// (2,7,3,5).
TEST(BroadcastShape, CalBroadCastShapeMayWriteOverItsFirstOperand) {
  TShape x{1, 3};
  EXPECT_EQ(CalBroadCastShape(x, TShape{2, 1}, &x), 0);
  EXPECT_EQ(Str(x), "(2,3)");
  TShape big{7, 1, 5};
  EXPECT_EQ(CalBroadCastShape(big, TShape{2, 7, 3, 1}, &big), 0);
  EXPECT_EQ(Str(big), "(2,7,3,5)");
}

// ---- BinaryBroadcastShapeCompact ----------------------------------------------------

TEST(BroadcastShape, CompactionTable) {
  // k is the number of axis groups returned; cx, cy and co are the compacted operand and output
  // shapes.
  struct Case {
    TShape x, y;
    uint32_t k;
    std::string cx, cy, co;
  };
  // Adjacent axes that broadcast the same way merge into one group: (2,3,4,5) with (1,3,4,1) keeps
  // axis 0 (y broadcasts), merges 3·4 = 12, and keeps 5 (y broadcasts), so k = 3. In this table a
  // result of k = 0 or 1 is padded to two axes and k = 3 to four, with trailing 1s, while k = 2, 4
  // and 5 are left unpadded.
  const std::vector<Case> cases = {
      {{2, 3, 4, 5}, {1, 3, 4, 1}, 3, "(2,12,5,1)", "(1,12,1,1)", "(2,12,5,1)"},
      {{8, 1, 6, 1}, {7, 1, 5}, 4, "(8,1,6,1)", "(1,7,1,5)", "(8,7,6,5)"},
      {{2, 3, 4}, {4}, 2, "(6,4)", "(1,4)", "(6,4)"},
      {{3, 4, 5}, {1}, 1, "(60,1)", "(1,1)", "(60,1)"},
      {{}, {3, 4}, 1, "(1,1)", "(12,1)", "(12,1)"},
      {{1, 1}, {1}, 0, "(1,1)", "(1,1)", "(1,1)"},
      {{2, 1, 3, 1, 5}, {1, 4, 1, 6, 1}, 5, "(2,1,3,1,5)", "(1,4,1,6,1)", "(2,4,3,6,5)"},
      {{2, 3}, {3}, 2, "(2,3)", "(1,3)", "(2,3)"},
      {{6, 1, 4}, {6, 5, 4}, 3, "(6,1,4,1)", "(6,5,4,1)", "(6,5,4,1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Str(c.x) + " " + Str(c.y));
    TShape out;
    // Compaction takes the inferred output shape as an input, so inference must succeed first.
    ASSERT_EQ(CalBroadCastShape(c.x, c.y, &out), 0);
    TShape cx, cy, co;
    // The sink opens after inference so that only records from compaction are counted.
    ScopedLogSink sink;
    EXPECT_EQ(BinaryBroadcastShapeCompact(c.x, c.y, out, &cx, &cy, &co), c.k);
    EXPECT_EQ(Str(cx), c.cx);
    EXPECT_EQ(Str(cy), c.cy);
    EXPECT_EQ(Str(co), c.co);
    EXPECT_EQ(sink.size(), 0u);
  }
}

// Equal shapes return 0 and leave all three outputs at (7,), so a caller must not read cx, cy or
// co when the count is 0.
TEST(BroadcastShape, CompactionOfEqualShapesLeavesOutputsAlone) {
  TShape cx{7}, cy{7}, co{7};
  EXPECT_EQ(BinaryBroadcastShapeCompact(TShape{2, 3}, TShape{2, 3}, TShape{2, 3}, &cx, &cy, &co),
            0u);
  EXPECT_EQ(Str(cx) + Str(cy) + Str(co), "(7,)(7,)(7,)");
}

// Six groups, with x and y broadcasting on alternate axes so nothing merges, are still returned as
// 6, together with one warning that names both operand shapes.
TEST(BroadcastShape, SixGroupsWarnOnlyAboveTheThreshold) {
  const TShape x{2, 1, 2, 1, 2, 1}, y{1, 2, 1, 2, 1, 2}, out{2, 2, 2, 2, 2, 2};
  TShape cx, cy, co;
  {
    ScopedLogSink sink(rtc::LS_WARNING);
    // A second sink at LS_ERROR stays empty, which shows that the record is logged below error
    // severity.
    ScopedLogSink errors(rtc::LS_ERROR);
    EXPECT_EQ(BinaryBroadcastShapeCompact(x, y, out, &cx, &cy, &co), 6u);
    EXPECT_EQ(sink.Bodies(),
              std::vector<std::string>{"Too many broadcast dimensions with operands (2,1,2,1,2,1) "
                                       "(1,2,1,2,1,2)"});
    EXPECT_EQ(errors.size(), 0u);  // a warning, untagged
  }
  // Second half: standard-error output and every sink are at LS_ERROR, so the warning should not
  // even be built.
  QuietWarnings quiet_stderr;
  ScopedLogSink quiet(rtc::LS_ERROR);
  // Guards the premise: if any listener still accepted warnings, min_sev_ would be at or below
  // LS_WARNING and the empty-sink check below would prove nothing.
  ASSERT_GT(rtc::LogMessage::min_sev_.load(), rtc::LS_WARNING);
  EXPECT_EQ(BinaryBroadcastShapeCompact(x, y, out, &cx, &cy, &co), 6u);
  EXPECT_EQ(quiet.size(), 0u);
}

// ---- unravel -------------------------------------------------------------------------

TEST(BroadcastShape, Unravel) {
  // Row-major order: (2,12,5,1) has strides 60, 5, 1, 1, so 37 = 0·60 + 7·5 + 2·1 + 0, giving
  // (0,7,2,0).
  EXPECT_EQ(Str(unravel(37, TShape{2, 12, 5, 1}, 4)), "(0,7,2,0)");
  EXPECT_EQ(Str(unravel(11, TShape{3, 4}, 2)), "(2,3)");
  EXPECT_EQ(Str(unravel(0, TShape{3, 4, 5}, 3)), "(0,0,0)");
  // The strides of (2,3,2,3,2) are 36, 12, 6, 2, 1; 71 = 36 + 2·12 + 6 + 2·2 + 1, the last
  // element.
  EXPECT_EQ(Str(unravel(71, TShape{2, 3, 2, 3, 2}, 5)), "(1,2,1,2,1)");
  // An ndim of 0 yields an empty shape whatever the index.
  EXPECT_EQ(unravel(5, TShape{3, 4}, 0).ndim(), 0u);
}

// ---- Broadcast loop ------------------------------------------------------------------

TEST(BroadcastLoop, WorkedExamplesOfFourAndFiveDimensions) {
  // x (2,1,2,1) holds 4 values, y (1,3,1,3) holds 9, and the output (2,3,2,3) holds 36. Index 23
  // with strides 18, 6, 3, 1 unravels to (1,0,1,2); x skips its 1-axes and reads offset 1·2 + 1 =
  // 3, y reads 0·3 + 2 = 2, so the sum is 3 + 200 = 203.
  std::vector<int32_t> x4 = {0, 1, 2, 3}, y4(9);
  for (int j = 0; j < 9; ++j) y4[j] = 100 * j;
  std::vector<int32_t> out4(36, -1);
  BroadcastComputer<binary_op_plus<int32_t>, int32_t, int32_t>(
      x4.data(), y4.data(), out4.data(), 36, TShape{2, 1, 2, 1}, TShape{1, 3, 1, 3},
      TShape{2, 3, 2, 3}, 4);
  EXPECT_EQ(out4[23], 203);
  // Index 5 is (0,0,1,2): x offset 1, y offset 2, giving 201; index 35 is (1,2,2,2): x offset 3, y
  // offset 8, giving 803.
  EXPECT_EQ(out4[5], 201);
  EXPECT_EQ(out4[35], 803);

  std::vector<int32_t> x5(8), y5(9);
  for (int i = 0; i < 8; ++i) x5[i] = i;
  for (int j = 0; j < 9; ++j) y5[j] = 1000 * j;
  // One spare element past N = 72 holds a sentinel. Index 71 is (1,2,1,2,1): x offset 4 + 2 + 1 =
  // 7, y offset 2·3 + 2 = 8, giving 8007; index 37 is (1,0,0,0,1): x offset 5, y offset 0.
  std::vector<int32_t> out5(73, -1);
  BroadcastComputer<binary_op_plus<int32_t>, int32_t, int32_t>(
      x5.data(), y5.data(), out5.data(), 72, TShape{2, 1, 2, 1, 2}, TShape{1, 3, 1, 3, 1},
      TShape{2, 3, 2, 3, 2}, 5);
  EXPECT_EQ(out5[1], 1);
  EXPECT_EQ(out5[37], 5);
  EXPECT_EQ(out5[71], 8007);
  EXPECT_EQ(out5[72], -1);  // nothing beyond N
}

// Offsets as unravel gives them: sum of c_j times the operand's later extents,
// c_j counted where the operand's extent is above 1.
uint32_t UnravelOffset(const TShape& coords, const TShape& operand) {
  uint32_t off = 0;
  for (uint32_t j = 0; j < coords.ndim(); ++j) {
    // Horner form over the operand's own extents: an axis of extent 1 multiplies by 1 and adds 0,
    // so it drops out. For coords (1,0,1,2) in (2,1,2,1) this gives ((1·1+0)·2+1)·1+0 = 3. Coords
    // and operand must have equal rank, which holds wherever it is used here.
    off = off * operand[j] + (operand[j] > 1 ? coords[j] : 0);
  }
  return off;
}

TEST(BroadcastLoop, OffsetsEqualUnravelsForRandomShapes) {
  // The seed is fixed so a failing shape reproduces; the failure message prints both operand
  // shapes.
  std::mt19937 gen(11);
  for (int round = 0; round < 60; ++round) {
    // Ranks cycle through 2, 4 and 5.
    const uint32_t n = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 5;
    std::vector<uint32_t> e(n), xe(n), ye(n);
    uint32_t total = 1, xt = 1, yt = 1;
    for (uint32_t j = 0; j < n; ++j) {
      // Extents run from 1 to 4; each operand independently keeps the output extent or broadcasts
      // it as 1, so any mix of broadcast axes, including none, can occur.
      e[j] = 1 + gen() % 4;
      xe[j] = gen() % 2 ? e[j] : 1;
      ye[j] = gen() % 2 ? e[j] : 1;
      total *= e[j];
      xt *= xe[j];
      yt *= ye[j];
    }
    const TShape os(e.begin(), e.end()), xs(xe.begin(), xe.end()), ys(ye.begin(), ye.end());
    std::vector<int64_t> x(xt), y(yt), out(total);
    for (uint32_t i = 0; i < xt; ++i) x[i] = i;
    // << binds tighter than |, so this is 2^20 | i, equal to 2^20 + i because i < 4^5 = 1024.
    // Every y exceeds every x, so each difference is negative, and a swapped operand would flip
    // its sign.
    for (uint32_t i = 0; i < yt; ++i) y[i] = int64_t{1} << 20 | i;
    BroadcastComputer<binary_op_minus<int64_t>, int64_t, int64_t>(x.data(), y.data(), out.data(),
                                                                  total, xs, ys, os, n);
    for (uint32_t i = 0; i < total; ++i) {
      const TShape c = unravel(i, os, n);
      ASSERT_EQ(out[i], x[UnravelOffset(c, xs)] - y[UnravelOffset(c, ys)])
          << Str(xs) << Str(ys) << " element " << i;
    }
  }
}

// Trailing extent-1 axes appended to all three shapes must not change the result.
TEST(BroadcastLoop, ExtentsOfOneChangeNothing) {
  const std::vector<int32_t> x = {1, 2, 3}, y = {10, 20, 30, 40};
  std::vector<int32_t> two(12), four(12);
  BroadcastComputer<binary_op_minus<int32_t>, int32_t, int32_t>(
      x.data(), y.data(), two.data(), 12, TShape{3, 1}, TShape{1, 4}, TShape{3, 4}, 2);
  BroadcastComputer<binary_op_minus<int32_t>, int32_t, int32_t>(
      x.data(), y.data(), four.data(), 12, TShape{3, 1, 1, 1}, TShape{1, 4, 1, 1},
      TShape{3, 4, 1, 1}, 4);
  EXPECT_EQ(two, four);
  // Row i/4 of x against column i%4 of y for the 3 by 4 output.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(two[i], x[i / 4] - y[i % 4]);
  // The roles swapped: x stays the first argument.
  BroadcastComputer<binary_op_minus<int32_t>, int32_t, int32_t>(
      y.data(), x.data(), two.data(), 12, TShape{1, 4}, TShape{3, 1}, TShape{3, 4}, 2);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(two[i], y[i % 4] - x[i / 4]);
}

// ---- Driver paths ----------------------------------------------------------------------

using I32Minus = binary_op_minus<int32_t>;

TEST(BroadcastDriver, ScalarAndEqualShapePaths) {
  // Rank-0 x against (3): 10 − 1, 10 − 2, 10 − 3.
  EXPECT_EQ((Compute<I32Minus, int32_t>({}, {10}, {3}, {1, 2, 3}, {3})),
            (std::vector<int32_t>{9, 8, 7}));
  // A scalar on the right keeps the operand order: 1 − 10, 2 − 10, 3 − 10.
  EXPECT_EQ((Compute<I32Minus, int32_t>({3}, {1, 2, 3}, {}, {10}, {3})),
            (std::vector<int32_t>{-9, -8, -7}));
  // A comparison whose output type is bool stores one byte per element: 2<1, 2<2, 2<3.
  EXPECT_EQ((Compute<binary_op_less<int32_t>, int32_t, bool>({}, {2}, {3}, {1, 2, 3}, {3})),
            (std::vector<uint8_t>{0, 0, 1}));
  // Integer division by a zero divisor yields 0 in the scalar path, including 0/0.
  EXPECT_EQ((Compute<binary_op_divides<int32_t>, int32_t>({4}, {5, -5, 0, 7}, {}, {0}, {4})),
            (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ((Compute<I32Minus, int32_t>({}, {5}, {}, {7}, {})), (std::vector<int32_t>{-2}));
  // Equal shapes pair elements by index.
  EXPECT_EQ((Compute<I32Minus, int32_t>({2, 2}, {1, 2, 3, 4}, {2, 2}, {4, 3, 2, 1}, {2, 2})),
            (std::vector<int32_t>{-3, -1, 1, 3}));
}

// A one-element shape of rank 1 or more is not the rank-0 scalar case: these inputs go through
// general broadcasting, yet they must give the values the scalar path would.
TEST(BroadcastDriver, ShapesOfOneElementAreNotScalars) {
  // (1) with (3), and (3) with (1,3): general broadcast, scalar values.
  EXPECT_EQ((Compute<I32Minus, int32_t>({1}, {10}, {3}, {1, 2, 3}, {3})),
            (std::vector<int32_t>{9, 8, 7}));
  // (3) with (1,3) broadcasts x into rank 2: 1−1, 2−1, 3−1.
  EXPECT_EQ((Compute<I32Minus, int32_t>({3}, {1, 2, 3}, {1, 3}, {1, 1, 1}, {1, 3})),
            (std::vector<int32_t>{0, 1, 2}));
  // Rows 1,2,3 and 4,5,6 minus 1,2,3 give 0s, then 3s.
  EXPECT_EQ((Compute<I32Minus, int32_t>({2, 3}, {1, 2, 3, 4, 5, 6}, {1, 3}, {1, 2, 3}, {2, 3})),
            (std::vector<int32_t>{0, 0, 0, 3, 3, 3}));
  // x (2,1) as a column {1,5} against the row {0,3,6}: 1<0, 1<3, 1<6, then 5<0, 5<3, 5<6.
  EXPECT_EQ(
      (Compute<binary_op_less<int32_t>, int32_t, bool>({2, 1}, {1, 5}, {1, 3}, {0, 3, 6}, {2, 3})),
      (std::vector<uint8_t>{0, 1, 1, 0, 0, 1}));
}

TEST(BroadcastDriver, EmptyOutputWritesNothing) {
  int status = 1;
  std::vector<int32_t> out(1, 42);
  const std::vector<int32_t> x = {3};
  // Output (0,3) has no elements; y is null and out holds one sentinel, so status 0 with 42 intact
  // shows the driver returns before reading operands or writing.
  status = ComputerHelper<I32Minus, int32_t, int32_t>(TShape{}, x.data(), TShape{0, 3}, nullptr,
                                                      TShape{0, 3}, out.data());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out[0], 42);
}

// For 2, 3 and 5 groups the full driver is checked against right-aligned broadcasting computed
// directly; then a six-group layout is refused.
TEST(BroadcastDriver, LoopDimensionsAndTheSixGroupRefusal) {
  struct Case {
    TShape x, y;
    uint32_t k;
  };
  for (const Case& c : std::vector<Case>{
           {{4, 1}, {1, 5}, 2}, {{2, 1, 2}, {1, 2, 1}, 3}, {{2, 1, 2, 1, 2}, {1, 2, 1, 2, 1}, 5}}) {
    TShape out, cx, cy, co;
    ASSERT_EQ(CalBroadCastShape(c.x, c.y, &out), 0);
    EXPECT_EQ(BinaryBroadcastShapeCompact(c.x, c.y, out, &cx, &cy, &co), c.k);
    std::vector<int64_t> x(c.x.ProdSize()), y(c.y.ProdSize());
    // x values step by 1000 and y values by 1, so each sum spells out both offsets read; y never
    // has more than 5 elements here.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int64_t>(i) * 1000;
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<int64_t>(i);
    int status = 1;
    const auto got = Compute<binary_op_plus<int64_t>, int64_t>(c.x, x, c.y, y, out, &status);
    EXPECT_EQ(status, 0);
    // Right-aligned broadcasting, element by element.
    for (uint32_t i = 0; i < out.ProdSize(); ++i) {
      const TShape coords = unravel(i, out, out.ndim());
      uint32_t ox = 0, oy = 0;
      for (uint32_t j = 0; j < out.ndim(); ++j) {
        // c.x, c.y and out have equal rank in every case here, so coordinates index them directly;
        // extent-1 axes are skipped as in UnravelOffset.
        ox = ox * c.x[j] + (c.x[j] > 1 ? coords[j] : 0);
        oy = oy * c.y[j] + (c.y[j] > 1 ? coords[j] : 0);
      }
      ASSERT_EQ(got[i], x[ox] + y[oy]) << i;
    }
  }
  const TShape x{2, 1, 2, 1, 2, 1}, y{1, 2, 1, 2, 1, 2}, out{2, 2, 2, 2, 2, 2};
  const std::vector<float> xv(8, 1.0f), yv(8, 2.0f);
  {
    ScopedLogSink sink(rtc::LS_WARNING);
    int status = 0;
    // The six-group refusal: status −1, with every output element still at the −7 fill.
    const auto got = Compute<binary_op_plus<float>, float>(x, xv, y, yv, out, &status, -7.0f);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(got, std::vector<float>(64, -7.0f));
    // Two records: the compaction warning first, then the driver's own.
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_EQ(sink.Bodies()[1], "NDim too large ");
  }
  // The same refusal with warnings suppressed at the source; the status and the untouched output
  // do not depend on logging.
  QuietWarnings quiet_stderr;
  ScopedLogSink quiet(rtc::LS_ERROR);
  ASSERT_GT(rtc::LogMessage::min_sev_.load(), rtc::LS_WARNING);
  int status = 0;
  const auto got = Compute<binary_op_plus<float>, float>(x, xv, y, yv, out, &status, -7.0f);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(got, std::vector<float>(64, -7.0f));
  EXPECT_EQ(quiet.size(), 0u);
  int pow_status = 0;
  std::vector<float> pow_out(64, -7.0f);
  {
    ScopedLogSink sink;
    // The float32 power entry point refuses the same layout with the same final record.
    pow_status = ComputerPow_f32(x, xv.data(), y, yv.data(), out, pow_out.data());
    EXPECT_EQ(sink.Bodies().back(), "NDim too large ");
  }
  EXPECT_EQ(pow_status, -1);
  EXPECT_EQ(pow_out, std::vector<float>(64, -7.0f));
}

// In-place use, where the output pointer is x itself. With y broadcast along the rows, x becomes
// 11,22,33,14,25,36; then x + x into x doubles every element.
TEST(BroadcastDriver, OutputMayBeAnOperand) {
  std::vector<int32_t> x = {1, 2, 3, 4, 5, 6};
  const std::vector<int32_t> y = {10, 20, 30};
  ASSERT_EQ((ComputerHelper<binary_op_plus<int32_t>, int32_t, int32_t>(
                TShape{2, 3}, x.data(), TShape{3}, y.data(), TShape{2, 3}, x.data())),
            0);
  EXPECT_EQ(x, (std::vector<int32_t>{11, 22, 33, 14, 25, 36}));
  ASSERT_EQ((ComputerHelper<binary_op_plus<int32_t>, int32_t, int32_t>(
                TShape{2, 3}, x.data(), TShape{2, 3}, x.data(), TShape{2, 3}, x.data())),
            0);
  EXPECT_EQ(x, (std::vector<int32_t>{22, 44, 66, 28, 50, 72}));
}

// ---- Integer semantics ---------------------------------------------------------------------

TEST(ElementFunctions, IntegerDivisionAndWrapNeverTrap) {
  // Dividing the minimum by −1 yields the minimum at each signed width, with no trap.
  EXPECT_EQ((Apply<binary_op_divides, int8_t>(-128, -1)), -128);
  EXPECT_EQ((Apply<binary_op_divides, int16_t>(-32768, -1)), -32768);
  EXPECT_EQ((Apply<binary_op_divides, int32_t>(INT32_MIN, -1)), INT32_MIN);
  EXPECT_EQ((Apply<binary_op_divides, int64_t>(INT64_MIN, -1)), INT64_MIN);
  // A zero divisor yields 0 at every integer width, signed or unsigned.
  EXPECT_EQ((Apply<binary_op_divides, int8_t>(5, 0)), 0);
  EXPECT_EQ((Apply<binary_op_divides, uint8_t>(5, 0)), 0);
  EXPECT_EQ((Apply<binary_op_divides, uint16_t>(5, 0)), 0);
  EXPECT_EQ((Apply<binary_op_divides, int16_t>(5, 0)), 0);
  EXPECT_EQ((Apply<binary_op_divides, uint32_t>(5, 0)), 0u);
  EXPECT_EQ((Apply<binary_op_divides, int32_t>(5, 0)), 0);
  EXPECT_EQ((Apply<binary_op_divides, uint64_t>(5, 0)), 0u);
  EXPECT_EQ((Apply<binary_op_divides, int64_t>(5, 0)), 0);
  // Quotients truncate toward zero: −7/2 and 7/−2 are both −3.
  EXPECT_EQ((Apply<binary_op_divides, int32_t>(-7, 2)), -3);
  EXPECT_EQ((Apply<binary_op_divides, int32_t>(7, -2)), -3);
  EXPECT_EQ((Apply<binary_op_divides, uint8_t>(255, 2)), 127);
  // Results wrap modulo 2^bits: 200+100 = 300 − 256 = 44; 100+100 = 200 − 256 = −56; 300·300 =
  // 90000 − 65536 = 24464.
  EXPECT_EQ((Apply<binary_op_plus, uint8_t>(200, 100)), 44);
  EXPECT_EQ((Apply<binary_op_plus, int8_t>(100, 100)), -56);
  EXPECT_EQ((Apply<binary_op_minus, uint8_t>(0, 1)), 255);
  EXPECT_EQ((Apply<binary_op_multiplies, uint16_t>(300, 300)), 24464);
  EXPECT_EQ((Apply<binary_op_multiplies, int8_t>(16, 16)), 0);
  EXPECT_EQ((Apply<binary_op_multiplies, int16_t>(-32768, -1)), -32768);
  EXPECT_EQ((Apply<binary_op_plus, int32_t>(INT32_MAX, 1)), INT32_MIN);
  EXPECT_EQ((Apply<binary_op_minus, int32_t>(INT32_MIN, 1)), INT32_MAX);
  // INT64_MAX·2 = 2^64 − 2, which wraps to −2.
  EXPECT_EQ((Apply<binary_op_multiplies, int64_t>(INT64_MAX, 2)), -2);
  EXPECT_EQ((Apply<binary_op_minus, uint64_t>(0, 1)), UINT64_MAX);
  // The broadcast loop applies the same functions.
  EXPECT_EQ(
      (Compute<binary_op_divides<int8_t>, int8_t>({2, 1}, {-128, 9}, {1, 2}, {-1, 0}, {2, 2})),
      (std::vector<int8_t>{-128, 0, -9, 0}));
}

// Comparisons follow the element type's signedness: as uint8, 200 is not below 100, and 2^31 as
// uint32 is not below 1.
TEST(ElementFunctions, IntegerOrderBySignedness) {
  EXPECT_EQ((Apply<binary_op_less, uint8_t>(200, 100)), 0);
  EXPECT_EQ((Apply<binary_op_less, int8_t>(-56, 100)), 1);
  EXPECT_EQ((Apply<binary_op_max, int8_t>(-1, 1)), 1);
  EXPECT_EQ((Apply<binary_op_max, uint8_t>(255, 1)), 255);
  EXPECT_EQ((Apply<binary_op_less, uint32_t>(2147483648u, 1)), 0u);
  EXPECT_EQ((Apply<binary_op_less, int32_t>(INT32_MIN, 1)), 1);
  EXPECT_EQ((Apply<binary_op_max, uint64_t>(UINT64_MAX, 0)), UINT64_MAX);
  EXPECT_EQ((Apply<binary_op_min, int16_t>(-5, 3)), -5);
  EXPECT_EQ((Apply<binary_op_lessorequal, int64_t>(4, 4)), 1);
}

// ---- bool ---------------------------------------------------------------------------

TEST(ElementFunctions, BoolTruthTable) {
  // Pairs (x, y): (0,0), (0,1), (1,0), (1,1).
  const std::vector<uint8_t> x = {0, 0, 1, 1}, y = {0, 1, 0, 1};
  // F is the functor type deduced from the default-constructed argument; both operands and the
  // output hold bool as bytes.
  auto run = [&](auto f) {
    using F = decltype(f);
    return Compute<F, bool, bool>({4}, x, {4}, y, {4});
  };
  // plus acts as OR, minus as exclusive OR, and multiplies and divides as AND.
  EXPECT_EQ(run(binary_op_plus<bool>{}), (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(run(binary_op_minus<bool>{}), (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(run(binary_op_multiplies<bool>{}), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_divides<bool>{}), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_max<bool>{}), (std::vector<uint8_t>{0, 1, 1, 1}));
  EXPECT_EQ(run(binary_op_min<bool>{}), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_equal<bool>{}), (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_less<bool>{}), (std::vector<uint8_t>{0, 1, 0, 0}));
  EXPECT_EQ(run(binary_op_lessorequal<bool>{}), (std::vector<uint8_t>{1, 1, 0, 1}));
  // pow gives 0^0 = 1, 0^1 = 0, 1^0 = 1, 1^1 = 1.
  EXPECT_EQ(run(binary_op_pow<bool>{}), (std::vector<uint8_t>{1, 0, 1, 1}));
}

// Bytes other than 0 and 1: arithmetic by truthiness (results 0 or 1), order,
// comparisons, maximum and minimum on the raw byte (passed through).
TEST(ElementFunctions, BoolBytesOtherThanZeroAndOne) {
  const std::vector<uint8_t> x = {2, 2, 0, 7}, y = {3, 0, 5, 7};
  auto run = [&](auto f) {
    using F = decltype(f);
    return Compute<F, bool, bool>({4}, x, {4}, y, {4});
  };
  EXPECT_EQ(run(binary_op_plus<bool>{}), (std::vector<uint8_t>{1, 1, 1, 1}));
  EXPECT_EQ(run(binary_op_minus<bool>{}), (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(run(binary_op_multiplies<bool>{}), (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_divides<bool>{}), (std::vector<uint8_t>{1, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_max<bool>{}), (std::vector<uint8_t>{3, 2, 5, 7}));
  EXPECT_EQ(run(binary_op_min<bool>{}), (std::vector<uint8_t>{2, 0, 0, 7}));
  // Equality compares raw bytes, so 2 and 3, both true, are unequal, while 7 equals 7.
  EXPECT_EQ(run(binary_op_equal<bool>{}), (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_EQ(run(binary_op_less<bool>{}), (std::vector<uint8_t>{1, 0, 1, 0}));
  // Here pow returns 0 only for a zero base with a nonzero exponent: 2^3, 2^0 and 7^7 give 1, and
  // 0^5 gives 0.
  EXPECT_EQ(run(binary_op_pow<bool>{}), (std::vector<uint8_t>{1, 1, 0, 1}));
}

// ---- Floating point -----------------------------------------------------------------

template <typename T>
auto BitsOf(T v) {
  using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
  // Copies the bytes into an unsigned integer of equal size so NaNs and signed zeros can be
  // compared exactly, which == cannot do: NaN never equals itself, and −0 equals +0. Only 4- and
  // 8-byte types are handled.
  U u;
  std::memcpy(&u, &v, sizeof(u));
  return u;
}

TEST(ElementFunctions, FloatDivisionAndComparisons) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // IEEE division: a zero divisor gives an infinity signed by the signs of both operands, and 0/0
  // gives NaN.
  EXPECT_EQ((Apply<binary_op_divides, float>(1.0f, 0.0f)), inf);
  EXPECT_EQ((Apply<binary_op_divides, float>(-1.0f, 0.0f)), -inf);
  EXPECT_EQ((Apply<binary_op_divides, double>(1.0, -0.0)),
            -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(Apply<binary_op_divides, float>(0.0f, 0.0f)));
  const std::vector<float> a = {nan, 1.0f, nan, -0.0f, -0.0f, +0.0f};
  const std::vector<float> b = {1.0f, nan, nan, +0.0f, +0.0f, -0.0f};
  // Any NaN makes ==, < and <= false; −0 and +0 compare equal, so < is false and <= is true.
  EXPECT_EQ((Compute<binary_op_equal<float>, float, bool>({6}, a, {6}, b, {6})),
            (std::vector<uint8_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ((Compute<binary_op_less<float>, float, bool>({6}, a, {6}, b, {6})),
            (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ((Compute<binary_op_lessorequal<float>, float, bool>({6}, a, {6}, b, {6})),
            (std::vector<uint8_t>{0, 0, 0, 1, 1, 1}));
  const std::vector<double> c = {1.5, -2.0, 3.0}, d = {1.5, 0.0, -4.0};
  EXPECT_EQ((Compute<binary_op_lessorequal<double>, double, bool>({3}, c, {3}, d, {3})),
            (std::vector<uint8_t>{1, 1, 0}));
}

// Max and min keep the operand order for NaN and signed zeros, bit for bit,
// in every path and at every count.
template <typename T>
void CheckMaxMinOrder() {
  using U = decltype(BitsOf(T{}));
  // Built by memcpy from a fixed bit pattern, so the bitwise checks below demand that exact
  // pattern back, not merely some NaN.
  U payload = sizeof(T) == 4 ? U(0x7FC0BEEFu) : U(0x7FF80000DEADBEEFull);
  T nan;
  std::memcpy(&nan, &payload, sizeof(T));
  const T pz = T(0), nz = -T(0), one = T(1);
  // (x, y, max, min)
  const T table[4][4] = {
      {nan, one, nan, nan}, {one, nan, one, one}, {pz, nz, pz, pz}, {nz, pz, nz, nz}};
  // In each row the expected max and min are both the first operand x: against NaN, and between −0
  // and +0, which compare equal, the result is x. Every count from 1 to 20 is tried on every path.
  for (const auto& row : table) {
    for (uint32_t count = 1; count <= 20; ++count) {
      const std::vector<T> xs(count, row[0]), ys(count, row[1]);
      const TShape v{count};
      struct Path {
        TShape xs, ys, os;
        std::vector<T> x, y;
      };
      // Five layouts of the same operands: a scalar on each side, equal shapes, and two
      // broadcasts; the last produces a (2,count) output of 2·count elements.
      const std::vector<Path> paths = {
          {{}, v, v, {row[0]}, ys},                        // scalar x
          {v, {}, v, xs, {row[1]}},                        // scalar y
          {v, v, v, xs, ys},                               // equal shapes
          {{count, 1}, {1, 1}, {count, 1}, xs, {row[1]}},  // broadcast
          {{1, count}, {2, 1}, {2, count}, {xs}, {row[1], row[1]}},
      };
      for (const Path& p : paths) {
        const auto mx = Compute<binary_op_max<T>, T>(p.xs, p.x, p.ys, p.y, p.os);
        const auto mn = Compute<binary_op_min<T>, T>(p.xs, p.x, p.ys, p.y, p.os);
        for (size_t i = 0; i < mx.size(); ++i) {
          ASSERT_EQ(BitsOf(mx[i]), BitsOf(row[2])) << Str(p.xs) << Str(p.ys) << " " << i;
          ASSERT_EQ(BitsOf(mn[i]), BitsOf(row[3])) << Str(p.xs) << Str(p.ys) << " " << i;
        }
      }
    }
  }
}

TEST(ElementFunctions, MaxMinNaNAndSignedZeroFloat) { CheckMaxMinOrder<float>(); }
TEST(ElementFunctions, MaxMinNaNAndSignedZeroDouble) { CheckMaxMinOrder<double>(); }

// ---- Power ----------------------------------------------------------------------------

TEST(PowerKernels, ConversionTable) {
  // Narrow integer results wrap: 2^7 = 128 becomes −128, 3^5 = 243 becomes −13, and a negative
  // exponent on base 2 gives 0.
  EXPECT_EQ((Apply<binary_op_pow, int8_t>(2, 7)), -128);
  EXPECT_EQ((Apply<binary_op_pow, int8_t>(3, 5)), -13);
  EXPECT_EQ((Apply<binary_op_pow, int8_t>(2, -1)), 0);
  EXPECT_EQ((Apply<binary_op_pow, int8_t>(0, -1)), -1);
  EXPECT_EQ((Apply<binary_op_pow, int8_t>(-1, -3)), -1);
  // uint8 and uint16 also wrap: 2^8 and 16^2 are 256, stored as 0.
  EXPECT_EQ((Apply<binary_op_pow, uint8_t>(2, 8)), 0);
  EXPECT_EQ((Apply<binary_op_pow, uint8_t>(0, 0)), 1);
  EXPECT_EQ((Apply<binary_op_pow, uint8_t>(16, 2)), 0);
  EXPECT_EQ((Apply<binary_op_pow, int16_t>(2, 15)), -32768);
  EXPECT_EQ((Apply<binary_op_pow, uint16_t>(2, 16)), 0);
  // From 32 bits up the table expects clamping instead: 2^31 clamps to INT32_MAX, (−2)^31 is
  // exactly INT32_MIN, 3^20 clamps, and 2^32 as uint32 clamps to UINT32_MAX.
  EXPECT_EQ((Apply<binary_op_pow, int32_t>(2, 31)), INT32_MAX);
  EXPECT_EQ((Apply<binary_op_pow, int32_t>(-2, 31)), INT32_MIN);
  EXPECT_EQ((Apply<binary_op_pow, int32_t>(3, 20)), INT32_MAX);
  EXPECT_EQ((Apply<binary_op_pow, uint32_t>(2, 32)), UINT32_MAX);
  EXPECT_EQ((Apply<binary_op_pow, uint32_t>(7, 0)), 1u);
  // The exact 3^39 is 4052555153018976267; the expected value is 11 less, the nearest multiple of
  // 512, which is the spacing of doubles in this range. 3^40 exceeds INT64_MAX and clamps.
  EXPECT_EQ((Apply<binary_op_pow, int64_t>(3, 39)), 4052555153018976267 - 11);
  EXPECT_EQ((Apply<binary_op_pow, int64_t>(3, 40)), INT64_MAX);
  EXPECT_EQ((Apply<binary_op_pow, uint64_t>(2, 64)), UINT64_MAX);
  // A negative float base with a non-integer exponent gives NaN; with an integral exponent the
  // sign is kept.
  EXPECT_TRUE(std::isnan(Apply<binary_op_pow, float>(-8.0f, 1.0f / 3.0f)));
  EXPECT_EQ((Apply<binary_op_pow, double>(-2.0, 3.0)), -8.0);
}

TEST(PowerKernels, Paths) {
  // int32 base (3) with a scalar exponent.
  std::vector<int32_t> out(3);
  const std::vector<int32_t> x = {2, 3, -2}, y = {31};
  // A (3) base against a rank-0 exponent of 31: 2^31 and 3^31 clamp to INT32_MAX, and (−2)^31 is
  // INT32_MIN.
  ASSERT_EQ(ComputerPow<int32_t>(TShape{3}, x.data(), TShape{}, y.data(), TShape{3}, out.data()),
            0);
  EXPECT_EQ(out, (std::vector<int32_t>{INT32_MAX, INT32_MAX, INT32_MIN}));
  // float32 scalar base: the general broadcast, powf values.
  const std::vector<float> base = {2.0f}, exps = {0.0f, 1.0f, 2.0f, 0.5f};
  std::vector<float> fo(4);
  ASSERT_EQ(
      ComputerPow_f32(TShape{}, base.data(), TShape{2, 2}, exps.data(), TShape{2, 2}, fo.data()),
      0);
  // 2^0, 2^1, 2^2 and 2^0.5, the last compared against std::pow.
  EXPECT_EQ(fo, (std::vector<float>{1.0f, 2.0f, 4.0f, std::pow(2.0f, 0.5f)}));
  std::vector<float> ft(4);
  ASSERT_EQ(
      ComputerPow<float>(TShape{}, base.data(), TShape{2, 2}, exps.data(), TShape{2, 2}, ft.data()),
      0);
  // The generic float entry point must match the float32 one exactly.
  EXPECT_EQ(ft, fo);
  // float64 (2,1) ^ (3).
  const std::vector<double> dx = {2.0, 3.0}, dy = {0.5, 2.0, -1.0};
  std::vector<double> dout(6);
  ASSERT_EQ(
      ComputerPow<double>(TShape{2, 1}, dx.data(), TShape{3}, dy.data(), TShape{2, 3}, dout.data()),
      0);
  for (int i = 0; i < 2; ++i) {
    // x (2,1) against y (3): row i uses base dx[i] across all three exponents.
    for (int j = 0; j < 3; ++j) EXPECT_EQ(dout[i * 3 + j], std::pow(dx[i], dy[j])) << i << j;
  }
  // bool, equal shapes.
  const std::vector<uint8_t> bx = {1, 0, 1, 0}, by = {1, 1, 0, 0};
  // Prefilled with 9 so every byte must be written; the results are 1^1, 0^1, 1^0, 0^0.
  std::vector<uint8_t> bo(4, 9);
  ASSERT_EQ(ComputerPow<bool>(TShape{4}, bx.data(), TShape{4}, by.data(), TShape{4}, bo.data()), 0);
  EXPECT_EQ(bo, (std::vector<uint8_t>{1, 0, 1, 1}));
}

}  // namespace
}  // namespace elemwise_binary_broadcast
}  // namespace dnn
}  // namespace vanto
