/*
 * Drives IR attributes along the loader's path: a builder description is encoded, parsed into an
 * IR AttributeProto, resolved into the runtime AttributeProto, stored into a NodeAttribute with
 * Set, then read back through the Attribute getters and GetValue. The tests check the stored
 * variant index of each kind, 64-bit integer truncation, tensor ownership and sharing, and getter
 * misses. They also check which malformed attributes are refused with or without a log record.
 */
#include "model/node_attribute.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model/graph.h"
#include "model/model_test_util.h"
#include "model_builder/ir_writer.h"
#include "model_ir.pb.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {
namespace {

namespace ib = ir_builder;
using testing_util::LogRecords;

// Resolves one IR attribute written by the builder.
int ResolveAttr(const ib::Attribute& desc, AttributeProto* out) {
  // A parse failure only fails the test; Resolve still runs on whatever was parsed.
  VANTREL_IR::AttributeProto proto;
  EXPECT_TRUE(proto.ParseFromString(ib::Encode(desc)));
  return out->Resolve(proto);
}

// A NodeAttribute holding the resolved attributes.
NodeAttribute Resolved(const std::vector<ib::Attribute>& descs) {
  // Set replaces by name, so a later description with the same name wins.
  NodeAttribute attrs;
  for (const auto& desc : descs) {
    AttributeProto a;
    EXPECT_EQ(ResolveAttr(desc, &a), 0) << desc.name;
    attrs.Set(a.name_, a.value_);
  }
  return attrs;
}

// Integers keep the low 32 bits: 4294967297 is 2^32 + 1 and reads as 1, 2147483648 is 2^31 and
// reads as INT32_MIN, and 4294967298 reads as 2. A value of -1 survives unchanged, and the list is
// stored as alternative 4.
TEST(AttributeResolve, IntsKeepTheLow32Bits) {
  const NodeAttribute attrs = Resolved({
      ib::Attribute::Int("wrap", 4294967297),
      ib::Attribute::Int("neg", -1),
      ib::Attribute::Ints("list", {2147483648, -1, 4294967298}),
  });
  int v = 0;
  EXPECT_EQ(attrs.GetAttributeValue(&v, "wrap"), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(attrs.GetAttributeValue(&v, "neg"), 0);
  EXPECT_EQ(v, -1);
  std::vector<int> list;
  EXPECT_EQ(attrs.GetAttributeValue(&list, "list"), 0);
  EXPECT_EQ(list, (std::vector<int>{INT32_MIN, -1, 2}));
  EXPECT_EQ(attrs.attr_map().at("list").index(), 4u);
}

TEST(AttributeResolve, ValuesRoundTripThroughGettersAndGetValue) {
  // A string with an embedded NUL checks that values keep their full length rather than stopping
  // at the first zero byte.
  const std::string nul("a\0b", 3);
  const NodeAttribute attrs = Resolved({
      ib::Attribute::Float("f", -2.5f),
      ib::Attribute::String("s", nul),
      ib::Attribute::Floats("fs", {0.5f, -1.0f}),
      ib::Attribute::Strings("ss", {nul, "", "z"}),
  });
  const Attribute& base = attrs;  // plug-ins see only the interface
  float f = 0;
  EXPECT_EQ(base.GetAttributeValue(&f, "f"), 0);
  EXPECT_EQ(f, -2.5f);
  std::string s;
  EXPECT_EQ(base.GetAttributeValue(&s, "s"), 0);
  EXPECT_EQ(s, nul);
  std::vector<float> fs;
  EXPECT_EQ(base.GetAttributeValue(&fs, "fs"), 0);
  EXPECT_EQ(fs, (std::vector<float>{0.5f, -1.0f}));
  std::vector<std::string> ss;
  EXPECT_EQ(base.GetAttributeValue(&ss, "ss"), 0);
  EXPECT_EQ(ss, (std::vector<std::string>{nul, "", "z"}));

  std::string via_template;
  EXPECT_EQ(attrs.GetValue(&via_template, "s"), 0);
  EXPECT_EQ(via_template, nul);
  std::vector<float> fs2;
  EXPECT_EQ(attrs.GetValue(&fs2, "fs"), 0);
  EXPECT_EQ(fs2, fs);
  const size_t indexes[] = {1, 2, 5, 6};
  const char* names[] = {"f", "s", "fs", "ss"};
  // Float, string, list of float and list of string resolve to alternatives 1, 2, 5 and 6.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attrs.attr_map().at(names[i]).index(), indexes[i]);
}

// Any miss (an absent name, a null name, or a stored value of another type) returns -1 and leaves
// the target unchanged. An int is not converted to a float, nor a list of int to a list of
// tensors.
TEST(AttributeGet, WrongTypeOrAbsentLeavesTheTargetAlone) {
  const NodeAttribute attrs = Resolved({ib::Attribute::String("s", "x"), ib::Attribute::Int("i", 3),
                                        ib::Attribute::Ints("v", {7, 8})});
  std::vector<std::string> strings = {"keep"};
  EXPECT_EQ(attrs.GetAttributeValue(&strings, "s"), -1);
  EXPECT_EQ(strings, std::vector<std::string>{"keep"});
  float f = 4.0f;
  EXPECT_EQ(attrs.GetAttributeValue(&f, "i"), -1);
  EXPECT_EQ(f, 4.0f);
  int i = 5;
  EXPECT_EQ(attrs.GetAttributeValue(&i, "absent"), -1);
  EXPECT_EQ(attrs.GetAttributeValue(&i, nullptr), -1);
  EXPECT_EQ(i, 5);
  NDArray tensor;
  EXPECT_EQ(attrs.GetAttributeValue(&tensor, "i"), -1);
  std::vector<NDArray> tensors;
  EXPECT_EQ(attrs.GetAttributeValue(&tensors, "v"), -1);
  // A hit replaces earlier contents.
  std::vector<int> ints = {1, 2, 3, 4};
  EXPECT_EQ(attrs.GetAttributeValue(&ints, "v"), 0);
  EXPECT_EQ(ints, (std::vector<int>{7, 8}));
  // Reads never add entries.
  EXPECT_EQ(attrs.attr_map().size(), 3u);
}

// The resolved tensor must own its data: the IR message is destroyed before the reads, and two
// reads of the same attribute return arrays sharing one buffer.
TEST(AttributeResolve, TensorAttributesOwnTheirValues) {
  AttributeProto a;
  {
    VANTREL_IR::ModelProto model;
    ib::Graph g;
    g.node = {
        ib::Node{{},
                 {},
                 "n",
                 "Op",
                 {ib::Attribute::TensorValue("k", ib::Tensor::Floats("", {2, 2}, {1, 2, 3, 4}))},
                 {}}};
    ib::Model desc;
    desc.graph = g;
    ASSERT_TRUE(model.ParseFromString(ib::Encode(desc)));
    ASSERT_EQ(a.Resolve(model.graph().node(0).attribute(0)), 0);
  }  // the IR message is gone
  EXPECT_EQ(a.type_, kAttrTensor);
  NodeAttribute attrs;
  attrs.Set(a.name_, a.value_);
  NDArray first, second;
  ASSERT_EQ(attrs.GetAttributeValue(&first, "k"), 0);
  ASSERT_EQ(attrs.GetValue(&second, "k"), 0);
  EXPECT_EQ(first.dtype(), kFloat32);
  EXPECT_EQ(first.Shape(), (TShape{2, 2}));
  const float* data = first.Dptr<float>();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::vector<float>(data, data + 4), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(first.RawData(), second.RawData());

  // Int32 and int64 tensor elements resolve to kInt32 and kInt64 arrays with their extreme values
  // intact.
  const NodeAttribute ints = Resolved({
      ib::Attribute::TensorValue("i32", ib::Tensor::Int32s("", {2}, {-1, INT32_MAX})),
      ib::Attribute::TensorValue("i64", ib::Tensor::Int64s("", {1}, {INT64_MIN})),
  });
  NDArray t32, t64;
  ASSERT_EQ(ints.GetAttributeValue(&t32, "i32"), 0);
  ASSERT_EQ(ints.GetAttributeValue(&t64, "i64"), 0);
  EXPECT_EQ(t32.dtype(), kInt32);
  EXPECT_EQ(t32.Dptr<int>()[1], INT32_MAX);
  EXPECT_EQ(t64.dtype(), kInt64);
  EXPECT_EQ(t64.Dptr<long>()[0], INT64_MIN);
}

// Int8 and double tensors, and a tensor attribute carrying no tensor, are refused. Each logs a
// record below error level with the type number paired in the case.
TEST(AttributeResolve, RefusedTensorTypesLeaveATrace) {
  ib::Attribute without_t;
  without_t.name = "t";
  without_t.type = ib::attr::kTensor;
  const std::pair<ib::Attribute, int> cases[] = {
      {ib::Attribute::TensorValue("t", ib::Tensor::Int32s("", {1}, {1}, ib::elem::kInt8)), 3},
      {ib::Attribute::TensorValue("t",
                                  [] {
                                    ib::Tensor d;
                                    d.shape_type = ib::TensorType{ib::elem::kDouble, {1}, {}};
                                    d.double_data = {1.0};
                                    return d;
                                  }()),
       10},
      {without_t, 0},
  };
  for (const auto& [desc, type] : cases) {
    LogRecords logs;
    AttributeProto a;
    EXPECT_EQ(ResolveAttr(desc, &a), QX_DNN_STATUS_BAD_MODEL);
    // The leading "): " and the trailing newline make the match cover the whole message text.
    EXPECT_EQ(logs.Count("): Do not supoort tensor type: " + std::to_string(type) + "\n"), 1);
    EXPECT_TRUE(logs.errors().empty());
  }
}

// A tensor whose value count differs from its shape's product (2 values for a 2 by 3 shape needing
// 6) is refused with one error record. A list of tensors, and the types undefined, 5 and 10, are
// refused without any log record.
TEST(AttributeResolve, RefusedAttributes) {
  LogRecords logs;
  AttributeProto a;
  EXPECT_EQ(
      ResolveAttr(ib::Attribute::TensorValue("m", ib::Tensor::Floats("", {2, 3}, {1, 2})), &a),
      QX_DNN_STATUS_BAD_MODEL);
  ASSERT_EQ(logs.errors().size(), 1u);
  EXPECT_EQ(LogRecords::Message(logs.errors()[0]),
            "Attribute [name=m] tensor has 2 values, but its shape needs 6!");

  ib::Attribute undefined;
  undefined.name = "u";
  ib::Attribute five = undefined;
  five.type = 5;
  ib::Attribute big = undefined;
  big.type = 10;
  for (const ib::Attribute& desc :
       {ib::Attribute::Tensors("ts", {ib::Tensor::Floats("", {1}, {1})}), undefined, five, big}) {
    LogRecords quiet;
    AttributeProto b;
    EXPECT_EQ(ResolveAttr(desc, &b), QX_DNN_STATUS_BAD_MODEL) << desc.type;
    EXPECT_TRUE(quiet.all().empty()) << desc.type;
  }
}

TEST(AttributeResolve, TensorStorageFailureIsRefused) {
  LogRecords logs;
  AttributeProto a;
  // Makes the next storage allocation fail; it is set back to 0 straight after the single resolve.
  FastMallocFailNextForTest(1);
  const int status =
      ResolveAttr(ib::Attribute::TensorValue("k", ib::Tensor::Floats("", {1}, {1})), &a);
  FastMallocFailNextForTest(0);
  EXPECT_EQ(status, QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("NDArray fast_malloc failed!"), 1);
}

// TypeFlag values, alternatives 8 and 9, can only be stored with Set and read with GetValue, since
// the Attribute interface has no TypeFlag getter. The dynamic_cast also checks that the interface
// pointer converts back to NodeAttribute.
TEST(AttributeAbi, NodeAttributeIsAnAttribute) {
  std::unique_ptr<Attribute> attr = std::make_unique<NodeAttribute>();
  auto* node_attr = dynamic_cast<NodeAttribute*>(attr.get());
  ASSERT_NE(node_attr, nullptr);
  node_attr->Set("types", std::vector<TypeFlag>{kInt8, kFloat32});
  node_attr->Set("type", kInt64);
  std::vector<TypeFlag> types;
  EXPECT_EQ(node_attr->GetValue(&types, "types"), 0);
  EXPECT_EQ(types, (std::vector<TypeFlag>{kInt8, kFloat32}));
  TypeFlag type = kBool;
  EXPECT_EQ(node_attr->GetValue(&type, "type"), 0);
  EXPECT_EQ(type, kInt64);
  EXPECT_EQ(node_attr->attr_map().at("type").index(), 8u);
  EXPECT_EQ(node_attr->attr_map().at("types").index(), 9u);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
