// Starting a run instance: claim the id, take the configuration and the
// inputs over, take the heap and model-file references, and hand out the
// first stage's funccalls (all passes of a multi-pass start in one array).
#include <stdlib.h>
#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/heap.h"
#include "qxm/load.h"
#include "qxm/slots.h"
#include "ri/dsp_segments.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

// Starts a run instance in a fixed order: qxrtRiBatchStart claims the id through
// qxrtInternalRiInit, and StartClaimed works out the number of passes from the batch counts, takes
// the configuration over, checks the output regions and takes the device resources and references.
// For one pass it binds the infos and lets qxrtRiContinueInternal generate the first stage. For
// several passes it writes every pass's funccalls into one array it allocates itself. Unless the
// stage is a DSP hand-off, frequency padding and the finishing step follow, and a Failure record
// tells the entry point whether to report and whether to destroy the id.
uint8_t qxrt_ri_heap_held[QXRT_RI_COUNT] = {};
uint8_t qxrt_ri_slot_held[QXRT_RI_COUNT] = {};
// Counts the starts that reach frequency padding; PadFrequency recomputes the padding time when
// the value it fetches is a multiple of 100, so on the first such start and on every 100th after
// it.
std::atomic<uint32_t> qxrt_ri_start_counter{0};

namespace {

using qxrt::RiModel;

// Largest batch count accepted per input; 0 and anything above this give an invalid-batch-count
// error.
constexpr uint32_t kMaxBatchCount = 4096;
// Segment type of the resize-input segment, which may come before the single accelerator segment
// of a multi-pass start.
constexpr uint32_t kResizeInput = 14;
// Base flags of the intermediate-region allocation; TakeResources adds 1 when the address space is
// unified and accelerator memory is cacheable.
constexpr uint32_t kIntermediateFlags = 0x10000;
// Size of the performance buffer on "R31" (64 MiB); other marches use 4 bytes per hw_perf word.
constexpr uint64_t kR31PerfBufferSize = 0x4000000;

// How a failed start leaves the instance: destroyed unless held; a silent
// failure has written its ERROR line only.
struct Failure {
  // Set when the instance must survive the failure, so qxrtRiBatchStart skips qxrtRiDestroy.
  bool held = false;
  // Set when the failure is returned without another QXRT_REPORT.
  bool silent = false;
};

// The variable is read once per process, and only the exact value "1" disables hardware
// performance.
bool HwPerfDisabledByEnvironment() {
  static const bool disabled = [] {
    const char* value = getenv("QXRT_DISABLE_HW_PERF");
    return value != nullptr && strcmp(value, "1") == 0;
  }();
  return disabled;
}

enumqxrtError InputAlignedN(uint32_t* n, qxrt_feature_handle_t input) {
  const uint8_t* feature = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&feature, input));
  *n = qxrt::AlignedDim(feature, 0);
  return qxrtSuccess;
}

// Step 4: the runtime batch count B and the info slots T of one pass.
enumqxrtError RuntimeBatchCount(uint32_t* b_out, uint64_t* t_out, const RiModel& m,
                                const uint32_t* batch_counts) {
  // b stays 0 while every input fits in one pass and becomes 1 at the end; t sums the aligned N of
  // all inputs, which is the info slots of one pass.
  uint32_t b = 0;
  uint64_t t = 0;
  for (uint32_t i = 0; i < m.input_count; ++i) {
    if (batch_counts[i] < 1 || batch_counts[i] > kMaxBatchCount)
      return QXRT_REPORT(qxrtErrorInvalidBatchCount);
    uint32_t n = 0;
    QXRT_RETURN_IF_ERROR(InputAlignedN(&n, m.Input(i)));
    t += n;
    if (n == 0) {
      QXRT_LOG_ERROR("input %u of model \"%s\" is compiled with batch size 0\n", i, m.Name());
      return QXRT_REPORT(qxrtErrorInvalidBatchCount);
    }
    // Passes of this input, rounded up: a count of 10 with N 4 gives 3 passes.
    const uint32_t passes = (batch_counts[i] + n - 1) / n;
    // A single-pass input sets no constraint, so counts {10, 3} with N 4 give B 3, while {10, 13}
    // give 3 against 4 and fail.
    if (passes == 1) continue;
    if (b != 0 && passes != b) {
      QXRT_LOG_ERROR("model \"%s\" should have same runtime batch num, but received %u and %u\n",
                     m.Name(), b, passes);
      return qxrtErrorInvalidBatchCount;
    }
    b = passes;
  }
  *b_out = b == 0 ? 1 : b;
  *t_out = t;
  return qxrtSuccess;
}

