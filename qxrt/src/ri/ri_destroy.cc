// Destroying a run instance, and giving pooled and cached accelerator memory
// back to the driver once nothing runs and no model file is loaded.
#include <pthread.h>
#include <string.h>

#include "core/code_cache.h"
#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/heap.h"
#include "qxm/resources.h"
#include "qxm/slots.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

// Scoped guard over the per-id mutex from qxrtInternalGetRiMutex. It locks in the constructor and
// unlocks when it leaves scope, so every early return in the callers still releases the mutex.
// Copying is deleted so the mutex is unlocked exactly once. An unlock failure can only be logged,
// because a destructor cannot return an error.
class IdLock {
 public:
  explicit IdLock(uint32_t ri_id) : mutex_(qxrtInternalGetRiMutex(ri_id)) {
    pthread_mutex_lock(mutex_);
  }
  ~IdLock() {
    if (pthread_mutex_unlock(mutex_) != 0) QXRT_LOG_ERROR("error on pthread mutex unlock.\n");
  }
  IdLock(const IdLock&) = delete;
  IdLock& operator=(const IdLock&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Does nothing when the memory pool is off. Otherwise it cleans the exact list first, then the
// near list.
void CleanPools() {
  if (!qxrt::UseMemoryPool()) return;
  qxrtInternalMemListClean(&qxrt_memory_pool_exact);
  qxrtInternalMemListClean(&qxrt_memory_pool_near);
}

// The heap and slot held flags are zeroed first, so a later claim of this id starts with no
// references recorded.
void Clear(qxrt_ri_record_t* ri, uint32_t ri_id) {
  qxrt_ri_heap_held[ri_id] = 0;
  qxrt_ri_slot_held[ri_id] = 0;
  // Release store of in_use last: the id becomes free with the record zeroed.
  const size_t head = offsetof(qxrt_ri_record_t, in_use);
  // Only the bytes before in_use are zeroed. Fields from in_use onward keep their values, except
  // done_check_cores, which is reset by hand.
  memset(static_cast<void*>(ri), 0, head);
  ri->done_check_cores = 0;
  __atomic_store_n(&ri->in_use, 0u, __ATOMIC_RELEASE);
}

// Steps 3 to 11 under the id's mutex.
enumqxrtError DestroyLocked(qxrt_ri_record_t* ri, uint32_t ri_id) {
  // Any error from the wait returns before anything is freed, so the record stays in use and the
  // guard still unlocks.
  QXRT_RETURN_IF_ERROR(qxrt::WaitFcUntilDone(ri));
  // Only the reference to the last funccall array is dropped here; nothing is freed through it.
  ri->last_funccalls = nullptr;
  ri->last_funccall_count = 0;
  // The dynamic-N array is destroyed only if it has data or capacity, so an instance that never
  // set one skips the call.
  if (ri->dynamic_n.data != nullptr || ri->dynamic_n.capacity != 0)
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayDestroy(&ri->dynamic_n));
  QXRT_LOG_INFO(4, "destroy ri[%u], release ptr to free at next segment...\n", ri_id);
  // Both free lists are released before the dummy-model branch, so dummy instances release them
  // too. The two lists differ only in the last flag: false here, true for free_at_destroy.
  QXRT_RETURN_IF_ERROR(qxrt::ReleaseFreeList(&ri->free_at_next_segment, ri_id, false));
  QXRT_LOG_INFO(4, "destroy ri[%u], release ptr to free at destroy (%u)....\n", ri_id,
                ri->free_at_destroy.count);
  QXRT_RETURN_IF_ERROR(qxrt::ReleaseFreeList(&ri->free_at_destroy, ri_id, true));
  // A dummy-model instance skips the perf buffer, input info, heap and slot steps. It only cleans
  // the pools and clears the record.
  if (ri->model == QXRT_RI_DUMMY_MODEL) {
    QXRT_LOG_INFO(4, "destroy dummy ri[%u], clean memory pool...\n", ri_id);
    CleanPools();
    Clear(ri, ri_id);
    return qxrtSuccess;
  }
  if (ri->hw_perf_buffer != 0) {
    qxrtInternalOpuMemFree(reinterpret_cast<void*>(ri->hw_perf_buffer));
    ri->hw_perf_buffer = 0;
  }
  // The first entry is freed only when it is not bound_input_storage. The pointer array itself is
  // freed whenever it is non-null.
  if (ri->input_info_of != nullptr) {
    if (ri->input_info_of[0] != nullptr && ri->input_info_of[0] != ri->bound_input_storage)
      qxrtInternalHookFree(ri->input_info_of[0]);
    qxrtInternalHookFree(ri->input_info_of);
    ri->input_info_of = nullptr;
  }
  // Only the references this instance took are dropped.
  if (qxrt_ri_heap_held[ri_id] != 0) {
    QXRT_LOG_INFO(4, "destroy ri[%u], clear heap...\n", ri_id);
    // The reference count is reduced before the flag is cleared. If the reduce fails, the flag
    // stays set. If qxrtInternalClearHeap then fails, the flag is already zero.
    QXRT_RETURN_IF_ERROR(qxrtInternalReduceHeapRefCnt(ri->heap_id));
    qxrt_ri_heap_held[ri_id] = 0;
    QXRT_RETURN_IF_ERROR(qxrtInternalClearHeap());
  }
  if (qxrt_ri_slot_held[ri_id] != 0) {
    // The slot reference is released once per held flag, and the flag is reset so a second destroy
    // cannot release it again.
    qxrtInternalReleaseQxmSlotRef(qxrt::HandleSlot(ri->model));
    qxrt_ri_slot_held[ri_id] = 0;
  }
  // CleanPools repeats this check, so the test here only decides whether the log line is written.
  if (qxrt::UseMemoryPool()) {
    QXRT_LOG_INFO(4, "destroy ri[%u], clean memory pool...\n", ri_id);
    CleanPools();
  }
  Clear(ri, ri_id);
  QXRT_LOG_INFO(4, "destroy ri[%u], exit\n", ri_id);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// The record is looked up before locking, then in_use is checked again under the mutex. If the id
// was destroyed in between, this returns qxrtErrorRiIsNotInUse instead of destroying twice.
enumqxrtError qxrtRiDestroy(uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  IdLock lock(ri_id);
  if (qxrtInternalRiIsInUse(ri) == 0) return qxrtErrorRiIsNotInUse;
  QXRT_RETURN_IF_ERROR(DestroyLocked(ri, ri_id));
  return qxrtSuccess;
}

// Each record's in_use is read under its own mutex, and that mutex is released before the next id
// is checked. The first record found in use ends the call with qxrtErrorRiIsInUse, before any
// global lock is taken.
enumqxrtError qxrtDeepFreeMemory(void) {
  for (uint32_t id = 0; id < QXRT_RI_COUNT; ++id) {
    bool in_use = false;
    {
      IdLock lock(id);
      in_use = qxrtInternalRiIsInUse(&qxrt_ri_table[id]) != 0;
    }
    if (in_use) return qxrtErrorRiIsInUse;
  }
  // The locks are taken in the order global config, QXM, snippets, and the lambda releases them in
  // that same order.
  if (qxrtInternalLockGlobalConfig() != 0) QXRT_LOG_ERROR("error on lock global config.\n");
  qxrtInternalLockQXM();
  qxrtInternalLockSnippets();
  // The lambda returns qxrtErrorQXMIdIsBusy only when the snippets unlock fails. The busy paths
  // below ignore its result.
  auto unlock = [] {
    if (qxrtInternalUnlockGlobalConfig() != 0) QXRT_LOG_ERROR("error on unlock global config.\n");
    qxrtInternalUnlockQXM();
    if (qxrtInternalUnlockSnippets() != 0) {
      QXRT_LOG_ERROR("error on pthread mutex unlock.\n");
      return qxrtErrorQXMIdIsBusy;
    }
    return qxrtSuccess;
  };
  // Slots 0 through highest inclusive are scanned, capped below QXRT_QXM_SLOT_COUNT. For example,
  // highest 3 checks slots 0 to 3. Any loaded slot makes the call return busy.
  const uint32_t highest = qxrt_qxm_slot_table.highest_index.load(std::memory_order_acquire);
  for (uint32_t slot = 0; slot <= highest && slot < QXRT_QXM_SLOT_COUNT; ++slot) {
    if (qxrtInternalGetQxmSlot(slot) != nullptr) {
      unlock();
      return qxrtErrorQXMIdIsBusy;
    }
  }
  // The pools are deep-cleaned before the heap check, so a busy heap found below still leaves the
  // pools cleaned.
  if (qxrt::UseMemoryPool()) {
    qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_near);
    qxrtInternalDeepCleanMemoryPoolFreeList(&qxrt_memory_pool_exact);
  }
  qxrtInternalHeapWriteLock();
  // Heaps are checked under the heap write lock. The first heap with references releases the heap
  // lock, then the other locks, then returns busy. Heaps marked earlier in the loop stay
  // abandoned.
  for (qxrt_heap_t& heap : qxrt_heap_table.heaps) {
    if (heap.references.load() != 0) {
      qxrtInternalHeapUnlock();
      unlock();
      return qxrtErrorQXMIdIsBusy;
    }
    // Only a non-empty heap with no references is marked abandoned; empty heaps are left as they
    // are.
    if (heap.size != 0) heap.abandoned = 1;
  }
  qxrtInternalHeapUnlock();
  // Run resources are freed while all three global locks and no heap lock are held.
  qxrtInternalFreeRunResourcesLocked();
  // Only owned entries hold blocks of their own; the others point inside one.
  qxrtInternalCleanAllCodeCache();
  // A failed heap clear is only logged. The caller gets the result of unlocking.
  if (qxrtInternalClearHeap() != qxrtSuccess) QXRT_LOG_ERROR("error on clear heap.\n");
  return unlock();
}

}  // extern "C"
