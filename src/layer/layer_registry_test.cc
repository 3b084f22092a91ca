/*
 * Checks LayerFactory's register, replace, unregister and create behaviour on a private factory
 * per test. It checks registration objects and the macro against the process-wide registry. A
 * census confirms that every name registered before main is a known built-in or this binary's own.
 * Counters record which creator ran, and log sinks capture warnings and errors.
 */
#include "layer/layer_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "layer/layer_test_util.h"
#include "layer/vantrel_layer.h"
#include "qx_dnn.h"

namespace vanto {
namespace dnn {

// An operator registered through the one-line macro, as operator sources do.
class MacroMock : public VantrelLayer {
 public:
  int Forward(const std::vector<NDArray*>&, std::vector<NDArray*>&) override { return 0; }
  std::string GetType() const override { return "MacroMock"; }
};
// Placed at namespace scope, outside the anonymous namespace. It defines MacroMock_layer_creator
// and registers "MacroMock" globally before main.
VANTO_REGISTER_LAYER(MacroMock);

namespace {

// The built-in operator types.
const std::set<std::string> kBuiltins = {
    "ElementWiseBinaryBroadcast",
    // neural-network operators
    "BatchNormalization", "Conv", "Gemm", "MaxPool", "AveragePool", "Relu", "Clip", "Dropout",
    "LeakyRelu", "Sigmoid", "Tanh", "Exp", "Power", "Eltwise", "LRN", "Log", "PRelu",
    "Deconvolution", "Abs", "Elu", "CRelu", "MVN", "Softmax", "GlobalAveragePool", "Normalize",
    "GlobalMaxPool", "Sign", "Axpy", "MaxUnpool", "ReluX", "Identity", "LogSoftmax", "VzSoftmax",
    "Ceil", "Floor", "MatMul", "Softplus", "InstanceNormalization", "HardSigmoid", "HardSwish",
    "Selu", "ThresholdedRelu", "Softsign", "RNN", "Lstm", "Gru", "Neg", "Erf", "ScaledTanh",
    "GlobalLpPool", "LpPool", "LpNormalization", "LayerNormalization",
    // tensor manipulation
    "Concat", "Flatten", "Reshape", "Split", "SpaceToDepth", "DepthToSpace", "Transpose", "Crop",
    "Squeeze", "Pad", "Slice", "Unsqueeze", "Shape", "Constant", "Range", "Tile", "NonZero",
    "ConstantOfShape", "Gather", "GatherND", "ScatterND", "VzChannelShuffle", "Expand",
    "ScatterElements", "EyeLike", "ReverseSequence", "RandomUniform", "RandomUniformLike",
    "GatherElements", "OneHot",
    // reduction, quantisation, detection, resize
    "Reduction", "Upsample", "Quantize", "Dequantize", "RoiPooling", "PsroiPooling", "BboxDecode",
    "BBoxtoRoi", "NMS", "Cast", "ArgMax", "RoiDecode", "VzResize", "GridSample", "ArgMin", "TopK",
    "CumSum", "ReduceLogSumExp", "ReduceL1", "ReduceL2", "RoiAlign", "QuantizeLinear",
    "DequantizeLinear",
    // comparison and logical
    "Equal", "Where", "And", "Or", "Greater", "LessOrEqual", "Less",
    // this subsystem
    "Custom"};

// Registered by this test binary itself.
const std::set<std::string> kTestRegistrations = {"MacroMock"};

// These count calls to each creator. SetUp resets them so that each test sees only its own
// creations.
int g_created_a = 0;
int g_created_b = 0;

class Mock : public VantrelLayer {
 public:
  int Forward(const std::vector<NDArray*>&, std::vector<NDArray*>&) override { return 0; }
  std::string GetType() const override { return "Mock"; }
};
Layer* CreatorA() {
  ++g_created_a;
  return new Mock();
}
Layer* CreatorB() {
  ++g_created_b;
  return new Mock();
}
Layer* NullCreator() { return nullptr; }

class LayerFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { g_created_a = g_created_b = 0; }
  // Each test gets a fresh factory, so these tests never touch the process-wide registry.
  LayerFactory factory_;
};

TEST_F(LayerFactoryTest, RegisteringTwiceWarnsAndTheLaterCreatorWins) {
  ScopedLogSink log(rtc::LS_WARNING);
  EXPECT_EQ(factory_.RegisterLayer("Conv", CreatorA), 0);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(factory_.RegisterLayer("Conv", CreatorB), 0);
  EXPECT_EQ(log.Count("layer Conv has been registered."), 1) << log.All();
  EXPECT_EQ(log.size(), 1u);
  std::unique_ptr<Layer> layer(factory_.CreateLayer("Conv"));
  EXPECT_NE(layer, nullptr);
  // Creator A never ran, because the replacement happened before the first creation.
  EXPECT_EQ(g_created_a, 0);
  EXPECT_EQ(g_created_b, 1);
}

TEST_F(LayerFactoryTest, UnregisteringTwice) {
  factory_.RegisterLayer("X", CreatorA);
  ScopedLogSink log(rtc::LS_WARNING);
  EXPECT_EQ(factory_.UnregisterLayer("X"), 0);
  EXPECT_EQ(log.size(), 0u);
  // Once the name has been removed, a second removal fails and warns exactly once.
  EXPECT_EQ(factory_.UnregisterLayer("X"), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(log.Count("layer X has not been registered."), 1) << log.All();
  EXPECT_FALSE(factory_.IsRegistered("X"));
}

TEST_F(LayerFactoryTest, CreatingAnAbsentNameIsAnUntaggedError) {
  ScopedLogSink log(rtc::LS_ERROR);
  EXPECT_EQ(factory_.CreateLayer("Nope"), nullptr);
  EXPECT_EQ(log.Count("layer Nope has not been registered."), 1) << log.All();
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(LayerFactoryTest, NamesAreExactAndEachCreationIsANewObject) {
  factory_.RegisterLayer("Custom", CreatorA);
  EXPECT_TRUE(factory_.IsRegistered("Custom"));
  // Lookup is exact and case-sensitive, and the empty name is never registered.
  EXPECT_FALSE(factory_.IsRegistered("custom"));
  EXPECT_FALSE(factory_.IsRegistered(""));
  std::unique_ptr<Layer> a(factory_.CreateLayer("Custom"));
  std::unique_ptr<Layer> b(factory_.CreateLayer("Custom"));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Two creations from one creator yield two distinct objects, and the counter shows that the
  // creator ran twice.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(g_created_a, 2);
}

TEST_F(LayerFactoryTest, ACreatorReturningNullGivesNullSilently) {
  factory_.RegisterLayer("Null", NullCreator);
  // The default minimum severity is verbose, so zero records means nothing at all was logged.
  ScopedLogSink log;
  EXPECT_EQ(factory_.CreateLayer("Null"), nullptr);
  EXPECT_EQ(log.size(), 0u) << log.All();
}

TEST(LayerRegistryTest, RegistersForItsLifeAndWarnsWhenTheNameWasRemoved) {
  LayerFactory& factory = LayerFactory::GetInstance();
  {
    LayerRegistry registry("RegistryMock", CreatorA);
    EXPECT_TRUE(factory.IsRegistered("RegistryMock"));
  }
  EXPECT_FALSE(factory.IsRegistered("RegistryMock"));

  ScopedLogSink log(rtc::LS_WARNING);
  {
    LayerRegistry registry("RegistryMock", CreatorA);
    // The name is removed while the registration object still lives. Its destructor then finds
    // nothing and warns once.
    EXPECT_EQ(factory.UnregisterLayer("RegistryMock"), 0);
  }
  EXPECT_EQ(log.Count("layer RegistryMock has not been registered."), 1) << log.All();
}

TEST(LayerRegistryTest, MacroDefinesTheCreatorAndRegistersTheClassName) {
  std::unique_ptr<Layer> direct(MacroMock_layer_creator());
  EXPECT_EQ(direct->GetType(), "MacroMock");
  std::unique_ptr<Layer> made(LayerFactory::GetInstance().CreateLayer("MacroMock"));
  ASSERT_NE(made, nullptr);
  // The dynamic_cast proves that the globally registered creator builds the macro's class.
  EXPECT_NE(dynamic_cast<MacroMock*>(made.get()), nullptr);
}

// Every name registered before main is a built-in type (or this binary's
// own), and Custom is there. The last operator issue tightens this to all
// 115 built-in types.
TEST(LayerRegistryCensusTest, BuiltinNames) {
  // Pins the size of the list, so that an accidental edit to it fails here.
  ASSERT_EQ(kBuiltins.size(), 115u);
  std::vector<std::string> names = LayerFactory::GetInstance().RegisteredNames();
  for (const std::string& name : names) {
    // Only membership is required. Built-ins that are not yet registered do not fail this test.
    EXPECT_TRUE(kBuiltins.count(name) != 0 || kTestRegistrations.count(name) != 0) << name;
  }
  EXPECT_TRUE(LayerFactory::GetInstance().IsRegistered("Custom"));
  // Names are map keys and cannot repeat, so Custom appears exactly once.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Custom"), 1);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
