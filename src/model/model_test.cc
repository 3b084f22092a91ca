// The optimisation pass, the features and the model queries over in-memory
// graphs and hand-filled analyses, without the accelerator runtime.
#include "model/model.h"

#include <cstring>

#include <gtest/gtest.h>

#include "model/graph.h"
#include "model/model_test_util.h"

namespace vanto {
namespace dnn {
namespace {

using testing_util::LogRecords;

// Exposes the model's internals to the tests. The constructor creates an empty graph, and each
// test fills it. Info reaches the analyst's per-node record by node name, so repeated calls for
// one node edit the same record; the fixtures rely on this when they push a feature and read it
// back.
class TestModel : public Model {
 public:
  TestModel() { graph_ = std::make_shared<Graph>(); }
  int ConstructGraph() override { return 0; }
  Graph& g() { return *graph_; }
  QxmModelInfo& Info(const std::string& node) {
    return mutable_analyst().mutable_model_infos()[node];
  }
  void SetStageNumber(uint32_t n) { input_stage_number_ = n; }
};

// A shape record for value infos, inputs and outputs. The element type defaults to float32, which
// the CPU feature tests assume when they count four bytes per element.
std::shared_ptr<ShapeType> Shape(TShape shape, TypeFlag dtype = kFloat32) {
  auto s = std::make_shared<ShapeType>();
  s->shape_ = shape;
  s->dtype_ = dtype;
  return s;
}

std::shared_ptr<Node> MakeNode(const std::string& name, const std::string& op,
                               std::vector<std::string> in, std::vector<std::string> out) {
  return std::make_shared<Node>(name, op, std::move(in), std::move(out));
}

// An OPU output record whose valid dims equal its aligned dims, with int32 elements, so the byte
// size is the element count times 4: {1, 16, 16, 32} gives 8192 elements and 32768 bytes.
QxmModelOutputFeatureInfo OpuOut(const std::string& tensor, qxrt_layout_type_t layout,
                                 qxrt_dimension_t aligned, bool big_endian = false) {
  QxmModelOutputFeatureInfo o;
  o.name = tensor;
  o.tensor_name = tensor;
  o.layout = layout;
  o.aligned_dims = aligned;
  o.valid_dims = aligned;
  o.big_endian = big_endian;
  o.element_type = QXRT_ELEMENT_INT32;
  o.aligned_byte_size = aligned.n * aligned.h * aligned.w * aligned.c * 4;
  return o;
}

// Returns -1 when the attribute is absent or not held as an int, because GetValue leaves v
// unchanged on any miss; a string value also reads as -1.
int EndianAttr(const Node& node) {
  int v = -1;
  node.attribute().GetValue(&v, "dquant_remove_padding_endian");
  return v;
}

// ---- Optimisation pass ------------------------------------------------------

struct PassFixture {
  TestModel m;
  std::vector<std::shared_ptr<Node>> consumers;
  // Builds an OPU node writing tensor t, plus one consumer per given op, each reading t twice and
  // writing its own y<i>. Tensor t gets an int32 {1, 16, 16, 32} value info unless value_info is
  // false. The OPU record gets one output feature for t with the given layout and byte order.
  PassFixture(qxrt_layout_type_t layout, bool big_endian, std::vector<std::string> consumer_ops,
              bool value_info = true) {
    m.g().AddNode(MakeNode("opu", "OPU", {"x"}, {"t"}));
    for (size_t i = 0; i < consumer_ops.size(); ++i) {
      auto n = MakeNode("c" + std::to_string(i), consumer_ops[i], {"t", "t"},
                        {"y" + std::to_string(i)});
      consumers.push_back(n);
      m.g().AddNode(n);
    }
    if (value_info) m.g().SetValueInfo("t", Shape({1, 16, 16, 32}, kInt32));
    m.Info("opu").output_features.push_back(OpuOut("t", layout, {1, 16, 16, 32}, big_endian));
  }
  const QxmModelOutputFeatureInfo& out() { return m.Info("opu").output_features[0]; }
  // Uses at(), so it throws when t has no value info; callers only use it when the fixture set
  // one.
  TShape value_info() { return m.g().value_infos().at("t")->shape_; }
};

// When every consumer of the OPU output is a Dequantize reading the same NHWC layout as the
// output, the pass marks the output to skip padding removal. It also tags every consumer with a
// byte-order attribute (1 here, for little endian) and leaves t's value info shape and type
// unchanged.
TEST(OptimizePassTest, AllDequantizeConsumersSkipThePadding) {
  PassFixture f(NHWC_NATIVE, false, {"Dequantize", "Dequantize"});
  for (auto& n : f.consumers) n->SetAttribute("data_format", std::string("NHWC"));
  // The pass replaces this string with the int, so it overwrites the attribute rather than keeping
  // an existing value of another type.
  f.consumers[0]->SetAttribute("dquant_remove_padding_endian", std::string("old"));
  LogRecords logs;
  EXPECT_EQ(f.m.OptimizePass(), 0);
  EXPECT_TRUE(f.out().skip_remove_padding);
  EXPECT_EQ(EndianAttr(*f.consumers[0]), 1);
  EXPECT_EQ(EndianAttr(*f.consumers[1]), 1);
  EXPECT_EQ(f.value_info(), TShape({1, 16, 16, 32}));
  EXPECT_EQ(f.m.g().value_infos().at("t")->dtype_, kInt32);
  EXPECT_EQ(logs.Count("opu node[opu, 0]  skip remove padding."), 1);
}

// A big-endian output gives byte-order attribute 2 instead of 1. For an NCHW output, t's value
// info is reordered from {1, 16, 16, 32} to {1, 32, 16, 16}, moving the last dim to position 1.
TEST(OptimizePassTest, BigEndianNchwOutput) {
  PassFixture f(NCHW_NATIVE, true, {"Dequantize"});  // default data format NCHW
  EXPECT_EQ(f.m.OptimizePass(), 0);
  EXPECT_TRUE(f.out().skip_remove_padding);
  EXPECT_EQ(EndianAttr(*f.consumers[0]), 2);
  EXPECT_EQ(f.value_info(), TShape({1, 32, 16, 16}));
}

// Each case breaks one condition of the skip: a consumer that is not a Dequantize in either
// position, no consumers at all, a layout cast from a plain number, no value info for t, or a
// Dequantize whose format differs from the output's layout.
TEST(OptimizePassTest, OutputsLeftAlone) {
  struct Case {
    qxrt_layout_type_t layout;
    std::vector<std::string> ops;
    bool value_info;
  } cases[] = {
      {NCHW_NATIVE, {"Dequantize", "Relu"}, true},
      {NCHW_NATIVE, {"Relu", "Dequantize"}, true},
      {NCHW_NATIVE, {}, true},
      {static_cast<qxrt_layout_type_t>(3), {"Dequantize"}, true},
      {NCHW_NATIVE, {"Dequantize"}, false},
      {NHWC_NATIVE, {"Dequantize"}, true},  // the operator reads NCHW: formats differ
  };
  for (const Case& c : cases) {
    PassFixture f(c.layout, false, c.ops, c.value_info);
    EXPECT_EQ(f.m.OptimizePass(), 0);
    EXPECT_FALSE(f.out().skip_remove_padding);
    for (auto& n : f.consumers) EXPECT_EQ(EndianAttr(*n), -1);
    if (c.value_info) {
      EXPECT_EQ(f.value_info(), TShape({1, 16, 16, 32}));
    }
    EXPECT_EQ(f.m.g().value_infos().count("t"), c.value_info ? 1u : 0u);
    // Only the fixture's own record exists afterwards, so the pass adds no analyst records.
    EXPECT_EQ(f.m.analyst().model_infos().size(), 1u);
  }
}

// An axis of 3 makes the Dequantize count as NHWC; the same NHWC output without this attribute is
// among the cases left alone above.
TEST(OptimizePassTest, AxisSelectsTheDequantizeFormat) {
  PassFixture f(NHWC_NATIVE, false, {"Dequantize"});
  f.consumers[0]->SetAttribute("axis", 3);
  EXPECT_EQ(f.m.OptimizePass(), 0);
  EXPECT_TRUE(f.out().skip_remove_padding);
}

// ---- Features ---------------------------------------------------------------------

QxmModelInputFeatureInfo OpuIn(const std::string& tensor, qxrt_dimension_t valid,
                               qxrt_dimension_t aligned, qxrt_input_source_t source) {
  QxmModelInputFeatureInfo r;
  r.name = tensor;
  r.tensor_name = tensor;
  r.valid_dims = valid;
  r.aligned_dims = aligned;
  r.input_source = source;
  r.element_type = QXRT_ELEMENT_INT8;
  // One byte per int8 element, so aligned {1, 224, 224, 4} gives 200704 bytes, which is not what
  // the model reports for resizer inputs.
  r.aligned_byte_size = aligned.n * aligned.h * aligned.w * aligned.c;
  return r;
}

// For resizer inputs the byte size comes from the image type, not the record. A 224 by 224 Y image
// gives 50176 bytes with one aligned channel. An NV12 separate image gives 1.5 times that, 75264,
// with three. The valid channel count stays 3, from the record's valid dims.
TEST(FeatureTest, ResizerInputsComputeTheirByteSize) {
  for (int type : {QX_DNN_IMG_TYPE_NV12_SEPARATE, QX_DNN_IMG_TYPE_Y}) {
    TestModel m;
    m.g().AddInput("img", Shape({}));
    m.g().AddInputDataType(type);
    m.g().AddOutput("o", Shape({1, 2}));
    m.g().AddNode(MakeNode("opu", "OPU", {"img"}, {"o"}));
    m.Info("opu").input_features.push_back(
        OpuIn("img", {1, 224, 224, 3}, {1, 224, 224, 4}, QXRT_INPUT_SOURCE_RESIZER));
    m.Info("opu").output_features.push_back(OpuOut("o", NHWC_NATIVE, {1, 1, 1, 16}));
    ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
    const qxDNNTensorProperties& p = m.input_features()[0]->properties;
    EXPECT_EQ(p.tensorLayout, QX_DNN_LAYOUT_NCHW);
    EXPECT_EQ(p.alignedByteSize, type == QX_DNN_IMG_TYPE_Y ? 50176 : 75264);
    EXPECT_EQ(p.alignedShape.dimensions[1], type == QX_DNN_IMG_TYPE_Y ? 1 : 3);
    EXPECT_EQ(p.validShape.dimensions[1], 3);
    EXPECT_TRUE(m.input_features()[0]->from_opu);
  }
}

// A DDR input takes its layout from the data type. The S8 tensor type gives layout 0 and keeps the
// valid dims in record order {1, 4, 5, 6}. The NV12 image type gives layout 2, with aligned dims
// reported as {1, 16, 4, 5}. Both report the record's aligned size, 1 * 4 * 5 * 16 = 320 bytes.
TEST(FeatureTest, MemoryInputLayoutFollowsTheDataType) {
  for (int type : {QX_DNN_TENSOR_TYPE_S8, QX_DNN_IMG_TYPE_NV12}) {
    TestModel m;
    m.g().AddInput("in", Shape({}));
    m.g().AddInputDataType(type);
    m.g().AddNode(MakeNode("opu", "OPU", {"in"}, {}));
    QxmModelInputFeatureInfo r = OpuIn("in", {1, 4, 5, 6}, {1, 4, 5, 16}, QXRT_INPUT_SOURCE_DDR);
    r.quanti_type = 1;
    // Static because the properties keep this very pointer, as the pointer comparison below
    // checks, so the array must outlive the model.
    static const uint8_t shifts[] = {1, 2};
    r.shift_values = shifts;
    r.quanti_value_number = 2;
    m.Info("opu").input_features.push_back(r);
    ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
    const qxDNNTensorProperties& p = m.input_features()[0]->properties;
    if (type == QX_DNN_TENSOR_TYPE_S8) {
      EXPECT_EQ(p.tensorLayout, 0);
      EXPECT_EQ(std::vector<int>(p.validShape.dimensions, p.validShape.dimensions + 4),
                (std::vector<int>{1, 4, 5, 6}));
    } else {
      EXPECT_EQ(p.tensorLayout, 2);
      EXPECT_EQ(std::vector<int>(p.alignedShape.dimensions, p.alignedShape.dimensions + 4),
                (std::vector<int>{1, 16, 4, 5}));
    }
    EXPECT_EQ(p.alignedByteSize, 320);
    EXPECT_EQ(p.quantiType, 1);
    EXPECT_EQ(p.shift.shiftNumber, 2);
    EXPECT_EQ(p.shift.shiftValues, shifts);
  }
}

// A CPU node's float32 output is folded to four dims. A 5-D shape multiplies its two leading dims,
// so {2, 3, 4, 5, 6} becomes {6, 4, 5, 6}. A 1-D shape is padded with ones, and an empty shape
// becomes {1, 1, 1, 1} with a log line. Bytes are 4 per element: 720 * 4 = 2880, 10 * 4 = 40, and
// 4.
TEST(FeatureTest, CpuOutputs) {
  struct Case {
    TShape shape;
    std::vector<int> dims;
    int bytes;
  } cases[] = {{{2, 3, 4, 5, 6}, {6, 4, 5, 6}, 2880}, {{10}, {10, 1, 1, 1}, 40}, {{}, {1, 1, 1, 1}, 4}};
  for (const Case& c : cases) {
    TestModel m;
    m.g().AddOutput("o", Shape(c.shape));
    m.g().AddNode(MakeNode("relu", "Relu", {}, {"o"}));
    LogRecords logs;
    ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
    const qxDNNTensorProperties& p = m.output_features()[0]->properties;
    EXPECT_EQ(std::vector<int>(p.validShape.dimensions, p.validShape.dimensions + 4), c.dims);
    EXPECT_EQ(p.alignedByteSize, c.bytes);
    EXPECT_EQ(p.tensorType, QX_DNN_TENSOR_TYPE_F32);
    EXPECT_EQ(p.tensorLayout, QX_DNN_LAYOUT_NCHW);
    EXPECT_EQ(logs.Count("shape is null, regard it as [1,1,1,1]"), c.shape.ndim() == 0 ? 1 : 0);
  }
}

// Each case is refused with one error: a zero dim giving size 0, a single dim of 4294967295 or a
// 2^16 by 2^15 shape counted as too large, or a graph input with no data type entry.
TEST(FeatureTest, RefusedFeatures) {
  struct Case {
    TShape out_shape;
    size_t data_types;
    const char* record;
  } cases[] = {
      {{2, 0, 3}, 1,
       "Invalid model, Please check if the model output shape is correct! The output tensor "
       "size is 0."},
      {{4294967295u}, 1, "The model feature[name=o] size is too large!"},
      {{1 << 16, 1 << 15}, 1, "The model feature[name=o] size is too large!"},
      {{2}, 0, "graph input data type number 0 is less than graph input number 1"},
  };
  for (const Case& c : cases) {
    TestModel m;
    m.g().AddInput("i", Shape({1}));
    for (size_t k = 0; k < c.data_types; ++k) m.g().AddInputDataType(QX_DNN_TENSOR_TYPE_F32);
    m.g().AddOutput("o", Shape(c.out_shape));
    m.g().AddNode(MakeNode("relu", "Relu", {"i"}, {"o"}));
    LogRecords logs;
    EXPECT_EQ(m.AnalyzeGraphFeatureInfo(), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(logs.CountErrors(c.record), 1) << c.record;
  }
  // Layouts are optional, as the CPU input test shows, but once given they must number at least
  // the inputs; one layout for two inputs is refused.
  TestModel m;
  m.g().AddInput("i", Shape({1}));
  m.g().AddInput("j", Shape({1}));
  m.g().AddInputDataType(0);
  m.g().AddInputDataType(0);
  m.g().AddInputLayout(0);
  LogRecords logs;
  EXPECT_EQ(m.AnalyzeGraphFeatureInfo(), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("graph input layout number 1 is less than graph input number 2"), 1);
}

// A CPU input's layout comes from the reading node's input_data_format unless the graph lists
// layouts. No attribute or NCHW gives 2, NHWC gives 0, and NHWC with an NCHW graph layout gives 2.
TEST(FeatureTest, CpuInputLayoutFromTheNodeUnlessTheGraphHasLayouts) {
  struct Case {
    const char* format;  // null: no attribute
    bool graph_layouts;
    int layout;
  } cases[] = {{nullptr, false, 2}, {"NHWC", false, 0}, {"NHWC", true, 2}, {"NCHW", false, 2}};
  for (const Case& c : cases) {
    TestModel m;
    m.g().AddInput("i", Shape({1, 3, 8, 9}));
    m.g().AddInputDataType(QX_DNN_TENSOR_TYPE_F32);
    if (c.graph_layouts) m.g().AddInputLayout(QX_DNN_LAYOUT_NCHW);
    auto n = MakeNode("conv", "Conv", {"i"}, {});
    if (c.format != nullptr) n->SetAttribute("input_data_format", std::string(c.format));
    m.g().AddNode(n);
    ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
    const InputFeature& f = *m.input_features()[0];
    EXPECT_EQ(f.properties.tensorLayout, c.layout);
    ASSERT_EQ(f.stage_rois.size(), 1u);
    // Width and height by the layout.
    EXPECT_EQ(f.stage_rois[0].right, c.layout == 2 ? 8 : 7);
    EXPECT_EQ(f.stage_rois[0].bottom, c.layout == 2 ? 7 : 2);
    // The byte size is the element count times 4 whatever the layout: 216 * 4 = 864.
    EXPECT_EQ(f.properties.alignedByteSize, 3 * 8 * 9 * 4);
  }
}

// An output whose name contains FOR_ADDITION_OUTPUT marks the model as a debug model and is kept
// only in all_output_features, so the queries see one output.
TEST(FeatureTest, DebugOutputsAndIndexChecks) {
  TestModel m;
  m.g().AddOutput("a", Shape({2}));
  m.g().AddOutput("x/FOR_ADDITION_OUTPUT_1", Shape({2}));
  m.g().AddNode(MakeNode("n", "Relu", {}, {"a", "x/FOR_ADDITION_OUTPUT_1"}));
  ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
  EXPECT_TRUE(m.debug_model());
  EXPECT_EQ(m.all_output_features().size(), 2u);
  ASSERT_EQ(m.output_features().size(), 1u);
  EXPECT_EQ(m.output_features()[0]->name, "a");
  qxDNNTensorProperties p;
  std::memset(&p, 0x5a, sizeof(p));
  const qxDNNTensorProperties before = p;
  // Index 1 is past the one visible output, and input index 0 is refused because there are no
  // inputs.
  EXPECT_EQ(m.GetOutputTensorProperties(1, &p), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(m.GetInputTensorProperties(0, &p), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(std::memcmp(&p, &before, sizeof(p)), 0);
  EXPECT_EQ(m.GetOutputTensorProperties(0, &p), 0);
  EXPECT_EQ(p.alignedByteSize, 8);
}

// When two nodes read one graph input, the first node added decides: a's NHWC gives layout 0 and
// b's default is ignored. An input that no node reads stays unanalyzed with a byte size of 0.
TEST(FeatureTest, GraphInputReadByTwoNodesTakesTheFirst) {
  TestModel m;
  m.g().AddInput("i", Shape({1, 2, 3, 4}));
  m.g().AddInput("unread", Shape({1}));
  m.g().AddInputDataType(QX_DNN_TENSOR_TYPE_F32);
  m.g().AddInputDataType(QX_DNN_TENSOR_TYPE_F32);
  auto a = MakeNode("a", "Relu", {"i"}, {});
  a->SetAttribute("input_data_format", std::string("NHWC"));
  m.g().AddNode(a);
  m.g().AddNode(MakeNode("b", "Relu", {"i"}, {}));
  ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
  EXPECT_EQ(m.input_features()[0]->properties.tensorLayout, 0);
  EXPECT_FALSE(m.input_features()[1]->analyzed);
  EXPECT_EQ(m.input_features()[1]->properties.alignedByteSize, 0);
}

// Two OPU inputs in one segment plus one CPU input. The stage count comes from the three regions
// in the OPU records, while the CPU input gets a single region.
TEST(FeatureTest, StagesAndRegions) {
  TestModel m;
  for (const char* name : {"p", "q"}) {
    m.g().AddInput(name, Shape({}));
    m.g().AddInputDataType(QX_DNN_TENSOR_TYPE_S8);
  }
  m.g().AddInput("cpu", Shape({1, 4, 4, 1}));
  m.g().AddInputDataType(QX_DNN_TENSOR_TYPE_F32);
  m.g().AddNode(MakeNode("opu", "OPU", {"p", "q"}, {}));
  m.g().AddNode(MakeNode("relu", "Relu", {"cpu"}, {}));
  QxmModelInfo& info = m.Info("opu");
  info.one_segment = true;
  // p is whole at stage 0, q at stage 2 (rows 0..7 of 8, then all).
  auto p = OpuIn("p", {1, 8, 8, 3}, {1, 8, 8, 16}, QXRT_INPUT_SOURCE_DDR);
  // Going by the bounds checked below, each region lists four offsets, then four sizes, in n, h,
  // w, c order.
  p.stage_rois = {{0, 0, 0, 0, 1, 8, 8, 3}, {0, 0, 0, 0, 1, 8, 8, 3}, {0, 0, 0, 0, 1, 8, 8, 3}};
  auto q = OpuIn("q", {1, 8, 8, 3}, {1, 8, 8, 16}, QXRT_INPUT_SOURCE_DDR);
  q.stage_rois = {{0, 0, 0, 0, 1, 4, 8, 3}, {0, 2, 0, 0, 1, 4, 8, 3}, {0, 4, 0, 0, 1, 4, 8, 3}};
  info.input_features = {p, q};
  ASSERT_EQ(m.AnalyzeGraphFeatureInfo(), 0);
  ASSERT_EQ(m.AnalyzeModelInfo(), 0);
  EXPECT_EQ(m.input_stage_number(), 3u);
  EXPECT_TRUE(m.one_segment());
  qxDNNRoi roi{-9, -9, -9, -9};
  // Arguments are the input index, then the stage index. Input q at stage 1 has h offset 2 and
  // size 4, giving top 2 and bottom 2 + 4 - 1 = 5. Its w offset 0 and size 8 give left 0 and right
  // 7. The bounds are inclusive.
  ASSERT_EQ(m.GetStageRequiredRoi(1, 1, &roi), 0);
  EXPECT_EQ(roi.left, 0);
  EXPECT_EQ(roi.top, 2);
  EXPECT_EQ(roi.right, 7);
  EXPECT_EQ(roi.bottom, 5);
  // The CPU input has one region only.
  LogRecords logs;
  qxDNNRoi untouched{-9, -9, -9, -9};
  // Input 2 is the CPU input, whose single region puts stage 1 out of range. A refused query
  // leaves the ROI unchanged and logs the valid range.
  EXPECT_EQ(m.GetStageRequiredRoi(2, 1, &untouched), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(untouched.left, -9);
  EXPECT_EQ(logs.CountErrors("stage_index should be in the range [0, 1) , but given 1"), 1);
  EXPECT_EQ(m.GetStageRequiredRoi(3, 0, &untouched), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(logs.CountErrors("input_index should be in the range [0, 3) , but given 3"), 1);
  EXPECT_EQ(m.GetStageRequiredRoi(0, 3, &untouched), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(logs.CountErrors("stage_index should be in the range [0, 3) , but given 3"), 1);

  // Running the analysis again reads the changed record, so the flag follows the record rather
  // than the first run.
  info.one_segment = false;
  ASSERT_EQ(m.AnalyzeModelInfo(), 0);
  EXPECT_FALSE(m.one_segment());
}

// OPU inputs with no analyst record for their node are refused, and the failed lookup does not
// create a record.
TEST(FeatureTest, OpuFeatureWithoutARecord) {
  TestModel m;
  m.g().AddInput("a", Shape({}));
  m.g().AddInput("b", Shape({}));
  m.g().AddInputDataType(8);
  m.g().AddInputDataType(8);
  m.g().AddNode(MakeNode("opu", "OPU", {"a", "b"}, {}));
  LogRecords logs;
  EXPECT_EQ(m.AnalyzeGraphFeatureInfo(), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(logs.CountErrors("VR:ERROR: can not find according qxm node input feature for graph "
                             "input with same name"),
            1);
  EXPECT_TRUE(m.analyst().model_infos().empty());
}

// A type with no mapping gives QX_DNN_TENSOR_TYPE_MAX, and kInt16 maps to 0. A graph layout of -1
// falls back to the OPU layout, while any other graph layout wins. An OPU output layout passes
// through unchanged.
TEST(FeatureTest, DataTypeAndLayoutTables) {
  EXPECT_EQ(Model::GetCpuFeatureDataType(kFloat16), QX_DNN_TENSOR_TYPE_F16);
  EXPECT_EQ(Model::GetCpuFeatureDataType(kUnused), QX_DNN_TENSOR_TYPE_MAX);
  EXPECT_EQ(Model::GetCpuFeatureDataType(kInt16), 0);
  EXPECT_EQ(Model::GetOpuFeatureDataType(QXRT_ELEMENT_UINT4), QX_DNN_TENSOR_TYPE_U4);
  EXPECT_EQ(Model::GetOpuFeatureDataType(QXRT_ELEMENT_INT4), QX_DNN_TENSOR_TYPE_MAX);
  EXPECT_EQ(Model::GetInputFeatureLayout(2, static_cast<qxrt_layout_type_t>(48)), 2);
  EXPECT_EQ(Model::GetInputFeatureLayout(-1, static_cast<qxrt_layout_type_t>(48)), 48);
  EXPECT_EQ(Model::GetOutputFeatureLayout(static_cast<qxrt_layout_type_t>(48)), 48);
}

TEST(ModelTest, SessionOptionKindsAreZero) {
  SessionOption o;
  EXPECT_EQ(o.segment_policy_type_, 0);
  EXPECT_EQ(o.exec_plan_type_, 0);
  EXPECT_EQ(o.mem_plan_type_, 0);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
