// Writes the seed corpus of the ir_infer target: one IR graph per case of
// the table below, which names every registered operator type at least once
// (the writer fails when a registered type has no case), and the files of
// the given directories copied as they are.
//
// Each graph runs one CPU node on a CPU-side graph input (the node's first
// operand, unless it takes constants only) and constants for its other
// operands, next to a small accelerator node, so that a load and one
// inference of the graph cover the operator's Init, shape inference and
// Forward on the stand-in.
//
// Usage: fuzz_seeds_ir <corpus directory> [directory of files to copy...]
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "layer/layer_registry.h"
#include "model/model_fixtures_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace fx = vanto::dnn::fixtures;
namespace ib = ir_builder;
using A = ib::Attribute;
using Dims = std::vector<int64_t>;

// One operand of the node: a graph input (no data) or a constant.
struct Operand {
  ib::Tensor tensor;  // shape_type always set; data only for a constant
  bool graph_input = false;
};

// One declared output of the node: dimensions and element type, float unless given.
struct Out {
  Dims dims;
  int32_t elem = ib::elem::kFloat;
};

// One seed: operator type name, attributes, operands in node order, and declared outputs.
struct Case {
  std::string type;
  std::vector<A> attrs;
  std::vector<Operand> inputs;
  std::vector<Out> outputs;
};

ib::TensorType TypeOf(int32_t elem, Dims dims) {
  ib::TensorType t;
  t.elem_type = elem;
  t.dim = std::move(dims);
  return t;
}

int64_t Count(const Dims& dims) {
  // Product of the dimensions: an empty list gives 1 and any zero dimension gives 0, as for
  // Empty's shape {0}.
  int64_t n = 1;
  for (int64_t d : dims) n *= d;
  return n;
}

// The graph input: data comes from the run.
Operand X(Dims dims, int32_t elem = ib::elem::kFloat) {
  Operand o;
  o.tensor.shape_type = TypeOf(elem, std::move(dims));
  o.graph_input = true;
  return o;
}

// Constants. F: values away from 0 with both signs; Pos: values in [0.5, 2].
Operand F(Dims dims, int seed = 0) {
  std::vector<float> v(static_cast<size_t>(Count(dims)));
  for (size_t i = 0; i < v.size(); ++i) {
    // (i * 7 + seed * 3) % 19 - 9 runs over -9..9, so values lie in [-3.205, 3.455] in steps of
    // 0.37 and are never 0; with seed 0, i = 0 gives -3.205 and i = 1 gives -0.615. A different
    // seed shifts the sequence, so two constants of one shape differ.
    v[i] = 0.37f * static_cast<float>(static_cast<int>((i * 7 + seed * 3) % 19) - 9) + 0.125f;
  }
  return {ib::Tensor::Floats("", std::move(dims), std::move(v))};
}
Operand Pos(Dims dims) {
  std::vector<float> v(static_cast<size_t>(Count(dims)));
  // Cycles with period 7 from 0.5 to 2.0: i = 6 gives 2.0 and i = 7 gives 0.5 again.
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f + 0.25f * static_cast<float>(i % 7);
  return {ib::Tensor::Floats("", std::move(dims), std::move(v))};
}
Operand Fv(std::vector<float> v, Dims dims = {}) {
  // An empty dims, passed or defaulted, becomes the one-dimensional {size}; Range's Fv({1}, {})
  // therefore has shape {1}, not a scalar.
  if (dims.empty()) dims = {static_cast<int64_t>(v.size())};
  return {ib::Tensor::Floats("", std::move(dims), std::move(v))};
}
Operand I64(std::vector<int64_t> v, Dims dims = {}) {
  if (dims.empty()) dims = {static_cast<int64_t>(v.size())};
  return {ib::Tensor::Int64s("", std::move(dims), std::move(v))};
}
Operand I32(std::vector<int32_t> v, Dims dims = {}) {
  if (dims.empty()) dims = {static_cast<int64_t>(v.size())};
  return {ib::Tensor::Int32s("", std::move(dims), std::move(v))};
}
Operand I8(std::vector<int32_t> v, Dims dims = {}) {
  if (dims.empty()) dims = {static_cast<int64_t>(v.size())};
  // Values are given as int32 and stored with the INT8 element type.
  return {ib::Tensor::Int32s("", std::move(dims), std::move(v), ib::elem::kInt8)};
}
// A float constant of shape {0} with no data, placed below in VzResize's second and third operand
// positions.
Operand Empty() { return {ib::Tensor::Floats("", {0}, {})}; }

