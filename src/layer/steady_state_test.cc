// Every registered operator type keeps its scratch in the instance (or on the
// stack): a second Forward on the shapes of the first allocates nothing and
// gives the same result, and scratch kept from one call never shows in the
// next on other shapes. Allocations are counted through the AddressSanitizer
// allocator's hooks, which see malloc and every form of new alike (NDArray
// storage is malloc'd); that test is skipped in builds without it. The table
// must name every registered type, so that a new type comes with its case.
// No type is excused: NonZero, whose count of results depends on the data,
// writes them into the output the plan sized for it.
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "layer/constant_inputs.h"
#include "layer/layer_registry.h"
#include "layer/recurrent_test_models.h"
#include "model/node_attribute.h"
#include "op_bench/op_bench.h"

#if defined(__SANITIZE_ADDRESS__)
// The AddressSanitizer runtime's hook installer, declared only in sanitizer builds to match the
// guard around its single use.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// Atomics, because the malloc hook runs on whichever thread allocates. g_counting limits counting
// to the measured Forward, and g_allocations holds the count.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

// One operator call: the registered type, its attributes, its input tensors, and outputs
// preallocated with the shapes and types a plan would give them.
struct Case {
  std::string type;
  AttributeMap attrs;
  std::vector<NDArray> inputs;
  std::vector<NDArray> outputs;
  uint64_t constant_inputs = 0;  // marked constant: weights packed by the first Forward
};

// Registered by this test binary itself, not operators.
const std::set<std::string> kTestRegistrations = {"MacroMock"};

// Values away from 0 with both signs, so that every map and division has
// work to do.
NDArray F(const TShape& s, int seed = 0) {
  std::vector<float> v(s.ProdSize());
  for (size_t i = 0; i < v.size(); ++i) {
    // Each value is 0.37·k + 0.125 with k = (7i + 3·seed) mod 19 − 9 in [−9, 9], so values run
    // from −3.205 to 3.455 and none is zero. For i = 0 and seed 0 the value is −3.205. A different
    // seed shifts the pattern, so two inputs of one case differ.
    v[i] = 0.37f * static_cast<float>(static_cast<int>((i * 7 + seed * 3) % 19) - 9) + 0.125f;
  }
  return MakeTensor<float>(s, v);
}
// Values in [0.5, 2]: positive statistics, norms and scales.
NDArray Positive(const TShape& s) {
  std::vector<float> v(s.ProdSize());
  // i mod 7 runs 0..6, giving 0.5, 0.75 … 2.0 in a cycle.
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.5f + 0.25f * static_cast<float>(i % 7);
  return MakeTensor<float>(s, v);
}
// RunCase overwrites these bytes before every run, so the initial contents never reach a
// comparison.
NDArray Out(const TShape& s, TypeFlag dtype = kFloat32) { return MakeFilled(s, dtype); }
// A rank-1 int64 tensor whose length is the number of values given.
NDArray I64(std::vector<int64_t> v) {
  return MakeTensor<int64_t>({static_cast<uint32_t>(v.size())}, v);
}
NDArray I32(std::vector<int32_t> v) {
  return MakeTensor<int32_t>({static_cast<uint32_t>(v.size())}, v);
}
NDArray Vec(std::vector<float> v) {
  return MakeTensor<float>({static_cast<uint32_t>(v.size())}, v);
}

// Square pad and stride, dilation 1 and one group; the cases pair bias 1 with a third input and
// bias 0 with two.
AttributeMap ConvAttrs(int pad, int stride, int bias) {
  return Attrs()
      .Ints("pad", {pad, pad})
      .Ints("stride", {stride, stride})
      .Ints("dilate", {1, 1})
      .Int("num_group", 1)
      .Int("bias_term", bias);
}

// A 3×3 kernel with stride 2 and padding 1 halves 20 to 10: (20 + 1 + 1 − 3) / 2 + 1 = 10. With
// indices 1 the MaxPool case supplies a second, int64 output.
AttributeMap PoolAttrs(int indices) {
  return Attrs()
      .Ints("kernel_shape", {3, 3})
      .Ints("strides", {2, 2})
      .Ints("pads", {1, 1, 1, 1})
      .Int("indices", indices);
}

void AddElementwise(std::vector<Case>* cases) {
  // Every case here uses s, 120 elements, unless it gives its own shape.
  const TShape s{2, 3, 4, 5};
  for (const char* t : {"Relu",        "Sigmoid",         "Tanh",      "Exp",     "Log", "Abs",
                        "Ceil",        "Floor",           "Sign",      "Neg",     "Erf", "Softplus",
                        "Softsign",    "HardSwish",       "Identity",  "Dropout", "Elu", "Selu",
                        "HardSigmoid", "ThresholdedRelu", "ScaledTanh"}) {
    // Operators with default attributes: one input and one output of the same shape.
    cases->push_back({t, Attrs(), {F(s)}, {Out(s)}});
  }
  cases->push_back({"LeakyRelu", Attrs().Float("alpha", 0.2f), {F(s)}, {Out(s)}});
  cases->push_back({"ReluX", Attrs().Int("clip_value", 2), {F(s)}, {Out(s)}});
  // The CRelu output has twice the input's 3 channels.
  cases->push_back({"CRelu", Attrs().Float("bias_filler", 0.5f), {F(s)}, {Out({2, 6, 4, 5})}});
  // num_args 3 passes the bounds −1 and 2 as rank-1 tensor inputs.
  cases->push_back({"Clip", Attrs().Int("num_args", 3), {F(s), Vec({-1}), Vec({2})}, {Out(s)}});
  // The {3,1,1} input lines up with the 3 channels of s.
  cases->push_back({"PRelu", Attrs(), {F(s), F({3, 1, 1}, 1)}, {Out(s)}});
  cases->push_back({"Power", Attrs(), {Positive(s), F(s, 1)}, {Out(s)}});
  cases->push_back({"Axpy", Attrs(), {F({2, 3}), F(s, 1), F(s, 2)}, {Out(s)}});
  // The third input has 120 = 2·3·4·5 elements in a single dimension.
  cases->push_back({"Eltwise",
                    Attrs().Int("eltwise_type", 2).Int("num_args", 3),
                    {F(s), F(s, 1), F({120}, 2)},
                    {Out(s)}});
  // These types run on Positive inputs; the {3,1,1} operand broadcasts over the trailing
  // dimensions of s.
  for (int type : {0, 1, 3, 5}) {
    cases->push_back({"ElementWiseBinaryBroadcast",
                      Attrs().Int("eltwise_type", type),
                      {Positive(s), Positive({3, 1, 1})},
                      {Out(s)}});
  }
  // Type 8 writes a kBool output from float inputs, the second broadcast from {1,5}.
  cases->push_back({"ElementWiseBinaryBroadcast",
                    Attrs().Int("eltwise_type", 8),
                    {F(s), F({1, 5}, 1)},
                    {Out(s, kBool)}});
  for (const char* t : {"Equal", "Greater", "LessOrEqual", "Less"}) {
    // The {2,3,4,1} operand broadcasts along the last dimension to {2,3,4,5}.
    cases->push_back({t, Attrs(), {F({2, 3, 4, 1}), F(s, 1)}, {Out(s, kBool)}});
  }
  for (const char* t : {"And", "Or"}) {
    std::vector<uint8_t> a(24), b(120);
    // a holds the 24 elements of {2,3,4,1}, true at every third index; b alternates over all 120.
    for (size_t i = 0; i < a.size(); ++i) a[i] = i % 3 == 0;
    for (size_t i = 0; i < b.size(); ++i) b[i] = i % 2;
    cases->push_back({t, Attrs(), {MakeBool({2, 3, 4, 1}, a), MakeBool(s, b)}, {Out(s, kBool)}});
  }
  // The condition's 6 values in {2,3,1,1} broadcast against both float inputs.
  cases->push_back(
      {"Where", Attrs(), {MakeBool({2, 3, 1, 1}, {1, 0, 0, 1, 1, 0}), F(s), F(s, 1)}, {Out(s)}});
  cases->push_back({"Cast", Attrs(), {F({2, 3})}, {Out({2, 3}, kInt32)}});
}

