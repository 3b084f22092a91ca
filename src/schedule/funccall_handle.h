// Submission of one slice to one accelerator core, or to both at once,
// through the driver.
#ifndef SRC_SCHEDULE_FUNCCALL_HANDLE_H_
#define SRC_SCHEDULE_FUNCCALL_HANDLE_H_

#include <stdint.h>

#include <atomic>

#include "schedule/message_queue.h"
#include "task/task.h"

namespace vanto {
namespace dnn {

// Core id 0 (core 0), 1 (core 1) or 2 (both cores). The queue base exists as
// part of the type but never holds a message: Post submits at once, on the
// calling (dispatcher) thread.
class FunccallHandle : public MessageHandler<Funccalls>,
                       public MessageQueue<Funccalls, FuncsPriorQueue> {
 public:
  // How long a slice may wait for room in the core's queue before it fails.
  static constexpr int64_t kDefaultRoomWaitLimitUs = 10 * 1000 * 1000;

  explicit FunccallHandle(unsigned core_id);
  ~FunccallHandle() override;

  void OnMessage(Message<Funccalls>* message) override;
  // A handle has no thread.
  void Start(unsigned n) override;
  // Waits in 4 ms steps until the core can take the whole slice, then queues
  // it with the driver (preemptive for a priority-255 task). A slice of a
  // failed task, or one that cannot be queued, marks its task failed and is
  // settled by the dispatcher's error path. `handler` and `kind` are unused.
  void Post(MessageHandler<Funccalls>* handler, int kind, Funccalls* slice) override;

  unsigned core_id() const { return core_id_; }

  // Tests shorten the room wait limit.
  static void SetRoomWaitLimitUs(int64_t limit_us) { room_wait_limit_us_.store(limit_us); }

 private:
  bool WaitForRoom(uint32_t required);

  static std::atomic<int64_t> room_wait_limit_us_;
  const unsigned core_id_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_SCHEDULE_FUNCCALL_HANDLE_H_
