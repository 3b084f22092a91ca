/*
 * The model runtime's public interface: records, status codes and the qxDNN
 * functions.
 */
#ifndef QX_DNN_H_
#define QX_DNN_H_

#include <stddef.h>
#include <stdint.h>

#include "qx_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status codes --------------------------------------------------------- */

typedef int32_t qxDNNStatus;

#define QX_DNN_STATUS_OK 0
#define QX_DNN_STATUS_BAD_ARGUMENT (-6000001)
#define QX_DNN_STATUS_BAD_MODEL (-6000002)
#define QX_DNN_STATUS_MODEL_SLOTS_FULL (-6000003)
#define QX_DNN_STATUS_BAD_PACKED_HANDLE (-6000004)
#define QX_DNN_STATUS_BAD_MODEL_HANDLE (-6000005)
#define QX_DNN_STATUS_FILE_OPEN_FAILED (-6000006)
#define QX_DNN_STATUS_NO_MEMORY (-6000007)
#define QX_DNN_STATUS_WAIT_TIMEOUT (-6000008)
#define QX_DNN_STATUS_TOO_MANY_TASKS (-6000009)
#define QX_DNN_STATUS_TOO_MANY_SUBTASKS (-6000010)
#define QX_DNN_STATUS_BAD_TASK_HANDLE (-6000011)
#define QX_DNN_STATUS_TASK_FAILED (-6000012)
#define QX_DNN_STATUS_MODEL_IN_USE (-6000013)
#define QX_DNN_STATUS_MODEL_NOT_COMPATIBLE (-6000014)
#define QX_DNN_STATUS_OPERATION_REFUSED (-6000015)

/* ---- Records ---------------------------------------------------------------- */

#define QX_DNN_MAX_DIMENSIONS 8

/* Up to eight extents, ordered by the tensor's layout (NHWC or NCHW). */
typedef struct qxDNNTensorShape {
  int32_t dimensions[QX_DNN_MAX_DIMENSIONS];
  int32_t numDimensions;
} qxDNNTensorShape;

typedef enum qxDNNLayout {
  QX_DNN_LAYOUT_NHWC = 0,
  QX_DNN_LAYOUT_NCHW = 2,
  QX_DNN_LAYOUT_NONE = 255,
} qxDNNLayout;

typedef enum qxDNNQuantiKind {
  QX_DNN_QUANTI_TYPE_NONE = 0,
  QX_DNN_QUANTI_TYPE_SHIFT = 1,
  QX_DNN_QUANTI_TYPE_SCALE = 2,
} qxDNNQuantiKind;

typedef enum qxDNNDataType {
  QX_DNN_IMG_TYPE_Y = 0,
  QX_DNN_IMG_TYPE_NV12 = 1,
  QX_DNN_IMG_TYPE_NV12_SEPARATE = 2,
  QX_DNN_IMG_TYPE_YUV444 = 3,
  QX_DNN_IMG_TYPE_RGB = 4,
  QX_DNN_IMG_TYPE_BGR = 5,
  QX_DNN_TENSOR_TYPE_S4 = 6,
  QX_DNN_TENSOR_TYPE_U4 = 7,
  QX_DNN_TENSOR_TYPE_S8 = 8,
  QX_DNN_TENSOR_TYPE_U8 = 9,
  QX_DNN_TENSOR_TYPE_F16 = 10,
  QX_DNN_TENSOR_TYPE_S16 = 11,
  QX_DNN_TENSOR_TYPE_U16 = 12,
  QX_DNN_TENSOR_TYPE_F32 = 13,
  QX_DNN_TENSOR_TYPE_S32 = 14,
  QX_DNN_TENSOR_TYPE_U32 = 15,
  QX_DNN_TENSOR_TYPE_F64 = 16,
  QX_DNN_TENSOR_TYPE_S64 = 17,
  QX_DNN_TENSOR_TYPE_U64 = 18,
  QX_DNN_TENSOR_TYPE_MAX = 19,
} qxDNNDataType;

