// Costs of the stand-in driver that every runtime benchmark pays on top of
// its own work: queueing function calls until their completion comes back,
// and allocating accelerator memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "cnn_intf.h"
#include "opu_standin.h"

namespace {

std::vector<uint8_t> Records(uint32_t count, uint32_t interrupt) {
  std::vector<uint8_t> bytes(size_t{count} * OPU_FUNCCALL_SIZE, 0);
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t inst = 0x1000 + 64 * i;
    std::memcpy(&bytes[size_t{i} * OPU_FUNCCALL_SIZE + OPU_FC_INST_ADDR_OFFSET], &inst, 8);
  }
  std::memcpy(&bytes[size_t{count - 1} * OPU_FUNCCALL_SIZE + OPU_FC_INTERRUPT_NUM_OFFSET],
              &interrupt, 4);
  return bytes;
}

// One submission of N records on core 0 until its interrupt comes back.
void BM_SubmitToCompletion(benchmark::State& state) {
  cnn_core_open(0);
  const auto count = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> records = Records(count, 1);
  for (auto _ : state) {
    if (qx_opu_core_set_fc_prio(records.data(), count, 1, 0, 0) < 0 ||
        cnn_core_wait_fc_done(1, 1000) != 1) {
      state.SkipWithError("submission did not complete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SubmitToCompletion)->Arg(1)->Arg(16)->Arg(512)->UseRealTime();

// Allocation and release of one block: the first is fresh (poison-filled),
// every later one the same block back, parked by the release, without a fill.
void BM_AllocFree(benchmark::State& state) {
  const auto size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    void* block = opu_mem_alloc(size, OPU_MEM_FLAG_CACHEABLE);
    benchmark::DoNotOptimize(block);
    opu_mem_free(block);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{size});
}
BENCHMARK(BM_AllocFree)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);

// Physical-address lookups with many live blocks.
void BM_PhysAddr(benchmark::State& state) {
  std::vector<uint8_t*> blocks;
  for (int i = 0; i < state.range(0); ++i) {
    blocks.push_back(static_cast<uint8_t*>(opu_mem_alloc(256, 0)));
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(opu_mem_phyaddr(blocks[i] + 100));
    i = (i + 1) % blocks.size();
  }
  for (uint8_t* b : blocks) opu_mem_free(b);
}
BENCHMARK(BM_PhysAddr)->Arg(1000);

}  // namespace
