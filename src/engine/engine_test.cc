/*
 * Tests of the Engine built by an executor: how a graph is cut into CPU and accelerator segments,
 * how the per-segment estimates add up to the model latency, and how a copy of the prototype
 * shares those segments. It also covers the ways Init fails and how CleanContext returns an engine
 * to its idle state. The fixture's members live for the whole test, so "AddOne" stays registered
 * and the scripted run-instance runtime stays installed while the executor builds and runs.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/engine_test_util.h"
#include "engine/executor.h"
#include "plan/plan_test_util.h"
#include "plan/qxm_segment_policy.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {
namespace {

using engine_test::FakeRi;
using engine_test::MakeFeature;
using engine_test::TestModel;
using engine_test::TestOperators;

// Holds the operator registrations and the fake runtime that each test's engines use; both are
// undone when the test ends.
class EngineTest : public ::testing::Test {
 protected:
  // CPU c1 (x -> s), OPU o1 (s -> t), OPU o2 (t -> y); float tensors.
  void BuildMixed(TestModel* model) {
    GraphBuilder g;
    g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4});
    g.Value("s", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
    g.Op("c1", "AddOne", {"x"}, {"s"});
    g.Op("o1", "OPU", {"s"}, {"t"}).Op("o2", "OPU", {"t"}, {"y"});
    model->set_graph(g.Build());
    // x arrives in host form (not from the accelerator), while y is written by the accelerator
    // node o2, so it is marked as coming from it.
    model->AddInput("x", false);
    model->AddOutput("y", true);
  }
  // The analysis of BuildMixed's accelerator nodes.
  void AddMixedInfos(TestModel* model) {
    // Float32 features with element size 4 give an aligned byte size of 1*1*1*4*4 = 16, the same
    // as o1's internal_output_size.
    const qxrt_dimension_t dims = {1, 1, 1, 4};
    QxmModelInfo& o1 = model->AddInfo("o1");
    // The estimates 40 and 2 add up to the 42 that the second test expects; feature handles 1 to 4
    // keep every feature distinct.
    o1.estimated_latency = 40;
    o1.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
        "s", dims, dims, 1, QXRT_ELEMENT_FLOAT32, 4));
    o1.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>(
        "t", dims, dims, 2, QXRT_ELEMENT_FLOAT32, 4));
    o1.internal_output_size = 16;
    QxmModelInfo& o2 = model->AddInfo("o2");
    o2.estimated_latency = 2;
    o2.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>(
        "t", dims, dims, 3, QXRT_ELEMENT_FLOAT32, 4));
    o2.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>(
        "y", dims, dims, 4, QXRT_ELEMENT_FLOAT32, 4));
  }

  TestOperators operators_;
  FakeRi fake_;
};

TEST_F(EngineTest, PartitionCutsSegmentsAndTheLatencyFollowsTheirEstimates) {
  TestModel model;
  GraphBuilder g;
  const qxrt_dimension_t dims = {1, 1, 1, 4};
  g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Value("t", {1, 1, 1, 4});
  g.Op("o1", "OPU", {"x"}, {"t"}).Op("c", "AddOne", {"t"}, {"y"});
  model.set_graph(g.Build());
  model.AddInput("x", true);
  model.AddOutput("y", false);
  QxmModelInfo& info = model.AddInfo("o1");
  info.estimated_latency = 40;
  info.internal_output_size = 16;
  // This feature keeps the int8 default with element size 1, so its aligned byte size is 4.
  info.input_features.push_back(MakeFeature<QxmModelInputFeatureInfo>("x", dims, dims, 1));
  info.output_features.push_back(MakeFeature<QxmModelOutputFeatureInfo>(
      "t", dims, dims, 2, QXRT_ELEMENT_FLOAT32, 4));
  ASSERT_EQ(model.BuildExecutor(), 0);

  // The prototype is the engine that Executor::Init created and pooled; the options come from a
  // default SessionOption.
  const std::shared_ptr<Engine>& prototype = model.executor()->prototype();
  const SessionOption& options = prototype->options();
  EXPECT_EQ(options.segment_policy_type_, 0);
  EXPECT_EQ(options.exec_plan_type_, 0);
  EXPECT_EQ(options.mem_plan_type_, 0);
  ASSERT_EQ(prototype->segments().size(), 2u);
  // The accelerator node comes first, so segment 0 has cpu 0 and the AddOne node forms segment 1
  // with cpu 1.
  EXPECT_EQ(prototype->segments()[0]->cpu, 0);
  EXPECT_EQ(prototype->segments()[1]->cpu, 1);
  EXPECT_FALSE(model.ends_with_opu_segment());
  // Only o1's estimate counts at this point: the CPU segment adds nothing until it gets a
  // measurement.
  EXPECT_EQ(model.GetEstimateLatency(), 40);

  // An estimate updated through a copy is the prototype's too.
  std::shared_ptr<Engine> copy = prototype->CopyNew();
  ASSERT_TRUE(copy->usable());
  ASSERT_EQ(copy->segments().size(), 2u);
  copy->segments()[1]->execute_us.store(100);
  EXPECT_EQ(model.GetEstimateLatency(), 140);
  // A fresh copy has not been bound to a run, and its ri_id is 0.
  EXPECT_EQ(copy->ri_id(), 0u);
}

TEST_F(EngineTest, EndingWithAnAcceleratorSegmentIsMarked) {
  TestModel model;
  BuildMixed(&model);
  AddMixedInfos(&model);
  ASSERT_EQ(model.BuildExecutor(), 0);
  const auto& segments = model.executor()->prototype()->segments();
  // Each of the three nodes becomes its own segment, because the device changes from CPU to
  // accelerator between c1 and o1, and o1 and o2 form separate accelerator segments.
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0]->nodes, (std::vector<uint64_t>{0}));
  EXPECT_EQ(segments[1]->nodes, (std::vector<uint64_t>{1}));
  EXPECT_EQ(segments[2]->nodes, (std::vector<uint64_t>{2}));
  EXPECT_TRUE(model.ends_with_opu_segment());
  // 40 from o1 plus 2 from o2; c1 has no estimate yet.
  EXPECT_EQ(model.GetEstimateLatency(), 42);
}

TEST_F(EngineTest, InitFailures) {
  {  // a missing analysis entry fails the partition's model
    TestModel model;
    BuildMixed(&model);
    // BuildMixed without AddMixedInfos leaves o1 and o2 without analysis, so Init fails and leaves
    // no segments, although the prototype still exists.
    EXPECT_EQ(model.BuildExecutor(), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_TRUE(model.executor()->prototype()->segments().empty());
  }
  {  // an operator type nobody registered
    TestModel model;
    GraphBuilder g;
    g.Input("x").Output("y").Op("n", "NoSuchOperator", {"x"}, {"y"});
    model.set_graph(g.Build());
    model.AddInput("x", false);
    model.AddOutput("y", false);
    EXPECT_EQ(model.BuildExecutor(), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_TRUE(model.executor()->prototype()->segments().empty());
    // With no segments there is nothing to add up, so the estimate is 0.
    EXPECT_EQ(model.GetEstimateLatency(), 0);
  }
  {  // plan kinds other than 0
    TestModel model;
    GraphBuilder g;
    g.Input("x").Output("y").Op("n", "AddOne", {"x"}, {"y"});
    model.set_graph(g.Build());
    SessionOption options;
    options.exec_plan_type_ = 1;
    // This engine is built directly, without an executor; Init rejects exec_plan_type_ 1 before it
    // creates any plan.
    Engine engine(options, &model);
    EXPECT_EQ(engine.Init(), QX_DNN_STATUS_BAD_MODEL);
    EXPECT_EQ(engine.plan(), nullptr);
  }
}

TEST_F(EngineTest, CleanContextMakesTheEngineIdle) {
  TestModel model;
  GraphBuilder g;
  g.Input("x", {1, 1, 1, 4}).Output("y", {1, 1, 1, 4}).Op("n", "AddOne", {"x"}, {"y"});
  model.set_graph(g.Build());
  model.AddInput("x", false);
  model.AddOutput("y", false);
  ASSERT_EQ(model.BuildExecutor(), 0);
  Engine& engine = *model.executor()->prototype();
  EXPECT_EQ(engine.ri_id(), 0u);
  engine.set_ri_id(5);
  // Null context records are refused, and the refusal is kept as last_status.
  EXPECT_EQ(engine.InitializeContext(nullptr, nullptr, nullptr), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(engine.last_status(), QX_DNN_STATUS_BAD_ARGUMENT);
  // CleanContext resets both the bound id (5 here) and the recorded status, even after a failed
  // context.
  EXPECT_EQ(engine.CleanContext(), 0);
  EXPECT_EQ(engine.ri_id(), Engine::kIdleRiId);
  EXPECT_EQ(engine.last_status(), 0);
  // An unknown extend-info key yields null, which the executor's function-call lookup treats as no
  // buffer.
  EXPECT_EQ(engine.GetExtendInfo("other"), nullptr);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
