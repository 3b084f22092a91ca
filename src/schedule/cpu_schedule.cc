/*
 * Runs the CPU side of a task. A start message numbers the task and begins its run. A continue
 * message either completes the task or continues the run. In both cases the resulting slices go to
 * the OpuSchedule dispatcher as one MSG_START_FC list. Every failure marks the task failed and
 * takes the same finish path, which destroys the run and marks the task done.
 */
#include "schedule/cpu_schedule.h"

#include "qx_dnn.h"
#include "schedule/opu_schedule.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

std::atomic<uint64_t> CpuSchedule::shcedule_id_{0};

CpuSchedule& CpuSchedule::GetInstance() {
  static CpuSchedule instance;
  return instance;
}

CpuSchedule::~CpuSchedule() { Stop(); }

void CpuSchedule::Start(unsigned n) { MessageQueue::Start(n); }

void CpuSchedule::OnMessage(Message<Task>* message) {
  Task* task = message->payload;
  if (message->kind == MSG_START_TASK) {
    VANTO_LOG(LS_TRACE) << "MSG_START_TASK:" << task;
    // fetch_add returns the previous count, so the first task started gets schedule id 1.
    task->set_schedule_id(shcedule_id_.fetch_add(1) + 1);
    if (task->RiStart() != 0) {
      Fail(task);
      return;
    }
    SendSlices(task);
    return;
  }
  if (message->kind != MSG_CONTINUE_TASK) return;
  VANTO_LOG(LS_TRACE) << "MSG_CONTINUE_TASK:" << task;
  // A released or already failed task is completed without continuing its run.
  if (task->release_flag() || task->error_code() != 0) {
    Finish(task);
    return;
  }
  if (task->RiContinue() != 0) {
    Fail(task);
    return;
  }
  SendSlices(task);
}

void CpuSchedule::SendSlices(Task* task) {
  std::vector<Funccalls>* list = task->ArrangeFunccalls();
  if (list == nullptr) {
    Fail(task);
    return;
  }
  if (list->empty()) {
    // Work of the run that produced no descriptor (all of it on the CPU).
    if (task->RiIsDone()) {
      Finish(task);
      return;
    }
    VANTO_LOG(LS_ERROR) << "No funccall to submit while the task is not done, task:" << task;
    Fail(task);
    return;
  }
  OpuSchedule& dispatcher = OpuSchedule::GetInstance();
  // The whole list goes as one message. The dispatcher may post MSG_CONTINUE_TASK back when the
  // list finishes.
  dispatcher.Post(&dispatcher, MSG_START_FC, list);
}

void CpuSchedule::Fail(Task* task) {
  task->set_error_code(QX_DNN_STATUS_TASK_FAILED);
  VANTO_LOG(LS_ERROR) << "Generate funccall failed, task:" << task;
  Finish(task);
}

void CpuSchedule::Finish(Task* task) {
  task->RiDestroy();
  task->SetDone();
}

}  // namespace dnn
}  // namespace vanto
