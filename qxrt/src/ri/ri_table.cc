// The run-instance table, claiming ids, release lists, heap view, dynamic N.
#include <pthread.h>
#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "qxm/heap.h"
#include "ri/ri_record.h"

// The table is indexed directly by run-instance id. A slot is claimed when its in_use flag is set.
qxrt_ri_record_t qxrt_ri_table[QXRT_RI_COUNT];

namespace {

// Constant-initialised: every mutex exists before any constructor runs.
struct RiMutex {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
};
// There is one mutex per id. Claims and list appends on one id serialize only against each other.
RiMutex ri_mutexes[QXRT_RI_COUNT];

// This is the starting capacity of each record's dynamic N array, and the table test expects it to
// be 32.
constexpr uint32_t kDynamicNCapacity = 32;

// A failed unlock is only logged, because the caller already has its own result to return.
void UnlockLogged(pthread_mutex_t* mutex) {
  if (pthread_mutex_unlock(mutex) != 0) QXRT_LOG_ERROR("error on pthread mutex unlock.\n");
}

// The list goes back to its built-in entries. Those are never freed, and AppendToList uses a
// capacity above the inline size as the sign that the storage came from the heap.
void ResetList(qxrt_ri_mem_free_list_t* list) {
  list->entries = list->inline_entries;
  list->count = 0;
  list->capacity = QXRT_RI_FREE_LIST_INLINE;
}

// Appends under the id's mutex; the list is selected after the checks.
enumqxrtError AppendToList(uint32_t ri_id, qxrt_ri_mem_free_list_t qxrt_ri_record_t::*list_member,
                           const qxrt_ri_mem_free_entry_t* entry) {
  qxrt_ri_record_t* ri = nullptr;
  // A bad or unclaimed id is rejected before the lock is taken, so no mutex is held on that path.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (entry == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  pthread_mutex_t* mutex = &ri_mutexes[ri_id].mutex;
  if (pthread_mutex_lock(mutex) != 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The member pointer picks which of the record's two lists to append to. Both public appenders
  // share this one path.
  qxrt_ri_mem_free_list_t* list = &(ri->*list_member);
  if (list->count >= list->capacity) {
    // The capacity doubles and is computed in 64 bits, so a value past UINT32_MAX becomes an
    // allocation failure rather than wrapping. For example, inline 32 grows to 64 with nothing
    // freed, then 64 grows to 128 and the 64-entry block is freed.
    const uint64_t capacity = 2ull * list->capacity;
    auto* grown = static_cast<qxrt_ri_mem_free_entry_t*>(
        capacity > UINT32_MAX
            ? nullptr
            : qxrtInternalHookMalloc(capacity * sizeof(qxrt_ri_mem_free_entry_t)));
    // If growth fails, the old storage, count and capacity are left untouched, and the mutex is
    // released before reporting.
    if (grown == nullptr) {
      UnlockLogged(mutex);
      return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    }
    memcpy(grown, list->entries, list->count * sizeof(qxrt_ri_mem_free_entry_t));
    if (list->capacity > QXRT_RI_FREE_LIST_INLINE) qxrtInternalHookFree(list->entries);
    list->entries = grown;
    list->capacity = static_cast<uint32_t>(capacity);
  }
  list->entries[list->count++] = *entry;
  UnlockLogged(mutex);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

pthread_mutex_t* qxrtInternalGetRiMutex(uint32_t ri_id) {
  // Ids at or beyond QXRT_RI_COUNT give a null pointer rather than an index past the array.
  return ri_id < QXRT_RI_COUNT ? &ri_mutexes[ri_id].mutex : nullptr;
}

uint32_t qxrtInternalRiIsInUse(const qxrt_ri_record_t* ri) {
  // This acquire load pairs with the release store in qxrtInternalRiInit. Once a reader sees 1, it
  // also sees the fields written before that store.
  return __atomic_load_n(&ri->in_use, __ATOMIC_ACQUIRE);
}

enumqxrtError qxrtInternalRiGetInUseRecord(qxrt_ri_record_t** record, uint32_t ri_id) {
  if (ri_id > QXRT_RI_MAX_ID) return QXRT_REPORT(qxrtErrorIllegalRIID);
  qxrt_ri_record_t* ri = &qxrt_ri_table[ri_id];
  if (qxrtInternalRiIsInUse(ri) == 0) return QXRT_REPORT(qxrtErrorRiIsNotInUse);
  *record = ri;
  return qxrtSuccess;
}

// Unlike qxrtInternalRiGetInUseRecord, this hands back the slot even when it is free. It returns
// RiIsNotInUse without reporting, and the test confirms nothing is printed.
enumqxrtError qxrtInternalGetRiRecord(qxrt_ri_record_t** record, uint32_t ri_id) {
  if (ri_id > QXRT_RI_MAX_ID) return QXRT_REPORT(qxrtErrorIllegalRIID);
  if (record == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  *record = &qxrt_ri_table[ri_id];
  return qxrtInternalRiIsInUse(*record) != 0 ? qxrtSuccess : qxrtErrorRiIsNotInUse;
}

enumqxrtError qxrtInternalRiInit(uint32_t ri_id, qxrt_model_handle_t model) {
  if (ri_id > QXRT_RI_MAX_ID) return QXRT_REPORT(qxrtErrorIllegalRIID);
  qxrt_ri_record_t* ri = &qxrt_ri_table[ri_id];
  // The first check runs without the lock and fails fast. The check is repeated under the lock
  // because another thread may claim the id in between. The racing-claims test needs exactly one
  // winner per id.
  if (qxrtInternalRiIsInUse(ri) != 0) return QXRT_REPORT(qxrtErrorRiIsInUse);
  pthread_mutex_t* mutex = &ri_mutexes[ri_id].mutex;
  if (pthread_mutex_lock(mutex) != 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  if (qxrtInternalRiIsInUse(ri) != 0) {
    QXRT_LOG_ERROR("RI %u is still alive, cannot create new RI of the same id", ri_id);
    UnlockLogged(mutex);
    return qxrtErrorRiIsInUse;
  }
  // Everything but in_use, which other threads read atomically (it is 0).
  memset(static_cast<void*>(ri), 0, offsetof(qxrt_ri_record_t, in_use));
  ri->done_check_cores = 0;
  const enumqxrtError status =
      qxrtInternalDynArrayCreate(&ri->dynamic_n, sizeof(int32_t), kDynamicNCapacity);
  if (status != qxrtSuccess) {
    // If the array cannot be created, it is zeroed so no partial state stays behind. in_use is
    // never set, so the id stays free.
    memset(static_cast<void*>(&ri->dynamic_n), 0, sizeof(ri->dynamic_n));
    UnlockLogged(mutex);
    return QXRT_REPORT(status);
  }
  ri->model = model;
  QXRT_LOG_INFO(3, "set ri[%u] in use.\n", ri_id);
  ResetList(&ri->free_at_next_segment);
  ResetList(&ri->free_at_destroy);
  // This release store comes last, after every field is written, so a thread that sees the claim
  // never reads a half-initialised record.
  __atomic_store_n(&ri->in_use, 1u, __ATOMIC_RELEASE);
  UnlockLogged(mutex);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetHeapBaseAddress(uint64_t* address, uint32_t ri_id, uint32_t core) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (address == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // There are two heap entries and two cores, so heap_id and core must each be 0 or 1.
  if (ri->heap_id >= 2 || core >= 2) return QXRT_REPORT(qxrtErrorIllegalHeapRegion);
  const qxrt_heap_t& heap = qxrt_heap_table.heaps[ri->heap_id];
  *address = core == 0 ? heap.core0_buffer : heap.core1_buffer;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiGetHeapSize(uint32_t* size, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (size == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (ri->heap_id >= 2) return QXRT_REPORT(qxrtErrorIllegalHeapRegion);
  *size = qxrt_heap_table.heaps[ri->heap_id].size;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalRiAppendMemFreeAtDestroy(uint32_t ri_id,
                                                   const qxrt_ri_mem_free_entry_t* entry) {
  return AppendToList(ri_id, &qxrt_ri_record_t::free_at_destroy, entry);
}

enumqxrtError qxrtInternalRiAppendMemFreeAtNextSegment(uint32_t ri_id,
                                                       const qxrt_ri_mem_free_entry_t* entry) {
  return AppendToList(ri_id, &qxrt_ri_record_t::free_at_next_segment, entry);
}

// The index must fall within the stored count. A stored -1 means the index was never set. Anything
// below -1 is refused, but it is still written to *value first, as the damaged-table test shows.
enumqxrtError qxrtInternalRiGetDynamicN(int32_t* value, const qxrt_ri_record_t* ri, int32_t index) {
  if (value == nullptr || ri == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (index < 0 || static_cast<uint32_t>(index) >= ri->dynamic_n.count) {
    QXRT_LOG_ERROR("Invalid dynamic N index\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  *value = static_cast<const int32_t*>(ri->dynamic_n.data)[index];
  if (*value < -1) {
    QXRT_LOG_ERROR("Invalid batch number\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  return qxrtSuccess;
}

// An index already in the table is overwritten in place. A larger index is reached by padding with
// -1 up to it and then appending the value. For example, setting 3 to 2 on an empty table gives
// {-1, -1, -1, 2}. If a push fails midway, the padding added so far stays.
enumqxrtError qxrtInternalRiSetDynamicN(qxrt_ri_record_t* ri, int32_t index, int32_t value) {
  if (ri == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (index < 0 || index > QXRT_RI_MAX_DYNAMIC_N_INDEX) {
    QXRT_LOG_ERROR("Invalid dynamic N index\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  if (value < -1) {
    QXRT_LOG_ERROR("Invalid batch number\n");
    return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  qxrt_dyn_array_t* table = &ri->dynamic_n;
  if (static_cast<uint32_t>(index) < table->count) {
    static_cast<int32_t*>(table->data)[index] = value;
    return qxrtSuccess;
  }
  const int32_t unset = -1;
  while (table->count < static_cast<uint32_t>(index)) {
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(table, &unset));
  }
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(table, &value));
  return qxrtSuccess;
}

// This returns a plain byte copy of the slot, taken without its mutex. An id beyond the table is
// reported and gives an all-zero record.
qxrt_ri_record_t qxrtInternalRiCopyRecord(uint32_t ri_id) {
  qxrt_ri_record_t copy;
  if (ri_id > QXRT_RI_MAX_ID) {
    QXRT_REPORT(qxrtErrorIllegalRIID);
    memset(static_cast<void*>(&copy), 0, sizeof(copy));
    return copy;
  }
  memcpy(static_cast<void*>(&copy), &qxrt_ri_table[ri_id], sizeof(copy));
  return copy;
}

}  // extern "C"
