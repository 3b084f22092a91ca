/*
 * Turns one scheduled task into one or more model runs on the accelerator. Each sub-task checks
 * the caller's input and output tensors against its model and keeps copies of them. On start it
 * pads any input that needs it into a block of its own, fills per-batch input descriptions and
 * starts a run on the model's executor under an id from RiIdPool. MultiModelTask gathers sub-tasks
 * of both kinds from reusable vectors and checks that they agree on core mode, input stages and
 * control parameters. It drives them together through start, continue, done checks and destroy,
 * one funccall slice per sub-task. Release frees the padded blocks, lowers the executor task
 * counts raised on adoption and resets everything for reuse.
 */
#include "task/multi_model_task.h"

#include <string.h>

#include <algorithm>

#include "engine/executor.h"
#include "model/model.h"
#include "qx_sys.h"
#include "util/configuration.h"
#include "util/id_pool.h"
#include "util/memory_util.h"
#include "util/tensor_util.h"
#include "util/validate_util.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {
namespace {

// Both values are written into every run configuration by StartRun.
constexpr uint32_t kConfigVersion = 20210301;
constexpr uint32_t kConfigWord1 = 3;

// These are the three-channel image types, which SetInputData routes to the packed or planar
// colour path.
bool IsColourImage(int type) {
  return type == QX_DNN_IMG_TYPE_YUV444 || type == QX_DNN_IMG_TYPE_RGB ||
         type == QX_DNN_IMG_TYPE_BGR;
}

// A padder's status as the start's: allocation failures keep theirs.
int PaddingStatus(int status) {
  if (status == 0 || status == QX_SYS_STATUS_NO_MEMORY) return status;
  return QX_DNN_STATUS_TASK_FAILED;
}

// Bytes per element of a model input's type, 0 for the types that have none
// (S4, U4, past U64), which GetElementSize would log as a caller's error.
int ModelElementSize(int type) {
  if (type == QX_DNN_TENSOR_TYPE_S4 || type == QX_DNN_TENSOR_TYPE_U4 ||
      type >= QX_DNN_TENSOR_TYPE_MAX) {
    return 0;
  }
  return GetElementSize(type);
}

}  // namespace

// Starts null, so StartRun skips the observer callback until one is installed.
std::atomic<RiStartObserver*> RiStartObserver::current_{nullptr};

// ---- ModelTask -------------------------------------------------------------------

ModelTask::~ModelTask() = default;

qxSysMem* ModelTask::GetSysMemFromModelTask(int index) {
  (void)index;
  // Plain infer tasks expose no output memory; ModelRoiInferTask overrides this.
  return nullptr;
}

