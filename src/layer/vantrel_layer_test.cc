/*
 * Tests VantrelLayer's defaults and its forwarding when called through Layer references, using two
 * small operators defined here. It then loads a plug-in built against the interface and checks its
 * creator, type, Init and Forward across the library boundary.
 */
#include "layer/vantrel_layer.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "layer/layer_test_util.h"

namespace vanto {
namespace dnn {
namespace {

// Overrides only what every operator must.
class Minimal : public VantrelLayer {
 public:
  ~Minimal() override = default;
  int Forward(const std::vector<NDArray*>& inputs, std::vector<NDArray*>& outputs) override {
    ++calls;
    // The result encodes both vector sizes, so a test can tell the call arrived with the right
    // vectors: two inputs and one output give 2 * 10 + 1 = 21.
    return static_cast<int>(inputs.size() * 10 + outputs.size());
  }
  std::string GetType() const override { return "Minimal"; }
  int calls = 0;
};

// Records the map it was given; fails on request.
class MapTaking : public VantrelLayer {
 public:
  explicit MapTaking(int result) : result_(result) {}
  int Init(const AttributeMap& attributes) override {
    // The map is kept so tests can check what reached this overload, and that nothing did when the
    // cast fails.
    seen = attributes;
    return result_;
  }
  int Forward(const std::vector<NDArray*>&, std::vector<NDArray*>&) override { return 0; }
  std::string GetType() const override { return "MapTaking"; }
  AttributeMap seen;

 private:
  int result_;
};

// Three entries of different types: the map test expects size 3 and axis 3. The plug-in test
// expects Echo's output to be its input times this scale of 2.5.
NodeAttribute Attributes() {
  NodeAttribute attribute;
  attribute.Set("axis", 3);
  attribute.Set("name", std::string("n"));
  attribute.Set("scale", 2.5f);
  return attribute;
}

TEST(VantrelLayerTest, DefaultsInitFromAnyNodeAttributeWithOneInputAndOneOutput) {
  Minimal layer;
  EXPECT_EQ(layer.Init(NodeAttribute()), 0);
  EXPECT_EQ(layer.Init(Attributes()), 0);
  EXPECT_EQ(layer.GetInputCount(), 1);
  EXPECT_EQ(layer.GetOutputCount(), 1);
}

TEST(VantrelLayerTest, ThreeArgumentForwardWithNullControlIsTheTwoArgumentOne) {
  Minimal layer;
  NDArray a, b, c;
  std::vector<NDArray*> inputs = {&a, &b};
  std::vector<NDArray*> outputs = {&c};
  // Calling through a Layer reference reaches VantrelLayer's three-argument override, which must
  // end in Minimal's two-argument Forward.
  Layer& base = layer;
  EXPECT_EQ(base.Forward(inputs, outputs, nullptr), 21);
  EXPECT_EQ(layer.Forward(inputs, outputs), 21);
  // One call through the base and one direct make two, so the forwarding neither skipped nor
  // repeated the call.
  EXPECT_EQ(layer.calls, 2);
}

TEST(VantrelLayerTest, MapTakingInitGetsTheNodeMapAndItsResult) {
  const NodeAttribute attribute = Attributes();
  MapTaking ok(0);
  EXPECT_EQ(static_cast<Layer&>(ok).Init(attribute), 0);
  EXPECT_EQ(ok.seen.size(), 3u);
  EXPECT_EQ(std::get<int>(ok.seen.at("axis")), 3);
  MapTaking failing(-1);
  EXPECT_EQ(static_cast<Layer&>(failing).Init(attribute), -1);
}

TEST(VantrelLayerTest, AnAttributeThatIsNotANodeAttributeFailsWithoutThrowing) {
  MapTaking layer(0);
  ForeignAttribute other;
  int result = 0;
  EXPECT_NO_THROW(result = static_cast<Layer&>(layer).Init(other));
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(layer.seen.empty()) << "the map-taking Init is not reached";
}

// The interface's compiled form: a plug-in built without the runtime binds to
// VantrelLayer when loaded and its objects are runtime VantrelLayers.
TEST(VantrelLayerTest, PluginDerivedFromVantrelLayerLoadsInitsAndRuns) {
  void* handle = dlopen(QX_DNN_ECHO_PLUGIN, RTLD_LAZY);
  ASSERT_NE(handle, nullptr) << dlerror();
  auto creator = reinterpret_cast<LayerCreator>(dlsym(handle, "Echo_layer_creator"));
  ASSERT_NE(creator, nullptr);
  {
    // The inner scope destroys the layer before dlclose, because its destructor's code lives in
    // the library that dlclose may unload.
    std::unique_ptr<Layer> layer(creator());
    ASSERT_NE(layer, nullptr);
    EXPECT_NE(dynamic_cast<VantrelLayer*>(layer.get()), nullptr);
    EXPECT_EQ(layer->GetType(), "Echo");
    EXPECT_EQ(layer->Init(NodeAttribute()), -1) << "Echo requires its scale";
    ASSERT_EQ(layer->Init(Attributes()), 0);

    NDArray in(TShape{2, 2}, kFloat32);
    NDArray out(TShape{4}, kFloat32);
    float* src = in.Dptr<float>();
    // The input is 1, 2, 3, 4, so the expected output is 2.5, 5, 7.5, 10. The output is shaped
    // [4], but it holds the same four elements.
    for (int i = 0; i < 4; ++i) src[i] = static_cast<float>(i + 1);
    std::vector<NDArray*> inputs = {&in};
    std::vector<NDArray*> outputs = {&out};
    ASSERT_EQ(layer->Forward(inputs, outputs, nullptr), 0);
    const float* dst = out.Dptr<float>();
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(dst[i], 2.5f * static_cast<float>(i + 1));
  }
  dlclose(handle);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