std::vector<A> ConvAttrs(int pad, int stride, int bias) {
  // Padding and stride are the same on both axes, dilation 1 and one group; bias is 1 exactly in
  // the cases below that pass a third operand.
  return {A::Ints("pad", {pad, pad}), A::Ints("stride", {stride, stride}),
          A::Ints("dilate", {1, 1}), A::Int("num_group", 1), A::Int("bias_term", bias)};
}

constexpr int32_t kBool = ib::elem::kBool, kI64 = ib::elem::kInt64, kI32 = ib::elem::kInt32,
                  kI8 = ib::elem::kInt8;

void AddElementwise(std::vector<Case>* c) {
  const Dims s{2, 3, 4, 5};
  for (const char* t : {"Relu",        "Sigmoid",         "Tanh",      "Exp",     "Log", "Abs",
                        "Ceil",        "Floor",           "Sign",      "Neg",     "Erf", "Softplus",
                        "Softsign",    "HardSwish",       "Identity",  "Dropout", "Elu", "Selu",
                        "HardSigmoid", "ThresholdedRelu", "ScaledTanh"}) {
    c->push_back({t, {}, {X(s)}, {{s}}});
  }
  c->push_back({"LeakyRelu", {A::Float("alpha", 0.2f)}, {X(s)}, {{s}}});
  c->push_back({"ReluX", {A::Int("clip_value", 2)}, {X(s)}, {{s}}});
  // The output's second dimension is twice the input's 3.
  c->push_back({"CRelu", {A::Float("bias_filler", 0.5f)}, {X(s)}, {{{2, 6, 4, 5}}}});
  // The minimum and maximum come as one-element constants, -1 and 2, making three operands.
  c->push_back({"Clip", {A::Int("num_args", 3)}, {X(s), Fv({-1}), Fv({2})}, {{s}}});
  c->push_back({"PRelu", {}, {X(s), F({3, 1, 1}, 1)}, {{s}}});
  c->push_back({"Power", {}, {X(s), F(s, 1)}, {{s}}});
  c->push_back({"Axpy", {}, {X({2, 3}), F(s, 1), F(s, 2)}, {{s}}});
  // The third constant is flat: 120 = 2 x 3 x 4 x 5 values.
  c->push_back({"Eltwise",
                {A::Int("eltwise_type", 2), A::Int("num_args", 3)},
                {X(s), F(s, 1), F({120}, 2)},
                {{s}}});
  for (int type : {0, 1, 3, 5}) {
    // Pos keeps the broadcast constant in [0.5, 2], away from zero and negative values, for each
    // of the four eltwise types.
    c->push_back({"ElementWiseBinaryBroadcast",
                  {A::Int("eltwise_type", type)},
                  {X(s), Pos({3, 1, 1})},
                  {{s}}});
  }
  c->push_back({"ElementWiseBinaryBroadcast",
                {A::Int("eltwise_type", 8)},
                {X(s), F({1, 5}, 1)},
                {{s, kBool}}});
  for (const char* t : {"Equal", "Greater", "LessOrEqual", "Less"}) {
    // A 2x3x4x1 input broadcast against a full-shape constant gives a boolean result of the full
    // shape.
    c->push_back({t, {}, {X({2, 3, 4, 1}), F(s, 1)}, {{s, kBool}}});
  }
  for (const char* t : {"And", "Or"}) {
    c->push_back({t, {}, {X({2, 3, 4, 1}, kBool), X(s, kBool)}, {{s, kBool}}});
  }
  c->push_back({"Where", {}, {X({2, 3, 1, 1}, kBool), F(s), F(s, 1)}, {{s}}});
  c->push_back({"Cast", {}, {X({2, 3})}, {{{2, 3}, kI32}}});
}