void AddTensorOps(std::vector<Case>* cases) {
  const TShape s{2, 3, 4, 5};
  // 6 × 20 = 120, the element count of s.
  cases->push_back({"Reshape", Attrs(), {F(s), I64({6, 20})}, {Out({6, 20})}});
  cases->push_back({"Flatten", Attrs(), {F(s)}, {Out({2, 60})}});
  cases->push_back({"Squeeze", Attrs(), {F({1, 6})}, {Out({6})}});
  cases->push_back({"Unsqueeze", Attrs(), {F({6})}, {Out({1, 6})}});
  cases->push_back({"Shape", Attrs(), {F(s)}, {Out({4}, kInt64)}});
  // Dimension −3 on a rank-4 input is axis 1, so 3 + 3 channels give 6.
  cases->push_back({"Concat",
                    Attrs().Int("num_args", 2).Int("dimension", -3),
                    {F(s), F(s, 1)},
                    {Out({2, 6, 4, 5})}});
  // Three equal parts of extent 1 along axis 1, run through the registry like every other case.
  cases->push_back({"Split",
                    Attrs().Int("axis", 1).Int("num_outputs", 3),
                    {F(s)},
                    {Out({2, 1, 4, 5}), Out({2, 1, 4, 5}), Out({2, 1, 4, 5})}});
  // perm takes input dimensions in the order 2, 0, 3, 1: {4,2,5,3}.
  cases->push_back({"Transpose", Attrs().Ints("perm", {2, 0, 3, 1}), {F(s)}, {Out({4, 2, 5, 3})}});
  cases->push_back({"Transpose", Attrs().Ints("perm", {0, 2, 3, 1}), {F(s)}, {Out({2, 4, 5, 3})}});
  cases->push_back({"Slice",
                    Attrs().Int("num_args", 5),
                    {F(s), I32({-1, 1}), I32({-5, 4}), I32({3, 2}), I32({-2, 2})},
                    {Out({2, 3, 2, 2})}});
  cases->push_back({"Slice",
                    Attrs().Int("num_args", 3),
                    {F(s), I32({0, 1, 1, 0}), I32({2, 3, 3, 5})},
                    {Out({2, 2, 2, 5})}});
  // The second input has the output's shape; offsets start one position into the 5×5 plane.
  cases->push_back({"Crop",
                    Attrs().Int("axis", 2).Ints("offsets", {1, 1}),
                    {F({1, 3, 5, 5}), Out({1, 3, 3, 3})},
                    {Out({1, 3, 3, 3})}});
  // Height 3 + 1 + 1 = 5 and width 3 + 2 + 1 = 6.
  cases->push_back(
      {"Pad",
       Attrs().Int("num_inputs", 1).Int("top", 1).Int("bottom", 1).Int("left", 2).Int("right", 1),
       {F({1, 2, 3, 3})},
       {Out({1, 2, 5, 6})}});
  // The three-input form takes the pads and a scalar value as tensors; the plane grows from 4×4 to
  // 6×7.
  cases->push_back({"Pad",
                    Attrs().Int("num_inputs", 3),
                    {F({1, 1, 4, 4}), I64({0, 0, 1, 2, 0, 0, 1, 1}), Vec({2.5f})},
                    {Out({1, 1, 6, 7})}});
  // 8 channels with block 2 give 2 channels of 4×6.
  cases->push_back(
      {"DepthToSpace", Attrs().Int("block_size", 2), {F({1, 8, 2, 3})}, {Out({1, 2, 4, 6})}});
  // 2 channels of 4×4 become 8 channels of 2×2.
  cases->push_back({"SpaceToDepth",
                    Attrs().Int("block_height", 2).Int("block_width", 2),
                    {F({1, 2, 4, 4})},
                    {Out({1, 8, 2, 2})}});
  cases->push_back(
      {"VzChannelShuffle", Attrs().Int("group", 2), {F({1, 6, 2, 2})}, {Out({1, 6, 2, 2})}});
  // No inputs: the 2×3 value fills an output of 6 elements.
  cases->push_back({"Constant", Attrs().Tensor("value", MakeIota<float>({2, 3})), {}, {Out({6})}});
  cases->push_back({"ConstantOfShape", Attrs(), {I64({2, 3})}, {Out({2, 3})}});
  cases->push_back({"EyeLike",
                    Attrs().Int("k", 1).Int("dtype", kFloat32),
                    {Out({3, 4}, kInt32)},
                    {Out({3, 4})}});
  // Start 1, limit 7 and delta 1.5 give ⌈(7 − 1) / 1.5⌉ = 4 elements.
  cases->push_back(
      {"Range",
       Attrs(),
       {MakeTensor<float>({}, {1}), MakeTensor<float>({}, {7}), MakeTensor<float>({}, {1.5f})},
       {Out({4})}});
  // {3,1} broadcasts to {2,3,4}.
  cases->push_back({"Expand", Attrs(), {F({3, 1}), I64({2, 3, 4})}, {Out({2, 3, 4})}});
  // Repeats 2 and 3 turn {2,3} into {4,9}.
  cases->push_back({"Tile", Attrs(), {F({2, 3}), I64({2, 3})}, {Out({4, 9})}});
  // Two indices along axis 1 shrink it from 3 to 2.
  cases->push_back(
      {"Gather", Attrs().Int("axis", 1), {F({2, 3, 4}), I32({2, 0})}, {Out({2, 2, 4})}});
  cases->push_back({"GatherElements",
                    Attrs().Int("axis", 1),
                    {F({2, 3}), MakeTensor<int64_t>({2, 2}, {2, 0, -1, 1})},
                    {Out({2, 2})}});
  cases->push_back({"GatherND",
                    Attrs(),
                    {MakeIota<int32_t>({2, 2}), MakeTensor<int64_t>({2, 1}, {1, 0})},
                    {Out({2, 2}, kInt32)}});
  cases->push_back({"ScatterElements",
                    Attrs().Int("axis", 0),
                    {F({3, 3}), MakeTensor<int32_t>({2, 3}, {1, 0, 2, 0, 2, 1}), F({2, 3}, 1)},
                    {Out({3, 3})}});
  cases->push_back({"ScatterND",
                    Attrs(),
                    {F({8}), MakeTensor<int32_t>({4, 1}, {4, 3, 1, 7}), F({4}, 1)},
                    {Out({8})}});
  cases->push_back({"ReverseSequence", Attrs(), {F({4, 2, 3}), I64({3, 1})}, {Out({4, 2, 3})}});
  // Four indices with depth 3 and the last axis give {4,3}.
  cases->push_back({"OneHot",
                    Attrs().Int("axis", -1),
                    {I64({0, 2, -1, 1}), I64({3}), Vec({0, 1})},
                    {Out({4, 3})}});
  cases->push_back(
      {"OneHot",
       Attrs().Int("axis", 1),
       {MakeTensor<int32_t>({2, 2}, {0, 1, 1, 0}), I64({2}), MakeTensor<int32_t>({2}, {5, 7})},
       {Out({2, 2, 2}, kInt32)}});
  // Three nonzero values in a rank-4 input: 4 rows by 3 columns.
  cases->push_back({"NonZero",
                    Attrs(),
                    {MakeTensor<float>({1, 1, 2, 3}, {0, 1, 0, 2, 0, 3})},
                    {Out({4, 3}, kInt64)}});
  cases->push_back(
      {"RandomUniform", Attrs().Ints("shape", {6}).Float("seed", 3.0f), {}, {Out({6})}});
  cases->push_back({"RandomUniformLike", Attrs().Float("seed", 3.0f), {F({2, 3})}, {Out({2, 3})}});
  // k = 3 of 7 per row: values and int64 indices, each {3,3}.
  cases->push_back({"TopK", Attrs(), {F({3, 7}), I64({3})}, {Out({3, 3}), Out({3, 3}, kInt64)}});
  cases->push_back(
      {"CumSum", Attrs().Int("reverse", 1), {F({2, 3, 4}), I32({1})}, {Out({2, 3, 4})}});
  // Axis 1 of {2,3,4} is removed, giving {2,4}; ArgMin on axis 2 gives {2,3}.
  cases->push_back({"ArgMax", Attrs().Int("axis", 1), {F({2, 3, 4})}, {Out({2, 4}, kInt64)}});
  cases->push_back({"ArgMin", Attrs().Int("axis", 2), {F({2, 3, 4})}, {Out({2, 3}, kInt64)}});
  cases->push_back({"Quantize",
                    Attrs().Int("num_args", 3),
                    {F(s), Vec({1, 2, 3, 4, 0.5f}), Vec({1})},
                    {Out(s, kInt8)}});
  cases->push_back({"Dequantize",
                    Attrs().Int("num_args", 3).Int("dquant_remove_padding_endian", 2),
                    {MakeIota<int16_t>(s), Vec({0.5f, 0.25f}), MakeTensor<int16_t>({1}, {3})},
                    {Out({2, 2, 3, 3})}});
  cases->push_back({"QuantizeLinear",
                    Attrs().Int("num_inputs", 3).Int("axis", 1),
                    {F({2, 3, 4}), Positive({3}), MakeTensor<int8_t>({3}, {1, -2, 3})},
                    {Out({2, 3, 4}, kInt8)}});
  cases->push_back(
      {"DequantizeLinear",
       Attrs().Int("num_inputs", 3).Int("axis", 1),
       {MakeIota<int8_t>({2, 3, 4}), Positive({3}), MakeTensor<int8_t>({3}, {1, -2, 3})},
       {Out({2, 3, 4})}});
}

