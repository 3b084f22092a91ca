// Building an instruction-info list (slot 20 of qxrt_debug) over a synthetic
// first-march stream, against the memory traffic of the list alone: a plain
// loop that reads each word's opcode and writes a zeroed 36-byte record.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "benchmark/benchmark.h"
#include "isa/testing/raw_stream.h"
#include "qxrt/qxrt_debug.h"

namespace {

using qxrt_isa_testing::RawStream;

// Lists of both sizes come from the heap and are reused, so that the 1 M
// figure measures the builder and not the kernel's page faults on a fresh
// 36 MB mapping each iteration (glibc maps blocks above 32 MB anew each
// time; the 100 k list is reused from the heap). The reference runs under
// the same setting.
const bool kHeapForLargeBlocks = [] {
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  return true;
}();

// Repeats a 20-instruction group of sets, synchronous work, asynchronous work
// with their checks and nops, then ends with a return.
const std::vector<uint64_t>& Stream(size_t count) {
  static std::vector<uint64_t> words[2];
  std::vector<uint64_t>& out = words[count > 100000 ? 1 : 0];
  if (out.size() == count) return out;
  RawStream group(qxrt_isa_testing::kMarchQ5);
  group.Set(0, 0, 4096, 0x100).Async(32, {{4, 3}, {5, 2}});
  group.Set(1, 1, 64).Set(0, 2, 256).Async(33, {{3, 16}, {5, 8}, {6, 1}});
  group.Set(0, 3, 512).Work7().Check({32}).Nop();
  group.Set(0, 4, 1024, 0x40).Async(34, {{5, 4}, {6, 4}}).Check({33}).Check({34});
  group.Set(0, 5, 2048).Set(1, 0, 64).Work7().Nop().Set(0, 1, 128).Work7().Nop();
  const std::vector<uint64_t>& g = group.words();
  out.clear();
  out.reserve(count);
  while (out.size() + g.size() < count) out.insert(out.end(), g.begin(), g.end());
  while (out.size() + 1 < count) out.push_back(0);
  out.push_back(uint64_t{9} << 58);
  return out;
}

void BM_GetInstInfo(benchmark::State& state) {
  const std::vector<uint64_t>& words = Stream(static_cast<size_t>(state.range(0)));
  const uint32_t bytes = static_cast<uint32_t>(words.size() * 8);
  for (auto _ : state) {
    qxrt_inst_info_t* list = nullptr;
    if (qxrt_debug.GetInstInfo(&list, words.data(), bytes, qxrt_isa_testing::kMarchQ5) != 0) {
      state.SkipWithError("GetInstInfo failed");
      break;
    }
    benchmark::DoNotOptimize(list);
    free(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_GetInstInfo)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_OpcodePassReference(benchmark::State& state) {
  const std::vector<uint64_t>& words = Stream(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    qxrt_inst_info_t* list =
        static_cast<qxrt_inst_info_t*>(calloc(words.size(), sizeof(qxrt_inst_info_t)));
    for (size_t i = 0; i < words.size(); ++i) {
      uint64_t word;
      memcpy(&word, &words[i], sizeof word);
      qxrt_inst_info_t record;
      memset(&record, 0, sizeof record);
      record.opcode = static_cast<uint32_t>(word >> 58);
      memcpy(&list[i], &record, sizeof record);
    }
    benchmark::DoNotOptimize(list);
    benchmark::ClobberMemory();
    free(list);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * words.size()));
}
BENCHMARK(BM_OpcodePassReference)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