/* Per-channel power-of-two quantisation: v stands for v / 2^shift. */
typedef struct qxDNNShiftData {
  int32_t shiftNumber;
  uint8_t* shiftValues;
} qxDNNShiftData;

/* Per-channel scale quantisation: v stands for v * scale. */
typedef struct qxDNNScaleData {
  int32_t scaleNumber;
  float* scaleValues;
} qxDNNScaleData;

/* Everything about a tensor except where its memory is. */
typedef struct qxDNNTensorProperties {
  qxDNNTensorShape validShape;
  qxDNNTensorShape alignedShape;
  int32_t tensorLayout; /* qxDNNLayout */
  int32_t tensorType;   /* qxDNNDataType */
  qxDNNShiftData shift;
  qxDNNScaleData scale;
  int32_t quantiType; /* qxDNNQuantiKind */
  int32_t alignedByteSize;
} qxDNNTensorProperties;

/*
 * A tensor with its memory. NV12 keeps Y then interleaved UV in sysMem[0];
 * NV12_SEPARATE keeps Y in sysMem[0] and UV in sysMem[1]; every other type
 * keeps all data in sysMem[0].
 */
typedef struct qxDNNTensor {
  qxSysMem sysMem[4];
  qxDNNTensorProperties properties;
} qxDNNTensor;

/* A rectangle of an image, all bounds inclusive. */
typedef struct qxDNNRoi {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
} qxDNNRoi;

/* How an inference request is scheduled. */
typedef struct qxDNNInferCtrlParam {
  int32_t opuCoreId; /* 0 any core, 1 core 0, 2 core 1 */
  int32_t dspCoreId; /* 0 to 2 */
  int32_t priority;  /* 0 to 255; 255 is preemptive */
  int32_t more;      /* 1: further sub-tasks follow before submission */
  int32_t reserved[4];
} qxDNNInferCtrlParam;

/* How a resize request is scheduled. */
typedef struct qxDNNResizeCtrlParam {
  int32_t opuCoreId;
  int32_t priority;
  int32_t reserved[5];
} qxDNNResizeCtrlParam;

/*
 * Opaque handles. The runtime checks every handle it is given against the set
 * of live handles, so a released or never-issued value is refused with a
 * status. The check and the later use of the object are not one atomic step:
 * never release a handle while another call on it runs on another thread.
 */
typedef void* qxDNNPackedModelHandle; /* a set of loaded models */
typedef void* qxDNNModelHandle;       /* one model inside a packed model */
typedef void* qxDNNTaskHandle;        /* one submitted or open task */

/* ---- Layout of the records (LP64) ------------------------------------------ */

#if defined(__cplusplus)
#define QX_DNN_STATIC_ASSERT_(cond, msg) static_assert(cond, msg)
#define QX_DNN_ALIGNOF_(type) alignof(type)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define QX_DNN_STATIC_ASSERT_(cond, msg) _Static_assert(cond, msg)
#define QX_DNN_ALIGNOF_(type) _Alignof(type)
#endif

