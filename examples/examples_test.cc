// The generated example models run through the public interface with the
// inputs the tool would read, and the hybrid model's CPU branch classifies the
// flat colour images as an independent computation of its weights predicts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "examples_test_util.h"
#include "infer.h"
#include "qx_dnn.h"

namespace {

using examples_test::Finish;
using examples_test::Infer;
using examples_test::kDir;
using examples_test::Loaded;
using examples_test::Submit;
using examples_test::Tensors;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<int32_t> Dims(const qxDNNTensorShape& s) {
  return std::vector<int32_t>(s.dimensions, s.dimensions + s.numDimensions);
}

TEST(ExampleFiles, HybridModelPresentsItsInputsAndOutputsAsDescribed) {
  Loaded hybrid({kDir + "hybrid_colour.ir"});
  ASSERT_EQ(hybrid.status(), 0);
  EXPECT_EQ(hybrid.names(), std::vector<std::string>{"hybrid_colour"});

  struct Expected {
    bool input;
    int32_t index;
    const char* name;
    int32_t type, layout;
    std::vector<int32_t> valid, aligned;
    int32_t bytes, quanti, shifts;
  };
  // clang-format off
  const Expected table[] = {
      {true, 0, "image", QX_DNN_IMG_TYPE_RGB, QX_DNN_LAYOUT_NCHW, {1, 3, 32, 32}, {1, 3, 32, 32},
       3072, QX_DNN_QUANTI_TYPE_NONE, 0},
      {true, 1, "data", QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NHWC, {1, 16, 16, 3}, {1, 16, 16, 4},
       1024, QX_DNN_QUANTI_TYPE_SHIFT, 3},
      {false, 0, "probs", QX_DNN_TENSOR_TYPE_F32, QX_DNN_LAYOUT_NCHW, {1, 3, 1, 1}, {1, 3, 1, 1},
       12, QX_DNN_QUANTI_TYPE_NONE, 0},
      {false, 1, "logits", QX_DNN_TENSOR_TYPE_S8, QX_DNN_LAYOUT_NHWC, {1, 1, 1, 10}, {1, 1, 1, 16},
       16, QX_DNN_QUANTI_TYPE_SHIFT, 10},
  };
  // clang-format on
  for (const Expected& e : table) {
    SCOPED_TRACE(e.name);
    qxDNNTensorProperties p{};
    const char* name = nullptr;
    if (e.input) {
      ASSERT_EQ(qxDNNGetInputTensorProperties(&p, hybrid.model(), e.index), 0);
      ASSERT_EQ(qxDNNGetInputName(&name, hybrid.model(), e.index), 0);
    } else {
      ASSERT_EQ(qxDNNGetOutputTensorProperties(&p, hybrid.model(), e.index), 0);
      ASSERT_EQ(qxDNNGetOutputName(&name, hybrid.model(), e.index), 0);
    }
    EXPECT_STREQ(name, e.name);
    EXPECT_EQ(p.tensorType, e.type);
    EXPECT_EQ(p.tensorLayout, e.layout);
    EXPECT_EQ(Dims(p.validShape), e.valid);
    EXPECT_EQ(Dims(p.alignedShape), e.aligned);
    EXPECT_EQ(p.alignedByteSize, e.bytes);
    EXPECT_EQ(p.quantiType, e.quanti);
    EXPECT_EQ(p.shift.shiftNumber, e.shifts);
  }
}

TEST(ExampleFiles, CompiledModelRunsOnItsPaddedInputFile) {
  Loaded accel({kDir + "accel_only.qxm"});
  ASSERT_EQ(accel.status(), 0);
  EXPECT_EQ(accel.names(), std::vector<std::string>{"accel_only"});
  Tensors t;
  ASSERT_NO_FATAL_FAILURE(Infer(accel.model(), {kDir + "data.bin"}, &t));
  // The file holds the padded data: the reader keeps the padded shape.
  EXPECT_EQ(Dims(t.inputs[0].properties.alignedShape), (std::vector<int32_t>{1, 16, 16, 4}));
  EXPECT_EQ(t.inputs[0].sysMem[0].memSize, 1024u);
}

// The hybrid model embeds its own copy of the compiled model: both files load
// side by side.
TEST(ExampleFiles, BothModelFilesLoadIntoOnePackedModel) {
  Loaded both({kDir + "accel_only.qxm", kDir + "hybrid_colour.ir"});
  ASSERT_EQ(both.status(), 0);
  EXPECT_EQ(both.names(), (std::vector<std::string>{"accel_only", "hybrid_colour"}));
}

TEST(ExampleFiles, LabelsNameTheClassesInOrder) {
  EXPECT_EQ(ReadText(kDir + "labels.txt"), "red\ngreen\nblue\n");
}

// softmax(W m) for the mean colour m with W = (10/255)(3I - J), in double.
std::vector<double> ExpectedProbs(const std::array<double, 3>& mean) {
  const double sum = mean[0] + mean[1] + mean[2];
  std::vector<double> e(3);
  double total = 0.0;
  for (int i = 0; i < 3; ++i) total += e[i] = std::exp(10.0 / 255.0 * (3.0 * mean[i] - sum));
  for (double& v : e) v /= total;
  return e;
}

struct ColourCase {
  const char* image;
  int expected_class;
  bool equal_scores;  // the class comes from the tie rule
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.image; }

// Checks "probs" of a finished run of the hybrid model against the mean
// colour of the image input as the reader stored it.
void ExpectClassified(const Tensors& t, const ColourCase& c) {
  SCOPED_TRACE(c.image);
  const qxDNNTensor& image = t.inputs[0];
  ASSERT_EQ(image.properties.tensorLayout, QX_DNN_LAYOUT_NCHW);
  const size_t plane = 32 * 32;
  ASSERT_EQ(image.sysMem[0].memSize, 3 * plane);
  const auto* pixels = static_cast<const uint8_t*>(image.sysMem[0].virtAddr);
  std::array<double, 3> mean{};
  for (size_t ch = 0; ch < 3; ++ch) {
    for (size_t i = 0; i < plane; ++i) mean[ch] += pixels[ch * plane + i];
    mean[ch] /= plane;
  }

  const auto* probs = static_cast<const float*>(t.outputs[0].sysMem[0].virtAddr);
  const std::vector<double> got(probs, probs + 3);
  const std::vector<double> expected = ExpectedProbs(mean);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], expected[i], 1e-6) << "class " << i;
  // The tool's top-1, as `infer --enable_cls_post_process` reports it.
  std::vector<vrt_tool::Classification> top;
  vrt_tool::get_topk_result(t.outputs[0], top, 1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].id, c.expected_class);
  if (c.equal_scores) {
    EXPECT_EQ(probs[0], probs[1]);
    EXPECT_EQ(probs[1], probs[2]);
  }
}

