/*
 * Tests the base execution plan through StubPlan, which only creates operators and the memory
 * plan. Mock layers are registered in LayerFactory under the names their GetType returns, and
 * global counters record how often the registry creates a layer and which Init call fails. SetUp
 * resets those counters and registers the common mocks; TearDown unregisters every name the
 * fixture registered, including names added inside a test. Tests that depend on environment
 * variables run their checks in child processes, so the process-wide configuration is read fresh
 * each time.
 */
#include "plan/exec_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "layer/constant_inputs.h"
#include "layer/layer_registry.h"
#include "layer/layer_test_util.h"
#include "layer/vantrel_layer.h"
#include "plan/plan_test_util.h"
#include "plugin/plugin_mgr.h"
#include "qx_dnn.h"
#include "support/child_process.h"
#include "util/configuration.h"

namespace vanto {
namespace dnn {
namespace {

// Counts creator calls, so a test can prove the plan never asked the registry for a node's
// operator.
int g_created = 0;
int g_fail_init_call = -1;  // the Init call (counted from 0) that fails
int g_init_calls = 0;

// Configurable mock: input count from the class, fails Init on request.
template <int kInputs, int kOutputs>
class Mock : public VantrelLayer {
 public:
  // Each Init call increments the counter and fails when the count before the increment equals
  // g_fail_init_call; with -1 no call fails, and with 1 the second Init fails.
  int Init(const AttributeMap&) override { return g_init_calls++ == g_fail_init_call ? -1 : 0; }
  int Forward(const std::vector<NDArray*>&, std::vector<NDArray*>&) override { return 0; }
  int GetInputCount() const override { return kInputs; }
  int GetOutputCount() const override { return kOutputs; }
  std::string GetType() const override {
    // The type name is derived from the template arguments so it matches the names SetUp
    // registers: <2,1> gives "Two", <1,2> "TwoOut", <-1,1> "Negative", and every other pair, <4,1>
    // included, gives "One".
    return kInputs == 2 ? "Two" : kOutputs == 2 ? "TwoOut" : kInputs < 0 ? "Negative" : "One";
  }
};
template <int kInputs, int kOutputs>
Layer* Create() {
  ++g_created;
  return new Mock<kInputs, kOutputs>();
}

// Records the constant-input mask the plan gives it.
uint64_t g_constant_mask = ~uint64_t{0};
// Takes four inputs, so the count check passes for the four-input "Aware" node; its type name is
// still "One" because it comes from Mock<4, 1>.
class ConstantAware : public Mock<4, 1>, public ConstantInputs {
 public:
  void SetConstantInputs(uint64_t mask) override { g_constant_mask = mask; }
};
// Does not bump g_created, unlike Create.
Layer* CreateConstantAware() { return new ConstantAware(); }

class ExecPlanTest : public ::testing::Test {
 protected:
  // The counters are globals shared by every test in the process, so each test starts from zero
  // and with no failing Init.
  void SetUp() override {
    g_created = 0;
    g_init_calls = 0;
    g_fail_init_call = -1;
    Register("One", Create<1, 1>);
    Register("Two", Create<2, 1>);
    Register("TwoOut", Create<1, 2>);
    Register("Negative", Create<-1, 1>);
  }
  void TearDown() override {
    for (const std::string& name : registered_) LayerFactory::GetInstance().UnregisterLayer(name);
  }
  void Register(const std::string& name, LayerCreator creator) {
    LayerFactory::GetInstance().RegisterLayer(name, creator);
    registered_.push_back(name);
  }

