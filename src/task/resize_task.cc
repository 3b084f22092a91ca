/*
 * Runs one crop-and-scale request on the accelerator as a task. Init copies the caller's tensors,
 * region and control record, and runs the checks that decide whether the input must be padded and
 * whether the resizer needs an own output buffer. RiStart then prepares the input memory (the
 * caller's block, or a padded own block) and the output memory (the caller's, or an own buffer
 * sized per chip). It claims a run-instance id, which it drops if the runtime already holds a
 * record for it, and compiles the resize through g_resize into the task's first slice. RiDestroy
 * converts the output unless an error code is set, then ends the run instance and returns the id.
 * Release frees only the blocks the padding flags say this task allocated. g_resize is shared by
 * every task, and only SetResizeFunctionsForTest swaps it.
 */
#include "task/resize_task.h"

#include <string.h>

#include "qxrt/qxrt.h"
#include "util/configuration.h"
#include "util/id_pool.h"
#include "util/memory_util.h"
#include "util/tensor_util.h"
#include "util/validate_util.h"
#include "vantolog/logging.h"

// The accelerator runtime's record of a run-instance id: 0 while the id is
// in use, 48 (silently) while it is free.
extern "C" enumqxrtError qxrtInternalGetRiRecord(qxrt_ri_record_t** record, uint32_t ri_id);