void AddNormalisations(std::vector<Case>* cases) {
  const TShape s{2, 3, 4, 5};
  // Softmax on axis 1 of {3,5,7} keeps the shape, as do all normalisations here.
  cases->push_back({"Softmax", Attrs().Int("axis", 1), {F({3, 5, 7})}, {Out({3, 5, 7})}});
  // A last axis of 1000 gives a long row.
  cases->push_back({"LogSoftmax", Attrs().Int("axis", -1), {F({4, 1000})}, {Out({4, 1000})}});
  cases->push_back(
      {"VzSoftmax", Attrs().Int("axis", 1), {F({2, 21, 9, 11})}, {Out({2, 21, 9, 11})}});
  cases->push_back({"VzSoftmax", Attrs().Int("axis", -1), {F({6, 37})}, {Out({6, 37})}});
  // The second and fifth parameters use Positive values, and the others use F with distinct seeds.
  cases->push_back({"BatchNormalization",
                    Attrs(),
                    {F(s), Positive({3}), F({3}, 1), F({3}, 2), Positive({3})},
                    {Out(s)}});
  cases->push_back({"InstanceNormalization", Attrs(), {F(s), Positive({3}), F({3}, 1)}, {Out(s)}});
  cases->push_back({"LayerNormalization",
                    Attrs().Int("axis", -1),
                    {F({2, 3, 4}), Positive({4}), F({4}, 1)},
                    {Out({2, 3, 4})}});
  // Parameters of another type, or a bias shorter than a group, are converted.
  cases->push_back(
      {"LayerNormalization",
       Attrs().Int("axis", 1),
       {F({2, 3, 4}), MakeTensor<double>({12}, std::vector<double>(12, 1.5)), F({1}, 1)},
       {Out({2, 3, 4})}});
  cases->push_back(
      {"LpNormalization", Attrs().Ints("axis", {1}), {F({2, 3, 4})}, {Out({2, 3, 4})}});
  // p 1 with the default axis, beside the axis-list case above.
  cases->push_back({"LpNormalization", Attrs().Int("p", 1), {F({2, 3, 4})}, {Out({2, 3, 4})}});
  cases->push_back(
      {"LRN",
       Attrs().Int("size", 3).Float("alpha", 1e-4f).Float("beta", 0.75f).Float("bias", 1),
       {F(s)},
       {Out(s)}});
  cases->push_back({"MVN", Attrs(), {F(s)}, {Out(s)}});
  cases->push_back({"MVN", Attrs().Int("across_channels", 1), {F(s)}, {Out(s)}});
  cases->push_back({"Normalize",
                    Attrs().Int("across_spatial", 0).Int("channel_shared", 0).Float("eps", 1e-10f),
                    {F(s), Positive({3})},
                    {Out(s)}});
  cases->push_back({"Normalize",
                    Attrs().Int("across_spatial", 1).Int("channel_shared", 1).Float("eps", 1e-10f),
                    {F(s), Positive({1})},
                    {Out(s)}});
  for (const char* t : {"ReduceL1", "ReduceL2", "ReduceLogSumExp"}) {
    // Reducing axis 1 of {2,3,4} leaves {2,4}.
    cases->push_back({t, Attrs().Ints("axes", {1}), {F({2, 3, 4})}, {Out({2, 4})}});
  }
  // Axes 0 and 2 are removed from {2,3,4}, leaving {3}.
  cases->push_back({"Reduction",
                    Attrs().Int("reduction_type", 1).Ints("axes", {0, 2}),
                    {F({2, 3, 4})},
                    {Out({3})}});
}

