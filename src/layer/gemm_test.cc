/*
 * Tests the Gemm layer: registration and attribute reading, a table of ONNX-style cases checked
 * element by element against a plain triple loop, each refusal with its exact log record, and how
 * GemmHelper derives the dimensions.
 */
#include "layer/gemm.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "layer/layer_registry.h"
#include "layer/layer_test_util.h"

namespace vanto {
namespace dnn {
namespace {

// Builds a float32 tensor by raw copy; the number of values must equal the shape's element count.
NDArray Floats(const TShape& shape, const std::vector<float>& values) {
  NDArray a(shape, kFloat32);
  EXPECT_EQ(values.size(), shape.ProdSize());
  std::memcpy(a.RawData(), values.data(), values.size() * sizeof(float));
  return a;
}

std::vector<float> Values(const NDArray& a) {
  std::vector<float> v(a.Shape().ProdSize());
  std::memcpy(v.data(), a.RawData(), v.size() * sizeof(float));
  return v;
}

// Small integers: every product and sum below is exact.
std::vector<float> SmallInts(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<float> v(n);
  // Values are -4..4, so with K = 5 each sum stays within 80 in magnitude and every scaling is
  // exact in float, which lets the comparison use EXPECT_EQ.
  for (float& f : v) f = static_cast<float>(static_cast<int>(gen() % 9) - 4);
  return v;
}

struct GemmCase {
  std::string name;
  float alpha, beta;
  bool trans_a, trans_b;
  TShape c_shape;  // no C when empty and `with_c` false
  // When with_c is true and c_shape is empty, C is rank 0, and the expectation below counts it as
  // one value.
  bool with_c;
};

class GemmTest : public testing::Test {
 protected:
  int InitOp(int num_inputs, float alpha, float beta, int trans_a, int trans_b) {
    return op_.Init(AttributeMap{{"num_inputs", num_inputs},
                                 {"alpha", alpha},
                                 {"beta", beta},
                                 {"transA", trans_a},
                                 {"transB", trans_b}});
  }
  int Run(std::vector<NDArray*> inputs, std::vector<NDArray*> outputs) {
    return op_.Forward(inputs, outputs);
  }
  Gemm op_;
};

TEST_F(GemmTest, RegisteredAndInitDefaults) {
  std::unique_ptr<Layer> layer(LayerFactory::GetInstance().CreateLayer("Gemm"));
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->GetType(), "Gemm");
  ScopedLogSink sink;
  ASSERT_EQ(op_.Init(AttributeMap{{"num_inputs", 3}}), 0);
  EXPECT_EQ(op_.GetInputCount(), 3);
  EXPECT_EQ(op_.GetOutputCount(), 1);
  // Init fails without num_inputs, and alpha given as an int fails on its type; the two records
  // appear in that order.
  EXPECT_EQ(op_.Init(AttributeMap{}), -1);
  EXPECT_EQ(op_.Init(AttributeMap{{"num_inputs", 2}, {"alpha", 1}}), -1);
  EXPECT_EQ(sink.Bodies(),
            (std::vector<std::string>{Tagged("op_name:Gemm invalid attr key num_inputs"),
                                      Tagged("op_name:Gemm invalid attr DType")}));
}

// ONNX-style cases: M = 3, N = 4, K = 5.
TEST_F(GemmTest, OnnxStyleCases) {
  const int M = 3, N = 4, K = 5;
  const std::vector<GemmCase> cases = {
      {"plain", 1.0f, 1.0f, false, false, {}, false},
      {"alpha", 0.5f, 1.0f, false, false, {}, false},
      {"beta without C", 1.0f, 2.5f, false, false, {}, false},
      {"transA", 1.0f, 1.0f, true, false, {}, false},
      {"transB", 1.0f, 1.0f, false, true, {}, false},
      {"both transposed", 2.0f, 1.0f, true, true, {}, false},
      {"scalar C rank 0", 1.0f, 0.5f, false, false, {}, true},
      {"scalar C (1,1)", 1.0f, 2.0f, false, false, {1, 1}, true},
      {"row C (N)", 1.0f, 1.0f, false, false, {4}, true},
      {"row C (1,N)", 0.5f, 2.0f, true, false, {1, 4}, true},
      {"full C", 1.0f, 0.5f, false, true, {3, 4}, true},
      {"beta 0 ignores C", 1.0f, 0.0f, false, false, {3, 1}, true},
  };
  for (const GemmCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(InitOp(c.with_c ? 3 : 2, c.alpha, c.beta, c.trans_a, c.trans_b), 0);
    const std::vector<float> a = SmallInts(M * K, 1), b = SmallInts(K * N, 2);
    const std::vector<float> cv = SmallInts(c.c_shape.ProdSize(), 3);
    NDArray A = Floats(c.trans_a ? TShape{K, M} : TShape{M, K}, a);
    NDArray B = Floats(c.trans_b ? TShape{N, K} : TShape{K, N}, b);
    NDArray C = Floats(c.c_shape, cv);
    // Y starts at 1000 everywhere, so an element the layer leaves unwritten shows up as a
    // mismatch.
    NDArray Y = Floats({M, N}, std::vector<float>(M * N, 1000.0f));
    std::vector<NDArray*> inputs = {&A, &B};
    if (c.with_c) inputs.push_back(&C);
    ASSERT_EQ(Run(inputs, {&Y}), 0);
    const std::vector<float> y = Values(Y);
    for (int i = 0; i < M; ++i) {
      for (int j = 0; j < N; ++j) {
        float sum = 0;
        for (int k = 0; k < K; ++k) {
          sum +=
              (c.trans_a ? a[k * M + i] : a[i * K + k]) * (c.trans_b ? b[j * K + k] : b[k * N + j]);
        }
        float prefill = 0;
        if (c.with_c && c.beta != 0.0f) {
          const uint32_t cn = c.c_shape.ProdSize();
          // One C value is broadcast, N values form a row repeated on each row of Y, and otherwise
          // C is the full (M,N). The (3,1) C with beta 0 never reaches this branch.
          prefill = cn == 1 ? cv[0] : cn == static_cast<uint32_t>(N) ? cv[j] : cv[i * N + j];
        }
        EXPECT_EQ(y[i * N + j], c.alpha * sum + c.beta * prefill) << i << "," << j;
      }
    }
  }
}

TEST_F(GemmTest, Refusals) {
  const std::vector<float> six(6, 1.0f);
  NDArray A = Floats({2, 3}, six), B = Floats({3, 2}, six);
  NDArray A3 = Floats({1, 2, 3}, six), Bbad = Floats({2, 3}, six);
  NDArray Ccol = Floats({2, 1}, {1, 2}), Crow3 = Floats({3}, {1, 2, 3});
  NDArray Y = Floats({2, 2}, {7, 7, 7, 7}), Y5 = Floats({5}, std::vector<float>(5, 7.0f));
  struct Case {
    int num_inputs;
    std::vector<NDArray*> inputs, outputs;
    std::string record;
    float beta = 0.0f;
  };
  // Only the two bias cases set beta 1, with C (2,1) failing on its first extent and C (3) on its
  // count against N 2. The rest keep beta 0, so no prefill reaches Y.
  const std::vector<Case> cases = {
      {3, {&A, &B}, {&Y}, "bottom_blobs size != num_inputs"},
      {2, {&A, &B}, {&Y, &Y}, "top_blobs size != 1"},
      {2, {&A3, &B}, {&Y}, "input dim != 2"},
      {3, {&A, &B, &Ccol}, {&Y}, "bias shape wrong!!!", 1.0f},
      {3, {&A, &B, &Crow3}, {&Y}, "bias shape wrong!!!", 1.0f},
      {2, {&A, &Bbad}, {&Y}, "dimension not match!!!"},
      {2, {&A, &B}, {&Y5}, "output shape error"},
      {1, {&A}, {&Y}, "bottom_blobs size should be >= 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // A (2,3) and B (3,2) give M 2, K 3 and N 2. Y5's 5 elements therefore miss M*N = 4, and Bbad
    // (2,3) has an inner extent of 2 against K 3.
    ASSERT_EQ(op_.Init(AttributeMap{{"num_inputs", c.num_inputs}, {"beta", c.beta}}), 0);
    ScopedLogSink sink;
    EXPECT_EQ(Run(c.inputs, c.outputs), -1);
    EXPECT_EQ(sink.Bodies(), std::vector<std::string>{Tagged("Gemm operator " + c.record)});
  }
  EXPECT_EQ(Values(Y), (std::vector<float>{7, 7, 7, 7}));
  // A float tensor of another element type fails without touching Y.
  NDArray ints({3, 2}, kInt32);
  ASSERT_EQ(op_.Init(AttributeMap{{"num_inputs", 2}}), 0);
  // Beta defaults to 1 here, so a Y still holding 7s shows the refusal comes before the zero
  // prefill.
  EXPECT_EQ(Run({&A, &ints}, {&Y}), -1);
  EXPECT_EQ(Values(Y), (std::vector<float>{7, 7, 7, 7}));
}

TEST_F(GemmTest, HelperDerivesDimensions) {
  int M = 0, N = 0, K = 0;
  // A (3,2) transposed is 2 x 3, giving M 2 and K 3; B (3,4) gives N 4.
  EXPECT_EQ(Gemm::GemmHelper(TShape{3, 2}, true, TShape{3, 4}, false, M, N, K), 0);
  EXPECT_EQ(M, 2);
  EXPECT_EQ(K, 3);
  EXPECT_EQ(N, 4);
  // B (4,3) transposed is 3 x 4: its inner extent 3 matches K, and N stays 4.
  EXPECT_EQ(Gemm::GemmHelper(TShape{3, 2}, true, TShape{4, 3}, true, M, N, K), 0);
  EXPECT_EQ(N, 4);
  ScopedLogSink sink;
  // Untransposed, A (3,2) gives K 2, but B's inner extent is 3.
  EXPECT_EQ(Gemm::GemmHelper(TShape{3, 2}, false, TShape{3, 4}, false, M, N, K), -1);
  EXPECT_EQ(M, 3);  // stored before the check
  EXPECT_EQ(sink.Bodies(),
            std::vector<std::string>{Tagged("Gemm operator dimension not match!!!")});
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
