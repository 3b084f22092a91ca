// Linear quantisation and detection post-processing against references of
// the same work in the same run, single thread.
//
// Bars:
//   DequantizeLinear int8 -> f32 per axis, 1x256x56x56: output bytes/s
//     >= 0.3 x BM_Memcpy of those bytes.
//   QuantizeLinear f32 -> int8, same shape: input bytes/s >= 0.1 x BM_Memcpy.
//   NMS, R 20000, pre 6000, post 300 (dense and sparse overlap): time
//     <= 10 x BM_StableSortRows (std::stable_sort of the 20000 row pointers).
//   RoiAlign on 1x256x64x64 f32, 300 ROIs of 4-32 cells, 7x7 output,
//     sampling 2 and adaptive: samples x channels / s >= 0.25 x BM_CvRemap
//     (cv::remap INTER_LINEAR, f32, one thread) over as many samples.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench_util.h"

#if defined(DETECTION_BENCH_HAVE_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using vanto::dnn::AttributeMap;
using vanto::dnn::NDArray;
using vanto::dnn::TShape;
using vrt_bench::BM_Memcpy;
using vrt_bench::RunOp;

// A small deterministic generator (no libc state shared between cases).
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : s_(seed) {}
  float Uniform(float lo, float hi) {
    s_ = s_ * 1664525u + 1013904223u;
    return lo + (hi - lo) * static_cast<float>(s_ >> 8) * (1.0f / 16777216.0f);
  }

 private:
  uint32_t s_;
};

// int8 codes spread over their whole range.
NDArray Codes(const TShape& shape, uint32_t seed) {
  NDArray t(shape, vanto::dnn::kInt8);
  Lcg g(seed);
  int8_t* p = t.Dptr<int8_t>();
  for (uint32_t i = 0; i < shape.ProdSize(); ++i) {
    p[i] = static_cast<int8_t>(std::floor(g.Uniform(-128, 128)));
  }
  return t;
}

// ---- linear quantisation ------------------------------------------------------

constexpr uint32_t kQC = 256, kQH = 56, kQW = 56;
constexpr int64_t kQuantFloatBytes = int64_t{kQC} * kQH * kQW * 4;
BENCHMARK(BM_Memcpy)->Arg(kQuantFloatBytes);

AttributeMap PerChannel() { return {{"num_inputs", 3}, {"axis", 1}}; }

NDArray Scales() {
  NDArray s({kQC}, vanto::dnn::kFloat32);
  Lcg g(7);
  for (uint32_t c = 0; c < kQC; ++c) s.Dptr<float>()[c] = g.Uniform(0.05f, 0.5f);
  return s;
}

void BM_DequantizeLinearInt8PerAxis(benchmark::State& state) {
  RunOp(state, "DequantizeLinear", PerChannel(),
        {Codes({1, kQC, kQH, kQW}, 1), Scales(), Codes({kQC}, 2)},
        {NDArray({1, kQC, kQH, kQW}, vanto::dnn::kFloat32)});  // output bytes
}
BENCHMARK(BM_DequantizeLinearInt8PerAxis);

void BM_QuantizeLinearFloatToInt8PerAxis(benchmark::State& state) {
  // Per-channel scales calibrated for the data: channel c spans about
  // +-128 steps of its scale, so a few values clamp.
  NDArray scales = Scales();
  NDArray x({1, kQC, kQH, kQW}, vanto::dnn::kFloat32);
  Lcg g(11);
  for (uint32_t c = 0; c < kQC; ++c) {
    const float range = 130.0f * scales.Dptr<float>()[c];
    float* plane = x.Dptr<float>() + size_t{c} * kQH * kQW;
    for (uint32_t i = 0; i < kQH * kQW; ++i) plane[i] = g.Uniform(-range, range);
  }
  RunOp(state, "QuantizeLinear", PerChannel(), {x, scales, Codes({kQC}, 2)},
        {NDArray({1, kQC, kQH, kQW}, vanto::dnn::kInt8)},
        vrt_bench::Bytes(kQuantFloatBytes));  // input bytes
}
BENCHMARK(BM_QuantizeLinearFloatToInt8PerAxis);

