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
#include "task/multi_model_task.h"
#include "task/resize_task.h"
#include "task/task.h"
#include "util/handle.h"
#include "vantolog/logging.h"

namespace {

// The interface version; the accelerator runtime's comes from the runtime.
constexpr unsigned kInterfaceMajor = 1;
constexpr unsigned kInterfaceMinor = 8;
constexpr unsigned kInterfacePatch = 1;

// Joins the interface version with the runtime's three numbers and its tag inside brackets. The 96
// bytes fit six unsigned values of at most 10 digits plus the fixed text, about 72 characters at
// most.
std::string BuildVersionText() {
  // The record is zero-initialised, so if the query leaves it untouched the runtime part reads
  // 0.0.0.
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
  // The string is built once on the first call, with thread-safe static initialisation, and never
  // changed, so the returned pointer stays valid for the rest of the process.
  static const std::string version = BuildVersionText();
  return version.c_str();
}

// ---- Packed models and models ---------------------------------------------------

namespace vanto {
namespace dnn {
namespace {

// A new packed model, loaded by `load`; on failure the partly filled object
// is released and destroyed, and the caller's handle is not written.
template <class LoadFn>
qxDNNStatus LoadPackedModel(qxDNNPackedModelHandle* handle, LoadFn load) {
  // nothrow new turns an allocation failure into a status instead of an exception leaving through
  // the C interface.
  std::unique_ptr<PackedModel> packed(new (std::nothrow) PackedModel());
  if (packed == nullptr) {
    VANTO_LOG(LS_ERROR) << "out of memory: packed model";
    return QX_DNN_STATUS_NO_MEMORY;
  }
  // load returns an int status, and anything other than OK aborts.
  const int status = load(packed.get());
  if (status != QX_DNN_STATUS_OK) {
    // Release undoes the partial load, and the unique_ptr then deletes the object on return.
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
  // Called only to create the scheduler singleton before any other work; the returned reference is
  // unused.
  Scheduler::GetInstance();
  if (IsNullArg(packedDNNHandle, "packedDNNHandle") ||
      IsNullArg(modelFileNames, "modelFileNames")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // Zero or negative counts are refused before any allocation.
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
  // This checks modelDataLengths[0]; the loader receives the whole array together with the count.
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
  // A packed model with live tasks is refused with MODEL_IN_USE and stays as it was.
  if (packed->IsModelHasTask()) {
    VANTO_LOG(LS_ERROR) << "The model also has unreleased tasks, please release these tasks "
                           "before releasing the model.";
    return QX_DNN_STATUS_MODEL_IN_USE;
  }
  // The object is deleted only after Release succeeds; on failure it is kept and Release's status
  // is returned.
  status = packed->Release();
  if (status != QX_DNN_STATUS_OK) return status;
  delete packed;
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNGetModelNameList(const char*** modelNameList, int32_t* modelNameCount,
                                             qxDNNPackedModelHandle packedDNNHandle) {
  // The output pointers are checked before the handle, so a null output reports BAD_ARGUMENT
  // whatever the handle.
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
  // The model handle is the Model pointer that the packed model gives for that name, cast to its
  // Handle base.
  status = packed->GetModel(&model, modelName);
  if (status != QX_DNN_STATUS_OK) return status;
  *dnnHandle = static_cast<Handle*>(model);
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNGetInputCount(int32_t* inputCount, qxDNNModelHandle dnnHandle) {
  // Counts are narrowed from size_t to int32_t for the C interface.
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
  // A negative index is refused before the cast to size_t, where -1 would become SIZE_MAX; the
  // upper bound is left to the model.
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
  // The same checks run in the other order, and both must pass before the handle is resolved.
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
  // The range check runs against the live list, and the name returned points into the model's own
  // string, so it stays valid while the model exists.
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
  // Both indices are refused when negative, before their size_t casts; their upper bounds are
  // checked by GetStageRequiredRoi.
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

// ---- Tasks ------------------------------------------------------------------------

namespace {

// The task-handle checks of the inference calls: the pointer, then a handle
// that is set but not (or no longer) a live task.
bool IsBadTaskHandleArg(const qxDNNTaskHandle* taskHandle, qxDNNStatus* status) {
  if (IsNullArg(taskHandle, "taskHandle")) {
    *status = QX_DNN_STATUS_BAD_ARGUMENT;
    return true;
  }
  // A null *taskHandle is allowed and starts a new batch; only a handle that is set must be
  // registered.
  if (*taskHandle != nullptr && !Handle::IsRegistered(static_cast<const Handle*>(*taskHandle))) {
    VANTO_LOG(LS_ERROR) << kInferTaskHandleKind.not_registered;
    *status = kInferTaskHandleKind.status;
    return true;
  }
  return false;
}

// The tensor checks of the inference calls.
bool IsBadTensorArgs(qxDNNTensor** output, const qxDNNTensor* input) {
  if (IsNullArg(output, "output")) return true;
  // *output must already point at output tensors, and a null value is refused with a log message.
  if (*output == nullptr) {
    VANTO_LOG(LS_ERROR) << "*output is nullptr, not support yet";
    return true;
  }
  return IsNullArg(input, "input");
}

// The inference calls once their arguments passed: `add` adds the request to
// the caller's open batch or to a new batch from the pool, which is
// registered once it holds the request; the batch is submitted unless more
// follow. A refused request leaves an open batch as it was and gives a new
// one back to the pool.
template <class AddFn>
qxDNNStatus AddToBatch(qxDNNTaskHandle* taskHandle, const qxDNNInferCtrlParam* ctrl, AddFn add) {
  MultiModelTask* task;
  // For an open batch, a refused request returns before the handle is written or the batch is
  // submitted, so the batch stays as it was.
  if (*taskHandle != nullptr) {
    qxDNNStatus status;
    task = ResolveHandle<MultiModelTask>(*taskHandle, kInferTaskHandleKind, &status);
    if (task == nullptr) return status;
    status = add(task);
    if (status != QX_DNN_STATUS_OK) return status;
  } else {
    MultiModelTaskPool& pool = MultiModelTaskPool::GetInstance();
    // A new batch is taken from the pool, and an exhausted pool gives TOO_MANY_TASKS.
    task = pool.Alloc();
    if (task == nullptr) {
      VANTO_LOG(LS_ERROR) << "task number exceed limit";
      return QX_DNN_STATUS_TOO_MANY_TASKS;
    }
    const qxDNNStatus status = add(task);
    if (status != QX_DNN_STATUS_OK) {
      // Release followed by Free returns the batch to the pool, so nothing of the refused request
      // stays behind.
      task->Release();
      pool.Free(task);
      return status;
    }
    // The batch is registered only after its first request is in, so no handle to an empty batch
    // is ever handed out.
    Handle::RegisterHandle(task);
  }
  // When more is set, the caller passes the same handle to the next call to add to this batch. For
  // example, three calls with more = 1, 1, 0 build one batch of three requests, which the third
  // call submits.
  const int more = ctrl->more;
  *taskHandle = static_cast<Handle*>(task);
  if (more == 0) Scheduler::GetInstance().Submit(task);
  return QX_DNN_STATUS_OK;
}

}  // namespace

extern "C" qxDNNStatus qxDNNInfer(qxDNNTaskHandle* taskHandle, qxDNNTensor** output,
                                  const qxDNNTensor* input, qxDNNModelHandle dnnHandle,
                                  const qxDNNInferCtrlParam* inferCtrlParam) {
  // Creates the scheduler before any checks, as the loading calls do.
  Scheduler::GetInstance();
  qxDNNStatus status;
  // The checks run in order: task handle, tensors, model handle and then the control record, and
  // the first failure decides the status.
  if (IsBadTaskHandleArg(taskHandle, &status)) return status;
  if (IsBadTensorArgs(output, input)) return QX_DNN_STATUS_BAD_ARGUMENT;
  Model* model = ResolveHandle<Model>(dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  if (IsNullArg(inferCtrlParam, "inferCtrlParam")) return QX_DNN_STATUS_BAD_ARGUMENT;
  // The batch copies the control record and never writes the caller's.
  auto* ctrl = const_cast<qxDNNInferCtrlParam*>(inferCtrlParam);
  return AddToBatch(taskHandle, inferCtrlParam, [&](MultiModelTask* task) {
    return task->AddTask(output, input, model, ctrl);
  });
}

extern "C" qxDNNStatus qxDNNRoiInfer(qxDNNTaskHandle* taskHandle, qxDNNTensor** output,
                                     const qxDNNTensor* input, const qxDNNRoi* rois,
                                     int32_t roiCount, qxDNNModelHandle dnnHandle,
                                     const qxDNNInferCtrlParam* inferCtrlParam) {
  Scheduler::GetInstance();
  qxDNNStatus status;
  if (IsBadTaskHandleArg(taskHandle, &status)) return status;
  if (IsBadTensorArgs(output, input) || IsNullArg(rois, "rois")) return QX_DNN_STATUS_BAD_ARGUMENT;
  // Zero or negative region counts are refused before the model handle is resolved.
  if (roiCount <= 0) {
    VANTO_LOG(LS_ERROR) << "roiCount should greater than 0";
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  Model* model = ResolveHandle<Model>(dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  if (IsNullArg(inferCtrlParam, "inferCtrlParam")) return QX_DNN_STATUS_BAD_ARGUMENT;
  // The batch copies the regions and the control record; it writes neither.
  auto* ctrl = const_cast<qxDNNInferCtrlParam*>(inferCtrlParam);
  auto* regions = const_cast<qxDNNRoi*>(rois);
  return AddToBatch(taskHandle, inferCtrlParam, [&](MultiModelTask* task) {
    return task->AddTask(output, input, regions, roiCount, model, ctrl);
  });
}

extern "C" qxDNNStatus qxDNNResize(qxDNNTaskHandle* taskHandle, qxDNNTensor* output,
                                   const qxDNNTensor* input, const qxDNNRoi* roi,
                                   qxDNNResizeCtrlParam* resizeCtrlParam) {
  // The reference is kept for the Submit at the end.
  Scheduler& scheduler = Scheduler::GetInstance();
  if (IsNullArg(taskHandle, "taskHandle") || IsNullArg(output, "output") ||
      IsNullArg(input, "input") || IsNullArg(resizeCtrlParam, "resizeCtrlParam")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  ResizeTaskPool& pool = ResizeTaskPool::GetInstance();
  ResizeTask* task = pool.Alloc();
  if (task == nullptr) {
    VANTO_LOG(LS_ERROR) << "task number exceed limit";
    return QX_DNN_STATUS_TOO_MANY_TASKS;
  }
  // Init reports a failure as an int status, which is returned to the caller unchanged.
  const int status = task->Init(output, input, roi, resizeCtrlParam);
  if (status != 0) {
    // Nothing was allocated yet: the task goes back as it is.
    pool.Free(task);
    return status;
  }
  // A resize is never batched: it is registered, handed to the caller and submitted within this
  // one call.
  Handle::RegisterHandle(task);
  *taskHandle = static_cast<Handle*>(task);
  scheduler.Submit(task);
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNContinueTask(qxDNNTaskHandle taskHandle) {
  qxDNNStatus status;
  MultiModelTask* task =
      ResolveHandle<MultiModelTask>(taskHandle, kContinueTaskHandleKind, &status);
  if (task == nullptr) return status;
  // Only multi-stage batches are advanced; any other task gets a warning and still returns OK.
  if (task->multi_stage()) {
    Scheduler::GetInstance().ContinueTask(task);
  } else {
    VANTO_LOG(LS_WARNING) << "here are too many calls for continue task";
  }
  return QX_DNN_STATUS_OK;
}

extern "C" qxDNNStatus qxDNNWaitTaskDone(qxDNNTaskHandle taskHandle, int32_t timeout) {
  qxDNNStatus status;
  Task* task = ResolveHandle<Task>(taskHandle, kTaskHandleKind, &status);
  if (task == nullptr) return status;
  // A task still in the created state has never been submitted, so waiting on it is refused.
  if (task->GetStatus() == kTaskCreated) {
    VANTO_LOG(LS_ERROR) << "The task is not submitted now";
    return QX_DNN_STATUS_BAD_TASK_HANDLE;
  }
  // The handle may name any kind of task, and only a multi-stage batch has a continue budget to
  // check.
  const auto* batch = dynamic_cast<const MultiModelTask*>(task);
  if (batch != nullptr && batch->multi_stage()) {
    const int stages_left = batch->continue_budget();
    // With a budget of 3, the error asks for 2 more qxDNNContinueTask calls; a budget of 1 or less
    // goes on to wait.
    if (stages_left > 1) {
      VANTO_LOG(LS_ERROR) << "This is multiple input stage model, you also need to call "
                             "qxDNNContinueTask "
                          << stages_left - 1 << " times!";
      return QX_DNN_STATUS_OPERATION_REFUSED;
    }
  }
  // Waits for kTaskDone within `timeout` and returns Wait's status.
  return task->Wait(timeout, kTaskDone);
}

extern "C" qxDNNStatus qxDNNReleaseTask(qxDNNTaskHandle taskHandle) {
  qxDNNStatus status;
  Task* task = ResolveHandle<Task>(taskHandle, kTaskHandleKind, &status);
  if (task == nullptr) return status;
  // Unregistering first means the handle no longer resolves in later calls, whatever ReleaseTask
  // returns.
  Handle::UnregisterHandle(task);
  return Scheduler::GetInstance().ReleaseTask(task);
}