// Copies pass b's infos into scratch and checks them; sets dynamic N.
enumqxrtError PreparePass(qxrt_ri_input_info_t* scratch, qxrt_ri_record_t* ri, const RiModel& m,
                          const qxrt_ri_input_info_t* const* input_infos,
                          const uint32_t* batch_counts, uint32_t b, uint32_t passes,
                          Failure* failure) {
  uint32_t slot = 0;
  for (uint32_t i = 0; i < m.input_count; ++i) {
    uint32_t n = 0;
    QXRT_RETURN_IF_ERROR(InputAlignedN(&n, m.Input(i)));
    for (uint32_t k = 0; k < n; ++k) {
      // Item k of pass b is b*N+k, clamped to the last item, so a count of 10 with N 4 fills pass
      // 2 with items 8, 9, 9, 9.
      uint64_t item = static_cast<uint64_t>(b) * n + k;
      if (item > batch_counts[i] - 1u) item = batch_counts[i] - 1u;
      scratch[slot] = input_infos[i][item];
      // The check gets 1 for a multi-pass start; in that case a failure keeps the instance (held),
      // while a single-pass failure lets it be destroyed.
      const enumqxrtError status =
          qxrtInternalRiCheckInputInfo(&scratch[slot], m.Input(i), passes > 1 ? 1 : 0);
      if (status != qxrtSuccess) {
        failure->held = passes > 1;
        return status;
      }
      ++slot;
    }
  }
  // A second loop over the inputs: for each one that has a dynamic-N index, sets the number of
  // real items of this pass.
  for (uint32_t i = 0; i < m.input_count; ++i) {
    int32_t index = -1;
    QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureDynamicNIndex(&index, m.Input(i)));
    if (index < 0) continue;
    uint32_t n = 0;
    QXRT_RETURN_IF_ERROR(InputAlignedN(&n, m.Input(i)));
    // Single pass: the whole batch count; multi-pass: N, or the remainder on the last pass (count
    // 10, N 4, pass 2 of 3: 2 items).
    uint32_t items = passes > 1 ? n : batch_counts[i];
    if (passes > 1 && b == passes - 1 && n != 0 && batch_counts[i] % n != 0)
      items = batch_counts[i] % n;
    QXRT_LOG_INFO(4,
                  passes > 1 ? "set model input dynamic n[%d] as %d. (from input batch size[%u] = "
                               "%u)\n"
                             : "set model input dynamic n[%d] as %u. (from input batch size[%u] = "
                               "%u)\n",
                  index, items, i, batch_counts[i]);
    QXRT_RETURN_IF_ERROR(qxrtInternalRiSetDynamicN(ri, index, static_cast<int32_t>(items)));
  }
  return qxrtSuccess;
}

// Items of the last input in pass b.
uint32_t LastInputItems(const RiModel& m, const uint32_t* batch_counts, uint32_t b,
                        uint32_t passes) {
  // Same remainder rule for the last input only, used as the item count of the resize-input
  // funccall; 0 when there is no input or its record cannot be read, in which case the caller
  // writes no resize funccall.
  uint32_t n = 0;
  if (m.input_count == 0 || InputAlignedN(&n, m.Input(m.input_count - 1)) != qxrtSuccess)
    return 0;
  const uint32_t count = batch_counts[m.input_count - 1];
  if (b == passes - 1 && n != 0 && count % n != 0) return count % n;
  return n;
}

// Walking from the end, gives interrupt_num to the last funccall of core 0 and the last of core 1;
// the other funccalls keep the value they were generated with, and core indices of 2 or more are
// skipped.
void MarkLastOfEachCore(qxrt_funccall_t* fcs, uint32_t count, uint32_t interrupt_num) {
  bool seen[2] = {false, false};
  for (uint32_t k = count; k-- > 0;) {
    const uint32_t core = fcs[k].core_index;
    if (core < 2 && !seen[core]) {
      fcs[k].interrupt_num = interrupt_num;
      seen[core] = true;
    }
  }
}

