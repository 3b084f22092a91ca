// Texts of model information that every mode uses: the names of element
// types, layouts and quantisation kinds, shapes and the model list.
#ifndef VRT_MODEL_EXEC_MODEL_INFO_H_
#define VRT_MODEL_EXEC_MODEL_INFO_H_

#include <string>

#include "qx_dnn.h"

namespace vrt_tool {

// "QX_DNN_IMG_TYPE_Y" .. "QX_DNN_TENSOR_TYPE_MAX"; a value outside the
// table prints as its decimal value.
std::string TensorTypeName(int32_t type);
// "QX_DNN_LAYOUT_NHWC", "QX_DNN_LAYOUT_NCHW", "QX_DNN_LAYOUT_NONE", or the
// code in decimal.
std::string LayoutName(int32_t layout);
// "NONE", "SHIFT", "SCALE", or the value in decimal.
std::string QuantiName(int32_t kind);

// "(1,3,224,224,)": every extent followed by a comma; "()" for none.
std::string ShapeText(const qxDNNTensorShape& shape);

// "This model file has N model:\n" then "[name]\t" per model and "\n".
std::string ModelListText(const char* const* names, int32_t count);

// Logs that --model_name names none of the models, with the model list; -1.
int ReportModelNotFound(const char* const* names, int32_t count);

// The model_info mode: the model list and every model's description, or
// only the model --model_name names. 0, -1 or the failing query's status.
int get_model_info(qxDNNPackedModelHandle packed);
// Writes one model's description to standard output once every query
// succeeded. 0 or the failing query's status.
int print_model_info(qxDNNPackedModelHandle packed, const char* name);

}  // namespace vrt_tool

#endif  // VRT_MODEL_EXEC_MODEL_INFO_H_