void AddPooling(std::vector<Case>* cases) {
  cases->push_back(
      {"MaxPool", PoolAttrs(0), {MakeIota<float>({1, 3, 20, 20})}, {Out({1, 3, 10, 10})}});
  cases->push_back({"MaxPool",
                    PoolAttrs(1),
                    {MakeIota<float>({1, 3, 20, 20})},
                    {Out({1, 3, 10, 10}), Out({1, 3, 10, 10}, kInt64)}});
  cases->push_back(
      {"AveragePool", PoolAttrs(0), {MakeIota<float>({1, 3, 20, 20})}, {Out({1, 3, 10, 10})}});
  // A 2×2 kernel with stride 1 and no pad: 4 − 2 + 1 = 3.
  cases->push_back(
      {"LpPool",
       Attrs().Ints("kernel_shape", {2, 2}).Ints("strides", {1, 1}).Ints("pads", {0, 0, 0, 0}),
       {F({1, 2, 4, 4})},
       {Out({1, 2, 3, 3})}});
  for (const char* t : {"GlobalAveragePool", "GlobalMaxPool", "GlobalLpPool"}) {
    // Global pooling keeps batch and channels and reduces each plane to 1×1.
    cases->push_back({t, Attrs(), {F({2, 3, 4, 5})}, {Out({2, 3, 1, 1})}});
  }
  // Indices 5, 7, 13 and 15 lie within the 16 positions of the 4×4 output.
  cases->push_back({"MaxUnpool",
                    Attrs().Ints("kernel_shape", {2, 2}).Ints("strides", {2, 2}),
                    {F({1, 1, 2, 2}), MakeTensor<int64_t>({1, 1, 2, 2}, {5, 7, 13, 15})},
                    {Out({1, 1, 4, 4})}});
  for (int mode : {1, 2, 3}) {
    // The scales {1,1,2,2} double height and width in each mode.
    cases->push_back({"Upsample",
                      Attrs().Int("num_inputs", 2).Int("mode", mode),
                      {F({1, 2, 3, 3}), Vec({1, 1, 2, 2})},
                      {Out({1, 2, 6, 6})}});
  }
  // The two empty tensors fill the second and third inputs; the int64 sizes equal the output
  // shape.
  cases->push_back({"VzResize",
                    Attrs().Str("coordinate_transformation_mode", "align_corners"),
                    {F({1, 2, 4, 4}), Out({0}), Out({0}), I64({1, 2, 7, 6})},
                    {Out({1, 2, 7, 6})}});
  std::vector<float> grid(2 * 2 * 3 * 2);
  // 24 = 2·2·3·2 grid values, stepping from −1 by 0.17.
  for (size_t i = 0; i < grid.size(); ++i) grid[i] = -1.0f + 0.17f * static_cast<float>(i);
  cases->push_back({"GridSample",
                    Attrs().Ints("sizes", {2, 3}),
                    {F({2, 2, 4, 4}), Vec(grid)},
                    {Out({2, 2, 2, 3})}});
}

