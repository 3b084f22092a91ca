/*
 * Builds the execution plan for a graph. Analyze first creates one layer per node in graph order,
 * then the memory plan, and a failure in layer creation stops it before the memory plan. layers_
 * stays parallel to the graph's nodes, with null slots for OPU nodes, which get no layer here.
 * Profiling is on when the configuration names a profiler log path. CleanContext only clears
 * done_.
 */
#include "plan/exec_plan.h"

#include <unordered_set>

#include "layer/constant_inputs.h"
#include "layer/layer_registry.h"
#include "plan/sequential_mem_plan.h"
#include "qx_dnn.h"
#include "util/configuration.h"
#include "vantolog/logging.h"

namespace vanto {
namespace dnn {

namespace {

constexpr char kOpuType[] = "OPU";

// Compares an operator's input or output count (`what`) with its node's;
// a negative operator count never matches. Logs the mismatch.
bool CountMatches(const Node& node, const Layer& layer, const char* what, size_t node_count,
                  int layer_count) {
  // A negative count fails before the cast; for example, a layer count of -1 against 0 node inputs
  // is a mismatch.
  if (layer_count >= 0 && static_cast<size_t>(layer_count) == node_count) return true;
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
      << "node[" << node.name() << "] " << what << " size:" << node_count
      << " is not equal to according op[" << layer.GetType() << "] " << what
      << " size: " << layer_count;
  return false;
}

}  // namespace

ExecPlan::ExecPlan(std::shared_ptr<Graph> graph, Engine* engine)
    : graph_(std::move(graph)),
      engine_(engine),
      profiling_(!Configuration::GetInstance()->GetProfilerLogPath().empty()) {}

ExecPlan::~ExecPlan() = default;

int32_t ExecPlan::Analyze(MemPlan::PlanType type) {
  const int32_t status = CreateLayers();
  if (status != 0) return status;
  return CreateMemPlan(type);
}

int32_t ExecPlan::CreateLayers() {
  const std::vector<std::shared_ptr<Node>> nodes = graph_->nodes();
  // Constant tensors: initializers that no graph input overrides and no node
  // writes.
  std::unordered_set<std::string> written;
  // Names written by any node are not constant, even when they are also initializers.
  for (const auto& node : nodes) written.insert(node->outputs().begin(), node->outputs().end());
  auto constant = [&](const std::string& name) {
    return graph_->initializers().count(name) != 0 && graph_->input_shapes().count(name) == 0 &&
           written.count(name) == 0;
  };
  layers_.resize(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& node = *nodes[i];
    const std::string op_type = node.op_type();
    // OPU nodes leave their layers_ slot null.
    if (op_type == kOpuType) continue;

    std::unique_ptr<Layer> layer(LayerFactory::GetInstance().CreateLayer(op_type));
    if (layer == nullptr) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "unsupported layer:" << op_type;
      return QX_DNN_STATUS_BAD_MODEL;
    }
    if (layer->Init(node.attribute()) != 0) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "layer " << node.name() << " init failed";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    if (!CountMatches(node, *layer, "input", node.inputs().size(), layer->GetInputCount()) ||
        !CountMatches(node, *layer, "output", node.outputs().size(), layer->GetOutputCount())) {
      return QX_DNN_STATUS_BAD_MODEL;
    }
    if (auto* aware = dynamic_cast<ConstantInputs*>(layer.get())) {
      uint64_t mask = 0;
      // Bit j marks a constant input j; for example, inputs {"x","w"} with only w constant give
      // mask 2. Inputs from the 65th onward are never marked.
      for (size_t j = 0; j < node.inputs().size() && j < 64; ++j) {
        if (constant(node.inputs()[j])) mask |= uint64_t{1} << j;
      }
      aware->SetConstantInputs(mask);
    }
    // The layer is stored at index i, so layers_[i] belongs to nodes[i].
    layers_[i] = std::move(layer);
  }
  return 0;
}

int32_t ExecPlan::CreateMemPlan(MemPlan::PlanType type) {
  // Only the sequential plan is supported; any other type is refused as a bad model.
  if (type != MemPlan::kSequential) {
    VANTO_LOG(LS_ERROR) << "unsupported memory plan type " << type;
    return QX_DNN_STATUS_BAD_MODEL;
  }
  const std::shared_ptr<Graph> graph = graph_;
  mem_plan_ = std::make_shared<SequentialMemPlan>(graph);
  // The status returned by Build becomes the result of Analyze.
  return mem_plan_->Build();
}

int32_t ExecPlan::CleanContext() {
  done_ = false;
  return 0;
}

}  // namespace dnn
}  // namespace vanto
