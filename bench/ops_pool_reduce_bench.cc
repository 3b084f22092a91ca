// Reduction, resampling, pooling and normalisation operators against
// references measured in the same run, single thread.
//
// Bars (operator / reference):
//   Reduction kind 1 along axis 1 of 1x256x56x56, input bytes/s vs memcpy >= 0.25
//   bilinear Upsample (half_pixel) and VzResize 1x64x128x128 -> 256x256,
//     output pixels/s vs cv::resize INTER_LINEAR >= 0.33
//   nearest x2 vs INTER_NEAREST >= 0.25; bicubic x2 vs INTER_CUBIC >= 0.2
//   TopK n 100000 (K 1, 100, 1000) vs std::partial_sort of pairs >= 0.5
//   BatchNormalization (1,64,112,112) output bytes/s vs memcpy >= 0.3,
//   InstanceNormalization >= 0.15, LayerNormalization (256,1024) >= 0.2
// The rest is reported only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"

#ifdef OPS_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;

// Fills a tensor of `shape` from a std::mt19937 seeded with `seed`, so the data is the same in
// every run. Float32 elements are uniform in [0.5, 2.0), so none is zero or negative. Int64 and
// int32 elements are all 1. Any other dtype is returned as constructed.
NDArray Random(const TShape& shape, TypeFlag dtype = vanto::dnn::kFloat32, unsigned seed = 1) {
  NDArray t(shape, dtype);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(0.5f, 2.0f);
  const size_t n = shape.ProdSize();
  if (dtype == vanto::dnn::kFloat32) {
    float* p = t.Dptr<float>();
    for (size_t i = 0; i < n; ++i) p[i] = d(rng);
  } else if (dtype == vanto::dnn::kInt64) {
    int64_t* p = t.Dptr<int64_t>();
    for (size_t i = 0; i < n; ++i) p[i] = 1;
  } else if (dtype == vanto::dnn::kInt32) {
    int32_t* p = t.Dptr<int32_t>();
    for (size_t i = 0; i < n; ++i) p[i] = 1;
  }
  return t;
}

// Wraps a braced list of name/value pairs in an AttributeMap, so call sites can write
// `Map({{"axis", 1}})` inline.
AttributeMap Map(
    std::initializer_list<std::pair<const std::string, vanto::dnn::AttributeValue>> l) {
  return AttributeMap(l);
}

using vrt_bench::BM_Memcpy;
using vrt_bench::Bytes;
using vrt_bench::Items;
using vrt_bench::RunOp;

// The memcpy references in bytes: 256*56*56*4 = 3,211,264 for the reduction input, 64*112*112*4 =
// 3,211,264 for the BatchNormalization output, 256*1024*4 = 1,048,576 for LayerNormalization, and
// 64*56*56*4 = 802,816 for the smaller tensors.
BENCHMARK(BM_Memcpy)
    ->Arg(256 * 56 * 56 * 4)
    ->Arg(64 * 112 * 112 * 4)
    ->Arg(256 * 1024 * 4)
    ->Arg(64 * 56 * 56 * 4);

// ---- reductions -------------------------------------------------------------

void BM_ReductionAxis1(benchmark::State& state) {
  // The output keeps rank 4 with axis 1 shrunk to extent 1. Throughput is counted on input bytes:
  // 802,816 floats * 4 = 3,211,264 per iteration, which matches the first memcpy argument.
  const TShape x{1, 256, 56, 56};
  RunOp(state, "Reduction",
        Map({{"reduction_type", static_cast<int>(state.range(0))}, {"axes", std::vector<int>{1}}}),
        {Random(x)}, {NDArray(TShape{1, 1, 56, 56}, vanto::dnn::kFloat32)},
        Bytes(int64_t{x.ProdSize()} * 4));
}
// Each argument is passed through unchanged as `reduction_type`.
BENCHMARK(BM_ReductionAxis1)->Arg(1)->Arg(4);

