// Run-time instruction generation, each figure beside the CPU work it
// replaces: OpenCV resizing the same region.
//
// Counters: words appended per call and stream reallocations per call (a
// fresh stream each call, as the callers make one).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "core/dyn_array.h"
#include "isa/gen_r31.h"
#include "isa/testing/counting_hook.h"
#include "qxrt/qxrt_core.h"

#ifdef ISA_GEN_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

bool SetUpR31() {
  qxrt_global_config_t config = {};
  config.march = QXRT_MARCH_R31;
  config.use_memory_pool = 1;
  config.free_mem_cache_after_unused_times = 64;
  return qxrtSetGlobalConfig(&config) == qxrtSuccess &&
         qxrt_isa_testing::InstallCountingHook() == qxrtSuccess;
}

// Runs generate on a fresh stream per iteration; reports words and
// reallocations per call.
template <typename Generate>
void GenerateLoop(benchmark::State& state, Generate generate) {
  if (!SetUpR31()) {
    state.SkipWithError("configuration failed");
    return;
  }
  int64_t words = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    qxrt_dyn_array_t stream = {};
    qxrtInternalDynArrayCreate(&stream, 8, 0);
    const int64_t before = qxrt_isa_testing::g_host_allocations;
    if (generate(&stream) != qxrtSuccess) {
      state.SkipWithError("generation failed");
      qxrtInternalDynArrayDestroy(&stream);
      break;
    }
    allocations += qxrt_isa_testing::g_host_allocations - before;
    words += stream.count;
    benchmark::DoNotOptimize(stream.data);
    qxrtInternalDynArrayDestroy(&stream);
  }
  const double calls = static_cast<double>(state.iterations());
  state.counters["words"] = static_cast<double>(words) / calls;
  state.counters["reallocs"] = static_cast<double>(allocations) / calls;
}

uint64_t Pair(uint32_t low, uint32_t high) { return uint64_t{high} << 32 | low; }

// The 300 x 400 region at (100, 200) of a 1080 x 1920 NV12 image to 224 x 224.
void BM_R31ImageRoiResize(benchmark::State& state) {
  qxrt_roi_t roi = {};
  roi.start_h = 100;
  roi.start_w = 200;
  roi.size_h = 300;
  roi.size_w = 400;
  GenerateLoop(state, [&](qxrt_dyn_array_t* stream) {
    return qxrt_internal_genImageRoiresizeInstR31(stream, nullptr, &roi, 224, 224, 224, 1080, 1920,
                                                  1920, 1, 3, 4, 5, 6, 1, 0, 0, 0, 0, 128, 0, 0);
  });
}
BENCHMARK(BM_R31ImageRoiResize);

// ROI align at level 1: (320, 384)-(960, 896) in quarter pixels of a
// 64 x 64 x 256 map at stride 8, sampled at 14 x 14 and pooled to 7 x 7.
void BM_R31RoiAlignLevel1(benchmark::State& state) {
  uint64_t done = 1;
  GenerateLoop(state, [&](qxrt_dyn_array_t* stream) {
    return qxrt_internal_genRoiAlignInstForOneRoiR31(
        stream, 320, 384, 960, 896, 2, 8, 0, 1, 0, 8, 8, 0, 0, 3, 0x1000, Pair(1, 64),
        Pair(64, 256), Pair(1, 64), Pair(64, 256), 1, 8192, Pair(1, 7), Pair(7, 256), Pair(1, 8),
        Pair(16, 256), &done);
  });
}
BENCHMARK(BM_R31RoiAlignLevel1);

#ifdef ISA_GEN_BENCH_HAVE_OPENCV
// Reference: the same region of a 1080 x 1920 uint8 plane, bilinear.
void BM_OpenCvImageRoiResize(benchmark::State& state) {
  cv::Mat plane(1080, 1920, CV_8UC1);
  cv::randu(plane, 0, 255);
  const cv::Mat roi = plane(cv::Rect(200, 100, 400, 300));
  cv::Mat out;
  for (auto _ : state) {
    cv::resize(roi, out, cv::Size(224, 224), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_OpenCvImageRoiResize);

// Reference: the same crop (columns 10 to 30, rows 12 to 28 of the map) as
// 64 four-channel images, bilinear to 14 x 14, then area to 7 x 7.
void BM_OpenCvRoiAlignLevel1(benchmark::State& state) {
  std::vector<cv::Mat> crops;
  for (int i = 0; i < 64; ++i) {
    crops.emplace_back(17, 21, CV_8UC4);
    cv::randu(crops.back(), 0, 255);
  }
  cv::Mat sampled, pooled;
  for (auto _ : state) {
    for (const cv::Mat& crop : crops) {
      cv::resize(crop, sampled, cv::Size(14, 14), 0, 0, cv::INTER_LINEAR);
      cv::resize(sampled, pooled, cv::Size(7, 7), 0, 0, cv::INTER_AREA);
      benchmark::DoNotOptimize(pooled.data);
    }
  }
}
BENCHMARK(BM_OpenCvRoiAlignLevel1);
#endif

}  // namespace
