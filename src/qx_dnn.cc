// The exported qxDNN functions.
#include "qx_dnn.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "model/model.h"
#include "model/packed_model.h"
#include "qx_dnn_checks.h"
#include "qxrt/qxrt.h"
#include "schedule/task_scheduler.h"
#include "util/handle.h"
#include "vantolog/logging.h"

namespace {

// The interface version; the accelerator runtime's comes from the runtime.
constexpr unsigned kInterfaceMajor = 1;
constexpr unsigned kInterfaceMinor = 8;
constexpr unsigned kInterfacePatch = 1;

std::string BuildVersionText() {
  qxrt_version_t rt{};
  // Fails only for a null record.
  qxrtGetVersion(&rt);
  char text[96];
  std::snprintf(text, sizeof text, "%u.%u.%u_(%u.%u.%u QXRT)", kInterfaceMajor, kInterfaceMinor,
                kInterfacePatch, rt.major, rt.minor, rt.patch);
  return text;
}

}  // namespace

extern "C" const char* qxDNNGetVersion(void) {
  static const std::string version = BuildVersionText();
  return version.c_str();
}

// ---- Packed models and models ---------------------------------------------------

namespace vanto {
namespace dnn {
namespace {

// Loading steps 3 to 6: a new packed model, loaded by `load`; on failure the
// partly filled object is released and destroyed, and the caller's handle is
// not written.
template <class LoadFn>
qxDNNStatus LoadPackedModel(qxDNNPackedModelHandle* handle, LoadFn load) {
  std::unique_ptr<PackedModel> packed(new (std::nothrow) PackedModel());
  if (packed == nullptr) {
    VANTO_LOG(LS_ERROR) << "out of memory: packed model";
    return QX_DNN_STATUS_NO_MEMORY;
  }
  const int status = load(packed.get());
  if (status != QX_DNN_STATUS_OK) {
    packed->Release();
    return status;
  }
  *handle = static_cast<Handle*>(packed.release());
  return QX_DNN_STATUS_OK;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto

using namespace vanto::dnn;  // NOLINT(build/namespaces)

extern "C" qxDNNStatus qxDNNInitializeFromFiles(qxDNNPackedModelHandle* packedDNNHandle,
                                                const char** modelFileNames,
                                                int32_t modelFileCount) {
  Scheduler::GetInstance();
  if (IsNullArg(packedDNNHandle, "packedDNNHandle") ||
      IsNullArg(modelFileNames, "modelFileNames")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (modelFileCount <= 0) {
    VANTO_LOG(LS_ERROR) << "modelFileCount should greater than 0";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  return LoadPackedModel(packedDNNHandle, [&](PackedModel* packed) {
    return packed->Load(modelFileNames, modelFileCount);
  });
}

extern "C" qxDNNStatus qxDNNInitializeFromDDR(qxDNNPackedModelHandle* packedDNNHandle,
                                              const void** modelData,
                                              const int32_t* modelDataLengths,
                                              int32_t modelDataCount) {
  Scheduler::GetInstance();
  if (IsNullArg(packedDNNHandle, "packedDNNHandle") || IsNullArg(modelData, "modelData") ||
      IsNullArg(modelDataLengths, "modelDataLengths")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (modelDataCount <= 0) {
    VANTO_LOG(LS_ERROR) << "modelDataCount should greater 0";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  if (modelDataLengths[0] <= 0) {
    VANTO_LOG(LS_ERROR) << "modelDataLengths should greater 0";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  return LoadPackedModel(packedDNNHandle, [&](PackedModel* packed) {
    // The loader only reads the lengths.
    return packed->Load(modelData, const_cast<int32_t*>(modelDataLengths), modelDataCount);
  });
}

extern "C" qxDNNStatus qxDNNRelease(qxDNNPackedModelHandle packedDNNHandle) {
  qxDNNStatus status;
  PackedModel* packed =
      ResolveHandle<PackedModel>(packedDNNHandle, kPackedModelHandleKind, &status);
  if (packed == nullptr) return status;
  if (packed->IsModelHasTask()) {
    VANTO_LOG(LS_ERROR) << "The model also has unreleased tasks, please release these tasks "
                           "before releasing the model.";
    return QX_DNN_STATUS_MODEL_IN_USE;
  }
  status = packed->Release();
  if (status != QX_DNN_STATUS_OK) return status;
  delete packed;
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNGetModelNameList(const char*** modelNameList, int32_t* modelNameCount,
                                             qxDNNPackedModelHandle packedDNNHandle) {
  if (IsNullArg(modelNameList, "modelNameList") || IsNullArg(modelNameCount, "modelNameCount")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  qxDNNStatus status;
  PackedModel* packed =
      ResolveHandle<PackedModel>(packedDNNHandle, kPackedModelHandleKind, &status);
  if (packed == nullptr) return status;
  return packed->GetModelNames(modelNameList, modelNameCount);
}

extern "C" qxDNNStatus qxDNNGetModelHandle(qxDNNModelHandle* dnnHandle,
                                           qxDNNPackedModelHandle packedDNNHandle,
                                           const char* modelName) {
  if (IsNullArg(dnnHandle, "dnnHandle") || IsNullArg(modelName, "modelName")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  qxDNNStatus status;
  const PackedModel* packed =
      ResolveHandle<PackedModel>(packedDNNHandle, kPackedModelHandleKind, &status);
  if (packed == nullptr) return status;
  Model* model = nullptr;
  status = packed->GetModel(&model, modelName);
  if (status != QX_DNN_STATUS_OK) return status;
  *dnnHandle = static_cast<Handle*>(model);
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNGetInputCount(int32_t* inputCount, qxDNNModelHandle dnnHandle) {
  return QueryValue<Model>(
      inputCount, "inputCount", dnnHandle, kModelHandleKind,
      [](const Model& model) { return static_cast<int32_t>(model.input_features().size()); });
}

extern "C" qxDNNStatus qxDNNGetOutputCount(int32_t* outputCount, qxDNNModelHandle dnnHandle) {
  return QueryValue<Model>(
      outputCount, "outputCount", dnnHandle, kModelHandleKind,
      [](const Model& model) { return static_cast<int32_t>(model.output_features().size()); });
}

extern "C" qxDNNStatus qxDNNGetInputTensorProperties(qxDNNTensorProperties* properties,
                                                     qxDNNModelHandle dnnHandle,
                                                     int32_t inputIndex) {
  if (IsNullArg(properties, "properties") || IsNegativeArg(inputIndex, "inputIndex")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  qxDNNStatus status;
  const Model* model = ResolveHandle<Model>(dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  return model->GetInputTensorProperties(static_cast<size_t>(inputIndex), properties);
}

extern "C" qxDNNStatus qxDNNGetOutputTensorProperties(qxDNNTensorProperties* properties,
                                                      qxDNNModelHandle dnnHandle,
                                                      int32_t outputIndex) {
  if (IsNegativeArg(outputIndex, "outputIndex") || IsNullArg(properties, "properties")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  qxDNNStatus status;
  const Model* model = ResolveHandle<Model>(dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  return model->GetOutputTensorProperties(static_cast<size_t>(outputIndex), properties);
}

extern "C" qxDNNStatus qxDNNGetInputName(const char** name, qxDNNModelHandle dnnHandle,
                                         int32_t inputIndex) {
  qxDNNStatus status;
  const Model* model = ResolveQuery<Model>(name, "name", dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  const auto& inputs = model->input_features();
  if (IsOutOfRangeArg(inputIndex, inputs.size(), "inputIndex")) return QX_DNN_STATUS_BAD_ARGUMENT;
  *name = inputs[static_cast<size_t>(inputIndex)]->name.c_str();
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNGetOutputName(const char** name, qxDNNModelHandle dnnHandle,
                                          int32_t outputIndex) {
  qxDNNStatus status;
  const Model* model = ResolveQuery<Model>(name, "name", dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  const auto& outputs = model->output_features();
  if (IsOutOfRangeArg(outputIndex, outputs.size(), "outputIndex")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  *name = outputs[static_cast<size_t>(outputIndex)]->name.c_str();
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNGetInputStageCount(int32_t* stageCount, qxDNNModelHandle dnnHandle) {
  return QueryValue<Model>(
      stageCount, "stageCount", dnnHandle, kModelHandleKind,
      [](const Model& model) { return static_cast<int32_t>(model.input_stage_number()); });
}

extern "C" qxDNNStatus qxDNNGetInputStageRequiredRoi(qxDNNRoi* roi, qxDNNModelHandle dnnHandle,
                                                     int32_t inputIndex, int32_t stageIndex) {
  if (IsNullArg(roi, "roi") || IsNegativeArg(inputIndex, "inputIndex") ||
      IsNegativeArg(stageIndex, "stageIndex")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  qxDNNStatus status;
  const Model* model = ResolveHandle<Model>(dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  return model->GetStageRequiredRoi(static_cast<size_t>(inputIndex),
                                    static_cast<size_t>(stageIndex), roi);
}
