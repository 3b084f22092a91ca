/*
 * Checks the two run-time registration calls through the operator factory singleton. Registering a
 * type twice keeps the later creator and warns, unregistering twice fails the second time, and
 * null arguments are refused with the type checked before the creator. The test also checks that
 * the library exports every other call under its plain name and these two only under C++ names.
 * Marked lets a test tell which creator built an operator by the type that operator reports.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "layer/layer_registry.h"
#include "qx_dnn.h"
#include "qx_dnn_test_util.h"

namespace {

using vanto::dnn::api_test::Errors;

// An operator that reports which creator made it.
class Marked : public vanto::dnn::Layer {
 public:
  explicit Marked(std::string mark) : mark_(std::move(mark)) {}
  int Forward(const std::vector<vanto::dnn::NDArray*>&, std::vector<vanto::dnn::NDArray*>&,
              const vanto::dnn::qxDNNInferCtrlParam*) override {
    return 0;
  }
  // Returns the mark rather than a fixed operator type, so CreatedBy can show which creator the
  // factory called.
  std::string GetType() const override { return mark_; }

 private:
  std::string mark_;
};

vanto::dnn::Layer* FirstCreator() { return new Marked("first"); }
vanto::dnn::Layer* SecondCreator() { return new Marked("second"); }

// Owns the created operator only long enough to read its type; a null result from the factory
// gives an empty string.
std::string CreatedBy(const char* type) {
  std::unique_ptr<vanto::dnn::Layer> layer(
      vanto::dnn::LayerFactory::GetInstance().CreateLayer(type));
  return layer == nullptr ? "" : layer->GetType();
}

TEST(LayerCreatorRegistration, RegisterTwiceKeepsTheSecondCreator) {
  // Only the second registration of ApiTestOp is expected to warn, since the first finds no
  // earlier creator.
  Errors warnings(rtc::LS_WARNING);
  EXPECT_EQ(qxDNNRegisterLayerCreator("ApiTestOp", FirstCreator), QX_DNN_STATUS_OK);
  EXPECT_EQ(CreatedBy("ApiTestOp"), "first");
  EXPECT_EQ(qxDNNRegisterLayerCreator("ApiTestOp", SecondCreator), QX_DNN_STATUS_OK);
  EXPECT_EQ(CreatedBy("ApiTestOp"), "second");
  EXPECT_EQ(warnings.single(), "layer ApiTestOp has been registered.");

  // Cleared so the next check sees only what the first unregister logged, which should be nothing.
  warnings.clear();
  EXPECT_EQ(qxDNNUnregisterLayerCreator("ApiTestOp"), QX_DNN_STATUS_OK);
  EXPECT_EQ(warnings.single(), "");
  // Once the type is gone, a repeat unregister is refused with BAD_ARGUMENT rather than treated as
  // a no-op.
  EXPECT_EQ(qxDNNUnregisterLayerCreator("ApiTestOp"), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(warnings.single(), "layer ApiTestOp has not been registered.");
  // The type must be gone so later tests in the same process start without it.
  EXPECT_FALSE(vanto::dnn::LayerFactory::GetInstance().IsRegistered("ApiTestOp"));
}

TEST(LayerCreatorRegistration, NullArgumentsTypeFirst) {
  struct Case {
    const char* type;
    vanto::dnn::Layer* (*creator)();
    const char* message;
  } cases[] = {
      {nullptr, nullptr, "layerType is null pointer"},
      {nullptr, FirstCreator, "layerType is null pointer"},
      {"ApiTestNull", nullptr, "layerCreator is null pointer"},
  };
  // A fresh Errors per case keeps each case's message apart from the others.
  for (const Case& c : cases) {
    Errors errors;
    EXPECT_EQ(qxDNNRegisterLayerCreator(c.type, c.creator), QX_DNN_STATUS_BAD_ARGUMENT);
    EXPECT_EQ(errors.single(), c.message);
  }
  Errors errors;
  EXPECT_EQ(qxDNNUnregisterLayerCreator(nullptr), QX_DNN_STATUS_BAD_ARGUMENT);
  EXPECT_EQ(errors.single(), "layerType is null pointer");
  // The refused null-creator case must not have left ApiTestNull registered.
  EXPECT_FALSE(vanto::dnn::LayerFactory::GetInstance().IsRegistered("ApiTestNull"));
}

// Outside programs bind by name: every call is exported under its plain name,
// the two registration calls under C++ names encoding their argument types.
TEST(ExportedNames, PlainExceptForTheRegistrationCalls) {
  const char* plain[] = {"qxDNNGetVersion",
                         "qxDNNInitializeFromFiles",
                         "qxDNNInitializeFromDDR",
                         "qxDNNRelease",
                         "qxDNNGetModelNameList",
                         "qxDNNGetModelHandle",
                         "qxDNNGetInputCount",
                         "qxDNNGetOutputCount",
                         "qxDNNGetInputTensorProperties",
                         "qxDNNGetOutputTensorProperties",
                         "qxDNNGetInputName",
                         "qxDNNGetOutputName",
                         "qxDNNGetInputStageCount",
                         "qxDNNGetInputStageRequiredRoi",
                         "qxDNNGetEstimateLatency",
                         "qxDNNGetTaskEstimateTime",
                         "qxDNNGetModelTag",
                         "qxDNNGetInputDesc",
                         "qxDNNGetInputSource",
                         "qxDNNGetOutputDesc",
                         "qxDNNGetOutputOperatorType",
                         "qxDNNGetLayoutName",
                         "qxDNNConvertEndianness",
                         "qxDNNUnquantizeByScale",
                         "qxDNNConvertLayout",
                         "qxDNNConvertLayoutRoi",
                         "qxDNNConvertLayoutToNative1HW1",
                         "qxDNNConvertLayoutToNative111C",
                         "qxDNNConvertLayoutToNative1111",
                         "qxDNNAddPadding",
                         "qxDNNRemovePadding",
                         "qxSysAllocMem",
                         "qxSysFreeMem"};
  // With RTLD_DEFAULT, dlsym searches the symbols already loaded into this process, so each plain
  // name must be exported by the linked library.
  for (const char* name : plain) EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
  // No unmangled registration symbol may exist, because both functions keep C++ linkage.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "qxDNNRegisterLayerCreator"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "qxDNNUnregisterLayerCreator"), nullptr);
  // The name follows the Itanium C++ ABI, where 25 is the length of qxDNNRegisterLayerCreator;
  // changing either parameter type changes this symbol and breaks callers that bind by name.
  EXPECT_NE(dlsym(RTLD_DEFAULT, "_Z25qxDNNRegisterLayerCreatorPKcPFPN5vanto3dnn5LayerEvE"),
            nullptr);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "_Z27qxDNNUnregisterLayerCreatorPKc"), nullptr);
}

}  // namespace
