// Continuing a run instance: wait for the last array, release what waited
// for the next segment, run the CPU segments of the next stage and generate
// that stage's accelerator funccalls into one array.
#include <unistd.h>

#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/load.h"
#include "ri/dsp_segments.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace qxrt {

// Moves a run instance from one stage to the next. qxrtRiContinueInternal first waits for the
// previously handed-out array through WaitFcUntilDone, which polls up to 1000 times at 500 us and
// then reports the instance in use. It then repeats ContinueOnce, which frees what was queued for
// the next segment and runs the ready CPU segments, or on the R31 march hands a DSP task off.
// ContinueOnce packs their funccalls, followed by those of the stage's consecutive OPU segments,
// into one array queued for release at the next pass. The shared state is the cursor
// ri->current_segment: each step advances it, and StageOf maps it to a stage. ReleaseFreeList
// empties a record free list by memory kind.
enumqxrtError WaitFcUntilDone(qxrt_ri_record_t* ri) {
  if (qxrt_opu_core_is_fc_running.load(std::memory_order_acquire) == nullptr ||
      ri->last_funccalls == nullptr)
    return qxrtSuccess;
  constexpr uint32_t kSleepUs = 500, kSleeps = 1000;
  for (uint32_t sleeps = 0; sleeps < kSleeps; ++sleeps) {
    if (qxrtInternalOpuCoreIsFcRunning(ri->last_funccalls, ri->last_funccall_count, 0) == 0)
      return qxrtSuccess;
    QXRT_LOG_INFO(1,
                  "sleep in RI destroy procedure due to pending task. already waited for %u us\n",
                  kSleepUs * sleeps);
    usleep(kSleepUs);
  }
  QXRT_LOG_WARN("can not destroy a still running RI. already waited for %u us.\n",
                kSleepUs * kSleeps);
  return qxrtErrorRiIsInUse;
}

// Frees each queued entry by kind and skips entries whose address is already 0. OPU kinds go back
// to the pool when one is used, and the raw free runs when no pool is used or the pool call
// returns 1. An unknown kind stops the walk with count left as is, so a later call resumes and
// skips what was already zeroed. On completion the list is emptied, and a heap entries array
// larger than the inline one is freed and replaced by the inline storage.
enumqxrtError ReleaseFreeList(qxrt_ri_mem_free_list_t* list, uint32_t ri_id, bool log_each) {
  for (uint32_t k = 0; k < list->count; ++k) {
    qxrt_ri_mem_free_entry_t* entry = &list->entries[k];
    if (entry->address == 0) continue;
    void* address = reinterpret_cast<void*>(entry->address);
    if (log_each) {
      QXRT_LOG_INFO(4, "destroy ri[%u], free %#lx\n", ri_id,
                    static_cast<unsigned long>(entry->address));
    }
    switch (entry->kind) {
      case QXRT_RI_MEM_HOST:
        qxrtInternalHookFree(address);
        break;
      case QXRT_RI_MEM_OPU:
        if (!UseMemoryPool() || qxrtInternalMemFreeFromPool(address, QXRT_MEMORY_TYPE_OPU) == 1)
          qxrtInternalRawOpuMemFree(address);
        break;
      case QXRT_RI_MEM_OPU_CPU:
        if (!UseMemoryPool() ||
            qxrtInternalMemFreeFromPool(address, QXRT_MEMORY_TYPE_OPU_CPU) == 1)
          qxrtInternalRawOpuCpuMemFree(address);
        break;
      default:
        entry->address = 0;  // reported once; a later release goes past it
        return QXRT_REPORT(qxrtErrorInvalidMemoryPool);
    }
    // Zeroing each freed entry keeps a list that was cut short from freeing the same block again
    // on the next call.
    entry->address = 0;
  }
  list->count = 0;
  if (list->capacity > QXRT_RI_FREE_LIST_INLINE) {
    qxrtInternalHookFree(list->entries);
    list->entries = list->inline_entries;
    list->capacity = QXRT_RI_FREE_LIST_INLINE;
  }
  return qxrtSuccess;
}

}  // namespace qxrt

