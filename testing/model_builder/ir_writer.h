// Writes IR model files (protobuf ModelProto messages) for tests and examples.
//
// The writer is a protobuf wire encoder of its own, written from the field
// tables of the IR schema: it shares no code, header or constant with the
// runtime's generated message classes, so tests that parse its output with
// those classes check the schema and the writer against each other.
//
// High level: describe a model with the plain structs below and Encode() it.
// The output is the canonical encoding (fields in ascending number order,
// zero scalars and empty strings left out, repeated numbers packed, map entries
// as key then value). EncodeOptions changes how repeated numbers are written.
// Every message struct also takes raw records (`raw`): wire bytes inserted
// before a given field number, for repeated singular fields, unknown fields,
// extra packed records or deliberate damage. String fields take any bytes.
//
// Low level: Wire appends single records of any field number and wire type.
#ifndef TESTING_MODEL_BUILDER_IR_WRITER_H_
#define TESTING_MODEL_BUILDER_IR_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ir_builder {

// ---- Wire format -----------------------------------------------------------

enum class WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

// The varint encoding of `value` (1 to 10 bytes).
std::string Varint(uint64_t value);

// Appends wire records. Signed values are sign-extended to 64 bits, as
// protobuf writes int32, int64 and enum fields.
class Wire {
 public:
  Wire& Tag(uint32_t field, WireType type);
  Wire& Varint(uint32_t field, uint64_t value);
  Wire& Signed(uint32_t field, int64_t value) {
    return Varint(field, static_cast<uint64_t>(value));
  }
  Wire& Fixed32(uint32_t field, uint32_t value);
  Wire& Fixed64(uint32_t field, uint64_t value);
  Wire& Float(uint32_t field, float value);
  Wire& Double(uint32_t field, double value);
  // A length-delimited record: string, bytes, a message or a packed run.
  Wire& Bytes(uint32_t field, std::string_view bytes);
  Wire& Message(uint32_t field, const Wire& message) { return Bytes(field, message.str()); }
  // One packed record of varints / 4-byte / 8-byte values.
  Wire& PackedVarints(uint32_t field, const std::vector<uint64_t>& values);
  Wire& PackedFixed32(uint32_t field, const std::vector<uint32_t>& values);
  Wire& PackedFixed64(uint32_t field, const std::vector<uint64_t>& values);
  // Bytes appended as they are.
  Wire& Raw(std::string_view bytes);

  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// ---- Schema constants (the writer's own copy) ------------------------------

namespace field {
namespace model_info {
constexpr uint32_t kModelInfo = 1;
}
namespace map_entry {
constexpr uint32_t kKey = 1, kValue = 2;
}
namespace model {
constexpr uint32_t kIrVersion = 1, kCompilerVersion = 2, kGraph = 3, kMetadataProps = 4,
                   kGraphs = 5, kMetadataPropsInfo = 6;
}
namespace graph {
constexpr uint32_t kNode = 1, kName = 2, kInitializer = 3, kInput = 4, kOutput = 5, kValueInfo = 6,
                   kInputType = 7, kInputLayout = 8;
}
namespace node {
constexpr uint32_t kInput = 1, kOutput = 2, kName = 3, kOpType = 4, kAttribute = 5;
}
namespace attribute {
constexpr uint32_t kName = 1, kType = 2, kF = 3, kI = 4, kS = 5, kT = 6, kFloats = 7, kInts = 8,
                   kStrings = 9, kTensors = 10;
}
namespace value_info {
constexpr uint32_t kName = 1, kType = 2;
}
namespace tensor {
constexpr uint32_t kShapeType = 1, kFloatData = 2, kInt32Data = 3, kInt64Data = 4, kStringData = 5,
                   kDoubleData = 6, kUint64Data = 7, kName = 8;
}
namespace tensor_type {
constexpr uint32_t kElemType = 1, kDim = 2;
}
}  // namespace field

// TensorTypeProto.DataType.
namespace elem {
constexpr int32_t kUndefined = 0, kFloat = 1, kUint8 = 2, kInt8 = 3, kUint16 = 4, kInt16 = 5,
                  kInt32 = 6, kInt64 = 7, kString = 8, kFloat16 = 9, kDouble = 10, kUint32 = 11,
                  kUint64 = 12, kBfloat16 = 13, kBool = 14;
}
// AttributeProto.AttributeType (there is no 5).
namespace attr {
constexpr int32_t kUndefined = 0, kFloat = 1, kInt = 2, kString = 3, kTensor = 4, kFloats = 6,
                  kInts = 7, kStrings = 8, kTensors = 9;
}
// InputDataType.
namespace input_type {
constexpr int32_t kUndefined = 0, kS8 = 1, kU8 = 2, kS32 = 3, kU32 = 4, kF32 = 5, kGray = 6,
                  kNv12 = 7, kYuv444 = 8, kBgr = 9, kRgb = 10, kBgrp = 11, kRgbp = 12,
                  kNv12Separate = 13, kS64 = 14;
}
// InputLayoutType.
namespace layout {
constexpr int32_t kUnused = 0, kNhwc = 1, kNchw = 2;
}

// Name of the initializer that carries the embedded compiled model file.
inline constexpr char kPackedQxmName[] = "PACKED_QXM_MODEL";

// ---- Description structs ---------------------------------------------------

// Wire bytes inserted before the first field whose number is >= `before`
// (after every field when no field is that high). Inserts with equal
// positions keep their order.
struct RawRecord {
  uint32_t before = UINT32_MAX;
  std::string bytes;
};
using RawRecords = std::vector<RawRecord>;

// Map fields: entries in order; a key may repeat.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct TensorType {
  int32_t elem_type = elem::kUndefined;
  std::vector<int64_t> dim;
  RawRecords raw;
};