void AddTensorOps(std::vector<Case>* c) {
  const Dims s{2, 3, 4, 5};
  // 6 x 20 = 120, the element count of s.
  c->push_back({"Reshape", {}, {X(s), I64({6, 20})}, {{{6, 20}}}});
  c->push_back({"Flatten", {}, {X(s)}, {{{2, 60}}}});
  c->push_back({"Squeeze", {}, {X({1, 6})}, {{{6}}}});
  c->push_back({"Unsqueeze", {}, {X({6})}, {{{1, 6}}}});
  c->push_back({"Shape", {}, {X(s)}, {{{4}, kI64}}});
  // Dimension -3 of a rank-4 shape is the second, so 3 + 3 channels give 6.
  c->push_back({"Concat",
                {A::Int("num_args", 2), A::Int("dimension", -3)},
                {X(s), F(s, 1)},
                {{{2, 6, 4, 5}}}});
  c->push_back({"Split",
                {A::Int("axis", 1), A::Int("num_outputs", 3)},
                {X(s)},
                {{{2, 1, 4, 5}}, {{2, 1, 4, 5}}, {{2, 1, 4, 5}}}});
  // Output dimension k is input dimension perm[k]: 4, 2, 5, 3 from 2x3x4x5.
  c->push_back({"Transpose", {A::Ints("perm", {2, 0, 3, 1})}, {X(s)}, {{{4, 2, 5, 3}}}});
  // The output 2x3x2x2 matches reading the constants as starts, ends, axes and steps: axis 3 from
  // -1 (4) towards -5 (0) by -2 takes 4 and 2; axis 2 from 1 to 4 by 2 takes 1 and 3.
  c->push_back({"Slice",
                {A::Int("num_args", 5)},
                {X(s), I32({-1, 1}), I32({-5, 4}), I32({3, 2}), I32({-2, 2})},
                {{{2, 3, 2, 2}}}});
  c->push_back({"Crop",
                {A::Int("axis", 2), A::Ints("offsets", {1, 1})},
                {X({1, 3, 5, 5}), F({1, 3, 3, 3})},
                {{{1, 3, 3, 3}}}});
  // Height 3 + 1 + 1 = 5 and width 3 + 2 + 1 = 6.
  c->push_back({"Pad",
                {A::Int("num_inputs", 1), A::Int("top", 1), A::Int("bottom", 1), A::Int("left", 2),
                 A::Int("right", 1)},
                {X({1, 2, 3, 3})},
                {{{1, 2, 5, 6}}}});
  // The pads give the four starts, then the four ends: height 4 + 1 + 1 = 6, width 4 + 2 + 1 = 7.
  c->push_back({"Pad",
                {A::Int("num_inputs", 3)},
                {X({1, 1, 4, 4}), I64({0, 0, 1, 2, 0, 0, 1, 1}), Fv({2.5f})},
                {{{1, 1, 6, 7}}}});
  // Block 2 turns 8 channels into 2 and doubles height and width; SpaceToDepth below does the
  // reverse.
  c->push_back({"DepthToSpace", {A::Int("block_size", 2)}, {X({1, 8, 2, 3})}, {{{1, 2, 4, 6}}}});
  c->push_back({"SpaceToDepth",
                {A::Int("block_height", 2), A::Int("block_width", 2)},
                {X({1, 2, 4, 4})},
                {{{1, 8, 2, 2}}}});
  c->push_back({"VzChannelShuffle", {A::Int("group", 2)}, {X({1, 6, 2, 2})}, {{{1, 6, 2, 2}}}});
  // No operands: the data is the value attribute, so the graph's only input is the probe's.
  c->push_back({"Constant",
                {A::TensorValue("value", ib::Tensor::Floats("", {2, 3}, {0, 1, 2, 3, 4, 5}))},
                {},
                {{{2, 3}}}});
  // The shape comes from the run through a two-element INT64 graph input; the output is declared
  // 2x3.
  c->push_back({"ConstantOfShape", {}, {X({2}, kI64)}, {{{2, 3}}}});
  c->push_back({"EyeLike", {A::Int("k", 1), A::Int("dtype", 10)}, {X({3, 4}, kI32)}, {{{3, 4}}}});
  // Only the third operand comes from the run; the output is declared with four elements.
  c->push_back({"Range", {}, {Fv({1}, {}), Fv({7}), X({1})}, {{{4}}}});
  c->push_back({"Expand", {}, {X({3, 1}), I64({2, 3, 4})}, {{{2, 3, 4}}}});
  c->push_back({"Tile", {}, {X({2, 3}), I64({2, 3})}, {{{4, 9}}}});
  c->push_back({"Gather", {A::Int("axis", 1)}, {X({2, 3, 4}), I32({2, 0})}, {{{2, 2, 4}}}});
  c->push_back(
      {"GatherElements", {A::Int("axis", 1)}, {X({2, 3}), I64({2, 0, -1, 1}, {2, 2})}, {{{2, 2}}}});
  c->push_back({"GatherND", {}, {X({2, 2}, kI32), I64({1, 0}, {2, 1})}, {{{2, 2}, kI32}}});
  c->push_back({"ScatterElements",
                {A::Int("axis", 0)},
                {X({3, 3}), I32({1, 0, 2, 0, 2, 1}, {2, 3}), F({2, 3}, 1)},
                {{{3, 3}}}});
  // Four one-element indices into the eight-element input, each with one update value.
  c->push_back({"ScatterND", {}, {X({8}), I32({4, 3, 1, 7}, {4, 1}), F({4}, 1)}, {{{8}}}});
  c->push_back({"ReverseSequence", {}, {X({4, 2, 3}), I64({3, 1})}, {{{4, 2, 3}}}});
  c->push_back({"OneHot", {A::Int("axis", -1)}, {X({4}, kI64), I64({3}), Fv({0, 1})}, {{{4, 3}}}});
  // Rank 4 by the six elements of 1x1x2x3, the most nonzero positions the input can have.
  c->push_back({"NonZero", {}, {X({1, 1, 2, 3})}, {{{4, 6}, kI64}}});
  // A graph gives RandomUniform the one operand every operator has; it is not read.
  c->push_back(
      {"RandomUniform", {A::Ints("shape", {6}), A::Float("seed", 3.0f)}, {X({1})}, {{{6}}}});
  c->push_back({"RandomUniformLike", {A::Float("seed", 3.0f)}, {X({2, 3})}, {{{2, 3}}}});
  // k = 3 from each row of seven: values and INT64 indices, both 3x3.
  c->push_back({"TopK", {}, {X({3, 7}), I64({3})}, {{{3, 3}}, {{3, 3}, kI64}}});
  c->push_back({"CumSum", {A::Int("reverse", 1)}, {X({2, 3, 4}), I32({1})}, {{{2, 3, 4}}}});
  // Each drops its axis: axis 1 of 2x3x4 leaves 2x4, axis 2 leaves 2x3.
  c->push_back({"ArgMax", {A::Int("axis", 1)}, {X({2, 3, 4})}, {{{2, 4}, kI64}}});
  c->push_back({"ArgMin", {A::Int("axis", 2)}, {X({2, 3, 4})}, {{{2, 3}, kI64}}});
  c->push_back(
      {"Quantize", {A::Int("num_args", 3)}, {X(s), Fv({1, 2, 3, 4, 0.5f}), Fv({1})}, {{s, kI8}}});
  c->push_back({"Dequantize", {}, {X({1, 8, 2, 2}, kI8), Fv({0.5f})}, {{{1, 8, 2, 2}}}});
  // One scale and one zero point per element of axis 1, whose size is 3.
  c->push_back({"QuantizeLinear",
                {A::Int("num_inputs", 3), A::Int("axis", 1)},
                {X({2, 3, 4}), Pos({3}), I8({1, -2, 3})},
                {{{2, 3, 4}, kI8}}});
  c->push_back({"DequantizeLinear",
                {A::Int("num_inputs", 3), A::Int("axis", 1)},
                {X({2, 3, 4}, kI8), Pos({3}), I8({1, -2, 3})},
                {{{2, 3, 4}}}});
}