#if defined(QX_DNN_STATIC_ASSERT_) && defined(__LP64__)
QX_DNN_STATIC_ASSERT_(sizeof(qxSysMem) == 24, "qxSysMem");
QX_DNN_STATIC_ASSERT_(offsetof(qxSysMem, virtAddr) == 8, "qxSysMem.virtAddr");
QX_DNN_STATIC_ASSERT_(offsetof(qxSysMem, memSize) == 16, "qxSysMem.memSize");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNTensorShape) == 36, "qxDNNTensorShape");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorShape, numDimensions) == 32, "numDimensions");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNShiftData) == 16, "qxDNNShiftData");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNShiftData, shiftValues) == 8, "shiftValues");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNScaleData) == 16, "qxDNNScaleData");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNScaleData, scaleValues) == 8, "scaleValues");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNTensorProperties) == 120, "qxDNNTensorProperties");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, alignedShape) == 36, "alignedShape");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, tensorLayout) == 72, "tensorLayout");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, tensorType) == 76, "tensorType");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, shift) == 80, "shift");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, scale) == 96, "scale");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, quantiType) == 112, "quantiType");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensorProperties, alignedByteSize) == 116, "alignedByteSize");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNTensor) == 216, "qxDNNTensor");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNTensor, properties) == 96, "qxDNNTensor.properties");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNRoi) == 16, "qxDNNRoi");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNInferCtrlParam) == 32, "qxDNNInferCtrlParam");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNInferCtrlParam, reserved) == 16, "infer reserved");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNResizeCtrlParam) == 28, "qxDNNResizeCtrlParam");
QX_DNN_STATIC_ASSERT_(QX_DNN_ALIGNOF_(qxDNNResizeCtrlParam) == 4, "qxDNNResizeCtrlParam alignment");
QX_DNN_STATIC_ASSERT_(offsetof(qxDNNResizeCtrlParam, reserved) == 8, "resize reserved");
QX_DNN_STATIC_ASSERT_(sizeof(qxDNNLayout) == 4 && sizeof(qxDNNDataType) == 4, "enum width");
#endif
#undef QX_DNN_STATIC_ASSERT_
#undef QX_DNN_ALIGNOF_

/*
 * Every function below returns QX_DNN_STATUS_OK or a negative status after
 * one error record; on failure it writes nothing through its out-pointers.
 * Pointer arguments are checked in the order they are documented, then the
 * handle.
 */

/* ---- Packed models and models ------------------------------------------- */

/*
 * Loads `modelFileCount` model files into a new packed model. A failed load
 * unloads what it had loaded and leaves *packedDNNHandle untouched. The first
 * load also starts the runtime's scheduling threads.
 */
qxDNNStatus qxDNNInitializeFromFiles(qxDNNPackedModelHandle* packedDNNHandle,
                                     const char** modelFileNames, int32_t modelFileCount);

/*
 * As qxDNNInitializeFromFiles, from model images in memory, which must stay
 * valid until the load returns. Only the first length is checked here; the
 * loader checks every image.
 */
qxDNNStatus qxDNNInitializeFromDDR(qxDNNPackedModelHandle* packedDNNHandle, const void** modelData,
                                   const int32_t* modelDataLengths, int32_t modelDataCount);

/*
 * Releases the packed model and every model in it; all their handles become
 * invalid. Refused with QX_DNN_STATUS_MODEL_IN_USE while a task of one of its
 * models has not been released.
 */
qxDNNStatus qxDNNRelease(qxDNNPackedModelHandle packedDNNHandle);

/* The names of the loaded models, in load order; owned by the packed model. */
qxDNNStatus qxDNNGetModelNameList(const char*** modelNameList, int32_t* modelNameCount,
                                  qxDNNPackedModelHandle packedDNNHandle);

qxDNNStatus qxDNNGetModelHandle(qxDNNModelHandle* dnnHandle, qxDNNPackedModelHandle packedDNNHandle,
                                const char* modelName);

qxDNNStatus qxDNNGetInputCount(int32_t* inputCount, qxDNNModelHandle dnnHandle);
qxDNNStatus qxDNNGetOutputCount(int32_t* outputCount, qxDNNModelHandle dnnHandle);

/* Copies the whole record; shift and scale values stay owned by the model. */
qxDNNStatus qxDNNGetInputTensorProperties(qxDNNTensorProperties* properties,
                                          qxDNNModelHandle dnnHandle, int32_t inputIndex);
/* Note: checks outputIndex before properties. */
qxDNNStatus qxDNNGetOutputTensorProperties(qxDNNTensorProperties* properties,
                                           qxDNNModelHandle dnnHandle, int32_t outputIndex);

/* Names are owned by the packed model and valid until qxDNNRelease. */
qxDNNStatus qxDNNGetInputName(const char** name, qxDNNModelHandle dnnHandle, int32_t inputIndex);
qxDNNStatus qxDNNGetOutputName(const char** name, qxDNNModelHandle dnnHandle, int32_t outputIndex);

