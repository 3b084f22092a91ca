// Gru.
#include "layer/gru.h"

#include "layer/recurrent_test_models.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT
using recurrent_test::Data;

// Packs the inputs in the order the six-input form reads them: X, W, R, B, sequence_lens,
// initial_h.
std::vector<NDArray> Six(const Data& d) {
  return {d.X(), d.W(), d.R(), d.B(), d.SeqLens(), d.H0()};
}

struct Outputs {
  NDArray y, y_h;
};

// Both outputs start as MakeFilled tensors, Y as seq x batch x hidden and Y_h as 1 x batch x
// hidden, so a refused call shows as bytes equal to a fresh fill. The status goes out through the
// pointer, so the callers' sentinel -2 tells whether Forward ran at all.
Outputs RunGru(VantrelLayer& op, std::vector<NDArray> inputs, const Data& d, int* status) {
  Outputs o{MakeFilled({d.seq, d.batch, d.hidden}, kFloat32),
            MakeFilled({1, d.batch, d.hidden}, kFloat32)};
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  *status = Forward(op, in, {&o.y, &o.y_h});
  return o;
}

// Every op built here is set up for six inputs, so callers must pass Six(d).
std::unique_ptr<VantrelLayer> MakeGru(int linear_before_reset) {
  return CreateInitOp(
      "Gru", Attrs().Int("input_num_args", 6).Int("linear_before_reset", linear_before_reset));
}

TEST(GruTest, BothResetFormsMatchTheStepModelAndTheDoubleEquations) {
  const Data d = recurrent_test::Random(4, 2, 3, 5, 3, 31);
  for (int lbr : {0, 1}) {
    SCOPED_TRACE(lbr);
    auto op = MakeGru(lbr);
    int status = -2;
    Outputs o = RunGru(*op, Six(d), d, &status);
    ASSERT_EQ(status, 0);
    const recurrent_test::Result model = recurrent_test::GruModel(d, lbr != 0);
    // The layer has to match the single-precision step model bit for bit, and stay within 1e-5 of
    // the double-precision equations.
    EXPECT_TRUE(BitsEqual(o.y, model.y));
    EXPECT_TRUE(BitsEqual(o.y_h, model.y_h));
    EXPECT_TRUE(recurrent_test::Near(o.y, recurrent_test::GruDouble(d, lbr != 0).y, 1e-5));
  }
}

TEST(GruTest, ResetFormsDifferUnlessTheResetGateIsOne) {
  Data d = recurrent_test::Random(3, 2, 3, 4, 3, 32);
  int status = -2;
  const std::vector<uint8_t> before = Bytes(RunGru(*MakeGru(0), Six(d), d, &status).y);
  // With random biases the reset gate is below 1, so the two candidate forms round differently and
  // their bytes differ.
  EXPECT_FALSE(BytesEqual(RunGru(*MakeGru(1), Six(d), d, &status).y, before));
  // Any non-zero value acts as 1.
  EXPECT_TRUE(BytesEqual(RunGru(*MakeGru(2), Six(d), d, &status).y,
                         Bytes(RunGru(*MakeGru(1), Six(d), d, &status).y)));

  // A saturated reset gate (bias 100 gives exactly 1) and Rb_h zero: both
  // forms compute the same candidate.
  for (uint32_t j = 0; j < d.hidden; ++j) {
    // B is Wb then Rb, each in z, r, h blocks of hidden values, so hidden + j is Wb_r and 5 x
    // hidden + j is Rb_h. With r equal to 1 and Rb_h equal to 0, both candidate forms reduce to (H
    // R_h^T + Xt W_h^T) + Wb_h, because x * 1 and x + 0 leave a float unchanged.
    d.b[d.hidden + j] = 100.0f;
    d.b[5 * d.hidden + j] = 0.0f;
  }
  EXPECT_TRUE(BytesEqual(RunGru(*MakeGru(0), Six(d), d, &status).y,
                         Bytes(RunGru(*MakeGru(1), Six(d), d, &status).y)));
}

