// Execution of a model's plan, against references measured in the same run.
// Every figure is destination bytes per second (SetBytesProcessed).
//
// Layout converters, against memcpy of the destination size:
//   NCHW padding of int8 1x3x224x224: dense (case 1) >= 0.9 x, channels only
//   (case 2) and rows and columns (case 3) >= 0.5 x; NCHW padding removal
//   without swap >= 0.5 x; with the 4-byte swap, int32 1x16x56x56, >= 0.25 x.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "plan/qxm_layout_convert.h"

namespace {

using vanto::dnn::InputLayoutConvertFactory;
using vanto::dnn::NDArray;
using vanto::dnn::OutPutLayoutConvertFactory;
using vanto::dnn::TShape;
using vanto::dnn::TypeFlag;

NDArray Filled(const TShape& shape, TypeFlag dtype) {
  NDArray t(shape, dtype);
  auto* p = static_cast<uint8_t*>(t.RawData());
  const size_t n = size_t{shape.ProdSize()} * vanto::dnn::TypeSizeOf(dtype);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 13 + 5);
  return t;
}

size_t Bytes(const NDArray& t) {
  return size_t{t.Shape().ProdSize()} * vanto::dnn::TypeSizeOf(t.dtype());
}

// The reference: memcpy of `bytes` bytes.
void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// Destination bytes of the cases below.
BENCHMARK(BM_Memcpy)
    ->Arg(3 * 224 * 224)
    ->Arg(4 * 224 * 224)
    ->Arg(3 * 232 * 240)
    ->Arg(16 * 56 * 56 * 4);

// Pads int8 1x3x224x224 into aligned 1 x c x h x w.
void BM_AddPaddingWithNCHW(benchmark::State& state) {
  const int c = static_cast<int>(state.range(0));
  const int h = static_cast<int>(state.range(1));
  const int w = static_cast<int>(state.range(2));
  const NDArray tensor = Filled({1, 3, 224, 224}, vanto::dnn::kInt8);
  const size_t bytes = size_t(c) * h * w;
  std::vector<uint8_t> out(bytes);
  auto* convert = InputLayoutConvertFactory::fallback_qxrt_convert_;
  for (auto _ : state) {
    if (convert->AddPaddingWithNCHW(&tensor, out.data(), 1, c, h, w) != 0) {
      state.SkipWithError("AddPaddingWithNCHW failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_AddPaddingWithNCHW)
    ->Args({3, 224, 224})   // case 1: one block
    ->Args({4, 224, 224})   // case 2: channels only
    ->Args({3, 232, 240});  // case 3: rows and columns

// Removes the padding of aligned 1 x c x h x w into a dense tensor.
void RemovePadding(benchmark::State& state, const TShape& valid, TypeFlag dtype, unsigned c,
                   unsigned h, unsigned w, bool swap) {
  NDArray tensor = Filled(valid, dtype);
  const int element_size = static_cast<int>(vanto::dnn::TypeSizeOf(dtype));
  std::vector<uint8_t> source(size_t(c) * h * w * element_size, 7);
  auto* convert = OutPutLayoutConvertFactory::fallback_qxrt_convert_;
  for (auto _ : state) {
    if (convert->RemovePaddingWithNCHW(source.data(), 1, c, h, w, element_size, &tensor, swap) !=
        0) {
      state.SkipWithError("RemovePaddingWithNCHW failed");
      return;
    }
    benchmark::DoNotOptimize(tensor.RawData());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Bytes(tensor)));
}

void BM_RemovePaddingWithNCHW(benchmark::State& state) {
  RemovePadding(state, {1, 3, 224, 224}, vanto::dnn::kInt8, 4, 232, 240, false);
}
BENCHMARK(BM_RemovePaddingWithNCHW);

void BM_RemovePaddingWithNCHWSwap4(benchmark::State& state) {
  RemovePadding(state, {1, 16, 56, 56}, vanto::dnn::kInt32, 16, 56, 64, true);
}
BENCHMARK(BM_RemovePaddingWithNCHWSwap4);

}  // namespace
