#include "infer.h"

#include <glog/logging.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <queue>

namespace vrt_tool {
namespace {

// Reads element `index` of a buffer of T as a float.
template <typename T>
float ElementAs(const uint8_t* data, int64_t index) {
  T value;
  std::memcpy(&value, data + index * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return static_cast<float>(value);
}

using ElementReader = float (*)(const uint8_t*, int64_t);

// The reader and width of the element types a score can come from.
bool ScoreElement(int32_t type, ElementReader* read, int64_t* width) {
  switch (type) {
    case QX_DNN_TENSOR_TYPE_S8: *read = ElementAs<int8_t>; *width = 1; return true;
    case QX_DNN_TENSOR_TYPE_U8: *read = ElementAs<uint8_t>; *width = 1; return true;
    case QX_DNN_TENSOR_TYPE_S16: *read = ElementAs<int16_t>; *width = 2; return true;
    case QX_DNN_TENSOR_TYPE_U16: *read = ElementAs<uint16_t>; *width = 2; return true;
    case QX_DNN_TENSOR_TYPE_F32: *read = ElementAs<float>; *width = 4; return true;
    case QX_DNN_TENSOR_TYPE_S32: *read = ElementAs<int32_t>; *width = 4; return true;
    case QX_DNN_TENSOR_TYPE_U32: *read = ElementAs<uint32_t>; *width = 4; return true;
    case QX_DNN_TENSOR_TYPE_F64: *read = ElementAs<double>; *width = 8; return true;
    case QX_DNN_TENSOR_TYPE_S64: *read = ElementAs<int64_t>; *width = 8; return true;
    case QX_DNN_TENSOR_TYPE_U64: *read = ElementAs<uint64_t>; *width = 8; return true;
    default: return false;
  }
}

// Product of the shape's extents; -1 when one is negative or it overflows.
int64_t ElementCount(const qxDNNTensorShape& shape, int32_t first, int32_t end) {
  int64_t count = 1;
  for (int32_t i = first; i < end; ++i) {
    if (shape.dimensions[i] < 0 || __builtin_mul_overflow(count, shape.dimensions[i], &count)) {
      return -1;
    }
  }
  return count;
}

int32_t Dimensions(const qxDNNTensorShape& shape) {
  return std::clamp<int32_t>(shape.numDimensions, 0, QX_DNN_MAX_DIMENSIONS);
}

// Ranks a higher score first and, among equal scores, the larger position;
// NaN ranks below every number.
bool Better(const Classification& a, const Classification& b) {
  const bool a_nan = std::isnan(a.score);
  const bool b_nan = std::isnan(b.score);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.score != b.score) return a.score > b.score;
  return a.id > b.id;
}

}  // namespace

int prepare_output_tensor(qxDNNTensor* outputs, qxDNNModelHandle model, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    qxDNNTensor& tensor = outputs[i];
    int status = qxDNNGetOutputTensorProperties(&tensor.properties, model, i);
    if (status != QX_DNN_STATUS_OK) {
      LOG(ERROR) << "qxDNNGetOutputTensorProperties failed"
                 << ", error code:" << status;
      return status;
    }
    // A negative size reaches the allocator as 0, which it refuses.
    const int32_t size = std::max<int32_t>(tensor.properties.alignedByteSize, 0);
    status = qxSysAllocCachedMem(&tensor.sysMem[0], static_cast<uint32_t>(size));
    if (status != QX_SYS_STATUS_OK) {
      LOG(ERROR) << "qxSysAllocCachedMem failed"
                 << ", error code:" << status;
      return status;
    }
  }
  return 0;
}

void get_topk_result(const qxDNNTensor& tensor, std::vector<Classification>& results, int k) {
  const qxSysMem& mem = tensor.sysMem[0];
  qxSysFlushMem(&mem, QX_SYS_FLUSH_INVALIDATE);
  const qxDNNTensorProperties& props = tensor.properties;
  ElementReader read = nullptr;
  int64_t width = 0;
  if (!ScoreElement(props.tensorType, &read, &width)) {
    LOG(ERROR) << "get topk result failed! tensor type not support, given: " << props.tensorType;
    return;
  }
  if (k < 1 || mem.virtAddr == nullptr) return;

  const qxDNNTensorShape& valid = props.validShape;
  const qxDNNTensorShape& aligned = props.alignedShape;
  const bool nchw = props.tensorLayout == QX_DNN_LAYOUT_NCHW;
  const int32_t aligned_dims = Dimensions(aligned);
  // Elements past the aligned shape or the allocation are never read.
  const int64_t capacity = std::min<int64_t>(ElementCount(aligned, 0, aligned_dims),
                                             static_cast<int64_t>(mem.memSize) / width);
  const int64_t stride = nchw && aligned_dims >= 4 ? ElementCount(aligned, 2, 4) : 1;
  const int64_t count = Dimensions(valid) >= 4 ? ElementCount(valid, 1, 4) : 0;
  const int64_t channels = aligned_dims >= 4 ? aligned.dimensions[3] : 0;
  const int32_t kind = props.quantiType;
  const bool quantised = kind == QX_DNN_QUANTI_TYPE_SHIFT || kind == QX_DNN_QUANTI_TYPE_SCALE;
  const int64_t values = kind == QX_DNN_QUANTI_TYPE_SHIFT   ? props.shift.shiftNumber
                         : kind == QX_DNN_QUANTI_TYPE_SCALE ? props.scale.scaleNumber
                                                            : 0;
  if (quantised && (stride < 1 || (!nchw && channels < 1))) return;

  const auto* data = static_cast<const uint8_t*>(mem.virtAddr);
  const auto worse = [](const Classification& a, const Classification& b) { return Better(a, b); };
  std::priority_queue<Classification, std::vector<Classification>, decltype(worse)> heap(worse);
  for (int64_t i = 0; i < count && i <= INT32_MAX; ++i) {
    const int64_t position = quantised ? i * stride : i;
    if (position >= capacity) break;
    float score = read(data, position);
    if (quantised) {
      const int64_t channel = nchw ? i : i % channels;
      if (channel >= values) break;
      if (kind == QX_DNN_QUANTI_TYPE_SHIFT) {
        score = score / std::ldexp(1.0f, props.shift.shiftValues[channel]);
      } else {
        score = score * props.scale.scaleValues[channel];
      }
    }
    heap.push({static_cast<int32_t>(i), score, ""});
    if (heap.size() > static_cast<size_t>(k)) heap.pop();
  }
  const size_t first = results.size();
  for (; !heap.empty(); heap.pop()) results.push_back(heap.top());
  std::reverse(results.begin() + static_cast<std::ptrdiff_t>(first), results.end());
}

int model_inference(qxDNNPackedModelHandle packed) {
  (void)packed;
  LOG(ERROR) << "model inference is not built yet";
  return -1;
}

}  // namespace vrt_tool
