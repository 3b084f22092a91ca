/*
 * Submits one slice to one driver core on the caller's thread. Before queueing, it polls the
 * core's free descriptor capacity every 4 ms until the whole slice fits. It gives up after the
 * room wait limit or once the handle is stopped. A slice that cannot be queued, or whose task
 * already has an error code, marks the task failed and is settled through
 * OpuSchedule::OpuErrorProcess.
 */
#include "schedule/funccall_handle.h"

#include "cnn_intf.h"
#include "qx_dnn.h"
#include "schedule/opu_schedule.h"
#include "util/time_util.h"
#include "util/memory_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

std::atomic<int64_t> FunccallHandle::room_wait_limit_us_{kDefaultRoomWaitLimitUs};

FunccallHandle::FunccallHandle(unsigned core_id) : core_id_(core_id) {}

FunccallHandle::~FunccallHandle() { Stop(); }

void FunccallHandle::OnMessage(Message<Funccalls>* message) { (void)message; }

void FunccallHandle::Start(unsigned n) { (void)n; }

bool FunccallHandle::WaitForRoom(uint32_t required) {
  const int64_t start = TimeUtil::CurrentTs();
  for (;;) {
    const int cap = qx_opu_core_fc_avl_cap(static_cast<int>(core_id_));
    if (static_cast<int64_t>(cap) >= static_cast<int64_t>(required)) return true;
    // The limit is reloaded on every pass, so a limit changed by a test applies to a wait already
    // in progress.
    if (stopped() || TimeUtil::CurrentTs() - start > room_wait_limit_us_.load()) {
      VANTO_LOG(LS_ERROR) << "Funccall ava cap stays below the required number, required:"
                          << required << ", ava cap:" << cap << ", core id:" << core_id_;
      return false;
    }
    VANTO_LOG(LS_TRACE) << "Funccall ava cap:" << cap << ", required:" << required
                        << ", just sleep 4 milliseconds";
    SleepMilliseconds(4);
  }
}

void FunccallHandle::Post(MessageHandler<Funccalls>* handler, int kind, Funccalls* slice) {
  (void)handler;
  (void)kind;
  Task* task = slice->task;
  if (task->error_code() == 0) {
    VANTO_LOG(LS_TRACE) << "SET_FUNCCALL:" << slice << ",core id:" << core_id_;
    // core_id_ + 1 maps 0, 1 and 2 to the driver's 1, 2 and 3, the numbers the dispatcher's
    // interrupt threads wait on. A negative return counts as failure.
    if (WaitForRoom(slice->count) &&
        qx_opu_core_set_fc_prio(slice->funccalls, slice->count, core_id_ + 1, 0,
                                slice->IsPreemp() ? 1 : 0) >= 0) {
      return;
    }
  }
  task->set_error_code(QX_DNN_STATUS_TASK_FAILED);
  OpuSchedule::GetInstance().OpuErrorProcess(slice);
}

}  // namespace dnn
}  // namespace vanto