// Steps 9 to 12: intermediate region, heap, performance buffer, model file.
enumqxrtError TakeResources(qxrt_ri_record_t* ri, uint32_t ri_id, const RiModel& m) {
  const uint32_t intermediate = QXRT_READ(m.info, qxrt_model_info_t, intermediate_size);
  // A model with no intermediate size gets no region, and intermediate_region stays as the record
  // had it.
  if (intermediate != 0) {
    const uint32_t flags =
        kIntermediateFlags + (qxrt::UnifiedAddressSpace() && qxrt::OpuMemCacheable() ? 1 : 0);
    void* region = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(&region, intermediate, flags, QXRT_POOL_EXACT));
    qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(region), QXRT_RI_MEM_OPU, 0, 0};
    // The region is freed at destroy through the record's free list; if it cannot be queued, it is
    // freed here so nothing leaks.
    if (qxrtInternalRiAppendMemFreeAtDestroy(ri_id, &entry) != qxrtSuccess) {
      qxrtInternalOpuMemFree(region);
      return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    }
    ri->intermediate_region = reinterpret_cast<uint64_t>(region);
    ri->intermediate_region_size = intermediate;
  }
  uint32_t heap_need = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelHeapSize(&heap_need, m.handle));
  if (heap_need != 0) {
    uint32_t heap_id = 0, heap_size = 0;
    // Taking the current heap also raises its reference count, so a heap that is too small must
    // have the count dropped again before failing.
    QXRT_RETURN_IF_ERROR(qxrtInternalGetCurrentHeapIdAndAddRefCnt(&heap_id, &heap_size));
    if (heap_size < heap_need) {
      QXRT_RETURN_IF_ERROR(qxrtInternalReduceHeapRefCnt(heap_id));
      return QXRT_REPORT(qxrtErrorIllegalHeapRegion);
    }
    ri->heap_id = heap_id;
    // Marks the heap reference as taken, so a later failure or destroy drops it and nothing else.
    qxrt_ri_heap_held[ri_id] = 1;
  }
  if (QXRT_READ(m.info, qxrt_model_info_t, hw_perf_flag) != 0) {
    if (HwPerfDisabledByEnvironment()) {
      QXRT_LOG_INFO(2, "Environment variable QXRT_DISABLE_HW_PERF is set to 1. Skip hwperf\n");
    } else if (QXRT_READ(m.info, qxrt_model_info_t, core_number) > 1) {
      QXRT_LOG_INFO(1, "PMU for multi-core model is not implemented\n");
      return qxrtErrorFunctionNotImplemented;
    } else {
      const uint64_t size =
          m.March() == QXRT_MARCH_R31
              ? kR31PerfBufferSize
              : 4ull * QXRT_READ(m.info, qxrt_model_info_t, hw_perf_words);
      // Device allocations take a 32-bit size, so a word count above about 1 G words is refused.
      if (size > UINT32_MAX) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
      void* buffer = nullptr;
      QXRT_RETURN_IF_ERROR(
          qxrtInternalDeviceMalloc(&buffer, static_cast<uint32_t>(size), 1, QXRT_POOL_EXACT));
      ri->hw_perf_buffer = reinterpret_cast<uint64_t>(buffer);
      ri->hw_perf_buffer_size = static_cast<uint32_t>(size);
      void* view = nullptr;
      QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(&view, ri->hw_perf_buffer_size, 0,
                                                           QXRT_POOL_NONE, buffer));
      // The buffer is zeroed through a CPU staging view and copied to the device; the view is
      // freed only when the address space is not unified.
      memset(view, 0, size);
      const enumqxrtError copied = qxrtInternalCopyCpuToOpu(buffer, view, ri->hw_perf_buffer_size);
      if (!qxrt::UnifiedAddressSpace()) qxrtInternalOpuCpuMemFree(view);
      QXRT_RETURN_IF_ERROR(copied);
    }
  }
  // Takes the model-file table lock itself.
  const enumqxrtError ref = qxrtInternalAddQxmSlotRef(qxrt::HandleSlot(m.handle));
  // Any slot failure is reported as an illegal model file; the slot flag is set only on success,
  // so destroy drops the slot only when it was taken.
  if (ref != qxrtSuccess) return QXRT_REPORT(qxrtErrorIllegalQXM);
  qxrt_ri_slot_held[ri_id] = 1;
  return qxrtSuccess;
}

