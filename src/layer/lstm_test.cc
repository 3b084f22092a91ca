// Lstm.
#include "layer/lstm.h"

#include "layer/recurrent_test_models.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using recurrent_test::Data;

// The three outputs in the order the layer fills them: Y, then the last hidden state, then the
// last cell state.
struct Outputs {
  NDArray y, y_h, y_c;
};

// Y is sized (seq, batch, hidden) and both final states (1, batch, hidden), the shapes of one
// direction; tests snapshot these bytes to prove a refused call leaves them as they were.
Outputs MakeOutputs(const Data& d) {
  return {MakeFilled({d.seq, d.batch, d.hidden}, kFloat32),
          MakeFilled({1, d.batch, d.hidden}, kFloat32),
          MakeFilled({1, d.batch, d.hidden}, kFloat32)};
}

// All eight inputs of `d`.
std::vector<NDArray> Eight(const Data& d) {
  // The order X, W, R, B, sequence_lens, initial_h, initial_c, P is the layer's input order, so
  // resizing this vector yields the 3- and 4-input forms and the refused 5 to 7.
  return {d.X(), d.W(), d.R(), d.B(), d.SeqLens(), d.H0(), d.C0(), d.P()};
}

// The pointers point into `inputs` and `out`, which must outlive the call; truncating the output
// list to `outputs` entries exercises the one- and two-output forms.
int RunLstm(VantrelLayer& op, std::vector<NDArray>& inputs, Outputs& out, int outputs = 3) {
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  std::vector<NDArray*> o = {&out.y, &out.y_h, &out.y_c};
  o.resize(outputs);
  return Forward(op, in, o);
}

TEST(LstmTest, MatchesTheStepModelAndTheDoubleEquations) {
  const Data d = recurrent_test::Random(5, 3, 6, 4, 4, 21);
  auto op = CreateInitOp("Lstm", Attrs().Int("input_num_args", 8).Int("output_num_args", 3));
  std::vector<NDArray> in = Eight(d);
  Outputs out = MakeOutputs(d);
  ASSERT_EQ(RunLstm(*op, in, out), 0);
  const recurrent_test::Result model = recurrent_test::LstmModel(d);
  // Bitwise equality holds only if the layer performs the same float operations in the same order
  // as the step model; the double reference then bounds the total rounding at 1e-5.
  EXPECT_TRUE(BitsEqual(out.y, model.y));
  EXPECT_TRUE(BitsEqual(out.y_h, model.y_h));
  EXPECT_TRUE(BitsEqual(out.y_c, model.y_c));
  const recurrent_test::DoubleResult ref = recurrent_test::LstmDouble(d);
  EXPECT_TRUE(recurrent_test::Near(out.y, ref.y, 1e-5));
  EXPECT_TRUE(recurrent_test::Near(out.y_c, ref.y_c, 1e-5));

  // Initial states are copied, not consumed: a second run is identical.
  Outputs again = MakeOutputs(d);
  // A second run on the same instance with the same inputs must repeat Y exactly, and input slot 5
  // (initial_h) must still equal the data's h0, so Forward never writes its initial state.
  ASSERT_EQ(RunLstm(*op, in, again), 0);
  EXPECT_TRUE(BytesEqual(again.y, Bytes(out.y)));
  EXPECT_TRUE(BitsEqual(in[5], d.h0));
}

TEST(LstmTest, OptionalInputsDefaultToZeros) {
  // The test relies on WithoutOptional making B, the initial states and P match what the layer
  // assumes when they are absent, so three, four and eight inputs must give the same bytes.
  const Data d = recurrent_test::Random(4, 2, 3, 5, 4, 22).WithoutOptional();
  auto op = CreateInitOp("Lstm", Attrs());
  std::vector<NDArray> three = {d.X(), d.W(), d.R()};
  std::vector<NDArray> four = {d.X(), d.W(), d.R(), d.B()};
  std::vector<NDArray> eight = Eight(d);
  Outputs a = MakeOutputs(d), b = MakeOutputs(d), c = MakeOutputs(d);
  // Two outputs: Y and Y_h only, so y_c is never compared here.
  ASSERT_EQ(RunLstm(*op, three, a, 2), 0);
  ASSERT_EQ(RunLstm(*op, four, b, 2), 0);
  ASSERT_EQ(RunLstm(*op, eight, c, 2), 0);
  EXPECT_TRUE(BytesEqual(a.y, Bytes(c.y)));
  EXPECT_TRUE(BytesEqual(a.y_h, Bytes(c.y_h)));
  EXPECT_TRUE(BytesEqual(b.y, Bytes(c.y)));
}

