// The accelerator dispatcher: places slice lists on the two cores, gives
// them interrupt ids, submits them and settles their completions.
#ifndef SRC_SCHEDULE_OPU_SCHEDULE_H_
#define SRC_SCHEDULE_OPU_SCHEDULE_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "schedule/funccall_handle.h"
#include "schedule/message_queue.h"
#include "task/task.h"

namespace vanto {
namespace dnn {

using FunccallsList = std::vector<Funccalls>;

enum OpuMsgType : int {
  MSG_START_FC = 0,     // a task's slice list to submit
  MSG_FINISHED_FC = 1,  // every id of the list came back
};

class OpuSchedule : public MessageHandler<FunccallsList>,
                    public MessageQueue<FunccallsList, MsgVecFuncsPriorQueue> {
 public:
  // Lists a core may hold outstanding of each class (normal, preemptive).
  static constexpr int kMaxListsPerCore = 2;
  static constexpr uint32_t kSlotCount = 256;

  static OpuSchedule& GetInstance();

  ~OpuSchedule() override;

  // Builds the three handles and starts the interrupt threads and the
  // dispatcher thread. The argument is ignored.
  void Start(unsigned n) override;
  void OnMessage(Message<FunccallsList>* message) override;

  // Interrupt threads: one finished interrupt id.
  void ProcessIRQ(unsigned id);
  // Dispatcher thread: a slice whose submission failed (its task is marked
  // failed already) stands in for its completion.
  void OpuErrorProcess(Funccalls* slice);

  // Stops the interrupt threads, the handles' waits and the dispatcher
  // thread, in that order. Idempotent.
  void Shutdown();

 private:
  enum ListIndex { kAnyCore = 0, kCore0 = 1, kCore1 = 2, kWork0 = 3, kWork1 = 4 };

  OpuSchedule();

  void TryDispatch();
  void Admit(FunccallsList* list, int core);
  // Takes the list's interrupt ids; false (ids given back) when none is left.
  bool TakeInterruptIds(FunccallsList* list);
  void Submit(FunccallsList* list, FunccallHandle* handle);
  void UpdateCoreLoad(FunccallsList* list, int op);
  void Settle(unsigned id);
  void WaitIRQ(uint32_t driver_core);
  void CountList(Task* task, int delta);

  std::unique_ptr<FunccallHandle> handles_[3];  // by core id: 0, 1, 2 (both)
  std::unique_ptr<std::thread> irq_threads_[3];
  std::vector<FunccallsList*> lists_[5];
  int outstanding_[2][2] = {};  // [core][preemptive]
  struct CoreLoad {
    uint64_t stamp = 0;     // TimeUtil::CurrentTs of the last change
    uint64_t estimate = 0;  // microseconds dispatched and not finished
  } load_[2];
  std::atomic<FunccallsList*> slots_[kSlotCount] = {};
  std::atomic<bool> run_{true};
  uint64_t next_submission_ = 0;
  bool started_ = false;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_SCHEDULE_OPU_SCHEDULE_H_
