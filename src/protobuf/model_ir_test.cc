// The IR schema against the model builder's independent wire writer: what the
// writer encodes, the generated classes must read back, and for content
// without maps both must produce the same bytes.
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "model_builder/ir_writer.h"
#include "model_ir.pb.h"
#include "protobuf/model_ir_parse.h"

namespace vanto {
namespace dnn {
namespace {

namespace ib = ir_builder;
using google::protobuf::util::MessageDifferencer;

// ---- The description, rebuilt with the generated classes -----------------

void Build(const ib::TensorType& in, VANTREL_IR::TensorTypeProto* out) {
  // Each Build overload copies one description type into its generated message, so the result can
  // be compared with what the parser reads from the writer's bytes; the enum casts keep any number
  // the description holds, including numbers the enum does not list.
  out->set_elem_type(static_cast<VANTREL_IR::TensorTypeProto_DataType>(in.elem_type));
  for (int64_t d : in.dim) out->add_dim(d);
}

void Build(const ib::Tensor& in, VANTREL_IR::TensorProto* out) {
  // Sub-messages are created only when the description has them, so their presence matches the
  // parsed copy that MessageDifferencer compares.
  if (in.shape_type) Build(*in.shape_type, out->mutable_shape_type());
  for (float v : in.float_data) out->add_float_data(v);
  for (int32_t v : in.int32_data) out->add_int32_data(v);
  for (int64_t v : in.int64_data) out->add_int64_data(v);
  for (const auto& v : in.string_data) out->add_string_data(v);
  for (double v : in.double_data) out->add_double_data(v);
  for (uint64_t v : in.uint64_data) out->add_uint64_data(v);
  out->set_name(in.name);
}

void Build(const ib::ValueInfo& in, VANTREL_IR::ValueInfoProto* out) {
  out->set_name(in.name);
  if (in.type) Build(*in.type, out->mutable_type());
}

void Build(const ib::Attribute& in, VANTREL_IR::AttributeProto* out) {
  out->set_name(in.name);
  out->set_type(static_cast<VANTREL_IR::AttributeProto_AttributeType>(in.type));
  // Scalars are set even when zero or empty; as the zero-float test below shows, the generated
  // message does not tell these apart from unset values.
  out->set_f(in.f);
  out->set_i(in.i);
  out->set_s(in.s);
  if (in.t) Build(*in.t, out->mutable_t());
  for (float v : in.floats) out->add_floats(v);
  for (int64_t v : in.ints) out->add_ints(v);
  for (const auto& v : in.strings) out->add_strings(v);
  for (const auto& t : in.tensors) Build(t, out->add_tensors());
}

void Build(const ib::Node& in, VANTREL_IR::NodeProto* out) {
  for (const auto& v : in.input) out->add_input(v);
  for (const auto& v : in.output) out->add_output(v);
  out->set_name(in.name);
  out->set_op_type(in.op_type);
  for (const auto& a : in.attribute) Build(a, out->add_attribute());
}

void Build(const ib::Graph& in, VANTREL_IR::GraphProto* out) {
  for (const auto& n : in.node) Build(n, out->add_node());
  out->set_name(in.name);
  for (const auto& t : in.initializer) Build(t, out->add_initializer());
  for (const auto& v : in.input) Build(v, out->add_input());
  for (const auto& v : in.output) Build(v, out->add_output());
  for (const auto& v : in.value_info) Build(v, out->add_value_info());
  for (int32_t v : in.input_type) out->add_input_type(static_cast<VANTREL_IR::InputDataType>(v));
  for (int32_t v : in.input_layout) {
    out->add_input_layout(static_cast<VANTREL_IR::InputLayoutType>(v));
  }
}

void Build(const ib::Model& in, VANTREL_IR::ModelProto* out) {
  out->set_ir_version(in.ir_version);
  out->set_compiler_version(in.compiler_version);
  if (in.graph) Build(*in.graph, out->mutable_graph());
  // Assigning by key keeps the last value for a key listed twice, the same rule the parser applies
  // to repeated map entries.
  for (const auto& [k, v] : in.metadata_props) (*out->mutable_metadata_props())[k] = v;
  for (const auto& g : in.graphs) Build(g, out->add_graphs());
  for (const auto& info : in.metadata_props_info) {
    auto* entry = out->add_metadata_props_info();
    // Each ModelInfo becomes one repeated entry whose own map is filled the same way; an empty
    // ModelInfo still adds an entry.
    for (const auto& [k, v] : info.model_info) (*entry->mutable_model_info())[k] = v;
  }
}

// Going through ParseModelProto means every model parse in these tests also passes through the
// helper's size and null checks.
bool Parse(const std::string& bytes, VANTREL_IR::ModelProto* model) {
  return ParseModelProto(bytes.data(), bytes.size(), model);
}

// ---- A model using every message, field and enum -------------------------

const std::string kNulBytes("q\0x\0\xff", 5);

// The graph holds edge values: empty names among inputs and outputs, a negative dimension, the
// extremes of each integer type, bytes that include NUL, an attribute type the schema does not
// list, and a value info with no type.
ib::Graph FullGraph(const std::string& name) {
  ib::Graph g;
  g.name = name;
  ib::Node conv;
  conv.name = "conv1";
  conv.op_type = "Conv";
  conv.input = {"x", "", "w"};
  conv.output = {"y", ""};
  ib::Tensor t = ib::Tensor::Floats("k", {2, -1}, {1.5f, -2.25f});
  t.double_data = {1e300, -0.5};
  t.uint64_data = {0, UINT64_MAX};
  conv.attribute = {
      ib::Attribute::Float("alpha", -3.75f),
      ib::Attribute::Int("axis", -7),
      ib::Attribute::Int("big", INT64_MIN),
      ib::Attribute::String("mode", kNulBytes),
      ib::Attribute::TensorValue("kernel", t),
      ib::Attribute::Floats("scales", {0.25f, -1.0f}),
      ib::Attribute::Ints("pads", {1, -2, INT64_MAX}),
      ib::Attribute::Strings("names", {"a", kNulBytes, ""}),
      ib::Attribute::Tensors("list", {ib::Tensor::Int64s("z", {1}, {-9})}),
  };
  // Only name and type are set, so this record carries nothing but an unlisted enum number.
  ib::Attribute odd;
  odd.name = "odd";
  odd.type = -5;  // an enum number the schema does not list
  conv.attribute.push_back(odd);
  g.node.push_back(conv);
  g.node.push_back(ib::Node{{"y"}, {"out"}, "opu0", "OPU", {}, {}});
  g.initializer = {
      ib::Tensor::Int32s("w", {3}, {-1, INT32_MIN, INT32_MAX}),
      ib::Tensor::Int32s("q", {2}, {200, -128}, ib::elem::kInt8),
      ib::Tensor::Int64s("l", {1}, {INT64_MIN}),
      ib::Tensor::PackedQxm(kNulBytes),
  };
  g.input = {ib::ValueInfo::Of("x", ib::elem::kFloat, {1, 3, -1, 224})};
  g.output = {ib::ValueInfo::Of("out", ib::elem::kInt8, {1})};
  g.value_info = {ib::ValueInfo::Of("y", ib::elem::kBool, {}), ib::ValueInfo{"bare", {}, {}}};
  // -3 here and 7 below are numbers their enums do not list; the spot checks show the parser keeps
  // them as they are.
  g.input_type = {ib::input_type::kBgr, ib::input_type::kS64, -3};
  g.input_layout = {ib::layout::kNchw, 7};
  return g;
}

ib::Model FullModel() {
  ib::Model m;
  // A negative version and INT64_MAX exercise sign handling in varint fields.
  m.ir_version = -5;
  m.compiler_version = INT64_MAX;
  m.graph = FullGraph("main");
  // The empty key with an empty value checks that a map entry made only of defaults survives.
  m.metadata_props = {{"BUILDER_VERSION", "1.3.0"}, {"MARCH", "kemra"}, {"", ""}};
  // The empty graph must still read back as one entry, giving graphs_size 2.
  m.graphs = {FullGraph("second"), ib::Graph{}};
  m.metadata_props_info = {ib::ModelInfo{{{"BUILDER_VERSION", "2.0.1"}}, {}}, ib::ModelInfo{}};
  return m;
}

TEST(IrSchema, EveryFieldReadsBackAsWritten) {
  const ib::Model desc = FullModel();
  VANTREL_IR::ModelProto parsed, expected;
  // ASSERT, because the field checks below mean nothing after a failed parse.
  ASSERT_TRUE(Parse(ib::Encode(desc), &parsed));
  Build(desc, &expected);
  // The full comparison alone would miss a mistake that Build and the parser share, so the spot
  // checks compare against literal values instead.
  EXPECT_TRUE(MessageDifferencer::Equals(parsed, expected));

  // Spot checks of the values most easily mangled.
  EXPECT_EQ(parsed.ir_version(), -5);
  EXPECT_EQ(parsed.compiler_version(), INT64_MAX);
  const auto& g = parsed.graph();
  // Attribute indices follow FullGraph's list: 0 is alpha through 8 list, and 9 is the
  // unlisted-type attribute pushed after them.
  const auto& attrs = g.node(0).attribute();
  EXPECT_EQ(attrs[0].f(), -3.75f);
  EXPECT_EQ(attrs[1].i(), -7);
  EXPECT_EQ(attrs[2].i(), INT64_MIN);
  EXPECT_EQ(attrs[3].s(), kNulBytes);
  EXPECT_EQ(attrs[4].t().shape_type().dim(1), -1);
  EXPECT_EQ(attrs[4].t().double_data(0), 1e300);
  EXPECT_EQ(attrs[4].t().uint64_data(1), UINT64_MAX);
  EXPECT_EQ(attrs[6].ints(2), INT64_MAX);
  EXPECT_EQ(attrs[7].strings(1), kNulBytes);
  EXPECT_EQ(attrs[8].tensors(0).int64_data(0), -9);
  EXPECT_EQ(static_cast<int>(attrs[9].type()), -5);
  EXPECT_EQ(g.node(0).input(1), "");
  EXPECT_EQ(g.initializer(0).int32_data(1), INT32_MIN);
  EXPECT_EQ(g.initializer(1).int32_data(0), 200);
  EXPECT_EQ(g.initializer(3).string_data(0), kNulBytes);
  EXPECT_EQ(static_cast<int>(g.input_type(2)), -3);
  EXPECT_EQ(static_cast<int>(g.input_layout(1)), 7);
  EXPECT_EQ(parsed.metadata_props().at("MARCH"), "kemra");
  EXPECT_EQ(parsed.metadata_props_info(0).model_info().at("BUILDER_VERSION"), "2.0.1");
  EXPECT_EQ(parsed.graphs_size(), 2);
}

TEST(IrSchema, WriterMatchesGeneratedSerialisationByteForByte) {
  ib::Model desc = FullModel();
  // Maps are emptied, since byte equality is expected only without them; the two empty ModelInfo
  // records still exercise the repeated field.
  desc.metadata_props.clear();
  desc.metadata_props_info = {ib::ModelInfo{}, ib::ModelInfo{}};
  VANTREL_IR::ModelProto built;
  Build(desc, &built);
  std::string serialised;
  ASSERT_TRUE(built.SerializeToString(&serialised));
  EXPECT_EQ(ib::Encode(desc), serialised);
}

TEST(IrSchema, GraphAndGraphsBothKept) {
  ib::Model desc;
  // Both the single graph field and the repeated graphs list are set, and neither may overwrite
  // the other on parse.
  desc.graph = ib::Graph{};
  desc.graph->name = "single";
  desc.graphs = {ib::Graph{}};
  desc.graphs[0].name = "packed";
  VANTREL_IR::ModelProto m;
  ASSERT_TRUE(Parse(ib::Encode(desc), &m));
  EXPECT_TRUE(m.has_graph());
  EXPECT_EQ(m.graph().name(), "single");
  ASSERT_EQ(m.graphs_size(), 1);
  EXPECT_EQ(m.graphs(0).name(), "packed");
}

TEST(IrSchema, RepeatedNumbersPackedUnpackedOrSplitReadAlike) {
  ib::Model desc = FullModel();
  VANTREL_IR::ModelProto packed;
  ASSERT_TRUE(Parse(ib::Encode(desc), &packed));
  for (ib::Packing packing : {ib::Packing::kUnpacked, ib::Packing::kSplit}) {
    // The option changes only how repeated numbers are laid out, so each encoding must parse to
    // the same message as the default packed one.
    const std::string bytes = ib::Encode(desc, {packing});
    // Different bytes show that the option took effect, so the equality check is not comparing one
    // encoding with itself.
    EXPECT_NE(bytes, ib::Encode(desc));
    VANTREL_IR::ModelProto other;
    ASSERT_TRUE(Parse(bytes, &other));
    EXPECT_TRUE(MessageDifferencer::Equals(packed, other));
    ASSERT_EQ(other.graph().input_type_size(), 3);
    EXPECT_EQ(other.graph().input_type(0), VANTREL_IR::BGR);
    EXPECT_EQ(other.graph().input_type(1), VANTREL_IR::S64);
  }
}

TEST(IrSchema, InputTypeRecordsConcatenate) {
  // Two packed records of one field, written by hand around a name.
  ib::Graph g;
  g.name = "g";
  // The first record is keyed by input_type's field number, and the second is keyed by UINT32_MAX,
  // which places it after every field. Parsing appends the values of both records in stream order,
  // giving three elements in all.
  g.raw = {{ib::field::graph::kInputType,
            ib::Wire().PackedVarints(ib::field::graph::kInputType, {9, 10}).str()},
           {UINT32_MAX, ib::Wire().Varint(ib::field::graph::kInputType, 14).str()}};
  VANTREL_IR::GraphProto proto;
  const std::string bytes = ib::Encode(g);
  ASSERT_TRUE(proto.ParseFromString(bytes));
  ASSERT_EQ(proto.input_type_size(), 3);
  EXPECT_EQ(proto.input_type(0), VANTREL_IR::BGR);
  EXPECT_EQ(proto.input_type(1), VANTREL_IR::RGB);
  EXPECT_EQ(proto.input_type(2), VANTREL_IR::S64);
}

TEST(IrSchema, AttributeWithoutTypeAndZeroFloat) {
  ib::Attribute bare;
  bare.name = "a";
  ib::Attribute zero = bare;
  // An explicit f record of 0.0f is added to an otherwise identical attribute, and the assertion
  // confirms that the two encodings differ.
  zero.raw = {{ib::field::attribute::kF, ib::Wire().Float(ib::field::attribute::kF, 0.0f).str()}};
  ASSERT_NE(ib::Encode(bare), ib::Encode(zero));
  // Both must parse with type UNDEFINED and f zero, because an explicit zero float reads the same
  // as an absent one.
  for (const auto& desc : {bare, zero}) {
    VANTREL_IR::AttributeProto a;
    ASSERT_TRUE(a.ParseFromString(ib::Encode(desc)));
    EXPECT_EQ(a.type(), VANTREL_IR::AttributeProto::UNDEFINED);
    EXPECT_EQ(a.f(), 0.0f);
  }
}

const std::string kBadUtf8("a\xc3\x28z\xff", 5);

TEST(IrSchema, InvalidUtf8InStringFieldsFailsTheParse) {
  struct Case {
    const char* what;
    void (*poison)(ib::Model*);
  };
  // Each case makes one string field invalid UTF-8 in a fresh FullModel, so a failed parse can
  // only come from that field.
  const Case cases[] = {
      {"node name", [](ib::Model* m) { m->graph->node[0].name = kBadUtf8; }},
      {"op_type", [](ib::Model* m) { m->graph->node[0].op_type = kBadUtf8; }},
      {"node input", [](ib::Model* m) { m->graph->node[0].input.push_back(kBadUtf8); }},
      {"node output", [](ib::Model* m) { m->graph->node[1].output[0] = kBadUtf8; }},
      {"metadata key",
       [](ib::Model* m) {
         // A new entry is added here, while the next case edits the value of the first entry.
         m->metadata_props.push_back({kBadUtf8, "v"});
       }},
      {"metadata value", [](ib::Model* m) { m->metadata_props[0].second = kBadUtf8; }},
      {"model_info key",
       [](ib::Model* m) {
         m->metadata_props_info[0].model_info.push_back({kBadUtf8, ""});
       }},
      {"graph name", [](ib::Model* m) { m->graph->name = kBadUtf8; }},
      {"attribute name", [](ib::Model* m) { m->graph->node[0].attribute[0].name = kBadUtf8; }},
      {"value info name", [](ib::Model* m) { m->graph->input[0].name = kBadUtf8; }},
      {"tensor name", [](ib::Model* m) { m->graph->initializer[0].name = kBadUtf8; }},
  };
  for (const Case& c : cases) {
    ib::Model desc = FullModel();
    c.poison(&desc);
    VANTREL_IR::ModelProto m;
    EXPECT_FALSE(Parse(ib::Encode(desc), &m)) << c.what;
  }
}

// The fields changed here are bytes fields. Unlike the string fields in the test above, they take
// kBadUtf8 and NUL bytes without failing the parse.
TEST(IrSchema, BytesFieldsKeepAnyBytes) {
  ib::Model desc = FullModel();
  ib::Node& node = desc.graph->node[0];
  node.attribute[3].s = kBadUtf8;
  node.attribute[7].strings = {kBadUtf8, kNulBytes};
  desc.graph->initializer[3].string_data = {kBadUtf8};
  VANTREL_IR::ModelProto m;
  ASSERT_TRUE(Parse(ib::Encode(desc), &m));
  EXPECT_EQ(m.graph().node(0).attribute(3).s(), kBadUtf8);
  EXPECT_EQ(m.graph().node(0).attribute(7).strings(0), kBadUtf8);
  EXPECT_EQ(m.graph().node(0).attribute(7).strings(1), kNulBytes);
  EXPECT_EQ(m.graph().initializer(3).string_data(0), kBadUtf8);
}

// Unknown fields of every wire type, numbered 9 to 12 (undeclared in every
// message), placed at the front, in the middle and at the end.
ib::RawRecords UnknownFields(uint32_t middle) {
  // One record of each wire type is written: a varint wider than 32 bits, a fixed 32-bit value, a
  // fixed 64-bit value and a length-delimited payload. The payload is kBadUtf8, which unknown
  // fields keep without any UTF-8 check.
  const std::string all = ib::Wire()
                              .Varint(9, 0xffffffffffULL)
                              .Fixed32(10, 0xdeadbeef)
                              .Fixed64(11, 1)
                              .Bytes(12, kBadUtf8)
                              .str();
  // Key 0 puts the records before every field, `middle` puts them after that field, and UINT32_MAX
  // puts them after all fields.
  return {{0, all}, {middle, all}, {UINT32_MAX, all}};
}

TEST(IrSchema, UndeclaredFieldsAreSkipped) {
  const ib::Model plain = FullModel();
  ib::Model noisy = plain;
  noisy.raw = UnknownFields(ib::field::model::kGraph);
  for (ib::Node& n : noisy.graph->node) n.raw = UnknownFields(ib::field::node::kName);
  for (ib::Tensor& t : noisy.graph->initializer)
    t.raw = UnknownFields(ib::field::tensor::kInt32Data);
  VANTREL_IR::ModelProto a, b;
  ASSERT_TRUE(Parse(ib::Encode(plain), &a));
  ASSERT_TRUE(Parse(ib::Encode(noisy), &b));
  const auto& node = b.graph().node(0);
  // These checks show that the unknown records were kept, at both model and node level, rather
  // than dropped; discarding them must leave exactly the plain model.
  EXPECT_FALSE(b.GetReflection()->GetUnknownFields(b).empty());
  EXPECT_FALSE(node.GetReflection()->GetUnknownFields(node).empty());
  b.DiscardUnknownFields();
  EXPECT_TRUE(MessageDifferencer::Equals(a, b));
}

TEST(IrSchema, LastValueWinsAndEnumsKeepAnyNumber) {
  ib::Model desc;
  desc.graph = ib::Graph{};
  desc.graph->name = "first";
  desc.graph->input_layout = {7};
  // MARCH is listed twice, so the map keeps the later value and holds two keys.
  desc.metadata_props = {{"MARCH", "kemra"}, {"BUILDER_VERSION", "1.3.0"}, {"MARCH", "kemra1"}};
  // A repeated singular string keeps its last value.
  desc.graph->raw = {{UINT32_MAX, ib::Wire().Bytes(ib::field::graph::kName, "second").str()}};
  VANTREL_IR::ModelProto base;
  ASSERT_TRUE(Parse(ib::Encode(desc), &base));
  EXPECT_EQ(base.metadata_props().at("MARCH"), "kemra1");
  EXPECT_EQ(base.metadata_props_size(), 2);
  EXPECT_EQ(base.graph().name(), "second");
  ASSERT_EQ(base.graph().input_layout_size(), 1);
  EXPECT_EQ(static_cast<int>(base.graph().input_layout(0)), 7);

  // Every version, including the default 0 and -1, must leave the graph and the metadata exactly
  // as parsed above.
  for (int64_t version : {int64_t{0}, int64_t{5}, int64_t{-1}, INT64_MAX}) {
    ib::Model other = desc;
    other.ir_version = version;
    other.compiler_version = version;
    VANTREL_IR::ModelProto m;
    ASSERT_TRUE(Parse(ib::Encode(other), &m));
    EXPECT_TRUE(MessageDifferencer::Equals(m.graph(), base.graph()));
    EXPECT_EQ(m.metadata_props().at("MARCH"), "kemra1");
  }
}

TEST(IrSchema, TruncatedMessageFails) {
  const std::string bytes = ib::Encode(FullModel());
  VANTREL_IR::ModelProto m;
  // The full image must parse, so each failure below comes from the cut alone.
  ASSERT_TRUE(Parse(bytes, &m));
  // Cut inside the graph record and inside the very first varint field.
  for (size_t cut : {bytes.size() / 2, bytes.size() - 1, size_t{1}}) {
    EXPECT_FALSE(Parse(bytes.substr(0, cut), &m)) << cut;
  }
}

TEST(IrSchema, ParseHelperRefusesOversizedOrNullInput) {
  const std::string bytes = ib::Encode(FullModel());
  VANTREL_IR::ModelProto m;
  // Reading the claimed length would run far past the buffer.
  EXPECT_FALSE(ParseModelProto(bytes.data(), size_t{INT_MAX} + 1, &m));
  // SIZE_MAX is also above INT_MAX and is refused the same way, before the int cast could wrap.
  EXPECT_FALSE(ParseModelProto(bytes.data(), SIZE_MAX, &m));
  EXPECT_FALSE(ParseModelProto(nullptr, 4, &m));
  EXPECT_FALSE(ParseModelProto(bytes.data(), bytes.size(), nullptr));
  // A null image of size zero is an empty message and parses to a model with no graph.
  EXPECT_TRUE(ParseModelProto(nullptr, 0, &m));
  EXPECT_FALSE(m.has_graph());
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
