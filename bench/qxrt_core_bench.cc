// CRC-32 throughput against zlib on the same buffer, and the cost of a pool
// hit against a raw driver allocation and release.
#include <zlib.h>

#include <vector>

#include "benchmark/benchmark.h"
#include "cnn_intf.h"
#include "core/crc.h"
#include "core/memory.h"

namespace {

const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> b(64u << 20);
    uint32_t x = 1;
    for (auto& v : b) v = static_cast<uint8_t>(x = x * 1664525u + 1013904223u);
    return b;
  }();
  return buffer;
}

void BM_QxrtCrc32_64MiB(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(qxrtInternalCrc32(b.data(), b.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_QxrtCrc32_64MiB)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32_64MiB(benchmark::State& state) {
  const auto& b = Buffer();
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, b.data(), static_cast<uInt>(b.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ZlibCrc32_64MiB)->Unit(benchmark::kMillisecond);

constexpr uint32_t kBlock = 64u << 10;

void BM_RawDriverAllocFree64KiB(benchmark::State& state) {
  for (auto _ : state) {
    void* p = opu_mem_alloc(kBlock, 0);
    benchmark::DoNotOptimize(p);
    opu_mem_free(p);
  }
}
BENCHMARK(BM_RawDriverAllocFree64KiB);

// Allocate and release a parked 64 KiB block of pool 1 with `range(0)`
// non-matching blocks parked. The scan runs from the most recently parked
// entry and a reused block is parked again at the top, so this is the steady
// state of a hot block.
void BM_PoolHit64KiB(benchmark::State& state) {
  std::vector<void*> others(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < others.size(); ++i) {
    qxrtInternalDeviceMalloc(&others[i], 16 + static_cast<uint32_t>(i), 0, QXRT_POOL_EXACT);
  }
  void* block = nullptr;
  qxrtInternalDeviceMalloc(&block, kBlock, 0, QXRT_POOL_EXACT);
  qxrtInternalOpuMemFree(block);  // parked at the top
  for (void* p : others) qxrtInternalOpuMemFree(p);  // parked above it
  for (auto _ : state) {
    qxrtInternalDeviceMalloc(&block, kBlock, 0, QXRT_POOL_EXACT);
    benchmark::DoNotOptimize(block);
    qxrtInternalOpuMemFree(block);
  }
  qxrtInternalDeepCleanAllMemoryPools();
}
BENCHMARK(BM_PoolHit64KiB)->Arg(0)->Arg(4094);

}  // namespace
