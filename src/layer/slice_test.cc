/*
 * Tests the slice layer at two levels. RegularizeParams is driven directly through Normalise on
 * shape-only tensors, which checks the normalised triples, their extents and the single log record
 * of each rejection. RunSlice builds and runs a full Slice op on iota data, so each output value
 * names its flat source index. Failures are checked to return -1, and one case checks that the
 * output is not written.
 */
#include "layer/slice.h"

#include <limits>

#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

struct Norm {
  int rc;
  std::vector<int64_t> start, end, step;
};

// Data and output share the given shape and carry no storage, so the output rank always matches.
// RegularizeParams reads only their shapes and ranks.
Norm Normalise(const TShape& data_shape, const NDArray& starts, const NDArray& ends,
               const NDArray* axes = nullptr, const NDArray* steps = nullptr) {
  NDArray data(nullptr, data_shape, kFloat32);
  NDArray out(nullptr, data_shape, kFloat32);
  Norm n;
  n.rc = slice::RegularizeParams(&data, &out, &starts, &ends, axes, steps, n.start, n.end, n.step);
  return n;
}

// Builds a one-dimensional int64 tensor from the given values; an empty vector gives a zero-length
// tensor.
NDArray I64(std::vector<int64_t> v) {
  return MakeTensor<int64_t>({static_cast<unsigned>(v.size())}, v);
}

TEST(SliceTest, NormalisationCases) {
  struct Case {
    std::vector<int64_t> starts, ends, steps;
    int64_t s, e, t;
    uint64_t extent;
  };
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  // Each case slices a dimension of 5 with explicit steps and gives the expected start, end and
  // extent. {7}, {9}, {1} shows a start past the end clamped to 4 that still selects one element.
  // {-2}, {kMax} shows a huge end clamped to 5.
  for (const Case& c : std::vector<Case>{{{-1}, {-6}, {-1}, 4, -1, -1, 5},
                                         {{-1}, {-1}, {-1}, 4, 4, -1, 0},
                                         {{7}, {9}, {1}, 4, 5, 1, 1},
                                         {{5}, {5}, {1}, 4, 5, 1, 1},
                                         {{-2}, {kMax}, {1}, 3, 5, 1, 2},
                                         {{2}, {2}, {-1}, 2, 2, -1, 0},
                                         {{-7}, {3}, {1}, 0, 3, 1, 3},
                                         {{-1}, {-9}, {-1}, 4, -1, -1, 5},
                                         {{0}, {5}, {2}, 0, 5, 2, 3},
                                         {{-1}, {-6}, {-2}, 4, -1, -2, 3}}) {
    NDArray st = I64(c.starts), en = I64(c.ends), sp = I64(c.steps);
    Norm n = Normalise({5}, st, en, nullptr, &sp);
    ASSERT_EQ(n.rc, 0) << c.starts[0] << " " << c.ends[0];
    EXPECT_EQ(n.start[0], c.s);
    EXPECT_EQ(n.end[0], c.e);
    EXPECT_EQ(slice::Extent(n.start[0], n.end[0], n.step[0]), c.extent);
  }
}

