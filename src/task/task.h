// Tasks as the scheduler sees them, and the submission slices that carry a
// task's accelerator work to the cores.
#ifndef SRC_TASK_TASK_H_
#define SRC_TASK_TASK_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "util/handle.h"
#include "util/mem_pool.h"

namespace vanto {
namespace dnn {

class Task;

// Function-call descriptors: 1080-byte records handed out by the run
// instances and read by the driver. The scheduler reads or writes only the
// three 32-bit fields below; all other bytes pass through untouched.
constexpr size_t kFunccallSize = 1080;
constexpr size_t kFunccallInterruptOffset = 28;
constexpr size_t kFunccallCoreIndexOffset = 32;
constexpr size_t kFunccallEstimateOffset = 36;

inline uint32_t GetFunccallWord(const void* funccalls, size_t index, size_t offset) {
  uint32_t value;
  memcpy(&value, static_cast<const uint8_t*>(funccalls) + index * kFunccallSize + offset,
         sizeof value);
  return value;
}

inline void SetFunccallWord(void* funccalls, size_t index, size_t offset, uint32_t value) {
  memcpy(static_cast<uint8_t*>(funccalls) + index * kFunccallSize + offset, &value, sizeof value);
}

// The descriptor arrays of a task's arranged slices, kept from one
// arrangement to the next: it grows to the largest list the task submitted
// and is freed with the task.
class FunccallBlock {
 public:
  FunccallBlock() = default;
  ~FunccallBlock();
  FunccallBlock(const FunccallBlock&) = delete;
  FunccallBlock& operator=(const FunccallBlock&) = delete;

  // Room for `bytes`; false (the block unchanged) when it cannot be
  // allocated.
  bool Reserve(uint64_t bytes);
  uint8_t* data() { return data_; }

 private:
  uint8_t* data_ = nullptr;
  uint64_t capacity_ = 0;
};

// One submission slice: a run of descriptors and the time they take. An
// owning slice frees its array with free(); a slice is moved, never copied.
struct Funccalls {
  uint64_t id = 0;  // submission number, given just before the slice goes to a core
  Task* task = nullptr;
  uint32_t slice_id = 0;      // index in the list that holds it
  void* funccalls = nullptr;  // `count` descriptors of kFunccallSize bytes
  uint32_t count = 0;
  uint32_t estimate_execute_time = 0;  // microseconds, sum over the descriptors
  bool owned = false;

  Funccalls() = default;
  ~Funccalls();
  Funccalls(Funccalls&& other) noexcept;
  Funccalls& operator=(Funccalls&& other) noexcept;
  Funccalls(const Funccalls&) = delete;
  Funccalls& operator=(const Funccalls&) = delete;

  // Whether the owning task is preemptive (priority 255).
  bool IsPreemp() const;
  // The interrupt number of the last descriptor (0 for an empty slice).
  uint32_t LastInterrupt() const;

  // Regroups the descriptors of `src` into `dst` (cleared first): a slice
  // closes when it holds `max_count` descriptors or its estimate sum exceeds
  // `max_estimate`. The slices of `dst` hold copies of their descriptors,
  // one after the other in `block`. False (and `dst` empty) when the block
  // cannot grow to the list.
  static bool Arrange(const std::vector<Funccalls>& src, std::vector<Funccalls>& dst,
                      unsigned max_estimate, unsigned max_count, FunccallBlock& block);
};

// The input stages of a multi-stage task. The budget is the number of stages
// the caller may still release with its continue calls; the executable count
// the number of rounds the run may go on before it needs the next stage. The
// caller's thread counts up (+1 per continue call) while the dispatcher counts
// down (-1 per finished round), so both are atomic.
class StageCounter {
 public:
  // Back to a single-stage task.
  void Reset();
  // Makes room for a model of `stages` input stages (the budget only grows).
  void Allow(int stages);
  // +1 (a continue call): 0 when the run was stalled waiting for exactly this
  // stage and must be continued now; 1 after a warning once every stage was
  // released. -1 (a round finished): > 0 when the run may go on, <= 0 when it
  // waits for the next stage. Always 1 for a single-stage task.
  int Update(int delta);
  bool multi_stage() const { return multi_stage_; }
  // Between two stages, waiting for the caller's continue call.
  bool IsWaiting() const { return multi_stage_ && executable_.load() == 0; }
  int executable() const { return executable_.load(); }
  int budget() const { return budget_.load(); }

 private:
  bool multi_stage_ = false;
  std::atomic<int> executable_{1};
  std::atomic<int> budget_{1};
};

enum TaskStatus : int {
  kTaskCreated = 0,
  kTaskSubmitted = 1,
  kTaskRunning = 2,
  kTaskDone = 3,
  kTaskFinished = 4,
  kTaskReleased = 5,
};

using TaskDoneCallback = std::function<void(Task*)>;

// One request (a batch of inferences, or a resize) as the scheduler sees it.
// Pooled: built once, Reset when handed out, Release'd when given back. A
// pooled task is not a valid handle: the public interface registers it while
// a caller holds it.
class Task : public Handle, public Recyclable {
 public:
  static constexpr uint32_t kHandleClass = kTaskHandle;
  static constexpr uint64_t kNeverStarted = ~uint64_t{0};
  static constexpr uint32_t kMaxDescriptorsPerSlice = 512;
  static constexpr unsigned kMaxSliceEstimate = 0x7fffffff;