void AddNormalisations(std::vector<Case>* c) {
  const Dims s{2, 3, 4, 5};
  c->push_back({"Softmax", {A::Int("axis", 1)}, {X({3, 5, 7})}, {{{3, 5, 7}}}});
  c->push_back({"LogSoftmax", {A::Int("axis", -1)}, {X({4, 10})}, {{{4, 10}}}});
  c->push_back({"VzSoftmax", {A::Int("axis", 1)}, {X({2, 21, 3, 5})}, {{{2, 21, 3, 5}}}});
  // The second and fifth operands use Pos and stay in [0.5, 2]; the third and fourth may be
  // negative.
  c->push_back({"BatchNormalization", {}, {X(s), Pos({3}), F({3}, 1), F({3}, 2), Pos({3})}, {{s}}});
  c->push_back({"InstanceNormalization", {}, {X(s), Pos({3}), F({3}, 1)}, {{s}}});
  c->push_back({"LayerNormalization",
                {A::Int("axis", -1)},
                {X({2, 3, 4}), Pos({4}), F({4}, 1)},
                {{{2, 3, 4}}}});
  c->push_back({"LpNormalization", {A::Ints("axis", {1})}, {X({2, 3, 4})}, {{{2, 3, 4}}}});
  c->push_back(
      {"LRN",
       {A::Int("size", 3), A::Float("alpha", 1e-4f), A::Float("beta", 0.75f), A::Float("bias", 1)},
       {X(s)},
       {{s}}});
  c->push_back({"MVN", {A::Int("across_channels", 1)}, {X(s)}, {{s}}});
  c->push_back({"Normalize",
                {A::Int("across_spatial", 0), A::Int("channel_shared", 0), A::Float("eps", 1e-10f)},
                {X(s), Pos({3})},
                {{s}}});
  // Axis 1 is reduced away, leaving 2x4 from 2x3x4.
  for (const char* t : {"ReduceL1", "ReduceL2", "ReduceLogSumExp"}) {
    c->push_back({t, {A::Ints("axes", {1})}, {X({2, 3, 4})}, {{{2, 4}}}});
  }
  c->push_back({"Reduction",
                {A::Int("reduction_type", 1), A::Ints("axes", {0, 2})},
                {X({2, 3, 4})},
                {{{3}}}});
}