// Grey scores all classes equally; the tie goes to the last class.
const ColourCase kColours[] = {
    {"red.png", 0, false}, {"green.jpg", 1, false}, {"blue.png", 2, false}, {"grey.png", 2, true}};

class ColourTest : public testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, HybridModelClassifiesTheImageByItsMeanColour) {
  Loaded hybrid({kDir + "hybrid_colour.ir"});
  ASSERT_EQ(hybrid.status(), 0);
  Tensors t;
  ASSERT_NO_FATAL_FAILURE(Infer(hybrid.model(), {kDir + GetParam().image, kDir + "data.bin"}, &t));
  ExpectClassified(t, GetParam());
}

INSTANTIATE_TEST_SUITE_P(FlatImages, ColourTest, testing::ValuesIn(kColours),
                         [](const testing::TestParamInfo<ColourCase>& info) {
                           std::string name = info.param.image;
                           return name.substr(0, name.find('.'));
                         });

// All four images in flight at once: each task keeps its own inputs, scratch
// tensors and outputs.
TEST(ExampleFiles, TasksInFlightTogetherKeepTheirOwnResults) {
  Loaded hybrid({kDir + "hybrid_colour.ir"});
  ASSERT_EQ(hybrid.status(), 0);
  Tensors t[std::size(kColours)];
  qxDNNTaskHandle task[std::size(kColours)] = {};
  for (size_t i = 0; i < std::size(kColours); ++i) {
    ASSERT_NO_FATAL_FAILURE(
        Submit(hybrid.model(), {kDir + kColours[i].image, kDir + "data.bin"}, &t[i], &task[i]));
  }
  for (size_t i = 0; i < std::size(kColours); ++i) {
    ASSERT_NO_FATAL_FAILURE(Finish(task[i], &t[i]));
    ExpectClassified(t[i], kColours[i]);
  }
}

}  // namespace
