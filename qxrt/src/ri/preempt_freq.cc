// Preemption wrapping of an array about to be submitted, and the frequency
// padding funccalls a start prepends per core.
#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/heap.h"
#include "qxm/load.h"
#include "qxm/resources.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

// Padding time in microseconds that SelectFrequencyInsts spreads over the frequency blocks; 0
// turns padding off. It is read with relaxed ordering.
std::atomic<uint64_t> qxrt_freq_padding_time_us{0};
// Written in this file only by qxrtInternalSetFreqReferenceClockForTest.
std::atomic<uint64_t> qxrt_freq_reference_clock{0};

namespace {

// Upper bound on the padding funccalls that one start prepends; it is also the length of the index
// array that GenFunccallToReduceFrequency passes in.
constexpr uint32_t kMaxPadding = 20;
constexpr uint32_t kAreaFlags = 0x10000;

// Bytes of the save area at the front of a preemption area: 6 MiB for R31, 1.25 MiB for Q5A, and
// 640 KiB for any other march.
uint32_t SaveAreaSize(uint32_t march) {
  switch (march) {
    case QXRT_MARCH_R31:
      return 6291456;
    case QXRT_MARCH_Q5A:
      return 1310720;
    default:
      return 655360;
  }
}

bool KnownMarch(uint32_t march) {
  return march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A || march == QXRT_MARCH_R31;
}

// Hands a host block to the RI record, to be freed at its next segment; a size above UINT32_MAX is
// recorded as 0.
enumqxrtError QueueAtNextSegment(uint32_t ri_id, void* host, uint64_t size) {
  qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(host), QXRT_RI_MEM_HOST,
                                    size > UINT32_MAX ? 0u : static_cast<uint32_t>(size), 0};
  return qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
}

// A host array of n records, queued for the next segment; 7 when none.
enumqxrtError NewQueuedArray(qxrt_funccall_t** out, uint64_t n, uint32_t ri_id) {
  // n x sizeof must fit in 32 bits, or an allocation failure is reported without allocating. If
  // queuing fails, the array is freed here because nothing else holds it.
  void* array = n > UINT32_MAX / sizeof(qxrt_funccall_t)
                    ? nullptr
                    : qxrtInternalHookMalloc(n * sizeof(qxrt_funccall_t));
  if (array == nullptr) return qxrtErrorMemoryAllocationFail;
  const enumqxrtError status = QueueAtNextSegment(ri_id, array, n * sizeof(qxrt_funccall_t));
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(array);
    return status;
  }
  *out = static_cast<qxrt_funccall_t*>(array);
  return qxrtSuccess;
}

}  // namespace

