/*
 * Implements the submission slices and the task lifecycle. Funccalls move descriptor arrays
 * between lists, and each array has a single owner. Arrange first decides where the slices are
 * cut, then copies the descriptors into one FunccallBlock per task. StageCounter keeps two atomics
 * that the caller's thread and the dispatcher change concurrently. SetDone, Wait and Release share
 * mu_ and cv_: a status change is stored under the lock, and waiters are woken after it is
 * dropped.
 */
#include "task/task.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>

#include "profiler/operation_timer.h"
#include "qx_dnn.h"
#include "util/configuration.h"
#include "util/memory_util.h"
#include "util/time_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

// Each Reset takes the next value; fetch_add gives concurrent resets distinct ids.
std::atomic<uint32_t> Task::task_inc_id_{0};

// ---- Funccalls ----------------------------------------------------------------

Funccalls::~Funccalls() {
  // Only owning slices free their array; arranged slices point into a block, and raw slices into
  // arrays they do not own.
  if (owned) free(funccalls);
}

Funccalls::Funccalls(Funccalls&& other) noexcept
    : id(other.id),
      task(other.task),
      slice_id(other.slice_id),
      funccalls(other.funccalls),
      count(other.count),
      estimate_execute_time(other.estimate_execute_time),
      owned(other.owned) {
  // The source keeps its pointer but no longer owns it, so the array is freed once, by this slice.
  other.owned = false;
}

Funccalls& Funccalls::operator=(Funccalls&& other) noexcept {
  if (this != &other) {
    // Drops whatever this slice owned before taking over the other's array.
    if (owned) free(funccalls);
    id = other.id;
    task = other.task;
    slice_id = other.slice_id;
    funccalls = other.funccalls;
    count = other.count;
    estimate_execute_time = other.estimate_execute_time;
    owned = other.owned;
    other.owned = false;
  }
  return *this;
}

// A slice with no task is never preemptive.
bool Funccalls::IsPreemp() const { return task != nullptr && task->GetPriority() == 255; }

uint32_t Funccalls::LastInterrupt() const {
  if (funccalls == nullptr || count == 0) return 0;
  return GetFunccallWord(funccalls, count - 1, kFunccallInterruptOffset);
}

FunccallBlock::~FunccallBlock() { free(data_); }

bool FunccallBlock::Reserve(uint64_t bytes) {
  // The block never shrinks: a list no longer than the largest so far reuses the same memory.
  if (bytes <= capacity_) return true;
  // malloc_wrapper takes a 32-bit size, so a request above UINT32_MAX fails without an allocation.
  void* bigger = bytes <= UINT32_MAX
                     ? malloc_wrapper(static_cast<uint32_t>(bytes), kAllocAttempts, kAllocPauseMs)
                     : nullptr;
  if (bigger == nullptr) return false;
  // The old contents are discarded, not copied; Arrange reserves before it copies anything.
  free(data_);
  data_ = static_cast<uint8_t*>(bigger);
  capacity_ = bytes;
  return true;
}

bool Funccalls::Arrange(const std::vector<Funccalls>& src, std::vector<Funccalls>& dst,
                        unsigned max_estimate, unsigned max_count, FunccallBlock& block) {
  dst.clear();
  // An empty src leaves the owner null, but then no slice is closed either.
  Task* owner = src.empty() ? nullptr : src.front().task;
  // Appends a slice with only its count and estimate; its array pointer is set in the copy pass.
  auto close = [&](uint32_t n, uint32_t sum) {
    dst.emplace_back();
    Funccalls& slice = dst.back();
    slice.task = owner;
    slice.slice_id = static_cast<uint32_t>(dst.size() - 1);
    slice.count = n;
    slice.estimate_execute_time = sum;
  };
  // Cut first: the list must not grow once it holds owning slices.
  uint32_t n = 0;
  uint32_t sum = 0;
  // Sum of all source counts; it sizes the block in one Reserve.
  uint64_t total = 0;
  for (const Funccalls& s : src) {
    total += s.count;
    for (uint32_t i = 0; i < s.count; ++i) {
      ++n;
      sum += GetFunccallWord(s.funccalls, i, kFunccallEstimateOffset);
      // The descriptor that reaches max_count or pushes the sum above max_estimate stays in the
      // closing slice. With max 100 and estimates of 60, the second descriptor gives 120 and
      // closes a slice of 2 with a sum of 120.
      if (n == max_count || sum > max_estimate) {
        close(n, sum);
        n = 0;
        sum = 0;
      }
    }
  }
  // The remainder after the last cut becomes a final, shorter slice.
  if (n > 0) close(n, sum);

  // An all-empty src gives total 0, and Reserve(0) always succeeds, so the result is an empty dst,
  // not a failure.
  if (!block.Reserve(total * kFunccallSize)) {
    VANTO_LOG(LS_ERROR) << "alloc funccall array failed, size: " << total * kFunccallSize;
    dst.clear();
    return false;
  }

  // Then copy, crossing source slice boundaries.
  size_t src_index = 0;
  uint32_t src_offset = 0;  // descriptors of src[src_index] already copied
  uint8_t* out = block.data();
  for (Funccalls& slice : dst) {
    // Each slice begins where the previous one ended, so the arranged arrays are contiguous in the
    // block.
    slice.funccalls = out;
    uint32_t left = slice.count;
    while (left > 0) {
      const Funccalls& s = src[src_index];
      // take is 0 for an empty source slice; the check below then moves past it.
      const uint32_t take = std::min(left, s.count - src_offset);
      if (take > 0) {
        memcpy(out, static_cast<const uint8_t*>(s.funccalls) + size_t{src_offset} * kFunccallSize,
               size_t{take} * kFunccallSize);
        out += size_t{take} * kFunccallSize;
        left -= take;
        src_offset += take;
      }
      // Moves on to the next source once the current one is used up, including empty ones.
      if (src_offset == s.count) {
        ++src_index;
        src_offset = 0;
      }
    }
  }
  return true;
}

