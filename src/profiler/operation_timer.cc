/*
 * Keeps per-name duration statistics for the process and renders them as JSON. UpdateTimerMap
 * updates count, minimum, maximum and total under the mutex and gives each new name a first-seen
 * index. JsonStr copies the statistics under the same mutex and orders them by that index. It then
 * converts microseconds to milliseconds and files each name under task, model and chip latency.
 * The destructor writes that document once to the profiler log.
 */
#include "profiler/operation_timer.h"

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/configuration.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

// Minimum, maximum and average sums of one chip's entries, milliseconds.
struct ChipSums {
  // Holds either one name's converted times or the running sums of one chip.
  double min = 0.0;
  double max = 0.0;
  double avg = 0.0;

  nlohmann::json ToJson() const {
    return {{"min_time", min}, {"max_time", max}, {"avg_time", avg}};
  }
};

bool IsTaskTime(const std::string& name) {
  return name == "TaskPendingTime" || name == "TaskRunningTime";
}

}  // namespace

OperationTimer* OperationTimer::GetInstance() {
  static OperationTimer instance;
  return &instance;
}

void OperationTimer::UpdateTimerMap(std::string name, uint64_t sample) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = timer_map_.find(name);
  if (found != timer_map_.end()) {
    TimerInfo& info = found->second;
    // A known name only updates its statistics; its first-seen index stays as it was.
    ++info.count;
    info.max = std::max(info.max, sample);
    info.min = std::min(info.min, sample);
    info.total += sample;
    return;
  }
  // The index is the number of names seen before, 0 for the first. It is stored before name is
  // moved into timer_map_, because the move would leave name empty.
  const int order = static_cast<int>(timer_order_.size());
  timer_order_.emplace(name, order);
  timer_map_.emplace(std::move(name), TimerInfo{1, sample, sample, sample});
}

std::string OperationTimer::JsonStr() {
  struct Entry {
    int order;
    const std::string* name;
    TimerInfo info;
  };
  std::vector<Entry> entries;
  {
    // Samples may be added meanwhile; the names stay where they are.
    std::lock_guard<std::mutex> lock(mutex_);
    entries.reserve(timer_map_.size());
    for (const auto& item : timer_map_) {
      entries.push_back({timer_order_.at(item.first), &item.first, item.second});
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.order < b.order; });

  nlohmann::json document, model_group, task_group, chip_group;
  ChipSums opu, cpu;
  for (const Entry& entry : entries) {
    const std::string& name = *entry.name;
    const TimerInfo& info = entry.info;
    // For example, min 1500, max 2500 and total 6000 over 3 samples become 1.5, 2.5 and 2.0 ms.
    // count is at least 1, since an entry starts with one sample.
    const ChipSums times{info.min / 1000.0, info.max / 1000.0,
                         static_cast<double>(info.total) / static_cast<double>(info.count) / 1000.0};
    if (IsTaskTime(name)) {
      task_group[name] = times.ToJson();
      continue;
    }
    model_group[name] = times.ToJson();
    ChipSums* chip = &cpu;
    // Only names starting with "OPU_" count for the accelerator; all other names that reach this
    // point add to the CPU sums.
    if (name.compare(0, 4, "OPU_") == 0) {
      VANTO_LOG(LS_TRACE) << name << " is opu node!";
      chip = &opu;
    } else {
      VANTO_LOG(LS_TRACE) << name << " is cpu node!";
    }
    // Chip figures are sums of the per-name values, not measurements of their own.
    chip->min += times.min;
    chip->max += times.max;
    chip->avg += times.avg;
  }
  chip_group["OPU_inference_time_cost"] = opu.ToJson();
  chip_group["CPU_inference_time_cost"] = cpu.ToJson();
  document["model_latency"] = std::move(model_group);
  document["task_latency"] = std::move(task_group);
  document["chip_latency"] = std::move(chip_group);
  // Node names come from model files unchecked: invalid UTF-8 is replaced,
  // never thrown about at exit.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

OperationTimer::~OperationTimer() {
  const std::string& dir = Configuration::GetInstance()->GetProfilerLogPath();
  // An empty log path means profiling is off, and nothing is written.
  if (dir.empty()) return;
  const std::string path = dir + "/profiler.log";
  // The file is opened in append mode, so each run adds one document after the earlier ones.
  std::ofstream file(path, std::ios::app | std::ios::binary);
  if (!file.is_open()) {
    VANTO_LOG(LS_ERROR) << "file " << path << " open fail";
    return;
  }
  file << JsonStr();
}

}  // namespace dnn
}  // namespace vanto
