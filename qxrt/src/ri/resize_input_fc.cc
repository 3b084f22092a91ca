// The resize-input funccall of the march "R31", which has no hardware
// resizer: one funccall whose generated stream resizes, for every batch
// item, the region of interest of that item's image into the segment's
// output in the intermediate region.
//
// The register block names one image (luma and chroma planes and their
// stride), so every item must crop from the same image; several regions of
// one image are the intended use.
#include <string.h>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "hostops/stream_queue.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

constexpr uint32_t kStreamCapacity = 200;
constexpr int32_t kStreamAllocFlags = 1;
constexpr uint32_t kCostPerMicrosecond = 600;

// Register numbers of the generated stream.
constexpr uint32_t kOutputRegister = 1;
constexpr uint32_t kLumaRegister = 3;
constexpr uint32_t kChromaRegister = 4;
constexpr uint32_t kLumaStrideRegister = 5;
constexpr uint32_t kChromaStrideRegister = 6;

// The checks of one item's image; 44 after an ERROR line.
enumqxrtError CheckImage(const qxrt_ri_input_info_t& info) {
  if (info.img_stride < info.img_width || info.img_stride % 16 != 0 || info.img_height == 0 ||
      info.img_stride == 0) {
    QXRT_LOG_ERROR("resizer config is invalid. image h/w/s = %u,%u,%u\n", info.img_height,
                   info.img_width, info.img_stride);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  if (info.pad_mode > 1) {
    QXRT_LOG_ERROR("pad mode %u is not support\n", info.pad_mode);
    return QXRT_REPORT(qxrtErrorInvalidConfig);
  }
  return qxrtSuccess;
}

// The model input the segment resizes: the only one, or the one whose first
// bound info carries the segment's input feature.
enumqxrtError FindRoiInput(uint32_t* input, const qxrt_ri_record_t* ri, const qxrt::RiModel& model,
                           qxrt_feature_handle_t feature) {
  if (model.input_count == 1) {
    *input = 0;
    return qxrtSuccess;
  }
  for (uint32_t i = 0; i < model.input_count; ++i) {
    const qxrt_ri_input_info_t* info = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&info, ri, i, 0));
    if (info->feature_handle == feature) {
      *input = i;
      return qxrtSuccess;
    }
  }
  const char* name = "";
  qxrtGetFeatureName(&name, feature);
  QXRT_LOG_ERROR("can not determine roi input for segment %s\n", name);
  return QXRT_REPORT(qxrtErrorInvalidConfig);
}

using qxrt::hostops::InstStream;
using qxrt::hostops::QueueFrozenStream;

}  // namespace