// ---- StageCounter -------------------------------------------------------------

void StageCounter::Reset() {
  multi_stage_ = false;
  executable_.store(1);
  budget_.store(1);
}

void StageCounter::Allow(int stages) {
  // The budget is only raised; the task becomes multi-stage once it exceeds 1.
  if (stages > budget_.load()) budget_.store(stages);
  multi_stage_ = budget_.load() > 1;
}

int StageCounter::Update(int delta) {
  if (!multi_stage_) return 1;
  if (delta > 0) {
    // fetch_sub returns the budget before the decrement. If that was above 1, a stage is consumed
    // and the previous executable count is returned. With executable 0 and budget 3, the budget
    // drops to 2 and 0 is returned: the stalled run must be continued. The decrement also happens
    // when the result is not above 1.
    if (budget_.fetch_sub(1) > 1) return executable_.fetch_add(delta);
    VANTO_LOG(LS_WARNING) << "here are too many calls for continue task";
    return 1;
  }
  // With no stages left to release, a finished round never makes the run wait.
  if (budget_.load() <= 1) return 1;
  // Returns the new count. For example, executable 1 and delta -1 give 0: the run waits for the
  // next stage.
  return executable_.fetch_add(delta) + delta;
}

// ---- Task ---------------------------------------------------------------------

Task::Task() {
  // Removes the registration, so a pooled task does not resolve as a handle until it is registered
  // again.
  MarkHandleClass(kHandleClass);
  Handle::UnregisterHandle(this);
}

Task::~Task() = default;

void Task::SetStatus(TaskStatus status) {
  status_.store(status);
  // Every status has its own time slot, so a later status never overwrites an earlier stamp.
  time_points_[status].store(TimeUtil::CurrentTs(), std::memory_order_relaxed);
}

void Task::Reset() {
  task_id_ = task_inc_id_.fetch_add(1);
  error_code_.store(0, std::memory_order_relaxed);
  // Clears the stamps of the previous use; the Created stamp is taken fresh by the SetStatus
  // below.
  for (int s = kTaskSubmitted; s <= kTaskReleased; ++s) {
    time_points_[s].store(0, std::memory_order_relaxed);
  }
  SetStatus(kTaskCreated);
  done_callback_ = nullptr;
  release_flag_.store(false);
  release_wakeup_.store(false);
  // 0 makes the estimate be computed again for the new use.
  cached_estimate_.store(0, std::memory_order_relaxed);
}

void Task::SetDone() {
  const TaskDoneCallback* callback;
  int64_t pending;
  int64_t running;
  {
    // The status is stored under the lock that Wait's predicate reads under, so a waiter cannot
    // miss the wakeup between its check and its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    SetStatus(kTaskDone);
    callback = done_callback_;
    // The durations are taken while the task is still held. They are negative when a stamp is
    // missing and are clamped to 0 below.
    pending = time_point(kTaskRunning) - time_point(kTaskSubmitted);
    running = time_point(kTaskDone) - time_point(kTaskRunning);
  }
  cv_.notify_all();
  // A woken caller may release the task and its pool hand it out again once
  // the callback has reported it: nothing of the task is touched after this.
  if (callback != nullptr) (*callback)(this);
  // The profiler timers are updated only when a profiler log path is configured, and only from
  // locals.
  if (!Configuration::GetInstance()->GetProfilerLogPath().empty()) {
    OperationTimer* timer = OperationTimer::GetInstance();
    timer->UpdateTimerMap("TaskPendingTime", static_cast<uint64_t>(std::max<int64_t>(pending, 0)));
    timer->UpdateTimerMap("TaskRunningTime", static_cast<uint64_t>(std::max<int64_t>(running, 0)));
  }
}