TEST(SliceTest, NormalisationFailures) {
  struct Case {
    TShape shape;
    NDArray starts, ends, axes, steps;
    bool with_axes, with_steps;
    Record record;
  };
  // Each rejection must return -1 and leave exactly one record: the slice op error with this text,
  // unless the case names another.
  const auto msg = [](const char* m) { return OpError("slice", m); };
  std::vector<Case> cases;
  cases.push_back({{5},
                   I64({3}),
                   I64({1}),
                   {},
                   I64({1}),
                   false,
                   true,
                   msg("starts must be smaller than ends when steps is postive!")});
  cases.push_back({{5},
                   I64({1}),
                   I64({3}),
                   {},
                   I64({-1}),
                   false,
                   true,
                   msg("starts must be larger than ends when steps is negative!")});
  // When axes are given, RawIsZero catches a zero step up front. Without axes, the normalisation
  // loop catches it.
  cases.push_back(
      {{5}, I64({0}), I64({3}), I64({0}), I64({0}), true, true, msg("steps size must not be 0!")});
  cases.push_back(
      {{5}, I64({0}), I64({3}), {}, I64({0}), false, true, msg("steps size must not be 0!")});
  // A float step of 0.5 truncates to 0 and is rejected with the same text.
  cases.push_back({{5},
                   MakeTensor<float>({1}, {0.f}),
                   MakeTensor<float>({1}, {3.f}),
                   {},
                   MakeTensor<float>({1}, {0.5f}),
                   false,
                   true,
                   msg("steps size must not be 0!")});
  // One axis without steps on a rank-4 tensor fails, since without steps the axes must name all
  // four dimensions.
  cases.push_back(
      {{2, 3, 4, 5},
       I64({1}),
       I64({3}),
       I64({2}),
       {},
       true,
       false,
       msg("axes' size must be the same with input tensor dim size when missing steps")});
  cases.push_back(
      {{2, 3, 4, 5},
       I64({0, 0, 0}),
       I64({1, 1, 1}),
       {},
       {},
       false,
       false,
       msg("starts size must be the same with input tensor dim size when missing steps")});
  // Without axes, a wrong ends size is still reported in the axes' wording.
  cases.push_back({{2, 3},
                   I64({0, 0}),
                   I64({1}),
                   {},
                   {},
                   false,
                   false,
                   msg("ends size must be the same with axes' size")});
  cases.push_back({{2, 3},
                   I64({0}),
                   I64({1}),
                   I64({0, 1, 0}),
                   I64({1}),
                   true,
                   true,
                   msg("axes size must not be larger than input tensor dim size")});
  // CanonicalAxis rejects axis 4 on rank 4, and its own untagged error is the only record.
  cases.push_back({{2, 3, 4, 5},
                   I64({0}),
                   I64({1}),
                   I64({4}),
                   I64({1}),
                   true,
                   true,
                   Untagged(rtc::LS_ERROR, "axis 4 out of range for 4")});
  // int32 starts against int64 ends break the shared-dtype rule.
  cases.push_back({{5},
                   MakeTensor<int32_t>({1}, {0}),
                   I64({1}),
                   {},
                   {},
                   false,
                   false,
                   msg("starts, ends, axes and steps should have the same dtype")});
  // float16 index tensors fail the type test before any count is read.
  cases.push_back({{5},
                   MakeFloat16({1}, {0}),
                   MakeFloat16({1}, {0}),
                   {},
                   {},
                   false,
                   false,
                   UnknownType(kFloat16)});
  // A two-dimensional ends tensor fails the rank checks.
  cases.push_back({{5},
                   I64({0}),
                   MakeIota<int64_t>({1, 1}),
                   {},
                   {},
                   false,
                   false,
                   msg("input dim != output dim, or starts dim !=1 or ends dim != 1 or axes dim "
                       "!=1 or steps dim != 1!")});
  for (Case& c : cases) {
    LogRecorder log;
    Norm n = Normalise(c.shape, c.starts, c.ends, c.with_axes ? &c.axes : nullptr,
                       c.with_steps ? &c.steps : nullptr);
    EXPECT_EQ(n.rc, -1) << c.record;
    EXPECT_TRUE(log.Only(c.record));
  }
}

TEST(SliceTest, AxesAndConversions) {
  // Axis -1 on rank 4 is dimension 3, and the other dimensions keep their whole-range defaults.
  NDArray ax = I64({-1}), st = I64({1}), en = I64({3}), sp = I64({1});
  Norm n = Normalise({2, 3, 4, 5}, st, en, &ax, &sp);
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.start, (std::vector<int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(n.end, (std::vector<int64_t>{2, 3, 4, 3}));
  // A repeated axis takes its last start, 2.
  NDArray ax2 = I64({1, 1}), st2 = I64({0, 2}), en2 = I64({3, 3}), sp2 = I64({1, 1});
  n = Normalise({2, 4}, st2, en2, &ax2, &sp2);
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.start[1], 2);
  // Float starts truncate toward zero: 1.9 gives 1, and -0.5 gives 0, not -1.
  NDArray fs = MakeTensor<float>({2}, {1.9f, -0.5f}), fe = MakeTensor<float>({2}, {3.f, 3.f});
  n = Normalise({5, 5}, fs, fe);
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.start, (std::vector<int64_t>{1, 0}));
  // A rank-0 shape with empty index tensors succeeds with empty vectors.
  NDArray e0 = I64({}), e1 = I64({});
  n = Normalise({}, e0, e1);
  EXPECT_EQ(n.rc, 0);
  EXPECT_TRUE(n.start.empty());
  NDArray big = MakeTensor<uint64_t>({1}, {~0ull}), be = MakeTensor<uint64_t>({1}, {4});
  n = Normalise({5}, big, be);  // by bit pattern: -1 -> 4
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.start[0], 4);
}

struct SliceRun {
  int rc;
  std::vector<float> out;
};

SliceRun RunSlice(const TShape& shape, std::vector<NDArray> index, const TShape& out_shape) {
  // num_args is set to the data plus the index tensors passed.
  auto op = CreateInitOp("Slice", Attrs().Int("num_args", 1 + static_cast<int>(index.size())));
  // Iota data makes each output value equal to its flat index in the source.
  NDArray data = MakeIota<float>(shape);
  std::vector<NDArray*> in{&data};
  for (NDArray& t : index) in.push_back(&t);
  GuardedTensor y(out_shape, kFloat32);
  std::vector<NDArray*> out{y.get()};
  SliceRun r{op->Forward(in, out), {}};
  r.out = Values<float>(y.tensor());
  return r;
}

