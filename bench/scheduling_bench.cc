// Task scheduling against its floors (stand-in time scale 0):
// - BM_DriverFloor: the stand-in's own submission of one descriptor until
//   its interrupt comes back. Runs first: once the scheduler exists, its
//   interrupt threads take every completion.
// - BM_HandOffRing: the host's floor for the runtime's path: a token passed
//   from the caller through nine threads and back, each hand-off a flag set
//   under a mutex and one notify after unlocking, as the runtime's queues
//   hand over. Ten hand-offs, as many as one inference makes between the
//   caller, scheduler, worker, dispatcher, driver core and interrupt threads
//   (release included).
// - BM_RoundTrip: submit, wait and release of a one-descriptor task through
//   the scheduler, workers, dispatcher and interrupt threads, from 1 and 4
//   caller threads; reports the p50 of the iterations' round trips.
// - BM_InferRoundTrip: qxDNNInfer, qxDNNWaitTaskDone and qxDNNReleaseTask of
//   a compiled model of one accelerator segment, from 1 and 4 caller
//   threads; p50 as above.
// - BM_InferDrift: 10^5 such round trips in a row; the p50 of the first and
//   of the last 1000 and their ratio.
// - BM_Arrange / BM_Memcpy: cutting 10^4 descriptors into slices against
//   copying the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cnn_intf.h"
#include "model_builder/qxm_writer.h"
#include "opu_standin.h"
#include "qx_dnn.h"
#include "qx_sys.h"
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

class HandOffRing {
 public:
  static constexpr int kStages = 10;  // stage 0 is the caller

  HandOffRing() {
    for (int i = 1; i < kStages; ++i) relays_.emplace_back([this, i] { Relay(i); });
  }
  ~HandOffRing() {
    stop_ = true;
    for (Stage& s : stages_) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.cv.notify_one();
    }
    for (std::thread& t : relays_) t.join();
  }
  HandOffRing(const HandOffRing&) = delete;
  HandOffRing& operator=(const HandOffRing&) = delete;

  void RoundTrip() {
    Pass(1);
    Await(0);
  }

 private:
  struct Stage {
    std::mutex mu;
    std::condition_variable cv;
    bool token = false;
  };

  void Pass(int to) {
    Stage& s = stages_[to];
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.token = true;
    }
    s.cv.notify_one();
  }
  // False once stopped.
  bool Await(int at) {
    Stage& s = stages_[at];
    std::unique_lock<std::mutex> lock(s.mu);
    s.cv.wait(lock, [&] { return s.token || stop_; });
    const bool got = s.token;
    s.token = false;
    return got;
  }
  void Relay(int i) {
    while (Await(i)) Pass((i + 1) % kStages);
  }

  Stage stages_[kStages];
  std::atomic<bool> stop_{false};
  std::vector<std::thread> relays_;
};

void BM_HandOffRing(benchmark::State& state) {
  HandOffRing ring;
  for (auto _ : state) ring.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOffRing)->UseRealTime();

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

// The builder's default compiled model (one accelerator segment of one call),
// loaded once for the whole run.
qxDNNModelHandle OneSegmentModel() {
  static const qxDNNModelHandle model = [] {
    qxm_builder::QxmFile file;
    file.SetMarch("R31");
    file.models.push_back(qxm_builder::DefaultModel("one_segment"));
    static const qxm_builder::Bytes bytes = qxm_builder::Write(file).bytes;
    const void* data[] = {bytes.data()};
    const int32_t lengths[] = {static_cast<int32_t>(bytes.size())};
    qxDNNPackedModelHandle packed = nullptr;
    qxDNNModelHandle handle = nullptr;
    if (qxDNNInitializeFromDDR(&packed, data, lengths, 1) != QX_DNN_STATUS_OK ||
        qxDNNGetModelHandle(&handle, packed, "one_segment") != QX_DNN_STATUS_OK) {
      return static_cast<qxDNNModelHandle>(nullptr);
    }
    return handle;  // kept loaded until exit
  }();
  return model;
}

