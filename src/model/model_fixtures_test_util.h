// Fixtures of the model tests: compiled model files from the qxm writer and
// IR model files from the IR writer.
#ifndef SRC_MODEL_MODEL_FIXTURES_TEST_UTIL_H_
#define SRC_MODEL_MODEL_FIXTURES_TEST_UTIL_H_

#include <string>
#include <vector>

#include "model_builder/ir_writer.h"
#include "model_builder/qxm_writer.h"

namespace vanto {
namespace dnn {
namespace fixtures {

namespace qb = qxm_builder;
namespace ib = ir_builder;

// One feature of a compiled model.
inline qb::Feature Feat(const std::string& name, std::array<uint32_t, 4> valid,
                        std::array<uint32_t, 4> aligned, uint32_t elem_type = 1,
                        uint32_t source = 0, uint32_t layout = 0) {
  qb::Feature f;
  f.name = name;
  f.valid = valid;
  f.aligned = aligned;
  f.elem_type = elem_type;
  f.source = source;
  f.layout = layout;
  f.SetShifts(std::vector<uint8_t>(valid[3], 1));  // one shift per valid channel
  return f;
}

// A compiled model with these inputs and outputs and one accelerator segment.
inline qb::Model OpuModel(const std::string& name, std::vector<qb::Feature> inputs,
                          std::vector<qb::Feature> outputs, uint8_t cores = 1) {
  qb::Model m = qb::DefaultModel(name);
  m.features.clear();
  for (auto& f : inputs) {
    f.region = 1;
    m.features.push_back(f);
  }
  for (auto& f : outputs) {
    f.region = 2;
    m.features.push_back(f);
  }
  const uint32_t n_in = static_cast<uint32_t>(inputs.size());
  const uint32_t n_out = static_cast<uint32_t>(outputs.size());
  m.inputs = {0, n_in};
  m.outputs = {n_in, n_out};
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  m.core_number = cores;
  if (cores == 2) m.segments[0].core_mask = 3;
  return m;
}

// The default model under another name: input "input0", output "output0".
inline qb::Model Simple(const std::string& name) { return qb::DefaultModel(name); }

// A file of these models for the stand-in's default chip (R31).
inline qb::Bytes QxmFile(std::vector<qb::Model> models, const std::string& march = "R31") {
  qb::QxmFile f;
  f.SetMarch(march);
  f.models = std::move(models);
  return qb::Write(f).bytes;
}

inline std::string AsString(const qb::Bytes& b) { return std::string(b.begin(), b.end()); }

// An IR graph: input -> OPU node `opu` (the default compiled model's
// features: input0, output0) -> Dequantize -> output "y".
inline ib::Graph HybridGraph(const std::string& name, const qb::Bytes& qxm,
                             const std::string& opu = "model0") {
  ib::Graph g;
  g.name = name;
  g.input.push_back(ib::ValueInfo::Of("input0", ib::elem::kInt8, {1, 4, 4, 3}));
  g.input_type = {ib::input_type::kS8};
  g.output.push_back(ib::ValueInfo::Of("y", ib::elem::kFloat, {1, 10, 2, 2}));
  g.value_info.push_back(ib::ValueInfo::Of("output0", ib::elem::kInt8, {1, 2, 2, 10}));
  ib::Node n1;
  n1.name = opu;
  n1.op_type = "OPU";
  n1.input = {"input0"};
  n1.output = {"output0"};
  ib::Node n2;
  n2.name = "dq";
  n2.op_type = "Dequantize";
  n2.input = {"output0", "dq_scale"};
  n2.output = {"y"};
  g.node = {n1, n2};
  g.initializer.push_back(ib::Tensor::PackedQxm(AsString(qxm)));
  g.initializer.push_back(ib::Tensor::Floats("dq_scale", {1}, {0.5f}));
  return g;
}

inline ib::Metadata GoodMetadata() { return {{"BUILDER_VERSION", "1.3.0"}}; }

inline std::string SingleIr(const ib::Graph& g, ib::Metadata metadata = GoodMetadata()) {
  ib::Model m;
  m.graph = g;
  m.metadata_props = std::move(metadata);
  return ib::Encode(m);
}

// A hybrid IR model "cast": its input 0 "x" of 1 x 1 x 16 x 16 elements of
// `elem`, declared as `input_type`, is cast to int32 "y" by a CPU node; its
// input 1 "input0" feeds the default compiled model "model0" (int8 NHWC
// 1 x 4 x 4 x 3, 256 bytes aligned).
inline std::string CastIr(int32_t elem, int32_t input_type) {
  ib::Graph g;
  g.name = "cast";
  g.input = {ib::ValueInfo::Of("x", elem, {1, 1, 16, 16}),
             ib::ValueInfo::Of("input0", ib::elem::kInt8, {1, 4, 4, 3})};
  g.input_type = {input_type, ib::input_type::kS8};
  g.output = {ib::ValueInfo::Of("y", ib::elem::kInt32, {1, 1, 16, 16}),
              ib::ValueInfo::Of("output0", ib::elem::kInt8, {1, 2, 2, 10})};
  ib::Node cast;
  cast.name = "n";
  cast.op_type = "Cast";
  cast.input = {"x"};
  cast.output = {"y"};
  ib::Node opu;
  opu.name = "model0";
  opu.op_type = "OPU";
  opu.input = {"input0"};
  opu.output = {"output0"};
  g.node = {cast, opu};
  g.initializer = {ib::Tensor::PackedQxm(AsString(QxmFile({Simple("model0")})))};
  return SingleIr(g);
}

inline std::string PackedIr(const std::vector<ib::Graph>& graphs, size_t metadata_entries) {
  ib::Model m;
  m.graphs = graphs;
  for (size_t i = 0; i < metadata_entries; ++i) m.metadata_props_info.push_back({GoodMetadata(), {}});
  return ib::Encode(m);
}

}  // namespace fixtures
}  // namespace dnn
}  // namespace vanto

#endif  // SRC_MODEL_MODEL_FIXTURES_TEST_UTIL_H_