extern "C" {

void qxrtInternalSetFreqReferenceClockForTest(uint64_t hz) { qxrt_freq_reference_clock.store(hz); }

// Fills pair[0] and pair[1] with the two preemption snippets for `core`, both aimed at `area`. The
// snippets are prepared on first use, when the first snippet address is still 0, and the resources
// are read again afterwards. If the address is still 0 after that, it is a developer error.
enumqxrtError qxrtInternalGenPreemptionFunccalls(qxrt_funccall_t* pair, uint32_t core,
                                                 uint64_t area, uint32_t march) {
  qxrt_load_resources_t res;
  qxrtInternalGetLoadResources(&res);
  if (res.preempt_snippets[0] == 0) {
    QXRT_RETURN_IF_ERROR(qxrtInternalPreparePreemptionInsts(march));
    qxrtInternalGetLoadResources(&res);
  }
  if (!KnownMarch(march)) return QXRT_REPORT(qxrtErrorIllegalMARCH);
  if (res.preempt_snippets[0] == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  for (uint32_t i = 0; i < 2; ++i) {
    qxrt_funccall_t* fc = &pair[i];
    // Cleared first so that every field not set below is 0.
    memset(static_cast<void*>(fc), 0, sizeof(*fc));
    fc->kind = 2;
    fc->march = march;
    fc->fc_flag = 1;
    fc->inst_addr = res.preempt_snippets[i];
    fc->inst_num = res.preempt_inst_count;
    fc->core_index = core;
    fc->estimated_time_us = fc->fixed_time_us = res.preempt_time_us[i];
    // R31 registers carry explicit kinds: the area twice as addresses, the value 4, and registers
    // 3 to 11 marked unused. The first-march form only takes the area in reg[0] and reg[1].
    if (march == QXRT_MARCH_R31) {
      fc->r31.reg[0] = fc->r31.reg[1] = area;
      fc->r31.reg_kind[0] = fc->r31.reg_kind[1] = QXRT_R31_REG_KIND_ADDRESS;
      fc->r31.reg[2] = 4;
      fc->r31.reg_kind[2] = QXRT_R31_REG_KIND_VALUE;
      for (uint32_t r = 3; r < 12; ++r) fc->r31.reg_kind[r] = QXRT_R31_REG_KIND_UNUSED;
    } else {
      fc->q5.reg[0] = fc->q5.reg[1] = area;
    }
  }
  return qxrtSuccess;
}

// Wraps a single-core array of n funccalls into n + 2 entries: snippet 0, each original call with
// its heap bases moved to a private heap, then snippet 1. On success *funccalls and *count are
// replaced and the record remembers the new array; the caller's array is not freed here.
enumqxrtError qxrtRiEnablePreemption(qxrt_funccall_t** funccalls, uint32_t* count,
                                     uint32_t ri_id) {
  if (funccalls == nullptr || count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint32_t march = qxrtInternalGetMarch();
  if (!KnownMarch(march)) {
    QXRT_LOG_WARN(
        "environment march can not be determined. Global config is not set and no qxm is "
        "loaded?\n");
    return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  }
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (*funccalls == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (*count == 0) return QXRT_REPORT(qxrtErrorInvalidFunccall);
  const qxrt_funccall_t* in = *funccalls;
  const uint32_t n = *count;
  // Any entry on a core other than in[0]'s pushes distinct above 1, which is refused.
  uint32_t cores[2] = {in[0].core_index, 0};
  uint32_t distinct = 1;
  for (uint32_t k = 1; k < n; ++k) {
    if (in[k].core_index != cores[0] && (distinct == 1 || in[k].core_index != cores[1])) {
      if (distinct < 2) cores[distinct] = in[k].core_index;
      ++distinct;
    }
  }
  if (distinct > 1) {
    qxrt::RiModel model;
    QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));
    QXRT_LOG_ERROR("Model %s use %u cores. Enabling preemption is prohibited.\n", model.Name(),
                   distinct);
    return QXRT_REPORT(qxrtErrorIllegalModel);
  }
  qxrt_funccall_t* out = nullptr;
  // n + 2 is computed in 64 bits. The array is queued for freeing at the next segment, so later
  // failures in this function leave it to that.
  QXRT_RETURN_IF_ERROR(NewQueuedArray(&out, n + 2ull, ri_id));
  // The area: save area, then a private heap as large as any heap in use.
  uint32_t model_heap = 0;
  // The private heap takes the largest of the model's heap and both global heaps, the latter read
  // under the heap lock. For example, R31 with a largest heap of 1048576 bytes needs 6291456 +
  // 1048576 = 7340032 bytes, and the total must fit in 32 bits.
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelHeapSize(&model_heap, ri->model));
  qxrtInternalHeapReadLock();
  uint32_t heap = qxrt_heap_table.heaps[0].size;
  if (qxrt_heap_table.heaps[1].size > heap) heap = qxrt_heap_table.heaps[1].size;
  qxrtInternalHeapUnlock();
  if (model_heap > heap) heap = model_heap;
  const uint32_t save = SaveAreaSize(march);
  const uint64_t area_size = static_cast<uint64_t>(save) + heap;
  if (area_size > UINT32_MAX) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  void* area = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&area, static_cast<uint32_t>(area_size),
                                                kAreaFlags, QXRT_POOL_NEAR));
  qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(area), QXRT_RI_MEM_OPU,
                                    static_cast<uint32_t>(area_size), 0};
  // The area is freed when the RI is destroyed; if that cannot be queued, it is freed at once.
  const enumqxrtError queued = qxrtInternalRiAppendMemFreeAtDestroy(ri_id, &entry);
  if (queued != qxrtSuccess) {
    qxrtInternalOpuMemFree(area);
    return QXRT_REPORT(queued);
  }
  const uint64_t area_address = reinterpret_cast<uint64_t>(area);
  ri->preempt_save_area = area_address;
  ri->preempt_save_area_size = static_cast<uint32_t>(area_size);

  qxrt::HostBuffer pair(qxrtInternalHookMalloc(2 * sizeof(qxrt_funccall_t)));
  if (pair.get() == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  qxrt_funccall_t* snippets = static_cast<qxrt_funccall_t*>(pair.get());
  // Both snippets are built for the single core found above and copied by value to the two ends of
  // the output.
  QXRT_RETURN_IF_ERROR(qxrtInternalGenPreemptionFunccalls(snippets, cores[0], area_address, march));
  // The heap starts right after the save area.
  const uint64_t heap_base = area_address + save;
  out[0] = snippets[0];
  for (uint32_t k = 0; k < n; ++k) {
    qxrt_funccall_t* fc = &out[k + 1];
    *fc = in[k];
    // Both cores' heap bases point at the private heap, and R31 calls also lose their perf flags.
    // A call of any other march aborts, with the array already queued for freeing.
    if (fc->march == QXRT_MARCH_R31) {
      fc->r31.heap_base[0] = fc->r31.heap_base[1] = heap_base;
      fc->r31.perf_enabled = 0;
      fc->r31.perf_end = 0;
    } else if (fc->march == QXRT_MARCH_Q5 || fc->march == QXRT_MARCH_Q5A) {
      fc->q5.heap_base[0] = fc->q5.heap_base[1] = heap_base;
    } else {
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
    }
  }
  // The last original call's interrupt number moves to the trailing snippet and is cleared on that
  // call, so the final entry carries it.
  out[n + 1] = snippets[1];
  out[n + 1].interrupt_num = out[n].interrupt_num;
  out[n].interrupt_num = 0;
  *funccalls = out;
  *count = n + 2;
  ri->last_funccalls = out;
  ri->last_funccall_count = n + 2;
  // Above log level 3, every entry of the wrapped array is printed.
  if (qxrtInternalGetLogLevel() > 3) {
    for (uint32_t k = 0; k < n + 2; ++k) qxrtPrintFunccall(&out[k]);
  }
  return qxrtSuccess;
}

