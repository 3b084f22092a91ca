/*
 * Encodes the description structs into protobuf wire bytes. Varint, LittleEndian and BitCast give
 * the primitive encodings, and Wire adds a tag before each record. Each Encode overload builds one
 * MessageWriter over the struct's raw records and the options. It calls the writer's field methods
 * in ascending field number and encodes nested structs recursively into length-delimited records,
 * then calls Finish to flush the remaining raw records. The helpers at the end fill structs with a
 * name, a type and values, leaving every other field at the default that Encode omits.
 */
#include "model_builder/ir_writer.h"

#include <algorithm>
#include <cstring>

namespace ir_builder {

// Writes 7 bits per byte, low group first, with the high bit set on every byte but the last. For
// example, 300 becomes 0xAC 0x02, and a full 64-bit value takes 10 bytes.
std::string Varint(uint64_t value) {
  std::string out;
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
  return out;
}

namespace {

// Byte i holds bits 8i to 8i+7, so uint32 0x01020304 becomes 04 03 02 01. It is used only with
// unsigned types here.
template <typename T>
std::string LittleEndian(T value) {
  std::string out(sizeof(T), '\0');
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// Copies the bits unchanged, so 1.0f becomes 0x3F800000. The static_assert rejects types of
// different sizes.
template <typename To, typename From>
To BitCast(From value) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  std::memcpy(&out, &value, sizeof(out));
  return out;
}

}  // namespace

// The key is field << 3 | type, with field widened to 64 bits before the shift. For example, field
// 2 length-delimited gives 0x12.
Wire& Wire::Tag(uint32_t field, WireType type) {
  bytes_ += ir_builder::Varint((uint64_t{field} << 3) | static_cast<uint32_t>(type));
  return *this;
}

Wire& Wire::Varint(uint32_t field, uint64_t value) {
  Tag(field, WireType::kVarint);
  bytes_ += ir_builder::Varint(value);
  return *this;
}

Wire& Wire::Fixed32(uint32_t field, uint32_t value) {
  Tag(field, WireType::kFixed32);
  bytes_ += LittleEndian(value);
  return *this;
}

Wire& Wire::Fixed64(uint32_t field, uint64_t value) {
  Tag(field, WireType::kFixed64);
  bytes_ += LittleEndian(value);
  return *this;
}

Wire& Wire::Float(uint32_t field, float value) { return Fixed32(field, BitCast<uint32_t>(value)); }

Wire& Wire::Double(uint32_t field, double value) {
  return Fixed64(field, BitCast<uint64_t>(value));
}

// The length is written as a varint before the payload. An empty view still writes a tag and a
// zero length.
Wire& Wire::Bytes(uint32_t field, std::string_view bytes) {
  Tag(field, WireType::kLengthDelimited);
  bytes_ += ir_builder::Varint(bytes.size());
  bytes_.append(bytes.data(), bytes.size());
  return *this;
}

// Concatenates the element encodings into one run and writes it as a single length-delimited
// record. An empty vector gives a zero-length record.
Wire& Wire::PackedVarints(uint32_t field, const std::vector<uint64_t>& values) {
  std::string run;
  for (uint64_t v : values) run += ir_builder::Varint(v);
  return Bytes(field, run);
}

Wire& Wire::PackedFixed32(uint32_t field, const std::vector<uint32_t>& values) {
  std::string run;
  for (uint32_t v : values) run += LittleEndian(v);
  return Bytes(field, run);
}

Wire& Wire::PackedFixed64(uint32_t field, const std::vector<uint64_t>& values) {
  std::string run;
  for (uint64_t v : values) run += LittleEndian(v);
  return Bytes(field, run);
}

Wire& Wire::Raw(std::string_view bytes) {
  bytes_.append(bytes.data(), bytes.size());
  return *this;
}

namespace {

// Writes one message: the caller announces each field number in ascending
// order with At(), which first emits the raw records placed before it.
class MessageWriter {
 public:
  // order_ holds indices into raw sorted by before, and stable_sort keeps the insertion order of
  // equal positions. raw_ and options_ are references, so the writer must not outlive the struct
  // or the options it was given.
  MessageWriter(const RawRecords& raw, const EncodeOptions& options)
      : raw_(raw), options_(options) {
    for (size_t i = 0; i < raw.size(); ++i) order_.push_back(i);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return raw[a].before < raw[b].before; });
  }