// Step 15: frequency padding per core, when a reference clock is set.
enumqxrtError PadFrequency(qxrt_funccall_t** fcs, uint32_t* count, uint32_t ri_id,
                           const RiModel& m) {
  // With no reference clock (the runtime never sets one), starts are not padded and the start
  // counter stays unchanged.
  const uint64_t reference = qxrt_freq_reference_clock.load();
  if (reference == 0) return qxrtSuccess;
  const qxrt_model_runtime_info_t* rt = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelRuntimeInfo(&rt, m.handle));
  const uint32_t counter = qxrt_ri_start_counter.fetch_add(1);
  const uint32_t cores = QXRT_READ(m.info, qxrt_model_info_t, core_number) > 1 ? 2 : 1;
  for (uint32_t k = 0; k < cores; ++k) {
    uint32_t t = k == 0 ? rt->core0_estimated_time : rt->core1_estimated_time;
    // Multi-core models add 100 us to each core's estimate; each core's padding time is stored
    // right before that core's padding funccalls are generated.
    if (cores > 1) t += 100;
    if (counter % 100 == 0)
      qxrt_freq_padding_time_us.store(qxrtInternalGetClockScaledExtraTime(t, k, reference));
    QXRT_RETURN_IF_ERROR(GenFunccallToReduceFrequency(ri_id, m.info, fcs, count, k));
  }
  return qxrtSuccess;
}

