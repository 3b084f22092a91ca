// Constant weights packed once by Conv, Deconvolution, Gemm and MatMul: the
// same bits as the product on unpacked weights, one packing per weights
// tensor, a new one when the weights' address or shape changes, none at all
// for weights that are ordinary inputs, and one instance shared by threads.
#include "layer/packed_weights.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "layer/constant_inputs.h"
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

std::vector<float> RandomFloats(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v) f = dist(gen);
  return v;
}

// A view over `storage` (which outlives it) with `shape`.
NDArray View(std::vector<float>& storage, const TShape& shape) {
  EXPECT_LE(shape.ProdSize(), storage.size());
  return NDArray(storage.data(), shape, kFloat32);
}

AttributeMap ConvAttrs(int pad, int stride, int groups, int bias) {
  return Attrs()
      .Ints("pad", {pad, pad})
      .Ints("stride", {stride, stride})
      .Ints("dilate", {1, 1})
      .Int("num_group", groups)
      .Int("bias_term", bias);
}

AttributeMap GemmAttrs(int inputs, int trans_a = 0, int trans_b = 0) {
  return Attrs()
      .Int("num_inputs", inputs)
      .Float("alpha", 0.75f)
      .Float("beta", 1.5f)
      .Int("transA", trans_a)
      .Int("transB", trans_b);
}

// One operator on fixed shapes. `mask` marks the constant inputs; `packs`:
// the product is a GEMM (not run as a matrix-vector product), so the
// constant operand is packed.
struct OpCase {
  const char* name;
  const char* type;
  AttributeMap attrs;
  std::vector<TShape> inputs;
  TShape output;
  uint64_t mask;
  bool packs;
};

std::vector<OpCase> Cases() {
  return {
      {"conv 3x3",
       "Conv",
       ConvAttrs(1, 1, 1, 1),
       {{1, 8, 10, 10}, {6, 8, 3, 3}, {6}},
       {1, 6, 10, 10},
       0b110,
       true},
      {"conv groups",
       "Conv",
       ConvAttrs(0, 2, 2, 0),
       {{2, 8, 9, 9}, {6, 4, 3, 3}},
       {2, 6, 4, 4},
       0b10,
       true},
      {"conv 1x1",
       "Conv",
       ConvAttrs(0, 1, 1, 0),
       {{1, 16, 7, 7}, {5, 16, 1, 1}},
       {1, 5, 7, 7},
       0b10,
       true},
      {"conv depthwise",
       "Conv",
       ConvAttrs(1, 1, 4, 0),
       {{1, 4, 6, 6}, {4, 1, 3, 3}},
       {1, 4, 6, 6},
       0b10,
       false},
      {"deconv",
       "Deconvolution",
       ConvAttrs(1, 2, 1, 1),
       {{1, 6, 5, 5}, {6, 3, 4, 4}, {3}},
       {1, 3, 10, 10},
       0b110,
       true},
      {"deconv groups",
       "Deconvolution",
       ConvAttrs(1, 1, 2, 0),
       {{1, 4, 5, 5}, {4, 2, 3, 3}},
       {1, 4, 5, 5},
       0b10,
       true},
      {"gemm B", "Gemm", GemmAttrs(3), {{9, 33}, {33, 17}, {17}}, {9, 17}, 0b110, true},
      {"gemm B transposed", "Gemm", GemmAttrs(2, 1, 1), {{33, 9}, {17, 33}}, {9, 17}, 0b10, true},
      {"gemm A", "Gemm", GemmAttrs(2), {{9, 33}, {33, 17}}, {9, 17}, 0b01, true},
      {"gemm one row", "Gemm", GemmAttrs(2), {{1, 64}, {64, 40}}, {1, 40}, 0b10, false},
      {"matmul B", "MatMul", {}, {{2, 3, 20}, {20, 13}}, {2, 3, 13}, 0b10, true},
      {"matmul batched B", "MatMul", {}, {{2, 1, 5, 8}, {3, 8, 6}}, {2, 3, 5, 6}, 0b10, true},
      {"matmul A", "MatMul", {}, {{7, 8}, {2, 8, 9}}, {2, 7, 9}, 0b01, true},
      {"matmul vector B", "MatMul", {}, {{3, 4, 8}, {8}}, {3, 4}, 0b10, false},
  };
}

// An instance of the case's operator with `mask` marked constant.
std::unique_ptr<VantrelLayer> Make(const OpCase& c, uint64_t mask) {
  auto op = CreateInitOp(c.type, c.attrs);
  if (op == nullptr) return nullptr;
  auto* constant = dynamic_cast<ConstantInputs*>(op.get());
  EXPECT_NE(constant, nullptr) << c.type;
  if (constant != nullptr) constant->SetConstantInputs(mask);
  return op;
}

// Y of one Forward of `op` on `inputs`.
std::vector<float> Output(VantrelLayer& op, std::vector<NDArray>& inputs, const TShape& output) {
  NDArray y = MakeFilled(output, kFloat32);
  std::vector<NDArray*> in;
  for (NDArray& t : inputs) in.push_back(&t);
  EXPECT_EQ(Forward(op, in, {&y}), 0) << op.GetType();
  return Values<float>(y);
}

std::vector<NDArray> RandomInputs(const OpCase& c, unsigned seed) {
  std::vector<NDArray> inputs;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    inputs.push_back(
        MakeTensor<float>(c.inputs[i], RandomFloats(c.inputs[i].ProdSize(), seed + unsigned(i))));
  }
  return inputs;
}

