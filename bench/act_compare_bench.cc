// Elementwise and comparison operators on 1x64x256x256 tensors (4 M
// elements), single thread, with their references measured in the same run.
//
// Activations (output bytes/s against memcpy of the output bytes): Relu,
// LeakyRelu, Clip with attribute bounds and PRelu per channel >= 0.4 x
// memcpy; Axpy and Eltwise SUM of two inputs >= 0.2 x. Sigmoid, Tanh, Exp,
// Log, Erf, Softplus, Elu, Selu, ScaledTanh, HardSwish and Eltwise SQRT are
// reported in elements/s; those computed with the vector functions of
// vrt/neon_math.h beside a loop of the C library's scalar functions on the
// same elements (BM_LibmLoop), the operator's rate over the loop's.
//
// Comparisons (elements/s): Less, Greater and Equal on float32, same shape
// and scalar, >= 0.5 x cv::compare; every pattern a-f (float32 and int8)
// >= 0.6 x the same operator's same-shape figure; And/Or same shape >= 0.5 x
// cv::bitwise_and/or, their W-run paths >= 0.6 x same shape; Where float32
// same shape and per channel >= 0.3 x memcpy of the output bytes; int64 Less
// reported only.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "bench_util.h"

#if defined(ACT_BENCH_HAVE_OPENCV)
#include <opencv2/core.hpp>
#endif

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::kBool;
using vanto::dnn::kFloat32;
using vanto::dnn::kInt64;
using vanto::dnn::kInt8;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;

const TShape kFull{1, 64, 256, 256};
constexpr size_t kElements = 64 * 256 * 256;

// Small values with frequent ties; bool tensors hold 0/1.
NDArray Filled(const TShape& shape, TypeFlag dtype, int seed = 0) {
  NDArray t(shape, dtype);
  const size_t n = shape.ProdSize();
  for (size_t i = 0; i < n; ++i) {
    const int v = static_cast<int>((i * 13 + seed * 7 + i / 5) % 17) - 8;
    switch (dtype) {
      case kFloat32:
        t.Dptr<float>()[i] = 0.25f * v;
        break;
      case kInt8:
        t.Dptr<signed char>()[i] = static_cast<signed char>(v);
        break;
      case kInt64:
        t.Dptr<long>()[i] = v;
        break;
      case kBool:
        reinterpret_cast<uint8_t*>(t.Dptr<bool>())[i] = v > 0;
        break;
      default:
        break;
    }
  }
  return t;
}

using vrt_bench::BM_Memcpy;

// Runs `type`; reports output bytes/s and output elements/s.
void RunOp(benchmark::State& state, const char* type, const AttributeMap& attrs,
           std::vector<NDArray> in, std::vector<NDArray> out) {
  vrt_bench::RunOp(state, type, attrs, std::move(in), std::move(out),
                   vrt_bench::Count::kBytesAndItems);
}

// float32 outputs (16 MiB) and bool outputs (4 MiB).
BENCHMARK(BM_Memcpy)->Arg(kElements * 4)->Arg(kElements);

// ---- activations ----------------------------------------------------------

void Unary(benchmark::State& state, const char* type, const AttributeMap& attrs) {
  RunOp(state, type, attrs, {Filled(kFull, kFloat32)}, {Filled(kFull, kFloat32)});
}
BENCHMARK_CAPTURE(Unary, Relu, "Relu", AttributeMap{});
BENCHMARK_CAPTURE(Unary, LeakyRelu, "LeakyRelu", AttributeMap{{"alpha", 0.1f}});
BENCHMARK_CAPTURE(Unary, ClipAttributes, "Clip",
                  AttributeMap{{"num_args", 1}, {"min", 0.0f}, {"max", 6.0f}});
BENCHMARK_CAPTURE(Unary, Sigmoid, "Sigmoid", AttributeMap{});
BENCHMARK_CAPTURE(Unary, Tanh, "Tanh", AttributeMap{});
BENCHMARK_CAPTURE(Unary, Exp, "Exp", AttributeMap{});
BENCHMARK_CAPTURE(Unary, Erf, "Erf", AttributeMap{});
BENCHMARK_CAPTURE(Unary, Softplus, "Softplus", AttributeMap{});
BENCHMARK_CAPTURE(Unary, Elu, "Elu", AttributeMap{});
BENCHMARK_CAPTURE(Unary, Selu, "Selu", AttributeMap{});
BENCHMARK_CAPTURE(Unary, ScaledTanh, "ScaledTanh", AttributeMap{{"alpha", 1.7f}, {"beta", 0.6f}});

