/*
 * These tests check Graph::Resolve, which turns an IR GraphProto into the runtime graph. Each
 * model is described with ir_builder, encoded to bytes, parsed back and resolved. The cases cover
 * the packed compiled model and numeric initializers, value infos, input data types and layouts,
 * node inputs and attributes, the ProtoHelper look-ups, and the in-memory mutators. LogRecords
 * captures the log, so refusals are checked by their exact messages. Most refusals give the cause
 * followed by a "Here resolve ... failed" record.
 */
#include "model/graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "model/model_test_util.h"
#include "model_builder/ir_writer.h"
#include "model_ir.pb.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {
namespace {

namespace ib = ir_builder;
using testing_util::LogRecords;

// The status Resolve returns for every refused model in these tests.
constexpr int kBad = QX_DNN_STATUS_BAD_MODEL;

// An IR graph parsed from the writer's bytes, and the runtime graph of it.
struct Resolved {
  explicit Resolved(const ib::Graph& desc) {
    // A parse failure is only an EXPECT, so Resolve still runs and the status is still recorded.
    EXPECT_TRUE(proto.ParseFromString(ib::Encode(desc)));
    status = graph.Resolve(proto);
  }
  // `proto` is declared before `graph`, so it is destroyed after it. This matters because
  // `graph.qxm_binary()` points into the proto's string data.
  VANTREL_IR::GraphProto proto;
  Graph graph;
  // Stays -1 only if the constructor never assigns it.
  int status = -1;
};

ib::Graph WithInitializers(std::vector<ib::Tensor> tensors) {
  ib::Graph g;
  // Only a name and initializers are set, so nodes, value infos, input types and layouts are all
  // empty.
  g.name = "g";
  g.initializer = std::move(tensors);
  return g;
}

ib::Tensor Typed(std::string name, int32_t elem_type, std::vector<int64_t> dim) {
  ib::Tensor t;
  t.name = std::move(name);
  // Only the element type and dims are set; every data field is left empty.
  t.shape_type = ib::TensorType{elem_type, std::move(dim), {}};
  return t;
}

template <typename T>
std::vector<T> Values(const NDArray& a) {
  // The type T must match the array's dtype. ProdSize elements are read, so a scalar shape yields
  // one value.
  const T* p = static_cast<const T*>(a.RawData());
  return std::vector<T>(p, p + a.Shape().ProdSize());
}

// ---- Constant tensors ------------------------------------------------------

TEST(GraphResolve, PackedQxmModelBecomesTheCompiledModel) {
  LogRecords logs;
  // The length is given explicitly so the embedded NUL byte stays in the string.
  const std::string qxm("QXM\0file", 8);
  Resolved r(WithInitializers({ib::Tensor::PackedQxm(qxm)}));
  ASSERT_EQ(r.status, 0);
  ASSERT_NE(r.graph.qxm_binary(), nullptr);
  // The pointers are equal, so the graph holds the address of the proto's string and not a
  // separate copy.
  EXPECT_EQ(r.graph.qxm_binary(), &r.proto.initializer(0).string_data(0));
  EXPECT_EQ(*r.graph.qxm_binary(), qxm);
  // The packed model is neither an initializer nor given a shape.
  EXPECT_TRUE(r.graph.initializers().empty());
  EXPECT_TRUE(r.graph.initializer_shapes().empty());
  EXPECT_EQ(logs.Count("ResolveOneTensor[name=PACKED_QXM_MODEL] succeed."), 1);
}

TEST(GraphResolve, LaterPackedQxmReplacesEarlierAndOtherTypesAreOrdinary) {
  ib::Tensor second = ib::Tensor::PackedQxm("second");
  ib::Tensor floats = ib::Tensor::Floats(ib::kPackedQxmName, {1}, {2.0f});
  // The later packed tensor replaces the earlier one. A float tensor bearing the packed name is
  // resolved as an ordinary initializer, so its type decides the handling and not its name.
  Resolved r(WithInitializers({ib::Tensor::PackedQxm("first"), second, floats}));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(*r.graph.qxm_binary(), "second");
  ASSERT_EQ(r.graph.initializers().count(ib::kPackedQxmName), 1u);
  EXPECT_EQ(Values<float>(*r.graph.initializers().at(ib::kPackedQxmName)),
            std::vector<float>{2.0f});
}

TEST(GraphResolve, WrongStringTensorsAreRefused) {
  ib::Tensor two = ib::Tensor::PackedQxm("a");
  two.string_data.push_back("b");
  ib::Tensor none = ib::Tensor::PackedQxm("a");
  none.string_data.clear();
  ib::Tensor named_w = ib::Tensor::PackedQxm("a");
  named_w.name = "w";
  // The count is checked before the name.
  ib::Tensor both = two;
  both.name = "w";
  // Each case appends its found count, such as "2!" or "0!". The doubled space inside the message
  // is part of the expected text.
  const std::string count_text =
      "VR:ERROR: For qxm binary, only 1 string  in string type tensor is allowed in model! But "
      "found the string data size is ";
  const std::string name_text =
      "VR:ERROR: String type tensor proto's name is not PACKED_QXM_MODEL by convention!";
  struct Case {
    ib::Tensor tensor;
    std::string record;
  } cases[] = {{two, count_text + "2!"},
               {none, count_text + "0!"},
               {named_w, name_text},
               {both, count_text + "2!"}};
  for (const Case& c : cases) {
    LogRecords logs;
    Resolved r(WithInitializers({c.tensor}));
    EXPECT_EQ(r.status, kBad);
    // Each refusal gives exactly two error records, the cause and then the generic tensor failure.
    ASSERT_EQ(logs.errors().size(), 2u) << c.record;
    EXPECT_EQ(LogRecords::Message(logs.errors()[0]), c.record);
    EXPECT_EQ(LogRecords::Message(logs.errors()[1]), "Here resolve tensor failed");
    EXPECT_EQ(r.graph.qxm_binary(), nullptr);
  }
}

TEST(GraphResolve, NumericInitializers) {
  Resolved r(WithInitializers({
      ib::Tensor::Int32s("i8", {3}, {1, -2, 3}, ib::elem::kInt8),
      ib::Tensor::Int32s("wrap", {4}, {200, 255, 256, -129}, ib::elem::kInt8),
      ib::Tensor::Int32s("i32", {1, 2}, {INT32_MIN, 7}),
      ib::Tensor::Int64s("i64", {2}, {INT64_MIN, -1}),
      ib::Tensor::Floats("f", {2, 1}, {1.5f, -0.25f}),
      ib::Tensor::Floats("scalar", {}, {9.0f}),
      ib::Tensor::Floats("empty", {3, 0}, {}),
  }));
  ASSERT_EQ(r.status, 0);
  const auto& t = r.graph.initializers();
  const auto& s = r.graph.initializer_shapes();
  EXPECT_EQ(t.at("i8")->dtype(), kInt8);
  EXPECT_EQ(Values<signed char>(*t.at("i8")), (std::vector<signed char>{1, -2, 3}));
  EXPECT_EQ(Values<signed char>(*t.at("wrap")), (std::vector<signed char>{-56, -1, 0, 127}));
  EXPECT_EQ(t.at("i32")->dtype(), kInt32);
  EXPECT_EQ(Values<int32_t>(*t.at("i32")), (std::vector<int32_t>{INT32_MIN, 7}));
  EXPECT_EQ(Values<int64_t>(*t.at("i64")), (std::vector<int64_t>{INT64_MIN, -1}));
  EXPECT_EQ(Values<float>(*t.at("f")), (std::vector<float>{1.5f, -0.25f}));
  EXPECT_EQ(t.at("f")->Shape(), (TShape{2, 1}));
  EXPECT_EQ(Values<float>(*t.at("scalar")), std::vector<float>{9.0f});
  EXPECT_EQ(t.at("empty")->Shape(), (TShape{3, 0}));
  EXPECT_EQ(s.at("f")->dtype_, kFloat32);
  EXPECT_EQ(s.at("f")->shape_, (TShape{2, 1}));
  EXPECT_EQ(s.at("i64")->dtype_, kInt64);
  // Every numeric initializer gets exactly one shape entry.
  EXPECT_EQ(s.size(), t.size());
}

TEST(GraphResolve, MappedButUnfilledTypesAreRefused) {
  // These element types map to a data type but are still refused. Filling the int32, double and
  // uint64 fields does not change this.
  for (int32_t type : {ib::elem::kUint8, ib::elem::kDouble, ib::elem::kUint32, ib::elem::kUint64,
                       ib::elem::kBool}) {
    LogRecords logs;
    ib::Tensor t = Typed("t", type, {1});
    t.int32_data = {1};
    t.double_data = {1.0};
    t.uint64_data = {1};
    Resolved r(WithInitializers({t}));
    EXPECT_EQ(r.status, kBad) << type;
    EXPECT_EQ(logs.CountErrors(
                  "VR:ERROR: Now only support float/int8/int32/int64 type for tensor in model!"),
              1)
        << type;
    EXPECT_TRUE(r.graph.initializers().empty());
  }
}

TEST(GraphResolve, UnsupportedElementTypesLogOnce) {
  for (int32_t type : {ib::elem::kUndefined, ib::elem::kUint16, ib::elem::kInt16,
                       ib::elem::kFloat16, ib::elem::kBfloat16, 99}) {
    LogRecords logs;
    Resolved r(WithInitializers({Typed("t", type, {1})}));
    EXPECT_EQ(r.status, kBad);
    ASSERT_EQ(logs.errors().size(), 2u) << type;
    EXPECT_EQ(LogRecords::Message(logs.errors()[0]),
              "VR:ERROR: Now doesn't support this tensor type proto's DataType :" +
                  std::to_string(type) + "!");
    EXPECT_EQ(LogRecords::Message(logs.errors()[1]), "Here resolve tensor failed");
  }
  // Without shape_type the element type reads as UNDEFINED.
  LogRecords logs;
  ib::Tensor bare;
  bare.name = "bare";
  bare.float_data = {1.0f};
  Resolved r(WithInitializers({bare}));
  EXPECT_EQ(r.status, kBad);
  EXPECT_EQ(logs.CountErrors("DataType :0!"), 1);
}

TEST(GraphResolve, ValueCountMustMatchTheShape) {
  struct Case {
    ib::Tensor tensor;
    std::string record;
  } cases[] = {
      {ib::Tensor::Floats("five", {2, 3}, {1, 2, 3, 4, 5}),
       "VR:ERROR: Tensor [name=five] has 5 values, but its shape needs 6!"},
      // 2^32 elements: the 32-bit product would wrap to 0.
      {ib::Tensor::Floats("wrap", {65536, 65536}, {}),
       "VR:ERROR: Tensor [name=wrap] has 0 values, but its shape needs 4294967296!"},
      {ib::Tensor::Int32s("i8", {-1}, {}, ib::elem::kInt8),
       "VR:ERROR: Tensor [name=i8] has 0 values, but its shape needs 4294967295!"},
      {ib::Tensor::Int64s("huge", {-1, -1, -1}, {1}),
       "VR:ERROR: Tensor [name=huge] has 1 values, but its shape needs more than "
       "18446744073709551615!"},
      {ib::Tensor::Floats("scalar", {}, {}),
       "VR:ERROR: Tensor [name=scalar] has 0 values, but its shape needs 1!"},
  };
  for (const Case& c : cases) {
    LogRecords logs;
    Resolved r(WithInitializers({c.tensor}));
    EXPECT_EQ(r.status, kBad);
    ASSERT_FALSE(logs.errors().empty());
    EXPECT_EQ(LogRecords::Message(logs.errors()[0]), c.record);
    EXPECT_TRUE(r.graph.initializers().empty());
  }
}

TEST(GraphResolve, StorageFailureIsABadModel) {
  LogRecords logs;
  // The next allocation is made to fail, and the hook is cleared right after Resolve so later code
  // is unaffected.
  FastMallocFailNextForTest(1);
  Resolved r(WithInitializers({ib::Tensor::Floats("f", {2}, {1, 2})}));
  FastMallocFailNextForTest(0);
  EXPECT_EQ(r.status, kBad);
  ASSERT_EQ(logs.errors().size(), 2u);
  EXPECT_EQ(LogRecords::Message(logs.errors()[0]), "NDArray fast_malloc failed!");
  EXPECT_EQ(LogRecords::Message(logs.errors()[1]), "Here resolve tensor failed");
  EXPECT_TRUE(r.graph.initializers().empty());
}

TEST(GraphResolve, EarlierTensorsStayAfterAFailure) {
  Resolved r(
      WithInitializers({ib::Tensor::Floats("ok", {1}, {1}), Typed("bad", ib::elem::kInt16, {1})}));
  EXPECT_EQ(r.status, kBad);
  EXPECT_EQ(r.graph.initializers().count("ok"), 1u);
}

// ---- Value infos ---------------------------------------------------------

TEST(GraphResolve, UnsupportedValueInfoFailsItsList) {
  // In the messages, kInt16 shows as 5 and a value info with no type shows as 0.
  const ib::ValueInfo int16 = ib::ValueInfo::Of("v", ib::elem::kInt16, {1});
  const ib::ValueInfo untyped{"v", {}, {}};
  struct Case {
    // This member pointer chooses which list of ib::Graph receives the bad info. A failure in
    // value_info is reported as "graph nodes failed".
    std::vector<ib::ValueInfo> ib::Graph::*list;
    const char* record;
  } cases[] = {{&ib::Graph::input, "Here resolve graph inputs failed"},
               {&ib::Graph::output, "Here resolve graph outputs failed"},
               {&ib::Graph::value_info, "Here resolve graph nodes failed"}};
  for (const Case& c : cases) {
    for (const auto& [info, code] : {std::pair{int16, "5!"}, std::pair{untyped, "0!"}}) {
      LogRecords logs;
      ib::Graph g;
      (g.*c.list).push_back(info);
      Resolved r(g);
      EXPECT_EQ(r.status, kBad);
      ASSERT_EQ(logs.errors().size(), 2u) << c.record;
      EXPECT_EQ(
          LogRecords::Message(logs.errors()[0]),
          std::string("VR:ERROR: Now doesn't support this tensor type proto's DataType :") + code);
      EXPECT_EQ(LogRecords::Message(logs.errors()[1]), c.record);
    }
  }
}

TEST(GraphResolve, ValueInfosFillTheirMapsAndLists) {
  ib::Graph g;
  // The name lists keep every entry in order, including duplicates and the empty name. The shape
  // maps keep the last entry for each name.
  g.input = {ib::ValueInfo::Of("x", ib::elem::kFloat, {1, -1, 4294967297}),
             ib::ValueInfo::Of("x", ib::elem::kInt8, {2}),
             ib::ValueInfo::Of("", ib::elem::kBool, {})};
  g.output = {ib::ValueInfo::Of("y", ib::elem::kUint64, {3})};
  g.value_info = {ib::ValueInfo::Of("t", ib::elem::kInt32, {5}),
                  ib::ValueInfo::Of("t", ib::elem::kInt64, {6})};
  Resolved r(g);
  ASSERT_EQ(r.status, 0);
  const Graph& graph = r.graph;
  EXPECT_EQ(graph.input_names(), (std::vector<std::string>{"x", "x", ""}));
  ASSERT_EQ(graph.input_shapes().size(), 2u);
  EXPECT_EQ(graph.input_shapes().at("x")->dtype_, kInt8);  // the later entry
  EXPECT_EQ(graph.input_shapes().at("")->dtype_, kBool);
  EXPECT_EQ(graph.output_names(), std::vector<std::string>{"y"});
  EXPECT_EQ(graph.output_shapes().at("y")->dtype_, kUint64);
  // "t" appears twice but gives one entry, whose shape {6} comes from the later value info.
  EXPECT_EQ(graph.value_infos().size(), 1u);
  EXPECT_EQ(graph.value_infos().at("t")->shape_, TShape{6});

  // -1 and 2^32 + 1 keep their low 32 bits.
  VANTREL_IR::TensorTypeProto type;
  type.set_elem_type(VANTREL_IR::TensorTypeProto::FLOAT);
  type.add_dim(-1);
  type.add_dim(4294967297);
  // ConstructOneShape is static, so it needs no resolved graph.
  const auto shape = Graph::ConstructOneShape(type);
  EXPECT_EQ(shape->shape_, (TShape{4294967295u, 1u}));
  EXPECT_EQ(shape->dtype_, kFloat32);
}

// ---- Input data types and layouts ------------------------------------------

TEST(GraphResolve, InputDataTypes) {
  // The table is indexed by the second input type, 0 to 14, and -1 marks a value that is refused.
  // Values 0, 11 and 12 are refused; for example, value 1 resolves to 8.
  const int expected[] = {-1, 8, 9, 14, 15, 13, 0, 1, 3, 5, 4, -1, -1, 2, 17};
  for (int value = 0; value <= 14; ++value) {
    LogRecords logs;
    ib::Graph g;
    g.input_type = {ib::input_type::kF32, value};
    Resolved r(g);
    if (expected[value] >= 0) {
      EXPECT_EQ(r.status, 0) << value;
      // The first input type, kF32, always resolves to 13.
      EXPECT_EQ(r.graph.input_data_types(), (std::vector<int>{13, expected[value]}));
      continue;
    }
    EXPECT_EQ(r.status, kBad) << value;
    // On refusal, the entry resolved before the bad one stays in the list.
    EXPECT_EQ(r.graph.input_data_types(), std::vector<int>{13});
    ASSERT_EQ(logs.errors().size(), 2u);
    EXPECT_EQ(LogRecords::Message(logs.errors()[0]),
              "VR:ERROR: Invalid input data type :" + std::to_string(value) + "!");
    EXPECT_EQ(LogRecords::Message(logs.errors()[1]), "Here resolve graph input data type failed");
  }
}

TEST(GraphResolve, InputLayouts) {
  LogRecords logs;
  ib::Graph g;
  // Both 0 and the invalid 5 come out as 255, yet only 5 logs an error, and Resolve still returns
  // 0. Traced through, {0, 1, 2, 5} becomes {255, 0, 2, 255}.
  g.input_layout = {0, 1, 2, 5};
  Resolved r(g);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.graph.input_layouts(), (std::vector<int>{255, 0, 2, 255}));
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_EQ(LogRecords::Message(logs.errors()[0]), "VR:ERROR: Invalid input layout type :5!");
}