void AddMatrixOps(std::vector<Case>* cases) {
  // Pad 1, stride 1 and a 3×3 kernel keep 12×12; 6 filters give 6 channels.
  cases->push_back(
      {"Conv",
       ConvAttrs(1, 1, 1),
       {MakeIota<float>({1, 8, 12, 12}), MakeIota<float>({6, 8, 3, 3}), MakeIota<float>({6})},
       {Out({1, 6, 12, 12})}});
  // A 1×1 kernel without pad keeps 5×5, and bias 0 goes with two inputs.
  cases->push_back({"Conv",
                    ConvAttrs(0, 1, 0),
                    {MakeIota<float>({2, 8, 5, 5}), MakeIota<float>({4, 8, 1, 1})},
                    {Out({2, 4, 5, 5})}});
  // Stride 2, pad 1 and kernel 4: (6 − 1)·2 − 2·1 + 4 = 12.
  cases->push_back(
      {"Deconvolution",
       ConvAttrs(1, 2, 1),
       {MakeIota<float>({1, 4, 6, 6}), MakeIota<float>({4, 3, 4, 4}), MakeIota<float>({3})},
       {Out({1, 3, 12, 12})}});
  // {1,64}·{64,40} = {1,40}.
  cases->push_back({"Gemm",
                    Attrs().Int("num_inputs", 3),
                    {MakeIota<float>({1, 64}), MakeIota<float>({64, 40}), MakeIota<float>({40})},
                    {Out({1, 40})}});
  // With transB 1: {9,33}·{17,33}ᵀ = {9,17}.
  cases->push_back({"Gemm",
                    Attrs().Int("num_inputs", 3).Int("transB", 1),
                    {MakeIota<float>({9, 33}), MakeIota<float>({17, 33}), MakeIota<float>({17})},
                    {Out({9, 17})}});
  cases->push_back({"MatMul", Attrs(), {F({2, 3, 4}), F({4, 5}, 1)}, {Out({2, 3, 5})}});
  // Batch dimensions {2,1} and {5} broadcast to {2,5}, then 3×4 · 4×6 gives 3×6.
  cases->push_back({"MatMul", Attrs(), {F({2, 1, 3, 4}), F({5, 4, 6}, 1)}, {Out({2, 5, 3, 6})}});
  // Constant weights, packed by the first Forward and reused by the second.
  cases->push_back(
      {"Conv",
       ConvAttrs(1, 1, 1),
       {MakeIota<float>({1, 8, 12, 12}), MakeIota<float>({6, 8, 3, 3}), MakeIota<float>({6})},
       {Out({1, 6, 12, 12})},
       0b110});
  // The same Deconvolution case as above, now with inputs marked constant, so a second Forward
  // reuses what the first packed.
  cases->push_back(
      {"Deconvolution",
       ConvAttrs(1, 2, 1),
       {MakeIota<float>({1, 4, 6, 6}), MakeIota<float>({4, 3, 4, 4}), MakeIota<float>({3})},
       {Out({1, 3, 12, 12})},
       0b110});
  cases->push_back({"Gemm",
                    Attrs().Int("num_inputs", 3).Int("transB", 1),
                    {MakeIota<float>({9, 33}), MakeIota<float>({17, 33}), MakeIota<float>({17})},
                    {Out({9, 17})},
                    0b110});
  // The mask 0b10 sets only bit 1, while the Conv, Deconvolution and Gemm cases set bits 1 and 2.
  cases->push_back(
      {"MatMul", Attrs(), {F({2, 1, 5, 8}), F({3, 8, 6}, 1)}, {Out({2, 3, 5, 6})}, 0b10});
  // Rank 5: the output shape is built in place, without a heap shape.
  cases->push_back(
      {"MatMul", Attrs(), {F({2, 1, 3, 5, 4}), F({2, 1, 4, 6}, 1)}, {Out({2, 2, 3, 5, 6})}});
  using recurrent_test::Data;
  // The output shapes show a sequence of 5, a batch of 3 and a hidden size of 4.
  const Data lstm = recurrent_test::Random(5, 3, 6, 4, 4, 21);
  cases->push_back(
      {"Lstm",
       Attrs().Int("input_num_args", 8).Int("output_num_args", 3),
       {lstm.X(), lstm.W(), lstm.R(), lstm.B(), lstm.SeqLens(), lstm.H0(), lstm.C0(), lstm.P()},
       {Out({5, 3, 4}), Out({1, 3, 4}), Out({1, 3, 4})}});
  const Data gru = recurrent_test::Random(4, 2, 3, 5, 3, 31);
  // Both values of linear_before_reset, as separate cases of one type.
  for (int lbr : {0, 1}) {
    cases->push_back({"Gru",
                      Attrs().Int("input_num_args", 6).Int("linear_before_reset", lbr),
                      {gru.X(), gru.W(), gru.R(), gru.B(), gru.SeqLens(), gru.H0()},
                      {Out({4, 2, 5}), Out({1, 2, 5})}});
  }
  const Data rnn = recurrent_test::Random(4, 3, 5, 6, 1, 41);
  cases->push_back({"RNN",
                    Attrs().Int("input_num_args", 3).Int("output_num_args", 1),
                    {rnn.X(), rnn.W(), rnn.R()},
                    {Out({4, 3, 6})}});
}

