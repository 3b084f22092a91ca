// The process-wide table of named durations. While profiling is on (the
// configuration holds a profiler log path; every recording site checks that
// itself), plans, executors and tasks add samples; at process exit the table
// is appended once, as one JSON document, to "profiler.log" in that path.
#ifndef SRC_PROFILER_OPERATION_TIMER_H_
#define SRC_PROFILER_OPERATION_TIMER_H_

#include <stdint.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace vanto {
namespace dnn {

// Statistics of one name, in microseconds.
struct TimerInfo {
  uint64_t count;
  uint64_t max;
  uint64_t min;
  uint64_t total;
};

class OperationTimer {
 public:
  // The singleton, built on first use; its destructor runs at exit.
  static OperationTimer* GetInstance();

  // Adds one sample of `sample` microseconds under `name`. Any thread.
  void UpdateTimerMap(std::string name, uint64_t sample);

  // The document: "chip_latency" (accelerator and CPU sums of the per-name
  // minimum, maximum and average), "model_latency" (every name but the two
  // task times) and "task_latency", each null while empty; milliseconds;
  // members in key order, two-space indent, no final line break. Entries
  // are visited (and summed) in first-seen order.
  std::string JsonStr();

  // Appends JsonStr() to <profiler log path>/profiler.log, when profiling is
  // on; "file <path> open fail" when the file cannot be opened.
  ~OperationTimer();

  OperationTimer(const OperationTimer&) = delete;
  OperationTimer& operator=(const OperationTimer&) = delete;

 private:
  OperationTimer() = default;

  std::mutex mutex_;
  std::unordered_map<std::string, TimerInfo> timer_map_;
  std::unordered_map<std::string, int> timer_order_;  // first-seen index
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_PROFILER_OPERATION_TIMER_H_
