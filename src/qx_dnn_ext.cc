// The extension calls: model and task queries, and the tensor conversion
// helpers, each a thin front of one accelerator-runtime function.
#include "qx_dnn_ext.h"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "model/model.h"
#include "qx_dnn_checks.h"
#include "qxrt/qxrt.h"
#include "task/task.h"
#include "util/handle.h"

namespace vanto {
namespace dnn {
namespace {

// ---- Shared checks ---------------------------------------------------------

// A query of one value of input (or output) feature `index`: the model query
// checks, the index check, then *out = read(feature).
template <class Feature, class Out, class Read>
qxDNNStatus QueryFeature(Out* out, const char* out_name, qxDNNModelHandle handle, int32_t index,
                         Read read) {
  // ResolveQuery sets status whenever it returns null, so status is read here only after a failed
  // model or out-pointer check; the later failures return their own constant instead.
  qxDNNStatus status;
  const Model* model = ResolveQuery<Model>(out, out_name, handle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  // Fixed at compile time: it picks both the feature list and the name used in the range message,
  // and any Feature other than InputFeature is treated as an output.
  constexpr bool kInput = std::is_same<Feature, InputFeature>::value;
  const std::vector<std::shared_ptr<Feature>>* features;
  // The branch must be constexpr because each accessor's vector type matches only one Feature;
  // without it the other assignment would not compile for that instantiation.
  if constexpr (kInput) {
    features = &model->input_features();
  } else {
    features = &model->output_features();
  }
  // The index is checked only after the handle, so a bad handle is what gets reported first. Both
  // negative and too-large indices give the same message; for a model with two inputs, index 2
  // logs "inputIndex is out of range [0,  2)".
  if (IsOutOfRangeArg(index, features->size(), kInput ? "inputIndex" : "outputIndex")) {
    return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  *out = read(*(*features)[static_cast<size_t>(index)]);
  return QX_DNN_STATUS_OK;
}

// ---- Conversions ----------------------------------------------------------

// The accelerator runtime's element type of a public data type; types
// without one of their own (images, F16, S4, unknown values) are bytes.
qxrt_element_type_t GetQxrtElementType(int32_t data_type) {
  // Indexed directly by the public data type value, one row for each type below
  // QX_DNN_TENSOR_TYPE_MAX.
  static constexpr qxrt_element_type_t kTable[] = {
      QXRT_ELEMENT_UINT8,   QXRT_ELEMENT_UINT8,   QXRT_ELEMENT_UINT8,  QXRT_ELEMENT_UINT8,
      QXRT_ELEMENT_UINT8,   QXRT_ELEMENT_UINT8,   QXRT_ELEMENT_UINT8,  QXRT_ELEMENT_UINT4,
      QXRT_ELEMENT_INT8,    QXRT_ELEMENT_UINT8,   QXRT_ELEMENT_UINT8,  QXRT_ELEMENT_INT16,
      QXRT_ELEMENT_UINT16,  QXRT_ELEMENT_FLOAT32, QXRT_ELEMENT_INT32,  QXRT_ELEMENT_UINT32,
      QXRT_ELEMENT_FLOAT64, QXRT_ELEMENT_INT64,   QXRT_ELEMENT_UINT64,
  };
  // Keeps the table and the enum in step: a new public type without a row stops the build instead
  // of being read past the table's end.
  static_assert(sizeof(kTable) / sizeof(kTable[0]) == QX_DNN_TENSOR_TYPE_MAX, "one row per type");
  // Negative values, MAX itself and anything above it fall back to bytes rather than being used as
  // an index; for example 42 and -1 both yield QXRT_ELEMENT_UINT8.
  if (data_type < 0 || data_type >= QX_DNN_TENSOR_TYPE_MAX) return QXRT_ELEMENT_UINT8;
  return kTable[data_type];
}

// One shape argument together with the parameter name that the null-pointer message reports.
struct ShapeArg {
  const qxDNNTensorShape* shape;
  const char* name;
};

// The checks of a conversion, in their order: null shapes, NONE layouts,
// shapes that are not 4-D.
qxDNNStatus CheckConversion(std::initializer_list<ShapeArg> shapes,
                            std::initializer_list<int32_t> layouts) {
  // Every shape is null-checked before anything else, so a call with two null shapes reports the
  // first one listed. Only this check returns BAD_ARGUMENT; the other two refuse the operation.
  for (const ShapeArg& arg : shapes) {
    if (IsNullArg(arg.shape, arg.name)) return QX_DNN_STATUS_BAD_ARGUMENT;
  }
  // Every layout is checked before any extent is read. The padding helpers pass an empty list, so
  // for them this loop never runs.
  for (int32_t layout : layouts) {
    if (layout == QX_DNN_LAYOUT_NONE) {
      VANTO_LOG(LS_ERROR) << "The layout should not be none";
      return QX_DNN_STATUS_OPERATION_REFUSED;
    }
  }
  // Only shapes with exactly four extents pass, which is what lets DimsByLayout read indices 0 to
  // 3 without a bound check.
  for (const ShapeArg& arg : shapes) {
    if (arg.shape->numDimensions != 4) {
      VANTO_LOG(LS_ERROR) << "The shape dimension should be 4";
      return QX_DNN_STATUS_OPERATION_REFUSED;
    }
  }
  return QX_DNN_STATUS_OK;
}

// N, H, W, C of a 4-D shape ordered by `layout`; the padding helpers pass
// any layout other than NCHW to take the extents as they stand.
qxrt_dims_t DimsByLayout(const qxDNNTensorShape& shape, int32_t layout) {
  const int32_t* d = shape.dimensions;
  // NCHW stores N, C, H, W, so the channel extent moves to last place; for example {2, 3, 3, 5}
  // becomes n=2, h=3, w=5, c=3. Every other layout is read in its stored order.
  if (layout == QX_DNN_LAYOUT_NCHW) return {d[0], d[2], d[3], d[1]};
  return {d[0], d[1], d[2], d[3]};
}

// A plain cast with no range check: deciding whether a layout value is valid is left to the
// runtime call that receives it.
qxrt_layout_type_t RtLayout(int32_t layout) { return static_cast<qxrt_layout_type_t>(layout); }

// hi - lo + 1 of inclusive bounds, saturated to int32 so that an extreme
// region reaches the runtime's range check instead of overflowing.
int32_t InclusiveExtent(int32_t lo, int32_t hi) {
  // Widened to 64 bits before the subtraction; bounds of INT32_MIN and INT32_MAX give 2^32, which
  // a 32-bit subtraction could not hold.
  const int64_t extent = int64_t{hi} - lo + 1;
  // Clamping rather than wrapping keeps the oversized extent oversized, so the runtime still sees
  // a region larger than any image.
  if (extent > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (extent < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(extent);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto

using namespace vanto::dnn;  // NOLINT(build/namespaces)

// ---- Queries ------------------------------------------------------------------

extern "C" qxDNNStatus qxDNNGetEstimateLatency(int32_t* estimateLatency,
                                               qxDNNModelHandle dnnHandle) {
  return QueryValue<Model>(estimateLatency, "estimateLatency", dnnHandle, kModelHandleKind,
                           [](const Model& model) { return model.GetEstimateLatency(); });
}

extern "C" qxDNNStatus qxDNNGetTaskEstimateTime(int32_t* estimate_time,
                                                qxDNNTaskHandle taskHandle) {
  // The task's latency value is narrowed to int32 by a static_cast before it is stored.
  return QueryValue<Task>(
      estimate_time, "estimate_time", taskHandle, kTaskHandleKind,
      [](Task& task) { return static_cast<int32_t>(task.GetEstimateLatency()); });
}

// The out-pointer and model checks are the same as in the other queries; only then is the runtime
// asked for the tag.
extern "C" qxDNNStatus qxDNNGetModelTag(const char** tag, qxDNNModelHandle dnnHandle) {
  qxDNNStatus status;
  const Model* model = ResolveQuery<Model>(tag, "tag", dnnHandle, kModelHandleKind, &status);
  if (model == nullptr) return status;
  // Written only on success: the caller's variable keeps its value otherwise.
  const char* text = nullptr;
  // Any non-success code from the runtime is logged with its number and becomes OPERATION_REFUSED.
  status = ForwardRuntimeStatus("qxrtGetQxmTag", qxrtGetQxmTag(&text, model->qxm_handle()));
  if (status == QX_DNN_STATUS_OK) *tag = text;
  return status;
}

extern "C" qxDNNStatus qxDNNGetInputDesc(const void** desc, qxDNNModelHandle dnnHandle,
                                         int32_t inputIndex) {
  // Hands out the description pointer stored in the feature, the same pointer for every call on
  // that input.
  return QueryFeature<InputFeature>(desc, "desc", dnnHandle, inputIndex,
                                    [](const InputFeature& f) { return f.description; });
}

extern "C" qxDNNStatus qxDNNGetInputSource(int32_t* inputSource, qxDNNModelHandle dnnHandle,
                                           int32_t inputIndex) {
  // The feature's input source, widened or narrowed to int32 for the public type.
  return QueryFeature<InputFeature>(
      inputSource, "inputSource", dnnHandle, inputIndex,
      [](const InputFeature& f) { return static_cast<int32_t>(f.input_source); });
}

extern "C" qxDNNStatus qxDNNGetOutputDesc(const void** desc, qxDNNModelHandle dnnHandle,
                                          int32_t outputIndex) {
  // Same as the input description, but looked up and range-checked against the output list.
  return QueryFeature<OutputFeature>(desc, "desc", dnnHandle, outputIndex,
                                     [](const OutputFeature& f) { return f.description; });
}

extern "C" qxDNNStatus qxDNNGetOutputOperatorType(int32_t* operatorType, qxDNNModelHandle dnnHandle,
                                                  int32_t outputIndex) {
  // The stored operator type, cast to int32 for the public type.
  return QueryFeature<OutputFeature>(
      operatorType, "operatorType", dnnHandle, outputIndex,
      [](const OutputFeature& f) { return static_cast<int32_t>(f.operator_type); });
}

// ---- Conversions ----------------------------------------------------------------

extern "C" qxDNNStatus qxDNNGetLayoutName(const char** name, int layout) {
  // Nothing is checked locally: a null name pointer and an out-of-range layout both reach the
  // runtime and come back as refusals.
  return ForwardRuntimeStatus("qxrtGetLayoutName", qxrtGetLayoutName(name, RtLayout(layout)));
}

extern "C" qxDNNStatus qxDNNConvertEndianness(void* output, const void* input, uint32_t size) {
  // Pointers and size are passed as given; the runtime checks them and its failures are forwarded.
  return ForwardRuntimeStatus("qxrtConvertEndianness", qxrtConvertEndianness(output, input, size));
}

extern "C" qxDNNStatus qxDNNUnquantizeByScale(float* output, int32_t dataType, int32_t layout,
                                              const qxDNNTensorShape* shape, const float* scales,
                                              const void* input) {
  // One shape and one layout. The scales and data pointers are not checked here.
  const qxDNNStatus status = CheckConversion({{shape, "shape"}}, {layout});
  if (status != QX_DNN_STATUS_OK) return status;
  // The extents are first put in N, H, W, C order by layout and then copied into the unsigned
  // record the scale call takes. An NCHW shape {1, 2, 3, 1} gives c=2, so two scales are used.
  const qxrt_dims_t d = DimsByLayout(*shape, layout);
  const qxrt_dimension_t dims = {static_cast<uint32_t>(d.n), static_cast<uint32_t>(d.h),
                                 static_cast<uint32_t>(d.w), static_cast<uint32_t>(d.c)};
  return ForwardRuntimeStatus(
      "qxrtUnquantizeByScale",
      qxrtUnquantizeByScale(output, GetQxrtElementType(dataType), dims, scales, input));
}

extern "C" qxDNNStatus qxDNNConvertLayout(void* output, int32_t outputLayout, const void* input,
                                          int32_t inputLayout, int32_t dataType,
                                          const qxDNNTensorShape* shape, bool swapBytes) {
  // Both layouts must be something other than NONE, but the extents are read only in the input
  // layout's order.
  const qxDNNStatus status = CheckConversion({{shape, "shape"}}, {outputLayout, inputLayout});
  if (status != QX_DNN_STATUS_OK) return status;
  return ForwardRuntimeStatus("qxrtConvertLayout",
                              qxrtConvertLayout(output, RtLayout(outputLayout), input,
                                                RtLayout(inputLayout), GetQxrtElementType(dataType),
                                                DimsByLayout(*shape, inputLayout), swapBytes));
}

extern "C" qxDNNStatus qxDNNConvertLayoutRoi(void* output, int32_t outputLayout, const void* input,
                                             int32_t inputLayout, int32_t dataType,
                                             const qxDNNTensorShape* shape, bool swapBytes,
                                             qxDNNRoi roi) {
  const qxDNNStatus status = CheckConversion({{shape, "shape"}}, {outputLayout, inputLayout});
  if (status != QX_DNN_STATUS_OK) return status;
  // The full extents, in input-layout order. They set the batch and channel spans of the region
  // and are also passed to the runtime as the tensor's size.
  const qxrt_dims_t dims = DimsByLayout(*shape, inputLayout);
  // The region starts at batch 0 and channel 0 and spans every batch and channel; only rows and
  // columns are limited. With inclusive bounds 0 to 2 and 0 to 3, the extents are 3 rows and 4
  // columns.
  const qxrt_roi_t region = {0,
                             roi.top,
                             roi.left,
                             0,
                             dims.n,
                             InclusiveExtent(roi.top, roi.bottom),
                             InclusiveExtent(roi.left, roi.right),
                             dims.c};
  // The runtime checks whether the region fits the tensor; a refusal here is logged under the
  // runtime function's name.
  return ForwardRuntimeStatus(
      "qxrtConvertLayoutRoi",
      qxrtConvertLayoutRoi(output, RtLayout(outputLayout), input, RtLayout(inputLayout),
                           GetQxrtElementType(dataType), dims, swapBytes, &region));
}

extern "C" qxDNNStatus qxDNNConvertLayoutToNative1HW1(void* output, const void* input,
                                                      int32_t layout, int32_t dataType,
                                                      const qxDNNTensorShape* shape, bool swapBytes,
                                                      int32_t n, int32_t c) {
  const qxDNNStatus status = CheckConversion({{shape, "shape"}}, {layout});
  if (status != QX_DNN_STATUS_OK) return status;
  // n and c choose the batch and channel of the H×W plane; they are passed through without a local
  // range check.
  return ForwardRuntimeStatus(
      "qxrtConvertLayoutToNative1HW1",
      qxrtConvertLayoutToNative1HW1(output, input, RtLayout(layout), GetQxrtElementType(dataType),
                                    DimsByLayout(*shape, layout), swapBytes, n, c));
}

extern "C" qxDNNStatus qxDNNConvertLayoutToNative111C(void* output, const void* input,
                                                      int32_t layout, int32_t dataType,
                                                      const qxDNNTensorShape* shape, bool swapBytes,
                                                      int32_t n, int32_t h, int32_t w) {
  const qxDNNStatus status = CheckConversion({{shape, "shape"}}, {layout});
  if (status != QX_DNN_STATUS_OK) return status;
  // n, h and w choose the pixel whose C values are extracted; they are passed through unchecked.
  return ForwardRuntimeStatus(
      "qxrtConvertLayoutToNative111C",
      qxrtConvertLayoutToNative111C(output, input, RtLayout(layout), GetQxrtElementType(dataType),
                                    DimsByLayout(*shape, layout), swapBytes, n, h, w));
}

extern "C" qxDNNStatus qxDNNConvertLayoutToNative1111(void* output, const void* input,
                                                      int32_t layout, int32_t dataType,
                                                      const qxDNNTensorShape* shape, bool swapBytes,
                                                      uint64_t position) {
  const qxDNNStatus status = CheckConversion({{shape, "shape"}}, {layout});
  if (status != QX_DNN_STATUS_OK) return status;
  // The position packs two coordinates: the upper 32 bits give n and the lower 32 bits give h,
  // while w and c are always 0. For example, (1 << 32) | 2 selects n=1, h=2.
  const qxrt_dims_t coordinate = {static_cast<int32_t>(static_cast<uint32_t>(position >> 32)),
                                  static_cast<int32_t>(static_cast<uint32_t>(position)), 0, 0};
  return ForwardRuntimeStatus(
      "qxrtConvertLayoutToNative1111",
      qxrtConvertLayoutToNative1111(output, input, RtLayout(layout), GetQxrtElementType(dataType),
                                    DimsByLayout(*shape, layout), swapBytes, coordinate));
}

extern "C" qxDNNStatus qxDNNAddPadding(void* output, const qxDNNTensorShape* outputShape,
                                       const void* input, const qxDNNTensorShape* inputShape,
                                       int32_t dataType) {
  // No layouts are passed, so only the null and 4-D checks apply, output shape first.
  const qxDNNStatus status =
      CheckConversion({{outputShape, "outputShape"}, {inputShape, "inputShape"}}, {});
  if (status != QX_DNN_STATUS_OK) return status;
  // Both shapes are read in stored order, since any layout other than NCHW leaves the extents as
  // they are.
  return ForwardRuntimeStatus(
      "qxrtAddPadding",
      qxrtAddPadding(output, DimsByLayout(*outputShape, QX_DNN_LAYOUT_NHWC), input,
                     DimsByLayout(*inputShape, QX_DNN_LAYOUT_NHWC), GetQxrtElementType(dataType)));
}

extern "C" qxDNNStatus qxDNNRemovePadding(void* output, const qxDNNTensorShape* outputShape,
                                          const void* input, const qxDNNTensorShape* inputShape,
                                          int32_t dataType) {
  const qxDNNStatus status =
      CheckConversion({{outputShape, "outputShape"}, {inputShape, "inputShape"}}, {});
  if (status != QX_DNN_STATUS_OK) return status;
  // The same stored-order reading of both shapes as in AddPadding, with the dense and padded roles
  // reversed.
  return ForwardRuntimeStatus(
      "qxrtRemovePadding", qxrtRemovePadding(output, DimsByLayout(*outputShape, QX_DNN_LAYOUT_NHWC),
                                             input, DimsByLayout(*inputShape, QX_DNN_LAYOUT_NHWC),
                                             GetQxrtElementType(dataType)));
}