void AddPooling(std::vector<Case>* c) {
  const std::vector<A> pool = {A::Ints("kernel_shape", {3, 3}), A::Ints("strides", {2, 2}),
                               A::Ints("pads", {1, 1, 1, 1})};
  std::vector<A> indices = pool;
  indices.push_back(A::Int("indices", 1));
  // Kernel 3, stride 2, padding 1 on 20 x 20: (20 + 2 - 3) / 2 + 1 = 10 with integer division.
  c->push_back({"MaxPool", pool, {X({1, 3, 20, 20})}, {{{1, 3, 10, 10}}}});
  // With the indices attribute the same pool declares a second, INT64 output.
  c->push_back(
      {"MaxPool", indices, {X({1, 3, 20, 20})}, {{{1, 3, 10, 10}}, {{1, 3, 10, 10}, kI64}}});
  c->push_back({"AveragePool", pool, {X({1, 3, 20, 20})}, {{{1, 3, 10, 10}}}});
  c->push_back(
      {"LpPool",
       {A::Ints("kernel_shape", {2, 2}), A::Ints("strides", {1, 1}), A::Ints("pads", {0, 0, 0, 0})},
       {X({1, 2, 4, 4})},
       {{{1, 2, 3, 3}}}});
  for (const char* t : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"}) {
    c->push_back({t, {}, {X({2, 3, 4, 5})}, {{{2, 3, 1, 1}}}});
  }
  // Indices 5, 7, 13 and 15 of the flattened 4 x 4 output are (1, 1), (1, 3), (3, 1) and (3, 3),
  // one in each 2 x 2 window.
  c->push_back({"MaxUnpool",
                {A::Ints("kernel_shape", {2, 2}), A::Ints("strides", {2, 2})},
                {X({1, 1, 2, 2}), I64({5, 7, 13, 15}, {1, 1, 2, 2})},
                {{{1, 1, 4, 4}}}});
  // Scales 1, 1, 2, 2 double height and width for each mode.
  for (int mode : {1, 2, 3}) {
    c->push_back({"Upsample",
                  {A::Int("num_inputs", 2), A::Int("mode", mode)},
                  {X({1, 2, 3, 3}), Fv({1, 1, 2, 2})},
                  {{{1, 2, 6, 6}}}});
  }
  // The two Empty operands fill the second and third positions so the sizes constant stands
  // fourth.
  c->push_back({"VzResize",
                {A::String("coordinate_transformation_mode", "align_corners")},
                {X({1, 2, 4, 4}), Empty(), Empty(), I64({1, 2, 7, 6})},
                {{{1, 2, 7, 6}}}});
  std::vector<float> grid(2 * 2 * 3 * 2);
  // 24 values from -1.0 up to 2.91 at i = 23; from i = 12 on they exceed 1, so half the grid lies
  // outside [-1, 1]. Fv gives it the shape {24}.
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = -1.0f + 0.17f * static_cast<float>(i);
  c->push_back(
      {"GridSample", {A::Ints("sizes", {2, 3})}, {X({2, 2, 4, 4}), Fv(grid)}, {{{2, 2, 2, 3}}}});
}