// The rules are as follows: DDR accepts every type but the NV12 types; Y accepts every source but
// the resizer; the pyramid and the resizer otherwise accept only the NV12 types. For example, Y
// from the pyramid passes, and RGB from the pyramid fails.
int ModelTask::ValidateInputType(int tensor_type, qxrt_input_source_t source) {
  const bool gray = tensor_type == QX_DNN_IMG_TYPE_Y;
  const bool nv12 =
      tensor_type == QX_DNN_IMG_TYPE_NV12 || tensor_type == QX_DNN_IMG_TYPE_NV12_SEPARATE;
  if (source == QXRT_INPUT_SOURCE_DDR) {
    if (!nv12) return QX_DNN_STATUS_OK;
    VANTO_LOG(LS_ERROR) << "nv12 input should be compiled with pyramid or resizer, "
                        << "but this model is compiled with " << static_cast<int>(source);
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (gray) {
    if (source != QXRT_INPUT_SOURCE_RESIZER) return QX_DNN_STATUS_OK;
    VANTO_LOG(LS_ERROR) << "y input should not be compiled with resizer";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (nv12) return QX_DNN_STATUS_OK;
  VANTO_LOG(LS_ERROR) << "input is not Y/NV12, model should be compiled with ddr, "
                      << "but this model is compiled with " << static_cast<int>(source);
  return QX_DNN_STATUS_BAD_ARGUMENT;
}

// The three vectors run in parallel, one element per entry; resize keeps old flags, which Release
// has already set back to 0.
void ModelTask::SizeEntries(size_t entries) {
  input_mems_.resize(entries);
  uv_mems_.resize(entries);
  padded_blocks_.resize(entries, 0);
}

qxSysMem* ModelTask::FreshBlock(size_t entry) {
  // The entry's memory record is zeroed so that PaddingDone can tell whether the padder allocated
  // anything.
  input_mems_[entry] = qxSysMem{};
  return &input_mems_[entry];
}

int ModelTask::PaddingDone(size_t entry, int status) {
  // A padder may fail after its allocation and leave the block recorded:
  // Release frees it with the others.
  const qxSysMem& mem = input_mems_[entry];
  if (mem.virtAddr != nullptr || mem.physAddr != 0) padded_blocks_[entry] = 1;
  return PaddingStatus(status);
}

int ModelTask::CheckInputMemory(size_t entry, const qxDNNTensor& given, uint64_t required) {
  // Only the first plane is compared; for example, a requirement of 1024 bytes fails against a
  // memSize of 1000.
  if (given.sysMem[0].memSize >= required) return 0;
  VANTO_LOG(LS_ERROR) << "input index " << entry
                      << "'s sys mem size is not enough, required: " << required
                      << ", given: " << given.sysMem[0].memSize;
  return QX_DNN_STATUS_BAD_ARGUMENT;
}

int ModelTask::CheckInputType(size_t entry, int given_type, int model_type) {
  const int required = ModelElementSize(model_type);
  // A model type without an element size accepts any given type; otherwise the byte widths must
  // match. For example, a 2-byte model type against a 1-byte given type fails.
  if (required == 0) return 0;
  const int given = GetElementSize(given_type);
  if (given == required) return 0;
  VANTO_LOG(LS_ERROR) << "input[" << entry
                      << "] element size of tensorType does not match model, required: " << required
                      << " (type " << model_type << "), given: " << given << " (type " << given_type
                      << ")";
  return QX_DNN_STATUS_BAD_ARGUMENT;
}

int ModelTask::CheckInputAgainstModel(size_t entry, const qxDNNTensor& given, const InputFeature& f,
                                      bool padding) {
  if (CheckInputType(entry, given.properties.tensorType, f.properties.tensorType) != 0) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // Images from the pyramid or the resizer are read at the caller's own
  // stride and pixel format, which InputValidityCheck has compared with the
  // memory; so is a tensor that the start pads into a block of its own.
  if (f.input_source != QXRT_INPUT_SOURCE_DDR || padding) return 0;
  // An unpadded DDR input is read in place, so it must hold the model's whole aligned size.
  return CheckInputMemory(entry, given, f.aligned_byte_size);
}

int ModelTask::SetInputData(size_t entry) {
  const qxDNNTensor& copy = inputs_[entry];
  const int type = copy.properties.tensorType;
  // The NV12 and Y types are handled first; colour images are then split by layout, and every
  // other type is treated as a feature tensor.
  switch (type) {
    case QX_DNN_IMG_TYPE_Y:
      return SetInputTensorY(entry);
    case QX_DNN_IMG_TYPE_NV12:
      return SetInputTensorNV12(entry);
    case QX_DNN_IMG_TYPE_NV12_SEPARATE:
      return SetInputTensorNV12Sep(entry);
    default:
      break;
  }
  if (!IsColourImage(type)) return SetInputTensorFeature(entry);
  const int layout = copy.properties.tensorLayout;
  if (layout == QX_DNN_LAYOUT_NHWC) return SetInputTensorPacked(entry);
  if (layout == QX_DNN_LAYOUT_NCHW) return SetInputTensorPlanar(entry);
  VANTO_LOG(LS_ERROR) << "input tensor layout error, given layout: " << layout;
  return QX_DNN_STATUS_BAD_ARGUMENT;
}

int ModelTask::SetInputTensorY(size_t entry) {
  // When unpadded, the caller's memory record is used as is, with no allocation and no copying of
  // data.
  if (padding_flags_[entry] == 0) {
    input_mems_[entry] = inputs_[entry].sysMem[0];
    return 0;
  }
  // The modulo maps a region-major entry u = r*n+i back to input i; for example, with n=2, entry 5
  // uses feature 1.
  const InputFeature& feature = *model_->input_features()[entry % model_->input_features().size()];
  // Image sources and DDR use different padders; only the DDR one takes the feature handle.
  if (feature.input_source != QXRT_INPUT_SOURCE_DDR) {
    return PaddingDone(entry, TensorPaddingForY(&inputs_[entry], FreshBlock(entry)));
  }
  return PaddingDone(
      entry, TensorPaddingForYFromDDR(&inputs_[entry], FreshBlock(entry), feature.feature_handle));
}

int ModelTask::SetInputTensorNV12(size_t entry) {
  if (padding_flags_[entry] == 0) {
    input_mems_[entry] = inputs_[entry].sysMem[0];
    return 0;
  }
  return PaddingDone(entry, TensorPaddingForNV12(&inputs_[entry], FreshBlock(entry)));
}

int ModelTask::SetInputTensorNV12Sep(size_t entry) {
  if (padding_flags_[entry] == 0) {
    input_mems_[entry] = inputs_[entry].sysMem[0];
    // The separate UV plane comes from the caller's second memory record; a padded copy is one
    // block, so uv_mems_ stays empty and RiStart then reads UV from the block.
    uv_mems_[entry] = inputs_[entry].sysMem[1];
    return 0;
  }
  return PaddingDone(entry, TensorPaddingForNV12Sep(&inputs_[entry], FreshBlock(entry)));
}

int ModelTask::SetInputTensorPacked(size_t entry) { return SetInputTensorColour(entry, false); }

int ModelTask::SetInputTensorPlanar(size_t entry) { return SetInputTensorColour(entry, true); }

int ModelTask::SetInputTensorColour(size_t entry, bool planar) {
  const InputFeature& feature = *model_->input_features()[entry % model_->input_features().size()];
  // The R31 chip reads three-channel inputs only in its own arrangement; an
  // input of the CPU side (no feature handle) is read by the CPU operators
  // as the caller gave it.
  if (Configuration::GetInstance()->GetChipType() == QXRT_MARCH_R31 &&
      feature.feature_handle != 0) {
    // This forces padding even when InputValidityCheck found the input aligned.
    padding_flags_[entry] = 1;
  }
  if (padding_flags_[entry] == 0) {
    input_mems_[entry] = inputs_[entry].sysMem[0];
    return 0;
  }
  // This value is only a placeholder; it is overwritten by the query before use.
  qxrt_layout_type_t layout = NHWC_NATIVE;
  const int status = qxrtGetFeatureLayoutType(&layout, feature.feature_handle);
  if (status != 0) {
    VANTO_LOG(LS_ERROR) << "qxrtGetFeatureLayoutType failed with code: " << status;
    return status;
  }
  qxDNNTensor* copy = &inputs_[entry];
  qxSysMem* block = FreshBlock(entry);
  return PaddingDone(entry, planar ? TensorPaddingForPlanar(copy, block, layout, false)
                                   : TensorPaddingForPacked(copy, block, layout, false));
}

int ModelTask::SetInputTensorFeature(size_t entry) {
  // A feature tensor is never padded here, so a set flag means the caller's tensor was not aligned
  // and the input is refused.
  if (padding_flags_[entry] != 0) {
    VANTO_LOG(LS_ERROR) << "feature input should have been padded already outside";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  input_mems_[entry] = inputs_[entry].sysMem[0];
  return 0;
}

int ModelTask::StartRun(Funccalls* slice, const char* start_failed) {
  const auto& outputs = model_->output_features();
  // There is one output space per model output, taken from the tensor copies made in
  // ValidateOutput, which sized outputs_ to the same count.
  output_spaces_.assign(outputs.size(), qxrt_output_tensor_space_t{});
  for (size_t k = 0; k < outputs.size(); ++k) {
    output_spaces_[k].address = reinterpret_cast<uint64_t>(outputs_[k].sysMem[0].virtAddr);
    output_spaces_[k].size = outputs_[k].sysMem[0].memSize;
    output_spaces_[k].feature_handle = outputs[k]->feature_handle;
  }
  qxrt_ri_config_t config;
  // Zeroing leaves every field not set below at 0.
  memset(&config, 0, sizeof config);
  config.version = kConfigVersion;
  config.reserved_word = kConfigWord1;
  // With no outputs a null pointer is passed, not the address of an empty array.
  config.output_spaces = output_spaces_.empty() ? nullptr : output_spaces_.data();

  // The pointer array is rebuilt on each start; an input with no batch elements gets a null
  // pointer.
  info_ptrs_.resize(input_infos_.size());
  for (size_t i = 0; i < input_infos_.size(); ++i) {
    info_ptrs_[i] = input_infos_[i].empty() ? nullptr : input_infos_[i].data();
  }

  // The observer sees exactly the arrays and configuration that the run will receive, before an id
  // is taken.
  if (RiStartObserver* observer = RiStartObserver::Get()) {
    observer->OnRiStart(*this, info_ptrs_.data(), batch_counts_.data(), info_ptrs_.size(), config);
  }
  ri_id_ = RiIdPool::GetInstance().AllocId();
  // An id of 0 means the pool had none left, and RiDestroy treats 0 as "no run".
  if (ri_id_ == 0) {
    VANTO_LOG(LS_ERROR) << "alloc ri_id failed!";
    return QX_DNN_STATUS_TASK_FAILED;
  }
  // The executor writes the run's first funccalls and their count into the slice.
  const int status =
      model_->executor()->RunModelRiStart(&slice->funccalls, &slice->count, info_ptrs_.data(),
                                          batch_counts_.data(), &config, ri_id_, 0);
  if (status != 0) {
    VANTO_LOG(LS_ERROR) << start_failed;
    return QX_DNN_STATUS_TASK_FAILED;
  }
  return 0;
}

int ModelTask::AcceptTensors(qxDNNTensor** output, const qxDNNTensor* input, Model* model) {
  // Output is checked before input, and each validator copies the caller's tensors into the task.
  if (*output == nullptr) return QX_DNN_STATUS_BAD_ARGUMENT;
  if (ValidateOutput(*output, model) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid output";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (ValidateInput(input, model) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid input";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // The model is recorded only after both checks pass.
  model_ = model;
  return 0;
}

int ModelTask::RiContinue(Funccalls* slice) {
  // The same slice receives the next funccalls; a count of 0 means nothing is ready now, and
  // MultiModelTask::RiContinue drops such slices.
  if (model_->executor()->RiContinue(&slice->funccalls, &slice->count, ri_id_, 0) != 0) {
    VANTO_LOG(LS_ERROR) << "RiContinue failed";
    return QX_DNN_STATUS_TASK_FAILED;
  }
  return 0;
}

bool ModelTask::RiIsDone() {
  bool done = false;
  // If the query fails, done stays false, so the run counts as not done.
  model_->executor()->RiIsDone(&done, ri_id_);
  return done;
}

int ModelTask::RiDestroy() {
  if (ri_id_ == 0) return 0;
  // The id is cleared first, so a repeated call returns 0; the id goes back to the pool only once
  // the executor has destroyed the run.
  const uint32_t id = ri_id_;
  ri_id_ = 0;
  if (model_->executor()->RiDestroy(id) != 0) {
    VANTO_LOG(LS_ERROR) << "RiDestroy failed";
    return QX_DNN_STATUS_TASK_FAILED;
  }
  RiIdPool::GetInstance().ReleaseId(id);
  return 0;
}

int ModelTask::Release() {
  // Only blocks the task allocated are freed; unpadded entries hold the caller's memory and are
  // just left behind.
  for (size_t u = 0; u < padded_blocks_.size(); ++u) {
    if (padded_blocks_[u] == 0) continue;
    qxSysFreeMem(&input_mems_[u]);
    input_mems_[u] = qxSysMem{};
    padded_blocks_[u] = 0;
  }
  // This balances the +1 that MultiModelTask::Adopt made for this sub-task.
  model_->executor()->UpdateTaskCount(-1);
  return 0;
}

// ---- ModelInferTask ------------------------------------------------------------

ModelInferTask::~ModelInferTask() = default;

int ModelInferTask::Init(qxDNNTensor** output, const qxDNNTensor* input, Model* model,
                         ::qxDNNInferCtrlParam* ctrl) {
  (void)ctrl;
  // The id is reset so that RiDestroy does nothing until a run is started.
  ri_id_ = 0;
  return AcceptTensors(output, input, model);
}

int ModelInferTask::ValidateOutput(const qxDNNTensor* outputs, Model* model) {
  const auto& features = model->output_features();
  // The caller's array must hold at least one tensor per model output.
  outputs_.resize(features.size());
  for (size_t k = 0; k < features.size(); ++k) {
    const OutputFeature& f = *features[k];
    const qxDNNTensor& given = outputs[k];
    // The layout must match exactly, and the memory must hold one run's aligned output.
    if (given.properties.tensorLayout != f.properties.tensorLayout) {
      VANTO_LOG(LS_ERROR) << "output[" << k << "] tensorLayout dose not match model, required: "
                          << f.properties.tensorLayout
                          << ", given: " << given.properties.tensorLayout;
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    if (given.sysMem[0].memSize < f.aligned_byte_size) {
      VANTO_LOG(LS_ERROR) << "output index " << k
                          << "'s sys mem size is not enough, required: " << f.aligned_byte_size
                          << ", given: " << given.sysMem[0].memSize;
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    outputs_[k] = given;
  }
  return 0;
}

int ModelInferTask::ValidateInput(const qxDNNTensor* inputs, Model* model) {
  const auto& features = model->input_features();
  inputs_.resize(features.size());
  padding_flags_.resize(features.size());
  for (size_t i = 0; i < features.size(); ++i) {
    const InputFeature& f = *features[i];
    const qxDNNTensor& given = inputs[i];
    // Resizer inputs need regions, so only ModelRoiInferTask accepts them.
    if (f.input_source == QXRT_INPUT_SOURCE_RESIZER) {
      VANTO_LOG(LS_ERROR) << "qxDNNInfer not support resizer model, please use qxDNNRoiInfer";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    // The CPU operators read a CPU-side input whole, whatever its type says.
    if (!f.from_opu && CheckInputMemory(i, given, f.aligned_byte_size) != 0) {
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    if (ValidateInputType(given.properties.tensorType, f.input_source) != 0) {
      VANTO_LOG(LS_ERROR) << "input tensor type not match input source";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    bool padding = false;
    // InputValidityCheck reports through padding whether the tensor must be copied into an aligned
    // block.
    const int status = InputValidityCheck(&given, f.properties, &padding, f.input_source);
    if (status != 0) return status;
    if (CheckInputAgainstModel(i, given, f, padding) != 0) return QX_DNN_STATUS_BAD_ARGUMENT;
    inputs_[i] = given;
    if (padding) {
      // A padded input is copied once at start, which cannot serve later input stages, so it is
      // refused.
      if (model->input_stage_number() > 1) {
        VANTO_LOG(LS_ERROR) << "input tensor must be aligned when input has multi stages.";
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
      padding_flags_[i] = 1;
      // The copy takes the model's aligned shape, so RiStart computes strides and offsets for the
      // padded block.
      inputs_[i].properties.alignedShape = f.properties.alignedShape;
    } else {
      padding_flags_[i] = 0;
    }
  }
  return 0;
}

int ModelInferTask::RiStart(Funccalls* slice) {
  const auto& features = model_->input_features();
  const size_t n = features.size();
  SizeEntries(n);
  input_infos_.resize(n);
  // Each input gets one description per batch element, plus a count of those elements.
  batch_counts_.assign(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const int status = SetInputData(i);
    if (status != 0) return status;
    const InputFeature& f = *features[i];
    const qxDNNTensor& copy = inputs_[i];
    const int32_t batch = copy.properties.alignedShape.dimensions[0];
    // The batch comes from dimension 0 of the aligned shape; a value of 0 or below gives no
    // descriptions and a null pointer.
    const uint32_t count = batch > 0 ? static_cast<uint32_t>(batch) : 0;
    batch_counts_[i] = count;
    int h = 0;
    int w = 0;
    int c = 0;
    GetTensorHW(&copy.properties.alignedShape, copy.properties.tensorLayout, &h, &w);
    GetTensorC(&copy.properties.alignedShape, copy.properties.tensorLayout, &c);
    // The product is taken in 64 bits; for example, h=4 and w=6 give hw=24.
    const uint64_t hw = uint64_t{static_cast<uint32_t>(h)} * static_cast<uint32_t>(w);
    std::vector<qxrt_ri_input_info_t>& infos = input_infos_[i];
    infos.resize(count);
    const uint64_t base = get_sysmem_vaddr(&input_mems_[i]);
    const int type = copy.properties.tensorType;
    uint64_t element_bytes = 1;
    // Only DDR inputs count element bytes; image offsets are counted with one byte per pixel.
    if (f.input_source == QXRT_INPUT_SOURCE_DDR) {
      const int size = GetElementSize(type);
      if (size < 1) return QX_DNN_STATUS_BAD_ARGUMENT;
      element_bytes = static_cast<uint64_t>(size);
    }
    for (uint32_t j = 0; j < count; ++j) {
      qxrt_ri_input_info_t& info = infos[j];
      memset(&info, 0, sizeof info);
      info.input_source = f.input_source;
      info.feature_handle = f.feature_handle;
      info.img_stride = static_cast<uint32_t>(w);
      if (f.input_source == QXRT_INPUT_SOURCE_PYRAMID) {
        if (type == QX_DNN_IMG_TYPE_Y) {
          // A Y batch takes hw bytes, so with hw=24 batch 2 starts at base+48.
          info.y_ptr = base + j * hw;
        } else if (type == QX_DNN_IMG_TYPE_NV12_SEPARATE && padding_flags_[i] == 0) {
          // Unpadded separate planes advance independently: Y by hw and UV by hw/2, so with hw=24
          // batch 2 has its UV at +24.
          info.y_ptr = base + j * hw;
          info.uv_ptr = get_sysmem_vaddr(&uv_mems_[i]) + j * hw / 2;
        } else {
          // Interleaved NV12 takes 1.5*hw per batch; with hw=24 batch 2 starts at base+72 and its
          // UV begins 24 bytes later.
          info.y_ptr = base + j * (3 * hw / 2);
          info.uv_ptr = info.y_ptr + hw;
        }
      } else if (f.input_source == QXRT_INPUT_SOURCE_DDR) {
        // For example, 4x6 with 3 channels of 4-byte elements gives 288 bytes per batch.
        const uint64_t batch_bytes = hw * static_cast<uint32_t>(c) * element_bytes;
        info.feature_ptr = reinterpret_cast<uint64_t>(input_mems_[i].virtAddr) + j * batch_bytes;
      } else {
        VANTO_LOG(LS_ERROR) << "input source is wrong";
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
    }
  }
  return StartRun(slice, "ri Start failed");
}

uint32_t ModelInferTask::GetEstimateLatency() {
  return static_cast<uint32_t>(model_->GetEstimateLatency());
}

// ---- ModelRoiInferTask ---------------------------------------------------------

ModelRoiInferTask::~ModelRoiInferTask() = default;

int ModelRoiInferTask::Init(qxDNNTensor** output, const qxDNNTensor* input, qxDNNRoi* rois,
                            int roi_count, Model* model, ::qxDNNInferCtrlParam* ctrl) {
  (void)ctrl;
  ri_id_ = 0;
  // Regions are validated first, because ValidateInput sizes its entries by roi_count_.
  if (ValidateRois(rois, roi_count, model) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid rois";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  return AcceptTensors(output, input, model);
}

int ModelRoiInferTask::ValidateRois(const qxDNNRoi* rois, int roi_count, Model* model) {
  // A negative count is refused; 0 passes and leaves no entries.
  if (roi_count < 0) return QX_DNN_STATUS_BAD_ARGUMENT;
  roi_count_ = static_cast<uint32_t>(roi_count);
  rois_.resize(roi_count_);
  const InputFeature* resized = nullptr;
  // The first resizer input supplies the bounds for every region.
  for (const auto& f : model->input_features()) {
    if (f->input_source == QXRT_INPUT_SOURCE_RESIZER) {
      resized = f.get();
      break;
    }
  }
  if (resized == nullptr) {
    VANTO_LOG(LS_ERROR) << "Not a resizer model, please check model!";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  int h = 0;
  int w = 0;
  GetTensorHW(&resized->properties.validShape, resized->properties.tensorLayout, &h, &w);
  for (uint32_t j = 0; j < roi_count_; ++j) {
    const qxDNNRoi& roi = rois[j];
    // Each region is checked against the resizer input's valid height and width.
    if (!ValidRoiForRoiInfer(roi, h, w)) {
      VANTO_LOG(LS_ERROR) << "Invalid roi box "
                          << "[left: " << roi.left << ", top: " << roi.top
                          << ", right: " << roi.right << ", bottom: " << roi.bottom << "]";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    rois_[j] = roi;
  }
  return 0;
}

int ModelRoiInferTask::ValidateInput(const qxDNNTensor* inputs, Model* model) {
  const auto& features = model->input_features();
  const size_t n = features.size();
  // Entries are region-major, u = r*n+i; for example, 3 regions with 2 inputs give 6 entries, and
  // region 1 input 0 is entry 2.
  const size_t entries = size_t{roi_count_} * n;
  inputs_.resize(entries);
  padding_flags_.resize(entries);
  bool resizer_met = false;
  for (uint32_t r = 0; r < roi_count_; ++r) {
    for (size_t i = 0; i < n; ++i) {
      const size_t u = r * n + i;
      const InputFeature& f = *features[i];
      const qxrt_input_source_t source = f.input_source;
      // The model's structure is the same for every region, so it is checked only in the first
      // pass.
      if (r == 0) {
        if (source == QXRT_INPUT_SOURCE_RESIZER) {
          if (resizer_met) {
            VANTO_LOG(LS_ERROR) << "Invalid model! Resizer model only support one input source "
                                   "from resizer now, please check model!";
            return QX_DNN_STATUS_BAD_MODEL;
          }
          resizer_met = true;
          // Batching is done by regions, so the resizer input itself must take one image.
          if (f.properties.validShape.dimensions[0] != 1) {
            VANTO_LOG(LS_ERROR) << "The batch of resizer model is not 1, dnn not support! Please "
                                   "use model with batch 1 and use multiple ROIs instead";
            return QX_DNN_STATUS_BAD_MODEL;
          }
        } else if (source != QXRT_INPUT_SOURCE_DDR) {
          VANTO_LOG(LS_ERROR) << "Resizer model only support input source from resizer or ddr";
          return QX_DNN_STATUS_BAD_MODEL;
        }
      }
      if (!f.from_opu && CheckInputMemory(u, inputs[u], f.aligned_byte_size) != 0) {
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
      if (ValidateInputType(inputs[u].properties.tensorType, source) != 0) {
        VANTO_LOG(LS_ERROR) << "input tensor type not match input source";
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
      inputs_[u] = inputs[u];
      bool padding = false;
      const int status = InputValidityCheck(&inputs_[u], f.properties, &padding, source);
      if (status != 0) return status;
      if (CheckInputAgainstModel(u, inputs[u], f, padding) != 0) return QX_DNN_STATUS_BAD_ARGUMENT;
      if (padding) {
        // A padded resizer input keeps the caller's aligned shape; other inputs take the model's.
        if (source != QXRT_INPUT_SOURCE_RESIZER) {
          inputs_[u].properties.alignedShape = f.properties.alignedShape;
        }
        if (model->input_stage_number() > 1) {
          VANTO_LOG(LS_ERROR) << "input tensor must be aligned when input has multi stages.";
          return QX_DNN_STATUS_BAD_ARGUMENT;
        }
        padding_flags_[u] = 1;
      } else {
        padding_flags_[u] = 0;
      }
    }
  }
  return 0;
}

int ModelRoiInferTask::ValidateOutput(const qxDNNTensor* outputs, Model* model) {
  const auto& features = model->output_features();
  outputs_.resize(features.size());
  for (size_t k = 0; k < features.size(); ++k) {
    const OutputFeature& f = *features[k];
    const qxDNNTensor& given = outputs[k];
    if (given.properties.tensorLayout != f.properties.tensorLayout) {
      VANTO_LOG(LS_ERROR) << "output[" << k
                          << "] qxDNNTensorProperties tensorLayout dose not match, require: "
                          << f.properties.tensorLayout << ", "
                          << "given: " << given.properties.tensorLayout;
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    // The output holds every region's result; for example, 3 regions of 1000 bytes need 3000.
    const uint64_t required = uint64_t{roi_count_} * f.aligned_byte_size;
    if (given.sysMem[0].memSize < required) {
      VANTO_LOG(LS_ERROR) << "output[" << k
                          << "]'s sys mem size is not enough, required: " << required << ", "
                          << "given: " << given.sysMem[0].memSize;
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    outputs_[k] = given;
  }
  return 0;
}

int ModelRoiInferTask::RiStart(Funccalls* slice) {
  const auto& features = model_->input_features();
  const size_t n = features.size();
  SizeEntries(size_t{roi_count_} * n);
  input_infos_.resize(n);
  // The descriptions are indexed [input][region], and every input's batch count is the region
  // count.
  for (auto& infos : input_infos_) infos.resize(roi_count_);
  batch_counts_.assign(n, roi_count_);
  for (uint32_t r = 0; r < roi_count_; ++r) {
    const qxDNNRoi& roi = rois_[r];
    for (size_t i = 0; i < n; ++i) {
      const size_t u = r * n + i;
      const int status = SetInputData(u);
      if (status != 0) return status;
      const InputFeature& f = *features[i];
      qxrt_ri_input_info_t& info = input_infos_[i][r];
      memset(&info, 0, sizeof info);
      info.input_source = f.input_source;
      info.feature_handle = f.feature_handle;
      const qxDNNTensor& copy = inputs_[u];
      if (f.input_source == QXRT_INPUT_SOURCE_RESIZER) {
        int hv = 0;
        int wv = 0;
        int ha = 0;
        int wa = 0;
        GetTensorHW(&copy.properties.validShape, copy.properties.tensorLayout, &hv, &wv);
        GetTensorHW(&copy.properties.alignedShape, copy.properties.tensorLayout, &ha, &wa);
        const int type = copy.properties.tensorType;
        // Separate planes are read separately only when unpadded, because a padded copy is a
        // single block.
        const bool separate = type == QX_DNN_IMG_TYPE_NV12_SEPARATE && padding_flags_[u] == 0;
        if (type != QX_DNN_IMG_TYPE_NV12 && type != QX_DNN_IMG_TYPE_NV12_SEPARATE) {
          VANTO_LOG(LS_ERROR) << "Invalid data type for roi infer, input from resizer only "
                                 "support nv12 and nv12_separate!";
          return QX_DNN_STATUS_BAD_ARGUMENT;
        }
        info.y_ptr = get_sysmem_vaddr(&input_mems_[u]);
        // In a single block the UV plane follows the aligned Y plane; for example, ha=8 and wa=16
        // put it at y+128.
        info.uv_ptr =
            separate ? get_sysmem_vaddr(&uv_mems_[u])
                     : info.y_ptr + uint64_t{static_cast<uint32_t>(ha)} * static_cast<uint32_t>(wa);
        info.img_height = static_cast<uint32_t>(hv);
        info.img_width = static_cast<uint32_t>(wv);
        info.img_stride = static_cast<uint32_t>(wa);
        info.roi.start_h = roi.top;
        info.roi.start_w = roi.left;
        // Region bounds are inclusive: left 10 and right 19 give a width of 10.
        info.roi.size_h = roi.bottom - roi.top + 1;
        info.roi.size_w = roi.right - roi.left + 1;
      } else if (f.input_source == QXRT_INPUT_SOURCE_DDR) {
        // Each region's DDR entry has its own memory, so no offset is added.
        info.feature_ptr = reinterpret_cast<uint64_t>(input_mems_[u].virtAddr);
      } else {
        VANTO_LOG(LS_ERROR) << "input source is wrong";
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
    }
  }
  return StartRun(slice, "ri start failed!");
}

uint32_t ModelRoiInferTask::GetEstimateLatency() {
  // The estimate scales with the number of regions.
  return roi_count_ * static_cast<uint32_t>(model_->GetEstimateLatency());
}

qxSysMem* ModelRoiInferTask::GetSysMemFromModelTask(int index) {
  // The result points into the caller's output record for that index; an out-of-range index gives
  // null.
  if (index < 0 || static_cast<size_t>(index) >= outputs_.size()) return nullptr;
  return &outputs_[static_cast<size_t>(index)].sysMem[0];
}

// ---- MultiModelTask ------------------------------------------------------------

namespace {

// The sub-task at `index` (below kMaxSubTasks), built when first needed.
template <class T>
T* SubTaskAt(std::vector<std::unique_ptr<T>>& tasks, size_t index) {
  while (tasks.size() <= index) tasks.push_back(std::make_unique<T>());
  return tasks[index].get();
}

}  // namespace

MultiModelTask::MultiModelTask() { MarkHandleClass(kHandleClass); }

MultiModelTask::~MultiModelTask() = default;

void MultiModelTask::Adopt(ModelTask* task) {
  sub_tasks_.push_back(task);
  // Each adopted sub-task raises its executor's count once, and ModelTask::Release lowers it.
  task->model()->executor()->UpdateTaskCount(1);
}

int MultiModelTask::AddTask(qxDNNTensor** output, const qxDNNTensor* input, Model* model,
                            ::qxDNNInferCtrlParam* ctrl) {
  if (sub_tasks_.size() >= kMaxSubTasks) {
    VANTO_LOG(LS_ERROR) << "subtask number of the task exceed limit (" << kMaxSubTasks << ")";
    return QX_DNN_STATUS_TOO_MANY_SUBTASKS;
  }
  if (ValidateModel(model) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid model";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (ValidateCtrlParam(ctrl) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid inferCtrlParam";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // A slot is counted as used only after Init succeeds, so a failed slot is reused by the next
  // call.
  ModelInferTask* task = SubTaskAt(infer_tasks_, infer_used_);
  const int status = task->Init(output, input, model, ctrl);
  if (status != 0) return status;
  ++infer_used_;
  Adopt(task);
  return 0;
}

int MultiModelTask::AddTask(qxDNNTensor** output, const qxDNNTensor* input, qxDNNRoi* rois,
                            int roi_count, Model* model, ::qxDNNInferCtrlParam* ctrl) {
  if (ValidateModel(model) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid model";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (ValidateCtrlParam(ctrl) != 0) {
    VANTO_LOG(LS_ERROR) << "invalid inferCtrlParam";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // Each region becomes its own single-region sub-task, validated against its own slice of the
  // outputs.
  if (model->ptq_model() || !model->one_segment()) {
    // Such runs take one batch element at a time: one sub-task per region.
    VANTO_LOG(LS_TRACE) << "model is ptq or multiple segment qat model!";
    if (roi_count < 0) return QX_DNN_STATUS_BAD_ARGUMENT;
    const size_t regions = static_cast<size_t>(roi_count);
    // Every region must fit within the limit before any of them is built.
    if (sub_tasks_.size() + regions > kMaxSubTasks) {
      VANTO_LOG(LS_ERROR) << "subtask number of the task exceed limit (" << kMaxSubTasks << ")";
      return QX_DNN_STATUS_TOO_MANY_SUBTASKS;
    }
    const auto& out_features = model->output_features();
    const size_t m = out_features.size();
    const size_t n = model->input_features().size();
    // Each output tensor must hold all regions' results, and is cut into one slice per region
    // below.
    if (m > 0 && *output == nullptr) return QX_DNN_STATUS_BAD_ARGUMENT;
    std::vector<qxDNNTensor> slices(m, qxDNNTensor{});
    std::vector<uint32_t> sizes(m, 0);
    std::vector<qxDNNTensor> group(n, qxDNNTensor{});
    for (size_t k = 0; k < m; ++k) {
      const qxDNNTensor& given = (*output)[k];
      slices[k].properties = given.properties;
      sizes[k] = out_features[k]->aligned_byte_size;
      const uint64_t required = uint64_t{regions} * sizes[k];
      if (given.sysMem[0].memSize < required) {
        VANTO_LOG(LS_ERROR) << "output[" << k
                            << "]'s sys mem size is not enough, required: " << required << ", "
                            << "given: " << given.sysMem[0].memSize;
        return QX_DNN_STATUS_BAD_ARGUMENT;
      }
    }
    for (size_t i = 0; i < regions; ++i) {
      // The caller gives n input tensors per region, one after another, so region i starts at
      // input+i*n.
      std::copy(input + i * n, input + i * n + n, group.begin());
      for (size_t k = 0; k < m; ++k) {
        const qxSysMem& whole = (*output)[k].sysMem[0];
        qxSysMem& part = slices[k].sysMem[0];
        // Region i gets bytes [i*size, (i+1)*size); for example, with size 1000, region 2 starts
        // at offset 2000.
        part.physAddr = whole.physAddr + i * sizes[k];
        part.virtAddr = static_cast<uint8_t*>(whole.virtAddr) + i * sizes[k];
        part.memSize = sizes[k];
      }
      // A model without outputs reads none: the caller's array stands in.
      qxDNNTensor* slice_array = m == 0 ? *output : slices.data();
      // A failure here returns before anything is adopted, and roi_used_ is unchanged, so the
      // slots built so far are simply reused later.
      const int status = SubTaskAt(roi_tasks_, roi_used_ + i)
                             ->Init(&slice_array, group.data(), &rois[i], 1, model, ctrl);
      if (status != 0) return status;
    }
    // Adoption happens only after every region's Init has succeeded.
    for (size_t i = 0; i < regions; ++i) Adopt(roi_tasks_[roi_used_++].get());
    return 0;
  }
  VANTO_LOG(LS_TRACE) << "model is one segment qat model!";
  if (sub_tasks_.size() >= kMaxSubTasks) {
    VANTO_LOG(LS_ERROR) << "subtask number of the task exceed limit (" << kMaxSubTasks << ")";
    return QX_DNN_STATUS_TOO_MANY_SUBTASKS;
  }
  // A single sub-task takes all the regions in one run.
  ModelRoiInferTask* task = SubTaskAt(roi_tasks_, roi_used_);
  const int status = task->Init(output, input, rois, roi_count, model, ctrl);
  if (status != 0) return status;
  ++roi_used_;
  Adopt(task);
  return 0;
}

int MultiModelTask::ValidateModel(Model* model) {
  for (ModelTask* task : sub_tasks_) {
    if (task->model() == model) {
      // Duplicates are refused; this is also why the lookup in GetSysMemFromMultiModelTask finds
      // at most one sub-task.
      VANTO_LOG(LS_ERROR) << "duplicate model infer is not supported in one batch, model name:"
                          << model->GetModelName();
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
  }
  // This is only a warning; the model is still accepted.
  if (sub_tasks_.size() >= 2 && Configuration::GetInstance()->HasConvMapping()) {
    VANTO_LOG(LS_WARNING) << "multiple models of task should not set conv output dump env.";
  }
  const bool dual = model->IsDualCore();
  if (!sub_tasks_.empty()) {
    // The first sub-task fixes the core mode; every later one must match it.
    if (dual != dual_core_) {
      VANTO_LOG(LS_ERROR) << "multiple models must all be dual-core or single-core";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    // Comparing with the last sub-task is enough, since each earlier one was checked the same way.
    const bool last_staged = sub_tasks_.back()->model()->input_stage_number() > 1;
    if (last_staged != (model->input_stage_number() > 1)) {
      VANTO_LOG(LS_ERROR) << "multiple model task must all be multi input stages or not";
      return QX_DNN_STATUS_BAD_MODEL;
    }
  }
  // This is set before ValidateCtrlParam runs, which uses it to check opuCoreId.
  dual_core_ = dual;
  // The stage count is clamped so that it fits in an int.
  stages_.Allow(static_cast<int>(std::min<uint32_t>(model->input_stage_number(), INT32_MAX)));
  return 0;
}

int MultiModelTask::ValidateCtrlParam(::qxDNNInferCtrlParam* ctrl) {
  // A negative value becomes large when cast to unsigned, so it fails along with every value above
  // 1.
  if (static_cast<uint32_t>(ctrl->more) > 1) {
    VANTO_LOG(LS_ERROR) << "qxDNNInferCtrlParam more is invalid, required: 0 or 1, given: "
                        << ctrl->more;
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (dual_core_ && ctrl->opuCoreId != 0) {
    VANTO_LOG(LS_ERROR) << "for dual-core models, the opuCoreId must be 0, given: "
                        << ctrl->opuCoreId;
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (!sub_tasks_.empty()) {
    // A recorded more of 0 means the previous call declared itself the last sub-task.
    if (ctrl_.more == 0) {
      VANTO_LOG(LS_ERROR)
          << "task already submitted, Adding sub task to submitted tasks is not allowed";
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    struct Field {
      const char* name;
      int32_t recorded;
      int32_t given;
    };
    // Later sub-tasks must repeat the first one's cores and priority exactly.
    const Field fields[] = {{"opuCoreId", ctrl_.opuCoreId, ctrl->opuCoreId},
                            {"dspCoreId", ctrl_.dspCoreId, ctrl->dspCoreId},
                            {"priority", ctrl_.priority, ctrl->priority}};
    for (const Field& f : fields) {
      if (f.recorded == f.given) continue;
      VANTO_LOG(LS_ERROR) << "Subtask parameters of task must be the same, qxDNNInferCtrlParam "
                          << f.name << " is not the same"
                          << "previous': " << f.recorded << ", current's: " << f.given;
      return QX_DNN_STATUS_BAD_ARGUMENT;
    }
    // Only more is updated; every other recorded field stays as the first call set it.
    ctrl_.more = ctrl->more;
    return 0;
  }
  struct Range {
    const char* name;
    int32_t value;
    uint32_t max;
    bool checked;
  };
  // The ranges are inclusive, and negative values fail through the unsigned cast; for example, a
  // priority of -1 becomes 4294967295 and is refused. Dual-core opuCoreId was already forced to 0.
  const Range ranges[] = {{"opuCoreId", ctrl->opuCoreId, 2, !dual_core_},
                          {"dspCoreId", ctrl->dspCoreId, 2, true},
                          {"priority", ctrl->priority, 255, true}};
  for (const Range& r : ranges) {
    if (!r.checked || static_cast<uint32_t>(r.value) <= r.max) continue;
    VANTO_LOG(LS_ERROR) << "qxDNNInferCtrlParam " << r.name << " is invalid, valid range: [" << 0
                        << ", " << r.max << "], "
                        << "given: " << r.value;
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // The first call's parameters are kept for comparison, and the core id is published atomically.
  ctrl_ = *ctrl;
  core_id_.store(ctrl_.opuCoreId);
  return 0;
}

int MultiModelTask::UpdateExecutableCount(int delta) { return stages_.Update(delta); }

void MultiModelTask::EnablePreemption(Funccalls* slice, ModelTask* task) {
  // Preemption is requested only at the top priority, 255.
  if (GetPriority() != 255) return;
  qxrt_funccall_t* calls = static_cast<qxrt_funccall_t*>(slice->funccalls);
  // Refused for models that may not be preempted; the run then goes as is.
  qxrtRiEnablePreemption(&calls, &slice->count, task->ri_id());
  // The call may replace the funccall pointer, so it is written back.
  slice->funccalls = calls;
}

int MultiModelTask::RiStart() {
  std::vector<Funccalls>& raw = raw_funccalls();
  // There is one fresh slice per sub-task; the first sub-task that fails to start stops the rest.
  raw.resize(sub_tasks_.size());
  for (size_t i = 0; i < sub_tasks_.size(); ++i) {
    raw[i] = Funccalls();
    raw[i].task = this;
    const int status = sub_tasks_[i]->RiStart(&raw[i]);
    if (status != 0) return status;
    EnablePreemption(&raw[i], sub_tasks_[i]);
  }
  return 0;
}

int MultiModelTask::RiContinue() {
  std::vector<Funccalls>& raw = raw_funccalls();
  // The slices are rebuilt on every continue; finished sub-tasks and empty slices contribute
  // nothing.
  raw.clear();
  for (ModelTask* task : sub_tasks_) {
    if (task->RiIsDone()) continue;
    raw.emplace_back();
    raw.back().task = this;
    const int status = task->RiContinue(&raw.back());
    if (status != 0) return status;
    if (raw.back().count == 0) {
      raw.pop_back();
    } else {
      EnablePreemption(&raw.back(), task);
    }
  }
  return 0;
}

bool MultiModelTask::RiIsDone() {
  for (ModelTask* task : sub_tasks_) {
    if (!task->RiIsDone()) return false;
  }
  return true;
}

int MultiModelTask::RiDestroy() {
  for (ModelTask* task : sub_tasks_) task->RiDestroy();
  return 0;
}

unsigned MultiModelTask::GetEstimateLatency() {
  // A cached value of 0 means none has been computed yet, so a sum of 0 is recomputed on each
  // call.
  uint32_t cached = cached_estimate_.load(std::memory_order_relaxed);
  if (cached != 0) return cached;
  for (ModelTask* task : sub_tasks_) cached += task->GetEstimateLatency();
  cached_estimate_.store(cached, std::memory_order_relaxed);
  return cached;
}

void MultiModelTask::Release() {
  // Sub-task objects stay in their vectors; only the used counters are reset, so the next AddTask
  // reuses them.
  for (ModelTask* task : sub_tasks_) task->Release();
  sub_tasks_.clear();
  infer_used_ = 0;
  roi_used_ = 0;
  dual_core_ = false;
  stages_.Reset();
  Task::Release();
}

std::string MultiModelTask::GetTaskDesc() {
  std::string desc;
  for (size_t i = 0; i < sub_tasks_.size(); ++i) {
    if (i > 0) desc += ", ";
    desc += sub_tasks_[i]->model()->GetModelName();
  }
  return desc;
}

qxSysMem* MultiModelTask::GetSysMemFromMultiModelTask(Model* model, int index) {
  // This relies on statuses from kTaskDone onward being numbered at or above it.
  if (GetStatus() < kTaskDone) {
    VANTO_LOG(LS_ERROR) << "task is not done";
    return nullptr;
  }
  for (ModelTask* task : sub_tasks_) {
    // Only the sub-task for this model is asked; an index outside its outputs gives null.
    if (task->model() == model) return task->GetSysMemFromModelTask(index);
  }
  VANTO_LOG(LS_ERROR) << "task is not combined with model";
  return nullptr;
}

}  // namespace dnn
}  // namespace vanto
