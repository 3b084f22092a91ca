// Host-side segment operators against references measured in the same run:
//   * float softmax kernel (1x1x1x1000 and 1x64x64x21, axis set) against a
//     plain loop: max, expf, sum, divide (bar 1.5x);
//   * stepwise fit of a 4 MiB int8 feature, operator end to end, against a
//     memcpy of 4 MiB (bar 5x);
//   * the multiply-add kernel over 1 M elements with full-shape operands
//     against a memcpy of 16 bytes per element (bar 2x);
//   * the write-back with re-layout of a 1x56x56x256 int8 output into
//     NHCW_8W4C against a memcpy of the same bytes (bar 4x).
//   * the RCNN kernel over 300 proposals x 81 classes against a plain loop of
//     expf over the same scores (bar 3x);
//   * the detection ranks over 4095 candidates (stable bar 1.5x, counting
//     bar 1x) against std::stable_sort of the same (score, index) pairs;
//   * the detection kernel with 3 heads and 20 000 passing candidates
//     (reported only).
// Unified address space (the march of the loaded model), stand-in time scale
// 0.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <vector>

#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "hostops/testing/harness.h"
#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_sys.h"

#ifdef HOSTOPS_BENCH_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace hostops_testing;

// Shared reference: src is filled with 1 and dst starts zeroed; DoNotOptimize and ClobberMemory
// keep the copy from being removed, and the byte count sets its throughput beside each operator's.
void Memcpy(benchmark::State& state, size_t bytes) {
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- Softmax -------------------------------------------------------------------

std::vector<float> Logits(size_t n) {
  // Fixed seed 5 gives the kernel and the plain loop identical logits in -6..6 for each shape.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-6.0f, 6.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

qxrt_dimension_t SoftmaxDims(int64_t which) {
  // Argument 0 is one group of 1000 values; argument 1 is 64 x 64 = 4096 groups of 21, which is
  // 86,016 values in all.
  return which == 0 ? qxrt_dimension_t{1, 1, 1, 1000} : qxrt_dimension_t{1, 64, 64, 21};
}

void BM_SoftmaxFloatKernel(benchmark::State& state) {
  const qxrt_dimension_t d = SoftmaxDims(state.range(0));
  // uint64_t{d.n} makes the whole product 64-bit before it sizes the vector.
  const std::vector<float> x = Logits(uint64_t{d.n} * d.h * d.w * d.c);
  std::vector<float> y(x.size());
  for (auto _ : state) {
    qxrtCalculateSoftmaxFloat(x.data(), d, y.data(), 1);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}
BENCHMARK(BM_SoftmaxFloatKernel)->Arg(0)->Arg(1);

// The reference: a plain loop over each group of c values.
void BM_SoftmaxPlainLoop(benchmark::State& state) {
  const qxrt_dimension_t d = SoftmaxDims(state.range(0));
  const std::vector<float> x = Logits(uint64_t{d.n} * d.h * d.w * d.c);
  std::vector<float> y(x.size());
  // Groups are c consecutive values: 1000 / 1000 = 1 group, or 86,016 / 21 = 4096 groups.
  const size_t c = d.c, groups = x.size() / c;
  for (auto _ : state) {
    for (size_t g = 0; g < groups; ++g) {
      const float* in = x.data() + g * c;
      float* out = y.data() + g * c;
      // Subtracting the group maximum keeps every expf argument at or below 0, so no term
      // overflows and the largest term is exactly 1.
      float m = in[0];
      for (size_t j = 1; j < c; ++j) m = in[j] > m ? in[j] : m;
      float s = 0;
      for (size_t j = 0; j < c; ++j) {
        out[j] = expf(in[j] - m);
        s += out[j];
      }
      // Dividing by the sum s makes each group add up to 1.
      for (size_t j = 0; j < c; ++j) out[j] /= s;
    }
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * x.size()));
}
BENCHMARK(BM_SoftmaxPlainLoop)->Arg(0)->Arg(1);

// ---- Stepwise fit ----------------------------------------------------------------

constexpr uint32_t kStepwiseBytes = 4u << 20;

void BM_StepwiseFitOperator(benchmark::State& state) {
  Segment s;
  s.type = 10;
  // 1276 zero bytes, of which the last 256 (offsets 1020 to 1275) are then set to 255 down to 0.
  s.params.assign(1276, 0);
  for (int k = 0; k < 256; ++k) s.params[1020 + k] = static_cast<uint8_t>(255 - k);
  // 1 x 1024 x 1024 x 4 int8 is 4,194,304 bytes, equal to kStepwiseBytes and to the memcpy
  // reference.
  s.inputs = {Tensor("x", {1, 1024, 1024, 4}, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("y", {1, 1024, 1024, 4}, QXRT_ELEMENT_INT8)};
  Harness h(s);
  if (h.error != qxrtSuccess) {
    state.SkipWithError("harness set-up failed");
    return;
  }
  std::vector<uint8_t> x(kStepwiseBytes);
  // k * 131 + 7 truncated to 8 bits spreads the input over all byte values.
  for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<uint8_t>(k * 131 + 7);
  // The input is written once before the loop, so each timed Run covers the operator end to end on
  // the same data.
  h.WriteInput(0, x);
  for (auto _ : state) {
    // The first failure ends the benchmark, so later iterations never time an error path.
    if (h.Run(&qxrtRunCpuSegmentStepwiseFit) != qxrtSuccess) {
      state.SkipWithError("stepwise fit failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStepwiseBytes));
}
BENCHMARK(BM_StepwiseFitOperator);

void BM_StepwiseFitMemcpy(benchmark::State& state) { Memcpy(state, kStepwiseBytes); }
BENCHMARK(BM_StepwiseFitMemcpy);

// ---- Multiply-add ------------------------------------------------------------------

constexpr uint32_t kMulAddElements = 1u << 20;

void BM_MulAddKernel(benchmark::State& state) {
  // 1 x 64 x 64 x 256 = 1,048,576 elements, equal to kMulAddElements; all three operands and the
  // result share this shape.
  const qxrt_dimension_t d = {1, 64, 64, 256};
  std::vector<int32_t> a(kMulAddElements), b(kMulAddElements), c(kMulAddElements),
      r(kMulAddElements);
  for (uint32_t k = 0; k < kMulAddElements; ++k) {
    // k * 7 - 3000 is computed in uint32 and wraps for small k, so after the cast the first
    // elements are negative, e.g. k = 0 gives -3000.
    a[k] = static_cast<int32_t>(k * 7 - 3000);
    b[k] = static_cast<int32_t>(k % 97) - 40;
    c[k] = static_cast<int32_t>(k * 13);
  }
  // 256 entries each, equal to d.c.
  std::vector<int8_t> s1(256), s2(256), s3(256);
  for (int k = 0; k < 256; ++k) {
    s1[k] = static_cast<int8_t>(k % 9 - 4);
    s2[k] = static_cast<int8_t>(k % 5 - 2);
    s3[k] = static_cast<int8_t>(k % 4);
  }
  for (auto _ : state) {
    if (qxrtCalculateMulAddWithShift(a.data(), d, b.data(), d, c.data(), d, s1.data(), s2.data(),
                                     s3.data(), r.data(), d) != qxrtSuccess) {
      state.SkipWithError("kernel failed");
      return;
    }
    benchmark::DoNotOptimize(r.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMulAddElements));
}
BENCHMARK(BM_MulAddKernel);

// 16 bytes per element: three int32 operands read and one int32 result written, 16 MiB per
// iteration.
void BM_MulAddMemcpy(benchmark::State& state) { Memcpy(state, 16ull * kMulAddElements); }
BENCHMARK(BM_MulAddMemcpy);

// ---- Write-back with re-layout --------------------------------------------------------

constexpr uint32_t kWriteBackBytes = 56 * 56 * 256;

void BM_WriteBackRelayout(benchmark::State& state) {
  Segment s;
  s.type = 13;
  s.inputs = {Tensor("x", {1, 1, 16, 1}, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("y", {1, 56, 56, 256}, QXRT_ELEMENT_INT8, NHCW_8W4C)};
  Harness h(s);
  qxrt::hostops::Feature out;
  // || short-circuits, so GetFeature only runs once the harness is set up.
  if (h.error != qxrtSuccess || qxrt::hostops::GetFeature(&out, h.OutputHandle(0)) != qxrtSuccess) {
    state.SkipWithError("harness set-up failed");
    return;
  }
  std::vector<uint8_t> dense(kWriteBackBytes);
  // Byte k holds k mod 256.
  for (size_t k = 0; k < dense.size(); ++k) dense[k] = static_cast<uint8_t>(k);
  for (auto _ : state) {
    // Writes the dense buffer into output 0, whose descriptor was read once above; every iteration
    // redoes the whole re-layout.
    if (qxrt::hostops::WriteBack(h.id(), out, dense.data(), false) != qxrtSuccess) {
      state.SkipWithError("write-back failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kWriteBackBytes));
}
BENCHMARK(BM_WriteBackRelayout);

void BM_WriteBackMemcpy(benchmark::State& state) { Memcpy(state, kWriteBackBytes); }
BENCHMARK(BM_WriteBackMemcpy);

// ---- RCNN ----------------------------------------------------------------------------

constexpr uint32_t kProposals = 300, kClasses = 80;

// Inputs for 300 proposals: 300 x 81 scores, 300 x 4 x 81 deltas and 4 int16 corners per proposal;
// out0 and out1 hold 101 records of 16 and 24 bytes.
struct RcnnData {
  std::vector<float> scores, deltas;
  std::vector<int16_t> rois;
  std::vector<uint8_t> params = std::vector<uint8_t>(62, 0);
  std::vector<uint8_t> out0 = std::vector<uint8_t>(16 * 101), out1 = std::vector<uint8_t>(24 * 101);
  RcnnData() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> logit(-4.0f, 4.0f), delta(-0.3f, 0.3f);
    for (uint32_t i = 0; i < kProposals * (kClasses + 1); ++i) scores.push_back(logit(rng));
    for (uint32_t i = 0; i < kProposals * 4 * (kClasses + 1); ++i) deltas.push_back(delta(rng));
    for (uint32_t i = 0; i < kProposals; ++i) {
      // Left and top fall in 0..1999 and right and bottom 40..439 beyond them, so the largest
      // value, 2438, still fits int16.
      const int16_t x = static_cast<int16_t>(rng() % 2000), y = static_cast<int16_t>(rng() % 2000);
      rois.insert(rois.end(), {x, y, static_cast<int16_t>(x + 40 + rng() % 400),
                               static_cast<int16_t>(y + 40 + rng() % 400)});
    }
    const float record[10] = {0, 0, 0, 0, 0.1f, 0.1f, 0.2f, 0.2f, 0.5f, 0.02f};
    // params layout: ten floats in bytes 0..39, five uint32 in bytes 40..59, byte 60 set to 1 and
    // byte 61 left zero.
    memcpy(params.data(), record, sizeof record);
    const uint32_t sizes[5] = {600, 800, kClasses, 100, kProposals};
    memcpy(params.data() + 40, sizes, sizeof sizes);
    params[60] = 1;
  }
};

void BM_RcnnKernel(benchmark::State& state) {
  RcnnData d;
  uint32_t written = 0;
  for (auto _ : state) {
    if (qxrtCalculateRCNNPostProcess(
            d.scores.data(), {kProposals, 1, 1, kClasses + 1}, d.deltas.data(),
            {kProposals, 1, 1, 4 * (kClasses + 1)}, d.rois.data(), kProposals, QXRT_ELEMENT_INT16,
            4, d.params.data(), d.out0.data(), d.out1.data(), nullptr, &written) != qxrtSuccess) {
      state.SkipWithError("kernel failed");
      return;
    }
    benchmark::DoNotOptimize(d.out1.data());
  }
  // Reports the count written by the last iteration.
  state.counters["boxes"] = written;
}
BENCHMARK(BM_RcnnKernel);

void BM_RcnnExpfLoop(benchmark::State& state) {
  RcnnData d;
  std::vector<float> e(d.scores.size());
  for (auto _ : state) {
    // One expf per score, 300 x 81 = 24,300 per iteration.
    for (size_t k = 0; k < d.scores.size(); ++k) e[k] = expf(d.scores[k]);
    benchmark::DoNotOptimize(e.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RcnnExpfLoop);

// ---- Detection ranks --------------------------------------------------------------

constexpr uint32_t kCandidates = 4095;

std::vector<qxrt_detection_candidate_t> Candidates() {
  std::mt19937 rng(8);
  std::vector<qxrt_detection_candidate_t> c(kCandidates);
  // Scores take only 256 values (-128..127) across 4095 candidates, so about 16 candidates share
  // each score and the order of ties matters.
  for (auto& x : c) x.score = static_cast<int32_t>(rng() % 256) - 128;
  return c;
}

void BM_DetectionRank(benchmark::State& state) {
  const std::vector<qxrt_detection_candidate_t> c = Candidates();
  std::vector<uint32_t> order(kCandidates);
  std::vector<int32_t> scratch(kCandidates);
  qxrt_dpp_nms_t nms;
  // Initialises nms, including the rank function pointer called below.
  qxrtInternalInitDppNms(&nms);
  for (auto _ : state) {
    // state.range(0) picks the mode: 1 for the stable rank, 0 for the counting one.
    nms.rank(&nms, c.data(), kCandidates, static_cast<int>(state.range(0)), order.data(),
             scratch.data());
    benchmark::DoNotOptimize(order.data());
  }
}
BENCHMARK(BM_DetectionRank)->Arg(1)->Arg(0);  // stable, counting

void BM_DetectionStableSortReference(benchmark::State& state) {
  const std::vector<qxrt_detection_candidate_t> c = Candidates();
  std::vector<std::pair<int32_t, uint32_t>> pairs(kCandidates), work(kCandidates);
  // Each pair carries its original index, so under stable_sort ties stay in index order.
  for (uint32_t i = 0; i < kCandidates; ++i) pairs[i] = {c[i].score, i};
  for (auto _ : state) {
    // Restores the unsorted pairs each iteration; this copy sits inside the timed loop.
    work = pairs;
    std::stable_sort(work.begin(), work.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    benchmark::DoNotOptimize(work.data());
  }
}
BENCHMARK(BM_DetectionStableSortReference);

// ---- Detection kernel -------------------------------------------------------------

void BM_DetectionKernel(benchmark::State& state) {
  // 3 heads of 3400 positions x 2 anchors x 4 classes: about 20 000
  // candidates pass.
  constexpr uint32_t kHeads = 3, kRecords = 3400, kAnchors = 2, kClassCount = 4;
  // Record size rounded up to 16: 24 + 8 + 8 = 40, plus 15 is 55, and 55 / 16 * 16 = 48 bytes.
  constexpr uint32_t kStride = (24 + 4 * kAnchors + kAnchors * kClassCount + 15) / 16 * 16;
  std::mt19937 rng(12);
  // Each head is 16 bytes followed by 3400 records of 48 bytes, 163,216 bytes in all.
  std::vector<std::vector<uint8_t>> heads(kHeads, std::vector<uint8_t>(16 + kRecords * kStride));
  std::vector<qxrt_detection_input_t> inputs;
  for (auto& h : heads) {
    for (uint32_t r = 0; r < kRecords; ++r) {
      uint8_t* p = h.data() + 16 + r * kStride;
      // Row r / 60 and column r % 60 as two int16 at bytes 20..23; record 125 gets row 2, column
      // 5.
      const int16_t rc[2] = {static_cast<int16_t>(r / 60), static_cast<int16_t>(r % 60)};
      memcpy(p + 20, rc, 4);
      // Bytes 24..47 get random values in 0..63; bytes 0..19 of each record stay zero.
      for (uint32_t k = 24; k < kStride; ++k) p[k] = static_cast<uint8_t>(rng() % 64);
    }
    inputs.push_back({h.data(), kRecords, kStride});
  }
  std::vector<uint32_t> words;
  // Appends a count word and then the values, so every array is length-prefixed.
  auto array = [&words](const std::vector<uint32_t>& v) {
    words.push_back(static_cast<uint32_t>(v.size()));
    words.insert(words.end(), v.begin(), v.end());
  };
  // Twelve header words whose non-zero values repeat the params fields set below; the arrays start
  // at word 12.
  words = {kHeads, 0, 0xFFFF, 128, 100, 0, 0, 8, 640, 640, 0xACE1, 0};
  array({1, 1, 1});
  array({0, 2, 4});
  array({kClassCount, kClassCount, kClassCount});
  array({0, 4, 8});
  array({});
  array({});
  array({8, 16, 32});
  array({8, 16, 32});
  array({kAnchors, kAnchors, kAnchors});
  array({});
  array({});
  std::vector<uint32_t> table(256);
  for (int k = 0; k < 256; ++k) table[k] = static_cast<uint32_t>(k);
  array(table);
  std::vector<uint32_t> anchors;
  // Six anchors of four words each, from {64, 64, 0, 0} for a = 0 to {144, 104, 0, 0} for a = 5.
  for (int a = 0; a < 6; ++a) anchors.insert(anchors.end(), {64u + 16u * a, 64u + 8u * a, 0, 0});
  array(anchors);
  array(std::vector<uint32_t>(12, 0));
  // Four trailing words after the 14 arrays; the loop below does not walk them.
  words.insert(words.end(), {0, 1, 1, 0});
  qxrt_detection_params_t params = {};
  params.inputs = kHeads;
  params.fill = 0xFFFF;
  params.overlap = 128;
  params.max_boxes = 100;
  params.score_threshold = 8;
  params.image_height = params.image_width = 640;
  params.seed = 0xACE1;
  uint64_t at = 12;
  // Walks the 14 arrays, count at words[at] and data just after: the first, {1, 1, 1}, gives count
  // 3 and data at word 13, and at then becomes 16.
  for (int k = 0; k < 14; ++k) {
    params.count[k] = words[at];
    // These pointers alias words, so words must not grow after this point or a reallocation would
    // leave them dangling.
    params.array[k] = words.data() + at + 1;
    at += 1 + words[at];
  }
  params.flags[1] = params.flags[2] = 1;
  std::vector<uint8_t> out(16 * 101);
  for (auto _ : state) {
    if (qxrtCalculateDetectionPostProcess(inputs.data(), &params, 1, out.data()) != qxrtSuccess) {
      state.SkipWithError("kernel failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  uint16_t header = 0;
  // Reads the leading 16-bit word of the last output; kept is that word divided by 16, e.g. 480
  // gives 30.
  memcpy(&header, out.data(), 2);
  state.counters["kept"] = header / 16;
}
BENCHMARK(BM_DetectionKernel);

// ---- ROI align on the CPU ------------------------------------------------------------
//
// 100 ROIs pooled to 7 x 7 x 256 with s = 1 (14 x 14 samples each) from
// four levels of 64^2, 32^2, 16^2 and 8^2 x 256; the reference resizes the
// same 100 crops to 14 x 14 x 256 with OpenCV.

constexpr uint32_t kAlignRois = 100, kAlignChannels = 256, kAlignPooled = 7;

struct AlignSetup {
  qxrt_dimension_t dims[4];
  std::vector<std::vector<int8_t>> levels;
  std::vector<qxrt_decorated_roi_t> rois;
  qxrt_roi_align_param_t params = {};

  AlignSetup() {
    std::mt19937 rng(11);
    for (uint32_t k = 0; k < 4; ++k) {
      // Level sides are 64, 32, 16 and 8.
      const uint32_t side = 64u >> k;
      dims[k] = {1, side, side, kAlignChannels};
      levels.emplace_back(side * side * kAlignChannels);
      for (int8_t& v : levels.back()) v = static_cast<int8_t>(rng());
    }
    params.levels = 4;
    params.canonical_size = 224;
    // Strides 4, 8, 16, 32 and 64 for the five entries.
    for (uint32_t k = 0; k < 5; ++k) params.stride_y[k] = params.stride_x[k] = 4u << k;
    params.sampling_exp = 1;
    params.max_exp = 1;
    params.boundary_mode = 0;
    params.pooling_mode = 0;
    // Boxes of 16 to 47 level pixels (quarter-pixel units of the image),
    // spread over the levels.
    for (uint32_t i = 0; i < kAlignRois; ++i) {
      const uint32_t level = i % 4, side = 64u >> level;
      // Level 0 has stride 4, so sh = 4; level 3 has stride 32, so sh = 7.
      const uint32_t sh = 2 + 2 + level;  // log2(stride) + 2
      // Extent is side x (16..47) / 64: 16 to 47 pixels on level 0 and 2 to 5 on level 3 (side 8),
      // with 2 as the floor.
      const uint32_t extent =
          std::max<uint32_t>(2u, static_cast<uint32_t>(side * (16 + rng() % 32) / 64));
      // x and y stay within 0..side - extent, so every box lies inside its level.
      const uint32_t x = static_cast<uint32_t>(rng() % (side - extent + 1));
      const uint32_t y = static_cast<uint32_t>(rng() % (side - extent + 1));
      // Shifts to image units with inclusive corners: on level 0, x = 10 with extent 20 gives left
      // 160 and right 29 << 4 = 464.
      rois.push_back({static_cast<int32_t>(x << sh), static_cast<int32_t>(y << sh),
                      static_cast<int32_t>((x + extent - 1) << sh),
                      static_cast<int32_t>((y + extent - 1) << sh), level, i, QXRT_ROI_MAPPED});
    }
  }
};

void BM_RoiAlignCpu(benchmark::State& state) {
  AlignSetup setup;
  const int8_t* data[4] = {setup.levels[0].data(), setup.levels[1].data(), setup.levels[2].data(),
                           setup.levels[3].data()};
  const qxrt_dimension_t out = {kAlignRois, kAlignPooled, kAlignPooled, kAlignChannels};
  // 100 x 7 x 7 x 256 = 1,254,400 int8 outputs.
  std::vector<int8_t> output(uint64_t{kAlignRois} * kAlignPooled * kAlignPooled * kAlignChannels);
  for (auto _ : state) {
    if (qxrtCalculateRoiAlignCPU(output.data(), out, out, 4, setup.dims, setup.dims, data,
                                 kAlignRois, setup.rois.data(), &setup.params, 1) != qxrtSuccess) {
      state.SkipWithError("roi align failed");
      // break rather than return still lets the items processed be recorded.
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAlignRois));
}
BENCHMARK(BM_RoiAlignCpu)->Unit(benchmark::kMicrosecond);

#ifdef HOSTOPS_BENCH_HAVE_OPENCV
void BM_RoiAlignOpenCvReference(benchmark::State& state) {
  AlignSetup setup;
  std::vector<cv::Mat> crops;
  for (const qxrt_decorated_roi_t& r : setup.rois) {
    const uint32_t side = 64u >> r.level, sh = 4 + r.level;
    // Wraps the level bytes as a side x side image of 256 channels without copying them.
    cv::Mat level(static_cast<int>(side), static_cast<int>(side), CV_8UC(kAlignChannels),
                  setup.levels[r.level].data());
    // Shifting by sh undoes the image-unit scaling, and ((right - left) >> sh) + 1 gives back
    // extent.
    crops.push_back(level(cv::Rect(r.left >> sh, r.top >> sh, ((r.right - r.left) >> sh) + 1,
                                   ((r.bottom - r.top) >> sh) + 1)));
  }
  cv::Mat out;
  for (auto _ : state) {
    for (const cv::Mat& crop : crops) {
      // Resizes each crop to 14 x 14, the sample grid of the pooled 7 x 7 at s = 1, into one
      // reused out.
      cv::resize(crop, out, cv::Size(14, 14), 0, 0, cv::INTER_LINEAR);
      benchmark::DoNotOptimize(out.data);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kAlignRois));
}
BENCHMARK(BM_RoiAlignOpenCvReference)->Unit(benchmark::kMicrosecond);
#endif

// ---- qxDNNResize round trip ---------------------------------------------------------
//
// A 1920 x 1080 NV12 image to 224 x 224 NV12 through the scheduler on the
// stand-in (run time 0) for the board the environment names
// (OPU_STANDIN_CHIP); argument 1 crops the centre 880 x 880 first (the
// R31 generator scales by at least 1/4). Counter: instructions of the
// generated funccall.

std::atomic<uint32_t> g_resize_insts{0};
// Receives each funccall, copies it into a local struct with memcpy and keeps only its inst_num in
// the atomic counter.
void CountInstructions(void*, const void* funccall, uint32_t) {
  qxrt_funccall_t fc;
  memcpy(&fc, funccall, sizeof fc);
  g_resize_insts.store(fc.inst_num);
}

void BM_QxDNNResizeRoundTrip(benchmark::State& state) {
  opu_standin_set_time_scale(0);
  opu_standin_set_device_model(&CountInstructions, nullptr);
  qxSysMem in{}, out{};
  // NV12 takes 1.5 bytes per pixel: 1920 x 1080 needs 3,110,400 bytes and 224 x 224 needs 75,264.
  if (qxSysAllocMem(&in, 1920 * 1080 * 3 / 2) != 0 || qxSysAllocMem(&out, 224 * 224 * 3 / 2) != 0) {
    state.SkipWithError("no memory");
    return;
  }
  qxDNNTensor input{}, output{};
  input.sysMem[0] = in;
  input.properties.tensorType = QX_DNN_IMG_TYPE_NV12;
  input.properties.tensorLayout = QX_DNN_LAYOUT_NHWC;
  const int32_t in_dims[4] = {1, 1080, 1920, 3};
  const int32_t out_dims[4] = {1, 224, 224, 3};
  for (int k = 0; k < 4; ++k) {
    input.properties.validShape.dimensions[k] = input.properties.alignedShape.dimensions[k] =
        in_dims[k];
    output.properties.validShape.dimensions[k] = output.properties.alignedShape.dimensions[k] =
        out_dims[k];
  }
  input.properties.validShape.numDimensions = input.properties.alignedShape.numDimensions = 4;
  // Copies type, layout and numDimensions from the input; the loop after it restores the output's
  // own dimensions.
  output.properties = input.properties;
  for (int k = 0; k < 4; ++k)
    output.properties.validShape.dimensions[k] = output.properties.alignedShape.dimensions[k] =
        out_dims[k];
  output.sysMem[0] = out;
  qxDNNResizeCtrlParam ctrl{};
  // Inclusive corners 520..1399 and 100..979 give a centred 880 x 880 crop: (1920 - 880) / 2 = 520
  // and (1080 - 880) / 2 = 100. 880 / 224 is about 3.9, within a scale of 1/4, while the full 1920
  // width needs about 8.6.
  const qxDNNRoi centre = {520, 100, 1399, 979};
  const qxDNNRoi* roi = state.range(0) == 1 ? &centre : nullptr;
  for (auto _ : state) {
    qxDNNTaskHandle handle = nullptr;
    if (qxDNNResize(&handle, &output, &input, roi, &ctrl) != 0 ||
        qxDNNWaitTaskDone(handle, 10000) != 0) {
      // A failure after the task was created still releases it before the benchmark stops.
      if (handle != nullptr) qxDNNReleaseTask(handle);
      state.SkipWithError("resize failed");
      break;
    }
    qxDNNReleaseTask(handle);
  }
  state.counters["instructions"] = g_resize_insts.load();
  // Clears the callback so later benchmarks run without it, before the memory is freed.
  opu_standin_set_device_model(nullptr, nullptr);
  qxSysFreeMem(&in);
  qxSysFreeMem(&out);
}
BENCHMARK(BM_QxDNNResizeRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
