// RNN.
#include "layer/rnn.h"

#include <cmath>

#include "layer/recurrent_test_models.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using recurrent_test::Data;

// Attributes for the given input count and a single output.
Attrs RnnAttrs(int inputs) {
  return Attrs().Int("input_num_args", inputs).Int("output_num_args", 1);
}

// Inputs are taken by value, so the pointers handed to Forward point at this call's own copies and
// stay valid for the call.
int RunRnn(VantrelLayer& op, std::vector<NDArray> inputs, NDArray* y) {
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  return Forward(op, in, {y});
}

// One batch, one input and one hidden unit over three steps; the expected value repeats Step's fma
// order, so the result must match bit for bit.
TEST(RNNTest, ScalarRecurrence) {
  auto op = CreateInitOp("RNN", RnnAttrs(3));
  NDArray x = MakeTensor<float>({3, 1, 1}, {0.5f, -1.0f, 2.0f});
  NDArray w = MakeTensor<float>({1, 1, 1}, {0.8f});
  NDArray r = MakeTensor<float>({1, 1, 1}, {0.3f});
  NDArray y = MakeFilled({1, 1, 1}, kFloat32);
  ASSERT_EQ(RunRnn(*op, {x, w, r}, &y), 0);
  float h = 0.0f;
  for (float xv : {0.5f, -1.0f, 2.0f})
    h = tanhf(std::fma(h, 0.3f, 0.0f) + std::fma(xv, 0.8f, 0.0f));
  EXPECT_TRUE(BitsEqual<float>(y, {h}));
}

TEST(RNNTest, FinalStateInTheFirstBlockZerosElsewhere) {
  const Data d = recurrent_test::Random(4, 3, 5, 6, 1, 41).WithoutOptional();
  auto op = CreateInitOp("RNN", RnnAttrs(3));
  NDArray y = MakeFilled({4, 3, 6}, kFloat32);
  ASSERT_EQ(RunRnn(*op, {d.X(), d.W(), d.R()}, &y), 0);
  // The model's final state is padded with zeros to Y's 72 elements, matching Forward's zero fill
  // outside the first block.
  std::vector<float> want = recurrent_test::RnnModel(d, false);
  want.resize(4 * 3 * 6, 0.0f);
  EXPECT_TRUE(BitsEqual(y, want));
}

TEST(RNNTest, BiasAndInitialStateFollowTheEquations) {
  const Data d = recurrent_test::Random(4, 2, 3, 4, 1, 42);
  NDArray y4 = MakeFilled({1, 2, 4}, kFloat32), y6 = MakeFilled({1, 2, 4}, kFloat32);
  // Four inputs pass a bias but no initial_h, so the model is run with h0 zeroed to match
  // Forward's zero start.
  ASSERT_EQ(RunRnn(*CreateInitOp("RNN", RnnAttrs(4)), {d.X(), d.W(), d.R(), d.B()}, &y4), 0);
  Data no_h = d;
  std::fill(no_h.h0.begin(), no_h.h0.end(), 0.0f);
  EXPECT_TRUE(BitsEqual(y4, recurrent_test::RnnModel(no_h, true)));
  // Besides bit equality with the float model, the result must stay within 1e-6 of a
  // double-precision reference.
  EXPECT_TRUE(recurrent_test::Near(y4, recurrent_test::RnnDouble(no_h), 1e-6));
  ASSERT_EQ(RunRnn(*CreateInitOp("RNN", RnnAttrs(6)),
                   {d.X(), d.W(), d.R(), d.B(), d.SeqLens(), d.H0()}, &y6),
            0);
  EXPECT_TRUE(BitsEqual(y6, recurrent_test::RnnModel(d, true)));
  EXPECT_TRUE(recurrent_test::Near(y6, recurrent_test::RnnDouble(d), 1e-6));

  // Three inputs equal six with zero bias and zero initial state.
  const Data z = d.WithoutOptional();
  NDArray y3 = MakeFilled({1, 2, 4}, kFloat32), y6z = MakeFilled({1, 2, 4}, kFloat32);
  ASSERT_EQ(RunRnn(*CreateInitOp("RNN", RnnAttrs(3)), {z.X(), z.W(), z.R()}, &y3), 0);
  ASSERT_EQ(RunRnn(*CreateInitOp("RNN", RnnAttrs(6)),
                   {z.X(), z.W(), z.R(), z.B(), z.SeqLens(), z.H0()}, &y6z),
            0);
  const std::vector<float> a = Values<float>(y3), b = Values<float>(y6z);
  // Exact equality: adding zero biases and starting from a zero state must not change any element.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << i;
}

