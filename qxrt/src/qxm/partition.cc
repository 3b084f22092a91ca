// Stage partition of a model's segments.
#include "qxm/partition.h"

#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/report.h"
#include "qxm/format.h"

extern "C" {

// 0xF0F0 gives 8.
uint32_t qxrtInternalCountSetBits(uint32_t value) {
  return static_cast<uint32_t>(__builtin_popcount(value));
}

// Compares each 8-byte input handle bytewise with every pending entry and stops at the first match
// with flag 0. A segment without inputs, or an empty pending set, gives flag 1. The function
// always returns success.
enumqxrtError qxrtInternalSegmentInputsAreFree(uint8_t* flag, const qxrt_dyn_array_t* pending,
                                               const void* segment) {
  const uint8_t* inputs = qxrtInternalGetSegmentInputFeatureHandles(segment);
  const uint32_t count = QXRT_READ(segment, qxrt_segment_info_t, input_count);
  const auto* set = static_cast<const uint8_t*>(pending->data);
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t j = 0; j < pending->count; ++j)
      if (memcmp(inputs + 8ull * i, set + 8ull * j, 8) == 0) {
        *flag = 0;
        return qxrtSuccess;
      }
  *flag = 1;
  return qxrtSuccess;
}

// A failed push stops the loop and leaves the handles already added in place.
enumqxrtError qxrtInternalAddSegmentOutputs(qxrt_dyn_array_t* pending, const void* segment) {
  if (pending->element_size != 8) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint8_t* outputs = qxrtInternalGetSegmentOutputFeatureHandles(segment);
  const uint32_t count = QXRT_READ(segment, qxrt_segment_info_t, output_count);
  for (uint32_t i = 0; i < count; ++i)
    QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayPushBack(pending, outputs + 8ull * i));
  return qxrtSuccess;
}

// Walks the segments once, comparing each with the previous one's class, group and core mask. A
// segment stays in the current stage unless the first matching rule below opens a new one, so
// indices never decrease.
enumqxrtError qxrtInternalPartitionStages(uint32_t** stages, const void* model) {
  const uint32_t count = QXRT_READ(model, qxrt_model_info_t, segment_count);
  const uint32_t march = QXRT_READ(model, qxrt_model_info_t, march);
  auto* table = static_cast<uint32_t*>(qxrtInternalHookMalloc(uint64_t{count} * sizeof(uint32_t)));
  // A failed allocation returns without a report; a zero-segment model may get a null table back
  // with success.
  if (table == nullptr && count != 0) return qxrtErrorForDeveloper;
  qxrt_dyn_array_t pending = {};
  enumqxrtError status = qxrtInternalDynArrayCreate(&pending, 8, 64);
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(table);
    return QXRT_REPORT(status);
  }

  uint32_t stage = 0, prev_class = 0, prev_group = 0, prev_mask = 0;
  bool opened_by_dsp = false;
  const uint8_t* segments = qxrtInternalGetModelSegmentTable(model);
  for (uint32_t j = 0; j < count && status == qxrtSuccess; ++j) {
    const uint8_t* segment = segments + uint64_t{j} * sizeof(qxrt_segment_info_t);
    const uint32_t c =
        qxrtInternalGetSegmentExecutor(QXRT_READ(segment, qxrt_segment_info_t, type), march);
    const uint32_t m = QXRT_READ(segment, qxrt_segment_info_t, core_mask);
    const uint8_t* ext = qxrtInternalGetSegmentExtendInfo(segment);
    const uint32_t g = ext ? QXRT_READ(ext, qxrt_segment_extend_info_t, group) : 0;
    bool opens = false;
    if (j > 0) {
      // Rule 1: an accelerator segment after another on a different core mask.
      if (c == QXRT_EXECUTOR_OPU && prev_class == QXRT_EXECUTOR_OPU && m != prev_mask) {
        opens = true;
      } else if (c == QXRT_EXECUTOR_OPU && qxrtInternalCountSetBits(m) >= 2 &&
                 (prev_class == QXRT_EXECUTOR_OPU || pending.count != 0)) {
        opens = true;
      } else if (g != prev_group) {
        if (g < prev_group) {
          status = QXRT_REPORT(qxrtErrorForDeveloper);
          break;
        }
        opens = true;
      } else if (c != QXRT_EXECUTOR_OPU && prev_class == QXRT_EXECUTOR_OPU) {
        opens = !(c == QXRT_EXECUTOR_DSP && opened_by_dsp);
      } else if (c == QXRT_EXECUTOR_NONE) {
        uint8_t free_inputs = 1;
        status = qxrtInternalSegmentInputsAreFree(&free_inputs, &pending, segment);
        opens = free_inputs == 0;
      }
      if (opens) {
        ++stage;
        const enumqxrtError cleared = qxrtInternalDynArrayReserve(&pending, 0);
        if (cleared != qxrtSuccess) status = QXRT_REPORT(cleared);
      }
    }
    // Added after a possible open, so they belong to this segment's stage.
    if (status == qxrtSuccess && c == QXRT_EXECUTOR_GENERATED) {
      const enumqxrtError added = qxrtInternalAddSegmentOutputs(&pending, segment);
      if (added != qxrtSuccess) status = QXRT_REPORT(added);
    }
    // The first segment never opens, so it leaves this false: DSP, OPU, DSP give 0, 0, 1.
    if (opens) opened_by_dsp = c == QXRT_EXECUTOR_DSP;
    table[j] = stage;
    prev_class = c;
    prev_group = g;
    prev_mask = m;
  }
  // Destroyed on every path; on any failure the table is freed and *stages is left untouched.
  const enumqxrtError destroyed = qxrtInternalDynArrayDestroy(&pending);
  if (status == qxrtSuccess && destroyed != qxrtSuccess) status = QXRT_REPORT(destroyed);
  if (status != qxrtSuccess) {
    qxrtInternalHookFree(table);
    return status;
  }
  *stages = table;
  return qxrtSuccess;
}

enumqxrtError qxrtInternalCountStages(uint32_t* count, const void* model) {
  const uint32_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
  if (segments == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  uint32_t* stages = nullptr;
  // OPU, CPU, OPU on mask 2, CPU give stages 0, 1, 1, 2, so the count is 3.
  QXRT_RETURN_IF_ERROR(qxrtInternalPartitionStages(&stages, model));
  *count = stages[segments - 1] + 1;
  qxrtInternalHookFree(stages);
  return qxrtSuccess;
}

enumqxrtError qxrtInternalCountStagesWithoutTrailingHost(uint32_t* count, const void* model) {
  QXRT_RETURN_IF_ERROR(qxrtInternalCountStages(count, model));
  const uint32_t segments = QXRT_READ(model, qxrt_model_info_t, segment_count);
  const uint8_t* last = qxrtInternalGetModelSegmentTable(model) +
                        uint64_t{segments - 1} * sizeof(qxrt_segment_info_t);
  const uint32_t c = qxrtInternalGetSegmentExecutor(QXRT_READ(last, qxrt_segment_info_t, type),
                                                    QXRT_READ(model, qxrt_model_info_t, march));
  // OPU then CPU counts 2 and gives 1; a lone host segment gives 0.
  if (c != QXRT_EXECUTOR_OPU && c != QXRT_EXECUTOR_GENERATED) *count -= 1;
  return qxrtSuccess;
}

}  // extern "C"
