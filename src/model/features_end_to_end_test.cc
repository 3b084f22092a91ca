// End to end: a generated compiled file and a generated hybrid IR file are
// loaded into packed models, and every model's input and output features are
// printed the way a caller reads them.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "model/model.h"
#include "model/model_fixtures_test_util.h"
#include "model/packed_model.h"

namespace vanto {
namespace dnn {
namespace {

using namespace fixtures;  // NOLINT

std::string ShapeText(const qxDNNTensorShape& s) {
  std::ostringstream out;
  out << "(";
  for (int32_t k = 0; k < s.numDimensions && k < QX_DNN_MAX_DIMENSIONS; ++k)
    out << (k ? "," : "") << s.dimensions[k];
  out << ")";
  return out.str();
}

std::string FeatureText(const char* kind, size_t index, const Feature& f) {
  const qxDNNTensorProperties& p = f.properties;
  std::ostringstream out;
  out << kind << "[" << index << "] " << f.name << ": valid " << ShapeText(p.validShape)
      << " aligned " << ShapeText(p.alignedShape) << " layout " << p.tensorLayout << " type "
      << p.tensorType << " quanti " << p.quantiType << " bytes " << p.alignedByteSize
      << (f.from_opu ? " accelerator" : " cpu");
  return out.str();
}

// Loads one image and prints every model's features; returns the text.
std::string LoadAndPrint(const std::string& image) {
  auto pm = std::make_unique<PackedModel>();
  const void* images[] = {image.data()};
  int sizes[] = {static_cast<int>(image.size())};
  EXPECT_EQ(pm->Load(images, sizes, 1), 0);
  const char** names = nullptr;
  int count = 0;
  EXPECT_EQ(pm->GetModelNames(&names, &count), 0);
  std::ostringstream out;
  for (int m = 0; m < count; ++m) {
    Model* model = nullptr;
    EXPECT_EQ(pm->GetModel(&model, names[m]), 0);
    if (model == nullptr) continue;
    out << "model " << names[m] << "\n";
    for (size_t k = 0; k < model->input_features().size(); ++k)
      out << "  " << FeatureText("input", k, *model->input_features()[k]) << "\n";
    for (size_t k = 0; k < model->output_features().size(); ++k)
      out << "  " << FeatureText("output", k, *model->output_features()[k]) << "\n";
  }
  pm->Release();
  return out.str();
}

TEST(ModelFeaturesEndToEnd, CompiledAndHybridFilesPrintEveryFeature) {
  const qb::Bytes qxm = QxmFile(
      {OpuModel("classifier", {Feat("data", {1, 16, 16, 3}, {1, 16, 16, 4})},
                {Feat("logits", {1, 1, 1, 10}, {1, 1, 1, 16})})});
  const std::string compiled = LoadAndPrint(AsString(qxm));
  std::cout << compiled;
  EXPECT_NE(compiled.find("model classifier\n"), std::string::npos);
  EXPECT_NE(compiled.find("input[0] data: valid (1,16,16,3) aligned (1,16,16,4)"),
            std::string::npos);
  EXPECT_NE(compiled.find("output[0] logits: valid (1,1,1,10) aligned (1,1,1,16)"),
            std::string::npos);

  const std::string hybrid = LoadAndPrint(SingleIr(HybridGraph("hybrid", QxmFile({Simple("model0")}))));
  std::cout << hybrid;
  EXPECT_NE(hybrid.find("model hybrid\n"), std::string::npos);
  EXPECT_NE(hybrid.find("input[0] input0:"), std::string::npos);
  // The Dequantize output is computed on the CPU.
  EXPECT_NE(hybrid.find("output[0] y:"), std::string::npos);
  EXPECT_NE(hybrid.find(" cpu\n"), std::string::npos);
}

}  // namespace
}  // namespace dnn
}  // namespace vanto