void AddMatrixOps(std::vector<Case>* c) {
  // Kernel 3 with padding 1 and stride 1 keeps 12 x 12; the 6 output channels match the weight's
  // first dimension and the bias length.
  c->push_back({"Conv",
                ConvAttrs(1, 1, 1),
                {X({1, 8, 12, 12}), F({6, 8, 3, 3}), F({6})},
                {{{1, 6, 12, 12}}}});
  c->push_back({"Conv", ConvAttrs(0, 1, 0), {X({2, 8, 5, 5}), F({4, 8, 1, 1})}, {{{2, 4, 5, 5}}}});
  // (6 - 1) x 2 - 2 + 4 = 12 for kernel 4, stride 2 and padding 1 per side; the weight's second
  // dimension gives 3 output channels.
  c->push_back({"Deconvolution",
                ConvAttrs(1, 2, 1),
                {X({1, 4, 6, 6}), F({4, 3, 4, 4}), F({3})},
                {{{1, 3, 12, 12}}}});
  c->push_back(
      {"Gemm", {A::Int("num_inputs", 3)}, {X({1, 64}), F({64, 40}), F({40})}, {{{1, 40}}}});
  // With transB the 17x33 constant is used transposed: 9x33 times 33x17 gives 9x17.
  c->push_back({"Gemm",
                {A::Int("num_inputs", 3), A::Int("transB", 1)},
                {X({9, 33}), F({17, 33}), F({17})},
                {{{9, 17}}}});
  c->push_back({"MatMul", {}, {X({2, 3, 4}), F({4, 5}, 1)}, {{{2, 3, 5}}}});
  // Batch dimensions 2x1 and 5 broadcast to 2x5, and 3x4 times 4x6 gives 3x6.
  c->push_back({"MatMul", {}, {X({2, 1, 3, 4}), F({5, 4, 6}, 1)}, {{{2, 5, 3, 6}}}});
  // Recurrent layers: X [seq, batch, input], W [1, gates x hidden, input],
  // R [1, gates x hidden, hidden], B [1, 2 x gates x hidden].
  const int64_t seq = 3, batch = 2, in = 4, hidden = 3;
  // gates is 4 for Lstm, 3 for Gru and 1 for RNN; with hidden 3, Lstm gets W 1x12x4, R 1x12x3 and
  // B 1x24.
  const auto weights = [&](int64_t gates) {
    return std::vector<Operand>{X({seq, batch, in}), F({1, gates * hidden, in}, 1),
                                F({1, gates * hidden, hidden}, 2), F({1, 2 * gates * hidden}, 3)};
  };
  const Out y{{seq, batch, hidden}}, h{{1, batch, hidden}};
  c->push_back(
      {"Lstm", {A::Int("input_num_args", 4), A::Int("output_num_args", 3)}, weights(4), {y, h, h}});
  for (int lbr : {0, 1}) {
    c->push_back({"Gru",
                  {A::Int("input_num_args", 4), A::Int("linear_before_reset", lbr)},
                  weights(3),
                  {y, h}});
  }
  std::vector<Operand> rnn = weights(1);
  // Dropping the bias leaves three operands, matching input_num_args 3.
  rnn.pop_back();
  c->push_back({"RNN", {A::Int("input_num_args", 3), A::Int("output_num_args", 1)}, rnn, {y}});
}