  // Flushes every raw record whose before is at most field, then returns the wire. next_ only
  // advances, so fields must be announced in ascending order. With records before 2 and 5 and
  // fields 1, 3 and 6, the output is field 1, raw(2), field 3, raw(5), field 6.
  Wire& At(uint32_t field) {
    while (next_ < order_.size() && raw_[order_[next_]].before <= field) {
      wire_.Raw(raw_[order_[next_++]].bytes);
    }
    return wire_;
  }

  // UINT32_MAX flushes every remaining record, including those left at the default position.
  std::string Finish() {
    At(UINT32_MAX);
    return wire_.str();
  }

  // Scalars and strings at their default are omitted. Float compares bits, so -0.0f (0x80000000)
  // is written and +0.0f is not.
  void Varint(uint32_t field, uint64_t value) {
    if (value != 0) At(field).Varint(field, value);
  }
  void Float(uint32_t field, float value) {
    if (BitCast<uint32_t>(value) != 0) At(field).Float(field, value);
  }
  void String(uint32_t field, const std::string& value) {
    if (!value.empty()) At(field).Bytes(field, value);
  }
  // Calls At even for an empty vector, which flushes earlier raw records but writes no field. Each
  // element, including an empty string, becomes its own record.
  void Strings(uint32_t field, const std::vector<std::string>& values) {
    Wire& wire = At(field);
    for (const std::string& v : values) wire.Bytes(field, v);
  }
  // A present optional is written even when its encoding is empty, as a zero-length record, so its
  // presence survives.
  template <typename T>
  void Message(uint32_t field, const std::optional<T>& value) {
    if (value) At(field).Bytes(field, Encode(*value, options_));
  }
  template <typename T>
  void Messages(uint32_t field, const std::vector<T>& values) {
    Wire& wire = At(field);
    for (const T& v : values) wire.Bytes(field, Encode(v, options_));
  }
  // Each entry is a nested message with the key as field 1 and the value as field 2. Wire::Bytes
  // writes empty keys and values too, and duplicate keys are kept in order.
  void Map(uint32_t field, const Metadata& entries) {
    Wire& wire = At(field);
    for (const auto& [key, value] : entries) {
      wire.Message(
          field, Wire().Bytes(field::map_entry::kKey, key).Bytes(field::map_entry::kValue, value));
    }
  }

  // Repeated numbers: `Raw` is the wire form of one element (a uint64 for
  // varints, uint32/uint64 for fixed sizes).
  template <typename T>
  void Signeds(uint32_t field, const std::vector<T>& values) {
    // Casting through int64 sign-extends, so int32 -1 becomes 0xFFFFFFFFFFFFFFFF and a 10-byte
    // varint.
    std::vector<uint64_t> raw;
    for (T v : values) raw.push_back(static_cast<uint64_t>(static_cast<int64_t>(v)));
    Repeated(field, raw, WireType::kVarint);
  }
  void Unsigneds(uint32_t field, const std::vector<uint64_t>& values) {
    Repeated(field, values, WireType::kVarint);
  }
  void Floats(uint32_t field, const std::vector<float>& values) {
    std::vector<uint32_t> raw;
    for (float v : values) raw.push_back(BitCast<uint32_t>(v));
    Repeated(field, raw, WireType::kFixed32);
  }
  void Doubles(uint32_t field, const std::vector<double>& values) {
    std::vector<uint64_t> raw;
    for (double v : values) raw.push_back(BitCast<uint64_t>(v));
    Repeated(field, raw, WireType::kFixed64);
  }

 private:
  // type picks varint or fixed encoding at run time, and sizeof(Raw) picks fixed32 or fixed64 at
  // compile time. Varint elements are widened to uint64.
  template <typename Raw>
  static void Packed(Wire& wire, uint32_t field, const std::vector<Raw>& values, WireType type) {
    if (type == WireType::kVarint) {
      wire.PackedVarints(field, std::vector<uint64_t>(values.begin(), values.end()));
    } else if constexpr (sizeof(Raw) == 4) {
      wire.PackedFixed32(field, values);
    } else {
      wire.PackedFixed64(field, values);
    }
  }