namespace {

using qxrt::RiSegment;
using qxrt::RiSegmentClass;

// Segments of either class are run through qxrtInternalRunCpuSegment by
// qxrtInternalForwardReadyCpuSegments.
bool IsCpuClass(uint32_t cls) { return cls == QXRT_EXECUTOR_CPU || cls == QXRT_EXECUTOR_GENERATED; }

// Past the last segment the stage is one above the last segment's stage, so the end never matches
// a live stage. With stages {0, 0, 1}, index 3 maps to 2; with no segments it is 0.
uint32_t StageOf(const qxrt_model_runtime_info_t* rt, const qxrt_ri_record_t* ri, uint32_t index) {
  if (index < ri->segment_count) return rt->segment_stage[index];
  return ri->segment_count == 0 ? 0 : rt->segment_stage[ri->segment_count - 1] + 1;
}

// The two temporary arrays of one continue pass.
struct Collected {
  // Holds qxrt_funccall_t pointers, one for each CPU segment that returned funccalls.
  qxrt_dyn_array_t arrays = {};
  // Holds the matching uint32_t counts, pushed in the same order as arrays.
  qxrt_dyn_array_t counts = {};
  // Runs on every return from ContinueOnce, so early error returns still destroy whichever dyn
  // array was created.
  ~Collected() {
    if (arrays.data != nullptr) qxrtInternalDynArrayDestroy(&arrays);
    if (counts.data != nullptr) qxrtInternalDynArrayDestroy(&counts);
  }
};

// Allocates a host array of count funccalls and treats a count whose byte size would overflow 64
// bits as an allocation failure. The array is queued on free_at_next_segment, so the release at
// the start of the next pass frees it. If queueing fails, the array is freed here and *out is left
// unchanged.
enumqxrtError AllocateStageArray(qxrt_funccall_t** out, uint64_t count, uint32_t ri_id) {
  void* array = count > UINT64_MAX / sizeof(qxrt_funccall_t)
                    ? nullptr
                    : qxrtInternalHookMalloc(count * sizeof(qxrt_funccall_t));
  if (array == nullptr) {
    QXRT_LOG_ERROR("failed to allocate memory for %u functioncalls\n",
                   static_cast<uint32_t>(count));
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(array), QXRT_RI_MEM_HOST, 0, 0};
  const enumqxrtError status = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(array);
    return QXRT_REPORT(status);
  }
  *out = static_cast<qxrt_funccall_t*>(array);
  return qxrtSuccess;
}

// The pair of funccalls that hands a DSP task binary over: the hand-off
// record (its size in bytes as the instruction count) and an empty record on
// core 0 carrying the device time. Queued for release at the next segment.
enumqxrtError HandOffDspTask(qxrt_funccall_t** array, uint32_t* count, uint32_t ri_id,
                             uint32_t interrupt_num, uint32_t size, uint64_t phys,
                             uint32_t device_time, uint32_t host_time) {
  QXRT_LOG_INFO(4,
                "ri[%u] generate %u bytes dsp task binary at %#lx. device est time = %u, host est "
                "time = %u\n",
                ri_id, size, static_cast<unsigned long>(phys), device_time, host_time);
  auto* pair = static_cast<qxrt_funccall_t*>(qxrtInternalHookCalloc(2, sizeof(qxrt_funccall_t)));
  if (pair == nullptr) {
    QXRT_LOG_ERROR("failed to allocate memory for 2 functioncall\n");
    return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  }
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(pair), QXRT_RI_MEM_HOST,
                                          2 * sizeof(qxrt_funccall_t), 0};
  const enumqxrtError status = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(pair);
    return QXRT_REPORT(status);
  }
  // The pair is filled only after it is queued, and *array and *count are set last, so a failure
  // leaves the caller's outputs as they were.
  pair[0].kind = 2;
  pair[0].march = QXRT_MARCH_R31;
  pair[0].inst_addr = phys;
  pair[0].inst_num = size;
  pair[0].interrupt_num = interrupt_num;
  pair[0].core_index = QXRT_DSP_HANDOFF_CORE;
  pair[0].estimated_time_us = host_time;
  pair[1].kind = 2;
  pair[1].march = QXRT_MARCH_R31;
  pair[1].core_index = 0;
  pair[1].estimated_time_us = device_time;
  *array = pair;
  *count = 2;
  return qxrtSuccess;
}