void AddDetection(std::vector<Case>* c) {
  c->push_back(
      {"BboxDecode",
       {A::Floats("stds", {0.5f, 1.5f, 1.25f, 0.75f}), A::Int("classes", 2),
        A::Int("feat_stride", 16), A::Float("min_size", 16), A::Floats("means", {1, -2, 0.5f, 3}),
        A::Int("num_inputs", 3), A::Floats("scales", {8, 16}), A::Floats("ratios", {0.5f, 1, 2})},
       {X({1, 12, 3, 4}), F({1, 24, 3, 4}, 1), Fv({40, 50, 0.5f}, {1, 3})},
       {{{72, 6}}}});
  c->push_back({"BBoxtoRoi", {}, {X({2, 3, 6})}, {{{6, 5}}}});
  const std::vector<float> rows = {0.9f, 1, 0,  0,  10, 10, 0.8f,  1, 1, 1, 11, 11,
                                   0.7f, 2, 20, 20, 30, 30, 0.05f, 1, 0, 0, 5,  5};
  c->push_back(
      {"NMS",
       {A::Int("pre_nms_topn", 4), A::Int("post_nms_topn", 3), A::Float("nms_thresh", 0.5f)},
       {X({1, 4, 6})},
       {{{1, 3, 6}}}});
  c->push_back(
      {"RoiDecode",
       {A::Floats("stds", {0.5f, 1.5f, 1.25f, 0.75f}), A::Floats("means", {1, -2, 0.5f, 3}),
        A::Int("batch_size", 2), A::Int("num_inputs", 4)},
       {X({2, 3}), F({2, 12}), Fv({0, 2, 3, 30, 40, 1, 5, 6, 50, 25}),
        Fv({35, 45, 2, 100, 100, 0.5f}, {2, 3})},
       {{{4, 6}}}});
  // Two rows of five values, shared by both pooling cases; each case's output has 2 as its first
  // dimension.
  const Operand roi5 = Fv({0, 0, 0, 2, 2, 0, 1, 0, 3, 2}, {2, 5});
  c->push_back({"RoiPooling",
                {A::Int("pooled_h", 2), A::Int("pooled_w", 2), A::Float("spatial_scale", 1)},
                {X({1, 2, 4, 4}), roi5},
                {{{2, 2, 2, 2}}}});
  // 18 input channels are output_dim 2 x group_size 3 x 3.
  c->push_back({"PsroiPooling",
                {A::Int("group_size", 3), A::Int("output_dim", 2), A::Float("spatial_scale", 1)},
                {X({1, 18, 3, 3}), roi5},
                {{{2, 2, 3, 3}}}});
  // Two boxes of four values, with both INT64 batch indices 0.
  c->push_back(
      {"RoiAlign",
       {A::Int("output_height", 2), A::Int("output_width", 2), A::Int("sampling_ratio", 2)},
       {X({1, 2, 4, 4}), Fv({0, 0, 3, 2, 1, 1, 2.5f, 3}, {2, 4}), I64({0, 0})},
       {{{2, 2, 2, 2}}}});
  // The wrapper of a registered operator.
  c->push_back({"Custom", {A::String("custom_op_name", "Relu_VR_API")}, {X({2, 3})}, {{{2, 3}}}});
}

int32_t InputTypeOf(int32_t elem) {
  // uint8 and bool share the U8 type; any other element type, float included, maps to F32.
  switch (elem) {
    case ib::elem::kInt64:
      return ib::input_type::kS64;
    case ib::elem::kInt32:
      return ib::input_type::kS32;
    case ib::elem::kInt8:
      return ib::input_type::kS8;
    case ib::elem::kUint8:
    case ib::elem::kBool:
      return ib::input_type::kU8;
    default:
      return ib::input_type::kF32;
  }
}

// The accelerator model next to the CPU node: one INT8 feature in, one out.
const fx::qb::Bytes& Probe() {
  // Static, so it is built once and every graph embeds the same bytes; its 1x1x1x16 INT8 input and
  // output carry the names GraphOf wires the probe node to.
  static const fx::qb::Bytes qxm = fx::QxmFile(
      {fx::OpuModel("opu_probe", {fx::Feat("opu_probe_in", {1, 1, 1, 16}, {1, 1, 1, 16})},
                    {fx::Feat("opu_probe_out", {1, 1, 1, 16}, {1, 1, 1, 16})})});
  return qxm;
}

