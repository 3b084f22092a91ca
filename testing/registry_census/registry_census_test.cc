// The registry of a fresh process holds exactly the built-in operator names.
// This binary registers nothing of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "layer/layer_registry.h"

namespace vanto {
namespace dnn {
namespace {

const std::set<std::string>& Builtins() {
  static const std::set<std::string> names = {
      "ElementWiseBinaryBroadcast",
      // neural-network operators
      "BatchNormalization", "Conv", "Gemm", "MaxPool", "AveragePool", "Relu", "Clip", "Dropout",
      "LeakyRelu", "Sigmoid", "Tanh", "Exp", "Power", "Eltwise", "LRN", "Log", "PRelu",
      "Deconvolution", "Abs", "Elu", "CRelu", "MVN", "Softmax", "GlobalAveragePool", "Normalize",
      "GlobalMaxPool", "Sign", "Axpy", "MaxUnpool", "ReluX", "Identity", "LogSoftmax",
      "VzSoftmax", "Ceil", "Floor", "MatMul", "Softplus", "InstanceNormalization", "HardSigmoid",
      "HardSwish", "Selu", "ThresholdedRelu", "Softsign", "RNN", "Lstm", "Gru", "Neg", "Erf",
      "ScaledTanh", "GlobalLpPool", "LpPool", "LpNormalization", "LayerNormalization",
      // tensor manipulation
      "Concat", "Flatten", "Reshape", "Split", "SpaceToDepth", "DepthToSpace", "Transpose",
      "Crop", "Squeeze", "Pad", "Slice", "Unsqueeze", "Shape", "Constant", "Range", "Tile",
      "NonZero", "ConstantOfShape", "Gather", "GatherND", "ScatterND", "VzChannelShuffle",
      "Expand", "ScatterElements", "EyeLike", "ReverseSequence", "RandomUniform",
      "RandomUniformLike", "GatherElements", "OneHot",
      // reduction, quantisation, detection, resize
      "Reduction", "Upsample", "Quantize", "Dequantize", "RoiPooling", "PsroiPooling",
      "BboxDecode", "BBoxtoRoi", "NMS", "Cast", "ArgMax", "RoiDecode", "VzResize", "GridSample",
      "ArgMin", "TopK", "CumSum", "ReduceLogSumExp", "ReduceL1", "ReduceL2", "RoiAlign",
      "QuantizeLinear", "DequantizeLinear",
      // comparison and logical
      "Equal", "Where", "And", "Or", "Greater", "LessOrEqual", "Less",
      // plug-in operators
      "Custom"};
  return names;
}

// A fresh process knows exactly the built-in operators.
TEST(RegistryCensusTest, ExactlyTheBuiltinNames) {
  ASSERT_EQ(Builtins().size(), 115u);
  LayerFactory& registry = LayerFactory::GetInstance();
  const std::vector<std::string> names = registry.RegisteredNames();
  const std::set<std::string> registered(names.begin(), names.end());
  EXPECT_EQ(registered.size(), names.size()) << "a name is listed twice";
  std::string missing, unexpected;
  for (const std::string& name : Builtins()) {
    if (registered.count(name) == 0) missing += " " + name;
    EXPECT_TRUE(registry.IsRegistered(name)) << name;
  }
  for (const std::string& name : registered) {
    if (Builtins().count(name) == 0) unexpected += " " + name;
  }
  EXPECT_EQ(missing, "") << "built-in names not registered";
  EXPECT_EQ(unexpected, "") << "names that are not built-in";
  EXPECT_FALSE(registry.IsRegistered("custom"));
  EXPECT_FALSE(registry.IsRegistered(""));
}

// What already holds while operator families are still landing: every
// registered name is a built-in one, and the names are case-sensitive.
TEST(RegistryCensusTest, NoUnexpectedNames) {
  for (const std::string& name : LayerFactory::GetInstance().RegisteredNames()) {
    EXPECT_EQ(Builtins().count(name), 1u) << name;
  }
  EXPECT_FALSE(LayerFactory::GetInstance().IsRegistered("custom"));
  EXPECT_FALSE(LayerFactory::GetInstance().IsRegistered(""));
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
