// The process-wide entry point of task scheduling: orders submitted tasks by
// priority and runs at most the configured number at once. Creating it
// brings up the whole scheduling system.
#ifndef SRC_SCHEDULE_TASK_SCHEDULER_H_
#define SRC_SCHEDULE_TASK_SCHEDULER_H_

#include <vector>

#include "schedule/message_queue.h"
#include "task/task.h"
#include "util/ring_queue.h"

namespace vanto {
namespace dnn {

enum SchedulerMsgType : int {
  MSG_SUBMIT_TASK = 0,
  MSG_TASK_FINISHED = 1,
  MSG_RELEASE_TASK = 2,
};

class Scheduler : public MessageHandler<Task>, public MessageQueue<Task, RingQueue<Message<Task>>> {
 public:
  // Created on first use: opens the accelerator cores, builds the id pools,
  // starts the workers, the dispatcher with its interrupt threads and the
  // scheduler thread.
  static Scheduler& GetInstance();

  // Stops every scheduling thread (dispatcher, workers, then its own) before
  // anything they use is destroyed.
  ~Scheduler() override;

  // Hands a prepared task to the scheduler; returns at once.
  void Submit(Task* task);
  // Lets a multi-stage task run its next stage.
  void ContinueTask(Task* task);
  // Ends a task and returns it to its pool; blocks while the task runs.
  // Always 0.
  int ReleaseTask(Task* task);
  // Completion report (the tasks' done callback).
  void TaskDone(Task* task);
  // Opens accelerator cores 0 and 1; 0, or -1 after the first failure.
  int InitOPU();
  // Starts the threads of the whole scheduling system; the argument is
  // ignored.
  void Start(unsigned n) override;
  void OnMessage(Message<Task>* message) override;

 private:
  Scheduler();

  void TryDispatch();

  TaskDoneCallback done_callback_;
  std::vector<Task*> heap_;  // binary heap under PriorTaskCmp
  int running_ = 0;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_SCHEDULE_TASK_SCHEDULER_H_
