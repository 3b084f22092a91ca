// Operators whose scratch lives in the instance (or on the stack): a second
// Forward on the shapes of the first allocates nothing. Counted through the
// AddressSanitizer allocator's hooks, which see malloc and every form of new
// alike (NDArray storage is malloc'd); skipped in builds without it.
#include <atomic>
#include <string>

#include "layer/constant_inputs.h"
#include "op_bench/op_bench.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};

struct Case {
  const char* type;
  AttributeMap attrs;
  std::vector<TShape> inputs;
  std::vector<TShape> outputs;
  uint64_t constant_inputs = 0;  // marked constant: weights packed by the first Forward
};

#if defined(__SANITIZE_ADDRESS__)
AttributeMap ConvAttrs(int pad, int stride, int bias) {
  return Attrs()
      .Ints("pad", {pad, pad})
      .Ints("stride", {stride, stride})
      .Ints("dilate", {1, 1})
      .Int("num_group", 1)
      .Int("bias_term", bias);
}

AttributeMap PoolAttrs(int indices) {
  return Attrs()
      .Ints("kernel_shape", {3, 3})
      .Ints("strides", {2, 2})
      .Ints("pads", {1, 1, 1, 1})
      .Int("indices", indices);
}
#endif

TEST(SteadyStateTest, SecondForwardOnTheSameShapesAllocatesNothing) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the AddressSanitizer allocator's hooks";
#else
  static const bool installed = [] {
    return __sanitizer_install_malloc_and_free_hooks(
               [](const volatile void*, size_t) {
                 if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
               },
               [](const volatile void*) {}) != 0;
  }();
  ASSERT_TRUE(installed);
  const std::vector<Case> cases = {
      {"Conv", ConvAttrs(1, 1, 1), {{1, 8, 12, 12}, {6, 8, 3, 3}, {6}}, {{1, 6, 12, 12}}},
      {"Conv", ConvAttrs(0, 1, 0), {{2, 8, 5, 5}, {4, 8, 1, 1}}, {{2, 4, 5, 5}}},
      {"Deconvolution", ConvAttrs(1, 2, 1), {{1, 4, 6, 6}, {4, 3, 4, 4}, {3}}, {{1, 3, 12, 12}}},
      {"Gemm", Attrs().Int("num_inputs", 3), {{1, 64}, {64, 40}, {40}}, {{1, 40}}},
      {"Gemm", Attrs().Int("num_inputs", 3).Int("transB", 1), {{9, 33}, {17, 33}, {17}}, {{9, 17}}},
      {"Conv", ConvAttrs(1, 1, 1), {{1, 8, 12, 12}, {6, 8, 3, 3}, {6}}, {{1, 6, 12, 12}}, 0b110},
      {"Deconvolution",
       ConvAttrs(1, 2, 1),
       {{1, 4, 6, 6}, {4, 3, 4, 4}, {3}},
       {{1, 3, 12, 12}},
       0b110},
      {"Gemm",
       Attrs().Int("num_inputs", 3).Int("transB", 1),
       {{9, 33}, {17, 33}, {17}},
       {{9, 17}},
       0b110},
      {"MatMul", {}, {{2, 3, 20}, {20, 13}}, {{2, 3, 13}}},
      {"MatMul", {}, {{2, 1, 5, 8}, {3, 8, 6}}, {{2, 3, 5, 6}}},
      {"MatMul", {}, {{2, 1, 5, 8}, {3, 8, 6}}, {{2, 3, 5, 6}}, 0b10},
      {"MatMul", {}, {{2, 1, 3, 5, 4}, {2, 1, 4, 6}}, {{2, 2, 3, 5, 6}}},
      {"Softmax", Attrs().Int("axis", 1), {{3, 5, 7}}, {{3, 5, 7}}},
      {"LogSoftmax", Attrs().Int("axis", -1), {{4, 1000}}, {{4, 1000}}},
      {"VzSoftmax", Attrs().Int("axis", 1), {{2, 21, 9, 11}}, {{2, 21, 9, 11}}},
      {"VzSoftmax", Attrs().Int("axis", -1), {{6, 37}}, {{6, 37}}},
      {"MaxPool", PoolAttrs(0), {{1, 3, 20, 20}}, {{1, 3, 10, 10}}},
      {"MaxPool", PoolAttrs(1), {{1, 3, 20, 20}}, {{1, 3, 10, 10}, {1, 3, 10, 10}}},
      {"AveragePool", PoolAttrs(0), {{1, 3, 20, 20}}, {{1, 3, 10, 10}}},
  };
  for (const Case& c : cases) {
    auto op = CreateInitOp(c.type, c.attrs);
    ASSERT_NE(op, nullptr) << c.type;
    if (c.constant_inputs != 0) {
      auto* constant = dynamic_cast<ConstantInputs*>(op.get());
      ASSERT_NE(constant, nullptr) << c.type;
      constant->SetConstantInputs(c.constant_inputs);
    }
    std::vector<NDArray> in, out;
    for (const TShape& s : c.inputs) in.push_back(MakeIota<float>(s));
    for (size_t i = 0; i < c.outputs.size(); ++i) {
      // MaxPool's second output holds the int64 indices.
      out.push_back(MakeFilled(c.outputs[i], i == 0 ? kFloat32 : kInt64));
    }
    std::vector<NDArray*> ip, opp;
    for (NDArray& t : in) ip.push_back(&t);
    for (NDArray& t : out) opp.push_back(&t);
    ASSERT_EQ(op->Forward(ip, opp), 0) << c.type;
    g_allocations.store(0);
    g_counting.store(true);
    const int rc = op->Forward(ip, opp);
    g_counting.store(false);
    EXPECT_EQ(rc, 0) << c.type;
    EXPECT_EQ(g_allocations.load(), 0u) << c.type << " allocated in its second Forward";
  }
#endif
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
