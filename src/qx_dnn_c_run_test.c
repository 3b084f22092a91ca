/* Compiled as C: a C caller of the whole inference road. Loads a model image,
 * runs one inference on zeroed inputs, waits (its result in *wait_status),
 * releases the task and the model. Returns 0, or the number of the first
 * step that failed. */
#include <stdint.h>
#include <string.h>

#include "qx_dnn.h"
#include "qx_sys.h"

#define MAX_TENSORS 8

static void FreeTensors(qxDNNTensor* tensors, int32_t count) {
  for (int32_t i = 0; i < count; ++i) qxSysFreeMem(&tensors[i].sysMem[0]);
}

/* Describes `count` tensors by `get` and gives each zeroed accelerator memory. */
static int PrepareTensors(qxDNNTensor* tensors, int32_t count, qxDNNModelHandle model,
                          qxDNNStatus (*get)(qxDNNTensorProperties*, qxDNNModelHandle, int32_t)) {
  memset(tensors, 0, sizeof(qxDNNTensor) * (size_t)count);
  for (int32_t i = 0; i < count; ++i) {
    if (get(&tensors[i].properties, model, i) != QX_DNN_STATUS_OK) return -1;
    const uint32_t size = (uint32_t)tensors[i].properties.alignedByteSize;
    if (qxSysAllocMem(&tensors[i].sysMem[0], size) != QX_SYS_STATUS_OK) return -1;
    memset(tensors[i].sysMem[0].virtAddr, 0, size);
  }
  return 0;
}

int qx_dnn_c_run_once(const void* image, int32_t length, qxDNNStatus* wait_status) {
  qxDNNPackedModelHandle packed = NULL;
  const void* data[1];
  int32_t lengths[1];
  data[0] = image;
  lengths[0] = length;
  if (qxDNNInitializeFromDDR(&packed, data, lengths, 1) != QX_DNN_STATUS_OK) return 1;

  const char** names = NULL;
  int32_t model_count = 0;
  qxDNNModelHandle model = NULL;
  if (qxDNNGetModelNameList(&names, &model_count, packed) != QX_DNN_STATUS_OK || model_count < 1 ||
      qxDNNGetModelHandle(&model, packed, names[0]) != QX_DNN_STATUS_OK) {
    return 2;
  }
  int32_t in_count = 0, out_count = 0;
  if (qxDNNGetInputCount(&in_count, model) != QX_DNN_STATUS_OK ||
      qxDNNGetOutputCount(&out_count, model) != QX_DNN_STATUS_OK || in_count > MAX_TENSORS ||
      out_count > MAX_TENSORS) {
    return 3;
  }
  qxDNNTensor inputs[MAX_TENSORS];
  qxDNNTensor outputs[MAX_TENSORS];
  int failed = 0;
  if (PrepareTensors(inputs, in_count, model, qxDNNGetInputTensorProperties) != 0 ||
      PrepareTensors(outputs, out_count, model, qxDNNGetOutputTensorProperties) != 0) {
    failed = 4;
  }

  qxDNNInferCtrlParam ctrl;
  memset(&ctrl, 0, sizeof ctrl);
  qxDNNTaskHandle task = NULL;
  qxDNNTensor* output_array = outputs;
  if (!failed && qxDNNInfer(&task, &output_array, inputs, model, &ctrl) != QX_DNN_STATUS_OK) {
    failed = 5;
  }
  if (!failed) {
    *wait_status = qxDNNWaitTaskDone(task, 0);
    if (qxDNNReleaseTask(task) != QX_DNN_STATUS_OK) failed = 6;
  }
  FreeTensors(inputs, in_count);
  FreeTensors(outputs, out_count);
  if (qxDNNRelease(packed) != QX_DNN_STATUS_OK && !failed) failed = 7;
  return failed;
}