namespace vanto {
namespace dnn {

namespace {

// The resizer's layouts and the rounding of the own output buffer.
struct ChipLayouts {
  uint32_t input_layout;
  uint32_t output_layout;
  // Multiples that the valid height and width of the own output buffer are rounded up to in
  // SetOutputData.
  int round_h;
  int round_w;
};

// Every chip other than Q5, Q5A and Q6 takes the last row, R31 included: input NHWC_NATIVE, output
// NHCW_2H32W4C, rounding 2 by 32.
ChipLayouts LayoutsOf(uint32_t chip) {
  if (chip == QXRT_MARCH_Q5 || chip == QXRT_MARCH_Q5A) return {NHCW_8W4C, NHCW_8W4C, 1, 8};
  if (chip == QXRT_MARCH_Q6) return {NCHW_NATIVE, NHCW_4H4W8C_4PEW, 4, 16};
  return {NHWC_NATIVE, NHCW_2H32W4C, 2, 32};
}

// RiStart calls only through g_resize, so a test can swap both functions at once; kRuntimeResize
// is what a null argument restores.
constexpr ResizeFunctions kRuntimeResize = {&qxrtBilinearRoiResizeImage,
                                            &qxrtBilinearRoiResizeFeatureMap};
ResizeFunctions g_resize = kRuntimeResize;

// m must be positive. Examples: RoundUp(17, 32) = 48 / 32 * 32 = 32, RoundUp(5, 4) = 8, RoundUp(0,
// m) = 0.
int RoundUp(int v, int m) { return (v + m - 1) / m * m; }

// A record with neither address counts as empty, so Release skips records that Reset zeroed or
// that no setter filled.
bool HoldsBlock(const qxSysMem& mem) { return mem.virtAddr != nullptr || mem.physAddr != 0; }

// These three types go to the image resize function with a separate UV pointer; every other type
// goes to the feature-map function.
bool IsLumaImage(int type) {
  return type == QX_DNN_IMG_TYPE_Y || type == QX_DNN_IMG_TYPE_NV12 ||
         type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
}

// The padders record the row stride in entry 3 of the aligned shape; the
// width of an NHWC image is read from entry 2.
void StrideAsWidth(qxDNNTensor* tensor) {
  // This is a reference into the tensor, so the setters change the shape RiStart later reads from
  // input_. NCHW tensors keep their dimensions.
  qxDNNTensorShape& shape = tensor->properties.alignedShape;
  if (tensor->properties.tensorLayout == QX_DNN_LAYOUT_NHWC)
    shape.dimensions[2] = shape.dimensions[3];
}

}  // namespace

void SetResizeFunctionsForTest(const ResizeFunctions* functions) {
  g_resize = functions != nullptr ? *functions : kRuntimeResize;
}

// This clears only the records and frees no memory; freeing is done in Release.
void ResizeTask::Reset() {
  Task::Reset();
  ri_id_ = 0;
  ctrl_param_ = {};
  input_ = {};
  output_ = {};
  roi_ = {};
  has_roi_ = false;
  input_padding_ = false;
  output_padding_ = false;
  padded_shape_ = {};
  input_mem_ = {};
  output_mem_ = {};
  input_uv_phys_addr_ = 0;
  input_uv_addr_ = 0;
}

// The checks fill input_padding_, padded_shape_ and output_padding_, which RiStart and Release
// rely on later. The region check gets the caller's pointer, so null still means the whole image.
int ResizeTask::Init(qxDNNTensor* output, const qxDNNTensor* input, const qxDNNRoi* roi,
                     qxDNNResizeCtrlParam* ctrl) {
  output_ = *output;
  input_ = *input;
  has_roi_ = roi != nullptr;
  if (has_roi_) roi_ = *roi;
  ctrl_param_ = *ctrl;
  // Order matters: the region and output checks are made against the input as the input check left
  // it.
  int status = InputValidityCheck(&input_, &input_padding_, &padded_shape_);
  if (status != 0) return status;
  status = RoiValidityCheck(&input_, roi);
  if (status != 0) return status;
  status = OutputValidityCheck(&output_, &input_, &output_padding_);
  if (status != 0) return status;
  return ResizeCtrlParamValidityCheck(&ctrl_param_);
}

// Without padding, the caller's first block is used as is. With padding, the padder points
// input_mem_ at an own block, and the stride is moved into the width only after it succeeds.
int ResizeTask::SetInputTensorY(qxDNNTensor* tensor) {
  if (!input_padding_) {
    input_mem_ = tensor->sysMem[0];
    return 0;
  }
  const int status = TensorPaddingForY(tensor, &input_mem_);
  if (status == 0) StrideAsWidth(tensor);
  return status;
}

// Unpadded NV12 keeps UV right after the Y plane in the same block. For example, an aligned 32 x
// 64 gives a plane of 2048, so memSize is 2048 and UV sits at both addresses + 2048.
int ResizeTask::SetInputTensorNV12(qxDNNTensor* tensor) {
  if (!input_padding_) {
    int h = 0, w = 0;
    GetTensorHW(&tensor->properties.alignedShape, tensor->properties.tensorLayout, &h, &w);
    const uint64_t plane = static_cast<uint64_t>(h) * static_cast<uint64_t>(w);
    input_mem_ = tensor->sysMem[0];
    input_mem_.memSize = static_cast<uint32_t>(plane);
    input_uv_phys_addr_ = input_mem_.physAddr + plane;
    input_uv_addr_ = reinterpret_cast<uint64_t>(input_mem_.virtAddr) + plane;
    return 0;
  }
  const int status =
      TensorPaddingForNV12(tensor, &input_mem_, &input_uv_phys_addr_, &input_uv_addr_);
  if (status == 0) StrideAsWidth(tensor);
  return status;
}

// The separate NV12 form reads UV from the tensor's second block instead of past the Y plane.
int ResizeTask::SetInputTensorNV12Sep(qxDNNTensor* tensor) {
  if (!input_padding_) {
    int h = 0, w = 0;
    GetTensorHW(&tensor->properties.alignedShape, tensor->properties.tensorLayout, &h, &w);
    input_mem_ = tensor->sysMem[0];
    input_mem_.memSize = static_cast<uint32_t>(static_cast<uint64_t>(h) * static_cast<uint64_t>(w));
    input_uv_phys_addr_ = tensor->sysMem[1].physAddr;
    input_uv_addr_ = reinterpret_cast<uint64_t>(tensor->sysMem[1].virtAddr);
    return 0;
  }
  const int status =
      TensorPaddingForNV12Sep(tensor, &input_mem_, &input_uv_phys_addr_, &input_uv_addr_);
  if (status == 0) StrideAsWidth(tensor);
  return status;
}

int ResizeTask::SetInputTensorPacked(qxDNNTensor* tensor) {
  if (!input_padding_) {
    input_mem_ = tensor->sysMem[0];
    return 0;
  }
  // The shape the input check asked for is written in first, so the padder builds the block to
  // that shape; packed and planar both come out as NHWC_NATIVE.
  tensor->properties.alignedShape = padded_shape_;
  return TensorPaddingForPacked(tensor, &input_mem_, NHWC_NATIVE, true);
}

int ResizeTask::SetInputTensorPlanar(qxDNNTensor* tensor) {
  if (!input_padding_) {
    input_mem_ = tensor->sysMem[0];
    return 0;
  }
  tensor->properties.alignedShape = padded_shape_;
  return TensorPaddingForPlanar(tensor, &input_mem_, NHWC_NATIVE, true);
}

// It is called on input_, so the shape changes the setters make land in the task's copy, and
// RiStart's aligned width then reflects the padding.
int ResizeTask::SetInputData(qxDNNTensor* tensor) {
  const int type = tensor->properties.tensorType;
  const int layout = tensor->properties.tensorLayout;
  int status;
  switch (type) {
    case QX_DNN_IMG_TYPE_Y:
      status = SetInputTensorY(tensor);
      break;
    case QX_DNN_IMG_TYPE_NV12:
      status = SetInputTensorNV12(tensor);
      break;
    case QX_DNN_IMG_TYPE_NV12_SEPARATE:
      status = SetInputTensorNV12Sep(tensor);
      break;
    case QX_DNN_IMG_TYPE_YUV444:
    case QX_DNN_IMG_TYPE_RGB:
    case QX_DNN_IMG_TYPE_BGR:
      if (layout == QX_DNN_LAYOUT_NHWC) {
        status = SetInputTensorPacked(tensor);
      } else if (layout == QX_DNN_LAYOUT_NCHW) {
        status = SetInputTensorPlanar(tensor);
      } else {
        // No setter reads such an image: no input memory would be set.
        VANTO_LOG(LS_ERROR) << "input img layout not recognized: " << layout;
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
      break;
    default:
      VANTO_LOG(LS_ERROR) << "input img type not recognized: " << type;
      return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (status != 0) return status;
  VANTO_LOG(LS_INFO) << "set input data finished!";
  return 0;
}

// h and w come from the valid shape. Q6 with 5 x 17 rounds to 8 x 32, Q5 to 5 x 24, and R31 to 6 x
// 32; each is multiplied by the configured channel alignment.
int ResizeTask::SetOutputData(qxDNNTensor* tensor) {
  int h = 0, w = 0;
  GetTensorHW(&tensor->properties.validShape, tensor->properties.tensorLayout, &h, &w);
  if (!output_padding_) {
    output_mem_ = tensor->sysMem[0];
  } else {
    Configuration* config = Configuration::GetInstance();
    const uint32_t chip = config->GetChipType();
    const ChipLayouts chip_layouts = LayoutsOf(chip);
    const int aligned_h = RoundUp(h, chip_layouts.round_h);
    const int aligned_w = RoundUp(w, chip_layouts.round_w);
    if (chip == QXRT_MARCH_Q5 || chip == QXRT_MARCH_Q5A) {
      VANTO_LOG(LS_TRACE) << "alloc mem for y5/6";
    } else {
      VANTO_LOG(LS_TRACE) << "aligned_h: " << aligned_h << " aligned_w: " << aligned_w;
      VANTO_LOG(LS_TRACE) << (chip == QXRT_MARCH_Q6 ? "alloc mem for kemra1"
                                                    : "alloc mem for kemra2");
    }
    // The product is taken in 64 bits; zero or anything past 32 bits is refused before the
    // allocator's 32-bit size.
    const uint64_t size = static_cast<uint64_t>(aligned_h) * static_cast<uint64_t>(aligned_w) *
                          static_cast<uint64_t>(config->GetImageChannelAlignment());
    if (size == 0 || size > UINT32_MAX) return QX_SYS_STATUS_NO_MEMORY;
    const int status = qxSysAllocOPUMemWrapper(static_cast<uint32_t>(size), &output_mem_, true,
                                               kAllocAttempts, kAllocPauseMs);
    if (status != 0) return status;
  }
  VANTO_LOG(LS_INFO) << "set output data finished!";
  return 0;
}

int ResizeTask::RiStart() {
  // Cleared first, so a RiDestroy after an early failure touches no id from an earlier run.
  ri_id_ = 0;
  const uint32_t chip = Configuration::GetInstance()->GetChipType();
  const ChipLayouts layouts = LayoutsOf(chip);
  // The resize always fills exactly one slice: one is created when none exists, and extra ones are
  // dropped.
  std::vector<Funccalls>& slices = raw_funccalls();
  if (slices.empty()) slices.emplace_back();
  slices.resize(1);
  VANTO_LOG(LS_INFO) << " run task: " << task_id();

  // Both failures set the error code, so RiDestroy skips the output conversion.
  if (SetInputData(&input_) != 0) {
    VANTO_LOG(LS_ERROR) << "set input data failed!";
    set_error_code(QX_DNN_STATUS_TASK_FAILED);
    return QX_DNN_STATUS_TASK_FAILED;
  }
  if (SetOutputData(&output_) != 0) {
    VANTO_LOG(LS_ERROR) << "set output data failed!";
    set_error_code(QX_DNN_STATUS_TASK_FAILED);
    return QX_DNN_STATUS_TASK_FAILED;
  }
  int in_h = 0, in_w = 0, in_ah = 0, in_aw = 0, out_h = 0, out_w = 0;
  const int in_layout = input_.properties.tensorLayout;
  GetTensorHW(&input_.properties.validShape, in_layout, &in_h, &in_w);
  // The aligned width read here serves as both width and row stride for the image call.
  GetTensorHW(&input_.properties.alignedShape, in_layout, &in_ah, &in_aw);
  GetTensorHW(&output_.properties.validShape, output_.properties.tensorLayout, &out_h, &out_w);

  // Region edges are inclusive: roi {4, 2, 43, 29} gives start_h 2, start_w 4, size_h 28 and
  // size_w 40. Without a region, the whole valid image from the origin is used.
  qxrt_roi_t region = {};
  if (has_roi_) {
    region.start_h = roi_.top;
    region.start_w = roi_.left;
    region.size_h = roi_.bottom - roi_.top + 1;
    region.size_w = roi_.right - roi_.left + 1;
  } else {
    region.size_h = in_h;
    region.size_w = in_w;
  }

  const uint32_t id = RiIdPool::GetInstance().AllocId();
  // 0 means the pool has no free id; nothing was claimed, so nothing is given back.
  if (id == 0) {
    VANTO_LOG(LS_ERROR) << "alloc ri_id failed!";
    return QX_DNN_STATUS_TASK_FAILED;
  }
  // An id the pool handed out may still be claimed by a run instance made
  // outside the pool; it is not ours to destroy.
  qxrt_ri_record_t* record = nullptr;
  // Success means the runtime already holds a record for this id. The id goes back to the pool,
  // and ri_id_ stays 0, so RiDestroy leaves that run instance alone.
  if (qxrtInternalGetRiRecord(&record, id) == qxrtSuccess) {
    VANTO_LOG(LS_ERROR) << "resizer qxrt ri start failed : "
                        << qxrtGetErrorName(qxrtErrorRiIsInUse);
    RiIdPool::GetInstance().ReleaseId(id);
    set_error_code(QX_DNN_STATUS_TASK_FAILED);
    return QX_DNN_STATUS_TASK_FAILED;
  }
  // Stored only after the check, so RiDestroy destroys only ids this task verified as free.
  ri_id_ = static_cast<int32_t>(id);

  qxrt_funccall_t* funccalls = nullptr;
  uint32_t count = 0;
  enumqxrtError status;
  const int type = input_.properties.tensorType;
  if (IsLumaImage(type)) {
    const bool has_uv = type != QX_DNN_IMG_TYPE_Y;
    status = g_resize.image(
        &funccalls, &count, get_input_addr(), has_uv ? get_input_uv_addr() : nullptr,
        static_cast<uint32_t>(in_h), static_cast<uint32_t>(in_aw), static_cast<uint32_t>(in_aw),
        has_uv, QXRT_RESIZE_PAD_NEAREST, &region, 1, static_cast<uint32_t>(out_w),
        static_cast<uint32_t>(out_h), layouts.output_layout, get_output_addr(), id, chip, 0);
  } else {
    VANTO_LOG(LS_TRACE) << "input_layout: " << layouts.input_layout
                        << ", output_layout: " << layouts.output_layout;
    // The valid shape always carries 3 channels; the aligned shape carries 3 on R31 and the
    // configured channel alignment elsewhere.
    const qxrt_dimension_t valid = {1, static_cast<uint32_t>(in_h), static_cast<uint32_t>(in_w), 3};
    const uint32_t channels =
        chip == QXRT_MARCH_R31
            ? 3
            : static_cast<uint32_t>(Configuration::GetInstance()->GetImageChannelAlignment());
    const qxrt_dimension_t aligned = {1, static_cast<uint32_t>(in_h), static_cast<uint32_t>(in_aw),
                                      channels};
    status = g_resize.feature_map(&funccalls, &count, get_input_addr(), valid, aligned,
                                  layouts.input_layout, &region, 1, static_cast<uint32_t>(out_w),
                                  static_cast<uint32_t>(out_h), layouts.output_layout,
                                  get_output_addr(), id, chip, 0, false);
  }
  // ri_id_ is already set here, so RiDestroy still ends the run instance and gives the id back.
  if (status != qxrtSuccess) {
    VANTO_LOG(LS_ERROR) << "resizer qxrt ri start failed : " << qxrtGetErrorName(status);
    return QX_DNN_STATUS_TASK_FAILED;
  }
  Funccalls& slice = slices[0];
  slice.funccalls = funccalls;
  slice.count = count;
  slice.owned = false;
  VANTO_LOG(LS_TRACE) << "resize get function call finished!";
  return 0;
}

int ResizeTask::FormatResizeOutput() {
  // The cache is invalidated first, so the CPU reads what the device wrote rather than stale
  // lines.
  qxSysFlushMem(&output_mem_, QX_SYS_FLUSH_INVALIDATE);
  int valid_h = 0, valid_w = 0, aligned_h = 0, aligned_w = 0;
  const int layout = output_.properties.tensorLayout;
  GetTensorHW(&output_.properties.validShape, layout, &valid_h, &valid_w);
  GetTensorHW(&output_.properties.alignedShape, layout, &aligned_h, &aligned_w);
  // What the conversion reads must lie in the buffer the resizer wrote.
  const int type = output_.properties.tensorType;
  // Negative dimensions count as 0. A Y output aligned 12 x 32 reads 384 bytes, NV12 reads 384 * 3
  // / 2 = 576, and other types multiply by the channel alignment.
  uint64_t read = static_cast<uint64_t>(aligned_h > 0 ? aligned_h : 0) *
                  static_cast<uint64_t>(aligned_w > 0 ? aligned_w : 0);
  if (type == QX_DNN_IMG_TYPE_NV12 || type == QX_DNN_IMG_TYPE_NV12_SEPARATE) {
    read = read * 3 / 2;
  } else if (type != QX_DNN_IMG_TYPE_Y) {
    read *= static_cast<uint64_t>(Configuration::GetInstance()->GetImageChannelAlignment());
  }
  if (output_mem_.virtAddr == nullptr || read > output_mem_.memSize) {
    VANTO_LOG(LS_ERROR) << "resize output of " << read << " bytes exceeds its buffer of "
                        << output_mem_.memSize;
    return -1;
  }
  // The padding flag tells the conversion whether it is reading the own buffer in the resizer's
  // layout.
  return ReFormatImage(output_mem_.virtAddr, valid_h, valid_w, aligned_h, aligned_w, &output_,
                       output_padding_);
}

int ResizeTask::RiDestroy() {
  // The conversion runs only when no error code is set. The method always returns 0, and failures
  // show through the error code.
  if (error_code() == 0 && FormatResizeOutput() != 0) set_error_code(QX_DNN_STATUS_TASK_FAILED);
  // Only ids in 1..255 come from the pool; 0 means no id was taken or it was refused.
  if (ri_id_ >= 1 && ri_id_ <= 255) {
    qxrtRiDestroy(static_cast<uint32_t>(ri_id_));
    RiIdPool::GetInstance().ReleaseId(static_cast<uint32_t>(ri_id_));
  }
  ri_id_ = 0;
  return 0;
}

void ResizeTask::Release() {
  // Freed before the release is announced: the caller may hand the task to
  // the next request as soon as it sees it released.
  if (input_padding_ && HoldsBlock(input_mem_)) qxSysFreeMem(&input_mem_);
  if (output_padding_ && HoldsBlock(output_mem_)) qxSysFreeMem(&output_mem_);
  // Cleared so that a second Release frees nothing twice.
  input_mem_ = {};
  output_mem_ = {};
  Task::Release();
}

}  // namespace dnn
}  // namespace vanto