// ---- NMS ------------------------------------------------------------------------

constexpr uint32_t kRows = 20000;

// 20000 box rows (score, class, x1, y1, x2, y2) on a 1000 x 1000 image.
// Dense: boxes of 40-120 pixels around 30 centres, so most overlap a
// better one. Sparse: boxes of 4-12 pixels anywhere, which rarely meet.
std::vector<float> BoxRows(bool dense) {
  Lcg g(dense ? 3 : 5);
  std::vector<float> rows;
  rows.reserve(kRows * 6);
  for (uint32_t r = 0; r < kRows; ++r) {
    float cx, cy, side;
    if (dense) {
      const float centre = std::floor(g.Uniform(0, 30));
      cx = 100 + 25 * centre + g.Uniform(-15, 15);
      cy = 200 + 15 * centre + g.Uniform(-15, 15);
      side = g.Uniform(40, 120);
    } else {
      cx = g.Uniform(0, 1000);
      cy = g.Uniform(0, 1000);
      side = g.Uniform(4, 12);
    }
    rows.insert(rows.end(), {g.Uniform(0.02f, 1.0f), std::floor(g.Uniform(1, 4)), cx - side / 2,
                             cy - side / 2, cx + side / 2, cy + side / 2});
  }
  return rows;
}

void BM_NMS(benchmark::State& state) {
  NDArray x({1, kRows, 6}, vanto::dnn::kFloat32);
  const std::vector<float> rows = BoxRows(state.range(0) != 0);
  std::memcpy(x.Dptr<float>(), rows.data(), rows.size() * sizeof(float));
  RunOp(state, "NMS", {{"pre_nms_topn", 6000}, {"post_nms_topn", 300}, {"nms_thresh", 0.7f}}, {x},
        {NDArray({1, 300, 6}, vanto::dnn::kFloat32)}, vrt_bench::Figure{});  // time only
}
BENCHMARK(BM_NMS)->ArgName("dense")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The reference: std::stable_sort of the row pointers by falling score.
void BM_StableSortRows(benchmark::State& state) {
  const std::vector<float> rows = BoxRows(state.range(0) != 0);
  std::vector<const float*> order(kRows);
  for (auto _ : state) {
    for (uint32_t r = 0; r < kRows; ++r) order[r] = rows.data() + size_t{r} * 6;
    std::stable_sort(order.begin(), order.end(),
                     [](const float* a, const float* b) { return a[0] > b[0]; });
    benchmark::DoNotOptimize(order.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_StableSortRows)->ArgName("dense")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// ---- RoiAlign ---------------------------------------------------------------------

constexpr uint32_t kAC = 256, kAH = 64, kAW = 64, kRois = 300, kPooled = 7;

// 300 ROIs (x1, y1, x2, y2) of 4-32 cells inside the map.
std::vector<float> Rois() {
  Lcg g(13);
  std::vector<float> rois;
  for (uint32_t r = 0; r < kRois; ++r) {
    const float w = g.Uniform(4, 32), h = g.Uniform(4, 32);
    const float x1 = g.Uniform(0, kAW - w), y1 = g.Uniform(0, kAH - h);
    rois.insert(rois.end(), {x1, y1, x1 + w, y1 + h});
  }
  return rois;
}

// Bilinear samples per channel: 7 x 7 bins of ratio x ratio points, or with
// ratio 0 ceil(bin height) x ceil(bin width) points.
int64_t SamplesPerChannel(const std::vector<float>& rois, int ratio) {
  int64_t n = 0;
  for (uint32_t r = 0; r < kRois; ++r) {
    const float* b = &rois[r * 4];
    const float bin_w = std::max(b[2] - b[0], 1.0f) / kPooled;
    const float bin_h = std::max(b[3] - b[1], 1.0f) / kPooled;
    const int64_t grid = ratio > 0 ? int64_t{ratio} * ratio
                                   : static_cast<int64_t>(std::ceil(bin_h) * std::ceil(bin_w));
    n += int64_t{kPooled} * kPooled * grid;
  }
  return n;
}

void BM_RoiAlign(benchmark::State& state) {
  const int ratio = static_cast<int>(state.range(0));
  const std::vector<float> rois = Rois();
  NDArray x({1, kAC, kAH, kAW}, vanto::dnn::kFloat32);
  Lcg g(17);
  for (uint32_t i = 0; i < x.Shape().ProdSize(); ++i) x.Dptr<float>()[i] = g.Uniform(-1, 1);
  NDArray r({kRois, 4}, vanto::dnn::kFloat32);
  std::memcpy(r.Dptr<float>(), rois.data(), rois.size() * sizeof(float));
  NDArray batch({kRois}, vanto::dnn::kInt64);
  std::fill(batch.Dptr<int64_t>(), batch.Dptr<int64_t>() + kRois, 0);
  const AttributeMap attrs = {{"output_height", static_cast<int>(kPooled)},
                              {"output_width", static_cast<int>(kPooled)},
                              {"sampling_ratio", ratio}};
  RunOp(state, "RoiAlign", attrs, {x, r, batch},
        {NDArray({kRois, kAC, kPooled, kPooled}, vanto::dnn::kFloat32)},
        vrt_bench::Items(SamplesPerChannel(rois, ratio) * kAC));
}
BENCHMARK(BM_RoiAlign)->ArgName("sampling")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);

#if defined(DETECTION_BENCH_HAVE_OPENCV)
// The reference: cv::remap INTER_LINEAR of every channel plane at as many
// points as RoiAlign samples per channel (the same ROI grids), one thread.
void BM_CvRemap(benchmark::State& state) {
  const int ratio = static_cast<int>(state.range(0));
  const std::vector<float> rois = Rois();
  std::vector<float> xs, ys;
  for (uint32_t r = 0; r < kRois; ++r) {
    const float* b = &rois[r * 4];
    const float bin_w = std::max(b[2] - b[0], 1.0f) / kPooled;
    const float bin_h = std::max(b[3] - b[1], 1.0f) / kPooled;
    const int gh = ratio > 0 ? ratio : static_cast<int>(std::ceil(bin_h));
    const int gw = ratio > 0 ? ratio : static_cast<int>(std::ceil(bin_w));
    for (uint32_t ph = 0; ph < kPooled; ++ph) {
      for (uint32_t pw = 0; pw < kPooled; ++pw) {
        for (int iy = 0; iy < gh; ++iy) {
          for (int ix = 0; ix < gw; ++ix) {
            ys.push_back(b[1] + ph * bin_h + (iy + 0.5f) * bin_h / gh);
            xs.push_back(b[0] + pw * bin_w + (ix + 0.5f) * bin_w / gw);
          }
        }
      }
    }
  }
  // remap takes fewer than 2^15 columns: rows of 1024 points, the last
  // padded with points at the origin (counted, like RoiAlign's samples).
  const int n = static_cast<int>(xs.size());
  const int rows = (n + 1023) / 1024;
  xs.resize(size_t{1024} * rows, 0.0f);
  ys.resize(size_t{1024} * rows, 0.0f);
  cv::Mat map_x(rows, 1024, CV_32F, xs.data()), map_y(rows, 1024, CV_32F, ys.data());
  std::vector<float> planes(size_t{kAC} * kAH * kAW);
  Lcg g(17);
  for (float& v : planes) v = g.Uniform(-1, 1);
  cv::Mat dst(rows, 1024, CV_32F);
  cv::setNumThreads(1);
  for (auto _ : state) {
    for (uint32_t c = 0; c < kAC; ++c) {
      cv::Mat plane(kAH, kAW, CV_32F, planes.data() + size_t{c} * kAH * kAW);
      cv::remap(plane, dst, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
      benchmark::DoNotOptimize(dst.data);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{rows} * 1024 * kAC);
}
BENCHMARK(BM_CvRemap)->ArgName("sampling")->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