TEST(LstmTest, InputCountsAndOutputCounts) {
  const Data d = recurrent_test::Random(2, 1, 2, 2, 4, 23);
  auto op = CreateInitOp("Lstm", Attrs());
  // Counts between 4 and 8 are refused with a record that names the count, and Y keeps its bytes.
  for (size_t count : {5u, 6u, 7u}) {
    std::vector<NDArray> in = Eight(d);
    in.resize(count);
    Outputs out = MakeOutputs(d);
    const std::vector<uint8_t> before = Bytes(out.y);
    LogRecorder log;
    EXPECT_EQ(RunLstm(*op, in, out), -1);
    EXPECT_TRUE(log.Only(
        Untagged(rtc::LS_ERROR, "Lstm layer unsupport input num: " + std::to_string(count))));
    EXPECT_TRUE(BytesEqual(out.y, before));
  }
  // Fewer than three inputs are refused by a separate check with its own message.
  std::vector<NDArray> two = {d.X(), d.W()};
  Outputs out = MakeOutputs(d);
  LogRecorder log;
  EXPECT_EQ(RunLstm(*op, two, out), -1);
  EXPECT_TRUE(log.Only(OpError("LSTM", "input num < 3")));

  // One output: Y only.
  std::vector<NDArray> in = Eight(d);
  Outputs one = MakeOutputs(d);
  const std::vector<uint8_t> untouched = Bytes(one.y_h);
  // With one output the layer computes Y alone and leaves the Y_h array as it was.
  ASSERT_EQ(RunLstm(*op, in, one, 1), 0);
  EXPECT_TRUE(BitsEqual(one.y, recurrent_test::LstmModel(d).y));
  EXPECT_TRUE(BytesEqual(one.y_h, untouched));

  // Init is called directly on an uninitialised op; output_num_args must lie in 1 to 3.
  auto bad = CreateOp("Lstm");
  log.Clear();
  EXPECT_EQ(bad->Init(Attrs().Int("output_num_args", 4).Map()), -1);
  EXPECT_TRUE(log.Only(OpError("LSTM", "output_num_args out of range")));
}

// A sequence of length 0 runs no step. The final states then equal initial_h and initial_c, or
// zeros when only X, W and R are given. The four zeros are the batch by hidden elements of one
// state.
TEST(LstmTest, EmptySequenceGivesTheInitialState) {
  Data d = recurrent_test::Random(0, 2, 3, 2, 4, 24);
  auto op = CreateInitOp("Lstm", Attrs());
  std::vector<NDArray> in = Eight(d);
  Outputs out = MakeOutputs(d);
  ASSERT_EQ(RunLstm(*op, in, out), 0);
  EXPECT_TRUE(BitsEqual(out.y_h, d.h0));
  EXPECT_TRUE(BitsEqual(out.y_c, d.c0));
  std::vector<NDArray> three = {d.X(), d.W(), d.R()};
  Outputs zeros = MakeOutputs(d);
  ASSERT_EQ(RunLstm(*op, three, zeros), 0);
  EXPECT_TRUE(BitsEqual(zeros.y_h, std::vector<float>(4, 0.0f)));
  EXPECT_TRUE(BitsEqual(zeros.y_c, std::vector<float>(4, 0.0f)));
}