// Steps 4 to 12 of one pass; *array / *count: the stage's funccalls, or the
// DSP hand-off pair (*handed_off set).
enumqxrtError ContinueOnce(qxrt_funccall_t** array, uint32_t* count, bool* handed_off,
                           qxrt_ri_record_t* ri, uint32_t ri_id, uint32_t interrupt_num) {
  // Releasing the queue first frees the array that the last continue handed out, so the caller
  // must be done with it before calling again.
  QXRT_RETURN_IF_ERROR(qxrt::ReleaseFreeList(&ri->free_at_next_segment, ri_id, false));
  QXRT_LOG_INFO(3, "continue ri[%u], current segment id = %u/%u\n", ri_id, ri->current_segment,
                ri->segment_count);
  *count = 0;
  const qxrt_model_runtime_info_t* rt = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelRuntimeInfo(&rt, ri->model));
  // A null runtime info with a success status is treated as a developer error.
  if (rt == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The stage is fixed at entry, and every loop below compares against it.
  const uint32_t stage = StageOf(rt, ri, ri->current_segment);
  Collected collected;
  // Step 7.
  if (ri->current_segment < ri->segment_count &&
      RiSegmentClass(ri, ri->current_segment) != QXRT_EXECUTOR_OPU) {
    // The loop runs only when the cursor sits on a non-OPU segment, and keeps forwarding while the
    // cursor stays in this stage on a segment that is not OPU.
    uint32_t cls = 0;
    do {
      // On the R31 march a ready DSP task binary comes first. A nonzero size returns the hand-off
      // pair at once and leaves the CPU segments for a later pass.
      if (qxrtInternalGetMarch() == QXRT_MARCH_R31) {
        uint32_t size = 0, device_time = 0, host_time = 0;
        uint64_t phys = 0;
        QXRT_RETURN_IF_ERROR(qxrtInternalForwardReadyDspAndOpuSegments(
            &size, &phys, &device_time, &host_time, stage, ri_id, interrupt_num));
        if (size != 0) {
          QXRT_RETURN_IF_ERROR(HandOffDspTask(array, count, ri_id, interrupt_num, size, phys,
                                              device_time, host_time));
          *handed_off = true;
          return qxrtSuccess;
        }
      }
      QXRT_RETURN_IF_ERROR(
          qxrtInternalForwardReadyCpuSegments(&collected.arrays, &collected.counts, stage, ri_id));
      // Stops once the CPU segments ran to the end; otherwise a segment classed QXRT_EXECUTOR_NONE
      // is a developer error.
      if (ri->current_segment == ri->segment_count) break;
      cls = RiSegmentClass(ri, ri->current_segment);
      if (cls == QXRT_EXECUTOR_NONE) return QXRT_REPORT(qxrtErrorForDeveloper);
    } while (StageOf(rt, ri, ri->current_segment) == stage && cls != QXRT_EXECUTOR_OPU);
  }
  // Step 8.
  if (collected.arrays.count != collected.counts.count) return QXRT_REPORT(qxrtErrorForDeveloper);
  // d totals the collected CPU funccalls, which copy_collected places first in their pushed order,
  // so operator output leads the stage array.
  uint64_t d = 0;
  const uint32_t* counts = static_cast<const uint32_t*>(collected.counts.data);
  qxrt_funccall_t* const* arrays = static_cast<qxrt_funccall_t* const*>(collected.arrays.data);
  for (uint32_t k = 0; k < collected.counts.count; ++k) d += counts[k];
  auto copy_collected = [&](qxrt_funccall_t* to) {
    for (uint32_t k = 0; k < collected.counts.count; ++k) {
      memcpy(static_cast<void*>(to), arrays[k], sizeof(qxrt_funccall_t) * counts[k]);
      to += counts[k];
    }
  };
  uint64_t total = 0;
  qxrt_funccall_t* out = nullptr;
  // At the end only the collected CPU funccalls remain; with none, out stays null and the count is
  // 0.
  if (ri->current_segment == ri->segment_count) {
    // Step 9.
    if (d > 0) {
      QXRT_RETURN_IF_ERROR(AllocateStageArray(&out, d, ri_id));
      copy_collected(out);
    }
    QXRT_LOG_INFO(3, "ri[%u] no more funccall generated. Expect to exit.\n", ri_id);
    total = d;
  } else {
    // Step 10: the consecutive accelerator segments of the stage.
    uint64_t s = 0;
    // end scans over the stage's consecutive OPU segments, and s sums their funccall_count from
    // the segment info. For example, OPU segments of 1 and 2 calls after 3 collected funccalls
    // give an array of 3 + 3 = 6.
    uint32_t end = ri->current_segment;
    while (end < ri->segment_count && StageOf(rt, ri, end) == stage &&
           RiSegmentClass(ri, end) == QXRT_EXECUTOR_OPU) {
      s += QXRT_READ(RiSegment(ri, end), qxrt_segment_info_t, funccall_count);
      ++end;
    }
    if (d + s > 0) {
      QXRT_RETURN_IF_ERROR(AllocateStageArray(&out, d + s, ri_id));
      copy_collected(out);
    }
    total = d;
    while (ri->current_segment < end) {
      uint32_t written = 0;
      // With s of 0 nothing is generated, but the cursor still passes each segment, so an OPU
      // segment without calls is skipped. written counts what each generation placed at out +
      // total.
      if (s > 0) {
        QXRT_RETURN_IF_ERROR(qxrtInternalGenFunccallForSegment(out + total, &written, ri_id, 0, 0));
      }
      total += written;
      ++ri->current_segment;
    }
  }
  // Step 11.
  *count = static_cast<uint32_t>(total);
  // The caller's pointer is replaced only when something was produced.
  if (total > 0) *array = out;
  QXRT_LOG_INFO(3, "ri[%u] generated %u funccalls in continue procedure.\n", ri_id, *count);
  // Step 12.
  if (total > 0) {
    // The last funccall raises interrupt_num. With two or more cores, each funccall followed by
    // one on another core raises it too, so cores 0, 0, 1, 1 mark positions 1 and 3.
    uint8_t cores = 0;
    QXRT_RETURN_IF_ERROR(qxrtGetModelCoreNumber(&cores, ri->model));
    out[total - 1].interrupt_num = interrupt_num;
    if (cores >= 2) {
      for (uint64_t k = 0; k + 1 < total; ++k) {
        if (out[k].core_index != out[k + 1].core_index) out[k].interrupt_num = interrupt_num;
      }
    }
  }
  return qxrtSuccess;
}

}  // namespace