enumqxrtError StartClaimed(qxrt_funccall_t** funccalls, uint32_t* count, qxrt_ri_record_t* ri,
                           uint32_t ri_id, const qxrt_ri_input_info_t* const* input_infos,
                           const uint32_t* batch_counts, const qxrt_ri_config_t* config,
                           uint32_t interrupt_num, Failure* failure) {
  RiModel m;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&m, ri->model));
  uint32_t b = 1;
  uint64_t t = 0;
  QXRT_RETURN_IF_ERROR(RuntimeBatchCount(&b, &t, m, batch_counts));
  const uint32_t segment_count = QXRT_READ(m.info, qxrt_model_info_t, segment_count);
  const uint8_t* segments = qxrtInternalGetModelSegmentTable(m.info);
  auto type_of = [segments](uint32_t s) {
    return QXRT_READ(segments + 72ull * s, qxrt_segment_info_t, type);
  };
  // The one multi-segment layout a multi-pass start accepts: exactly two segments, resize-input
  // then accelerator.
  const bool resize_first = segment_count == 2 && type_of(0) == kResizeInput && type_of(1) == 0;
  if (b > 1 && segment_count != 1 && !resize_first) {
    QXRT_LOG_ERROR(
        "model \"%s\" has multiple segments. It can not be started by qxrtRiBatchStart with "
        "multiple batches of input data. Consider to split the input batches and feed one batch "
        "at a time.\n",
        m.Name());
    return qxrtErrorIllegalModel;
  }
  // The configuration is taken before the refuse flag and region checks, so those checks see the
  // counts and config on the record.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiTakeOverConfig(ri_id, config));
  ri->segment_count = segment_count;
  ri->batch_count = b;
  if (QXRT_READ(m.info, qxrt_model_info_t, refuse) != 0)
    return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
  ri->segments = segments;
  const enumqxrtError regions = qxrtInternalRiCheckOutputRegions(ri);
  // An illegal output region fails silently and keeps the instance: the check has written its own
  // error line.
  if (regions == qxrtErrorIllegalOutputRegion) {
    failure->held = failure->silent = true;
    return regions;
  }
  QXRT_RETURN_IF_ERROR(regions);
  QXRT_RETURN_IF_ERROR(TakeResources(ri, ri_id, m));

  // Keeps t times the info size within 32 bits before the scratch allocations.
  if (t > UINT32_MAX / sizeof(qxrt_ri_input_info_t)) return QXRT_REPORT(qxrtErrorInvalidBatchCount);
  if (b == 1) {
    // The extra byte keeps the request nonzero when t is 0; the scratch only carries the infos
    // until they are bound.
    qxrt::HostBuffer scratch(qxrtInternalHookMalloc(t * sizeof(qxrt_ri_input_info_t) + 1));
    if (scratch.get() == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    auto* infos = static_cast<qxrt_ri_input_info_t*>(scratch.get());
    QXRT_RETURN_IF_ERROR(PreparePass(infos, ri, m, input_infos, batch_counts, 0, 1, failure));
    QXRT_RETURN_IF_ERROR(qxrtInternalRiBindInputInfo(ri_id, infos, static_cast<uint32_t>(t)));
    scratch.reset(nullptr);
    // finish 0: continue generates the first stage, and this function pads and finishes it
    // afterwards.
    QXRT_RETURN_IF_ERROR(qxrtRiContinueInternal(funccalls, count, ri_id, interrupt_num, 0));
  } else {
    const uint64_t first = resize_first ? 1 : 0;
    // Capacity per pass is the stored funccall count of the generated segment, plus one for the
    // resize funccall: B 3, a resize segment and 5 accelerator funccalls give 3 x 6 = 18 records.
    const uint64_t per_pass =
        QXRT_READ(segments + 72ull * first, qxrt_segment_info_t, funccall_count) + first;
    const uint64_t capacity = static_cast<uint64_t>(b) * per_pass;
    // From here on a multi-pass failure keeps the instance; the flag is cleared once every pass is
    // generated.
    failure->held = true;
    void* array = capacity > UINT32_MAX / sizeof(qxrt_funccall_t)
                      ? nullptr
                      : qxrtInternalHookMalloc(capacity * sizeof(qxrt_funccall_t) + 1);
    if (array == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
    qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(array), QXRT_RI_MEM_HOST, 0, 0};
    // The array is released when the instance moves to its next segment; if it cannot be queued it
    // is freed here.
    const enumqxrtError queued = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
    if (queued != qxrtSuccess) {
      qxrtInternalHookFree(array);
      return QXRT_REPORT(queued);
    }
    auto* out = static_cast<qxrt_funccall_t*>(array);
    uint32_t total = 0;
    for (uint32_t pass = 0; pass < b; ++pass) {
      // Each pass starts from segment 0 with its own bound infos, because generation does not move
      // the cursor.
      ri->current_segment = 0;
      qxrt::HostBuffer scratch(qxrtInternalHookMalloc(t * sizeof(qxrt_ri_input_info_t) + 1));
      if (scratch.get() == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
      auto* infos = static_cast<qxrt_ri_input_info_t*>(scratch.get());
      QXRT_RETURN_IF_ERROR(PreparePass(infos, ri, m, input_infos, batch_counts, pass, b, failure));
      QXRT_RETURN_IF_ERROR(qxrtInternalRiBindInputInfo(ri_id, infos, static_cast<uint32_t>(t)));
      if (resize_first) {
        const uint32_t items = LastInputItems(m, batch_counts, pass, b);
        if (items != 0) {
          uint32_t written = 0;
          QXRT_RETURN_IF_ERROR(
              qxrtInternalGentFunccallToResizeInput(out + total, &written, ri_id, 0, items, 1));
          total += written;
        }
        ri->current_segment = 1;
      }
      uint32_t written = 0;
      // Generated with interrupt 0; the interrupt is set afterwards on only the last funccall of
      // each core.
      QXRT_RETURN_IF_ERROR(qxrtInternalGenFunccallForSegment(out + total, &written, ri_id, 0, pass));
      total += written;
    }
    // Moves the cursor past the segment all passes generated: to 1 without the resize segment, to
    // 2 with it.
    ++ri->current_segment;
    MarkLastOfEachCore(out, total, interrupt_num);
    *funccalls = out;
    *count = total;
  }
  // Failures in padding and finishing destroy the instance again.
  failure->held = false;
  // A first stage that begins at a DSP segment hands its binary over; the
  // pair is in flight already and is neither padded nor finished.
  if (IsDspHandOff(*funccalls, *count)) return qxrtSuccess;
  QXRT_RETURN_IF_ERROR(PadFrequency(funccalls, count, ri_id, m));
  QXRT_RETURN_IF_ERROR(qxrtInternalFinishFunccalls(ri_id, funccalls, count, ri));
  return qxrtSuccess;
}

}  // namespace

