// Host-side segment operators against references measured in the same run:
//   * float softmax kernel (1x1x1x1000 and 1x64x64x21, axis set) against a
//     plain loop: max, expf, sum, divide (bar 1.5x);
//   * stepwise fit of a 4 MiB int8 feature, operator end to end, against a
//     memcpy of 4 MiB (bar 5x);
//   * the multiply-add kernel over 1 M elements with full-shape operands
//     against a memcpy of 16 bytes per element (bar 2x);
//   * the write-back with re-layout of a 1x56x56x256 int8 output into
//     NHCW_8W4C against a memcpy of the same bytes (bar 4x).
// Unified address space (the march of the loaded model), stand-in time scale
// 0.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <random>
#include <vector>

#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "hostops/testing/harness.h"

namespace {

using namespace hostops_testing;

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
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-6.0f, 6.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

qxrt_dimension_t SoftmaxDims(int64_t which) {
  return which == 0 ? qxrt_dimension_t{1, 1, 1, 1000} : qxrt_dimension_t{1, 64, 64, 21};
}

void BM_SoftmaxFloatKernel(benchmark::State& state) {
  const qxrt_dimension_t d = SoftmaxDims(state.range(0));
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
  const size_t c = d.c, groups = x.size() / c;
  for (auto _ : state) {
    for (size_t g = 0; g < groups; ++g) {
      const float* in = x.data() + g * c;
      float* out = y.data() + g * c;
      float m = in[0];
      for (size_t j = 1; j < c; ++j) m = in[j] > m ? in[j] : m;
      float s = 0;
      for (size_t j = 0; j < c; ++j) {
        out[j] = expf(in[j] - m);
        s += out[j];
      }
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
  s.params.assign(1276, 0);
  for (int k = 0; k < 256; ++k) s.params[1020 + k] = static_cast<uint8_t>(255 - k);
  s.inputs = {Tensor("x", {1, 1024, 1024, 4}, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("y", {1, 1024, 1024, 4}, QXRT_ELEMENT_INT8)};
  Harness h(s);
  if (h.error != qxrtSuccess) {
    state.SkipWithError("harness set-up failed");
    return;
  }
  std::vector<uint8_t> x(kStepwiseBytes);
  for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<uint8_t>(k * 131 + 7);
  h.WriteInput(0, x);
  for (auto _ : state) {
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
  const qxrt_dimension_t d = {1, 64, 64, 256};
  std::vector<int32_t> a(kMulAddElements), b(kMulAddElements), c(kMulAddElements),
      r(kMulAddElements);
  for (uint32_t k = 0; k < kMulAddElements; ++k) {
    a[k] = static_cast<int32_t>(k * 7 - 3000);
    b[k] = static_cast<int32_t>(k % 97) - 40;
    c[k] = static_cast<int32_t>(k * 13);
  }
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
  if (h.error != qxrtSuccess || qxrt::hostops::GetFeature(&out, h.OutputHandle(0)) != qxrtSuccess) {
    state.SkipWithError("harness set-up failed");
    return;
  }
  std::vector<uint8_t> dense(kWriteBackBytes);
  for (size_t k = 0; k < dense.size(); ++k) dense[k] = static_cast<uint8_t>(k);
  for (auto _ : state) {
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

}  // namespace

BENCHMARK_MAIN();