// One caller of the one-segment model, with tensors of its own in accelerator
// memory of each feature's aligned size (stand-in time scale 0).
class OneSegmentCaller {
 public:
  OneSegmentCaller() : model_(OneSegmentModel()) {
    opu_standin_set_time_scale(0);
    ok_ = model_ != nullptr;
    if (!ok_) return;
    int32_t inputs = 0;
    int32_t outputs = 0;
    qxDNNGetInputCount(&inputs, model_);
    qxDNNGetOutputCount(&outputs, model_);
    inputs_.resize(static_cast<size_t>(inputs));
    outputs_.resize(static_cast<size_t>(outputs));
    for (int32_t i = 0; i < inputs; ++i) {
      ok_ &= Describe(
          &inputs_[static_cast<size_t>(i)],
          qxDNNGetInputTensorProperties(&inputs_[static_cast<size_t>(i)].properties, model_, i));
    }
    for (int32_t i = 0; i < outputs; ++i) {
      ok_ &= Describe(
          &outputs_[static_cast<size_t>(i)],
          qxDNNGetOutputTensorProperties(&outputs_[static_cast<size_t>(i)].properties, model_, i));
    }
  }
  ~OneSegmentCaller() {
    for (qxDNNTensor& t : inputs_) qxSysFreeMem(&t.sysMem[0]);
    for (qxDNNTensor& t : outputs_) qxSysFreeMem(&t.sysMem[0]);
  }
  OneSegmentCaller(const OneSegmentCaller&) = delete;
  OneSegmentCaller& operator=(const OneSegmentCaller&) = delete;

  bool ok() const { return ok_; }
  // One inference, waited for and released; false on any failure.
  bool RoundTrip() {
    qxDNNTaskHandle task = nullptr;
    qxDNNTensor* outputs = outputs_.data();
    qxDNNInferCtrlParam ctrl = {};
    if (qxDNNInfer(&task, &outputs, inputs_.data(), model_, &ctrl) != QX_DNN_STATUS_OK) {
      return false;
    }
    const qxDNNStatus waited = qxDNNWaitTaskDone(task, 5000);
    return qxDNNReleaseTask(task) == QX_DNN_STATUS_OK && waited == QX_DNN_STATUS_OK;
  }

 private:
  static bool Describe(qxDNNTensor* t, qxDNNStatus described) {
    const uint32_t size = static_cast<uint32_t>(t->properties.alignedByteSize);
    if (described != QX_DNN_STATUS_OK || qxSysAllocMem(&t->sysMem[0], size) != QX_SYS_STATUS_OK) {
      return false;
    }
    memset(t->sysMem[0].virtAddr, 0, size);
    return true;
  }

  const qxDNNModelHandle model_;
  std::vector<qxDNNTensor> inputs_;
  std::vector<qxDNNTensor> outputs_;
  bool ok_ = true;
};

double Micros(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

void BM_InferRoundTrip(benchmark::State& state) {
  OneSegmentCaller caller;
  if (!caller.ok()) {
    state.SkipWithError("model or tensors not prepared");
    return;
  }
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!caller.RoundTrip()) {
      state.SkipWithError("inference failed");
      break;
    }
    micros.push_back(Micros(start));
  }
  state.counters["p50_us"] = Median(std::move(micros));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InferRoundTrip)->Threads(1)->Threads(4)->UseRealTime();

void BM_InferDrift(benchmark::State& state) {
  constexpr size_t kTasks = 100000;
  constexpr size_t kWindow = 1000;
  OneSegmentCaller caller;
  if (!caller.ok()) {
    state.SkipWithError("model or tensors not prepared");
    return;
  }
  std::vector<double> micros(kTasks);
  for (auto _ : state) {
    for (size_t i = 0; i < kTasks; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (!caller.RoundTrip()) {
        state.SkipWithError("inference failed");
        return;
      }
      micros[i] = Micros(start);
    }
  }
  const double first = Median(std::vector<double>(micros.begin(), micros.begin() + kWindow));
  const double last = Median(std::vector<double>(micros.end() - kWindow, micros.end()));
  state.counters["p50_first_us"] = first;
  state.counters["p50_last_us"] = last;
  state.counters["last_over_first"] = first > 0 ? last / first : 0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTasks));
}
BENCHMARK(BM_InferDrift)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  FunccallBlock block;
  for (auto _ : state) {
    Funccalls::Arrange(src, dst, Task::kMaxSliceEstimate, Task::kMaxDescriptorsPerSlice, block);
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