TEST(LstmTest, ShapeAndTypeRefusalsLeaveOutputsUntouched) {
  const Data d = recurrent_test::Random(2, 2, 3, 2, 4, 25);
  const uint32_t h = d.hidden;
  // two_dirs has first extent 2, meaning two directions. w_rows has one row more than the four
  // gate blocks of h rows. b_short is one short of the 8h that Wb and Rb need. short_lens gives
  // the second batch entry a shorter sequence.
  NDArray two_dirs = MakeTensor<float>({2, 4 * h, 3}, std::vector<float>(2 * 4 * h * 3, 0.5f));
  NDArray w_rows = MakeTensor<float>({1, 4 * h + 1, 3}, std::vector<float>((4 * h + 1) * 3, 0.5f));
  NDArray b_short = MakeTensor<float>({8 * h - 1}, std::vector<float>(8 * h - 1, 0.5f));
  NDArray x_int = MakeFilled({2, 2, 3}, kInt32, 0);
  NDArray x_rank2 = MakeFilled({2, 6}, kFloat32, 0);
  NDArray short_lens = MakeTensor<int32_t>({2}, {2, 1});
  struct Case {
    const char* name;
    int slot;  // input replaced
    NDArray* with;
    Record record;
    TShape y;  // Y's shape
  };
  const Record weight = OpError("LSTM", "weight or recurrence shape does not match hidden_size");
  // Slot -1 replaces no input and only gives Y a doubled middle extent; every other case swaps
  // exactly one input for a bad one.
  const std::vector<Case> cases = {
      {"two directions", 1, &two_dirs, weight, {2, 2, 2}},
      {"Y for two directions",
       -1,
       nullptr,
       OpError("LSTM", "output size does not match"),
       {2, 4, 2}},
      {"W rows", 1, &w_rows, weight, {2, 2, 2}},
      {"short B",
       3,
       &b_short,
       OpError("LSTM", "bias, peephole or initial state size too small"),
       {2, 2, 2}},
      {"int32 X", 0, &x_int, Unsupported("Lstm", "float32", kInt32), {2, 2, 2}},
      {"rank-2 X", 0, &x_rank2, OpError("LSTM", "input data dim != 3"), {2, 2, 2}},
      {"sequence_lens", 4, &short_lens, OpError("LSTM", "unsupported sequence_lens"), {2, 2, 2}},
  };
  auto op = CreateInitOp("Lstm", Attrs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight(d) is rebuilt on each pass, so an input replaced in one case never reaches the next.
    std::vector<NDArray> in = Eight(d);
    if (c.slot >= 0) in[c.slot] = *c.with;
    Outputs out = MakeOutputs(d);
    out.y = MakeFilled(c.y, kFloat32);
    const std::vector<uint8_t> y = Bytes(out.y), y_h = Bytes(out.y_h);
    LogRecorder log;
    EXPECT_EQ(RunLstm(*op, in, out), -1);
    EXPECT_TRUE(log.Only(c.record));
    EXPECT_TRUE(BytesEqual(out.y, y));
    EXPECT_TRUE(BytesEqual(out.y_h, y_h));
  }
}

// Each refused attribute asks for a computation Forward does not perform; explicitly giving the
// computed direction and activations must still initialise.
TEST(LstmTest, InitRefusesWhatIsNotComputed) {
  struct Case {
    Attrs attrs;
    std::string record;
  };
  const std::vector<Case> cases = {
      {Attrs().Str("direction", "reverse"), "unsupported direction: reverse"},
      {Attrs().Str("direction", "bidirectional"), "unsupported direction: bidirectional"},
      {Attrs().Strs("activations", {"Sigmoid", "Tanh", "Relu"}),
       "unsupported activations: Sigmoid,Tanh,Relu"},
      {Attrs().Float("clip", 3.0f), "unsupported clip: 3"},
      {Attrs().Floats("activation_alpha", {0.5f}), "unsupported activation_alpha: 0.5"},
  };
  for (const Case& c : cases) {
    auto op = CreateOp("Lstm");
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs.Map()), -1);
    EXPECT_TRUE(log.Only(Tagged(c.record)));
  }
  EXPECT_NE(
      CreateInitOp(
          "Lstm",
          Attrs().Str("direction", "forward").Strs("activations", {"Sigmoid", "Tanh", "Tanh"})),
      nullptr);
}

TEST(LstmTest, FailedScratchIsRefusedBeforeAnyWrite) {
  const Data d = recurrent_test::Random(2, 2, 3, 2, 4, 26);
  auto op = CreateInitOp("Lstm", Attrs());
  std::vector<NDArray> in = {d.X(), d.W(), d.R()};
  Outputs out = MakeOutputs(d);
  const std::vector<uint8_t> before = Bytes(out.y);
  LogRecorder log;
  // Makes the next allocation fail, then restores normal allocation so later tests are unaffected.
  // Has rather than Only allows further records, and the unchanged Y shows the scratch is obtained
  // before any output write.
  FastMallocFailNextForTest(1);
  EXPECT_EQ(RunLstm(*op, in, out), -1);
  FastMallocFailNextForTest(0);
  EXPECT_TRUE(log.Has(OpError("LSTM", "alloc memory failed!")));
  EXPECT_TRUE(BytesEqual(out.y, before));
}

TEST(LstmTest, ConcurrentCallsMatchSingleThread) {
  auto op = CreateInitOp("Lstm", Attrs().Int("input_num_args", 8).Int("output_num_args", 3));
  // Each index gets its own seed, 80 + i, so the threads sharing one instance work on different
  // data; matching single-thread results shows the per-instance scratch does not mix calls.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    const Data d = recurrent_test::Random(3, 2, 4, 3, 4, 80 + i);
    ForwardCase c;
    c.inputs = Eight(d);
    Outputs o = MakeOutputs(d);
    c.outputs = {o.y, o.y_h, o.y_c};
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