struct Tensor {
  std::optional<TensorType> shape_type;
  std::vector<float> float_data;
  std::vector<int32_t> int32_data;
  std::vector<int64_t> int64_data;
  std::vector<std::string> string_data;
  std::vector<double> double_data;
  std::vector<uint64_t> uint64_data;
  std::string name;
  RawRecords raw;

  static Tensor Floats(std::string name, std::vector<int64_t> dim, std::vector<float> values);
  // elem_type INT32 or INT8 (both carried in int32_data).
  static Tensor Int32s(std::string name, std::vector<int64_t> dim, std::vector<int32_t> values,
                       int32_t elem_type = elem::kInt32);
  static Tensor Int64s(std::string name, std::vector<int64_t> dim, std::vector<int64_t> values);
  // The STRING tensor "PACKED_QXM_MODEL" holding one compiled model file.
  static Tensor PackedQxm(std::string qxm_file);
};

struct ValueInfo {
  std::string name;
  std::optional<TensorType> type;
  RawRecords raw;

  static ValueInfo Of(std::string name, int32_t elem_type, std::vector<int64_t> dim);
};

struct Attribute {
  std::string name;
  int32_t type = attr::kUndefined;
  float f = 0.0f;
  int64_t i = 0;
  std::string s;
  std::optional<Tensor> t;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::vector<std::string> strings;
  std::vector<Tensor> tensors;
  RawRecords raw;

  static Attribute Float(std::string name, float value);
  static Attribute Int(std::string name, int64_t value);
  static Attribute String(std::string name, std::string value);
  static Attribute TensorValue(std::string name, Tensor value);
  static Attribute Floats(std::string name, std::vector<float> values);
  static Attribute Ints(std::string name, std::vector<int64_t> values);
  static Attribute Strings(std::string name, std::vector<std::string> values);
  static Attribute Tensors(std::string name, std::vector<Tensor> values);
};

struct Node {
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::string name;
  std::string op_type;
  std::vector<Attribute> attribute;
  RawRecords raw;
};

struct Graph {
  std::vector<Node> node;
  std::string name;
  std::vector<Tensor> initializer;
  std::vector<ValueInfo> input;
  std::vector<ValueInfo> output;
  std::vector<ValueInfo> value_info;
  std::vector<int32_t> input_type;
  std::vector<int32_t> input_layout;
  RawRecords raw;
};

struct ModelInfo {
  Metadata model_info;
  RawRecords raw;
};

// A single-model file sets `graph` (with metadata_props); a packed file
// leaves it empty and fills `graphs` and `metadata_props_info`.
struct Model {
  int64_t ir_version = 0;
  int64_t compiler_version = 0;
  std::optional<Graph> graph;
  Metadata metadata_props;
  std::vector<Graph> graphs;
  std::vector<ModelInfo> metadata_props_info;
  RawRecords raw;
};

// How repeated numeric and enum fields are written.
enum class Packing {
  kPacked,    // one packed record (canonical)
  kUnpacked,  // one record per element
  kSplit,     // two packed records: the first half, then the rest
};

struct EncodeOptions {
  Packing packing = Packing::kPacked;
};

// The serialised message of each description.
std::string Encode(const Model& model, const EncodeOptions& options = {});
std::string Encode(const ModelInfo& info, const EncodeOptions& options = {});
std::string Encode(const Graph& graph, const EncodeOptions& options = {});
std::string Encode(const Node& node, const EncodeOptions& options = {});
std::string Encode(const Attribute& attribute, const EncodeOptions& options = {});
std::string Encode(const ValueInfo& value_info, const EncodeOptions& options = {});
std::string Encode(const Tensor& tensor, const EncodeOptions& options = {});
std::string Encode(const TensorType& type, const EncodeOptions& options = {});

}  // namespace ir_builder

#endif  // TESTING_MODEL_BUILDER_IR_WRITER_H_