TEST(GruTest, OptionalInputsAndInputCounts) {
  const Data d = recurrent_test::Random(3, 2, 3, 2, 3, 33).WithoutOptional();
  // Default attributes (input_num_args 3), yet the same op also runs with six inputs below, since
  // Forward goes by the size of the vector.
  auto op = CreateInitOp("Gru", Attrs());
  int s3 = -2, s6 = -2;
  const Outputs three = RunGru(*op, {d.X(), d.W(), d.R()}, d, &s3);
  const Outputs six = RunGru(*op, Six(d), d, &s6);
  ASSERT_EQ(s3, 0);
  ASSERT_EQ(s6, 0);
  // The three-input call, with zero bias and zero initial state, must give the same bytes as the
  // six-input call on this data.
  EXPECT_TRUE(BytesEqual(three.y, Bytes(six.y)));
  EXPECT_TRUE(BytesEqual(three.y_h, Bytes(six.y_h)));

  // The vector is padded with H0 only to reach counts 5, 7 and 8, none of which is 3, 4 or 6, so
  // each is refused with one record naming the count.
  for (size_t count : {5u, 7u, 8u}) {
    std::vector<NDArray> in = Six(d);
    in.resize(count, d.H0());
    LogRecorder log;
    int status = 0;
    Outputs o = RunGru(*op, in, d, &status);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(log.Only(
        Untagged(rtc::LS_ERROR, "Gru layer unsupport input num: " + std::to_string(count))));
    // A refused call leaves Y exactly as MakeFilled made it.
    EXPECT_TRUE(BytesEqual(o.y, Bytes(MakeFilled({d.seq, d.batch, d.hidden}, kFloat32))));
  }
  LogRecorder log;
  int status = 0;
  // Fewer than three inputs are refused with a different record, an OpError under the label "GRU".
  RunGru(*op, {d.X(), d.W()}, d, &status);
  EXPECT_EQ(status, -1);
  EXPECT_TRUE(log.Only(OpError("GRU", "input num < 3")));
}

TEST(GruTest, EmptySequenceGivesTheInitialState) {
  // With a zero-length sequence no step runs, so Y_h must equal the initial state bit for bit.
  const Data d = recurrent_test::Random(0, 2, 3, 3, 3, 34);
  int status = -2;
  Outputs o = RunGru(*MakeGru(0), Six(d), d, &status);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(BitsEqual(o.y_h, d.h0));
}

TEST(GruTest, InitChecks) {
  struct Case {
    Attrs attrs;
    Record record;
  };
  // In each case Init must return -1 and log exactly the one record: output_num_args beyond 2, an
  // activation other than the supported pair, and an attribute given with the wrong type.
  const std::vector<Case> cases = {
      {Attrs().Int("output_num_args", 3), OpError("GRU", "output_num_args out of range")},
      {Attrs().Strs("activations", {"Sigmoid", "Relu"}),
       Tagged("unsupported activations: Sigmoid,Relu")},
      {Attrs().Float("linear_before_reset", 1.0f), Tagged("op_name:Gru invalid attr DType")},
  };
  for (const Case& c : cases) {
    auto op = CreateOp("Gru");
    LogRecorder log;
    EXPECT_EQ(op->Init(c.attrs.Map()), -1);
    EXPECT_TRUE(log.Only(c.record));
  }
}

TEST(GruTest, ConcurrentCallsMatchSingleThread) {
  auto op = MakeGru(1);
  // Each thread index gets its own seed (90 + i), so concurrent calls on the one op work on
  // different data. Per InstanceScratch, one call uses the kept buffers and the others lease their
  // own.
  EXPECT_TRUE(ConcurrentForwardMatches(*op, [](int i) {
    const Data d = recurrent_test::Random(3, 2, 4, 3, 3, 90 + i);
    ForwardCase c;
    c.inputs = Six(d);
    c.outputs = {MakeFilled({d.seq, d.batch, d.hidden}, kFloat32),
                 MakeFilled({1, d.batch, d.hidden}, kFloat32)};
    return c;
  }));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