  Task();
  ~Task() override;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // 0 any core (both for a dual-core task), 1 core 0, 2 core 1.
  virtual int GetCoreID() = 0;
  // The core the dispatcher chose (0 for a dual-core submission).
  virtual void SetCoreID(int core_id) = 0;
  // Whether every submission of the task uses both cores.
  virtual bool IsDual() { return false; }
  // Counting of the input stages the caller released (multi-stage tasks):
  // +1 returns 0 when the task was stalled waiting for exactly this stage;
  // -1 (a list finished) returns > 0 when a further stage may run at once.
  virtual int UpdateExecutableCount(int delta) {
    (void)delta;
    return 0;
  }
  // 0 .. 255; 255 is preemptive.
  virtual int GetPriority() = 0;
  // Starts the runs and fills the raw slice list; 0 or a status.
  virtual int RiStart() = 0;
  // Runs what comes next and fills the raw slice list (possibly empty).
  virtual int RiContinue() = 0;
  virtual bool RiIsDone() = 0;
  // Ends the runs and returns their ids.
  virtual int RiDestroy() = 0;
  // Estimated run time in microseconds.
  virtual unsigned GetEstimateLatency() = 0;
  void Reset() override;
  // Frees the task's slices and marks it released; subclasses release their
  // own parts first and end with this body.
  virtual void Release();
  virtual std::string GetTaskDesc() = 0;
  // Whether the task sits between two input stages waiting for the caller's
  // continue call, with nothing of it queued or running.
  virtual bool IsWaitingForContinue() { return false; }

  // Stores the status and stamps its time point; takes no lock.
  void SetStatus(TaskStatus status);
  TaskStatus GetStatus() const { return static_cast<TaskStatus>(status_.load()); }
  // Marks the task done, wakes its waiters and reports it through the done
  // callback. Nothing of the task is touched after the callback.
  void SetDone();
  // Waits for done (any `until` other than released) or for released.
  // timeout_ms < 1 waits without limit. 0, QX_DNN_STATUS_TASK_FAILED or
  // QX_DNN_STATUS_WAIT_TIMEOUT.
  int Wait(int timeout_ms, TaskStatus until);
  // Prepares the raw slices for submission and returns the list to submit:
  // the raw list of a dual-core task (empty slices dropped), else the raw
  // descriptors cut into slices of at most 512. Null when the arranged
  // arrays cannot be allocated.
  std::vector<Funccalls>* ArrangeFunccalls();

  uint32_t task_id() const { return task_id_; }
  uint64_t schedule_id() const { return schedule_id_.load(std::memory_order_relaxed); }
  void set_schedule_id(uint64_t id) { schedule_id_.store(id, std::memory_order_relaxed); }
  int error_code() const { return error_code_.load(std::memory_order_relaxed); }
  void set_error_code(int code) { error_code_.store(code, std::memory_order_relaxed); }
  int64_t time_point(TaskStatus status) const {
    return time_points_[status].load(std::memory_order_relaxed);
  }
  void set_done_callback(const TaskDoneCallback* callback) { done_callback_ = callback; }

  // Set when the caller released the task while the scheduler held it.
  // Sequentially consistent: the scheduler sets it and then asks whether the
  // task is stalled while the dispatcher counts a stage down and then reads
  // it, so at least one of them sees the other's change.
  bool release_flag() const { return release_flag_.load(); }
  void set_release_flag() { release_flag_.store(true); }
  // True for exactly one caller per use of the task: the one that wakes a
  // stalled task for its release.
  bool ClaimReleaseWakeup() { return !release_wakeup_.exchange(true); }

  // Slice ids of the task not yet reported done by the accelerator.
  std::atomic<int>& outstanding() { return outstanding_; }

  std::vector<Funccalls>& raw_funccalls() { return raw_funccalls_; }
  std::vector<Funccalls>& arranged_funccalls() { return arranged_funccalls_; }

  static std::atomic<uint32_t> task_inc_id_;

 protected:
  // 0: not computed. Log lines on any scheduling thread may fill it.
  std::atomic<uint32_t> cached_estimate_{0};

 private:
  std::atomic<int> outstanding_{0};
  std::vector<Funccalls> raw_funccalls_;       // arrays belong to the run instances
  std::vector<Funccalls> arranged_funccalls_;  // arrays in arranged_block_
  FunccallBlock arranged_block_;
  uint32_t task_id_ = 0;
  std::atomic<uint64_t> schedule_id_{kNeverStarted};
  std::atomic<int> error_code_{0};
  std::atomic<int> status_{kTaskCreated};
  const TaskDoneCallback* done_callback_ = nullptr;
  std::atomic<bool> release_flag_{false};
  std::atomic<bool> release_wakeup_{false};
  std::atomic<int64_t> time_points_[6] = {};
  std::condition_variable cv_;
  std::mutex mu_;
};

// "Task(task_id:..., core_id:..., ...)" and "Funccalls: (id:..., ...)".
std::ostream& operator<<(std::ostream& os, Task* task);
std::ostream& operator<<(std::ostream& os, Funccalls* slice);

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_TASK_TASK_H_