  std::vector<std::string> registered_;
};

// Tests in child processes come first: the configuration is process-wide and
// read once, and the in-process tests below build it. (ctest runs every test
// in a process of its own.)
TEST(ExecPlanProfilingTest, FollowsTheProfilerPath) {
  // The first child sets the profiler path and exits 0 only if profiling is on; the second child
  // removes the variable, and its lambda is inverted so it also exits 0 on success.
  vrt_testing::ChildOptions options;
  options.set_env["QX_DNN_PROFILER_LOG_PATH"] = "/tmp";
  vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] { return StubPlan(GraphBuilder().Build(), nullptr).profiling() ? 0 : 1; }, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  options.set_env.clear();
  options.unset_env = {"QX_DNN_PROFILER_LOG_PATH"};
  r = vrt_testing::RunInChild(
      [] { return StubPlan(GraphBuilder().Build(), nullptr).profiling() ? 1 : 0; }, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The whole road of a plug-in operator: QX_DNN_PLUGIN_PATH names the plug-in
// directory, building the configuration loads it once, a "Custom" node names
// the operator, and the created operator runs.
TEST(ExecPlanPluginTest, CustomNodeRunsAPluginOperator) {
  vrt_testing::ChildOptions options;
  options.set_env["QX_DNN_PLUGIN_PATH"] = QX_DNN_ECHO_PLUGIN_DIR;
  vrt_testing::ChildResult r = vrt_testing::RunInChild(
      [] {
        GraphBuilder g;
        g.Input("x").Output("y").Op("echo", "Custom", {"x"}, {"y"});
        g.Last().SetAttribute("custom_op_name", std::string("Echo_VR_API"));
        g.Last().SetAttribute("scale", 2.0f);
        // Building the configuration loads the plug-ins; the handle count is checked before and
        // after the plan's constructor reads the configuration, to show that the plug-in is loaded
        // only once.
        Configuration::GetInstance();
        if (PlugInMgr::GetInstance()->handles().size() != 1) return 1;
        StubPlan plan(g.Build(), nullptr);  // the configuration again
        if (PlugInMgr::GetInstance()->handles().size() != 1) return 2;
        if (plan.CreateLayers() != 0) return 3;
        Layer& echo = *plan.layers()[0];
        if (echo.GetType() != "Echo") return 4;
        NDArray x(TShape{2}, kFloat32), y(TShape{2}, kFloat32);
        x.Dptr<float>()[0] = 1.5f;
        x.Dptr<float>()[1] = -4.0f;
        std::vector<NDArray*> inputs = {&x}, outputs = {&y};
        if (echo.Forward(inputs, outputs, nullptr) != 0) return 5;
        // With the "scale" attribute at 2.0 the echo operator doubles its input: 1.5 becomes 3.0
        // and -4.0 becomes -8.0.
        return y.Dptr<float>()[0] == 3.0f && y.Dptr<float>()[1] == -8.0f ? 0 : 6;
      },
      options);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST_F(ExecPlanTest, ConstructionAndCleanContext) {
  StubPlan plan(GraphBuilder().Build(), nullptr);
  EXPECT_EQ(plan.kind(), 0);
  EXPECT_TRUE(plan.layers().empty());
  EXPECT_EQ(plan.mem_plan(), nullptr);
  EXPECT_FALSE(plan.done());
  // StubPlan::Run only sets done_, so the test can check that CleanContext clears it.
  plan.Run(0);
  EXPECT_TRUE(plan.done());
  EXPECT_EQ(plan.CleanContext(), 0);
  EXPECT_FALSE(plan.done());
}

TEST_F(ExecPlanTest, AcceleratorNodesGetNoOperatorAndNoRegistryCall) {
  // The counting creator registered under "OPU" leaves g_created at zero, which proves accelerator
  // nodes are never looked up in the registry.
  Register("OPU", Create<1, 1>);  // would be called if the plan asked
  GraphBuilder g;
  g.Input("x").Output("y").Op("a", "OPU", {"x"}, {"t"}).Op("b", "OPU", {"t"}, {"y"});
  StubPlan plan(g.Build(), nullptr);
  ASSERT_EQ(plan.CreateLayers(), 0);
  ASSERT_EQ(plan.layers().size(), 2u);
  EXPECT_EQ(plan.layers()[0], nullptr);
  EXPECT_EQ(plan.layers()[1], nullptr);
  EXPECT_EQ(g_created, 0);
}

TEST_F(ExecPlanTest, AnalyzeCreatesOperatorsAndTheMemoryPlan) {
  GraphBuilder g;
  g.Input("x").Output("y").Value("t");
  g.Op("a", "One", {"x"}, {"t"}).Op("b", "OPU", {"t"}, {"y"});
  StubPlan plan(g.Build(), nullptr);
  ASSERT_EQ(plan.Analyze(MemPlan::kSequential), 0);
  ASSERT_EQ(plan.layers().size(), 2u);
  EXPECT_EQ(plan.layers()[0]->GetType(), "One");
  EXPECT_EQ(plan.layers()[1], nullptr);
  ASSERT_NE(plan.mem_plan(), nullptr);
  NDArray* tensor = nullptr;
  ShapeType* shape = nullptr;
  // A zero status shows that the sequential memory plan serves the intermediate value "t" written
  // by the CPU node.
  EXPECT_EQ(plan.mem_plan()->GetTensor("t", &tensor, &shape), 0);
}

TEST_F(ExecPlanTest, OperatorsLearnWhichInputsAreConstant) {
  // Only "w" stays constant: "wi" is overridden by a graph input of that
  // name and a node writes "w2".
  Register("Aware", CreateConstantAware);
  GraphBuilder g;
  g.Input("x").Input("wi").Output("y").Initializer("w").Initializer("wi").Initializer("w2");
  g.Op("p", "One", {"x"}, {"w2"}).Op("q", "Aware", {"x", "w", "wi", "w2"}, {"y"});
  StubPlan plan(g.Build(), nullptr);
  // Starting from all ones shows that Analyze actually reported a mask, because the expected value
  // differs from this one.
  g_constant_mask = ~uint64_t{0};
  ASSERT_EQ(plan.Analyze(MemPlan::kSequential), 0);
  // Bit j stands for input j of node "q" (x, w, wi, w2). Only "w", at index 1, stays constant,
  // which gives 0b0010.
  EXPECT_EQ(g_constant_mask, 0b0010u);
}

TEST_F(ExecPlanTest, UnsupportedType) {
  GraphBuilder g;
  g.Input("x").Output("y").Op("a", "Convv", {"x"}, {"y"});
  StubPlan plan(g.Build(), nullptr);
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(plan.CreateLayers(), QX_DNN_STATUS_BAD_MODEL);
  // "Convv" is not registered, so creation fails and the error line names the type.
  EXPECT_EQ(log.Count(Tagged("unsupported layer:Convv")), 1) << log.All();
}

TEST_F(ExecPlanTest, CountMismatches) {
  // Each case breaks one count: three inputs against two, one output against two, and one input
  // against a negative count, which no node can match.
  struct Case {
    const char* type;
    std::vector<std::string> inputs, outputs;
    const char* record;
  } cases[] = {
      {"Two",
       {"x", "w", "b"},
       {"y"},
       "node[n1] input size:3 is not equal to according op[Two] input size: 2"},
      {"TwoOut",
       {"x"},
       {"y"},
       "node[n1] output size:1 is not equal to according op[TwoOut] output size: 2"},
      {"Negative",
       {"x"},
       {"y"},
       "node[n1] input size:1 is not equal to according op[Negative] input size: -1"},
  };
  for (const Case& c : cases) {
    GraphBuilder g;
    g.Input("x").Output("y").Op("n1", c.type, c.inputs, c.outputs);
    StubPlan plan(g.Build(), nullptr);
    ScopedLogSink log(rtc::LS_ERROR);
    EXPECT_EQ(plan.CreateLayers(), QX_DNN_STATUS_BAD_MODEL) << c.type;
    EXPECT_EQ(log.Count(Tagged(c.record)), 1) << log.All();
    // A node whose counts do not match keeps a null operator slot.
    EXPECT_EQ(plan.layers()[0], nullptr);
  }
}

TEST_F(ExecPlanTest, FirstFailingNodeStopsTheWalk) {
  GraphBuilder g;
  g.Input("x").Output("y").Value("t1").Value("t2");
  g.Op("first", "One", {"x"}, {"t1"}).Op("second", "One", {"t1"}, {"t2"});
  g.Op("third", "One", {"t2"}, {"y"});
  StubPlan plan(g.Build(), nullptr);
  // The second Init call, for node "second", fails. The first operator stays, the second slot is
  // null, the third node is never created, and Analyze stops before building the memory plan.
  g_fail_init_call = 1;
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(plan.Analyze(MemPlan::kSequential), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(log.Count(Tagged("layer second init failed")), 1) << log.All();
  EXPECT_EQ(g_created, 2) << "the third node is not created";
  ASSERT_EQ(plan.layers().size(), 3u);
  EXPECT_NE(plan.layers()[0], nullptr);
  EXPECT_EQ(plan.layers()[1], nullptr);
  EXPECT_EQ(plan.layers()[2], nullptr);
  EXPECT_EQ(plan.mem_plan(), nullptr);
}

TEST_F(ExecPlanTest, OnlyTheSequentialMemoryPlanExists) {
  StubPlan plan(GraphBuilder().Build(), nullptr);
  // Type 1 is not kSequential, so it is rejected and no memory plan is set.
  EXPECT_EQ(plan.CreateMemPlan(1), QX_DNN_STATUS_BAD_MODEL);
  EXPECT_EQ(plan.mem_plan(), nullptr);
  EXPECT_EQ(plan.CreateMemPlan(MemPlan::kSequential), 0);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
