// Log library benchmarks.
//
// Suppressed: VANTO_LOG(LS_TRACE) << Expensive() with the thresholds at their
// start value (LS_NONE), against a loop doing one relaxed load and compare of
// an atomic int. Goal: at most 1.5x the reference per iteration.
//
// Enabled: records with timestamps to standard error redirected to
// /dev/null, on 1 and 8 threads, against fputs + fflush of the same finished
// line. Goal: at least 0.25x the reference's items per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "vantolog/logging.h"

namespace {

std::atomic<int> g_reference_threshold{rtc::LS_NONE};

__attribute__((noinline)) std::string Expensive() { return std::string(256, 'x'); }

void BM_SuppressedStatement(benchmark::State& state) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  for (auto _ : state) {
    VANTO_LOG(LS_TRACE) << Expensive();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedStatement);

void BM_SuppressedReference(benchmark::State& state) {
  for (auto _ : state) {
    if (rtc::LS_TRACE >= g_reference_threshold.load(std::memory_order_relaxed)) {
      benchmark::DoNotOptimize(Expensive());
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SuppressedReference);

// Points standard error at /dev/null for the life of the object.
class StderrToDevNull {
 public:
  StderrToDevNull() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  ~StderrToDevNull() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

void BM_EnabledRecord(benchmark::State& state) {
  static StderrToDevNull* redirect = nullptr;
  if (state.thread_index() == 0) {
    redirect = new StderrToDevNull();
    rtc::LogMessage::LogTimestamps(true);
    rtc::LogMessage::LogToDebug(rtc::LS_INFO);
  }
  int i = 0;
  for (auto _ : state) {
    VANTO_LOG(LS_INFO) << "loaded model " << i++ << " in " << 42 << " ms";
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::LogTimestamps(false);
    delete redirect;
  }
}
BENCHMARK(BM_EnabledRecord)->Threads(1)->Threads(8)->UseRealTime();

void BM_FputsReference(benchmark::State& state) {
  static StderrToDevNull* redirect = nullptr;
  if (state.thread_index() == 0) redirect = new StderrToDevNull();
  const std::string line = "[012:345] (vantolog_bench.cc:80): loaded model 1234 in 42 ms\n";
  for (auto _ : state) {
    fputs(line.c_str(), stderr);
    fflush(stderr);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete redirect;
}
BENCHMARK(BM_FputsReference)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