// Log on positive inputs: 0.125 to 4.25.
void BM_Log(benchmark::State& state) {
  NDArray x = Filled(kFull, kFloat32);
  for (size_t i = 0; i < kElements; ++i) x.Dptr<float>()[i] = std::fabs(x.Dptr<float>()[i]) + 0.25f;
  RunOp(state, "Log", {}, {x}, {Filled(kFull, kFloat32)});
}
BENCHMARK(BM_Log);

// The references: y[i] = f(x[i]) with the C library's scalar functions, as
// the operators computed before, on the same elements (Log's positive).
void BM_LibmLoop(benchmark::State& state, float (*f)(float), bool positive) {
  NDArray in = Filled(kFull, kFloat32);
  const float* x = in.Dptr<float>();
  std::vector<float> px;
  if (positive) {
    for (size_t i = 0; i < kElements; ++i) px.push_back(std::fabs(x[i]) + 0.25f);
    x = px.data();
  }
  std::vector<float> y(kElements);
  for (auto _ : state) {
    for (size_t i = 0; i < kElements; ++i) y[i] = f(x[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}
BENCHMARK_CAPTURE(
    BM_LibmLoop, Sigmoid,
    [](float x) { return static_cast<float>(1.0 / (std::exp(-static_cast<double>(x)) + 1.0)); },
    false);
BENCHMARK_CAPTURE(
    BM_LibmLoop, Tanh, [](float x) { return tanhf(x); }, false);
BENCHMARK_CAPTURE(
    BM_LibmLoop, Exp, [](float x) { return expf(x); }, false);
BENCHMARK_CAPTURE(
    BM_LibmLoop, Log, [](float x) { return logf(x); }, true);
BENCHMARK_CAPTURE(
    BM_LibmLoop, Softplus, [](float x) { return logf(expf(x) + 1.0f); }, false);
BENCHMARK_CAPTURE(
    BM_LibmLoop, Elu, [](float x) { return x >= 0.0f ? x : expf(x) - 1.0f; }, false);
BENCHMARK_CAPTURE(
    BM_LibmLoop, Selu,
    [](float x) {
      const double a = 1.6732632f;
      return x > 0.0f
                 ? 1.0507010f * x
                 : static_cast<float>(std::fma(a, std::exp(double{x}), -a) * double{1.0507010f});
    },
    false);
BENCHMARK_CAPTURE(
    BM_LibmLoop, ScaledTanh, [](float x) { return 1.7f * tanhf(x * 0.6f); }, false);
BENCHMARK_CAPTURE(Unary, HardSwish, "HardSwish", AttributeMap{});
BENCHMARK_CAPTURE(Unary, HardSigmoid, "HardSigmoid", AttributeMap{});
BENCHMARK_CAPTURE(Unary, EltwiseSqrt, "Eltwise",
                  AttributeMap{{"eltwise_type", 14}, {"num_args", 1}});

void BM_PReluPerChannel(benchmark::State& state) {
  RunOp(state, "PRelu", {}, {Filled(kFull, kFloat32), Filled({64, 1, 1}, kFloat32)},
        {Filled(kFull, kFloat32)});
}
BENCHMARK(BM_PReluPerChannel);

void BM_Axpy(benchmark::State& state) {
  RunOp(state, "Axpy", {},
        {Filled({1, 64}, kFloat32), Filled(kFull, kFloat32, 1), Filled(kFull, kFloat32, 2)},
        {Filled(kFull, kFloat32)});
}
BENCHMARK(BM_Axpy);

void BM_EltwiseSumOfTwo(benchmark::State& state) {
  RunOp(state, "Eltwise", {{"eltwise_type", 1}, {"num_args", 2}},
        {Filled(kFull, kFloat32, 1), Filled(kFull, kFloat32, 2)}, {Filled(kFull, kFloat32)});
}
BENCHMARK(BM_EltwiseSumOfTwo);

// ---- comparisons -----------------------------------------------------------

// Operand shapes of the cases: same shape, scalars and the patterns a-f.
struct Pair {
  TShape s0, s1;
};
const Pair kPairs[] = {
    {kFull, kFull},                                      // 0 same shape
    {kFull, TShape()},                                   // 1 data1 scalar
    {TShape(), kFull},                                   // 2 data0 scalar
    {{1, 64, 1, 1}, kFull},   {kFull, {1, 64, 1, 1}},    // 3 a, 4 b
    {{1, 64, 256, 1}, kFull}, {kFull, {1, 64, 256, 1}},  // 5 c, 6 d
    {{1, 64, 1, 256}, kFull}, {kFull, {1, 64, 1, 256}},  // 7 e, 8 f
};

void Compare(benchmark::State& state, const char* type, TypeFlag dtype) {
  const Pair& p = kPairs[state.range(0)];
  RunOp(state, type, {}, {Filled(p.s0, dtype, 1), Filled(p.s1, dtype, 2)}, {Filled(kFull, kBool)});
}
BENCHMARK_CAPTURE(Compare, LessF32, "Less", kFloat32)->DenseRange(0, 8);
BENCHMARK_CAPTURE(Compare, GreaterF32, "Greater", kFloat32)->DenseRange(0, 8);
BENCHMARK_CAPTURE(Compare, EqualF32, "Equal", kFloat32)->DenseRange(0, 2);
BENCHMARK_CAPTURE(Compare, GreaterI8, "Greater", kInt8)->DenseRange(0, 8);
BENCHMARK_CAPTURE(Compare, LessI8, "Less", kInt8)->DenseRange(0, 8);
BENCHMARK_CAPTURE(Compare, LessI64, "Less", kInt64)->Arg(0);
// Same shape, the scalar, and the W-run fill/copy paths (c, d).
BENCHMARK_CAPTURE(Compare, And, "And", kBool)->Arg(0)->Arg(1)->Arg(5)->Arg(6);
BENCHMARK_CAPTURE(Compare, Or, "Or", kBool)->Arg(0)->Arg(1)->Arg(5)->Arg(6);

void BM_WhereF32(benchmark::State& state) {
  const TShape cond = state.range(0) == 0 ? kFull : TShape{1, 64, 1, 1};
  RunOp(state, "Where", {},
        {Filled(cond, kBool), Filled(kFull, kFloat32, 1), Filled(kFull, kFloat32, 2)},
        {Filled(kFull, kFloat32)});
}
BENCHMARK(BM_WhereF32)->Arg(0)->Arg(1);

#if defined(ACT_BENCH_HAVE_OPENCV)
// cv::compare on the same float32 data: same shape (0) and scalar (1).
void CvCompare(benchmark::State& state, int op) {
  cv::setNumThreads(1);
  NDArray a = Filled(kFull, kFloat32, 1), b = Filled(kFull, kFloat32, 2);
  cv::Mat ma(256 * 64, 256, CV_32F, a.Dptr<float>()), mb(256 * 64, 256, CV_32F, b.Dptr<float>());
  cv::Mat out(256 * 64, 256, CV_8U);
  for (auto _ : state) {
    if (state.range(0) == 0) {
      cv::compare(ma, mb, out, op);
    } else {
      cv::compare(ma, cv::Scalar(0.5), out, op);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}
BENCHMARK_CAPTURE(CvCompare, Lt, cv::CMP_LT)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(CvCompare, Gt, cv::CMP_GT)->Arg(0)->Arg(1);
BENCHMARK_CAPTURE(CvCompare, Eq, cv::CMP_EQ)->Arg(0)->Arg(1);

void CvBitwise(benchmark::State& state, bool is_or) {
  cv::setNumThreads(1);
  NDArray a = Filled(kFull, kBool, 1), b = Filled(kFull, kBool, 2);
  cv::Mat ma(256 * 64, 256, CV_8U, a.Dptr<bool>()), mb(256 * 64, 256, CV_8U, b.Dptr<bool>());
  cv::Mat out(256 * 64, 256, CV_8U);
  for (auto _ : state) {
    if (is_or) {
      cv::bitwise_or(ma, mb, out);
    } else {
      cv::bitwise_and(ma, mb, out);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kElements));
}
BENCHMARK_CAPTURE(CvBitwise, And, false);
BENCHMARK_CAPTURE(CvBitwise, Or, true);
#endif

}  // namespace
