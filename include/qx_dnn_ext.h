/*
 * Extensions of the model runtime's public interface: further queries of a
 * loaded model or a live task, and tensor conversion helpers that run on the
 * CPU outside any inference.
 */
#ifndef QX_DNN_EXT_H_
#define QX_DNN_EXT_H_

#include <stdbool.h>
#include <stdint.h>

#include "qx_dnn.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Queries --------------------------------------------------------------- */

/*
 * Each checks its out-pointer, then its handle, then its index, and writes
 * nothing on failure. Pointers handed out point into the loaded model and
 * stay valid until its packed model is released.
 */

/* The model's estimated run time, microseconds. */
qxDNNStatus qxDNNGetEstimateLatency(int32_t* estimateLatency, qxDNNModelHandle dnnHandle);

/* The task's estimated run time, microseconds. */
qxDNNStatus qxDNNGetTaskEstimateTime(int32_t* estimate_time, qxDNNTaskHandle taskHandle);

/*
 * The tag text of the model's compiled model file. A file without a tag
 * gives QX_DNN_STATUS_OPERATION_REFUSED and leaves *tag untouched.
 */
qxDNNStatus qxDNNGetModelTag(const char** tag, qxDNNModelHandle dnnHandle);

/* The compiled model's description of an input; null when it has none. */
qxDNNStatus qxDNNGetInputDesc(const void** desc, qxDNNModelHandle dnnHandle, int32_t inputIndex);

/* Where an input comes from: 0 memory, 1 the resizer, 2 the pyramid. */
qxDNNStatus qxDNNGetInputSource(int32_t* inputSource, qxDNNModelHandle dnnHandle,
                                int32_t inputIndex);

/* The compiled model's description of an output; null when it has none. */
qxDNNStatus qxDNNGetOutputDesc(const void** desc, qxDNNModelHandle dnnHandle,
                               int32_t outputIndex);

/* The operator type the compiled model records for an output. */
qxDNNStatus qxDNNGetOutputOperatorType(int32_t* operatorType, qxDNNModelHandle dnnHandle,
                                       int32_t outputIndex);

/* ---- Tensor conversion ----------------------------------------------------- */

/*
 * Layouts are the accelerator runtime's layout numbers (0 NHWC and 2 NCHW are
 * the public QX_DNN_LAYOUT_NHWC and QX_DNN_LAYOUT_NCHW); QX_DNN_LAYOUT_NONE
 * (255) is refused wherever a layout describes data. `dataType` is a
 * qxDNNDataType: image types, F16, S4 and unknown values are handled as
 * unsigned 8-bit elements. Shapes must have 4 dimensions, ordered by the
 * layout that describes them (N, C, H, W for NCHW, else N, H, W, C); the
 * padding helpers take them as N, H, W, C. With `swapBytes` every element
 * wider than one byte has its bytes reversed while it is converted.
 *
 * Results: QX_DNN_STATUS_OK; QX_DNN_STATUS_BAD_ARGUMENT for a null shape;
 * QX_DNN_STATUS_OPERATION_REFUSED for a NONE layout, a shape that is not 4-D,
 * or a failure of the conversion itself (null data, unknown layout, region
 * out of range), whose code is logged. Data pointers are not checked before
 * the conversion runs.
 */

/* The name of an accelerator-runtime layout number. */
qxDNNStatus qxDNNGetLayoutName(const char** name, int layout);

/* Reverses the order of `size` bytes: output[i] = input[size - 1 - i]. */
qxDNNStatus qxDNNConvertEndianness(void* output, const void* input, uint32_t size);

/* Integer data to floats, per channel: value * scales[c]. */
qxDNNStatus qxDNNUnquantizeByScale(float* output, int32_t dataType, int32_t layout,
                                   const qxDNNTensorShape* shape, const float* scales,
                                   const void* input);

/* The whole tensor of `shape` (in inputLayout's order) from inputLayout to outputLayout. */
qxDNNStatus qxDNNConvertLayout(void* output, int32_t outputLayout, const void* input,
                               int32_t inputLayout, int32_t dataType,
                               const qxDNNTensorShape* shape, bool swapBytes);

/*
 * As qxDNNConvertLayout, for the rows and columns inside `roi` (bounds
 * inclusive), every batch and channel.
 */
qxDNNStatus qxDNNConvertLayoutRoi(void* output, int32_t outputLayout, const void* input,
                                  int32_t inputLayout, int32_t dataType,
                                  const qxDNNTensorShape* shape, bool swapBytes, qxDNNRoi roi);

/* The plane (n, :, :, c) of a tensor in `layout`, as dense H x W elements. */
qxDNNStatus qxDNNConvertLayoutToNative1HW1(void* output, const void* input, int32_t layout,
                                           int32_t dataType, const qxDNNTensorShape* shape,
                                           bool swapBytes, int32_t n, int32_t c);

/* The channels (n, h, w, :) of a tensor in `layout`, as dense C elements. */
qxDNNStatus qxDNNConvertLayoutToNative111C(void* output, const void* input, int32_t layout,
                                           int32_t dataType, const qxDNNTensorShape* shape,
                                           bool swapBytes, int32_t n, int32_t h, int32_t w);

/*
 * One element of a tensor in `layout`. `position` packs its coordinate: n in
 * the upper 32 bits, h in the lower 32 bits; w and c are 0.
 */
qxDNNStatus qxDNNConvertLayoutToNative1111(void* output, const void* input, int32_t layout,
                                           int32_t dataType, const qxDNNTensorShape* shape,
                                           bool swapBytes, uint64_t position);

/* Copies the dense `input` into the larger dense `output`, zero elsewhere. */
qxDNNStatus qxDNNAddPadding(void* output, const qxDNNTensorShape* outputShape, const void* input,
                            const qxDNNTensorShape* inputShape, int32_t dataType);

/* Copies the leading `outputShape` part of the padded `input` into `output`. */
qxDNNStatus qxDNNRemovePadding(void* output, const qxDNNTensorShape* outputShape,
                               const void* input, const qxDNNTensorShape* inputShape,
                               int32_t dataType);

#ifdef __cplusplus
}
#endif

#endif /* QX_DNN_EXT_H_ */
