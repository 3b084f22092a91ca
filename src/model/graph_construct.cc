// The graph of a model loaded from a compiled model file: one accelerator
// node standing for the compiled model, with graph inputs and outputs of the
// same names, built from the accelerator runtime's description alone.
#include <unordered_map>

#include "model/graph.h"
#include "model/qxrt_check.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {

namespace {

// Op type that Node::Construct gives the single node built from a compiled model.
constexpr char kOpuOpType[] = "OPU";

// The names of `count` features, in order, appended to `names`.
int AppendFeatureNames(const qxrt_feature_handle_t* handles, uint32_t count,
                       std::vector<std::string>* names) {
  // Handles are read in index order, so names land in `names` in the runtime's feature order. The
  // first failing name query returns early and leaves the names already appended in place.
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = nullptr;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureName(&name, handles[i]));
    names->emplace_back(name);
  }
  // Reached only when every one of the `count` names was read.
  return 0;
}

}  // namespace

// Fills the op type, the node name and the input and output names from runtime queries. A failure
// partway returns early and leaves the fields set so far, so the node can be partly filled.
int Node::Construct(qxrt_model_handle_t model) {
  op_type_ = kOpuOpType;
  const char* name = nullptr;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetModelName(&name, model));
  name_ = name;

  uint32_t count = 0;
  const qxrt_feature_handle_t* handles = nullptr;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputFeatureNumber(&count, model));
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputFeatureHandles(&handles, model));
  // Any nonzero status from the helper becomes -1 here, whatever the runtime reported.
  if (AppendFeatureNames(handles, count, &inputs_) != 0) return -1;

  // `count` and `handles` are reused for the outputs. Resetting `count` keeps a stale input count
  // from surviving a query that leaves it unwritten.
  count = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetOutputFeatureNumber(&count, model));
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetOutputFeatureHandles(&handles, model));
  if (AppendFeatureNames(handles, count, &outputs_) != 0) return -1;

  VANTO_LOG(LS_TRACE) << "resolve graph node[name=" << name_ << ", op_type=" << op_type_
                      << "] succeed.";
  return 0;
}

// The steps must run in this order. ConstructValueInfo reads `nodes_.front()`, and
// ConstructInputDataType walks `input_names_`, which ConstructValueInfo fills.
int Graph::Construct(qxrt_qxm_handle_t qxm, const char* name) {
  qxrt_model_handle_t model = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetModelHandle(&model, qxm, name));
  name_ = name;
  VANTO_LOG(LS_TRACE) << "begin to construct graph [name=" << name_ << "].";
  VANTO_LOG(LS_TRACE) << "begin to construct graph nodes.";
  auto node = std::make_shared<Node>();
  const int status = node->Construct(model);
  // On failure the node is dropped and never pushed, so `nodes_` gains nothing.
  if (status != 0) return status;
  nodes_.push_back(std::move(node));
  VANTO_LOG(LS_TRACE) << "construct graph nodes succeed.";

  VANTO_LOG(LS_TRACE) << "begin to construct graph value info.";
  // The status is not checked; the shown ConstructValueInfo always returns 0.
  ConstructValueInfo();
  VANTO_LOG(LS_TRACE) << "construct graph value info succeed.";

  if (ConstructInputDataType(model) != 0) return -1;
  VANTO_LOG(LS_TRACE) << "construct graph [name=" << name_ << "] succeed.";
  return 0;
}

// Needs at least one node. Only the front node is read. Each name gets a fresh, empty ShapeType,
// and a repeated name keeps a single map entry while the name list keeps both.
int Graph::ConstructValueInfo() {
  const Node& node = *nodes_.front();
  input_names_ = node.inputs();
  for (const auto& name : input_names_) input_shapes_[name] = std::make_shared<ShapeType>();
  output_names_ = node.outputs();
  for (const auto& name : output_names_) output_shapes_[name] = std::make_shared<ShapeType>();
  return 0;
}

// One entry is pushed per input name, with `handles[i]` taken by position. The handle array from
// this query is therefore expected to line up with the names that Node::Construct read from the
// same model.
int Graph::ConstructInputDataType(qxrt_model_handle_t model) {
  const qxrt_feature_handle_t* handles = nullptr;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputFeatureHandles(&handles, model));
  input_data_types_.reserve(input_names_.size());
  for (size_t i = 0; i < input_names_.size(); ++i) {
    input_data_types_.push_back(GetInputFeatureDataType(handles[i]));
  }
  return 0;
}

// Checks run in a fixed order. A valid channel count of 1 gives the Y image type before the
// element type or source is read. A resizer or pyramid source gives NV12 separate. Any other
// source but DDR gives QX_DNN_TENSOR_TYPE_MAX. A DDR source is mapped by element type.
int Graph::GetInputFeatureDataType(qxrt_feature_handle_t feature) {
  static const std::unordered_map<int, int> data_type_map = {
      {QXRT_ELEMENT_INT8, QX_DNN_TENSOR_TYPE_S8},     {QXRT_ELEMENT_INT16, QX_DNN_TENSOR_TYPE_S16},
      {QXRT_ELEMENT_INT32, QX_DNN_TENSOR_TYPE_S32},   {QXRT_ELEMENT_INT64, QX_DNN_TENSOR_TYPE_S64},
      {QXRT_ELEMENT_FLOAT32, QX_DNN_TENSOR_TYPE_F32}, {QXRT_ELEMENT_FLOAT64, QX_DNN_TENSOR_TYPE_F64},
      {QXRT_ELEMENT_UINT8, QX_DNN_TENSOR_TYPE_U8},    {QXRT_ELEMENT_UINT16, QX_DNN_TENSOR_TYPE_U16},
      {QXRT_ELEMENT_UINT32, QX_DNN_TENSOR_TYPE_U32},  {QXRT_ELEMENT_UINT64, QX_DNN_TENSOR_TYPE_U64},
      {QXRT_ELEMENT_UINT4, QX_DNN_TENSOR_TYPE_U4},
  };
  // The statuses are ignored: a value whose query fails keeps its start.
  qxrt_dimension_t valid = {};
  qxrtGetFeatureValidDimension(&valid, feature);
  if (valid.c == 1) return QX_DNN_IMG_TYPE_Y;
  qxrt_element_type_t element_type = static_cast<qxrt_element_type_t>(17);
  qxrt_input_source_t source = static_cast<qxrt_input_source_t>(3);
  qxrtGetFeatureElementType(&element_type, feature);
  qxrtGetInputFeatureSource(&source, feature);
  if (source == QXRT_INPUT_SOURCE_RESIZER || source == QXRT_INPUT_SOURCE_PYRAMID) {
    return QX_DNN_IMG_TYPE_NV12_SEPARATE;
  }
  if (source != QXRT_INPUT_SOURCE_DDR) return QX_DNN_TENSOR_TYPE_MAX;
  auto it = data_type_map.find(element_type);
  // For example, a DDR input of QXRT_ELEMENT_FLOAT32 yields QX_DNN_TENSOR_TYPE_F32. An element
  // type with no entry in the map yields QX_DNN_TENSOR_TYPE_MAX.
  return it == data_type_map.end() ? QX_DNN_TENSOR_TYPE_MAX : it->second;
}

}  // namespace dnn
}  // namespace vanto
