/*
 * Dispatches slice lists to the two accelerator cores on one thread and settles them from
 * interrupts. MSG_START_FC puts a list in the waiting list for its task's core id. TryDispatch
 * estimates each core's pending load, places any-core lists on the lighter core, and admits at
 * most one list per core while few are outstanding. Admission tags slices with interrupt ids from
 * IrqIdPool, records the list in slots_ under those ids and submits through a FunccallHandle.
 * Three threads wait for interrupts. When a task's outstanding ids reach zero, MSG_FINISHED_FC
 * undoes count and load and completes or continues the task.
 */
#include "schedule/opu_schedule.h"

#include <algorithm>

#include "cnn_intf.h"
#include "qx_dnn.h"
#include "schedule/cpu_schedule.h"
#include "util/id_pool.h"
#include "util/time_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

Task* KeyTask(const FunccallsList* list) { return list->front().task; }

bool IsPreemptive(Task* task) { return task->GetPriority() == 255; }

uint32_t EstimateSum(const FunccallsList* list) {
  uint32_t sum = 0;
  for (const Funccalls& slice : *list) sum += slice.estimate_execute_time;
  return sum;
}

// Any-core lists: largest estimate first, then the lowest schedule id.
bool LatencyVecFuncsCmp(const FunccallsList* a, const FunccallsList* b) {
  const uint32_t sa = EstimateSum(a);
  const uint32_t sb = EstimateSum(b);
  if (sa != sb) return sa > sb;
  return KeyTask(a)->schedule_id() < KeyTask(b)->schedule_id();
}

// Work lists, taken from the back: preemptive lists last, and within a class
// the lowest schedule id last.
bool PriorVecFuncsCmp(const FunccallsList* a, const FunccallsList* b) {
  const bool pa = IsPreemptive(KeyTask(a));
  const bool pb = IsPreemptive(KeyTask(b));
  // E.g. non-preemptive schedule ids 3 and 8 and a preemptive 20 sort as 8, 3, 20, so the back,
  // where TryDispatch takes from, holds the preemptive list.
  if (pa != pb) return pb;
  return KeyTask(a)->schedule_id() > KeyTask(b)->schedule_id();
}

void Erase(std::vector<FunccallsList*>& lists, FunccallsList* list) {
  auto it = std::find(lists.begin(), lists.end(), list);
  if (it != lists.end()) lists.erase(it);
}

// The waiting list of a task's core id (0 any, 1 core 0, 2 core 1).
int WaitingIndex(Task* task) {
  // An out-of-range core id falls back to the any-core list.
  const int core_id = task->GetCoreID();
  return core_id >= 0 && core_id <= 2 ? core_id : 0;
}

}  // namespace

OpuSchedule& OpuSchedule::GetInstance() {
  static OpuSchedule instance;
  return instance;
}

OpuSchedule::OpuSchedule() = default;

OpuSchedule::~OpuSchedule() { Shutdown(); }

// The interrupt threads see run_ cleared once their current wait returns and are joined. The
// handles are stopped next, and the dispatcher's own queue last.
void OpuSchedule::Shutdown() {
  run_.store(false);
  for (auto& thread : irq_threads_) {
    if (thread != nullptr && thread->joinable()) thread->join();
  }
  for (auto& handle : handles_) {
    if (handle != nullptr) handle->Stop();
  }
  Stop();
}

void OpuSchedule::Start(unsigned n) {
  (void)n;
  // started_ makes repeated Start calls do nothing.
  if (started_) return;
  started_ = true;
  for (unsigned core_id : {2u, 0u, 1u}) {
    handles_[core_id] = std::make_unique<FunccallHandle>(core_id);
    handles_[core_id]->Start(1);
  }
  // One interrupt thread per driver core number 1, 2 and 3, the numbers FunccallHandle submits to
  // as its core id + 1.
  const uint32_t driver_cores[3] = {3, 1, 2};
  for (int i = 0; i < 3; ++i) {
    irq_threads_[i] = std::make_unique<std::thread>(&OpuSchedule::WaitIRQ, this, driver_cores[i]);
  }
  MessageQueue::Start(1);
}

void OpuSchedule::OnMessage(Message<FunccallsList>* message) {
  FunccallsList* list = message->payload;
  Task* task = KeyTask(list);
  if (message->kind == MSG_START_FC) {
    VANTO_LOG(LS_TRACE) << "MSG_START_FC:" << task;
    lists_[WaitingIndex(task)].push_back(list);
    TryDispatch();
    return;
  }
  if (message->kind != MSG_FINISHED_FC) return;
  VANTO_LOG(LS_TRACE) << "MSG_FINISHED_FC:" << task;
  // A finished list gives back its outstanding count and its estimated load on the core or cores
  // it ran on.
  CountList(task, -1);
  UpdateCoreLoad(list, 1);
  // A task whose run is done is completed here. Otherwise the CPU side continues it when
  // UpdateExecutableCount(-1) leaves more than zero, or when the task is released and
  // ClaimReleaseWakeup succeeds.
  if (task->RiIsDone()) {
    task->RiDestroy();
    task->SetDone();
  } else if (task->UpdateExecutableCount(-1) > 0 ||
             (task->release_flag() && task->ClaimReleaseWakeup())) {
    CpuSchedule& workers = CpuSchedule::GetInstance();
    workers.Post(&workers, MSG_CONTINUE_TASK, task);
  }
  // The freed room may let a waiting list in.
  TryDispatch();
}