int Task::Wait(int timeout_ms, TaskStatus until) {
  std::unique_lock<std::mutex> lock(mu_);
  auto reached = [&] {
    TaskStatus s = GetStatus();
    // Finished and Released also count as done, but a wait for release needs exactly Released.
    return until == kTaskReleased ? s == kTaskReleased : s >= kTaskDone;
  };
  if (timeout_ms < 1) {
    // The predicate form rechecks after spurious wakeups.
    cv_.wait(lock, reached);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // wait_until returns the predicate's value at the deadline, so false means it timed out.
    if (!cv_.wait_until(lock, deadline, reached)) {
      // The lock is dropped before the log line formats the task through operator<<.
      lock.unlock();
      VANTO_LOG(LS_TRACE) << "Timeout:" << this;
      return QX_DNN_STATUS_WAIT_TIMEOUT;
    }
  }
  // A nonzero error code turns a completed wait into QX_DNN_STATUS_TASK_FAILED.
  return error_code() != 0 ? QX_DNN_STATUS_TASK_FAILED : QX_DNN_STATUS_OK;
}

void Task::Release() {
  // Destroying the slices frees the owning arrays; the arranged block itself is kept for the next
  // use.
  raw_funccalls_.clear();
  arranged_funccalls_.clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored under the lock for the same reason as in SetDone, so a release waiter cannot miss it.
    SetStatus(kTaskReleased);
  }
  // Woken after the lock: a pooled task (and its condition variable) lives
  // as long as its pool, so the releasing caller may recycle it at once.
  cv_.notify_all();
}

std::vector<Funccalls>* Task::ArrangeFunccalls() {
  const bool dual = IsDual();
  if (dual) {
    // An empty slice has no last descriptor to carry an interrupt id.
    raw_funccalls_.erase(std::remove_if(raw_funccalls_.begin(), raw_funccalls_.end(),
                                        [](const Funccalls& s) { return s.count == 0; }),
                         raw_funccalls_.end());
  }
  // Slice ids follow the list after empty slices are dropped; each estimate is the sum of the
  // descriptors' estimate words.
  for (size_t i = 0; i < raw_funccalls_.size(); ++i) {
    Funccalls& slice = raw_funccalls_[i];
    slice.task = this;
    slice.slice_id = static_cast<uint32_t>(i);
    uint32_t sum = 0;
    for (uint32_t d = 0; d < slice.count; ++d) {
      sum += GetFunccallWord(slice.funccalls, d, kFunccallEstimateOffset);
    }
    slice.estimate_execute_time = sum;
  }
  // A dual-core list is submitted as it is and is never cut.
  if (dual) return &raw_funccalls_;
  if (!Funccalls::Arrange(raw_funccalls_, arranged_funccalls_, kMaxSliceEstimate,
                          kMaxDescriptorsPerSlice, arranged_block_)) {
    // Arrange has already left the arranged list empty.
    return nullptr;
  }
  VANTO_LOG(LS_TRACE) << "Arrange funccalls, task:" << this
                      << " ,original slice count:" << raw_funccalls_.size()
                      << ", arranged slice count:" << arranged_funccalls_.size();
  return &arranged_funccalls_;
}

std::ostream& operator<<(std::ostream& os, Task* task) {
  // Calls the task's virtual getters, so the pointer must not be null.
  return os << "Task(task_id:" << task->task_id() << ", core_id:" << task->GetCoreID()
            << ", priority:" << task->GetPriority()
            << ",estimate execute time:" << task->GetEstimateLatency() << ", desc: ["
            << task->GetTaskDesc() << "], time_points: [" << task->time_point(kTaskSubmitted) << ","
            << task->time_point(kTaskRunning) << "," << task->time_point(kTaskDone) << "])";
}

std::ostream& operator<<(std::ostream& os, Funccalls* slice) {
  // A slice without a task prints 0 for its task id and priority.
  return os << "Funccalls: (id:" << slice->id
            << ",task_id:" << (slice->task != nullptr ? slice->task->task_id() : 0)
            << ", slice_id:" << slice->slice_id
            << ", priority:" << (slice->task != nullptr ? slice->task->GetPriority() : 0)
            << ", funccall number:" << slice->count << ", interrupt:" << slice->LastInterrupt()
            << ", estimate_execute_time:" << slice->estimate_execute_time << ")";
}

}  // namespace dnn
}  // namespace vanto
