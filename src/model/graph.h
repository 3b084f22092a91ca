// The runtime graph of a model: nodes in execution order, constant tensors,
// the declared shapes of named tensors, and what callers supply per input.
//
// A Graph is filled once on the loading thread (from an IR GraphProto by
// Resolve, or from a compiled model), may be rewritten by the optimisation
// pass while the model initialises, and is read-only afterwards.
#ifndef SRC_MODEL_GRAPH_H_
#define SRC_MODEL_GRAPH_H_

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/node_attribute.h"
#include "qxrt/qxrt.h"
#include "tensor/qx_dnn_ndarray.h"

namespace VANTREL_IR {
class AttributeProto;
class GraphProto;
class NodeProto;
class TensorProto;
class TensorTypeProto;
enum AttributeProto_AttributeType : int;
enum TensorTypeProto_DataType : int;
enum InputDataType : int;
enum InputLayoutType : int;
}  // namespace VANTREL_IR

namespace vanto {
namespace dnn {

// Declared shape and element type of one named tensor. kUnused marks an
// element type the runtime does not support.
struct ShapeType {
  TShape shape_;
  TypeFlag dtype_ = kBool;
};

// Maps the IR schema's enums onto the runtime's codes. The tables are built
// on first use and only read afterwards; look-ups never insert.
class ProtoHelper {
 public:
  static ProtoHelper* Instance();

  // kUnused, after a tagged error record, for an unsupported element type.
  TypeFlag GetDataTypeOf(const VANTREL_IR::TensorTypeProto_DataType& type) const;
  // QX_DNN_TENSOR_TYPE_MAX (19), after a tagged error record, when unmapped.
  int GetInputDataTypeOf(const VANTREL_IR::InputDataType& type) const;
  // QX_DNN_LAYOUT_NONE (255), after a tagged error record, when unmapped.
  int GetInputLayoutTypeOf(const VANTREL_IR::InputLayoutType& type) const;
  // kAttrUndefined, without a record, when unmapped.
  AttributeType GetAttrTypeOf(const VANTREL_IR::AttributeProto_AttributeType& type) const;

 private:
  ProtoHelper();
  void Init();
  void InitAttrType();
  void InitDataType();
  void InitInputDataType();
  void InitInputLayoutType();

  std::map<int, AttributeType> attr_type_map_;
  std::map<int, TypeFlag> data_type_map_;
  std::map<int, int> input_data_type_map_;
  std::map<int, int> input_layout_map_;
};

// Runtime form of one IR attribute, made while a node is resolved.
class AttributeProto {
 public:
  // Converts `attr`: 0, or QX_DNN_STATUS_BAD_MODEL for a type the runtime
  // does not take or a tensor it cannot hold.
  int Resolve(const VANTREL_IR::AttributeProto& attr);

  std::string name_;
  AttributeType type_ = kAttrUndefined;
  AttributeValue value_;
};

class Node {
 public:
  Node() = default;
  Node(std::string name, std::string op_type, std::vector<std::string> inputs,
       std::vector<std::string> outputs)
      : inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        name_(std::move(name)),
        op_type_(std::move(op_type)) {}

  // Fills the node from an IR node: attributes first, then the inputs (empty
  // names dropped, "num_args" lowered once per dropped name) and the outputs.
  int Resolve(const VANTREL_IR::NodeProto& node);
  // Fills the node from a loaded compiled model (graph_construct.cc): 0, or
  // -1 after a failed accelerator-runtime query.
  int Construct(qxrt_model_handle_t model);

  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::vector<std::string>& outputs() const { return outputs_; }
  const std::string& name() const { return name_; }
  const std::string& op_type() const { return op_type_; }
  const NodeAttribute& attribute() const { return attribute_; }
  const AttributeMap& attr_map() const { return attribute_.attr_map(); }

  void set_name(std::string name) { name_ = std::move(name); }
  void set_op_type(std::string op_type) { op_type_ = std::move(op_type); }
  void AddInput(std::string name) { inputs_.push_back(std::move(name)); }
  void AddOutput(std::string name) { outputs_.push_back(std::move(name)); }
  // Adds the attribute or replaces its value.
  void SetAttribute(const std::string& name, AttributeValue value) {
    attribute_.Set(name, std::move(value));
  }