void OpuSchedule::CountList(Task* task, int delta) {
  const int preemptive = IsPreemptive(task) ? 1 : 0;
  // A dual task occupies both cores, so both counters move.
  if (task->IsDual()) {
    outstanding_[0][preemptive] += delta;
    outstanding_[1][preemptive] += delta;
    return;
  }
  // Core ids 1 and 2 map to rows 0 and 1. Any other id changes nothing.
  const int core = task->GetCoreID() - 1;
  if (core == 0 || core == 1) outstanding_[core][preemptive] += delta;
}

void OpuSchedule::TryDispatch() {
  auto held = [this](int core) { return outstanding_[core][0] + outstanding_[core][1]; };
  // Nothing can be admitted while both cores already hold more than one list.
  if (held(0) > 1 && held(1) > 1) return;

  const int64_t now = TimeUtil::CurrentTs();
  uint32_t load[2];
  for (int core = 0; core < 2; ++core) {
    // Remaining load is the last estimate minus the time since it was stamped, floored at 0. E.g.
    // stamp 1000, estimate 300 and now 1200 leave 100, and the estimates of the core's pinned
    // waiting lists are added to that.
    int64_t remaining =
        static_cast<int64_t>(load_[core].stamp + load_[core].estimate) - now;
    if (remaining < 1) remaining = 0;
    uint32_t sum = static_cast<uint32_t>(remaining);
    for (const FunccallsList* list : lists_[kCore0 + core]) sum += EstimateSum(list);
    load[core] = sum;
  }

  // The work lists are rebuilt from the pinned lists on every call, so no placement carries over
  // between passes.
  lists_[kWork0] = lists_[kCore0];
  lists_[kWork1] = lists_[kCore1];
  std::sort(lists_[kAnyCore].begin(), lists_[kAnyCore].end(), LatencyVecFuncsCmp);
  for (FunccallsList* list : lists_[kAnyCore]) {
    Task* task = KeyTask(list);
    const uint32_t sum = EstimateSum(list);
    // A dual list goes on both work lists and loads both cores.
    if (task->IsDual()) {
      load[0] += sum;
      load[1] += sum;
      lists_[kWork0].push_back(list);
      lists_[kWork1].push_back(list);
      continue;
    }
    // Ties go to core 1. A preemptive list moves to the other core only when its chosen core
    // already holds kMaxListsPerCore preemptive lists and the other holds fewer.
    int core = load[0] < load[1] ? 0 : 1;
    if (IsPreemptive(task) && outstanding_[core][1] >= kMaxListsPerCore &&
        outstanding_[1 - core][1] < kMaxListsPerCore) {
      core = 1 - core;
    }
    load[core] += sum;
    lists_[kWork0 + core].push_back(list);
  }
  std::sort(lists_[kWork0].begin(), lists_[kWork0].end(), PriorVecFuncsCmp);
  std::sort(lists_[kWork1].begin(), lists_[kWork1].end(), PriorVecFuncsCmp);

  for (int core = 0; core < 2; ++core) {
    std::vector<FunccallsList*>& work = lists_[kWork0 + core];
    if (work.empty()) continue;
    FunccallsList* list = work.back();
    // A preemptive list needs at most one preemptive list already outstanding on the core. Any
    // other list needs at most one list of either kind, so preemptive work can be admitted past
    // normal work.
    const bool admit = IsPreemptive(KeyTask(list)) ? outstanding_[core][1] <= 1 : held(core) <= 1;
    if (admit) Admit(list, core);
  }
}

void OpuSchedule::Admit(FunccallsList* list, int core) {
  Task* task = KeyTask(list);
  const bool dual = task->IsDual();
  // The admitted list leaves its waiting list too, and a dual list also leaves the other core's
  // work list, so the second core cannot admit it again in this pass.
  lists_[kWork0 + core].pop_back();
  Erase(lists_[WaitingIndex(task)], list);
  if (dual) Erase(lists_[kWork0 + (1 - core)], list);

  const bool tracked = TakeInterruptIds(list);
  // Core id 0 marks a dual task. A single-core task is pinned to the core it was admitted on (1 or
  // 2), which CountList and UpdateCoreLoad read later.
  task->SetCoreID(dual ? 0 : core + 1);
  // Load and count are added before the failure branch, so the MSG_FINISHED_FC it posts can undo
  // them like any finished list.
  UpdateCoreLoad(list, 0);
  CountList(task, +1);
  if (!tracked) {
    // Settles like a failed submission: the task ends through its
    // continuation with the failure recorded.
    task->set_error_code(QX_DNN_STATUS_TASK_FAILED);
    Post(this, MSG_FINISHED_FC, list);
    return;
  }
  Submit(list, handles_[dual ? 2 : core].get());
}