  // An empty vector returns before At, so no field is written and pending raw records wait for a
  // later field. kSplit with 5 values writes packed runs of 2 and 3. With 1 value, the first run
  // is a zero-length record.
  template <typename Raw>
  void Repeated(uint32_t field, const std::vector<Raw>& values, WireType type) {
    if (values.empty()) return;
    Wire& wire = At(field);
    switch (options_.packing) {
      case Packing::kPacked:
        Packed(wire, field, values, type);
        break;
      case Packing::kSplit: {
        auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        Packed(wire, field, std::vector<Raw>(values.begin(), middle), type);
        Packed(wire, field, std::vector<Raw>(middle, values.end()), type);
        break;
      }
      case Packing::kUnpacked:
        // Each element gets its own tag with the element's wire type.
        for (Raw v : values) {
          if (type == WireType::kVarint) {
            wire.Varint(field, v);
          } else if constexpr (sizeof(Raw) == 4) {
            wire.Fixed32(field, v);
          } else {
            wire.Fixed64(field, v);
          }
        }
        break;
    }
  }

  const RawRecords& raw_;
  const EncodeOptions& options_;
  std::vector<size_t> order_;
  size_t next_ = 0;
  Wire wire_;
};

}  // namespace

std::string Encode(const TensorType& type, const EncodeOptions& options) {
  namespace f = field::tensor_type;
  MessageWriter w(type.raw, options);
  // Going through int64 sign-extends negative element types, and a zero type is omitted. Every
  // Encode overload lists its fields in ascending field-table order, and MessageWriter::At relies
  // on that order.
  w.Varint(f::kElemType, static_cast<uint64_t>(int64_t{type.elem_type}));
  w.Signeds(f::kDim, type.dim);
  return w.Finish();
}

std::string Encode(const Tensor& tensor, const EncodeOptions& options) {
  namespace f = field::tensor;
  MessageWriter w(tensor.raw, options);
  w.Message(f::kShapeType, tensor.shape_type);
  w.Floats(f::kFloatData, tensor.float_data);
  w.Signeds(f::kInt32Data, tensor.int32_data);
  w.Signeds(f::kInt64Data, tensor.int64_data);
  w.Strings(f::kStringData, tensor.string_data);
  w.Doubles(f::kDoubleData, tensor.double_data);
  w.Unsigneds(f::kUint64Data, tensor.uint64_data);
  w.String(f::kName, tensor.name);
  return w.Finish();
}

std::string Encode(const ValueInfo& value_info, const EncodeOptions& options) {
  namespace f = field::value_info;
  MessageWriter w(value_info.raw, options);
  w.String(f::kName, value_info.name);
  w.Message(f::kType, value_info.type);
  return w.Finish();
}

std::string Encode(const Attribute& attribute, const EncodeOptions& options) {
  namespace f = field::attribute;
  MessageWriter w(attribute.raw, options);
  w.String(f::kName, attribute.name);
  w.Varint(f::kType, static_cast<uint64_t>(int64_t{attribute.type}));
  w.Float(f::kF, attribute.f);
  // Two's complement conversion, so a negative i becomes a 10-byte varint and zero is omitted.
  w.Varint(f::kI, static_cast<uint64_t>(attribute.i));
  w.String(f::kS, attribute.s);
  w.Message(f::kT, attribute.t);
  w.Floats(f::kFloats, attribute.floats);
  w.Signeds(f::kInts, attribute.ints);
  w.Strings(f::kStrings, attribute.strings);
  w.Messages(f::kTensors, attribute.tensors);
  return w.Finish();
}

std::string Encode(const Node& node, const EncodeOptions& options) {
  namespace f = field::node;
  MessageWriter w(node.raw, options);
  w.Strings(f::kInput, node.input);
  w.Strings(f::kOutput, node.output);
  w.String(f::kName, node.name);
  w.String(f::kOpType, node.op_type);
  w.Messages(f::kAttribute, node.attribute);
  return w.Finish();
}

std::string Encode(const Graph& graph, const EncodeOptions& options) {
  namespace f = field::graph;
  MessageWriter w(graph.raw, options);
  w.Messages(f::kNode, graph.node);
  w.String(f::kName, graph.name);
  w.Messages(f::kInitializer, graph.initializer);
  w.Messages(f::kInput, graph.input);
  w.Messages(f::kOutput, graph.output);
  w.Messages(f::kValueInfo, graph.value_info);
  w.Signeds(f::kInputType, graph.input_type);
  w.Signeds(f::kInputLayout, graph.input_layout);
  return w.Finish();
}

