// Elementwise kernels of ElementWiseBinaryBroadcast.
//
// FlatAddF32 (16 M float32 elements, equal shapes) is compared with Memcpy
// of the output bytes in the same run: the add should reach at least 0.4 of
// the copy's bandwidth. The broadcast loop and the power are reported only.
#include <cstring>
#include <vector>

#include "benchmark/benchmark.h"
#include "layer/elementwise_binary_broadcast_kernels.h"

namespace {

using vanto::dnn::TShape;
namespace ebb = vanto::dnn::elemwise_binary_broadcast;

constexpr uint32_t kFlat = 16u << 20;

void BM_Memcpy(benchmark::State& state) {
  std::vector<float> src(kFlat, 1.0f), dst(kFlat);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFlat * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFlat * sizeof(float));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_FlatAddF32(benchmark::State& state) {
  std::vector<float> x(kFlat, 1.0f), y(kFlat, 2.0f), out(kFlat);
  const TShape shape{kFlat};
  for (auto _ : state) {
    ebb::ComputerHelper<ebb::binary_op_plus<float>, float, float>(shape, x.data(), shape, y.data(),
                                                                  shape, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // The output bytes, as for the copy.
  state.SetBytesProcessed(int64_t(state.iterations()) * kFlat * sizeof(float));
}
BENCHMARK(BM_FlatAddF32)->Unit(benchmark::kMillisecond);

// The broadcast loop over n = 2, 4 or 5 compacted dimensions, 1 M outputs.
void BM_BroadcastLoop(benchmark::State& state) {
  TShape xs, ys, os;
  switch (state.range(0)) {
    case 2:
      xs = {1024, 1}, ys = {1, 1024}, os = {1024, 1024};
      break;
    case 4:
      xs = {32, 1, 32, 1}, ys = {1, 32, 1, 32}, os = {32, 32, 32, 32};
      break;
    default:
      xs = {16, 1, 16, 1, 16}, ys = {1, 16, 1, 16, 1}, os = {16, 16, 16, 16, 16};
      break;
  }
  std::vector<float> x(xs.ProdSize(), 1.0f), y(ys.ProdSize(), 2.0f), out(os.ProdSize());
  for (auto _ : state) {
    ebb::ComputerHelper<ebb::binary_op_plus<float>, float, float>(xs, x.data(), ys, y.data(), os,
                                                                  out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["ns_per_element"] =
      benchmark::Counter(double(state.iterations()) * os.ProdSize(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BroadcastLoop)->Arg(2)->Arg(4)->Arg(5);

void BM_PowF32(benchmark::State& state) {
  const uint32_t n = 1u << 20;
  std::vector<float> x(n, 1.5f), y(n, 2.5f), out(n);
  const TShape shape{n};
  for (auto _ : state) {
    ebb::ComputerPow_f32(shape, x.data(), shape, y.data(), shape, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
}
BENCHMARK(BM_PowF32);

}  // namespace
