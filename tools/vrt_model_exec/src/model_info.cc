/*
 * Turns what the runtime reports about a packed model file into text on standard output.
 * get_model_info takes the model name list and prints either the one model --model_name names or
 * the list followed by every model. print_model_info asks for stage, input and output counts, then
 * each tensor's properties and each input's per-stage ROI. It builds the whole description in a
 * string stream, so nothing of a model is printed unless every query succeeded. Names of codes
 * come from tables or a map, and any code they lack prints as its decimal value.
 */
#include "model_info.h"

#include <glog/logging.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>

#include "entry.h"
#include "flags.h"

namespace vrt_tool {
namespace {

// TableName indexes this array by the type code itself, so entry i is the text for code i; for
// example, 13 prints QX_DNN_TENSOR_TYPE_F32.
constexpr const char* kTensorType[] = {
    "QX_DNN_IMG_TYPE_Y",      "QX_DNN_IMG_TYPE_NV12",   "QX_DNN_IMG_TYPE_NV12_SEPARATE",
    "QX_DNN_IMG_TYPE_YUV444", "QX_DNN_IMG_TYPE_RGB",    "QX_DNN_IMG_TYPE_BGR",
    "QX_DNN_TENSOR_TYPE_S4",  "QX_DNN_TENSOR_TYPE_U4",  "QX_DNN_TENSOR_TYPE_S8",
    "QX_DNN_TENSOR_TYPE_U8",  "QX_DNN_TENSOR_TYPE_F16", "QX_DNN_TENSOR_TYPE_S16",
    "QX_DNN_TENSOR_TYPE_U16", "QX_DNN_TENSOR_TYPE_F32", "QX_DNN_TENSOR_TYPE_S32",
    "QX_DNN_TENSOR_TYPE_U32", "QX_DNN_TENSOR_TYPE_F64", "QX_DNN_TENSOR_TYPE_S64",
    "QX_DNN_TENSOR_TYPE_U64", "QX_DNN_TENSOR_TYPE_MAX",
};

// Indexed the same way: 0, 1 and 2 give NONE, SHIFT and SCALE.
constexpr const char* kQuantiType[] = {"NONE", "SHIFT", "SCALE"};

// Layout codes are not contiguous (0, 2 and 255 in the tests), so a map is used instead of an
// indexed table; the function-local static is built once, on first use.
const std::map<int32_t, std::string>& TensorLayout() {
  static const std::map<int32_t, std::string> layouts = {
      {QX_DNN_LAYOUT_NHWC, "QX_DNN_LAYOUT_NHWC"},
      {QX_DNN_LAYOUT_NCHW, "QX_DNN_LAYOUT_NCHW"},
      {QX_DNN_LAYOUT_NONE, "QX_DNN_LAYOUT_NONE"},
  };
  return layouts;
}

// N is deduced from the array, and the value is checked at both ends: -1 or 20 against the
// 20-entry type table prints as "-1" or "20".
template <size_t N>
std::string TableName(const char* const (&table)[N], int32_t value) {
  if (value >= 0 && static_cast<size_t>(value) < N) return table[value];
  return std::to_string(value);
}

// The 69-dash rule that opens and closes each model's description.
const std::string kModelRule(69, '-');

// "shift data: 1,2," or "scale data: 0.5,0.25,"; nothing for NONE.
void QuantiValues(std::ostream& out, const qxDNNTensorProperties& props) {
  // Every value is followed by a comma, the last included. The cast makes a shift value print as a
  // number even if its element type is a character type.
  if (props.quantiType == QX_DNN_QUANTI_TYPE_SHIFT) {
    out << "shift data: ";
    for (int32_t i = 0; i < props.shift.shiftNumber; ++i) {
      out << static_cast<unsigned>(props.shift.shiftValues[i]) << ",";
    }
    out << "\n";
  } else if (props.quantiType == QX_DNN_QUANTI_TYPE_SCALE) {
    out << "scale data: ";
    for (int32_t i = 0; i < props.scale.scaleNumber; ++i) out << props.scale.scaleValues[i] << ",";
    out << "\n";
  }
}

// The lines every input and output block starts with.
void TensorLines(std::ostream& out, const char* side, int32_t index,
                 const qxDNNTensorProperties& props) {
  // Order of each tensor block: index, valid shape, aligned shape, type, layout, quantisation
  // kind.
  out << side << "[" << index << "]: \n"
      << "valid shape: " << ShapeText(props.validShape) << "\n"
      << "aligned shape: " << ShapeText(props.alignedShape) << "\n"
      << "tensor type: " << TensorTypeName(props.tensorType) << "\n"
      << "tensor layout: " << LayoutName(props.tensorLayout) << "\n"
      << "quanti type: " << QuantiName(props.quantiType) << "\n";
}

}  // namespace

std::string TensorTypeName(int32_t type) { return TableName(kTensorType, type); }

std::string QuantiName(int32_t kind) { return TableName(kQuantiType, kind); }

// A single lookup, compared against the end of the same static map.
std::string LayoutName(int32_t layout) {
  const auto it = TensorLayout().find(layout);
  return it != TensorLayout().end() ? it->second : std::to_string(layout);
}

std::string ShapeText(const qxDNNTensorShape& shape) {
  // The count is clamped into [0, QX_DNN_MAX_DIMENSIONS], so a negative count gives "()" and an
  // oversized one stops at the end of the dimensions array.
  const int32_t count = std::clamp<int32_t>(shape.numDimensions, 0, QX_DNN_MAX_DIMENSIONS);
  std::string text = "(";
  for (int32_t i = 0; i < count; ++i) text += std::to_string(shape.dimensions[i]) + ",";
  return text + ")";
}

std::string ModelListText(const char* const* names, int32_t count) {
  std::ostringstream out;
  // "model" stays singular whatever the count; a count of 0 gives the header and a bare newline.
  out << "This model file has " << count << " model:\n";
  for (int32_t i = 0; i < count; ++i) out << "[" << names[i] << "]\t";
  out << "\n";
  return out.str();
}

// Echoes the flag's value and always returns -1.
int ReportModelNotFound(const char* const* names, int32_t count) {
  LOG(ERROR) << "parameter error! model_name [" << FLAGS_model_name << "] is not found;\n"
             << ModelListText(names, count);
  return -1;
}

int print_model_info(qxDNNPackedModelHandle packed, const char* name) {
  qxDNNModelHandle model = nullptr;
  int status = qxDNNGetModelHandle(&model, packed, name);
  // Each failing query returns its status through LogFailed before anything reaches standard
  // output.
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetModelHandle", status);
  int32_t stages = 0, inputs = 0, outputs = 0;
  // The stage count drives the per-stage ROI loop of every input.
  status = qxDNNGetInputStageCount(&stages, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputStageCount", status);
  status = qxDNNGetInputCount(&inputs, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputCount", status);
  status = qxDNNGetOutputCount(&outputs, model);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetOutputCount", status);

  std::ostringstream out;
  out << kModelRule << "\n[model name]: " << name << "\n\nstage count: " << stages << "\n";
  for (int32_t i = 0; i < inputs; ++i) {
    qxDNNTensorProperties props{};
    status = qxDNNGetInputTensorProperties(&props, model, i);
    if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputTensorProperties", status);
    TensorLines(out, "input", i, props);
    QuantiValues(out, props);
    // One ROI line per stage, printed as left, top, right, bottom.
    for (int32_t j = 0; j < stages; ++j) {
      qxDNNRoi roi{};
      status = qxDNNGetInputStageRequiredRoi(&roi, model, i, j);
      if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetInputStageRequiredRoi", status);
      out << "stage[" << j << "]: (" << roi.left << ", " << roi.top << ", " << roi.right << ", "
          << roi.bottom << ")\n";
    }
    out << "\n";
  }
  for (int32_t i = 0; i < outputs; ++i) {
    qxDNNTensorProperties props{};
    status = qxDNNGetOutputTensorProperties(&props, model, i);
    if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetOutputTensorProperties", status);
    TensorLines(out, "output", i, props);
    // With no quantisation, QuantiValues would write nothing, so an explicit newline ends the
    // block instead.
    if (props.quantiType == QX_DNN_QUANTI_TYPE_NONE) {
      out << "\n";
    } else {
      QuantiValues(out, props);
    }
  }
  out << kModelRule << "\n";
  // std::endl also flushes the description.
  std::cout << out.str() << std::endl;
  return 0;
}

int get_model_info(qxDNNPackedModelHandle packed) {
  const char** names = nullptr;
  int32_t count = 0;
  int status = qxDNNGetModelNameList(&names, &count, packed);
  if (status != QX_DNN_STATUS_OK) return LogFailed("qxDNNGetModelNameList", status);
  // Built up front, but printed only on the all-models path.
  const std::string list = ModelListText(names, count);
  if (!FLAGS_model_name.empty()) {
    for (int32_t i = 0; i < count; ++i) {
      // Only the first name equal to the flag is described; later duplicates are never reached.
      if (FLAGS_model_name != names[i]) continue;
      status = print_model_info(packed, names[i]);
      return status != 0 ? LogFailed("print_model_info", status) : 0;
    }
    // Reached only when no name matched.
    return ReportModelNotFound(names, count);
  }
  std::cout << list;
  for (int32_t i = 0; i < count; ++i) {
    // Stops at the first model whose description fails.
    status = print_model_info(packed, names[i]);
    if (status != 0) return LogFailed("print_model_info", status);
  }
  return 0;
}

}  // namespace vrt_tool
