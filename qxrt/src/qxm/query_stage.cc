// Input sources, pyramid strides, stages and the input regions they need,
// accelerator addresses of descriptor data, and the clock-scaled extra time.
#include <dlfcn.h>
#include <string.h>

#include "cnn_intf.h"
#include "qxm/load.h"
#include "qxm/partition.h"
#include "qxm/query.h"

namespace {

// Looks the symbol up among the global symbols already loaded in the process. dlerror is called
// first to clear any earlier error, so only a failure of this dlsym makes it return null, and
// callers then act as if the driver function were absent.
template <typename Fn>
Fn LookUp(const char* symbol) {
  dlerror();
  void* found = dlsym(RTLD_DEFAULT, symbol);
  if (dlerror() != nullptr) return nullptr;
  return reinterpret_cast<Fn>(found);
}

// Logged as a warning, with no report, when an input-only query is given a feature whose region
// type is not input.
constexpr const char kNotInput[] =
    "this api should only be called for input feature, given feature is not input";

}  // namespace

extern "C" {

// The handle is resolved to its feature info record first. A non-input feature gets a warning and
// an unreported error, and source is written only on success.
enumqxrtError qxrtGetInputFeatureSource(qxrt_input_source_t* source, qxrt_feature_handle_t feature) {
  if (source == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* f = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f, &feature));
  if (QXRT_READ(f, qxrt_feature_info_t, region_type) != QXRT_REGION_INPUT) {
    QXRT_LOG_WARN("%s", kNotInput);
    return qxrtErrorInvalidFeatureHandle;
  }
  *source = static_cast<qxrt_input_source_t>(QXRT_READ(f, qxrt_feature_info_t, input_source));
  return qxrtSuccess;
}

// The source is checked before the region type, so a feature that is neither from the pyramid nor
// an input fails with qxrtErrorIllegalInputSourceType. The stride is the feature's size80 field: a
// pyramid input holding 4096 there yields 4096.
enumqxrtError qxrtGetInputPyramidStride(uint32_t* stride, qxrt_feature_handle_t feature) {
  if (stride == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* f = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureInfoFromHandle(&f, &feature));
  if (QXRT_READ(f, qxrt_feature_info_t, input_source) != QXRT_INPUT_SOURCE_PYRAMID) {
    QXRT_LOG_ERROR("Only input from pyramid can have pyramid stride\n");
    return QXRT_REPORT(qxrtErrorIllegalInputSourceType);
  }
  if (QXRT_READ(f, qxrt_feature_info_t, region_type) != QXRT_REGION_INPUT) {
    QXRT_LOG_WARN("%s\n", kNotInput);
    return qxrtErrorInvalidFeatureHandle;
  }
  *stride = QXRT_READ(f, qxrt_feature_info_t, size80);
  return qxrtSuccess;
}

// Refuses an empty slot, a slot without a descriptor, a slot without runtime infos, and a model
// index not below the header's model_count. Each refusal is reported twice, leaving two report
// lines, and count keeps its old value.
enumqxrtError qxrtGetModelStageNumber(uint32_t* count, qxrt_model_handle_t model) {
  if (count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(model));
  enumqxrtError status = qxrtSuccess;
  if (record == nullptr || record->descriptor == nullptr) {
    status = qxrtErrorInvalidQXMHandle;
  } else if (record->runtime_infos == nullptr) {
    status = qxrtErrorForDeveloper;
  } else if (qxrt::HandleModel(model) >= QXRT_READ(record->descriptor, qxrt_qxm_header_t, model_count)) {
    status = qxrtErrorInvalidModelHandle;  // past the record array
  }
  if (status != qxrtSuccess) {
    QXRT_REPORT(status);
    return QXRT_REPORT(status);
  }
  *count = record->runtime_infos[qxrt::HandleModel(model)].stage_count;
  return qxrtSuccess;
}

// The count comes from qxrtInternalCountStagesWithoutTrailingHost on the model record and is
// written only when that call succeeds.
enumqxrtError qxrtInternalGetModelStageCount(uint32_t* count, qxrt_model_handle_t model) {
  const uint8_t* m = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&m, &model));
  uint32_t stages = 0;
  const enumqxrtError status = qxrtInternalCountStagesWithoutTrailingHost(&stages, m);
  if (status == qxrtSuccess) *count = stages;
  return status;
}

// A linear scan of the model's input handle table, 8 bytes per entry. It returns success if the
// feature is listed and otherwise qxrtErrorInvalidFeatureHandle, unreported.
enumqxrtError qxrtInternalIsModelInputFeature(const void* model, qxrt_feature_handle_t feature) {
  const auto* m = static_cast<const uint8_t*>(model);
  const uint8_t* inputs = qxrt::Target(m, QXRT_READ(m, qxrt_model_info_t, input_offset));
  const uint32_t count = QXRT_READ(m, qxrt_model_info_t, input_count);
  for (uint32_t i = 0; i < count; ++i)
    if (qxrt::Load<uint64_t>(inputs, 8ll * i) == feature) return qxrtSuccess;
  return qxrtErrorInvalidFeatureHandle;
}

