// Task scheduling against its floors (stand-in time scale 0):
// - BM_DriverFloor: the stand-in's own submission of one descriptor until
//   its interrupt comes back. Runs first: once the scheduler exists, its
//   interrupt threads take every completion.
// - BM_RoundTrip: submit, wait and release of a one-descriptor task through
//   the scheduler, workers, dispatcher and interrupt threads, from 1 and 4
//   caller threads; reports the p50 of the iterations' round trips.
// - BM_Arrange / BM_Memcpy: cutting 10^4 descriptors into slices against
//   copying the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cnn_intf.h"
#include "opu_standin.h"
#include "schedule/task_scheduler.h"
#include "task/task.h"
#include "task/testing/scripted_task.h"

namespace vanto {
namespace dnn {
namespace {

using testing::Descs;
using testing::ScriptedTask;
using Pool = MemPool<ScriptedTask, 32>;

void BM_DriverFloor(benchmark::State& state) {
  opu_standin_set_time_scale(0);
  cnn_core_open(0);
  std::vector<uint8_t> record(kFunccallSize, 0);
  SetFunccallWord(record.data(), 0, kFunccallInterruptOffset, 1);
  for (auto _ : state) {
    if (qx_opu_core_set_fc_prio(record.data(), 1, 1, 0, 0) < 0 ||
        cnn_core_wait_fc_done(1, 1000) != 1) {
      state.SkipWithError("submission did not complete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DriverFloor)->UseRealTime();

void BM_RoundTrip(benchmark::State& state) {
  opu_standin_set_time_scale(0);
  Scheduler& scheduler = Scheduler::GetInstance();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    ScriptedTask* task = Pool::GetInstance().Alloc();
    if (task == nullptr) {
      state.SkipWithError("task pool exhausted");
      break;
    }
    task->rounds = {{Descs(1)}};
    scheduler.Submit(task);
    const int status = task->Wait(5000, kTaskDone);
    scheduler.ReleaseTask(task);
    if (status != 0) {
      state.SkipWithError("task failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  }
  if (!micros.empty()) {
    std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Threads(1)->Threads(4)->UseRealTime();

constexpr uint32_t kDescriptors = 10000;

std::vector<uint8_t> DescriptorBytes() {
  std::vector<uint8_t> bytes(size_t{kDescriptors} * kFunccallSize, 0);
  for (uint32_t i = 0; i < kDescriptors; ++i) {
    SetFunccallWord(bytes.data(), i, kFunccallEstimateOffset, 3);
  }
  return bytes;
}

void BM_Arrange(benchmark::State& state) {
  std::vector<uint8_t> bytes = DescriptorBytes();
  std::vector<Funccalls> src(1);
  src[0].funccalls = bytes.data();
  src[0].count = kDescriptors;
  std::vector<Funccalls> dst;
  for (auto _ : state) {
    Funccalls::Arrange(src, dst, Task::kMaxSliceEstimate, Task::kMaxDescriptorsPerSlice);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Arrange);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> bytes = DescriptorBytes();
  std::vector<uint8_t> copy(bytes.size());
  for (auto _ : state) {
    memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace
}  // namespace dnn
}  // namespace vanto
