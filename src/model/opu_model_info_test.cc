// The graph of a compiled model and the analysis of compiled models, against
// files from the qxm writer loaded into the accelerator runtime.
#include "model/opu_model_info.h"

#include <gtest/gtest.h>

#include "model/graph.h"
#include "model/model_fixtures_test_util.h"
#include "model/model_test_util.h"

namespace vanto {
namespace dnn {
namespace {

using namespace fixtures;  // NOLINT
using testing_util::LogRecords;

// A loaded file, offloaded at the end of the test.
struct Loaded {
  // Stays 0 when the runtime refuses the file. Some tests then skip their checks, since the failed
  // load is only a non-fatal expectation.
  qxrt_qxm_handle_t qxm = 0;
  explicit Loaded(const qb::Bytes& bytes) {
    EXPECT_EQ(qxrtLoadQXMFromAddr(&qxm, bytes.data(), bytes.size()), qxrtSuccess);
  }
  // Offloads on every exit, including after failed assertions.
  ~Loaded() { qxrtOffloadQXM(qxm); }
};

// Checks the graph built from a compiled file alone: one "OPU" node named after the model, inputs
// and outputs in file order, and one data-type code per input in the same order.
TEST(QxmGraphTest, InputDataTypes) {
  const qb::Bytes file = QxmFile({OpuModel(
      "m",
      {Feat("y", {1, 224, 224, 1}, {1, 224, 224, 16}, 7, 1),
       Feat("mem32", {1, 100, 4, 4}, {1, 100, 4, 4}, 3, 0),
       Feat("nv12", {1, 224, 224, 3}, {1, 224, 224, 16}, 7, 1),
       Feat("i4", {1, 2, 2, 4}, {1, 2, 2, 16}, 13, 0),
       Feat("u4", {1, 2, 2, 4}, {1, 2, 2, 16}, 16, 0)},
      {Feat("out", {1, 1, 1, 16}, {1, 1, 1, 16})})});
  Loaded l(file);
  Graph g;
  ASSERT_EQ(g.Construct(l.qxm, "m"), 0);
  EXPECT_EQ(g.name(), "m");
  ASSERT_EQ(g.nodes().size(), 1u);
  const Node& n = *g.nodes()[0];
  EXPECT_EQ(n.name(), "m");
  EXPECT_EQ(n.op_type(), "OPU");
  EXPECT_EQ(n.inputs(), (std::vector<std::string>{"y", "mem32", "nv12", "i4", "u4"}));
  EXPECT_EQ(n.outputs(), (std::vector<std::string>{"out"}));
  EXPECT_EQ(g.input_names(), n.inputs());
  EXPECT_EQ(g.output_names(), n.outputs());
  EXPECT_EQ(g.input_data_types(), (std::vector<int>{0, 14, 2, 19, 7}));
  // Input shapes come out with no dimensions.
  EXPECT_EQ(g.input_shapes().at("y")->shape_.ndim(), 0u);
  EXPECT_EQ(g.qxm_binary(), nullptr);
  EXPECT_TRUE(g.value_infos().empty());
}

// A model without inputs still builds. A model name absent from the file fails with exactly one
// runtime error and leaves the graph unnamed and empty.
TEST(QxmGraphTest, NoInputsAndWrongName) {
  Loaded l(QxmFile({OpuModel("m", {}, {Feat("out", {1, 1, 1, 16}, {1, 1, 1, 16})})}));
  Graph g;
  ASSERT_EQ(g.Construct(l.qxm, "m"), 0);
  EXPECT_TRUE(g.input_names().empty());
  EXPECT_TRUE(g.input_data_types().empty());
  Graph bad;
  LogRecords logs;
  EXPECT_EQ(bad.Construct(l.qxm, "nope"), -1);
  EXPECT_EQ(logs.CountErrors("[QXRT ERROR] qxrtErrorInvalidModelName"), 1);
  EXPECT_TRUE(bad.nodes().empty());
  EXPECT_TRUE(bad.name().empty());
}

// A graph: OPU node `m` reading `in_names`, writing `out_names`; outputs
// listed in `graph_outputs` are graph outputs.
std::shared_ptr<Graph> OpuGraph(std::vector<std::string> in_names,
                                std::vector<std::string> out_names,
                                std::vector<std::string> graph_outputs, const char* node = "m") {
  // The added "Relu" node must be skipped by the analysis, since only "OPU" nodes are analysed.
  auto g = std::make_shared<Graph>();
  g->AddNode(std::make_shared<Node>(node, "OPU", in_names, out_names));
  // Graph outputs are registered by name only, which is all AnalyzeOutputs consults when it sizes
  // internal outputs.
  g->AddNode(std::make_shared<Node>("cpu", "Relu", std::vector<std::string>{}, std::vector<std::string>{}));
  for (const auto& o : graph_outputs) g->AddOutput(o, std::make_shared<ShapeType>());
  return g;
}

// One input binds by the single-name rule ("input0" to "data"), and two outputs bind by exact
// name.
TEST(AnalystTest, BindsFeaturesAndSizesOutputs) {
  qb::Feature in = Feat("input0", {1, 4, 4, 3}, {1, 4, 4, 16}, 1, 2);
  qb::Model m = OpuModel("m", {in},
                         {Feat("a", {1, 2, 2, 10}, {1, 2, 2, 16}), Feat("b", {1, 2, 2, 10}, {1, 2, 2, 32})});
  Loaded l(QxmFile({m}));
  QxmModelAnalyst analyst;
  ASSERT_EQ(analyst.AnalyzeQxmModel(OpuGraph({"data"}, {"a", "b"}, {"a"}), l.qxm), 0);
  const QxmModelInfo* info = analyst.Find("m");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(analyst.qxm_version().major, 3u);
  ASSERT_EQ(info->input_features.size(), 1u);
  const QxmModelInputFeatureInfo& r = info->input_features[0];
  EXPECT_EQ(r.name, "input0");
  EXPECT_EQ(r.tensor_name, "data");
  EXPECT_EQ(r.input_source, QXRT_INPUT_SOURCE_PYRAMID);
  EXPECT_EQ(r.aligned_dims.c, 16u);
  EXPECT_EQ(r.quanti_type, 1u);
  EXPECT_EQ(r.quanti_value_number, 3u);
  EXPECT_EQ(r.stage_rois.size(), info->stage_number);
  ASSERT_EQ(info->output_features.size(), 2u);
  ASSERT_EQ(info->output_features[1].quanti_type, 1u);
  EXPECT_EQ(info->output_features[1].quanti_value_number, 10u);
  // The shift values are read straight from the loaded file, so they are only valid while `l` is
  // alive.
  EXPECT_EQ(info->output_features[1].shift_values[0], 1u);
  EXPECT_EQ(info->output_total_size, info->output_features[0].aligned_byte_size +
                                         info->output_features[1].aligned_byte_size);
  // Only b stays inside the model.
  EXPECT_EQ(info->internal_output_size, info->output_features[1].aligned_byte_size);
  EXPECT_FALSE(info->dual_core);
  EXPECT_FALSE(info->output_features[0].skip_remove_padding);
}

// Only a core count of 2 marks the model dual-core.
TEST(AnalystTest, CoreNumbers) {
  for (uint8_t cores : {1, 2, 3}) {
    Loaded l(QxmFile({OpuModel("m", {Feat("i", {1, 1, 1, 3}, {1, 1, 1, 16})},
                               {Feat("o", {1, 1, 1, 3}, {1, 1, 1, 16})}, cores)}));
    QxmModelAnalyst analyst;
    if (l.qxm == 0) continue;  // the runtime may refuse a core count it cannot run
    ASSERT_EQ(analyst.AnalyzeQxmModel(OpuGraph({"i"}, {"o"}, {"o"}), l.qxm), 0);
    EXPECT_EQ(analyst.Find("m")->dual_core, cores == 2) << int(cores);
  }
}

// Each case breaks one rule on the file's only model. The failure therefore comes before anything
// is stored, and the table stays empty.
TEST(AnalystTest, Refusals) {
  qb::Model two = OpuModel("m", {Feat("p", {1, 1, 1, 3}, {1, 1, 1, 16}), Feat("q", {1, 1, 1, 3}, {1, 1, 1, 16})},
                           {Feat("a", {1, 1, 1, 3}, {1, 1, 1, 16}), Feat("b", {1, 1, 1, 3}, {1, 1, 1, 16})});
  Loaded l(QxmFile({two}));
  struct Case {
    std::shared_ptr<Graph> graph;
    const char* record;
  } cases[] = {
      {OpuGraph({"x", "y"}, {"a", "b"}, {}),
       "VR:ERROR: qxm model input feature names must be equal to graph node input names"},
      {OpuGraph({"p"}, {"a", "b"}, {}),
       "VR:ERROR: qxm model input feature number must be equal to graph node input number"},
      {OpuGraph({"p", "q"}, {"a"}, {}),
       "qxm model output feature number must be equal to graph node output number"},
      {OpuGraph({"p", "q"}, {"c", "d"}, {}),
       "qxm model output feature names must be equal to graph node output names. Node name: m, "
       "qxm output feature name: a, node output names: [  c  d]"},
      {OpuGraph({"p", "q"}, {"a", "b"}, {}, "nope"), "[QXRT ERROR] qxrtErrorInvalidModelName"},
  };
  for (const Case& c : cases) {
    QxmModelAnalyst analyst;
    LogRecords logs;
    EXPECT_EQ(analyst.AnalyzeQxmModel(c.graph, l.qxm), -1);
    EXPECT_EQ(logs.CountErrors(c.record), 1) << c.record;
    EXPECT_TRUE(analyst.model_infos().empty());
  }
  // A graph without accelerator nodes still reads the version.
  QxmModelAnalyst analyst;
  auto cpu_only = std::make_shared<Graph>();
  EXPECT_EQ(analyst.AnalyzeQxmModel(cpu_only, l.qxm), 0);
  EXPECT_EQ(analyst.qxm_version().major, 3u);
  LogRecords logs;
  // The version query is the first use of this handle; its failure produces the single runtime
  // error counted below.
  const qxrt_qxm_handle_t unset_slot = (1ull << 63) | (0x7ffeull << 48) | 0xffffffffffffull;
  EXPECT_EQ(QxmModelAnalyst().AnalyzeQxmModel(cpu_only, unset_slot), -1);
  EXPECT_EQ(logs.CountErrors("[QXRT ERROR] "), 1);
}

// Node "two" reads "o", and its feature "i2" binds by the single-name rule. The second node is
// therefore analysed fully and refused only when it is compared with the first.
TEST(AnalystTest, NodesMustAgreeOnDualCore) {
  qb::Model one = OpuModel("one", {Feat("i", {1, 1, 1, 3}, {1, 1, 1, 16})},
                           {Feat("o", {1, 1, 1, 3}, {1, 1, 1, 16})}, 1);
  qb::Model two = OpuModel("two", {Feat("i2", {1, 1, 1, 3}, {1, 1, 1, 16})},
                           {Feat("o2", {1, 1, 1, 3}, {1, 1, 1, 16})}, 2);
  Loaded l(QxmFile({one, two}));
  if (l.qxm == 0) GTEST_SKIP() << "no dual-core model on this chip";
  auto g = std::make_shared<Graph>();
  g->AddNode(std::make_shared<Node>("one", "OPU", std::vector<std::string>{"i"},
                                    std::vector<std::string>{"o"}));
  g->AddNode(std::make_shared<Node>("two", "OPU", std::vector<std::string>{"o"},
                                    std::vector<std::string>{"o2"}));
  QxmModelAnalyst analyst;
  LogRecords logs;
  EXPECT_EQ(analyst.AnalyzeQxmModel(g, l.qxm), -1);
  EXPECT_EQ(logs.CountErrors("qxm models of one graph must all be dual-core or single-core"), 1);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
