// Run-time instruction generation against the CPU work it replaces.
//
// "Q5A": ROI align of one ROI of a 64x64x256 feature map (strides 16, a
// 10x10-pixel ROI pooled to 7x7 through a 14x14 grid), and the resizer-
// mimicking generator for a 640x480 ROI of a 1920x1080 NV12 image resized to
// 224x224. The references resize the same pixels with OpenCV on the CPU:
// the generators must cost a small fraction of that.
//
// Counters: words appended per call, and host allocations per call (the
// memory hook's count: block-start arrays and any stream growth; the stream
// keeps its capacity between calls as the host-side operators' does).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <vector>

#include "core/dyn_array.h"
#include "isa/gen_q5.h"
#include "isa/testing/counting_hook.h"

#ifdef ISA_GEN_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Counts host allocations for its lifetime.
class CountedHooks {
 public:
  CountedHooks() {
    qxrt_isa_testing::InstallCountingHook();
    qxrt_isa_testing::g_host_allocations = 0;
  }
  ~CountedHooks() {
    qxrt_memory_hook_t hook = {};
    hook.free_fn = free;
    qxrtSetGlobalMemoryHook(&hook);
  }
};

// A stream with the host-side operators' initial capacity ("Q5A": 8192
// words per ROI).
struct Stream {
  qxrt_dyn_array_t array = {};
  Stream() { qxrtInternalDynArrayCreate(&array, 8, 8192); }
  ~Stream() { qxrtInternalDynArrayDestroy(&array); }
};

template <typename Generate>
void RunGenerator(benchmark::State& state, Generate generate) {
  Stream stream;
  uint32_t words = 0;
  if (generate(&stream.array) != qxrtSuccess) {
    state.SkipWithError("generation failed");
    return;
  }
  words = stream.array.count;
  CountedHooks hooks;
  for (auto _ : state) {
    stream.array.count = 0;
    if (generate(&stream.array) != qxrtSuccess) {
      state.SkipWithError("generation failed");
      return;
    }
    benchmark::DoNotOptimize(stream.array.data);
  }
  state.counters["words_per_call"] = words;
  state.counters["mallocs_per_call"] =
      benchmark::Counter(static_cast<double>(qxrt_isa_testing::g_host_allocations),
                         benchmark::Counter::kAvgIterations);
}

void BM_RoiAlignQ5A(benchmark::State& state) {
  const qxrt_dimension_t valid = {1, 64, 64, 256}, aligned = {1, 64, 64, 256};
  const qxrt_dimension_t pooled = {1, 7, 7, 256};
  RunGenerator(state, [&](qxrt_dyn_array_t* stream) {
    uint64_t cycles = 0;
    return qxrt_internal_genRoiAlignInstForOneRoiQ5Q5A(stream, 0, 0, 640, 640, 0, 1, 0, 16, 16, 0,
                                                       0, 3, 0, valid, aligned, 14, 1, 0, pooled, 1,
                                                       7, 8, 256, 14, 1, &cycles);
  });
}
BENCHMARK(BM_RoiAlignQ5A);

void BM_MimicQ5A(benchmark::State& state) {
  RunGenerator(state, [&](qxrt_dyn_array_t* stream) {
    uint64_t cycles = 0;
    uint32_t unsupported = 1;
    return qxrt_internal_genMimicResizerInstQ5Q5A(stream, &unsupported, 1080, 1920, 1920, 640, 300,
                                                  1279, 779, 224, 224, 14, 0, 0, 1, 224, 1,
                                                  &cycles);
  });
}
BENCHMARK(BM_MimicQ5A);

#ifdef ISA_GEN_BENCH_HAVE_OPENCV
// The ROI's 10x10 pixels of 256 channels as 64 four-channel images,
// bilinear to the 14x14 grid, then averaged to 7x7.
void BM_RoiAlignCvReference(benchmark::State& state) {
  cv::setNumThreads(1);
  std::vector<cv::Mat> crops;
  for (int i = 0; i < 64; ++i) {
    crops.emplace_back(10, 10, CV_8UC4);
    cv::randu(crops.back(), 0, 255);
  }
  cv::Mat grid(14, 14, CV_8UC4), out(7, 7, CV_8UC4);
  for (auto _ : state) {
    for (const cv::Mat& crop : crops) {
      cv::resize(crop, grid, grid.size(), 0, 0, cv::INTER_LINEAR);
      cv::resize(grid, out, out.size(), 0, 0, cv::INTER_AREA);
      benchmark::DoNotOptimize(out.data);
    }
  }
}
BENCHMARK(BM_RoiAlignCvReference);

// The same Y-plane ROI of a 1920x1080 image, bilinear to 224x224.
void BM_MimicCvReference(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat y(1080, 1920, CV_8UC1);
  cv::randu(y, 0, 255);
  const cv::Mat roi = y(cv::Rect(640, 300, 640, 480));
  cv::Mat out(224, 224, CV_8UC1);
  for (auto _ : state) {
    cv::resize(roi, out, out.size(), 0, 0, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_MimicCvReference);
#endif

}  // namespace
