/*
 * Turns an IR GraphProto into the runtime Graph. ProtoHelper is a process-wide singleton that maps
 * IR enums onto runtime codes. Graph::Resolve reads the initializers first, then the nodes (each
 * converting its attributes through AttributeProto), then the input, output and value-info lists,
 * and finally the input data types and layouts; the first failure stops it. Before tensor data is
 * copied into new NDArrays, its value count is checked against the element count of the declared
 * shape, computed in 64 bits with an overflow check. Str dumps the resulting wiring as JSON.
 */
#include "model/graph.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>

#include "model_ir.pb.h"
#include "qx_dnn.h"
#include "vantolog/logging.h"
#include "vrt/arm_semantics.h"

namespace vanto {
namespace dnn {

namespace {

using google::protobuf::RepeatedField;

// The only name a string-typed initializer may have; that tensor carries the embedded compiled
// model.
constexpr char kPackedQxmModel[] = "PACKED_QXM_MODEL";
// Attribute that Node::Resolve lowers by one for each empty input name.
constexpr char kNumArgs[] = "num_args";

// The extents of an IR shape: each dimension's low 32 bits, unsigned.
TShape ShapeOf(const VANTREL_IR::TensorTypeProto& type) {
  // Converting each dimension to unsigned int keeps its low 32 bits, so a dimension of -1 becomes
  // 4294967295.
  std::vector<unsigned int> dims(type.dim().begin(), type.dim().end());
  return TShape(dims.begin(), dims.end());
}

// The element count of `shape` in 64 bits; false when it overflows.
bool ElementCount(const TShape& shape, uint64_t* count) {
  uint64_t n = 1;
  for (unsigned int e : shape) {
    // n * e would overflow exactly when n > UINT64_MAX / e. A zero extent skips the division and
    // makes the count 0, and an empty shape counts 1.
    if (e != 0 && n > UINT64_MAX / e) return false;
    n *= e;
  }
  *count = n;
  return true;
}

// Streams the element count the shape needs ("more than 2^64 - 1" when it
// does not fit 64 bits); true when it equals `have`.
struct CountCheck {
  bool fits;
  uint64_t needed;
  // A shape whose count overflowed never matches, whatever the value count.
  bool Matches(uint64_t have) const { return fits && needed == have; }
};
CountCheck CheckCount(const TShape& shape) {
  CountCheck c{};
  c.fits = ElementCount(shape, &c.needed);
  return c;
}
std::ostream& operator<<(std::ostream& os, const CountCheck& c) {
  if (c.fits) return os << c.needed;
  return os << "more than " << UINT64_MAX;
}

// A tensor of `shape` and `dtype` with storage of its own holding `values`,
// each converted to Dst; null when the storage could not be allocated (the
// tensor has logged it). The caller has matched the count with the shape.
template <typename Dst, typename Src>
std::shared_ptr<NDArray> NewTensor(const TShape& shape, TypeFlag dtype,
                                   const RepeatedField<Src>& values) {
  // The NDArray allocates storage for the shape; a null RawData means that allocation failed.
  auto tensor = std::make_shared<NDArray>(shape, dtype);
  auto* dst = static_cast<Dst*>(tensor->RawData());
  if (dst == nullptr) return nullptr;
  if constexpr (std::is_same_v<Dst, Src>) {
    // One block copy: the field's iterators are not plain pointers, and an
    // element loop over them runs at a fraction of memcpy's speed.
    if (!values.empty()) std::memcpy(dst, values.data(), sizeof(Src) * values.size());
  } else {
    // Narrowing modulo 2^bits, as the two's-complement conversion does.
    std::transform(values.begin(), values.end(), dst, [](Src v) {
      // Going through the unsigned type wraps out-of-range values: an int32 300 stored as signed
      // char becomes 44, and 200 becomes -56.
      return static_cast<Dst>(static_cast<std::make_unsigned_t<Dst>>(v));
    });
  }
  return tensor;
}

}  // namespace

// ---- ProtoHelper -------------------------------------------------------------

ProtoHelper* ProtoHelper::Instance() {
  // A function-local static is built once, on the first call, even if several threads call at the
  // same time.
  static ProtoHelper instance;
  return &instance;
}

// Every table is filled here, before any look-up can run.
ProtoHelper::ProtoHelper() { Init(); }

void ProtoHelper::Init() {
  InitAttrType();
  InitDataType();
  InitInputDataType();
  InitInputLayoutType();
}

void ProtoHelper::InitAttrType() {
  using P = VANTREL_IR::AttributeProto;
  attr_type_map_ = {
      {P::UNDEFINED, kAttrUndefined}, {P::FLOAT, kAttrFloat},     {P::INT, kAttrInt},
      {P::STRING, kAttrString},       {P::TENSOR, kAttrTensor},   {P::FLOATS, kAttrFloats},
      {P::INTS, kAttrInts},           {P::STRINGS, kAttrStrings}, {P::TENSORS, kAttrTensors},
  };
}

void ProtoHelper::InitDataType() {
  using T = VANTREL_IR::TensorTypeProto;
  data_type_map_ = {
      {T::FLOAT, kFloat32}, {T::UINT8, kUint8},   {T::INT8, kInt8},
      {T::INT32, kInt32},   {T::INT64, kInt64},   {T::DOUBLE, kFloat64},
      {T::UINT32, kUint32}, {T::UINT64, kUint64}, {T::BOOL, kBool},
  };
}

void ProtoHelper::InitInputDataType() {
  input_data_type_map_ = {
      {VANTREL_IR::S8, QX_DNN_TENSOR_TYPE_S8},
      {VANTREL_IR::U8, QX_DNN_TENSOR_TYPE_U8},
      {VANTREL_IR::S32, QX_DNN_TENSOR_TYPE_S32},
      {VANTREL_IR::U32, QX_DNN_TENSOR_TYPE_U32},
      {VANTREL_IR::F32, QX_DNN_TENSOR_TYPE_F32},
      {VANTREL_IR::Gray, QX_DNN_IMG_TYPE_Y},
      {VANTREL_IR::NV12, QX_DNN_IMG_TYPE_NV12},
      {VANTREL_IR::YUV444, QX_DNN_IMG_TYPE_YUV444},
      {VANTREL_IR::BGR, QX_DNN_IMG_TYPE_BGR},
      {VANTREL_IR::RGB, QX_DNN_IMG_TYPE_RGB},
      {VANTREL_IR::NV12_SEPARATE, QX_DNN_IMG_TYPE_NV12_SEPARATE},
      {VANTREL_IR::S64, QX_DNN_TENSOR_TYPE_S64},
  };
}

void ProtoHelper::InitInputLayoutType() {
  input_layout_map_ = {
      {VANTREL_IR::UNUSED, QX_DNN_LAYOUT_NONE},
      {VANTREL_IR::NHWC, QX_DNN_LAYOUT_NHWC},
      {VANTREL_IR::NCHW, QX_DNN_LAYOUT_NCHW},
  };
}

// Element types missing from the table, STRING among them, give kUnused; ConstructOneShape passes
// that on, and its callers reject the tensor.
TypeFlag ProtoHelper::GetDataTypeOf(const VANTREL_IR::TensorTypeProto_DataType& type) const {
  auto it = data_type_map_.find(type);
  if (it != data_type_map_.end()) return it->second;
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
      << "Now doesn't support this tensor type proto's DataType :" << type << "!";
  return kUnused;
}

// The sentinel is checked by ResolveInputDataType, which then fails the whole graph.
int ProtoHelper::GetInputDataTypeOf(const VANTREL_IR::InputDataType& type) const {
  auto it = input_data_type_map_.find(type);
  if (it != input_data_type_map_.end()) return it->second;
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Invalid input data type :" << type << "!";
  return QX_DNN_TENSOR_TYPE_MAX;
}

// Returns the same code for UNUSED as for an unmapped value, so callers cannot tell the two apart.
int ProtoHelper::GetInputLayoutTypeOf(const VANTREL_IR::InputLayoutType& type) const {
  auto it = input_layout_map_.find(type);
  if (it != input_layout_map_.end()) return it->second;
  VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Invalid input layout type :" << type << "!";
  return QX_DNN_LAYOUT_NONE;
}

// Silent on purpose of the return only: AttributeProto::Resolve rejects kAttrUndefined in its
// default case.
AttributeType ProtoHelper::GetAttrTypeOf(
    const VANTREL_IR::AttributeProto_AttributeType& type) const {
  auto it = attr_type_map_.find(type);
  return it != attr_type_map_.end() ? it->second : kAttrUndefined;
}

// ---- AttributeProto ----------------------------------------------------------

namespace {

// The tensor of a TENSOR attribute: FLOAT, INT32 or INT64 only.
int ResolveTensorAttribute(const std::string& name, const VANTREL_IR::TensorProto& t,
                           AttributeValue* value) {
  // The first switch only counts the values of the chosen field, so a mismatch is rejected before
  // any storage is allocated.
  const VANTREL_IR::TensorTypeProto& type = t.shape_type();
  const TShape shape = ShapeOf(type);
  int have;
  switch (type.elem_type()) {
    case VANTREL_IR::TensorTypeProto::FLOAT:
      have = t.float_data_size();
      break;
    case VANTREL_IR::TensorTypeProto::INT32:
      have = t.int32_data_size();
      break;
    case VANTREL_IR::TensorTypeProto::INT64:
      have = t.int64_data_size();
      break;
    // INT8 and the other element types are not taken here, unlike initializers.
    default:
      VANTO_LOG(LS_TRACE) << "Do not supoort tensor type: " << type.elem_type();
      return QX_DNN_STATUS_BAD_MODEL;
  }
  const CountCheck needed = CheckCount(shape);
  if (!needed.Matches(static_cast<uint64_t>(have))) {
    VANTO_LOG(LS_ERROR) << "Attribute [name=" << name << "] tensor has " << have
                        << " values, but its shape needs " << needed << "!";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  std::shared_ptr<NDArray> tensor;
  switch (type.elem_type()) {
    case VANTREL_IR::TensorTypeProto::FLOAT:
      tensor = NewTensor<float>(shape, kFloat32, t.float_data());
      break;
    case VANTREL_IR::TensorTypeProto::INT32:
      tensor = NewTensor<int32_t>(shape, kInt32, t.int32_data());
      break;
    // Only INT64 reaches here, since the first switch already rejected every other type.
    default:
      tensor = NewTensor<int64_t>(shape, kInt64, t.int64_data());
      break;
  }
  if (tensor == nullptr) return QX_DNN_STATUS_BAD_MODEL;
  *value = *tensor;
  return 0;
}

}  // namespace

int AttributeProto::Resolve(const VANTREL_IR::AttributeProto& attr) {
  // The name is stored before the type is examined.
  name_ = attr.name();
  type_ = ProtoHelper::Instance()->GetAttrTypeOf(attr.type());
  switch (type_) {
    case kAttrFloat:
      value_ = attr.f();
      return 0;
    case kAttrInt:
      // The low 32 bits, as a signed int.
      value_ = static_cast<int>(static_cast<uint32_t>(attr.i()));
      return 0;
    case kAttrString:
      value_ = attr.s();
      return 0;
    case kAttrTensor:
      return ResolveTensorAttribute(name_, attr.t(), &value_);
    case kAttrFloats:
      value_ = std::vector<float>(attr.floats().begin(), attr.floats().end());
      return 0;
    case kAttrInts: {
      std::vector<int> ints;
      ints.reserve(attr.ints_size());
      // Each value keeps its low 32 bits: 4294967297 (2^32 + 1) becomes 1 and -1 stays -1.
      for (int64_t v : attr.ints()) ints.push_back(static_cast<int>(static_cast<uint32_t>(v)));
      value_ = std::move(ints);
      return 0;
    }
    case kAttrStrings:
      value_ = std::vector<std::string>(attr.strings().begin(), attr.strings().end());
      return 0;
    // UNDEFINED and TENSORS attributes end here, because the mapped TENSORS type has no case
    // above.
    default:
      return QX_DNN_STATUS_BAD_MODEL;
  }
}

// ---- Node --------------------------------------------------------------------

int Node::Resolve(const VANTREL_IR::NodeProto& node) {
  op_type_ = node.op_type();
  name_ = node.name();
  // Attributes are read before the inputs because the input loop below may rewrite num_args.
  for (const VANTREL_IR::AttributeProto& attr : node.attribute()) {
    AttributeProto resolved;
    const int status = resolved.Resolve(attr);
    if (status != 0) return status;
    // A repeated attribute name replaces the earlier value.
    attribute_.Set(resolved.name_, std::move(resolved.value_));
  }

  const bool has_num_args = attribute_.Has(kNumArgs);
  int num_args = 0;
  if (has_num_args) attribute_.GetValue(&num_args, kNumArgs);
  // Empty names are dropped, so positions in inputs_ shift: inputs ("a", "", "b") with num_args 3
  // leave inputs ["a", "b"] and num_args 2.
  for (int i = 0; i < node.input_size(); ++i) {
    const std::string& input = node.input(i);
    if (!input.empty()) {
      inputs_.push_back(input);
      continue;
    }
    VANTO_LOG(LS_TRACE) << "CPU node " << name_ << " input[" << i
                        << "] name is null, using value to calculate.";
    if (has_num_args) {
      num_args = vrt::WrapSub(num_args, 1);
      // Written back after each decrement so the attribute always holds the current count.
      attribute_.Set(kNumArgs, num_args);
    }
  }
  outputs_.assign(node.output().begin(), node.output().end());
  return 0;
}

// ---- Graph -------------------------------------------------------------------

int Graph::Resolve(const VANTREL_IR::GraphProto& graph) {
  VANTO_LOG(LS_TRACE) << "begin to resolve graph proto [name=" << graph.name() << "].";
  name_ = graph.name();

  // Initializers go first; the output check below needs both them and the graph outputs.
  if (ResolveTensor(graph) != 0) {
    VANTO_LOG(LS_ERROR) << "Here resolve tensor failed";
    return QX_DNN_STATUS_BAD_MODEL;
  }

  VANTO_LOG(LS_TRACE) << "begin to resolve graph nodes.";
  for (const VANTREL_IR::NodeProto& proto : graph.node()) {
    VANTO_LOG(LS_TRACE) << "begin to resolve graph node[name=" << proto.name()
                        << ", op_type=" << proto.op_type() << "].";
    VANTO_LOG(LS_TRACE) << " graph node[name=" << proto.name() << ", op_type=" << proto.op_type()
                        << "] attribute size is " << proto.attribute_size() << ".";
    auto node = std::make_shared<Node>();
    const int status = node->Resolve(proto);
    // A failing node's own status is returned, with no error record here.
    if (status != 0) return status;
    VANTO_LOG(LS_TRACE) << "resolve graph node[name=" << proto.name()
                        << ", op_type=" << proto.op_type() << "] succeed.";
    nodes_.push_back(std::move(node));
  }
  VANTO_LOG(LS_TRACE) << "resolve graph nodes succeed.";

  VANTO_LOG(LS_TRACE) << "begin to resolve graph value info.";
  // Read in this order: graph inputs, graph outputs, then value infos.
  static constexpr struct {
    ValueInfoCategory category;
    const char* failure;
  } kLists[] = {
      {kGraphInput, "Here resolve graph inputs failed"},
      {kGraphOutput, "Here resolve graph outputs failed"},
      {kValueInfo, "Here resolve graph nodes failed"},
  };
  for (const auto& list : kLists) {
    if (ResolveValueInfo(graph, list.category) != 0) {
      VANTO_LOG(LS_ERROR) << list.failure;
      return QX_DNN_STATUS_BAD_MODEL;
    }
  }
  // A graph output that is also an initializer is read from the constant;
  // a node writing it would write into memory every engine shares.
  for (const auto& node : nodes_) {
    for (const std::string& name : node->outputs()) {
      if (initializers_.count(name) != 0 && output_shapes_.count(name) != 0) {
        VANTO_LOG(LS_ERROR) << "node[" << node->name() << "] writes tensor[" << name
                            << "], which is both an initializer and a graph output";
        return QX_DNN_STATUS_BAD_MODEL;
      }
    }
  }
  if (ResolveInputDataType(graph) != 0) {
    VANTO_LOG(LS_ERROR) << "Here resolve graph input data type failed";
    return QX_DNN_STATUS_BAD_MODEL;
  }
  // Its result is ignored: layout look-ups never fail, and unmapped layouts become
  // QX_DNN_LAYOUT_NONE.
  ResolveInputLayoutType(graph);
  VANTO_LOG(LS_TRACE) << "resolve graph value info succeed.";
  VANTO_LOG(LS_TRACE) << "resolve graph proto [name=" << name_ << "] succeed.";
  return 0;
}

int Graph::ResolveTensor(const VANTREL_IR::GraphProto& graph) {
  VANTO_LOG(LS_TRACE) << "Begin to resolve graph tensor.";
  for (const VANTREL_IR::TensorProto& tensor : graph.initializer()) {
    const int status = ResolveOneTensor(tensor);
    if (status != 0) return status;
  }
  VANTO_LOG(LS_TRACE) << "Resolve graph tensor succeed.";
  return 0;
}

int Graph::ResolveOneTensor(const VANTREL_IR::TensorProto& tensor) {
  using T = VANTREL_IR::TensorTypeProto;
  const std::string& name = tensor.name();
  VANTO_LOG(LS_TRACE) << "Begin to ResolveOneTensor[name=" << name << "].";
  const T& type = tensor.shape_type();

  // STRING is handled before ConstructOneShape, which would log an error because STRING is not in
  // the data-type table.
  if (type.elem_type() == T::STRING) {
    if (tensor.string_data_size() != 1) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "For qxm binary, only 1 string  in string type tensor is allowed in model! But "
             "found the string data size is "
          << tensor.string_data_size() << "!";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    if (name != kPackedQxmModel) {
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "String type tensor proto's name is not PACKED_QXM_MODEL by convention!";
      return QX_DNN_STATUS_BAD_MODEL;
    }
    // A pointer into the message, not a copy; a second PACKED_QXM_MODEL tensor would replace the
    // first.
    qxm_binary_ = &tensor.string_data(0);
    VANTO_LOG(LS_TRACE) << "ResolveOneTensor[name=" << name << "] succeed.";
    return 0;
  }

  std::shared_ptr<ShapeType> shape = ConstructOneShape(type);
  // Types missing from the data-type table are rejected here, after GetDataTypeOf's error record.
  if (shape->dtype_ == kUnused) return QX_DNN_STATUS_BAD_MODEL;

  int have;
  switch (type.elem_type()) {
    case T::FLOAT:
      have = tensor.float_data_size();
      break;
    // INT8 values arrive in int32_data and are narrowed when the tensor is built.
    case T::INT8:
    case T::INT32:
      have = tensor.int32_data_size();
      break;
    case T::INT64:
      have = tensor.int64_data_size();
      break;
    // Types that are in the table but have no data field handled here, such as UINT8, DOUBLE or
    // BOOL, are rejected here.
    default:
      VANTO_LOG_TAG(LS_ERROR, kVrErrorTag)
          << "Now only support float/int8/int32/int64 type for tensor in model!";
      return QX_DNN_STATUS_BAD_MODEL;
  }
  // For shape (2,3) with five float values the record reads "has 5 values, but its shape needs 6".
  const CountCheck needed = CheckCount(shape->shape_);
  if (!needed.Matches(static_cast<uint64_t>(have))) {
    VANTO_LOG_TAG(LS_ERROR, kVrErrorTag) << "Tensor [name=" << name << "] has " << have
                                         << " values, but its shape needs " << needed << "!";
    return QX_DNN_STATUS_BAD_MODEL;
  }

  std::shared_ptr<NDArray> data;
  switch (type.elem_type()) {
    case T::FLOAT:
      data = NewTensor<float>(shape->shape_, kFloat32, tensor.float_data());
      break;
    case T::INT8:
      data = NewTensor<signed char>(shape->shape_, kInt8, tensor.int32_data());
      break;
    case T::INT32:
      data = NewTensor<int32_t>(shape->shape_, kInt32, tensor.int32_data());
      break;
    default:
      data = NewTensor<int64_t>(shape->shape_, kInt64, tensor.int64_data());
      break;
  }
  if (data == nullptr) return QX_DNN_STATUS_BAD_MODEL;

  // A repeated initializer name replaces the earlier tensor and shape.
  AddInitializer(name, std::move(data), std::move(shape));
  VANTO_LOG(LS_TRACE) << "ResolveOneTensor succeed.";
  return 0;
}

std::shared_ptr<ShapeType> Graph::ConstructOneShape(const VANTREL_IR::TensorTypeProto& type) {
  auto shape = std::make_shared<ShapeType>();
  shape->shape_ = ShapeOf(type);
  shape->dtype_ = ProtoHelper::Instance()->GetDataTypeOf(type.elem_type());
  return shape;
}

int Graph::ResolveValueInfo(const VANTREL_IR::GraphProto& graph, ValueInfoCategory category) {
  // All three lists have the same type, so one loop serves each category.
  const auto& list = category == kGraphInput    ? graph.input()
                     : category == kGraphOutput ? graph.output()
                                                : graph.value_info();
  for (const VANTREL_IR::ValueInfoProto& info : list) {
    std::shared_ptr<ShapeType> shape = ConstructOneShape(info.type());
    // Entries before the unsupported one have already been added, so a failed graph stays partly
    // filled.
    if (shape->dtype_ == kUnused) return QX_DNN_STATUS_BAD_MODEL;
    switch (category) {
      case kGraphInput:
        AddInput(info.name(), std::move(shape));
        break;
      case kGraphOutput:
        AddOutput(info.name(), std::move(shape));
        break;
      case kValueInfo:
        SetValueInfo(info.name(), std::move(shape));
        break;
    }
  }
  return 0;
}

int Graph::ResolveInputDataType(const VANTREL_IR::GraphProto& graph) {
  // Codes are kept in IR order; the list is as long as input_type, whatever the number of graph
  // inputs.
  for (int i = 0; i < graph.input_type_size(); ++i) {
    const int code = ProtoHelper::Instance()->GetInputDataTypeOf(graph.input_type(i));
    if (code == QX_DNN_TENSOR_TYPE_MAX) return QX_DNN_STATUS_BAD_MODEL;
    input_data_types_.push_back(code);
  }
  return 0;
}

int Graph::ResolveInputLayoutType(const VANTREL_IR::GraphProto& graph) {
  // Always succeeds: unmapped layouts are stored as QX_DNN_LAYOUT_NONE.
  for (int i = 0; i < graph.input_layout_size(); ++i) {
    input_layouts_.push_back(ProtoHelper::Instance()->GetInputLayoutTypeOf(graph.input_layout(i)));
  }
  return 0;
}

void Graph::AddInput(const std::string& name, std::shared_ptr<ShapeType> shape) {
  // The map keeps the last shape given for a name, while the name list keeps every occurrence.
  input_shapes_[name] = std::move(shape);
  input_names_.push_back(name);
}

void Graph::AddOutput(const std::string& name, std::shared_ptr<ShapeType> shape) {
  output_shapes_[name] = std::move(shape);
  output_names_.push_back(name);
}

void Graph::SetValueInfo(const std::string& name, std::shared_ptr<ShapeType> shape) {
  value_infos_[name] = std::move(shape);
}

void Graph::AddInitializer(const std::string& name, std::shared_ptr<NDArray> tensor,
                           std::shared_ptr<ShapeType> shape) {
  // Shape and data are stored under the same name, so both maps hold the same set of keys.
  initializer_shapes_[name] = std::move(shape);
  initializers_[name] = std::move(tensor);
}

// ---- Text dump -----------------------------------------------------------------

std::string Graph::Str() const {
  using nlohmann::json;
  json doc;
  json nodes;  // null without nodes
  for (const auto& node : nodes_) {
    // A repeated node name overwrites the earlier entry in the JSON object.
    nodes[node->name()] = {{"input", node->inputs()}, {"output", node->outputs()}};
  }
  doc["nodes"] = std::move(nodes);
  json values = json::array();
  // The value-info names follow the unordered map's order, which is not specified.
  for (const auto& entry : value_infos_) values.push_back(entry.first);
  doc["values"] = std::move(values);
  doc["inputs"] = input_names_;
  doc["outputs"] = output_names_;
  // Names may be arbitrary bytes (compiled models): replace invalid UTF-8
  // instead of throwing.
  return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace dnn
}  // namespace vanto
