/*
 * Turns the compiled models behind a graph's "OPU" nodes into QxmModelInfo records by querying the
 * accelerator runtime once per node and per feature. AnalyzeQxmModel reads the file's runtime
 * version, then walks the graph and hands each accelerator node to AnalyzeNode. AnalyzeNode fills
 * the model-wide fields first, then calls AnalyzeInputs and AnalyzeOutputs, which read the model
 * handle and stage count from those fields. Each feature is bound to a graph tensor through
 * BindTensor, and its quantisation values are read by QueryQuantiValues. Any failed query or check
 * stops the whole analysis with -1.
 */
#include "model/opu_model_info.h"

#include <algorithm>
#include <cstring>

#include "model/graph.h"
#include "model/qxrt_check.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

// Nodes whose op type differs from this string are skipped, so CPU nodes such as "Relu" never
// reach the runtime.
constexpr char kOpuOpType[] = "OPU";

// The tensor a feature is bound to: the node's only name whatever the
// feature is called, else the node's name equal to the feature's; null when
// there is none.
const std::string* BindTensor(const std::vector<std::string>& node_names,
                              const std::string& feature_name) {
  // A lone name binds whatever the feature is called: node inputs {"data"} and feature "input0"
  // give "data". With two or more names, only an exact match binds.
  if (node_names.size() == 1) return &node_names[0];
  auto it = std::find(node_names.begin(), node_names.end(), feature_name);
  return it == node_names.end() ? nullptr : &*it;
}

// Shift or scale values and their number, by quantisation type. The count
// queries' statuses are not checked.
template <typename Record>
int QueryQuantiValues(Record* r) {
  // Types other than 1 and 2, such as 0, leave both value pointers null and the count at zero. The
  // description is still queried for every type.
  if (r->quanti_type == 1) {
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureShiftValues(&r->shift_values, r->feature_handle));
    qxrtGetFeatureShiftValueNumber(&r->quanti_value_number, r->feature_handle);
  } else if (r->quanti_type == 2) {
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureScaleValues(&r->scale_values, r->feature_handle));
    qxrtGetFeatureScaleValueNumber(&r->quanti_value_number, r->feature_handle);
  }
  const char* description = nullptr;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureDescription(&description, r->feature_handle));
  // The runtime's pointer is kept as it is and no copy is made, so the record refers into the
  // loaded model.
  r->description = description;
  return 0;
}

// Needs model_handle and stage_number already set on `info`, which AnalyzeNode does before calling
// it.
int AnalyzeInputs(const Node& node, QxmModelInfo* info) {
  uint32_t count = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputFeatureNumber(&count, info->model_handle));
  // The counts must match before any name is bound. A node listing only "p" for a model with
  // inputs p and q is refused here, not at binding.
  if (count != node.inputs().size()) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "qxm model input feature number must be equal to graph node input number";
    return -1;
  }
  const qxrt_feature_handle_t* handles = nullptr;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputFeatureHandles(&handles, info->model_handle));
  info->input_features.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    QxmModelInputFeatureInfo r;
    r.feature_handle = handles[i];
    const char* name = nullptr;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureName(&name, r.feature_handle));
    r.name = name;
    const std::string* tensor = BindTensor(node.inputs(), r.name);
    if (tensor == nullptr) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "qxm model input feature names must be equal to graph node input names";
      return -1;
    }
    r.tensor_name = *tensor;
    const qxrt_feature_handle_t f = r.feature_handle;
    uint8_t big_endian = 0;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureAlignedDimension(&r.aligned_dims, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureValidDimension(&r.valid_dims, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureElementType(&r.element_type, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureLayoutType(&r.layout, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtFeatureIsBigEndian(&big_endian, f));
    r.big_endian = big_endian != 0;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureAlignedTotalByteSize(&r.aligned_byte_size, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputFeatureSource(&r.input_source, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureQuantiType(&r.quanti_type, f));
    if (QueryQuantiValues(&r) != 0) return -1;
    // Other sources leave pyramid_stride at 0.
    if (r.input_source == QXRT_INPUT_SOURCE_PYRAMID) {
      VANTO_RETURN_IF_QXRT_FAILED(qxrtGetInputPyramidStride(&r.pyramid_stride, f));
    }
    // One ROI is queried per stage index j, so the vector's size always equals stage_number.
    r.stage_rois.resize(info->stage_number);
    for (uint32_t j = 0; j < info->stage_number; ++j) {
      VANTO_RETURN_IF_QXRT_FAILED(
          qxrtGetModelStageRequiredInputRoi(&r.stage_rois[j], info->model_handle, j, f));
    }
    // Records are stored in the runtime's feature order, not in the node's input order.
    info->input_features.push_back(std::move(r));
  }
  return 0;
}

// Binds outputs the same way as inputs, and also sums aligned byte sizes to cross-check the
// runtime's total and to size the outputs that stay inside the model.
int AnalyzeOutputs(const Node& node, const Graph& graph, QxmModelInfo* info) {
  uint32_t count = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetOutputFeatureNumber(&count, info->model_handle));
  if (count != node.outputs().size()) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
        << "qxm model output feature number must be equal to graph node output number";
    return -1;
  }
  const qxrt_feature_handle_t* handles = nullptr;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetOutputFeatureHandles(&handles, info->model_handle));
  // Both sums in 64 bits: the runtime's total and the internal size are
  // 32-bit fields that the execution plan sizes memory with.
  uint64_t total = 0;
  uint64_t internal = 0;
  info->output_features.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    QxmModelOutputFeatureInfo r;
    r.feature_handle = handles[i];
    const char* name = nullptr;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureName(&name, r.feature_handle));
    r.name = name;
    const std::string* tensor = BindTensor(node.outputs(), r.name);
    if (tensor == nullptr) {
      std::string names;
      // Each name gets two leading spaces, so outputs {"c","d"} log as "[  c  d]".
      for (const auto& n : node.outputs()) names += "  " + n;
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "qxm model output feature names must be equal to graph node output names. "
             "Node name: "
          << node.name() << ", qxm output feature name: " << r.name << ", node output names: ["
          << names << "]";
      return -1;
    }
    r.tensor_name = *tensor;
    const qxrt_feature_handle_t f = r.feature_handle;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureElementType(&r.element_type, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureValidDimension(&r.valid_dims, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureValidTotalByteSize(&r.valid_byte_size, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureAlignedDimension(&r.aligned_dims, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureAlignedTotalByteSize(&r.aligned_byte_size, f));
    total += r.aligned_byte_size;
    // An output that is not a graph output counts as internal. With outputs a and b and graph
    // outputs {a}, internal equals b's aligned size.
    if (graph.output_shapes().find(r.tensor_name) == graph.output_shapes().end()) {
      internal += r.aligned_byte_size;
    }
    uint8_t big_endian = 0;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureLayoutType(&r.layout, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtFeatureIsBigEndian(&big_endian, f));
    r.big_endian = big_endian != 0;
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureOperatorType(&r.operator_type, f));
    VANTO_RETURN_IF_QXRT_FAILED(qxrtGetFeatureQuantiType(&r.quanti_type, f));
    if (QueryQuantiValues(&r) != 0) return -1;
    info->output_features.push_back(std::move(r));
  }
  // A model file must never abort the process: a mismatch, or a sum that does
  // not fit the 32-bit fields, refuses the model.
  if (total != info->output_total_size || internal > UINT32_MAX) {
    VANTO_LOG(LS_ERROR) << "Check failed: total_aligned_size == one_model_info.output_total_size ("
                        << total << " vs. " << info->output_total_size << ")";
    return -1;
  }
  // The check above keeps `internal` within 32 bits, so this narrowing loses nothing.
  info->internal_output_size = static_cast<uint32_t>(internal);
  return 0;
}