TEST(SliceTest, ForwardCases) {
  SliceRun r = RunSlice({2, 3}, {I64({0, 0}), I64({2, 3})}, {2, 3});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (std::vector<float>{0, 1, 2, 3, 4, 5}));
  // On axis 0 with step -2, start -1 and end -6 normalise to 4 and -1, selecting 4, 2 and 0.
  r = RunSlice({5}, {I64({-1}), I64({-6}), I64({0}), I64({-2})}, {3});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (std::vector<float>{4, 2, 0}));
  r = RunSlice({5}, {I64({0}), I64({5}), I64({0}), I64({2})}, {3});
  EXPECT_EQ(r.out, (std::vector<float>{0, 2, 4}));
  // Axis 1 is cut to indices 1 and 2, giving one widened row of six floats per index of axis 0.
  r = RunSlice({2, 4, 3}, {I64({1}), I64({3}), I64({1}), I64({1})}, {2, 2, 3});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, (std::vector<float>{3, 4, 5, 6, 7, 8, 15, 16, 17, 18, 19, 20}));
  r = RunSlice({2, 3}, {I64({0, 1}), I64({2, 3})}, {2, 2});  // other extents, same count
  EXPECT_EQ(r.out, (std::vector<float>{1, 2, 4, 5}));
  // A {3, 2} output is accepted for a whole {2, 3} slice, since only element counts are compared.
  r = RunSlice({2, 3}, {I64({0, 0}), I64({2, 3})}, {3, 2});
  EXPECT_EQ(r.rc, 0);
  // At rank 0 the empty product gives one element, which is copied whole.
  r = RunSlice({}, {I64({}), I64({})}, {});
  EXPECT_EQ(r.out, std::vector<float>{0});
  r = RunSlice({5}, {I64({-7}), I64({3})}, {3});
  EXPECT_EQ(r.out, (std::vector<float>{0, 1, 2}));
  r = RunSlice({5}, {I64({-1}), I64({-9}), I64({0}), I64({-1})}, {5});
  EXPECT_EQ(r.out, (std::vector<float>{4, 3, 2, 1, 0}));
  // A zero extent makes the count 0, so Forward returns before touching any data.
  r = RunSlice({2, 0, 3}, {I64({0, 0, 0}), I64({2, 0, 3})}, {2, 0, 3});
  EXPECT_EQ(r.rc, 0);
  // Four inputs: the fourth is axes.
  r = RunSlice({2, 3}, {I64({1}), I64({3}), I64({1})}, {2, 2});
  EXPECT_EQ(r.rc, -1);  // axes without steps must name both dimensions
}

TEST(SliceTest, ForwardFailures) {
  LogRecorder log;
  // Start and end both 2 give no elements, which a one-element output does not match.
  SliceRun r = RunSlice({5}, {I64({2}), I64({2})}, {1});
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(log.Only(OpError(
      "slice", "output tensor's size must be equal with operator final compute result size!")));
  r = RunSlice({5}, {I64({2}), I64({2})}, {0});
  EXPECT_EQ(r.rc, 0);
  log.Clear();
  // Only data and starts are passed, fewer than the three inputs required.
  r = RunSlice({5}, {I64({2})}, {1});
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(log.Only(OpError("slice", "input tensor's size must be [3,5]!")));

  auto op = CreateInitOp("Slice", Attrs().Int("num_args", 3));
  NDArray h = MakeFloat16({2}, {1, 2});
  NDArray st = I64({0}), en = I64({1});
  NDArray yh = MakeFilled({1}, kFloat16);
  log.Clear();
  EXPECT_EQ(Forward(*op, {&h, &st, &en}, {&yh}), -1);
  EXPECT_TRUE(log.Only(UnknownType(kFloat16)));
  // Float16 data is rejected after the index checks and before any write, so the output bytes are
  // unchanged.
  EXPECT_EQ(Bytes(yh), std::vector<uint8_t>(2, 0xA5));
  NDArray i = MakeIota<int32_t>({2});
  NDArray yf = MakeFilled({1}, kFloat32);
  log.Clear();
  EXPECT_EQ(Forward(*op, {&i, &st, &en}, {&yf}), -1);
  EXPECT_TRUE(
      log.Only(OpError("slice", "output tensor's dtype must be equal with input tensor's dtype!")));
  // The log was not cleared after the dtype error, so Has is used in place of Only.
  EXPECT_EQ(Forward(*op, {&i, &st, &en}, {&yf, &yf}), -1);
  EXPECT_TRUE(log.Has(OpError("slice", "output tensor's size must be 1!")));
  NDArray yi = MakeFilled({1}, kInt32);
  NDArray st1 = I64({1}), en1 = I64({2});
  // The slice copies straight into the output: a failing allocator changes
  // nothing.
  FastMallocFailNextForTest(1);
  // Slicing index 1 of the int32 iota {0, 1} copies the single element 1.
  EXPECT_EQ(Forward(*op, {&i, &st1, &en1}, {&yi}), 0);
  FastMallocFailNextForTest(0);
  EXPECT_EQ(Values<int32_t>(yi), std::vector<int32_t>{1});
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
