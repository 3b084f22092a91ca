// Helpers shared by the CPU-operator benchmarks: creating an operator by
// type, running its Forward for the state's iterations, and the memcpy
// reference the figures are set against.
//
// Nothing here registers a benchmark (a BENCHMARK in a header would register
// once per translation unit): a binary that wants the reference registers it
// itself, e.g.
//   using vrt_bench::BM_Memcpy;
//   BENCHMARK(BM_Memcpy)->Arg(bytes);
#ifndef VRT_BENCH_BENCH_UTIL_H_
#define VRT_BENCH_BENCH_UTIL_H_

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "layer/layer_registry.h"
#include "layer/vantrel_layer.h"

namespace vrt_bench {

// What one iteration processed; a zero field is not reported.
struct Figure {
  int64_t bytes = 0;
  int64_t items = 0;
};

inline Figure Bytes(int64_t n) { return {n, 0}; }
inline Figure Items(int64_t n) { return {0, n}; }

// Which sums over the output tensors make the figure.
enum class Count { kBytes, kItems, kBytesAndItems };

inline Figure OutputFigure(const std::vector<vanto::dnn::NDArray>& out, Count count) {
  int64_t bytes = 0, items = 0;
  for (const vanto::dnn::NDArray& t : out) {
    const int64_t n = int64_t{t.Shape().ProdSize()};
    items += n;
    bytes += n * static_cast<int64_t>(vanto::dnn::TypeSizeOf(t.dtype()));
  }
  return {count == Count::kItems ? 0 : bytes, count == Count::kBytes ? 0 : items};
}

// The operator `type` initialised with `attrs`, or null when it is not
// registered or refuses the attributes.
inline std::unique_ptr<vanto::dnn::VantrelLayer> MakeOp(const char* type,
                                                        const vanto::dnn::AttributeMap& attrs) {
  std::unique_ptr<vanto::dnn::VantrelLayer> op(dynamic_cast<vanto::dnn::VantrelLayer*>(
      vanto::dnn::LayerFactory::GetInstance().CreateLayer(type)));
  if (op != nullptr && op->Init(attrs) != 0) op.reset();
  return op;
}

// Runs `type` from `in` to `out` once untimed, then for the state's
// iterations, and reports `per_iteration`; a missing operator or a failing
// Forward skips with an error.
inline void RunOp(benchmark::State& state, const char* type, const vanto::dnn::AttributeMap& attrs,
                  std::vector<vanto::dnn::NDArray> in, std::vector<vanto::dnn::NDArray> out,
                  Figure per_iteration) {
  auto op = MakeOp(type, attrs);
  if (op == nullptr) {
    state.SkipWithError("operator not available");
    return;
  }
  std::vector<vanto::dnn::NDArray*> ip, opp;
  for (vanto::dnn::NDArray& t : in) ip.push_back(&t);
  for (vanto::dnn::NDArray& t : out) opp.push_back(&t);
  // One call outside the timing: it touches the outputs' fresh pages (the
  // references write into buffers already touched), so that a short run
  // does not time page faults.
  if (op->Forward(ip, opp) != 0) {
    state.SkipWithError("Forward failed");
    return;
  }
  for (auto _ : state) {
    if (op->Forward(ip, opp) != 0) {
      state.SkipWithError("Forward failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  if (per_iteration.bytes != 0) state.SetBytesProcessed(state.iterations() * per_iteration.bytes);
  if (per_iteration.items != 0) state.SetItemsProcessed(state.iterations() * per_iteration.items);
}

// As above, the figure summed over the outputs (their bytes by default).
inline void RunOp(benchmark::State& state, const char* type, const vanto::dnn::AttributeMap& attrs,
                  std::vector<vanto::dnn::NDArray> in, std::vector<vanto::dnn::NDArray> out,
                  Count count = Count::kBytes) {
  const Figure figure = OutputFigure(out, count);
  RunOp(state, type, attrs, std::move(in), std::move(out), figure);
}

// The reference: memcpy of range(0) bytes. Items are bytes too, so the
// figure of a byte-wide output (bool, int8) can be set against it in either
// unit.
inline void BM_Memcpy(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(bytes, 1), dst(bytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace vrt_bench

#endif  // VRT_BENCH_BENCH_UTIL_H_