// ---- Nodes -----------------------------------------------------------------

ib::Node NodeWith(std::vector<std::string> inputs, std::vector<ib::Attribute> attrs) {
  ib::Node n;
  // A Concat node named "n" that reads the given inputs and writes "out".
  n.name = "n";
  n.op_type = "Concat";
  n.input = std::move(inputs);
  n.output = {"out"};
  n.attribute = std::move(attrs);
  return n;
}

TEST(GraphResolve, EmptyInputsAreDroppedAndLowerNumArgs) {
  // The empty input at index 1 is traced, not logged as an error.
  const std::string trace = "CPU node n input[1] name is null, using value to calculate.";
  struct Case {
    std::vector<ib::Attribute> attrs;
    bool has_num_args;
    int num_args;
  } cases[] = {
      {{ib::Attribute::Int("num_args", 3)}, true, 2},
      {{}, false, 0},
      {{ib::Attribute::Float("num_args", 1.5f)}, true, -1},
  };
  for (const Case& c : cases) {
    LogRecords logs;
    ib::Graph g;
    std::vector<ib::Attribute> attrs = c.attrs;
    // These two attributes stay at 3, because only num_args is lowered.
    attrs.push_back(ib::Attribute::Int("input_num_args", 3));
    attrs.push_back(ib::Attribute::Int("num_inputs", 3));
    g.node = {NodeWith({"a", "", "b"}, attrs)};
    Resolved r(g);
    ASSERT_EQ(r.status, 0);
    const Node& node = *r.graph.nodes().at(0);
    EXPECT_EQ(node.inputs(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(logs.Count(trace), 1);
    EXPECT_EQ(logs.CountErrors(trace), 0);
    EXPECT_EQ(node.attribute().Has("num_args"), c.has_num_args);
    int num_args = 99;
    EXPECT_EQ(node.attribute().GetValue(&num_args, "num_args"), c.has_num_args ? 0 : -1);
    EXPECT_EQ(num_args, c.has_num_args ? c.num_args : 99);
    int untouched = 0;
    EXPECT_EQ(node.attribute().GetValue(&untouched, "input_num_args"), 0);
    EXPECT_EQ(untouched, 3);
    EXPECT_EQ(node.attribute().GetValue(&untouched, "num_inputs"), 0);
    EXPECT_EQ(untouched, 3);
  }
}

TEST(GraphResolve, NumArgsLowersOncePerEmptyInputWithoutOverflow) {
  ib::Graph g;
  // Three empty inputs lower num_args three times. INT32_MIN + 1 steps to INT32_MIN, then wraps to
  // INT32_MAX, then becomes INT32_MAX - 1.
  g.node = {NodeWith({"", "x", "", ""}, {ib::Attribute::Int("num_args", INT32_MIN + 1)})};
  Resolved r(g);
  ASSERT_EQ(r.status, 0);
  int num_args = 0;
  r.graph.nodes()[0]->attribute().GetValue(&num_args, "num_args");
  EXPECT_EQ(num_args, INT32_MAX - 1);  // wraps like the 32-bit register
  EXPECT_EQ(r.graph.nodes()[0]->inputs(), std::vector<std::string>{"x"});
}

TEST(GraphResolve, RepeatedNamesAndEmptyOutputs) {
  ib::Graph g;
  // With a repeated attribute name, the later value wins and the map holds one entry.
  ib::Node n = NodeWith({"a"}, {ib::Attribute::Int("axis", 1), ib::Attribute::Int("axis", 2)});
  // Empty output names are kept in place, unlike empty inputs.
  n.output = {"", "y", ""};
  g.node = {n};
  g.input = {ib::ValueInfo::Of("a", ib::elem::kFloat, {1}),
             ib::ValueInfo::Of("a", ib::elem::kInt32, {2})};
  Resolved r(g);
  ASSERT_EQ(r.status, 0);
  const Node& node = *r.graph.nodes()[0];
  int axis = 0;
  EXPECT_EQ(node.attribute().GetValue(&axis, "axis"), 0);
  EXPECT_EQ(axis, 2);
  EXPECT_EQ(node.attr_map().size(), 1u);
  EXPECT_EQ(node.outputs(), (std::vector<std::string>{"", "y", ""}));
  EXPECT_EQ(node.name(), "n");
  EXPECT_EQ(node.op_type(), "Concat");
  EXPECT_EQ(r.graph.input_names(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(r.graph.input_shapes().at("a")->shape_, TShape{2});
}

TEST(GraphResolve, NodeWritingAnInitializerThatIsAGraphOutputIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> outputs;  // of the one node, which reads "a"
    std::vector<std::string> graph_outputs;
    int status;
  };
  // A refusal comes only when one name is all three things: written by a node, an initializer and
  // a graph output.
  const std::vector<Case> cases = {
      {"writes the initializer w, a graph output", {"y", "w"}, {"w"}, kBad},
      {"writes y; the initializer w is a graph output nobody writes", {"y"}, {"w", "y"}, 0},
      {"writes y, a graph output that is no initializer", {"y"}, {"y"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecords logs;
    ib::Graph g = WithInitializers({ib::Tensor::Floats("w", {1}, {1})});
    ib::Node n = NodeWith({"a"}, {});
    n.output = c.outputs;
    g.node = {n};
    g.input = {ib::ValueInfo::Of("a", ib::elem::kFloat, {1})};
    for (const std::string& out : c.graph_outputs) {
      g.output.push_back(ib::ValueInfo::Of(out, ib::elem::kFloat, {1}));
    }
    Resolved r(g);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 0) {
      // This refusal logs one record with no generic follow-up.
      ASSERT_EQ(logs.errors().size(), 1u);
      EXPECT_EQ(LogRecords::Message(logs.errors()[0]),
                "node[n] writes tensor[w], which is both an initializer and a graph output");
    } else {
      EXPECT_TRUE(logs.errors().empty());
    }
  }
}

TEST(GraphResolve, FailingAttributeFailsTheGraphWithoutFurtherRecords) {
  LogRecords logs;
  ib::Attribute five;
  five.name = "x";
  five.type = 5;
  ib::Graph g;
  // Attribute type 5 fails node "b". No error record is logged, the node before it is kept, and
  // "c" is never resolved.
  g.node = {NodeWith({"a"}, {}), NodeWith({"b"}, {five}), NodeWith({"c"}, {})};
  Resolved r(g);
  EXPECT_EQ(r.status, kBad);
  EXPECT_TRUE(logs.errors().empty());
  EXPECT_EQ(r.graph.nodes().size(), 1u);
}

TEST(GraphResolve, NameOnlyGraphIsEmpty) {
  ib::Graph g;
  g.name = "only";
  // A graph with only a name resolves to 0 with every list and map empty and no compiled model.
  Resolved r(g);
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.graph.name(), "only");
  EXPECT_EQ(r.graph.qxm_binary(), nullptr);
  EXPECT_TRUE(r.graph.nodes().empty());
  EXPECT_TRUE(r.graph.initializers().empty());
  EXPECT_TRUE(r.graph.input_names().empty());
  EXPECT_TRUE(r.graph.value_infos().empty());
  EXPECT_TRUE(r.graph.input_data_types().empty());
  EXPECT_TRUE(r.graph.input_layouts().empty());
}

TEST(GraphResolve, TraceRecordsInOrder) {
  LogRecords logs;
  ib::Graph g;
  g.name = "g";
  g.initializer = {ib::Tensor::PackedQxm("q"), ib::Tensor::Floats("w", {1}, {1})};
  g.node = {NodeWith({"w"}, {ib::Attribute::Int("axis", 0)})};
  Resolved r(g);
  ASSERT_EQ(r.status, 0);
  std::vector<std::string> messages;
  for (const auto& record : logs.all()) messages.push_back(LogRecords::Message(record));
  // The packed tensor's success record includes its name while the ordinary tensor's does not. The
  // attribute-size record begins with a space.
  const std::vector<std::string> expected = {
      "begin to resolve graph proto [name=g].",
      "Begin to resolve graph tensor.",
      "Begin to ResolveOneTensor[name=PACKED_QXM_MODEL].",
      "ResolveOneTensor[name=PACKED_QXM_MODEL] succeed.",
      "Begin to ResolveOneTensor[name=w].",
      "ResolveOneTensor succeed.",
      "Resolve graph tensor succeed.",
      "begin to resolve graph nodes.",
      "begin to resolve graph node[name=n, op_type=Concat].",
      " graph node[name=n, op_type=Concat] attribute size is 1.",
      "resolve graph node[name=n, op_type=Concat] succeed.",
      "resolve graph nodes succeed.",
      "begin to resolve graph value info.",
      "resolve graph value info succeed.",
      "resolve graph proto [name=g] succeed.",
  };
  // The whole record list is compared, so any log line added to Resolve changes this result.
  EXPECT_EQ(messages, expected);
}

// ---- Look-ups ---------------------------------------------------------------

TEST(GraphProtoHelper, LookupsNeverInsert) {
  LogRecords logs;
  // Instance returns the same object on each call.
  const ProtoHelper* helper = ProtoHelper::Instance();
  EXPECT_EQ(helper, ProtoHelper::Instance());
  const auto attr5 = static_cast<VANTREL_IR::AttributeProto_AttributeType>(5);
  // An unknown attribute type gives kAttrUndefined without any log record.
  EXPECT_EQ(helper->GetAttrTypeOf(attr5), kAttrUndefined);
  EXPECT_EQ(helper->GetAttrTypeOf(VANTREL_IR::AttributeProto::STRINGS), kAttrStrings);
  EXPECT_TRUE(logs.all().empty());
  const auto type99 = static_cast<VANTREL_IR::TensorTypeProto_DataType>(99);
  // An unknown data type logs on every call, so two calls give two records and nothing is stored
  // between them.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(helper->GetDataTypeOf(type99), kUnused);
  EXPECT_EQ(
      logs.CountErrors("VR:ERROR: Now doesn't support this tensor type proto's DataType :99!"), 2);
  EXPECT_EQ(helper->GetDataTypeOf(VANTREL_IR::TensorTypeProto::BOOL), kBool);
  EXPECT_EQ(helper->GetDataTypeOf(VANTREL_IR::TensorTypeProto::DOUBLE), kFloat64);
}

// ---- In-memory construction ------------------------------------------------

TEST(GraphBuild, MutatorsReplaceByName) {
  Graph g;
  // SetAttribute and SetValueInfo replace an entry of the same name. AddInitializer stores the
  // given pointer itself, as the pointer equality below shows.
  auto node = std::make_shared<Node>("conv", "Conv", std::vector<std::string>{"x"},
                                     std::vector<std::string>{"y"});
  node->SetAttribute("group", 1);
  node->SetAttribute("group", 2);
  g.AddNode(node);
  g.SetValueInfo("y", std::make_shared<ShapeType>(ShapeType{TShape{1, 2}, kInt8}));
  g.SetValueInfo("y", std::make_shared<ShapeType>(ShapeType{TShape{1, 2, 3, 4}, kInt8}));
  auto tensor = std::make_shared<NDArray>(TShape{1}, kFloat32);
  g.AddInitializer("w", tensor, std::make_shared<ShapeType>(ShapeType{TShape{1}, kFloat32}));
  EXPECT_EQ(g.value_infos().at("y")->shape_, (TShape{1, 2, 3, 4}));
  EXPECT_EQ(g.initializers().at("w"), tensor);
  int group = 0;
  EXPECT_EQ(g.nodes()[0]->attribute().GetValue(&group, "group"), 0);
  EXPECT_EQ(group, 2);
  // A default ShapeType has dtype 0.
  EXPECT_EQ(ShapeType().dtype_, 0);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