extern "C" enumqxrtError qxrtInternalGentFunccallToResizeInput(qxrt_funccall_t* funccalls,
                                                               uint32_t* count, uint32_t ri_id,
                                                               uint32_t segment, uint32_t items,
                                                               uint32_t room) {
  if (funccalls == nullptr || count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // The stream and its register block are the third march's: a first- or
  // second-march funccall cannot carry them.
  const uint32_t march = qxrtInternalGetMarch();
  if (march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A) return QXRT_REPORT(qxrtErrorIllegalMARCH);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  if (segment >= ri->segment_count) return QXRT_REPORT(qxrtErrorInvalidSegmentIndex);
  const uint8_t* record = qxrt::RiSegment(ri, segment);
  if (QXRT_READ(record, qxrt_segment_info_t, input_count) != 1 ||
      QXRT_READ(record, qxrt_segment_info_t, output_count) != 1) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  const qxrt_feature_handle_t in_feature =
      qxrt::Load<uint64_t>(qxrtInternalGetSegmentInputFeatureHandles(record), 0);
  const qxrt_feature_handle_t out_feature =
      qxrt::Load<uint64_t>(qxrtInternalGetSegmentOutputFeatureHandles(record), 0);
  const uint8_t* output = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&output, out_feature));
  qxrt::RiModel model;
  QXRT_RETURN_IF_ERROR(qxrt::GetRiModel(&model, ri->model));

  // The output lives in the intermediate region at its region offset; each
  // item's share is the aligned size over the aligned N.
  if (QXRT_READ(output, qxrt_feature_info_t, region_type) != QXRT_REGION_INTERMEDIATE) {
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  const uint32_t aligned_n = qxrt::AlignedDim(output, 0);
  uint32_t aligned_bytes = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetFeatureAlignedByteSize(&aligned_bytes, output));
  if (aligned_n == 0) return QXRT_REPORT(qxrtErrorIllegalQXM);
  const uint64_t per_item = aligned_bytes / aligned_n;
  const uint64_t region_offset = QXRT_READ(output, qxrt_feature_info_t, region_offset);
  const uint64_t last_offset = region_offset + per_item * (items == 0 ? 0 : items - 1);
  if (last_offset > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalQXM);

  uint32_t input = 0;
  QXRT_RETURN_IF_ERROR(FindRoiInput(&input, ri, model, in_feature));
  const qxrt_ri_input_info_t* first = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&first, ri, input, 0));
  QXRT_RETURN_IF_ERROR(CheckImage(*first));
  for (uint32_t b = 1; b < items; ++b) {
    const qxrt_ri_input_info_t* info = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&info, ri, input, b));
    QXRT_RETURN_IF_ERROR(CheckImage(*info));
    if (info->y_ptr != first->y_ptr || info->uv_ptr != first->uv_ptr ||
        info->img_stride != first->img_stride) {
      QXRT_LOG_ERROR("resize input of batch %u does not use the image of batch 0\n", b);
      return QXRT_REPORT(qxrtErrorInvalidConfig);
    }
  }

  // Every item's rows land in its own share of the output.
  if (items > aligned_n || qxrt::ValidDim(output, 1) > qxrt::AlignedDim(output, 1) ||
      qxrt::ValidDim(output, 2) > qxrt::AlignedDim(output, 2)) {
    QXRT_LOG_ERROR("resize output holds %u items of %ux%u, asked for %u items of %ux%u\n",
                   aligned_n, qxrt::AlignedDim(output, 1), qxrt::AlignedDim(output, 2), items,
                   qxrt::ValidDim(output, 1), qxrt::ValidDim(output, 2));
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // The stores of one item end where the generator's do (ResizeOutputEnd).
  const uint32_t out_h = qxrt::ValidDim(output, 1);
  const uint32_t out_w = qxrt::ValidDim(output, 2);
  const uint32_t out_pitch = qxrt::AlignedDim(output, 2);
  const uint64_t unit = qxrt::isa::R31ConstantsForConfiguredMarch().column_unit;
  if (out_h >= 2 && unit != 0) {
    const uint64_t end =
        static_cast<uint64_t>(qxrt::isa::ResizeOutputEnd(unit, out_h, out_w, out_pitch));
    if (end > per_item) {
      QXRT_LOG_ERROR("resize output of %ux%u with pitch %u needs %llu bytes per item, has %llu\n",
                     out_h, out_w, out_pitch, static_cast<unsigned long long>(end),
                     static_cast<unsigned long long>(per_item));
      return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
    }
  }

  InstStream stream;
  const bool known_march = march == QXRT_MARCH_R31 || march == QXRT_MARCH_Q6;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreateInOpuCpuMem(
      &stream.array, known_march ? 8 : 0, kStreamCapacity, kStreamAllocFlags, QXRT_POOL_NEAR));
  uint64_t cost = 0;
  for (uint32_t b = 0; b < items; ++b) {
    const qxrt_ri_input_info_t* info = nullptr;
    QXRT_RETURN_IF_ERROR(qxrtInternalRiGetBoundInputInfo(&info, ri, input, b));
    uint64_t item_cost = 0;
    QXRT_RETURN_IF_ERROR(qxrt_internal_genImageRoiresizeInstR31(
        &stream.array, &item_cost, &info->roi, out_h, out_w, out_pitch, info->img_height,
        info->img_width, info->img_stride, 1, kLumaRegister, kChromaRegister, kLumaStrideRegister,
        kChromaStrideRegister, kOutputRegister, static_cast<uint32_t>(region_offset + per_item * b),
        info->pad_mode, info->uv_ptr != 0, 0, 128, 0, 0));
    cost += item_cost;
  }
  QXRT_RETURN_IF_ERROR(qxrt_internal_genRetInstR31(&stream.array));
  void* frozen = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayFreezeToOpu(&frozen, &stream.array));
  QXRT_RETURN_IF_ERROR(QueueFrozenStream(ri_id, frozen, stream.array, stream.array.count * 8u));
  if (room == 0) return QXRT_REPORT(qxrtErrorForDeveloper);

  qxrt_funccall_t* fc = funccalls;
  memset(static_cast<void*>(fc), 0, sizeof *fc);
  fc->kind = 2;
  fc->march = march;
  fc->fc_flag = 1;
  fc->inst_addr = reinterpret_cast<uint64_t>(frozen);
  fc->inst_num = stream.array.count;
  fc->estimated_time_us = static_cast<uint32_t>(cost / kCostPerMicrosecond);
  for (uint32_t r = 0; r < 12; ++r) fc->r31.reg_kind[r] = QXRT_R31_REG_KIND_UNUSED;
  fc->r31.reg[kOutputRegister] = ri->intermediate_region;
  fc->r31.reg_kind[kOutputRegister] = QXRT_R31_REG_KIND_ADDRESS;
  fc->r31.reg[kLumaRegister] = first->y_ptr;
  fc->r31.reg_kind[kLumaRegister] = QXRT_R31_REG_KIND_ADDRESS;
  fc->r31.reg[kChromaRegister] = first->uv_ptr;
  fc->r31.reg_kind[kChromaRegister] = QXRT_R31_REG_KIND_ADDRESS;
  fc->r31.reg[kLumaStrideRegister] = first->img_stride / 16;
  fc->r31.reg_kind[kLumaStrideRegister] = QXRT_R31_REG_KIND_VALUE;
  fc->r31.reg[kChromaStrideRegister] = first->img_stride / 16;
  fc->r31.reg_kind[kChromaStrideRegister] = QXRT_R31_REG_KIND_VALUE;
  if (qxrtInternalGetLogLevel() > 3) qxrtPrintFunccall(fc);
  *count = 1;
  return qxrtSuccess;
}
