// Test double of a task: its runs produce scripted rounds of descriptors and
// fail where the script says. Tests only.
#ifndef SRC_TASK_TESTING_SCRIPTED_TASK_H_
#define SRC_TASK_TESTING_SCRIPTED_TASK_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "util/id_pool.h"
#include "task/task.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace testing {

struct Desc {
  uint32_t estimate = 0;    // microseconds
  uint32_t core_index = 0;  // 0 or 1; differs between the cores of a dual-core run
};

using Slice = std::vector<Desc>;
// What one start or continuation produces: one raw slice per run.
using Round = std::vector<Slice>;

// `n` descriptors of one core.
inline Slice Descs(uint32_t n, uint32_t estimate = 1) { return Slice(n, Desc{estimate, 0}); }

// A dual-core run: `n` descriptors per core, alternating 0, 1, 0, 1, ...
inline Slice DualDescs(uint32_t n) {
  Slice s;
  for (uint32_t i = 0; i < 2 * n; ++i) s.push_back(Desc{1, i % 2});
  return s;
}

class ScriptedTask : public Task {
 public:
  // Script, set after the task was handed out and before it is submitted.
  int priority = 0;
  bool dual = false;
  std::vector<Round> rounds;  // [0] from RiStart, then one per RiContinue
  int start_status = 0;       // non-zero: RiStart fails with it
  int continue_fail_round = -1;
  bool take_ri_id = false;  // hold a run-instance id from start to destroy
  std::function<void(ScriptedTask*)> on_start;

  // Observations.
  std::atomic<int> starts{0};
  std::atomic<int> continues{0};
  std::atomic<int> destroys{0};

  void SetCore(int core_id) { core_id_.store(core_id); }

  void Reset() override {
    Task::Reset();
    priority = 0;
    dual = false;
    rounds.clear();
    start_status = 0;
    continue_fail_round = -1;
    take_ri_id = false;
    on_start = nullptr;
    starts = continues = destroys = 0;
    core_id_ = 0;
    next_round_ = 0;
    stages_.Reset();
  }

  // Counts `n` input stages as a batch task of such a model does.
  void ArmStages(int n) {
    stages_.Reset();
    stages_.Allow(n);
  }

  int GetCoreID() override { return core_id_.load(); }
  void SetCoreID(int core_id) override { core_id_.store(core_id); }
  bool IsDual() override { return dual; }
  int GetPriority() override { return priority; }

  int UpdateExecutableCount(int delta) override { return stages_.Update(delta); }
  bool IsWaitingForContinue() override { return stages_.IsWaiting(); }

  int RiStart() override {
    ++starts;
    if (on_start) on_start(this);
    if (take_ri_id) {
      ri_id_ = RiIdPool::GetInstance().AllocId();
      if (ri_id_ == 0) return -1;
    }
    if (start_status != 0) return start_status;
    Produce(0);
    return 0;
  }

  int RiContinue() override {
    ++continues;
    if (static_cast<int>(next_round_) == continue_fail_round) return -1;
    if (next_round_ < rounds.size()) {
      Produce(next_round_);
    } else {
      raw_funccalls().clear();
    }
    return 0;
  }

  bool RiIsDone() override { return next_round_ >= rounds.size(); }

  int RiDestroy() override {
    ++destroys;
    if (ri_id_ != 0) RiIdPool::GetInstance().ReleaseId(ri_id_);
    ri_id_ = 0;
    return 0;
  }

  unsigned GetEstimateLatency() override { return 0; }
  std::string GetTaskDesc() override { return "scripted"; }

  // The descriptor arrays of the last round (the "run instance's").
  std::vector<std::vector<uint8_t>>& arrays() { return arrays_; }

 private:
  void Produce(size_t round) {
    next_round_ = round + 1;
    arrays_.clear();
    raw_funccalls().clear();
    if (round >= rounds.size()) return;
    for (const Slice& s : rounds[round]) {
      arrays_.emplace_back(s.size() * kFunccallSize + 1);  // never empty
      std::vector<uint8_t>& bytes = arrays_.back();
      for (size_t i = 0; i < s.size(); ++i) {
        // A distinct instruction address per descriptor.
        const uint64_t inst = (uint64_t{task_id()} << 32) | (round << 20) | (arrays_.size() << 12) | i;
        memcpy(&bytes[i * kFunccallSize + 16], &inst, sizeof inst);
        SetFunccallWord(bytes.data(), i, kFunccallCoreIndexOffset, s[i].core_index);
        SetFunccallWord(bytes.data(), i, kFunccallEstimateOffset, s[i].estimate);
      }
    }
    for (size_t i = 0; i < arrays_.size(); ++i) {
      raw_funccalls().emplace_back();
      Funccalls& slice = raw_funccalls().back();
      slice.funccalls = arrays_[i].data();
      slice.count = static_cast<uint32_t>(rounds[round][i].size());
    }
  }

  std::atomic<int> core_id_{0};
  size_t next_round_ = 0;
  uint32_t ri_id_ = 0;
  StageCounter stages_;
  std::vector<std::vector<uint8_t>> arrays_;
};

// Collects the log records of a test.
class LogCollector : public rtc::LogSink {
 public:
  explicit LogCollector(rtc::LoggingSeverity min = rtc::LS_TRACE) {
    rtc::LogMessage::AddLogToStream(this, min);
  }
  ~LogCollector() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogRecord(const std::string& text) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(text);
  }
  // Records containing `text`.
  int Count(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& r : records_) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const std::string& r : records_) {
      if (r.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

}  // namespace testing
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TASK_TESTING_SCRIPTED_TASK_H_