// The model is looked up by the node's name, so a node named differently from every model in the
// file fails here with a runtime error.
int AnalyzeNode(const Node& node, const Graph& graph, qxrt_qxm_handle_t qxm, QxmModelInfo* info) {
  qxrt_model_handle_t handle = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetModelHandle(&handle, qxm, node.name().c_str()));
  uint8_t core_number = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetModelCoreNumber(&core_number, handle));
  // Only a count of exactly 2 sets the flag; 1 and 3 both leave it false.
  info->dual_core = core_number == 2;
  info->model_handle = handle;
  info->name = node.name();
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetOutputFeatureTotalSize(&info->output_total_size, handle));
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetModelEstimatedLatency(&info->estimated_latency, handle));
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetModelStageNumber(&info->stage_number, handle));
  uint8_t one_segment = 0;
  VANTO_RETURN_IF_QXRT_FAILED(qxrtIsOneSegmentModel(&one_segment, handle));
  info->one_segment = one_segment != 0;
  // Outputs are not analysed once the inputs fail.
  if (AnalyzeInputs(node, info) != 0) return -1;
  return AnalyzeOutputs(node, graph, info);
}

}  // namespace

// The version is read before any node is looked at, so a graph without accelerator nodes still
// records it, and a bad file handle fails even then.
int QxmModelAnalyst::AnalyzeQxmModel(const std::shared_ptr<Graph>& graph, qxrt_qxm_handle_t qxm) {
  VANTO_LOG(LS_TRACE) << "begin to analyze qxm binary.";
  VANTO_RETURN_IF_QXRT_FAILED(qxrtGetQxmQxrtVersion(&qxm_version_, qxm));
  {
    // The text field is NUL-terminated by the runtime; bound the read anyway.
    const std::string text(qxm_version_.version,
                           strnlen(qxm_version_.version, sizeof(qxm_version_.version)));
    VANTO_LOG(LS_TRACE) << "[DNN] qxm qxrt version = " << text << "_" << qxm_version_.major << "."
                        << qxm_version_.minor << "." << qxm_version_.patch;
  }
  // Points into model_infos_. Element addresses of an unordered_map survive later inserts and
  // rehashes, so this pointer stays valid while the loop adds more records.
  const QxmModelInfo* first = nullptr;
  for (const auto& node : graph->nodes()) {
    if (node->op_type() != kOpuOpType) continue;
    QxmModelInfo info;
    if (AnalyzeNode(*node, *graph, qxm, &info) != 0) return -1;
    // The scheduler submits a model to one core or to both: every compiled
    // model of a graph must agree.
    if (first != nullptr && first->dual_core != info.dual_core) {
      VANTO_LOG(LS_ERROR) << "qxm models of one graph must all be dual-core or single-core";
      return -1;
    }
    // The record is moved into the table, and the stored copy is the one `first` refers to later.
    QxmModelInfo& stored = model_infos_[node->name()] = std::move(info);
    if (first == nullptr) first = &stored;
  }
  VANTO_LOG(LS_TRACE) << "analyze qxm binary succeed.";
  return 0;
}

// Both overloads return an address into the table, which stays valid as long as the entry is not
// erased.
const QxmModelInfo* QxmModelAnalyst::Find(const std::string& node_name) const {
  auto it = model_infos_.find(node_name);
  return it == model_infos_.end() ? nullptr : &it->second;
}

QxmModelInfo* QxmModelAnalyst::Find(const std::string& node_name) {
  auto it = model_infos_.find(node_name);
  return it == model_infos_.end() ? nullptr : &it->second;
}

}  // namespace dnn
}  // namespace vanto