// The region holds four starts, then four sizes, in n, h, w, c order. Checks run as listed: output
// pointer, model, stage below the stage count, feature among the model's inputs, its valid
// dimension, runtime info. roi is written only on success.
enumqxrtError qxrtGetModelStageRequiredInputRoi(qxrt_roi_t* roi, qxrt_model_handle_t model,
                                                uint32_t stage, qxrt_feature_handle_t feature) {
  if (roi == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  const uint8_t* m = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelInfoFromHandle(&m, &model));
  uint32_t stages = 0;
  QXRT_RETURN_IF_ERROR(qxrtGetModelStageNumber(&stages, model));
  if (stage >= stages) return QXRT_REPORT(qxrtErrorInvalidField);
  if (qxrtInternalIsModelInputFeature(m, feature) != qxrtSuccess)
    return QXRT_REPORT(qxrtErrorInvalidFeatureHandle);
  qxrt_dimension_t valid;
  QXRT_RETURN_IF_ERROR(qxrtGetFeatureValidDimension(&valid, feature));
  const qxrt_model_runtime_info_t* info = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelRuntimeInfo(&info, model));

  // The first segment of the stage.
  const uint32_t segments = QXRT_READ(m, qxrt_model_info_t, segment_count);
  // The scan stops at the first segment whose stage is not below the one asked for, so
  // segment_stage is read as ascending. With segment stages {0, 1, 2} and stage 2, first ends at
  // 2. A stage that opens no segment is a developer error.
  uint32_t first = 0;
  while (first < segments && info->segment_stage[first] < stage) ++first;
  if (first == segments) return qxrtErrorForDeveloper;
  if (info->segment_stage[first] > stage) return QXRT_REPORT(qxrtErrorForDeveloper);

  const uint8_t* segment = qxrtInternalGetModelSegmentTable(m) + sizeof(qxrt_segment_info_t) * first;
  const uint8_t* ext = qxrtInternalGetSegmentExtendInfo(segment);
  // The valid dimension bounds every stored region, and its four sizes form the whole-input region
  // used when no extension exists.
  const int32_t extent[4] = {static_cast<int32_t>(valid.n), static_cast<int32_t>(valid.h),
                             static_cast<int32_t>(valid.w), static_cast<int32_t>(valid.c)};
  // Without an extension record the stage needs the whole valid input, starting at zero in every
  // axis.
  if (ext == nullptr) {
    *roi = {0, 0, 0, 0, extent[0], extent[1], extent[2], extent[3]};
    return qxrtSuccess;
  }
  const uint8_t* rois = qxrtInternalGetSegmentRequiredInputRois(ext);
  const uint8_t* handles = qxrtInternalGetSegmentRequiredInputHandles(ext);
  const uint32_t entries = QXRT_READ(ext, qxrt_segment_extend_info_t, roi_count);
  // Only the first entry whose handle equals the feature is used.
  for (uint32_t i = 0; i < entries; ++i) {
    if (qxrt::Load<uint64_t>(handles, 8ll * i) != feature) continue;
    int32_t v[8];
    memcpy(v, rois + QXRT_ROI_SIZE * i, sizeof v);
    for (int d = 0; d < 4; ++d) {
      // A negative start in any axis is refused.
      if (v[d] < 0) return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    // Start plus size must stay within the valid extent. With extent c of 4, start 2 and size 3
    // reach 5 and are refused.
    for (int d = 0; d < 4; ++d) {
      // In 64 bits: the stored sum may leave the 32-bit range.
      if (int64_t{v[d]} + v[4 + d] > extent[d]) return QXRT_REPORT(qxrtErrorForDeveloper);
    }
    // Copies the 32 bytes straight into roi, so qxrt_roi_t must hold the eight int32 values in
    // this same order.
    memcpy(roi, v, sizeof v);
    return qxrtSuccess;
  }
  *roi = {0, 0, 0, 0, 0, 0, 0, 0};
  return qxrtSuccess;
}

// Adds the slot's inst_offset to address. An unknown slot gives 0.
uint64_t qxrtInternalGetModelInstAddr(const void* address, uint64_t handle) {
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(handle));
  if (record == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(address) + static_cast<uint64_t>(record->inst_offset);
}

// Adds the slot's param_offset to address. An unknown slot gives 0.
uint64_t qxrtInternalGetModelParamAddr(const void* address, uint64_t handle) {
  const qxrt_qxm_slot_t* record = qxrtInternalGetQxmSlot(qxrt::HandleSlot(handle));
  if (record == nullptr) return 0;
  return reinterpret_cast<uintptr_t>(address) + static_cast<uint64_t>(record->param_offset);
}

uint64_t qxrtInternalGetClockScaledExtraTime(uint32_t time_us, uint32_t core, uint64_t reference_clock) {
  if (reference_clock == 0) return 0;
  const auto version = LookUp<qx_opu_version_fn>(QX_OPU_VERSION_SYMBOL);
  uint32_t major = 0, minor = 0, patch = 0;
  if (version == nullptr || version(&major, &minor, &patch) != 0) return 0;
  if (major == 0 || (major == 1 && (minor <= 1 || (minor == 2 && patch <= 2)))) return 0;
  const auto get_clock = LookUp<qx_opu_get_clk_fn>(QX_OPU_GET_CLK_SYMBOL);
  if (get_clock == nullptr) return 0;
  const uint64_t clock = get_clock(static_cast<int>(core));
  if (reference_clock > clock) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(time_us) * clock / reference_clock;
  return static_cast<uint64_t>(scaled) - time_us;
}

}  // extern "C"
