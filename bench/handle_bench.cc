// The handle check (registry lookup plus class conversion), uncontended and
// from 8 threads, beside a plain std::unordered_set lookup and the same set
// under a std::mutex.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "util/handle.h"

namespace {

using vanto::dnn::Handle;

// Minimal handle types whose constructors mark their class, so the live set holds both a class
// ResolveHandle accepts and one it rejects.
struct BenchModel : Handle {
  static constexpr uint32_t kHandleClass = vanto::dnn::kModelHandle;
  BenchModel() { MarkHandleClass(kHandleClass); }
};
struct BenchTask : Handle {
  static constexpr uint32_t kHandleClass = vanto::dnn::kTaskHandle;
  BenchTask() { MarkHandleClass(kHandleClass); }
};

constexpr int kLive = 1024;  // live handles while measuring

// Handles of both classes, registered for the life of the process.
const std::vector<std::unique_ptr<Handle>>& LiveHandles() {
  static const auto* handles = [] {
    // Allocated with new and never deleted, so no destructor runs for these handles at process
    // exit.
    auto* v = new std::vector<std::unique_ptr<Handle>>();
    for (int i = 0; i < kLive; ++i) {
      // Even indices hold models and odd ones tasks; the lookups below clear bit 0 of the index,
      // so they only ever reach models.
      if (i % 2 == 0) {
        v->push_back(std::make_unique<BenchModel>());
      } else {
        v->push_back(std::make_unique<BenchTask>());
      }
    }
    return v;
  }();
  return *handles;
}

const std::unordered_set<const void*>& PlainSet() {
  // Holds the same 1024 addresses as LiveHandles, so the plain and the locked set lookups always
  // find their key.
  static const auto* set = [] {
    auto* s = new std::unordered_set<const void*>();
    for (const auto& h : LiveHandles()) s->insert(h.get());
    return s;
  }();
  return *set;
}

void BM_HandleCheck(benchmark::State& state) {
  const auto& handles = LiveHandles();
  // Each thread starts 7 slots further on, e.g. thread 3 at i = 21, which maps to handle 20, so
  // the 8 threads do not walk the same handles in step.
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    qxDNNStatus status = 0;
    // % binds tighter than &: i = 7 gives 7 % 1024 = 7, then 7 & ~1 = 6, an even slot holding a
    // BenchModel.
    const Handle* h = handles[i % kLive & ~size_t{1}].get();  // models only: the success path
    benchmark::DoNotOptimize(
        vanto::dnn::ResolveHandle<BenchModel>(h, vanto::dnn::kModelHandleKind, &status));
    ++i;
  }
}

void BM_PlainSetLookup(benchmark::State& state) {
  const auto& handles = LiveHandles();
  const auto& set = PlainSet();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(set.count(handles[i % kLive & ~size_t{1}].get()));
    ++i;
  }
}

std::mutex g_set_mutex;

void BM_MutexSetLookup(benchmark::State& state) {
  const auto& handles = LiveHandles();
  const auto& set = PlainSet();
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    // Every lookup takes the one global mutex, so with 8 threads this measures what a locked set
    // costs under contention.
    std::lock_guard<std::mutex> lock(g_set_mutex);
    benchmark::DoNotOptimize(set.count(handles[i % kLive & ~size_t{1}].get()));
    ++i;
  }
}

// The two halves of the check.
void BM_IsRegisteredOnly(benchmark::State& state) {
  const auto& handles = LiveHandles();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Handle::IsRegistered(handles[i % kLive & ~size_t{1}].get()));
    ++i;
  }
}

void BM_DynamicCastOnly(benchmark::State& state) {
  const auto& handles = LiveHandles();
  size_t i = 0;
  for (auto _ : state) {
    // Times only the class conversion; the index is always even, so the pointer refers to a
    // BenchModel and the cast succeeds.
    benchmark::DoNotOptimize(dynamic_cast<BenchModel*>(handles[i % kLive & ~size_t{1}].get()));
    ++i;
  }
}

BENCHMARK(BM_PlainSetLookup);
BENCHMARK(BM_HandleCheck);
// UseRealTime reports wall time, so the 8-thread run shows throughput under contention rather than
// CPU time summed over threads.
BENCHMARK(BM_HandleCheck)->Threads(8)->UseRealTime();
BENCHMARK(BM_MutexSetLookup)->Threads(8)->UseRealTime();
BENCHMARK(BM_IsRegisteredOnly);
BENCHMARK(BM_DynamicCastOnly);

}  // namespace
