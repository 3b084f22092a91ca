// Writes the example models and inputs into one directory:
//
//   accel_only.qxm     a compiled model for the R31 chip: one accelerator segment,
//                      int8 input "data" (NHWC 1x16x16x3, channels padded to 4),
//                      int8 output "logits" (1x1x1x10, channels padded to 16)
//   data.bin           an input for "data" at its padded size (1024 bytes)
//   hybrid_colour.ir   an IR model: the compiled model as its accelerator node,
//                      beside a CPU branch that classifies the mean colour of an
//                      RGB image "image" (NCHW 1x3x32x32) into "probs"
//   labels.txt         the class names of "probs"
//   red.png, green.jpg, blue.png, grey.png   flat 64x48 images
//
// Usage: make_examples <output directory>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "model_builder/ir_writer.h"
#include "model_builder/qxm_writer.h"

namespace {

namespace qb = qxm_builder;
namespace ib = ir_builder;

constexpr char kCompiledModelName[] = "accel_only";
constexpr int kClasses = 3;

qb::Feature Int8Feature(const std::string& name, std::array<uint32_t, 4> valid,
                        std::array<uint32_t, 4> aligned, uint32_t region, uint8_t shift) {
  qb::Feature f;
  f.name = name;
  f.valid = valid;
  f.aligned = aligned;
  f.elem_type = 1;  // int8
  f.layout = 0;     // NHWC
  f.source = 0;     // fed from memory
  f.region = region;
  f.SetShifts(std::vector<uint8_t>(valid[3], shift));
  return f;
}

qb::Bytes CompiledModel() {
  qb::Model m = qb::DefaultModel(kCompiledModelName);
  m.features = {Int8Feature("data", {1, 16, 16, 3}, {1, 16, 16, 4}, 1, 4),
                Int8Feature("logits", {1, 1, 1, 10}, {1, 1, 1, 16}, 2, 3)};
  m.inputs = {0, 1};
  m.outputs = {1, 1};
  qb::Segment& segment = m.segments.at(0);
  segment.inputs = m.inputs;
  segment.outputs = m.outputs;
  segment.calls.at(0).time_us = 500;
  qb::QxmFile file;
  file.SetMarch("R31");
  file.tag = "vrt example";
  file.models = {m};
  return qb::Write(file).bytes;
}

// The padded "data" input: a ramp over the three valid channels, zero in the
// padding channel.
std::string DataInput() {
  std::string bytes(16 * 16 * 4, '\0');
  for (size_t pixel = 0; pixel < 16 * 16; ++pixel) {
    for (size_t c = 0; c < 3; ++c) bytes[pixel * 4 + c] = static_cast<char>((pixel + 40 * c) % 128);
  }
  return bytes;
}

ib::Node Op(const std::string& name, const std::string& type, std::vector<std::string> inputs,
            std::string output, std::vector<ib::Attribute> attributes = {}) {
  ib::Node n;
  n.name = name;
  n.op_type = type;
  n.input = std::move(inputs);
  n.output = {std::move(output)};
  n.attribute = std::move(attributes);
  return n;
}

// Class scores W * mean colour with W = (10/255)(3I - J): a flat primary colour
// scores +20 for its own class and -10 for the others; grey scores 0 for all.
std::vector<float> ColourWeights() {
  std::vector<float> w(kClasses * kClasses);
  for (int i = 0; i < kClasses; ++i) {
    for (int j = 0; j < kClasses; ++j) w[i * kClasses + j] = (10.0f / 255.0f) * (i == j ? 2 : -1);
  }
  return w;
}

std::string HybridModel(const qb::Bytes& compiled) {
  ib::Graph g;
  g.name = "hybrid_colour";
  g.input = {ib::ValueInfo::Of("image", ib::elem::kUint8, {1, 3, 32, 32}),
             ib::ValueInfo::Of("data", ib::elem::kInt8, {1, 16, 16, 3})};
  g.input_type = {ib::input_type::kRgb, ib::input_type::kS8};
  g.input_layout = {ib::layout::kNchw, ib::layout::kNhwc};
  g.output = {ib::ValueInfo::Of("probs", ib::elem::kFloat, {1, kClasses}),
              ib::ValueInfo::Of("logits", ib::elem::kInt8, {1, 1, 1, 10})};
  g.value_info = {ib::ValueInfo::Of("pixels", ib::elem::kFloat, {1, 3, 32, 32}),
                  ib::ValueInfo::Of("mean", ib::elem::kFloat, {1, 3, 1, 1}),
                  ib::ValueInfo::Of("colour", ib::elem::kFloat, {1, 3}),
                  ib::ValueInfo::Of("scores", ib::elem::kFloat, {1, kClasses})};
  g.node = {
      Op(kCompiledModelName, "OPU", {"data"}, "logits"),
      Op("to_float", "Cast", {"image"}, "pixels", {ib::Attribute::Int("to", ib::elem::kFloat)}),
      Op("mean_colour", "GlobalAveragePool", {"pixels"}, "mean"),
      Op("flatten", "Flatten", {"mean"}, "colour", {ib::Attribute::Int("axis", 1)}),
      Op("classify", "Gemm", {"colour", "weights", "bias"}, "scores",
         {ib::Attribute::Int("num_inputs", 3), ib::Attribute::Float("alpha", 1.0f),
          ib::Attribute::Float("beta", 1.0f), ib::Attribute::Int("transA", 0),
          ib::Attribute::Int("transB", 0)}),
      Op("softmax", "Softmax", {"scores"}, "probs", {ib::Attribute::Int("axis", 1)}),
  };
  g.initializer = {ib::Tensor::PackedQxm(std::string(compiled.begin(), compiled.end())),
                   ib::Tensor::Floats("weights", {3, kClasses}, ColourWeights()),
                   ib::Tensor::Floats("bias", {kClasses}, std::vector<float>(kClasses, 0.0f))};
  ib::Model model;
  model.graph = std::move(g);
  model.metadata_props = {{"BUILDER_VERSION", "1.3.0"}, {"MARCH", "kemra"}};
  return ib::Encode(model);
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::cerr << "make_examples: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

bool WriteFlatImage(const std::string& path, const cv::Scalar& bgr) {
  const cv::Mat image(48, 64, CV_8UC3, bgr);
  bool ok = false;
  try {
    ok = cv::imwrite(path, image);
  } catch (const cv::Exception& e) {
    std::cerr << "make_examples: " << e.what() << "\n";
  }
  if (!ok) std::cerr << "make_examples: cannot write " << path << "\n";
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_examples <output directory>\n";
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const qb::Bytes compiled = CompiledModel();
  bool ok = WriteFile(dir + "accel_only.qxm", std::string(compiled.begin(), compiled.end()));
  ok = WriteFile(dir + "data.bin", DataInput()) && ok;
  ok = WriteFile(dir + "hybrid_colour.ir", HybridModel(compiled)) && ok;
  ok = WriteFile(dir + "labels.txt", "red\ngreen\nblue\n") && ok;
  ok = WriteFlatImage(dir + "red.png", {0, 0, 255}) && ok;
  ok = WriteFlatImage(dir + "green.jpg", {0, 255, 0}) && ok;
  ok = WriteFlatImage(dir + "blue.png", {255, 0, 0}) && ok;
  ok = WriteFlatImage(dir + "grey.png", {128, 128, 128}) && ok;
  return ok ? 0 : 1;
}