// Splits the padding time p greedily over the blocks in table order. Each block shorter than p is
// taken p / time times, and p keeps the remainder. For example, p = 250 with block times 100 then
// 30 gives block 0 twice and block 1 once, leaving 20. At most kMaxPadding indices are written.
uint32_t qxrtInternalSelectFrequencyInsts(uint32_t* indices) {
  uint64_t p = qxrt_freq_padding_time_us.load(std::memory_order_relaxed);
  if (p == 0) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < QXRT_FREQ_BLOCK_COUNT && p != 0; ++i) {
    const uint64_t time = qxrt_freq_block_info[i].time_us;
    // A block as long as p or longer is skipped.
    if (time >= p) continue;
    const uint64_t q = p / time;
    const uint64_t end = n + q < kMaxPadding ? n + q : kMaxPadding;
    for (uint64_t k = n; k < end; ++k) indices[k] = i;
    // Reaching the cap fills indices up to it and ends the selection.
    if (n + q >= kMaxPadding) {
      n = kMaxPadding;
      break;
    }
    n += static_cast<uint32_t>(q);
    p %= time;
  }
  if (n == 0) return 0;
  int64_t s = 0;
  // s is the summed cost, kept signed because the trim below can take it under 0.
  for (uint32_t k = 0; k < n; ++k) s += qxrt_freq_block_info[indices[k]].cost_us;
  // Trailing short snippets cost more than they pad: drop them, keeping one.
  while (n > 1) {
    const qxrt_freq_block_info_t& last = qxrt_freq_block_info[indices[n - 1]];
    if (s <= 1000ll * last.time_us) break;
    s -= 1000ll * last.time_us + last.cost_us;
    --n;
  }
  return n;
}

// Prepends the selected padding calls, all on `core`, to *funccalls. The result is a new queued
// array of n + count entries, with the original calls copied behind the padding. With nothing
// selected, the array and count are left unchanged; the old array is not freed here.
enumqxrtError GenFunccallToReduceFrequency(uint32_t ri_id, const uint8_t* model_info,
                                           qxrt_funccall_t** funccalls, uint32_t* count,
                                           uint32_t core) {
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  const uint32_t march = QXRT_READ(model_info, qxrt_model_info_t, march);
  uint32_t indices[kMaxPadding];
  const uint32_t n = qxrtInternalSelectFrequencyInsts(indices);
  // Returns before preparing the block instructions when no padding is needed.
  if (n == 0) return qxrtSuccess;
  QXRT_RETURN_IF_ERROR(qxrtInternalPrepareFreqReductionInsts(march));
  qxrt_load_resources_t res;
  qxrtInternalGetLoadResources(&res);
  for (uint32_t i = 0; i < n; ++i) {
    // Every chosen block must have an address once the instructions are prepared.
    if (res.freq_blocks[indices[i]] == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  }
  qxrt_funccall_t* out = nullptr;
  const enumqxrtError status = NewQueuedArray(&out, static_cast<uint64_t>(n) + *count, ri_id);
  if (status != qxrtSuccess) {
    QXRT_LOG_ERROR("Malloc failed");
    return QXRT_REPORT(status);
  }
  if (*count > 0) memcpy(static_cast<void*>(out + n), *funccalls, sizeof(qxrt_funccall_t) * *count);
  for (uint32_t i = 0; i < n; ++i) {
    const qxrt_freq_block_info_t& info = qxrt_freq_block_info[indices[i]];
    qxrt_funccall_t* fc = &out[i];
    memset(static_cast<void*>(fc), 0, sizeof(*fc));
    fc->kind = 2;
    fc->march = march;
    fc->fc_flag = 1;
    fc->inst_addr = res.freq_blocks[indices[i]];
    fc->inst_num = info.inst_count;
    fc->estimated_time_us = fc->fixed_time_us = info.time_us;
    fc->core_index = core;
  }
  *funccalls = out;
  *count += n;
  return qxrtSuccess;
}

}  // extern "C"
