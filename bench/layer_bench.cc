// CPU operators against memcpy of the same output bytes in the same run.
// Every figure is output bytes per second (SetBytesProcessed).
//
// Bars: unpadded Dequantize >= 0.3 x memcpy, both channel Transposes >=
// 0.25 x, Concat >= 0.5 x; Softmax on 1000 x 1000 >= 0.2 x memcpy and
// VzSoftmax on the same shape within 1.2 x of Softmax's time; the vector exp
// >= 4 x a loop of the C library's expf on 1 M floats. Slice and the other
// softmax shapes are reported only.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bench_util.h"
#include "vrt/neon_math.h"

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;

NDArray Filled(const TShape& shape, TypeFlag dtype) {
  NDArray t(shape, dtype);
  auto* p = static_cast<uint8_t*>(t.RawData());
  const size_t n = size_t{shape.ProdSize()} * vanto::dnn::TypeSizeOf(dtype);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 5) & 0x3f;
  return t;
}

using vrt_bench::BM_Memcpy;
using vrt_bench::RunOp;

// The reference: memcpy of the output bytes of the cases below, 1x64x112x112
// float32, 1x128x56x56 float32, 1000-wide rows, 1x21x64x64 float32.
BENCHMARK(BM_Memcpy)
    ->Arg(64 * 112 * 112 * 4)
    ->Arg(128 * 56 * 56 * 4)
    ->Arg(21 * 64 * 64 * 4)
    ->Arg(1000 * 1000 * 4);

// Per-channel scales of a quantised feature map, 0.004 to 0.032. (Scales
// made of the fill pattern's bytes are as small as 1e-36, and their products
// subnormal: the figure would time the processor's subnormal assists.)
NDArray Scales(unsigned channels) {
  NDArray t(TShape{channels}, vanto::dnn::kFloat32);
  for (unsigned c = 0; c < channels; ++c)
    t.Dptr<float>()[c] = 0.004f * static_cast<float>(1 + c % 8);
  return t;
}

void BM_DequantizeInt8NCHW(benchmark::State& state) {
  const unsigned pad = static_cast<unsigned>(state.range(0));
  RunOp(state, "Dequantize", {{"num_args", 3}},
        {Filled({1, 64, 112 + pad, 112 + pad}, vanto::dnn::kInt8), Scales(64),
         Filled({64}, vanto::dnn::kInt8)},
        {Filled({1, 64, 112, 112}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_DequantizeInt8NCHW)->Arg(0)->Arg(2);

void BM_DequantizeInt16NHWCSwapped(benchmark::State& state) {
  RunOp(state, "Dequantize",
        {{"data_format", std::string("NHWC")}, {"dquant_remove_padding_endian", 2}},
        {Filled({1, 112, 112, 64}, vanto::dnn::kInt16), Scales(64)},
        {Filled({1, 112, 112, 64}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_DequantizeInt16NHWCSwapped);

void BM_TransposeToChannelsLast(benchmark::State& state) {
  RunOp(state, "Transpose", {{"perm", std::vector<int>{0, 2, 3, 1}}},
        {Filled({1, 64, 112, 112}, vanto::dnn::kFloat32)},
        {Filled({1, 112, 112, 64}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_TransposeToChannelsLast);

void BM_TransposeToChannelsFirst(benchmark::State& state) {
  RunOp(state, "Transpose", {{"perm", std::vector<int>{0, 3, 1, 2}}},
        {Filled({1, 112, 112, 64}, vanto::dnn::kFloat32)},
        {Filled({1, 64, 112, 112}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_TransposeToChannelsFirst);

void BM_ConcatAxis1(benchmark::State& state) {
  RunOp(state, "Concat", {{"num_args", 2}, {"dimension", 1}},
        {Filled({1, 64, 56, 56}, vanto::dnn::kFloat32),
         Filled({1, 64, 56, 56}, vanto::dnn::kFloat32)},
        {Filled({1, 128, 56, 56}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_ConcatAxis1);

void BM_SliceHalfOfAxis1(benchmark::State& state) {
  NDArray starts(TShape{1}, vanto::dnn::kInt64), ends(TShape{1}, vanto::dnn::kInt64),
      axes(TShape{1}, vanto::dnn::kInt64), steps(TShape{1}, vanto::dnn::kInt64);
  *starts.Dptr<int64_t>() = 0;
  *ends.Dptr<int64_t>() = 32;
  *axes.Dptr<int64_t>() = 1;
  *steps.Dptr<int64_t>() = 1;
  RunOp(state, "Slice", {{"num_args", 5}},
        {Filled({1, 64, 112, 112}, vanto::dnn::kFloat32), starts, ends, axes, steps},
        {Filled({1, 32, 112, 112}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_SliceHalfOfAxis1);

void BM_Softmax1000(benchmark::State& state) {
  RunOp(state, "Softmax", {{"axis", -1}}, {Filled({64, 1000}, vanto::dnn::kFloat32)},
        {Filled({64, 1000}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_Softmax1000);

void BM_VzSoftmaxAxis1(benchmark::State& state) {
  RunOp(state, "VzSoftmax", {{"axis", 1}}, {Filled({1, 21, 64, 64}, vanto::dnn::kFloat32)},
        {Filled({1, 21, 64, 64}, vanto::dnn::kFloat32)});
}
BENCHMARK(BM_VzSoftmaxAxis1);

// Softmax and VzSoftmax on the last axis of 1000 x 1000.
void BM_SoftmaxSquare(benchmark::State& state, const char* type) {
  RunOp(state, type, {{"axis", -1}}, {Filled({1000, 1000}, vanto::dnn::kFloat32)},
        {Filled({1000, 1000}, vanto::dnn::kFloat32)});
}
BENCHMARK_CAPTURE(BM_SoftmaxSquare, Softmax, "Softmax");
BENCHMARK_CAPTURE(BM_SoftmaxSquare, VzSoftmax, "VzSoftmax");

// exp of n floats in [-20, 20): the vector function and the C library's,
// in items per second. 1 M floats go through memory; 16 K stay in the
// second-level cache, which gives the functions' own speed without the
// traffic of the data in and out.
std::vector<float> ExpInputs(size_t n) {
  std::vector<float> x(n);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i % 4000) * 0.01f - 20.0f;
  return x;
}

void BM_ExpVector(benchmark::State& state) {
  const std::vector<float> x = ExpInputs(static_cast<size_t>(state.range(0)));
  std::vector<float> y(x.size());
  for (auto _ : state) {
    for (size_t i = 0; i < x.size(); i += 4) vst1q_f32(&y[i], vrt::ExpF32x4(vld1q_f32(&x[i])));
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_ExpVector)->Arg(1 << 20)->Arg(1 << 14);

void BM_ExpLibm(benchmark::State& state) {
  const std::vector<float> x = ExpInputs(static_cast<size_t>(state.range(0)));
  std::vector<float> y(x.size());
  for (auto _ : state) {
    for (size_t i = 0; i < x.size(); ++i) y[i] = expf(x[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_ExpLibm)->Arg(1 << 20)->Arg(1 << 14);

}  // namespace