void BM_ReduceL2Axis1(benchmark::State& state) {
  const TShape x{1, 256, 56, 56};
  RunOp(state, "ReduceL2", Map({{"axes", std::vector<int>{1}}}), {Random(x)},
        {NDArray(TShape{1, 1, 56, 56}, vanto::dnn::kFloat32)}, Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_ReduceL2Axis1);

// No `axes` attribute is given, and the output is allocated as a single element.
void BM_ReductionWhole(benchmark::State& state) {
  const TShape x{1, 256, 56, 56};
  RunOp(state, "Reduction", Map({{"reduction_type", 1}}), {Random(x)},
        {NDArray(TShape{1}, vanto::dnn::kFloat32)}, Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_ReductionWhole);

void BM_ArgMax(benchmark::State& state) {
  const TShape x{1, 256, 56, 56};
  // The indices come out as int64 in shape {1,1,56,56}, but bytes are counted on the float input
  // so the figure lines up with the other reductions.
  RunOp(state, "ArgMax", Map({{"axis", 1}}), {Random(x)},
        {NDArray(TShape{1, 1, 56, 56}, vanto::dnn::kInt64)}, Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_ArgMax);

void BM_CumSum(benchmark::State& state) {
  const TShape x{1, 256, 56, 56};
  // The axis arrives as a one-element int32 input tensor, not as an attribute. Argument 1 runs
  // along the 256 channels; argument 3 runs along the 56-wide last axis.
  NDArray axis(TShape{1}, vanto::dnn::kInt32);
  axis.Dptr<int32_t>()[0] = static_cast<int32_t>(state.range(0));
  RunOp(state, "CumSum", {}, {Random(x), axis}, {NDArray(x, vanto::dnn::kFloat32)},
        Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_CumSum)->Arg(1)->Arg(3);

// ---- top-k ------------------------------------------------------------------

void BM_TopK(benchmark::State& state) {
  // K is written into an int64 input tensor. Items(n) counts the 100,000 inputs whatever K is, so
  // the three sizes and the reference compare per input element.
  const uint32_t n = 100000, k = static_cast<uint32_t>(state.range(0));
  NDArray kt(TShape{1}, vanto::dnn::kInt64);
  kt.Dptr<int64_t>()[0] = k;
  RunOp(state, "TopK", {}, {Random(TShape{1, n}), kt},
        {NDArray(TShape{1, k}, vanto::dnn::kFloat32), NDArray(TShape{1, k}, vanto::dnn::kInt64)},
        Items(n));
}
BENCHMARK(BM_TopK)->Arg(1)->Arg(100)->Arg(1000);

// Pairs each value with its index and partially sorts the first K. The same 100,000 values, the
// same K and the same item count are used as in BM_TopK.
void BM_PartialSortReference(benchmark::State& state) {
  const size_t n = 100000, k = static_cast<size_t>(state.range(0));
  NDArray x = Random(TShape{static_cast<uint32_t>(n)});
  const float* v = x.Dptr<float>();
  std::vector<std::pair<float, int>> pairs(n);
  for (auto _ : state) {
    // The pairs are rebuilt every iteration because partial_sort reorders the whole vector, and
    // the rebuild is part of the timed cost.
    for (size_t i = 0; i < n; ++i) pairs[i] = {v[i], static_cast<int>(i)};
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(),
                      [](const auto& a, const auto& b) {
                        // Larger values come first, and equal values keep the smaller index first.
                        // This gives a strict weak ordering and a fixed result on ties.
                        return a.first > b.first || (a.first == b.first && a.second < b.second);
                      });
    benchmark::DoNotOptimize(pairs.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_PartialSortReference)->Arg(1)->Arg(100)->Arg(1000);

// ---- resampling -------------------------------------------------------------

const TShape kResizeIn{1, 64, 128, 128};
const TShape kResizeOut{1, 64, 256, 256};
// 64 channels * 256 * 256 = 4,194,304 output pixels per iteration. The same count is used for
// Upsample, VzResize and the OpenCV reference.
constexpr int64_t kResizePixels = 64LL * 256 * 256;

// Per-axis scales {1, 1, 2, 2} leave N and C alone and double H and W: 128 becomes 256, which
// matches kResizeOut.
NDArray Scales() {
  NDArray s(TShape{4}, vanto::dnn::kFloat32);
  float* p = s.Dptr<float>();
  p[0] = p[1] = 1;
  p[2] = p[3] = 2;
  return s;
}

void BM_Upsample(benchmark::State& state) {
  // Arguments 1, 2 and 3 are passed as the integer `mode` without translation.
  const int mode = static_cast<int>(state.range(0));
  RunOp(state, "Upsample",
        Map({{"num_inputs", 2},
             {"mode", mode},
             {"coordinate_transformation_mode", std::string("half_pixel")}}),
        {Random(kResizeIn), Scales()}, {NDArray(kResizeOut, vanto::dnn::kFloat32)},
        Items(kResizePixels));
}
BENCHMARK(BM_Upsample)->Arg(1)->Arg(2)->Arg(3);

void BM_VzResize(benchmark::State& state) {
  // Target sizes {1, 64, 256, 256}. The two zero-length float tensors fill the second and third
  // input positions, so `sizes` arrives as the fourth input.
  NDArray sizes(TShape{4}, vanto::dnn::kInt64);
  int64_t* s = sizes.Dptr<int64_t>();
  s[0] = 1, s[1] = 64, s[2] = 256, s[3] = 256;
  RunOp(state, "VzResize", Map({{"coordinate_transformation_mode", std::string("align_corners")}}),
        {Random(kResizeIn), NDArray(TShape{0}, vanto::dnn::kFloat32),
         NDArray(TShape{0}, vanto::dnn::kFloat32), sizes},
        {NDArray(kResizeOut, vanto::dnn::kFloat32)}, Items(kResizePixels));
}
BENCHMARK(BM_VzResize);

#ifdef OPS_BENCH_HAVE_OPENCV
void BM_CvResizeReference(benchmark::State& state) {
  // Pins OpenCV to one thread to match the single-thread comparison.
  cv::setNumThreads(1);
  const int interpolation = static_cast<int>(state.range(0));
  NDArray x = Random(kResizeIn);
  std::vector<float> out(static_cast<size_t>(kResizePixels));
  for (auto _ : state) {
    for (int p = 0; p < 64; ++p) {
      // Wraps channel plane p (offset p*128*128 floats) of the NCHW tensor as a Mat header without
      // copying. `dst` wraps the matching 256x256 plane of `out`, already sized and typed, so
      // cv::resize writes straight into `out`.
      cv::Mat src(128, 128, CV_32F, x.Dptr<float>() + p * 128 * 128);
      cv::Mat dst(256, 256, CV_32F, out.data() + p * 256 * 256);
      cv::resize(src, dst, dst.size(), 0, 0, interpolation);
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts all 64 output planes, the same as Items(kResizePixels).
  state.SetItemsProcessed(state.iterations() * kResizePixels);
}
// The arguments are OpenCV interpolation flags, handed straight to cv::resize.
BENCHMARK(BM_CvResizeReference)
    ->Arg(cv::INTER_NEAREST)
    ->Arg(cv::INTER_LINEAR)
    ->Arg(cv::INTER_CUBIC);
#endif

void BM_GridSample(benchmark::State& state) {
  const uint32_t h = 64, w = 64;
  NDArray grid(TShape{1, h, w, 2}, vanto::dnn::kFloat32);
  float* g = grid.Dptr<float>();
  // The grid holds 64*64 coordinate pairs (8,192 floats). Each value is sin(0.01 i) * 0.9, so all
  // of them lie within [-0.9, 0.9].
  for (uint32_t i = 0; i < h * w * 2; ++i) g[i] = std::sin(0.01f * i) * 0.9f;
  // The `sizes` attribute {64, 64} matches the grid's h and w. Items are 64 * 64 * 64 = 262,144
  // output values.
  RunOp(state, "GridSample", Map({{"sizes", std::vector<int>{64, 64}}}),
        {Random(TShape{1, 64, 128, 128}), grid},
        {NDArray(TShape{1, 64, h, w}, vanto::dnn::kFloat32)}, Items(64LL * h * w));
}
BENCHMARK(BM_GridSample);

// ---- pooling and normalisation ----------------------------------------------

void BM_BatchNormalization(benchmark::State& state) {
  const TShape x{1, 64, 112, 112};
  // Four 64-element per-channel inputs, seeded 2 to 5 so they differ from each other and from `x`
  // (seed 1). All values are positive.
  RunOp(state, "BatchNormalization", {},
        {Random(x), Random(TShape{64}, vanto::dnn::kFloat32, 2),
         Random(TShape{64}, vanto::dnn::kFloat32, 3), Random(TShape{64}, vanto::dnn::kFloat32, 4),
         Random(TShape{64}, vanto::dnn::kFloat32, 5)},
        {NDArray(x, vanto::dnn::kFloat32)}, Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_BatchNormalization);

void BM_InstanceNormalization(benchmark::State& state) {
  const TShape x{1, 64, 112, 112};
  // Two 64-element per-channel inputs, seeded 2 and 3.
  RunOp(state, "InstanceNormalization", {},
        {Random(x), Random(TShape{64}, vanto::dnn::kFloat32, 2),
         Random(TShape{64}, vanto::dnn::kFloat32, 3)},
        {NDArray(x, vanto::dnn::kFloat32)}, Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_InstanceNormalization);

void BM_LayerNormalization(benchmark::State& state) {
  const TShape x{256, 1024};
  // Axis -1 is the 1024-wide last axis, and both extra inputs have 1024 elements to match it.
  RunOp(state, "LayerNormalization", Map({{"axis", -1}}),
        {Random(x), Random(TShape{1024}, vanto::dnn::kFloat32, 2),
         Random(TShape{1024}, vanto::dnn::kFloat32, 3)},
        {NDArray(x, vanto::dnn::kFloat32)}, Bytes(int64_t{x.ProdSize()} * 4));
}
BENCHMARK(BM_LayerNormalization);

void BM_Pool(benchmark::State& state) {
  // `range(0)` indexes this array directly, so the registered arguments must stay in 0..2.
  static const char* const kTypes[] = {"MaxPool", "AveragePool", "LpPool"};
  // A 3x3 kernel with stride 2 and one pixel of padding on each side gives floor((112 + 2 - 3) /
  // 2) + 1 = 56, which is the output height and width here.
  const TShape x{1, 64, 112, 112}, y{1, 64, 56, 56};
  RunOp(state, kTypes[state.range(0)],
        Map({{"kernel_shape", std::vector<int>{3, 3}},
             {"strides", std::vector<int>{2, 2}},
             {"pads", std::vector<int>{1, 1, 1, 1}}}),
        {Random(x)}, {NDArray(y, vanto::dnn::kFloat32)}, Items(int64_t{y.ProdSize()}));
}
BENCHMARK(BM_Pool)->Arg(0)->Arg(1)->Arg(2);

void BM_LocalNorms(benchmark::State& state) {
  const TShape x{1, 64, 56, 56};
  // 0 selects LRN with its four attributes. 1 selects MVN with an empty attribute map. 2 and 3
  // select Normalize with `across_spatial` 1 and 0 respectively, plus an extra 64-element input.
  const int which = static_cast<int>(state.range(0));
  std::vector<NDArray> in = {Random(x)};
  AttributeMap attrs;
  const char* type = "LRN";
  if (which == 0) {
    attrs = Map({{"size", 5}, {"alpha", 1e-4f}, {"beta", 0.75f}, {"bias", 1.0f}});
  } else if (which == 1) {
    type = "MVN";
  } else {
    type = "Normalize";
    attrs = Map({{"across_spatial", which == 2 ? 1 : 0}, {"channel_shared", 0}, {"eps", 1e-10f}});
    // This uses the default seed 1 and the same distribution as `x`, so its 64 values equal the
    // first 64 elements of `x`.
    in.push_back(Random(TShape{64}));
  }
  RunOp(state, type, attrs, in, {NDArray(x, vanto::dnn::kFloat32)}, Items(int64_t{x.ProdSize()}));
}
BENCHMARK(BM_LocalNorms)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

void BM_LpNormalization(benchmark::State& state) {
  const TShape x{64, 1024};
  // The axis is given as a one-element vector naming the 1024-wide dimension.
  RunOp(state, "LpNormalization", Map({{"axis", std::vector<int>{1}}}), {Random(x)},
        {NDArray(x, vanto::dnn::kFloat32)}, Items(int64_t{x.ProdSize()}));
}
BENCHMARK(BM_LpNormalization);

}  // namespace
