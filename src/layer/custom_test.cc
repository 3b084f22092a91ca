/*
 * Tests the Custom wrapper through the process-wide layer registry. Foo, a test operator, records
 * the name and control pointer it receives in file-level globals, and ScopedRegistration puts a
 * creator under a chosen name for one test. Each fixture test gets a fresh "Custom" from the
 * factory, and SetUp resets the globals first, so a test shapes Foo's behaviour by assigning
 * globals before it calls Init. Plug-in lookups run in a child process, because the plug-in
 * manager they load into is process-wide.
 */
#include "layer/custom.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "layer/layer_registry.h"
#include "layer/layer_test_util.h"
#include "layer/vantrel_layer.h"
#include "plugin/plugin_mgr.h"
#include "support/child_process.h"

namespace vanto {
namespace dnn {
namespace {

// Shared between Foo and the tests: Foo writes g_seen_ctrl and g_seen_name and reads g_init_result
// and g_input_count. SetUp resets all four before every fixture test.
const qxDNNInferCtrlParam* g_seen_ctrl = nullptr;
int g_init_result = 0;
int g_input_count = 1;
std::string g_seen_name;

// A registered operator: reports what it was given.
class Foo : public Layer {
 public:
  int Init(const Attribute& attribute) override {
    std::string name;
    attribute.GetAttributeValue(&name, "custom_op_name");
    g_seen_name = name;
    return g_init_result;
  }
  int Forward(const std::vector<NDArray*>&, std::vector<NDArray*>&,
              const qxDNNInferCtrlParam* ctrl) override {
    g_seen_ctrl = ctrl;
    // 7 is a marker value, so a test can tell that Custom's Forward returned the wrapped Forward's
    // result unchanged.
    return 7;
  }
  // A test sets this to 2 to make Custom's Init refuse the wrapped operator.
  int GetInputCount() const override { return g_input_count; }
  std::string GetType() const override { return "FooType"; }
};
Layer* FooCreator() { return new Foo(); }
// A creator that yields no object, for checking that Custom's Init fails and stays unbound.
Layer* NullCreator() { return nullptr; }

// Registers creators in the process-wide registry for one test.
class ScopedRegistration {
 public:
  ScopedRegistration(std::string name, LayerCreator creator) : name_(std::move(name)) {
    LayerFactory::GetInstance().RegisterLayer(name_, creator);
  }
  // Checks IsRegistered first, so the destructor only unregisters a name that is still in the
  // registry.
  ~ScopedRegistration() {
    if (LayerFactory::GetInstance().IsRegistered(name_)) {
      LayerFactory::GetInstance().UnregisterLayer(name_);
    }
  }

