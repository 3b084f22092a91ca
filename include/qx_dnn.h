/*
 * The model runtime's public interface: records, status codes and the qxDNN
 * functions.
 */
#ifndef QX_DNN_H_
#define QX_DNN_H_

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

/* Opaque handles; the runtime checks every handle it is given. */
typedef void* qxDNNPackedModelHandle;
typedef void* qxDNNModelHandle;
typedef void* qxDNNTaskHandle;

#ifdef __cplusplus
}
#endif

#endif /* QX_DNN_H_ */