extern "C" {

enumqxrtError qxrtRiBatchStart(qxrt_funccall_t** funccalls, uint32_t* count,
                               qxrt_model_handle_t model,
                               const qxrt_ri_input_info_t* const* input_infos,
                               const uint32_t* batch_counts, const qxrt_ri_config_t* config,
                               uint32_t ri_id, uint32_t interrupt_num) {
  // Null output or argument pointers fail before the id is claimed, so the record is left
  // untouched.
  if (funccalls == nullptr || count == nullptr || input_infos == nullptr ||
      batch_counts == nullptr || config == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  QXRT_RETURN_IF_ERROR(qxrtInternalRiInit(ri_id, model));
  qxrt_ri_record_t* ri = &qxrt_ri_table[ri_id];
  Failure failure;
  const enumqxrtError status = StartClaimed(funccalls, count, ri, ri_id, input_infos, batch_counts,
                                            config, interrupt_num, &failure);
  if (status == qxrtSuccess) return qxrtSuccess;
  // A silent failure is returned as it is: not reported again and not destroyed.
  if (failure.silent) return status;
  QXRT_REPORT(status);
  if (!failure.held) qxrtRiDestroy(ri_id);
  return status;
}

enumqxrtError qxrtRiStart(qxrt_funccall_t** funccalls, uint32_t* count, qxrt_model_handle_t model,
                          const qxrt_ri_input_info_t* input_infos, const qxrt_ri_config_t* config,
                          uint32_t ri_id, uint32_t interrupt_num) {
  if (funccalls == nullptr || count == nullptr || input_infos == nullptr || config == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  RiModel m;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&m, model));
  // Only models whose every input has aligned N of at most 1 can use the single-item entry point.
  for (uint32_t i = 0; i < m.input_count; ++i) {
    uint32_t n = 0;
    QXRT_RETURN_IF_ERROR(InputAlignedN(&n, m.Input(i)));
    if (n > 1) {
      QXRT_LOG_ERROR(
          "model \"%s\" is compiled with input batch size %u, please use qxrtRiBatchStart instead "
          "of qxrtRiStart to run this model.\n",
          m.Name(), n);
      return QXRT_REPORT(qxrtErrorIllegalRIConfig);
    }
  }
  // At least one element, so a model without inputs still gets nonzero allocations.
  const uint64_t inputs = m.input_count == 0 ? 1 : m.input_count;
  qxrt::HostBuffer counts(qxrtInternalHookMalloc(inputs * sizeof(uint32_t)));
  if (counts.get() == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  qxrt::HostBuffer pointers(qxrtInternalHookMalloc(inputs * sizeof(void*)));
  if (pointers.get() == nullptr) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  auto* c = static_cast<uint32_t*>(counts.get());
  auto* p = static_cast<const qxrt_ri_input_info_t**>(pointers.get());
  for (uint32_t i = 0; i < m.input_count; ++i) {
    // Each input gets a batch count of 1, and its info is entry i of the caller's flat array.
    c[i] = 1;
    p[i] = &input_infos[i];
  }
  return qxrtRiBatchStart(funccalls, count, model, p, c, config, ri_id, interrupt_num);
}

enumqxrtError qxrtInternalGenerateFunccallForRiWithInputInfo(
    qxrt_funccall_t* funccalls, uint32_t* count, const qxrt_ri_input_info_t* input_infos,
    uint32_t info_count, uint32_t ri_id, uint32_t interrupt_num, uint32_t batch_index) {
  qxrt_ri_record_t* ri = nullptr;
  // Needs an instance already in use; the infos are bound before the segment at the cursor is
  // generated for batch_index, and the cursor stays where it was.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  const enumqxrtError bound = qxrtInternalRiBindInputInfo(ri_id, input_infos, info_count);
  if (bound != qxrtSuccess) {
    QXRT_LOG_ERROR("bind input infos for %u th batch failed!\n", batch_index);
    return QXRT_REPORT(bound);
  }
  QXRT_RETURN_IF_ERROR(
      qxrtInternalGenFunccallForSegment(funccalls, count, ri_id, interrupt_num, batch_index));
  return qxrtSuccess;
}

}  // extern "C"