/* Number of input stages: 1 for an ordinary model. */
qxDNNStatus qxDNNGetInputStageCount(int32_t* stageCount, qxDNNModelHandle dnnHandle);
/* The region of input `inputIndex` that stage `stageIndex` needs. */
qxDNNStatus qxDNNGetInputStageRequiredRoi(qxDNNRoi* roi, qxDNNModelHandle dnnHandle,
                                          int32_t inputIndex, int32_t stageIndex);

/* ---- Tasks ----------------------------------------------------------------- */

/*
 * Adds one inference of `dnnHandle` to a task. *taskHandle is null for a new
 * task or a task returned by an earlier call that has not been submitted
 * yet. `input` holds one tensor per model input; *output points to one tensor
 * per model output, whose memory the caller allocates. With
 * inferCtrlParam->more == 1 the task waits for further calls; with 0 it is
 * submitted. Tensors and their memory must stay valid until the task is done.
 */
qxDNNStatus qxDNNInfer(qxDNNTaskHandle* taskHandle, qxDNNTensor** output, const qxDNNTensor* input,
                       qxDNNModelHandle dnnHandle, const qxDNNInferCtrlParam* inferCtrlParam);

/*
 * As qxDNNInfer for a model fed by the resizer, over `roiCount` regions:
 * `input` holds one group of model inputs per region, each output tensor the
 * results of all regions back to back.
 */
qxDNNStatus qxDNNRoiInfer(qxDNNTaskHandle* taskHandle, qxDNNTensor** output,
                          const qxDNNTensor* input, const qxDNNRoi* rois, int32_t roiCount,
                          qxDNNModelHandle dnnHandle, const qxDNNInferCtrlParam* inferCtrlParam);

/*
 * Crops `roi` (inclusive bounds; null for the whole valid image) out of the
 * image `input` and scales it bilinearly to the valid size of `output` on
 * the accelerator, as a new task that is submitted at once; *taskHandle is
 * overwritten with it. Wait for it and release it like an inference task.
 */
qxDNNStatus qxDNNResize(qxDNNTaskHandle* taskHandle, qxDNNTensor* output, const qxDNNTensor* input,
                        const qxDNNRoi* roi, qxDNNResizeCtrlParam* resizeCtrlParam);

/* Releases the next input stage of a task of a multi-stage model. */
qxDNNStatus qxDNNContinueTask(qxDNNTaskHandle taskHandle);

/*
 * Waits until the task is done: `timeout` milliseconds, or without limit
 * when it is 0 or less. QX_DNN_STATUS_TASK_FAILED when the task failed.
 */
qxDNNStatus qxDNNWaitTaskDone(qxDNNTaskHandle taskHandle, int32_t timeout);

/*
 * Gives the task back; blocks until the runtime no longer uses it. The
 * handle is invalid afterwards (until a later request receives the same
 * task).
 */
qxDNNStatus qxDNNReleaseTask(qxDNNTaskHandle taskHandle);

/* ---- Version ------------------------------------------------------------- */

/*
 * The interface and accelerator-runtime versions, "1.8.1_(3.13.27 QXRT)".
 * The same pointer on every call, valid for the life of the process.
 */
const char* qxDNNGetVersion(void);

#ifdef __cplusplus
} /* extern "C" */

/* ---- Custom CPU operators (C++ only; exported with C++ linkage) -------- */

namespace vanto {
namespace dnn {
class Layer;
}  // namespace dnn
}  // namespace vanto

/*
 * Registers `layerCreator` (which returns a new operator) under `layerType`,
 * replacing a creator registered under that name before. Operators created
 * afterwards use it.
 */
qxDNNStatus qxDNNRegisterLayerCreator(const char* layerType, vanto::dnn::Layer* (*layerCreator)());

/* Removes a registration: QX_DNN_STATUS_BAD_ARGUMENT when the name is absent. */
qxDNNStatus qxDNNUnregisterLayerCreator(const char* layerType);
#endif

#endif /* QX_DNN_H_ */