void AddDetection(std::vector<Case>* cases) {
  // The 72 rows are 2 scales × 3 ratios × the 3 × 4 positions of the first input.
  cases->push_back(
      {"BboxDecode",
       Attrs()
           .Floats("stds", {0.5f, 1.5f, 1.25f, 0.75f})
           .Int("classes", 2)
           .Int("feat_stride", 16)
           .Float("min_size", 16)
           .Floats("means", {1, -2, 0.5f, 3})
           .Int("num_inputs", 3)
           .Floats("scales", {8, 16})
           .Floats("ratios", {0.5f, 1, 2}),
       {F({1, 12, 3, 4}), F({1, 24, 3, 4}, 1), MakeTensor<float>({1, 3}, {40, 50, 0.5f})},
       {Out({72, 6})}});
  cases->push_back({"BBoxtoRoi", Attrs(), {F({2, 3, 6})}, {Out({6, 5})}});
  // Four rows of six values each, used as one {1,4,6} batch.
  const std::vector<float> rows = {0.9f, 1, 0,  0,  10, 10, 0.8f,  1, 1, 1, 11, 11,
                                   0.7f, 2, 20, 20, 30, 30, 0.05f, 1, 0, 0, 5,  5};
  // post_nms_topn 3 matches the output's three rows.
  cases->push_back(
      {"NMS",
       Attrs().Int("pre_nms_topn", 4).Int("post_nms_topn", 3).Float("nms_thresh", 0.5f),
       {MakeTensor<float>({1, 4, 6}, rows)},
       {Out({1, 3, 6})}});
  cases->push_back({"RoiDecode",
                    Attrs()
                        .Floats("stds", {0.5f, 1.5f, 1.25f, 0.75f})
                        .Floats("means", {1, -2, 0.5f, 3})
                        .Int("batch_size", 2)
                        .Int("num_inputs", 4),
                    {Positive({2, 3}), F({2, 12}), Vec({0, 2, 3, 30, 40, 1, 5, 6, 50, 25}),
                     MakeTensor<float>({2, 3}, {35, 45, 2, 100, 100, 0.5f})},
                    {Out({4, 6})}});
  const NDArray roi5 = MakeTensor<float>({2, 5}, {0, 0, 0, 2, 2, 0, 1, 0, 3, 2});
  // roi5 holds two rows of five values; the output has one pooled 2×2 map for each of the 2 rows
  // and 2 channels.
  cases->push_back({"RoiPooling",
                    Attrs().Int("pooled_h", 2).Int("pooled_w", 2).Float("spatial_scale", 1),
                    {F({1, 2, 4, 4}), roi5},
                    {Out({2, 2, 2, 2})}});
  // 18 input channels = output_dim 2 × group_size 3 × 3.
  cases->push_back({"PsroiPooling",
                    Attrs().Int("group_size", 3).Int("output_dim", 2).Float("spatial_scale", 1),
                    {F({1, 18, 3, 3}), roi5},
                    {Out({2, 2, 3, 3})}});
  cases->push_back(
      {"RoiAlign",
       Attrs().Int("output_height", 2).Int("output_width", 2).Int("sampling_ratio", 2),
       {F({1, 2, 4, 4}), MakeTensor<float>({2, 4}, {0, 0, 3, 2, 1, 1, 2.5f, 3}), I64({0, 0})},
       {Out({2, 2, 2, 2})}});
}

// All case groups in one list; EveryRegisteredTypeHasACase reads its types, so each registered
// type needs an entry here.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  AddElementwise(&cases);
  AddTensorOps(&cases);
  AddNormalisations(&cases);
  AddPooling(&cases);
  AddMatrixOps(&cases);
  AddDetection(&cases);
  // The wrapper of a registered operator: its own calls on top of the
  // wrapped one's.
  cases.push_back(
      {"Custom", Attrs().Str("custom_op_name", "Relu_VR_API"), {F({2, 3})}, {Out({2, 3})}});
  return cases;
}

