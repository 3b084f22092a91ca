// The CPU worker pool: starts and continues tasks' runs, cuts their
// descriptors into slices and hands the slices to the dispatcher.
#ifndef SRC_SCHEDULE_CPU_SCHEDULE_H_
#define SRC_SCHEDULE_CPU_SCHEDULE_H_

#include <stdint.h>

#include <atomic>

#include "schedule/message_queue.h"
#include "task/task.h"

namespace vanto {
namespace dnn {

enum CpuMsgType : int {
  MSG_START_TASK = 0,
  MSG_CONTINUE_TASK = 1,
};

class CpuSchedule : public MessageHandler<Task>, public MessageQueue<Task, TaskPreempQueue> {
 public:
  static CpuSchedule& GetInstance();

  ~CpuSchedule() override;

  // Starts n worker threads.
  void Start(unsigned n) override;
  void OnMessage(Message<Task>* message) override;

  // Task starts so far; each start takes the incremented value as the
  // task's schedule id.
  static std::atomic<uint64_t> shcedule_id_;

 private:
  CpuSchedule() = default;

  // Posts the task's slices to the dispatcher, or completes the task when
  // there is nothing to submit.
  void SendSlices(Task* task);
  // Marks the task failed, ends its runs and completes it.
  void Fail(Task* task);
  void Finish(Task* task);
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_SCHEDULE_CPU_SCHEDULE_H_
