// Queries over model-file and model handles, the per-model runtime record and
// the per-core estimated time.
#include "qxm/load.h"
#include "qxm/query.h"
#include "qxm/tables.h"

namespace {

using qxrt::ModelQuery;

// The aligned tables of the model a resolved model handle names.
const qxrt_qxm_model_tables_t& ModelTables(qxrt_model_handle_t model) {
  // Does no checks of its own; here it is reached only inside ModelQuery, after the handle has
  // resolved.
  return qxrtInternalGetQxmTables(qxrt::HandleSlot(model))->models[qxrt::HandleModel(model)];
}

}  // namespace

extern "C" {

// A handle that resolves to no descriptor becomes a reported illegal-handle error, whatever the
// lookup returned.
enumqxrtError qxrtGetModelNumberInQXM(uint32_t* count, qxrt_qxm_handle_t qxm) {
  if (count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* descriptor = nullptr;
  if (qxrtInternalGetQxmDescriptor(&descriptor, qxm) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  *count = QXRT_READ(descriptor, qxrt_qxm_header_t, model_count);
  return qxrtSuccess;
}

enumqxrtError qxrtGetModelNamesInQXM(const char* const** names, qxrt_qxm_handle_t qxm) {
  if (names == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* descriptor = nullptr;
  // Here a bad handle returns without a report.
  if (qxrtInternalGetQxmDescriptor(&descriptor, qxm) != qxrtSuccess) return qxrtErrorIllegalQXMHandle;
  // Names come from the slot's aligned tables; a slot without tables counts as an illegal handle.
  const qxrt_qxm_tables_t* tables = qxrtInternalGetQxmTables(qxrt::HandleSlot(qxm));
  if (tables == nullptr) return qxrtErrorIllegalQXMHandle;
  *names = tables->names;
  return qxrtSuccess;
}

// Uses only the slot part of the handle and reads the preset flag kept in that slot's record.
enumqxrtError qxrtInternalQxmHasPresetInstAddr(uint8_t* preset, uint64_t handle) {
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(handle));
  if (record == nullptr) return QXRT_REPORT(qxrtErrorIllegalQXMHandle);
  *preset = record->preset;
  return qxrtSuccess;
}

enumqxrtError qxrtGetModelName(const char** name, qxrt_model_handle_t model) {
  return ModelQuery(name, model, [](const uint8_t* m) {
    return reinterpret_cast<const char*>(qxrtInternalGetModelInfoName(m));
  });
}

enumqxrtError qxrtGetModelMarch(uint32_t* march, qxrt_model_handle_t model) {
  return ModelQuery(march, model, [](const uint8_t* m) { return QXRT_READ(m, qxrt_model_info_t, march); });
}

// The log runs only after the query succeeded, so *cores holds the value when it is printed.
enumqxrtError qxrtGetModelCoreNumber(uint8_t* cores, qxrt_model_handle_t model) {
  QXRT_RETURN_IF_ERROR(ModelQuery(cores, model, [](const uint8_t* m) {
    return QXRT_READ(m, qxrt_model_info_t, core_number);
  }));
  QXRT_LOG_INFO(4, "CORE NUMBER = %d\n", *cores);
  return qxrtSuccess;
}

enumqxrtError qxrtGetModelPeNumber(uint8_t* pes, qxrt_model_handle_t model) {
  QXRT_RETURN_IF_ERROR(ModelQuery(pes, model, [](const uint8_t* m) {
    return QXRT_READ(m, qxrt_model_info_t, pe_number);
  }));
  QXRT_LOG_INFO(4, "PE NUMBER = %d\n", *pes);
  return qxrtSuccess;
}

enumqxrtError qxrtGetModelDescription(const char** description, qxrt_model_handle_t model) {
  return ModelQuery(description, model, [](const uint8_t* m) {
    return reinterpret_cast<const char*>(
        qxrt::Target(m, QXRT_READ(m, qxrt_model_info_t, description_offset)));
  });
}

// Gives 1 for a single segment, or for two segments whose first has type 14; anything else gives
// 0.
enumqxrtError qxrtIsOneSegmentModel(uint8_t* one, qxrt_model_handle_t model) {
  return ModelQuery(one, model, [](const uint8_t* m) -> uint8_t {
    const uint32_t segments = QXRT_READ(m, qxrt_model_info_t, segment_count);
    if (segments == 1) return 1;
    return segments == 2 &&
           QXRT_READ(qxrtInternalGetModelSegmentTable(m), qxrt_segment_info_t, type) == 14;
  });
}

// The record argument goes unused: the handle table comes from the aligned tables of the captured
// handle, which ModelQuery has already resolved.
enumqxrtError qxrtGetInputFeatureHandles(const qxrt_feature_handle_t** handles,
                                         qxrt_model_handle_t model) {
  return ModelQuery(handles, model, [model](const uint8_t*) { return ModelTables(model).inputs; });
}

enumqxrtError qxrtGetOutputFeatureHandles(const qxrt_feature_handle_t** handles,
                                          qxrt_model_handle_t model) {
  return ModelQuery(handles, model, [model](const uint8_t*) { return ModelTables(model).outputs; });
}

enumqxrtError qxrtGetInputFeatureNumber(uint32_t* count, qxrt_model_handle_t model) {
  return ModelQuery(count, model, [](const uint8_t* m) { return QXRT_READ(m, qxrt_model_info_t, input_count); });
}

enumqxrtError qxrtGetOutputFeatureNumber(uint32_t* count, qxrt_model_handle_t model) {
  return ModelQuery(count, model, [](const uint8_t* m) { return QXRT_READ(m, qxrt_model_info_t, output_count); });
}

// Heap and intermediate sizes are returned as stored in the model record.
enumqxrtError qxrtInternalGetModelHeapSize(uint32_t* size, qxrt_model_handle_t model) {
  return ModelQuery(size, model, [](const uint8_t* m) { return QXRT_READ(m, qxrt_model_info_t, heap_size); });
}

enumqxrtError qxrtInternalGetModelIntermediateSize(uint32_t* size, qxrt_model_handle_t model) {
  return ModelQuery(size, model, [](const uint8_t* m) {
    return QXRT_READ(m, qxrt_model_info_t, intermediate_size);
  });
}

// Checks the slot, its descriptor and its runtime-info array in that order, then bounds the model
// index before handing out the entry's address.
enumqxrtError qxrtInternalGetModelRuntimeInfo(const qxrt_model_runtime_info_t** info,
                                              qxrt_model_handle_t model) {
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(model));
  if (record == nullptr || record->descriptor == nullptr)
    return QXRT_REPORT(qxrtErrorInvalidQXMHandle);
  // A loaded slot without runtime infos is a developer error, not a bad handle.
  if (record->runtime_infos == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The record array has one entry per model: an index beyond it is refused.
  const uint32_t index = qxrt::HandleModel(model);
  if (index >= QXRT_READ(record->descriptor, qxrt_qxm_header_t, model_count))
    return QXRT_REPORT(qxrtErrorInvalidModelHandle);
  *info = &record->runtime_infos[index];
  return qxrtSuccess;
}

enumqxrtError qxrtInternalGetModelCoreEstimatedTime(uint32_t* time_us, qxrt_model_handle_t model,
                                                    uint8_t core) {
  const uint8_t* m = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&m, &model));
  // A core index at or past the model's core count is refused with a report.
  if (core >= QXRT_READ(m, qxrt_model_info_t, core_number)) return QXRT_REPORT(qxrtErrorForDeveloper);
  uint32_t sum = 0;
  const uint8_t* segment = qxrtInternalGetModelSegmentTable(m);
  const uint32_t segments = QXRT_READ(m, qxrt_model_info_t, segment_count);
  for (uint32_t s = 0; s < segments; ++s, segment += sizeof(qxrt_segment_info_t)) {
    // Only segments of type 0 are counted; every other type is skipped.
    if (QXRT_READ(segment, qxrt_segment_info_t, type) != 0) continue;
    const uint32_t calls = QXRT_READ(segment, qxrt_segment_info_t, funccall_count);
    // A segment with no calls never asks for its call table.
    const uint8_t* call = calls == 0 ? nullptr : qxrtInternalGetSegmentFunccalls(segment);
    for (uint32_t c = 0; c < calls; ++c, call += sizeof(qxrt_funccall_info_t)) {
      // Calls on cores 0, 1, 1 taking 400, 300 and 200 µs give 500 for core 1 and 400 for core 0.
      if (QXRT_READ(call, qxrt_funccall_info_t, core_index) == core)
        sum += QXRT_READ(call, qxrt_funccall_info_t, estimated_time_us);  // wraps
    }
  }
  *time_us = sum;
  return qxrtSuccess;
}

// Resolves the model first, then its runtime record, whose per-core times supply the latency.
enumqxrtError qxrtGetModelEstimatedLatency(uint32_t* latency, qxrt_model_handle_t model) {
  if (latency == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* m = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&m, &model));
  const qxrt_model_runtime_info_t* info = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelRuntimeInfo(&info, model));
  const uint8_t cores = QXRT_READ(m, qxrt_model_info_t, core_number);
  uint32_t value = 0;
  // One core uses core 0's time; with 1200 and 900 on two cores the result is 1200; a model with 0
  // cores gives 0.
  if (cores == 1) {
    value = info->core0_estimated_time;
  } else if (cores >= 2) {  // more than two cores: timed on the first two
    value = info->core0_estimated_time > info->core1_estimated_time ? info->core0_estimated_time
                                                                    : info->core1_estimated_time;
  }
  *latency = value;
  return qxrtSuccess;
}

}  // extern "C"