// Pairs of cases of one type and attributes on different shapes, for the
// operators whose scratch depends on the shapes.
std::vector<std::pair<Case, Case>> ShapeChanges() {
  // Each pair shares type and attributes and differs in shapes, and for ScatterND in the number of
  // updates.
  std::vector<std::pair<Case, Case>> pairs;
  // Both cases are taken by value and moved into the pair.
  auto add = [&pairs](Case a, Case b) { pairs.emplace_back(std::move(a), std::move(b)); };
  add({"Slice",
       Attrs().Int("num_args", 5),
       {F({2, 3, 4, 5}), I32({-1, 1}), I32({-5, 4}), I32({3, 2}), I32({-2, 2})},
       {Out({2, 3, 2, 2})}},
      {"Slice",
       Attrs().Int("num_args", 5),
       {F({3, 2, 7, 6, 2}), I32({0, 2}), I32({3, 6}), I32({0, 2}), I32({2, 1})},
       {Out({2, 2, 4, 6, 2})}});
  add({"Transpose", Attrs().Ints("perm", {2, 0, 1}), {F({2, 3, 4})}, {Out({4, 2, 3})}},
      {"Transpose", Attrs().Ints("perm", {2, 0, 1}), {F({5, 6, 7})}, {Out({7, 5, 6})}});
  add({"Tile", Attrs(), {F({2, 3}), I64({2, 3})}, {Out({4, 9})}},
      {"Tile", Attrs(), {F({3, 1, 2}), I64({1, 4, 2})}, {Out({3, 4, 4})}});
  add({"Expand", Attrs(), {F({3, 1}), I64({2, 3, 4})}, {Out({2, 3, 4})}},
      {"Expand", Attrs(), {F({1, 2, 1, 3}), I64({2, 2, 5, 3})}, {Out({2, 2, 5, 3})}});
  add({"Gather", Attrs().Int("axis", 1), {F({2, 3, 4}), I32({2, 0})}, {Out({2, 2, 4})}},
      {"Gather", Attrs().Int("axis", 1), {F({3, 5, 2}), I32({4, 0, 1, 3, 3})}, {Out({3, 5, 2})}});
  add({"GatherND",
       Attrs(),
       {MakeIota<int32_t>({2, 2}), MakeTensor<int64_t>({2, 1}, {1, 0})},
       {Out({2, 2}, kInt32)}},
      {"GatherND",
       Attrs(),
       {MakeIota<int32_t>({3, 4}), MakeTensor<int64_t>({3, 2}, {2, 3, 0, 1, 1, 0})},
       {Out({3}, kInt32)}});
  // After three updates, none: the data is copied unchanged.
  add({"ScatterND",
       Attrs(),
       {F({8}), MakeTensor<int32_t>({3, 1}, {4, 3, 1}), F({3}, 1)},
       {Out({8})}},
      {"ScatterND", Attrs(), {F({8}), MakeFilled({0, 1}, kInt32), F({0}, 2)}, {Out({8})}});
  add({"OneHot", Attrs(), {I64({0, 2, -1, 1}), I64({3}), Vec({0, 1})}, {Out({4, 3})}},
      {"OneHot", Attrs(), {I64({1, -2}), I64({5}), Vec({-1, 2})}, {Out({2, 5})}});
  add({"TopK", Attrs(), {F({3, 7}), I64({3})}, {Out({3, 3}), Out({3, 3}, kInt64)}},
      {"TopK", Attrs(), {F({2, 9}, 1), I64({5})}, {Out({2, 5}), Out({2, 5}, kInt64)}});
  add({"Reduction",
       Attrs().Int("reduction_type", 1).Ints("axes", {0, 2}),
       {F({2, 3, 4})},
       {Out({3})}},
      {"Reduction",
       Attrs().Int("reduction_type", 1).Ints("axes", {0, 2}),
       {F({4, 5, 6, 2})},
       {Out({5, 2})}});
  add({"ReduceL2", Attrs().Ints("axes", {1, 2}), {F({2, 3, 4})}, {Out({2})}},
      {"ReduceL2", Attrs().Ints("axes", {1, 2}), {F({3, 2, 5, 2})}, {Out({3, 2})}});
  add({"LpNormalization", Attrs().Ints("axis", {1}), {F({2, 3, 4})}, {Out({2, 3, 4})}},
      {"LpNormalization", Attrs().Ints("axis", {1}), {F({3, 5})}, {Out({3, 5})}});
  add({"LRN",
       Attrs().Int("size", 3).Float("alpha", 1e-4f).Float("beta", 0.75f).Float("bias", 1),
       {F({2, 3, 4, 5})},
       {Out({2, 3, 4, 5})}},
      {"LRN",
       Attrs().Int("size", 3).Float("alpha", 1e-4f).Float("beta", 0.75f).Float("bias", 1),
       {F({1, 6, 2, 3}, 1)},
       {Out({1, 6, 2, 3})}});
  add({"Normalize",
       Attrs().Int("across_spatial", 0).Int("channel_shared", 0).Float("eps", 1e-10f),
       {F({2, 3, 4, 5}), Positive({3})},
       {Out({2, 3, 4, 5})}},
      {"Normalize",
       Attrs().Int("across_spatial", 0).Int("channel_shared", 0).Float("eps", 1e-10f),
       {F({1, 5, 2, 2}), Positive({5})},
       {Out({1, 5, 2, 2})}});
  add({"LayerNormalization",
       Attrs().Int("axis", 1),
       {F({2, 3, 4}), MakeTensor<double>({12}, std::vector<double>(12, 1.5)), F({1}, 1)},
       {Out({2, 3, 4})}},
      {"LayerNormalization",
       Attrs().Int("axis", 1),
       {F({3, 2}), MakeTensor<double>({2}, {0.5, 2}), F({2}, 1)},
       {Out({3, 2})}});
  for (int mode : {1, 2, 3}) {
    add({"Upsample",
         Attrs().Int("num_inputs", 2).Int("mode", mode),
         {F({1, 2, 3, 3}), Vec({1, 1, 2, 2})},
         {Out({1, 2, 6, 6})}},
        {"Upsample",
         Attrs().Int("num_inputs", 2).Int("mode", mode),
         {F({2, 1, 2, 5}), Vec({1, 1, 1.5f, 3})},
         {Out({2, 1, 3, 15})}});
  }
  add({"VzResize",
       Attrs().Str("coordinate_transformation_mode", "align_corners"),
       {F({1, 2, 4, 4}), Out({0}), Out({0}), I64({1, 2, 7, 6})},
       {Out({1, 2, 7, 6})}},
      {"VzResize",
       Attrs().Str("coordinate_transformation_mode", "align_corners"),
       {F({1, 1, 2, 3}), Out({0}), Out({0}), I64({1, 1, 3, 5})},
       {Out({1, 1, 3, 5})}});
  const std::vector<float> rows = {0.9f, 1, 0,  0,  10, 10, 0.8f,  1, 1, 1, 11, 11,
                                   0.7f, 2, 20, 20, 30, 30, 0.05f, 1, 0, 0, 5,  5};
  // The second case regroups the same 24 values as two batches of two rows.
  add({"NMS",
       Attrs().Int("pre_nms_topn", 4).Int("post_nms_topn", 3).Float("nms_thresh", 0.5f),
       {MakeTensor<float>({1, 4, 6}, rows)},
       {Out({1, 3, 6})}},
      {"NMS",
       Attrs().Int("pre_nms_topn", 4).Int("post_nms_topn", 3).Float("nms_thresh", 0.5f),
       {MakeTensor<float>({2, 2, 6}, rows)},
       {Out({2, 2, 6})}});
  // Three operands broadcast to {2,3,4} in the first case and to {1,2,5} in the second.
  add({"ElementWiseBinaryBroadcast",
       Attrs().Int("eltwise_type", 1).Int("num_args", 3),
       {F({2, 1, 4}), F({3, 1}, 1), F({4}, 2)},
       {Out({2, 3, 4})}},
      {"ElementWiseBinaryBroadcast",
       Attrs().Int("eltwise_type", 1).Int("num_args", 3),
       {F({5}), F({2, 1}, 1), F({1, 1, 5}, 2)},
       {Out({1, 2, 5})}});
  using recurrent_test::Data;
  // Two recurrent data sets of different sizes and seeds; the lambda builds each case from the
  // shapes its data carries.
  const Data big = recurrent_test::Random(5, 3, 6, 4, 4, 21);
  const Data small = recurrent_test::Random(2, 1, 3, 2, 4, 22);
  // Outputs take their shapes from the data: {seq, batch, hidden}, then two {1, batch, hidden}.
  auto lstm = [](const Data& d) {
    return Case{"Lstm",
                Attrs().Int("input_num_args", 3).Int("output_num_args", 3),
                {d.X(), d.W(), d.R()},
                {Out({d.seq, d.batch, d.hidden}), Out({1, d.batch, d.hidden}),
                 Out({1, d.batch, d.hidden})}};
  };
  add(lstm(big), lstm(small));
  return pairs;
}

// An operator of the case's type and attributes, through the registry (so
// that Custom, which is no VantrelLayer, runs like the others).
::testing::AssertionResult Create(const Case& c, std::unique_ptr<Layer>* op) {
  LogRecorder log;
  // reset takes ownership of the registry's raw result; null means the type could not be created.
  op->reset(LayerFactory::GetInstance().CreateLayer(c.type));
  if (*op == nullptr) return ::testing::AssertionFailure() << c.type << " not created";
  NodeAttribute attribute;
  // Copies every attribute into a NodeAttribute, the form Init takes.
  for (const auto& kv : c.attrs) attribute.Set(kv.first, kv.second);
  if ((*op)->Init(attribute) != 0) {
    return ::testing::AssertionFailure()
           << c.type << " Init failed: " << ::testing::PrintToString(log.Records());
  }
  if (c.constant_inputs != 0) {
    // Only layers deriving from ConstantInputs accept the mask, so a case marking constants on any
    // other type fails here instead of running without them.
    auto* constant = dynamic_cast<ConstantInputs*>(op->get());
    if (constant == nullptr) {
      return ::testing::AssertionFailure() << c.type << " takes no constant inputs";
    }
    constant->SetConstantInputs(c.constant_inputs);
  }
  return ::testing::AssertionSuccess();
}