bool OpuSchedule::TakeInterruptIds(FunccallsList* list) {
  Task* task = KeyTask(list);
  const bool dual = task->IsDual();
  IrqIdPool& ids = IrqIdPool::GetInstance();
  // A single-core list tags only its last slice. A dual list tags every slice, walking from the
  // back.
  const size_t first = dual ? 0 : list->size() - 1;
  for (size_t s = list->size(); s-- > first;) {
    Funccalls& slice = (*list)[s];
    const uint32_t id = ids.AllocId();
    // Id 0 means the pool gave none. The ids already taken by later slices of this list are
    // released and their slots cleared before returning false.
    if (id == 0) {
      // Give back what this list took.
      for (size_t back = s + 1; back < list->size(); ++back) {
        const uint32_t taken = (*list)[back].LastInterrupt();
        slots_[taken].store(nullptr);
        ids.ReleaseId(taken);
        task->outstanding().fetch_sub(1);
      }
      return false;
    }
    const uint32_t last = slice.count - 1;
    SetFunccallWord(slice.funccalls, last, kFunccallInterruptOffset, id);
    if (dual) {
      // The other core's last descriptor carries the id as well.
      const uint32_t core_index = GetFunccallWord(slice.funccalls, last, kFunccallCoreIndexOffset);
      for (uint32_t d = last; d-- > 0;) {
        if (GetFunccallWord(slice.funccalls, d, kFunccallCoreIndexOffset) != core_index) {
          SetFunccallWord(slice.funccalls, d, kFunccallInterruptOffset, id);
          break;
        }
      }
    }
    // The slot and the task's outstanding count are set before submission, so Settle can find the
    // list for this id.
    slots_[id].store(list);
    task->outstanding().fetch_add(1);
  }
  return true;
}

void OpuSchedule::Submit(FunccallsList* list, FunccallHandle* handle) {
  Task* task = KeyTask(list);
  for (Funccalls& s : *list) {
    Funccalls* slice = &s;
    VANTO_LOG(LS_TRACE) << "SUBMIT FC, Task:" << task << ",FC:" << slice;
    slice->id = next_submission_++;
    // The handle submits at once on this thread, so a full core can stall dispatching for up to
    // the room wait limit.
    handle->Post(handle, 0, slice);
  }
}

void OpuSchedule::UpdateCoreLoad(FunccallsList* list, int op) {
  // Op 0 adds the list's estimate and op 1 subtracts it. Either way the stamp moves to now, so
  // TryDispatch measures remaining time from this update.
  if (op != 0 && op != 1) return;
  Task* task = KeyTask(list);
  const uint64_t sum = EstimateSum(list);
  const uint64_t now = static_cast<uint64_t>(TimeUtil::CurrentTs());
  auto apply = [&](int core) {
    if (op == 0) {
      load_[core].estimate += sum;
    } else {
      load_[core].estimate -= sum;
    }
    load_[core].stamp = now;
  };
  if (task->IsDual()) {
    apply(0);
    apply(1);
    return;
  }
  const int core = task->GetCoreID() - 1;
  if (core == 0 || core == 1) apply(core);
}

void OpuSchedule::Settle(unsigned id) {
  // Ids 0 and kSlotCount or above are ignored.
  if (id == 0 || id >= kSlotCount) return;
  // The exchange lets each id settle only once, even if an interrupt and the error path both
  // report it.
  FunccallsList* list = slots_[id].exchange(nullptr);
  if (list == nullptr) return;
  IrqIdPool::GetInstance().ReleaseId(id);
  // fetch_sub returns the prior count, so only the call that takes the task's count from 1 to 0
  // posts MSG_FINISHED_FC.
  if (KeyTask(list)->outstanding().fetch_sub(1) == 1) Post(this, MSG_FINISHED_FC, list);
}

void OpuSchedule::ProcessIRQ(unsigned id) { Settle(id); }

void OpuSchedule::OpuErrorProcess(Funccalls* slice) {
  // A leading slice of a single-core list carries no id: its list settles
  // through its last slice.
  Settle(slice->LastInterrupt());
}

void OpuSchedule::WaitIRQ(uint32_t driver_core) {
  while (run_.load()) {
    const int r = cnn_core_wait_fc_done(driver_core, 500);
    VANTO_LOG(LS_VERBOSE) << "cnn_core_wait_fc_done: " << r;
    // Results below 1 carry no id and are skipped before run_ is checked again.
    if (r >= 1) {
      VANTO_LOG(LS_TRACE) << "Interrupt num:" << r;
      ProcessIRQ(static_cast<unsigned>(r));
    }
  }
}

}  // namespace dnn
}  // namespace vanto
