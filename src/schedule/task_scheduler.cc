/*
 * Runs the process-wide scheduler, a message thread that keeps submitted tasks in a priority heap
 * and hands them to the CPU workers while fewer than the configured maximum are running. Submit,
 * TaskDone and the release path only post messages, and heap_ and running_ are touched only from
 * OnMessage. A task goes from Submitted to Running when dispatched and to Finished when its done
 * callback reports back. How a release is handled depends on which of these states the task has
 * reached.
 */
#include "schedule/task_scheduler.h"

#include <stdio.h>

#include <algorithm>

#include "cnn_intf.h"
#include "profiler/operation_timer.h"
#include "qx_dnn.h"
#include "schedule/cpu_schedule.h"
#include "schedule/opu_schedule.h"
#include "task/multi_model_task.h"
#include "task/resize_task.h"
#include "util/configuration.h"
#include "util/id_pool.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

// Whether task a comes after task b: higher priority first, then the lowest
// task id.
bool PriorTaskCmp(Task* a, Task* b) {
  const int pa = a->GetPriority();
  const int pb = b->GetPriority();
  // Example: with priorities 3 and 5 this returns true for the task of priority 3, so the task of
  // priority 5 rises to the heap's top; on equal priorities the larger id compares lower, so the
  // lower id is taken first.
  if (pa != pb) return pa < pb;
  return a->task_id() > b->task_id();
}

}  // namespace

Scheduler& Scheduler::GetInstance() {
  // A function-local static is built once, on the first call, even when threads race; it is
  // destroyed at process exit, which runs the stopping destructor.
  static Scheduler instance;
  return instance;
}

Scheduler::Scheduler() {
  // The cores are opened before any scheduling thread starts.
  InitOPU();
  Configuration::GetInstance();
  // Built before the scheduler completes, the task pools and the operation
  // timer (which the tasks feed) outlive it and the threads it stops.
  MultiModelTaskPool::GetInstance();
  ResizeTaskPool::GetInstance();
  OperationTimer::GetInstance();
  // The id pools outlive every thread that takes ids.
  RiIdPool::GetInstance();
  IrqIdPool::GetInstance();
  // Kept as a member so that every dispatched task can point at the same callback; a completion on
  // any thread becomes a message for the scheduler thread.
  done_callback_ = [this](Task* task) { TaskDone(task); };
  // Starting inside the constructor means GetInstance only ever returns a running scheduler.
  Start(0);
  printf("[DNN] Runtime version = %s\n", qxDNNGetVersion());
  fflush(stdout);
}

Scheduler::~Scheduler() {
  OpuSchedule::GetInstance().Shutdown();
  CpuSchedule::GetInstance().Stop();
  Stop();
}

int Scheduler::InitOPU() {
  for (int core = 0; core < 2; ++core) {
    const int r = cnn_core_open(core);
    if (r != 0) {
      VANTO_LOG(LS_ERROR) << "open opu core: " << core << " failed: " << r;
      return -1;
    }
  }
  return 0;
}

void Scheduler::Start(unsigned n) {
  (void)n;
  const Configuration* config = Configuration::GetInstance();
  const int threads = config->GetMaxThreadNum();
  VANTO_LOG(LS_INFO) << "[DNN] cpu_schedule start thread number: " << threads;
  // The worker count comes from configuration, while the dispatcher is started with 0.
  CpuSchedule::GetInstance().Start(static_cast<unsigned>(threads));
  OpuSchedule::GetInstance().Start(0);
  VANTO_LOG(LS_INFO)
      << "[DNN] The maximum number of tasks that the scheduler allows to execute at the same time: "
      << config->GetMaxTaskNum();
  // The scheduler's own queue starts last, after the workers and the dispatcher it posts to are
  // running.
  MessageQueue::Start(1);
}

void Scheduler::Submit(Task* task) {
  // The status is set before posting, so a release that races with this message sees Submitted
  // rather than Created and goes through the scheduler thread instead of freeing the task
  // directly.
  task->SetStatus(kTaskSubmitted);
  Post(this, MSG_SUBMIT_TASK, task);
}