extern "C" {

// Rejects null outputs, checks that ri_id is in use and waits for the last array before clearing
// it. It then repeats ContinueOnce until a pass produces funccalls, hands off a DSP pair or
// reaches the end. qxrtInternalFinishFunccalls runs on the result only when finish is 1, including
// when the count is 0 at the end.
enumqxrtError qxrtRiContinueInternal(qxrt_funccall_t** funccalls, uint32_t* count, uint32_t ri_id,
                                     uint32_t interrupt_num, uint8_t finish) {
  if (funccalls == nullptr || count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  QXRT_RETURN_IF_ERROR(qxrt::WaitFcUntilDone(ri));
  // Clearing here stops tracking the array once it has finished, before a new one is produced.
  ri->last_funccalls = nullptr;
  ri->last_funccall_count = 0;
  // A pass that hands out nothing moves on to the next stage; every pass
  // must move the cursor.
  for (;;) {
    const uint32_t before = ri->current_segment;
    bool handed_off = false;
    QXRT_RETURN_IF_ERROR(ContinueOnce(funccalls, count, &handed_off, ri, ri_id, interrupt_num));
    if (handed_off) {
      // The pair runs while the DSP reads the binary: in flight until done,
      // and neither stamped nor finished.
      ri->last_funccalls = *funccalls;
      ri->last_funccall_count = *count;
      return qxrtSuccess;
    }
    if (*count > 0) break;
    QXRT_LOG_INFO(4, "no function generated in qxrtRiContinue.\n");
    if (ri->current_segment >= ri->segment_count) break;
    ri->last_funccalls = nullptr;
    // A pass that produced nothing and left the cursor where it was would repeat forever, so the
    // call ends as a developer error.
    if (ri->current_segment == before) {
      QXRT_LOG_ERROR("ri[%u] segment %u makes no progress\n", ri_id, before);
      return QXRT_REPORT(qxrtErrorForDeveloper);
    }
  }
  if (finish == 1) QXRT_RETURN_IF_ERROR(qxrtInternalFinishFunccalls(ri_id, funccalls, count, ri));
  return qxrtSuccess;
}

// Public entry point; it always runs the finishing step.
enumqxrtError qxrtRiContinue(qxrt_funccall_t** funccalls, uint32_t* count, uint32_t ri_id,
                             uint32_t interrupt_num) {
  return qxrtRiContinueInternal(funccalls, count, ri_id, interrupt_num, 1);
}

// Runs the CPU or generated segments at the cursor one by one while they belong to stage,
// collecting each returned funccall array and its count. It stops without error at the first OPU
// segment or at a segment of a later stage. Any CPU run is refused when batch_count exceeds 1.
enumqxrtError qxrtInternalForwardReadyCpuSegments(qxrt_dyn_array_t* funccall_arrays,
                                                  qxrt_dyn_array_t* funccall_counts,
                                                  uint32_t stage, uint32_t ri_id) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (ri->current_segment >= ri->segment_count ||
      !IsCpuClass(RiSegmentClass(ri, ri->current_segment)))
    return qxrtSuccess;
  if (ri->batch_count > 1) {
    QXRT_LOG_ERROR(
        "CPU segments can not be forwarded with runtime batch number (%u) bigger than 1.\n",
        ri->batch_count);
    return QXRT_REPORT(qxrtErrorIllegalModel);
  }
  const qxrt_model_runtime_info_t* rt = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelRuntimeInfo(&rt, ri->model));
  // Every failure path logs the same warning before reporting the status, and the cursor stays on
  // the failed segment.
  auto failed = [ri_id](enumqxrtError status) {
    QXRT_LOG_WARN("forward cpu segments for ri[%u] failed!", ri_id);
    return QXRT_REPORT(status);
  };
  while (ri->current_segment < ri->segment_count) {
    if (!IsCpuClass(RiSegmentClass(ri, ri->current_segment))) return qxrtSuccess;
    if (StageOf(rt, ri, ri->current_segment) != stage) {
      QXRT_LOG_INFO(4, "cpu segment[%u] is pending due to dependency of jit segments.\n",
                    ri->current_segment);
      return qxrtSuccess;
    }
    qxrt_funccall_t* returned = nullptr;
    uint32_t returned_count = 0;
    enumqxrtError status = qxrtInternalRunCpuSegment(&returned, &returned_count, ri_id);
    if (status != qxrtSuccess) return failed(status);
    if (returned_count > 0) {
      // The two dyn arrays are created only once an operator returns funccalls, so a stage whose
      // operators return none leaves data null and allocates nothing.
      if (funccall_arrays->data == nullptr) {
        status = qxrtInternalDynArrayCreate(funccall_arrays, 8, 16);
        if (status == qxrtSuccess) status = qxrtInternalDynArrayCreate(funccall_counts, 4, 16);
        if (status != qxrtSuccess) return failed(status);
      }
      QXRT_LOG_INFO(3, "ri[%u] seg[%u] generated %u funccalls in CPU opeator.\n", ri_id,
                    ri->current_segment, returned_count);
      status = qxrtInternalDynArrayPushBack(funccall_arrays, &returned);
      if (status == qxrtSuccess) status = qxrtInternalDynArrayPushBack(funccall_counts, &returned_count);
      if (status != qxrtSuccess) return failed(status);
    }
    // The cursor moves past each segment that ran, whether or not it returned funccalls.
    ++ri->current_segment;
    if (returned_count == 0 && ri->current_segment == ri->segment_count)
      QXRT_LOG_INFO(3, "ri[%u] no more funccall generated. Expect to exit.\n", ri_id);
  }
  return qxrtSuccess;
}

// Done means the cursor has reached segment_count.
enumqxrtError qxrtRiIsDone(uint8_t* done, uint32_t ri_id) {
  if (done == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  *done = ri->current_segment == ri->segment_count ? 1 : 0;
  return qxrtSuccess;
}

// qxrtRiIsDone checks ri_id before the direct table index below; a finished instance reports 0.
enumqxrtError qxrtRiNextSegmentInvolveCpu(uint8_t* involves_cpu, uint32_t ri_id) {
  if (involves_cpu == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  uint8_t done = 0;
  QXRT_RETURN_IF_ERROR(qxrtRiIsDone(&done, ri_id));
  const qxrt_ri_record_t* ri = &qxrt_ri_table[ri_id];
  *involves_cpu = done == 0 && IsCpuClass(RiSegmentClass(ri, ri->current_segment)) ? 1 : 0;
  return qxrtSuccess;
}

}  // extern "C"
