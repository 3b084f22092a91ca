// Builder models of the run-instance tests and benchmarks: features, and a
// model "m" whose one accelerator segment produces every output with one
// call. Free of any test framework.
#ifndef QXRT_RI_RI_TEST_MODELS_H_
#define QXRT_RI_RI_TEST_MODELS_H_

#include <stdint.h>

#include <array>
#include <string>
#include <vector>

#include "model_builder/qxm_writer.h"

namespace ri_test {

namespace qb = qxm_builder;

inline qb::Feature MakeFeature(const std::string& name, uint32_t region,
                               std::array<uint32_t, 4> aligned, std::array<uint32_t, 4> valid,
                               uint32_t source = 0) {
  qb::Feature f;
  f.name = name;
  f.region = region;
  f.aligned = aligned;
  f.valid = valid;
  f.source = source;
  return f;
}

// An output of 64 aligned bytes (1 x 2 x 2 x 16 int8).
inline qb::Feature Output(uint32_t k) {
  return MakeFeature("out" + std::to_string(k), 2, {1, 2, 2, 16}, {1, 2, 2, 10});
}
constexpr uint32_t kOutputBytes = 64;

inline qb::Feature DdrInput(const std::string& name = "in0", uint32_t n = 1) {
  return MakeFeature(name, 1, {n, 4, 4, 16}, {n, 4, 4, 3});
}

// A model "m" with the given inputs, outputs and then `others` in its
// feature table, and one accelerator segment producing every output with one
// call.
inline qb::Model ModelOf(const std::vector<qb::Feature>& inputs,
                         const std::vector<qb::Feature>& outputs,
                         const std::vector<qb::Feature>& others = {}) {
  qb::Model m = qb::DefaultModel("m");
  m.features = inputs;
  m.features.insert(m.features.end(), outputs.begin(), outputs.end());
  m.features.insert(m.features.end(), others.begin(), others.end());
  m.inputs = {0, static_cast<uint32_t>(inputs.size())};
  m.outputs = {static_cast<uint32_t>(inputs.size()), static_cast<uint32_t>(outputs.size())};
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  return m;
}

// ModelOf with `outputs` outputs of kOutputBytes.
inline qb::Model MakeModel(const std::vector<qb::Feature>& inputs, uint32_t outputs,
                           const std::vector<qb::Feature>& others = {}) {
  std::vector<qb::Feature> out;
  for (uint32_t k = 0; k < outputs; ++k) out.push_back(Output(k));
  return ModelOf(inputs, out, others);
}

}  // namespace ri_test

#endif  // QXRT_RI_RI_TEST_MODELS_H_