void Scheduler::TaskDone(Task* task) { Post(this, MSG_TASK_FINISHED, task); }

void Scheduler::ContinueTask(Task* task) {
  // A continue message reaches the workers only when adding one yields 0; any other result leaves
  // the task where it is.
  if (task->UpdateExecutableCount(1) == 0) {
    CpuSchedule& workers = CpuSchedule::GetInstance();
    workers.Post(&workers, MSG_CONTINUE_TASK, task);
  }
}

int Scheduler::ReleaseTask(Task* task) {
  // A task that was never submitted has no scheduler state, so it is released and freed on the
  // caller's thread without a message.
  if (task->GetStatus() == kTaskCreated) {
    task->Release();
    task->Free();
    return 0;
  }
  // Otherwise the scheduler thread decides how to release it, and the caller blocks until the task
  // reports released before freeing it.
  Post(this, MSG_RELEASE_TASK, task);
  task->Wait(0, kTaskReleased);
  task->Free();
  return 0;
}

void Scheduler::OnMessage(Message<Task>* message) {
  Task* task = message->payload;
  switch (message->kind) {
    case MSG_SUBMIT_TASK:
      VANTO_LOG(LS_TRACE) << "MSG_SUBMIT_TASK:" << task;
      // A release requested while this message was queued is honoured here, so the task is never
      // queued.
      if (task->release_flag()) {
        task->Release();
        return;
      }
      // push_back followed by push_heap keeps heap_ a valid heap under PriorTaskCmp.
      heap_.push_back(task);
      std::push_heap(heap_.begin(), heap_.end(), PriorTaskCmp);
      TryDispatch();
      return;
    case MSG_TASK_FINISHED:
      VANTO_LOG(LS_TRACE) << "MSG_TASK_FINISHED:" << task;
      // The status is set to Finished before any release, so a later release message for this task
      // takes the Finished branch.
      task->SetStatus(kTaskFinished);
      if (task->release_flag()) task->Release();
      // The finished task frees one slot, which TryDispatch may fill at once.
      --running_;
      TryDispatch();
      return;
    case MSG_RELEASE_TASK:
      VANTO_LOG(LS_TRACE) << "MSG_RELEASE_TASK:" << task;
      switch (task->GetStatus()) {
        case kTaskFinished:
          task->Release();
          return;
        case kTaskSubmitted: {
          // A linear search is used; erasing from the middle breaks heap order, so make_heap
          // rebuilds the heap.
          auto it = std::find(heap_.begin(), heap_.end(), task);
          if (it != heap_.end()) {
            heap_.erase(it);
            std::make_heap(heap_.begin(), heap_.end(), PriorTaskCmp);
          }
          task->Release();
          return;
        }
        default:
          // A running task cannot be stopped here; the flag makes its finish message release it.
          task->set_release_flag();
          // A task stalled between input stages is woken to end its runs;
          // its own completion then releases it.
          if (task->IsWaitingForContinue() && task->ClaimReleaseWakeup()) {
            CpuSchedule& workers = CpuSchedule::GetInstance();
            workers.Post(&workers, MSG_CONTINUE_TASK, task);
          }
          return;
      }
    default:
      return;
  }
}

void Scheduler::TryDispatch() {
  // The limit is read from configuration on every call; both sides are compared as unsigned
  // values.
  if (static_cast<unsigned>(running_) >=
      static_cast<unsigned>(Configuration::GetInstance()->GetMaxTaskNum())) {
    return;
  }
  if (heap_.empty()) return;
  // At most one task starts per call, because each submit or finish message adds at most one task
  // or frees at most one slot.
  std::pop_heap(heap_.begin(), heap_.end(), PriorTaskCmp);
  Task* task = heap_.back();
  heap_.pop_back();
  // The callback is attached before the task is posted, so a worker can never finish the task
  // without it.
  task->set_done_callback(&done_callback_);
  task->SetStatus(kTaskRunning);
  CpuSchedule& workers = CpuSchedule::GetInstance();
  workers.Post(&workers, MSG_START_TASK, task);
  ++running_;
}

}  // namespace dnn
}  // namespace vanto
