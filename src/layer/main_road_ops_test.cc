// Every main-road operator: created by type, and one instance shared by
// several threads.
#include "op_bench/op_bench.h"

namespace vanto {
namespace dnn {
namespace {

using namespace op_bench;  // NOLINT

// An operator type, the attributes passed to Init, and a generator that builds a fresh ForwardCase
// per index, so concurrent threads get distinct inputs.
struct OpCase {
  const char* type;
  Attrs attrs;
  std::function<ForwardCase(int)> make;
};

ForwardCase Case(std::vector<NDArray> in, std::vector<NDArray> out) {
  return ForwardCase{std::move(in), std::move(out)};
}

NDArray Floats(const TShape& s, int seed) {
  std::vector<float> v(s.ProdSize());
  // Integers from -9 to 13 derived from the index and the seed: with seed 0, element 0 is -9 and
  // element 1 is 37 % 23 - 9 = 5.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>((i * 37 + seed * 11) % 23) - 9.f;
  return MakeTensor<float>(s, v);
}

std::vector<OpCase> Cases() {
  // Rank 4 with 120 elements, so Reshape's (6, 20) and Flatten's (2, 60) outputs hold the same
  // count.
  const TShape s{2, 3, 4, 5};
  return {
      {"Reshape", Attrs(),
       [=](int i) {
         return Case({Floats(s, i), MakeIota<int64_t>({1})}, {MakeFilled({6, 20}, kFloat32)});
       }},
      {"Flatten", Attrs(),
       [=](int i) {
         return Case({Floats(s, i)}, {MakeFilled({2, 60}, kFloat32)});
       }},
      {"Squeeze", Attrs(),
       [=](int i) {
         return Case({Floats({1, 6}, i)}, {MakeFilled({6}, kFloat32)});
       }},
      {"Unsqueeze", Attrs(),
       [=](int i) {
         return Case({Floats({6}, i)}, {MakeFilled({1, 6}, kFloat32)});
       }},
      {"Shape", Attrs(),
       [=](int i) {
         // The last input extent is i + 1, so each thread's Shape result differs; the output holds
         // one int64 per input dimension.
         return Case({Floats({2, 3, unsigned(i + 1)}, i)}, {MakeFilled({3}, kInt64)});
       }},
      {"Softmax", Attrs().Int("axis", 1),
       [=](int i) { return Case({Floats(s, i)}, {MakeFilled(s, kFloat32)}); }},
      {"LogSoftmax", Attrs().Int("axis", 2),
       [=](int i) { return Case({Floats(s, i)}, {MakeFilled(s, kFloat32)}); }},
      {"VzSoftmax", Attrs().Int("axis", 1),
       [=](int i) { return Case({Floats(s, i)}, {MakeFilled(s, kFloat32)}); }},
      {"Concat", Attrs().Int("num_args", 2).Int("dimension", -3),
       [=](int i) {
         return Case({Floats(s, i), Floats(s, i + 1)}, {MakeFilled({2, 6, 4, 5}, kFloat32)});
       }},
      {"Split", Attrs().Int("axis", 1).Int("num_outputs", 3),
       [=](int i) {
         // Axis 1 has extent 3 and is split into three outputs of extent 1.
         return Case({Floats(s, i)},
                     {MakeFilled({2, 1, 4, 5}, kFloat32), MakeFilled({2, 1, 4, 5}, kFloat32),
                      MakeFilled({2, 1, 4, 5}, kFloat32)});
       }},
      {"Transpose", Attrs().Ints("perm", {2, 0, 3, 1}),
       [=](int i) {
         // Output dimension j takes input dimension perm[j]: (2,3,4,5) under {2,0,3,1} gives
         // (4,2,5,3).
         return Case({Floats(s, i)}, {MakeFilled({4, 2, 5, 3}, kFloat32)});
       }},
      {"Slice", Attrs().Int("num_args", 5),
       [=](int i) {
         return Case(
             {Floats(s, i), MakeTensor<int32_t>({2}, {-1, 1}), MakeTensor<int32_t>({2}, {-5, 4}),
              MakeTensor<int32_t>({2}, {3, 2}), MakeTensor<int32_t>({2}, {-2, 2})},
             {MakeFilled({2, 3, 2, 2}, kFloat32)});
       }},
      {"Quantize", Attrs().Int("num_args", 3),
       [=](int i) {
         return Case({Floats(s, i), MakeTensor<float>({5}, {1, 2, 3, 4, 0.5f}),
                      MakeTensor<float>({1}, {1.f * i})},
                     {MakeFilled(s, kInt8)});
       }},
      {"Dequantize", Attrs().Int("num_args", 3).Int("dquant_remove_padding_endian", 2),
       [=](int i) {
         return Case({MakeIota<int16_t>(s), MakeTensor<float>({2}, {0.5f, 0.25f}),
                      MakeTensor<int16_t>({1}, {int16_t(i)})},
                     {MakeFilled({2, 2, 3, 3}, kFloat32)});
       }},
  };
}

TEST(MainRoadOpsTest, CreatedByTypeName) {
  for (const OpCase& c : Cases()) {
    auto op = CreateOp(c.type);
    ASSERT_NE(op, nullptr) << c.type;
    EXPECT_EQ(op->GetType(), c.type);
  }
  // These types are only checked for creation by name and have no concurrent case here.
  for (const char* type : {"Cast", "GlobalAveragePool", "GlobalMaxPool"}) {
    auto op = CreateOp(type);
    ASSERT_NE(op, nullptr) << type;
    EXPECT_EQ(op->GetType(), type);
  }
}

TEST(MainRoadOpsTest, OneInstanceOnFourThreads) {
  for (const OpCase& c : Cases()) {
    auto op = CreateInitOp(c.type, c.attrs);
    ASSERT_NE(op, nullptr) << c.type;
    // Index 0 is run once on one thread first, so a case whose Forward itself fails is reported by
    // its type before the concurrent comparison.
    ForwardCase probe = c.make(0);
    std::vector<NDArray*> in, out;
    for (NDArray& t : probe.inputs) in.push_back(&t);
    for (NDArray& t : probe.outputs) out.push_back(&t);
    ASSERT_EQ(op->Forward(in, out), 0) << c.type;
    // Four threads share the one instance, as the test name states.
    EXPECT_TRUE(ConcurrentForwardMatches(*op, c.make, 4, 3)) << c.type;
  }
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