ib::Graph GraphOf(const Case& c, const std::string& name) {
  ib::Graph g;
  g.name = name;
  ib::Node probe;
  probe.name = "opu_probe";
  probe.op_type = "OPU";
  probe.input = {"opu_probe_in"};
  probe.output = {"opu_probe_out"};
  ib::Node node;
  node.name = "n_" + c.type;
  node.op_type = c.type;
  node.attribute = c.attrs;
  // Operands are named by position, x for graph inputs and c for constants: Clip's three operands
  // become x0, c1 and c2.
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    const Operand& o = c.inputs[i];
    const std::string operand = (o.graph_input ? "x" : "c") + std::to_string(i);
    node.input.push_back(operand);
    // input, input_type and input_layout grow together so they stay index-aligned; each CPU input
    // is declared NHWC.
    if (o.graph_input) {
      g.input.push_back({operand, o.tensor.shape_type, {}});
      g.input_type.push_back(InputTypeOf(o.tensor.shape_type->elem_type));
      g.input_layout.push_back(ib::layout::kNhwc);
    } else {
      ib::Tensor t = o.tensor;
      t.name = operand;
      g.initializer.push_back(std::move(t));
    }
  }
  for (size_t i = 0; i < c.outputs.size(); ++i) {
    const std::string output = "y" + std::to_string(i);
    node.output.push_back(output);
    g.output.push_back(ib::ValueInfo::Of(output, c.outputs[i].elem, c.outputs[i].dims));
  }
  // The probe node runs first, and its input is appended after the CPU node's, so it is always the
  // last graph input.
  g.node = {probe, node};
  g.input.push_back(ib::ValueInfo::Of("opu_probe_in", ib::elem::kInt8, {1, 1, 1, 16}));
  g.input_type.push_back(ib::input_type::kS8);
  g.input_layout.push_back(ib::layout::kNhwc);
  g.output.push_back(ib::ValueInfo::Of("opu_probe_out", ib::elem::kInt8, {1, 1, 1, 16}));
  g.value_info.push_back(ib::ValueInfo::Of("opu_probe_out", ib::elem::kInt8, {1, 1, 1, 16}));
  g.initializer.push_back(ib::Tensor::PackedQxm(fx::AsString(Probe())));
  return g;
}

std::vector<Case> Cases() {
  // Cases keep this order; main numbers the files by position, so inserting a case renames every
  // later file.
  std::vector<Case> cases;
  AddElementwise(&cases);
  AddTensorOps(&cases);
  AddNormalisations(&cases);
  AddPooling(&cases);
  AddMatrixOps(&cases);
  AddDetection(&cases);
  return cases;
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after the write, so a failed open and a short write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fuzz_seeds_ir <corpus directory> [directory of files to copy...]\n";
    return 2;
  }
  try {
    const fs::path corpus = argv[1];
    fs::create_directories(corpus);
    const std::vector<Case> cases = Cases();
    std::set<std::string> covered;
    std::vector<std::string> graphs;
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      covered.insert(c.type);
      // The index keeps names unique where one type has several cases, such as the two Conv cases.
      const std::string name = c.type + "_" + std::to_string(i);
      Write(corpus / (name + ".ir"), fx::SingleIr(GraphOf(c, name)));
    }
    // Two graphs in one packed file.
    fx::ib::Model packed;
    // cases[0] and cases[1] are Relu and Sigmoid, the first two AddElementwise adds.
    packed.graphs = {GraphOf(cases[0], "packed_0"), GraphOf(cases[1], "packed_1")};
    packed.metadata_props_info = {{fx::GoodMetadata(), {}}, {fx::GoodMetadata(), {}}};
    Write(corpus / "packed.ir", ib::Encode(packed));
    // Only regular files directly inside each extra directory are copied, not subdirectories; a
    // copied file with a generated seed's name replaces that seed.
    for (int a = 2; a < argc; ++a) {
      for (const auto& entry : fs::directory_iterator(argv[a])) {
        if (entry.is_regular_file())
          fs::copy_file(entry.path(), corpus / entry.path().filename(),
                        fs::copy_options::overwrite_existing);
      }
    }
    // Every file has already been written when a registered type with no case sets the exit status
    // to 1.
    int missing = 0;
    for (const std::string& type : vanto::dnn::LayerFactory::GetInstance().RegisteredNames()) {
      if (covered.count(type) == 0) {
        std::cerr << "fuzz_seeds_ir: the registered operator type " << type << " has no seed\n";
        ++missing;
      }
    }
    return missing == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "fuzz_seeds_ir: " << e.what() << "\n";
    return 1;
  }
}