std::string Encode(const ModelInfo& info, const EncodeOptions& options) {
  MessageWriter w(info.raw, options);
  // The single field is a map, so each key/value pair becomes a separate entry record.
  w.Map(field::model_info::kModelInfo, info.model_info);
  return w.Finish();
}

std::string Encode(const Model& model, const EncodeOptions& options) {
  namespace f = field::model;
  MessageWriter w(model.raw, options);
  // The versions are cast to uint64, so negative values sign-extend and zero is omitted. graph is
  // written only when set, and graphs, metadata_props_info and the map are written entry by entry.
  w.Varint(f::kIrVersion, static_cast<uint64_t>(model.ir_version));
  w.Varint(f::kCompilerVersion, static_cast<uint64_t>(model.compiler_version));
  w.Message(f::kGraph, model.graph);
  w.Map(f::kMetadataProps, model.metadata_props);
  w.Messages(f::kGraphs, model.graphs);
  w.Messages(f::kMetadataPropsInfo, model.metadata_props_info);
  return w.Finish();
}

// ---- Description helpers ---------------------------------------------------

Tensor Tensor::Floats(std::string name, std::vector<int64_t> dim, std::vector<float> values) {
  // shape_type is always set, so the tensor type record is written even when dim and values are
  // empty.
  Tensor t;
  t.shape_type = TensorType{elem::kFloat, std::move(dim), {}};
  t.float_data = std::move(values);
  t.name = std::move(name);
  return t;
}

Tensor Tensor::Int32s(std::string name, std::vector<int64_t> dim, std::vector<int32_t> values,
                      int32_t elem_type) {
  Tensor t;
  t.shape_type = TensorType{elem_type, std::move(dim), {}};
  t.int32_data = std::move(values);
  t.name = std::move(name);
  return t;
}

Tensor Tensor::Int64s(std::string name, std::vector<int64_t> dim, std::vector<int64_t> values) {
  Tensor t;
  t.shape_type = TensorType{elem::kInt64, std::move(dim), {}};
  t.int64_data = std::move(values);
  t.name = std::move(name);
  return t;
}

// A STRING tensor with no dims whose one string entry is the file's bytes. Encode writes any bytes
// in it unchanged.
Tensor Tensor::PackedQxm(std::string qxm_file) {
  Tensor t;
  t.shape_type = TensorType{elem::kString, {}, {}};
  t.string_data.push_back(std::move(qxm_file));
  t.name = kPackedQxmName;
  return t;
}

ValueInfo ValueInfo::Of(std::string name, int32_t elem_type, std::vector<int64_t> dim) {
  ValueInfo v;
  v.name = std::move(name);
  v.type = TensorType{elem_type, std::move(dim), {}};
  return v;
}

namespace {
// Sets only the name and type, leaving the other fields at the defaults that Encode omits.
Attribute Named(std::string name, int32_t type) {
  Attribute a;
  a.name = std::move(name);
  a.type = type;
  return a;
}
}  // namespace

Attribute Attribute::Float(std::string name, float value) {
  Attribute a = Named(std::move(name), attr::kFloat);
  a.f = value;
  return a;
}

// Encode omits i when the value is 0, so only the name and type are written. Attribute::Float with
// 0.0f behaves the same.
Attribute Attribute::Int(std::string name, int64_t value) {
  Attribute a = Named(std::move(name), attr::kInt);
  a.i = value;
  return a;
}

Attribute Attribute::String(std::string name, std::string value) {
  Attribute a = Named(std::move(name), attr::kString);
  a.s = std::move(value);
  return a;
}

Attribute Attribute::TensorValue(std::string name, Tensor value) {
  Attribute a = Named(std::move(name), attr::kTensor);
  a.t = std::move(value);
  return a;
}

Attribute Attribute::Floats(std::string name, std::vector<float> values) {
  Attribute a = Named(std::move(name), attr::kFloats);
  a.floats = std::move(values);
  return a;
}

Attribute Attribute::Ints(std::string name, std::vector<int64_t> values) {
  Attribute a = Named(std::move(name), attr::kInts);
  a.ints = std::move(values);
  return a;
}

Attribute Attribute::Strings(std::string name, std::vector<std::string> values) {
  Attribute a = Named(std::move(name), attr::kStrings);
  a.strings = std::move(values);
  return a;
}

Attribute Attribute::Tensors(std::string name, std::vector<Tensor> values) {
  Attribute a = Named(std::move(name), attr::kTensors);
  a.tensors = std::move(values);
  return a;
}

}  // namespace ir_builder