 private:
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
  std::string name_;
  std::string op_type_;
  NodeAttribute attribute_;
};

using ShapeTypeMap = std::unordered_map<std::string, std::shared_ptr<ShapeType>>;

class Graph {
 public:
  // Which value-info list of an IR graph to read.
  enum ValueInfoCategory { kGraphInput = 0, kGraphOutput = 1, kValueInfo = 2 };

  // Fills the graph from an IR graph: 0, or QX_DNN_STATUS_BAD_MODEL. A failed
  // graph is left partly filled and is to be discarded.
  int Resolve(const VANTREL_IR::GraphProto& graph);
  int ResolveTensor(const VANTREL_IR::GraphProto& graph);
  int ResolveOneTensor(const VANTREL_IR::TensorProto& tensor);
  int ResolveValueInfo(const VANTREL_IR::GraphProto& graph, ValueInfoCategory category);
  int ResolveInputDataType(const VANTREL_IR::GraphProto& graph);
  int ResolveInputLayoutType(const VANTREL_IR::GraphProto& graph);
  static std::shared_ptr<ShapeType> ConstructOneShape(const VANTREL_IR::TensorTypeProto& type);

  // Builds the one-node graph of compiled model `name` of file `qxm`
  // (graph_construct.cc): 0, or -1 after a failed accelerator-runtime query.
  int Construct(qxrt_qxm_handle_t qxm, const char* name);
  int ConstructValueInfo();
  int ConstructInputDataType(qxrt_model_handle_t model);
  // The qxDNNDataType of one compiled input; QX_DNN_TENSOR_TYPE_MAX when none
  // applies. Never fails.
  static int GetInputFeatureDataType(qxrt_feature_handle_t feature);

  // The wiring as JSON text (nodes with their inputs and outputs, value-info
  // names, graph inputs and outputs). Never throws.
  std::string Str() const;

  const std::string& name() const { return name_; }
  // The embedded compiled model file: a string owned by the IR message, valid
  // only while that message lives (during loading); null when there is none.
  const std::string* qxm_binary() const { return qxm_binary_; }
  const std::vector<std::shared_ptr<Node>>& nodes() const { return nodes_; }
  const std::unordered_map<std::string, std::shared_ptr<NDArray>>& initializers() const {
    return initializers_;
  }
  const ShapeTypeMap& initializer_shapes() const { return initializer_shapes_; }
  const ShapeTypeMap& input_shapes() const { return input_shapes_; }
  const ShapeTypeMap& output_shapes() const { return output_shapes_; }
  const ShapeTypeMap& value_infos() const { return value_infos_; }
  const std::vector<std::string>& input_names() const { return input_names_; }
  const std::vector<std::string>& output_names() const { return output_names_; }
  const std::vector<int>& input_data_types() const { return input_data_types_; }
  const std::vector<int>& input_layouts() const { return input_layouts_; }

  // In-memory construction. Maps keep the later entry of a name; name lists
  // keep every entry.
  void set_name(std::string name) { name_ = std::move(name); }
  void AddNode(std::shared_ptr<Node> node) { nodes_.push_back(std::move(node)); }
  void AddInput(const std::string& name, std::shared_ptr<ShapeType> shape);
  void AddOutput(const std::string& name, std::shared_ptr<ShapeType> shape);
  // Adds the value info or replaces the entry of that name.
  void SetValueInfo(const std::string& name, std::shared_ptr<ShapeType> shape);
  void AddInitializer(const std::string& name, std::shared_ptr<NDArray> tensor,
                      std::shared_ptr<ShapeType> shape);
  void AddInputDataType(int type) { input_data_types_.push_back(type); }
  void AddInputLayout(int layout) { input_layouts_.push_back(layout); }

 private:
  std::string name_;
  const std::string* qxm_binary_ = nullptr;  // not owned
  std::vector<std::shared_ptr<Node>> nodes_;
  std::unordered_map<std::string, std::shared_ptr<NDArray>> initializers_;
  ShapeTypeMap initializer_shapes_;
  ShapeTypeMap input_shapes_;
  ShapeTypeMap output_shapes_;
  ShapeTypeMap value_infos_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::vector<int> input_data_types_;
  std::vector<int> input_layouts_;
};

}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_GRAPH_H_