 private:
  std::string name_;
};

// Adds a float "scale" beside the name, so the attribute carries more than the one key Custom
// reads. The plug-in test relies on this value.
NodeAttribute Named(const std::string& name) {
  NodeAttribute attribute;
  attribute.Set("custom_op_name", name);
  attribute.Set("scale", 3.0f);
  return attribute;
}

class CustomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen_ctrl = nullptr;
    g_init_result = 0;
    g_input_count = 1;
    g_seen_name.clear();
  }
  // Created per test from the registry under "Custom". The first test asserts that it is non-null
  // and really a Custom.
  std::unique_ptr<Layer> custom_{LayerFactory::GetInstance().CreateLayer("Custom")};
};

TEST_F(CustomTest, IsRegisteredAndEmptyBeforeInit) {
  ASSERT_NE(custom_, nullptr);
  EXPECT_NE(dynamic_cast<Custom*>(custom_.get()), nullptr);
  EXPECT_EQ(custom_->GetType(), "Custom");
  EXPECT_EQ(custom_->GetInputCount(), 1);
  EXPECT_EQ(custom_->GetOutputCount(), 1);
  std::vector<NDArray*> inputs, outputs;
  ScopedLogSink log(rtc::LS_ERROR);
  // No operator is bound yet, so Forward refuses with -1.
  EXPECT_EQ(custom_->Forward(inputs, outputs, nullptr), -1);
}

TEST_F(CustomTest, WrapsARegisteredOperatorAndPassesTheControlPointer) {
  ScopedRegistration foo("Foo", FooCreator);
  ASSERT_EQ(custom_->Init(Named("Foo_VR_API")), 0);
  // The wrapped Init sees the unstripped name, while the registry lookup used "Foo".
  EXPECT_EQ(g_seen_name, "Foo_VR_API") << "the wrapped Init gets the whole node attribute";
  EXPECT_EQ(custom_->GetType(), "FooType");
  std::vector<NDArray*> inputs, outputs;
  // Any non-null address works here: it is only compared as a pointer and never dereferenced.
  const auto* ctrl = reinterpret_cast<const qxDNNInferCtrlParam*>(&inputs);
  EXPECT_EQ(custom_->Forward(inputs, outputs, ctrl), 7);
  EXPECT_EQ(g_seen_ctrl, ctrl);
}

TEST_F(CustomTest, ApiSuffixRemovalResumesWhereItCut) {
  // Worked trace of the first case: in "A_VR_VR_API_API" the first "_VR_API" starts at index 4.
  // Cutting it leaves "A_VR_API", and the scan resumes at index 4, where only "_API" remains. So
  // the "_VR_API" now starting at index 1 survives.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"A_VR_VR_API_API", "A_VR_API"},
               {"Foo_VR_API_VR_API", "Foo"},
               {"_VR_APIFoo", "Foo"},
               {"Foo", "Foo"},
               {"_VR_AP", "_VR_AP"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(Custom::StripApiSuffix(c.in), c.out) << c.in;

  // Through Init: the looked-up name is "A_VR_API".
  ScopedRegistration a("A_VR_API", FooCreator);
  // Init strips the name to "A_VR_API", and the registry holds exactly that name, so the lookup
  // succeeds.
  EXPECT_EQ(custom_->Init(Named("A_VR_VR_API_API")), 0);
  EXPECT_EQ(custom_->GetType(), "FooType");
}

TEST_F(CustomTest, NameFoundNowhereIsLoggedUntagged) {
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(custom_->Init(Named("Bar_VR_API")), -1);
  // The missing-creator record uses the stripped name "Bar" and, unlike the reader records, is
  // matched without the op_name tag.
  EXPECT_EQ(log.Count("Bar_layer_creator not found"), 1) << log.All();
  EXPECT_EQ(custom_->GetType(), "Custom");
}

TEST_F(CustomTest, MissingOrNonStringNameFailsThroughTheReader) {
  ScopedLogSink log(rtc::LS_ERROR);
  // An empty attribute has no "custom_op_name" key. An int value at 173 fails the type check
  // instead.
  EXPECT_EQ(custom_->Init(NodeAttribute()), -1);
  EXPECT_EQ(log.Count(Tagged("op_name:Custom invalid attr key custom_op_name")), 1) << log.All();
  NodeAttribute wrong;
  wrong.Set("custom_op_name", 5);
  EXPECT_EQ(custom_->Init(wrong), -1);
  EXPECT_EQ(log.Count(Tagged("op_name:Custom invalid attr DType")), 1) << log.All();
}

TEST_F(CustomTest, WrappedInitFailureIsReturned) {
  ScopedRegistration foo("Foo", FooCreator);
  g_init_result = 17;
  // The wrapped Init's non-zero result passes through unchanged, and Custom stays unbound
  // afterwards.
  EXPECT_EQ(custom_->Init(Named("Foo")), 17);
  std::vector<NDArray*> inputs, outputs;
  EXPECT_EQ(custom_->Forward(inputs, outputs, nullptr), -1) << "not bound after a failed Init";
  EXPECT_EQ(custom_->GetType(), "Custom");
}

TEST_F(CustomTest, WrappedOperatorMustTakeOneInput) {
  ScopedRegistration foo("Foo", FooCreator);
  g_input_count = 2;
  ScopedLogSink log(rtc::LS_ERROR);
  // The record names the wrapped type FooType, so the operator was created and initialised before
  // its input count was checked.
  EXPECT_EQ(custom_->Init(Named("Foo")), -1);
  EXPECT_EQ(log.Count(Tagged("Custom operator wrapped op[FooType] must have 1 input and 1 output")),
            1)
      << log.All();
}

TEST_F(CustomTest, NullCreatorFailsAndLeavesTheOperatorUnbound) {
  ScopedRegistration null("Null", NullCreator);
  ScopedLogSink log(rtc::LS_ERROR);
  // A null creator fails the same way as a missing name and leaves Forward refusing.
  EXPECT_EQ(custom_->Init(Named("Null")), -1);
  EXPECT_EQ(custom_->GetType(), "Custom");
  std::vector<NDArray*> inputs, outputs;
  EXPECT_EQ(custom_->Forward(inputs, outputs, nullptr), -1);
}

TEST_F(CustomTest, AttributeThatIsNotANodeAttributeFailsWithoutThrowing) {
  int result = 0;
  // An attribute of another kind must make Init return -1, not throw out of it.
  EXPECT_NO_THROW(result = custom_->Init(ForeignAttribute()));
  EXPECT_EQ(result, -1);
  EXPECT_EQ(custom_->GetType(), "Custom");
}

// Plug-in creators: the process-wide plug-in manager, so in a child.
TEST(CustomPluginTest, PluginCreatorsWrapFailOrAreMissing) {
  // Each early return code, 1 to 5, names the step that failed, and 0 means every step passed. The
  // parent only sees the exit code and stderr.
  vrt_testing::ChildResult r = vrt_testing::RunInChild([] {
    PlugInMgr::GetInstance()->LoadAllPlugins(QX_DNN_ECHO_PLUGIN);
    ScopedLogSink log(rtc::LS_ERROR);
    std::unique_ptr<Layer> echo(LayerFactory::GetInstance().CreateLayer("Custom"));
    if (echo->Init(Named("Echo_VR_API")) != 0 || echo->GetType() != "Echo") return 1;
    NDArray in(TShape{3}, kFloat32), out(TShape{3}, kFloat32);
    for (int i = 0; i < 3; ++i) in.Dptr<float>()[i] = static_cast<float>(i);
    std::vector<NDArray*> inputs = {&in}, outputs = {&out};
    // in[2] is 2.0 and Named sets "scale" to 3.0. The check expects 6.0 in out[2].
    if (echo->Forward(inputs, outputs, nullptr) != 0 || out.Dptr<float>()[2] != 6.0f) return 2;

    std::unique_ptr<Layer> null(LayerFactory::GetInstance().CreateLayer("Custom"));
    if (null->Init(Named("Null")) != -1 || null->GetType() != "Custom") return 3;
    // A symbol whose value is null is not a creator.
    std::unique_ptr<Layer> zero(LayerFactory::GetInstance().CreateLayer("Custom"));
    if (zero->Init(Named("Zero")) != -1) return 4;
    if (log.Count("Zero_layer_creator not found") != 1) return 5;
    return 0;
  });
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