TEST(RNNTest, InitRefusesWhatIsNotComputed) {
  struct Case {
    Attrs attrs;
    Record record;
  };
  const std::vector<Case> cases = {
      {RnnAttrs(3).Str("direction", "reverse"), Tagged("unsupported direction: reverse")},
      {RnnAttrs(3).Str("activations", "Relu"), Tagged("unsupported activations: Relu")},
      {Attrs().Int("output_num_args", 1), Tagged("op_name:RNN invalid attr key input_num_args")},
      {RnnAttrs(3).Int("output_num_args", 0), OpError("RNN", "output_num_args out of range")},
  };
  for (const Case& c : cases) {
    auto op = CreateOp("RNN");
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs.Map()), -1);
    EXPECT_TRUE(log.Only(c.record));
  }
  // Attributes that change nothing.
  const Data d = recurrent_test::Random(3, 1, 2, 2, 1, 43);
  // The same data run with attributes that Forward ignores must give byte-identical output.
  NDArray plain = MakeFilled({1, 1, 2}, kFloat32), dressed = MakeFilled({1, 1, 2}, kFloat32);
  ASSERT_EQ(RunRnn(*CreateInitOp("RNN", RnnAttrs(3)), {d.X(), d.W(), d.R()}, &plain), 0);
  ASSERT_EQ(RunRnn(*CreateInitOp("RNN", RnnAttrs(3)
                                            .Str("direction", "forward")
                                            .Floats("initial_h", {1, 2})
                                            .Int("hidden_size", 7)
                                            .Int("layout", 1)),
                   {d.X(), d.W(), d.R()}, &dressed),
            0);
  EXPECT_TRUE(BytesEqual(dressed, Bytes(plain)));
}

TEST(RNNTest, RefusalsLeaveYUntouched) {
  const Data d = recurrent_test::Random(2, 1, 2, 3, 1, 44);
  struct Case {
    const char* name;
    std::vector<NDArray> inputs;
    TShape y;
    Record record;
  };
  // Each case trips a different check: a rank, dim 2 of R against Y, R's shape against the hidden
  // size, an empty Y whose dim 2 still matches R, and a missing input.
  const std::vector<Case> cases = {
      {"rank-2 X",
       {MakeFilled({2, 2}, kFloat32), d.W(), d.R()},
       {1, 1, 3},
       OpError("RNN", "input data dim != 3")},
      {"R dim 2 vs Y",
       {d.X(), d.W(), d.R()},
       {1, 1, 2},
       OpError("RNN", "recurrence hidden_size != output hidden_size")},
      {"R for another hidden",
       {d.X(), d.W(), MakeFilled({1, 3, 2}, kFloat32)},
       {1, 1, 2},
       OpError("RNN", "weight or recurrence shape does not match hidden_size")},
      {"Y too small",
       {d.X(), d.W(), d.R()},
       {1, 0, 3},
       OpError("RNN", "output size does not match")},
      {"two inputs", {d.X(), d.W()}, {1, 1, 3}, OpError("RNN", "input num < 3")},
  };
  // One op serves every case; each y must keep its bytes unchanged after the refusal.
  auto op = CreateInitOp("RNN", RnnAttrs(3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NDArray y = MakeFilled(c.y, kFloat32);
    const std::vector<uint8_t> before = Bytes(y);
    LogRecorder log;
    EXPECT_EQ(RunRnn(*op, c.inputs, &y), -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_TRUE(BytesEqual(y, before));
  }
}

// A Y whose shape claims 2^32 elements or more has storage for the count
// modulo 2^32 at most: it is refused, not zero-filled past its end.
TEST(RNNTest, YBeyondTheElementLimitIsRefused) {
  const Data d = recurrent_test::Random(2, 1, 2, 3, 1, 45);
  auto op = CreateInitOp("RNN", RnnAttrs(3));
  // 65536 * 65536 * 3 is 3 * 2^32, which is 0 modulo 2^32, and 1431655766 * 3 is 2^32 + 2, which
  // is 2 modulo 2^32; both must be refused.
  for (const TShape& shape : {TShape{65536, 65536, 3}, TShape{1431655766, 1, 3}}) {
    GuardedTensor y(shape, kFloat32);
    LogRecorder log;
    EXPECT_EQ(RunRnn(*op, {d.X(), d.W(), d.R()}, y.get()), -1);
    EXPECT_TRUE(log.Only(OpError("RNN", "output size does not match")));
  }
}

TEST(RNNTest, ConcurrentCallsMatchSingleThread) {
  auto op = CreateInitOp("RNN", RnnAttrs(4));
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    // Call index i gets its own seed, 70 + i, and concurrent Forward calls on one op must match
    // single-thread runs.
    const Data d = recurrent_test::Random(3, 2, 4, 3, 1, 70 + i);
    ForwardCase c;
    c.inputs = {d.X(), d.W(), d.R(), d.B()};
    c.outputs = {MakeFilled({3, 2, 3}, kFloat32)};
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