// Runs the case with its outputs first filled with 0xA5 bytes; *bytes gets
// the outputs' bytes one after another.
::testing::AssertionResult RunCase(Layer& op, Case& c, std::vector<uint8_t>* bytes) {
  LogRecorder log;  // a refusal's record explains a failed run
  std::vector<NDArray*> in, out;
  for (NDArray& t : c.inputs) in.push_back(&t);
  for (NDArray& t : c.outputs) {
    out.push_back(&t);
    // The fill covers shape size × element size, so bool, int and float outputs are each filled
    // completely.
    const size_t n = size_t{t.Shape().ProdSize()} * TypeSizeOf(t.dtype());
    // Refilling before every run makes runs comparable: bytes an operator leaves unwritten read
    // the same fill each time, and no value can carry over from the previous run's output.
    if (n != 0) std::memset(t.RawData(), 0xA5, n);
  }
  if (op.Forward(in, out, nullptr) != 0) {
    return ::testing::AssertionFailure()
           << c.type << " Forward failed: " << ::testing::PrintToString(log.Records());
  }
  bytes->clear();
  for (const NDArray& t : c.outputs) {
    // Outputs are concatenated in order, so a change in any one of them changes the bytes
    // compared.
    const std::vector<uint8_t> b = Bytes(t);
    bytes->insert(bytes->end(), b.begin(), b.end());
  }
  return ::testing::AssertionSuccess();
}

TEST(SteadyStateTest, EveryRegisteredTypeHasACase) {
  std::set<std::string> covered;
  // A set of covered names, so several cases of one type count once.
  for (const Case& c : Cases()) covered.insert(c.type);
  for (const std::string& type : LayerFactory::GetInstance().RegisteredNames()) {
    // Names registered by this test binary are excused.
    if (kTestRegistrations.count(type) != 0) continue;
    EXPECT_EQ(covered.count(type), 1u) << type << " is registered but has no case";
  }
}

TEST(SteadyStateTest, SecondForwardOnTheSameShapesAllocatesNothingAndAgrees) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the AddressSanitizer allocator's hooks";
#else
  // A function-local static installs the hooks once per process; a nonzero result from the
  // installer counts as success.
  static const bool installed = [] {
    return __sanitizer_install_malloc_and_free_hooks(
               [](const volatile void*, size_t) {
                 // Counts only while the flag is set. Frees are ignored, since the test only asks
                 // that nothing is allocated.
                 if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
               },
               [](const volatile void*) {}) != 0;
  }();
  ASSERT_TRUE(installed);
  std::vector<Case> cases = Cases();
  for (Case& c : cases) {
    std::unique_ptr<Layer> op;
    std::vector<uint8_t> first, second;
    ASSERT_TRUE(Create(c, &op));
    // The first run may size kept scratch or pack constant weights, and it records the reference
    // bytes.
    ASSERT_TRUE(RunCase(*op, c, &first));
    // The refill and the byte copies allocate too: only Forward is counted.
    std::vector<NDArray*> in, out;
    for (NDArray& t : c.inputs) in.push_back(&t);
    for (NDArray& t : c.outputs) out.push_back(&t);
    // The counter is reset and armed only around the bare Forward, leaving out RunCase's refill
    // and byte copies.
    g_allocations.store(0);
    g_counting.store(true);
    const int rc = op->Forward(in, out, nullptr);
    g_counting.store(false);
    EXPECT_EQ(rc, 0) << c.type;
    EXPECT_EQ(g_allocations.load(), 0u) << c.type << " allocated in its second Forward";
    // A third, full run must still match the first, after the uncounted second call.
    ASSERT_TRUE(RunCase(*op, c, &second));
    EXPECT_EQ(first, second) << c.type << " changed its result from one call to the next";
  }
#endif
}

// One instance on several threads at once: the call that finds the kept
// scratch taken works in one of its own, with the same results.
TEST(SteadyStateTest, OneInstanceServesConcurrentCalls) {
  for (const Case& c : Cases()) {
    if (c.type == "Custom") continue;  // a wrapper, not a VantrelLayer; its Relu is covered
    auto op = CreateInitOp(c.type, c.attrs);
    ASSERT_NE(op, nullptr) << c.type;
    // Every call gets deep copies of the case's tensors, so concurrent calls share only the
    // operator instance.
    EXPECT_TRUE(ConcurrentForwardMatches(*op, [&c](int) {
      ForwardCase fc;
      for (const NDArray& t : c.inputs) fc.inputs.push_back(t.DeepCopy());
      for (const NDArray& t : c.outputs) fc.outputs.push_back(t.DeepCopy());
      return fc;
    })) << c.type;
  }
}

// One instance on shapes that change between calls gives what a new
// instance gives on each: nothing kept from an earlier call leaks into a
// later one.
TEST(SteadyStateTest, KeptScratchFollowsShapeChanges) {
  // Bound by reference, because RunCase writes into each case's own outputs.
  for (auto& [a, b] : ShapeChanges()) {
    std::unique_ptr<Layer> fresh_a, fresh_b, shared;
    ASSERT_TRUE(Create(a, &fresh_a));
    ASSERT_TRUE(Create(b, &fresh_b));
    // One instance, built with the attributes of a, then used for the shapes of both cases.
    ASSERT_TRUE(Create(a, &shared));
    std::vector<uint8_t> want_a, want_b, got;
    ASSERT_TRUE(RunCase(*fresh_a, a, &want_a));
    ASSERT_TRUE(RunCase(*fresh_b, b, &want_b));
    // The order a, b, a, b makes every call after the first follow a call on the other shapes.
    for (Case* c : {&a, &b, &a, &b}) {
      ASSERT_TRUE(RunCase(*shared, *c, &got));
      // Cases are compared by address to pick the expected bytes.
      EXPECT_EQ(got, c == &a ? want_a : want_b) << c->type << " on " << c->inputs[0].Shape();
    }
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
