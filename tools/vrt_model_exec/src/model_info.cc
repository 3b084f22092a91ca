#include "model_info.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace vrt_tool {
namespace {

constexpr const char* kTensorType[] = {
    "QX_DNN_IMG_TYPE_Y",      "QX_DNN_IMG_TYPE_NV12",   "QX_DNN_IMG_TYPE_NV12_SEPARATE",
    "QX_DNN_IMG_TYPE_YUV444", "QX_DNN_IMG_TYPE_RGB",    "QX_DNN_IMG_TYPE_BGR",
    "QX_DNN_TENSOR_TYPE_S4",  "QX_DNN_TENSOR_TYPE_U4",  "QX_DNN_TENSOR_TYPE_S8",
    "QX_DNN_TENSOR_TYPE_U8",  "QX_DNN_TENSOR_TYPE_F16", "QX_DNN_TENSOR_TYPE_S16",
    "QX_DNN_TENSOR_TYPE_U16", "QX_DNN_TENSOR_TYPE_F32", "QX_DNN_TENSOR_TYPE_S32",
    "QX_DNN_TENSOR_TYPE_U32", "QX_DNN_TENSOR_TYPE_F64", "QX_DNN_TENSOR_TYPE_S64",
    "QX_DNN_TENSOR_TYPE_U64", "QX_DNN_TENSOR_TYPE_MAX",
};

constexpr const char* kQuantiType[] = {"NONE", "SHIFT", "SCALE"};

const std::map<int32_t, std::string>& TensorLayout() {
  static const std::map<int32_t, std::string> layouts = {
      {QX_DNN_LAYOUT_NHWC, "QX_DNN_LAYOUT_NHWC"},
      {QX_DNN_LAYOUT_NCHW, "QX_DNN_LAYOUT_NCHW"},
      {QX_DNN_LAYOUT_NONE, "QX_DNN_LAYOUT_NONE"},
  };
  return layouts;
}

template <size_t N>
std::string TableName(const char* const (&table)[N], int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < N) return table[value];
  return std::to_string(value);
}

}  // namespace

std::string TensorTypeName(int32_t type) { return TableName(kTensorType, type); }

std::string QuantiName(int32_t kind) { return TableName(kQuantiType, kind); }

std::string LayoutName(int32_t layout) {
  const auto it = TensorLayout().find(layout);
  return it != TensorLayout().end() ? it->second : std::to_string(layout);
}

std::string ShapeText(const qxDNNTensorShape& shape) {
  const int32_t count = std::clamp<int32_t>(shape.numDimensions, 0, QX_DNN_MAX_DIMENSIONS);
  std::string text = "(";
  for (int32_t i = 0; i < count; ++i) text += std::to_string(shape.dimensions[i]) + ",";
  return text + ")";
}

std::string ModelListText(const char* const* names, int32_t count) {
  std::ostringstream out;
  out << "This model file has " << count << " model:\n";
  for (int32_t i = 0; i < count; ++i) out << "[" << names[i] << "]\t";
  out << "\n";
  return out.str();
}

}  // namespace vrt_tool