TEST(PackedWeights, ConstantWeightsGiveTheBitsOfInputWeights) {
  for (const OpCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto marked = Make(c, c.mask);
    auto plain = Make(c, 0);
    ASSERT_NE(marked, nullptr);
    std::vector<NDArray> inputs = RandomInputs(c, 1);
    const std::vector<float> want = Output(*plain, inputs, c.output);
    EXPECT_EQ(Output(*marked, inputs, c.output), want) << "first Forward";
    EXPECT_EQ(Output(*marked, inputs, c.output), want) << "second Forward";
  }
}

TEST(PackedWeights, ConstantWeightsAreReadOnceInputWeightsEveryRun) {
  // Writing into the weights between runs breaks the constant contract on
  // purpose: it shows which Forward still reads them.
  for (const OpCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    const size_t weights = (c.mask & 0b10) != 0 ? 1 : 0;
    for (uint64_t mask : {c.mask, uint64_t{0}}) {
      auto op = Make(c, mask);
      ASSERT_NE(op, nullptr);
      std::vector<NDArray> inputs = RandomInputs(c, 2);
      const std::vector<float> before = Output(*op, inputs, c.output);
      float* w = inputs[weights].Dptr<float>();
      for (uint32_t i = 0; i < inputs[weights].Shape().ProdSize(); ++i) w[i] = -w[i];
      const std::vector<float> after = Output(*op, inputs, c.output);
      auto fresh = Make(c, 0);
      const std::vector<float> recomputed = Output(*fresh, inputs, c.output);
      if (mask != 0 && c.packs) {
        EXPECT_EQ(after, before) << "the packed copy of the first Forward serves";
      } else {
        EXPECT_EQ(after, recomputed) << "weights read again, mask " << mask;
      }
    }
  }
}

// A constant-weights instance meets the weights at one address with two
// shapes, then other weights of the first shape at another address, then
// the first again: every result is that of a fresh instance.
struct ChangeCase {
  const char* name;
  const char* type;
  AttributeMap attrs;
  std::vector<TShape> first;  // input shapes; weights at index 1
  TShape first_output;
  std::vector<TShape> second;  // the same weights storage, another shape
  TShape second_output;
};

TEST(PackedWeights, ChangedWeightsAreNeverServedStale) {
  const std::vector<ChangeCase> cases = {
      {"gemm", "Gemm", GemmAttrs(2), {{9, 24}, {24, 10}}, {9, 10}, {{9, 10}, {10, 24}}, {9, 24}},
      {"gemm same lanes",
       "Gemm",
       GemmAttrs(2),
       {{5, 12}, {12, 20}},
       {5, 20},
       {{5, 6}, {6, 20}},
       {5, 20}},
      {"matmul", "MatMul", {}, {{6, 16}, {16, 15}}, {6, 15}, {{6, 15}, {15, 16}}, {6, 16}},
      {"conv",
       "Conv",
       ConvAttrs(1, 1, 1, 0),
       {{1, 8, 6, 6}, {8, 8, 3, 3}},
       {1, 8, 6, 6},
       {{1, 4, 6, 6}, {16, 4, 3, 3}},
       {1, 16, 6, 6}},
      {"deconv",
       "Deconvolution",
       ConvAttrs(1, 1, 1, 0),
       {{1, 8, 5, 5}, {8, 8, 3, 3}},
       {1, 8, 5, 5},
       {{1, 16, 5, 5}, {16, 4, 3, 3}},
       {1, 4, 5, 5}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OpCase base{c.name, c.type, c.attrs, c.first, c.first_output, 0b10, true};
    auto op = Make(base, 0b10);
    ASSERT_NE(op, nullptr);
    const size_t size = std::max(c.first[1].ProdSize(), c.second[1].ProdSize());
    std::vector<float> one = RandomFloats(size, 3), other = RandomFloats(size, 4);
    struct Step {
      const std::vector<TShape>* shapes;
      const TShape* output;
      std::vector<float>* weights;
    };
    for (const Step& step :
         {Step{&c.first, &c.first_output, &one}, Step{&c.second, &c.second_output, &one},
          Step{&c.first, &c.first_output, &other}, Step{&c.first, &c.first_output, &one}}) {
      std::vector<float> x = RandomFloats((*step.shapes)[0].ProdSize(), 5);
      std::vector<NDArray> inputs;
      inputs.push_back(View(x, (*step.shapes)[0]));
      inputs.push_back(View(*step.weights, (*step.shapes)[1]));
      auto fresh = Make(base, 0);
      EXPECT_EQ(Output(*op, inputs, *step.output), Output(*fresh, inputs, *step.output))
          << "weights " << (step.weights == &one ? "one" : "other") << " output "
          << step.output->ProdSize();
    }
  }
}

TEST(PackedWeights, ThreadsShareOneInstanceWhileTheWeightsChange) {
  // Two weights tensors alternate on one constant-weights instance: threads
  // replace the packed copy while others still multiply with the old one.
  const OpCase c{"gemm", "Gemm", GemmAttrs(2), {{20, 48}, {48, 36}}, {20, 36}, 0b10, true};
  auto op = Make(c, 0b10);
  ASSERT_NE(op, nullptr);
  std::vector<std::vector<NDArray>> inputs = {RandomInputs(c, 6), RandomInputs(c, 8)};
  std::vector<std::vector<float>> want;
  for (auto& in : inputs) {
    auto fresh = Make(c, 0);
    want.push_back(Output(*fresh, in, c.output));
  }
  constexpr int kThreads = 4, kRuns = 25;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        const size_t which = size_t(t + r) % 2;
        std::vector<NDArray> in = inputs[which];  // views sharing the storage
        NDArray y = MakeFilled(c.output, kFloat32);
        std::vector<NDArray*> ip = {&in[0], &in[1]};
        std::vector<NDArray*> op_out = {&y};
        if (op->Forward(ip, op_out) != 0 || Values<float>(y) != want[which]) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
