// Builder models of the run-instance extras tests: DSP segments between
// accelerator segments, and a resize-input segment before one.
#ifndef QXRT_RI_RI_EXTRAS_TEST_MODELS_H_
#define QXRT_RI_RI_EXTRAS_TEST_MODELS_H_

#include <vector>

#include "ri/ri_run_test_util.h"

namespace ri_extras_test {

using namespace ri_run_test;  // NOLINT: the run-instance test kit

constexpr uint32_t kPool = 11;
constexpr uint32_t kScatter = 15;
constexpr uint32_t kItems = 4;

// Features of the DSP models: input, output, then intermediates A at 0 and
// B at 256 (and C at 512).
inline std::vector<qb::Feature> Intermediates() {
  qb::Feature a = MakeFeature("a", 3, {1, 4, 8, 16}, {1, 4, 7, 10});
  qb::Feature b = MakeFeature("b", 3, {1, 2, 8, 16}, {1, 2, 6, 12});
  qb::Feature c = MakeFeature("c", 3, {1, 2, 8, 16}, {1, 2, 8, 16});
  a.layout = 195;
  b.elem_type = 7;
  b.data_offset = 256;
  c.data_offset = 512;
  return {a, b, c};
}

inline qb::Segment DspSegment(uint32_t type, qb::Run inputs, qb::Run outputs) {
  qb::Segment s;
  s.type = type;
  s.inputs = inputs;
  s.outputs = outputs;
  return s;
}

// accelerator (input -> A); pool (A -> B); accelerator of two calls (B ->
// output); CPU segment: stages 0, 1, 1, 2.
inline qb::Model DspModel(std::vector<qb::Segment> segments) {
  qb::Model m = MakeModel({DdrInput("in0")}, 1, Intermediates());
  m.intermediate_size = 4096;
  m.segments = std::move(segments);
  return m;
}
inline qb::Model StagedModel() {
  qb::Segment first = OpuSegment({Call(2)});
  first.outputs = {2, 1};
  qb::Segment second = OpuSegment({Call(2, 0, 100), Call(4, 0, 50)});
  second.inputs = {3, 1};
  return DspModel({first, DspSegment(kPool, {2, 1}, {3, 1}), second, CpuSegment(1)});
}

// An "R31" model: a resize_input segment from the resizer input (aligned N
// 4) into an intermediate feature of 224 x 224 x 4 at region offset
// `offset`, then an accelerator segment.
inline qb::Model ResizeModel(uint32_t region = QXRT_REGION_INTERMEDIATE, uint32_t offset = 0,
                             uint32_t aligned_n = kItems) {
  qb::Feature in = MakeFeature("image", 1, {kItems, 1080, 1920, 3}, {kItems, 1080, 1920, 3}, 1);
  qb::Feature resized =
      MakeFeature("resized", region, {aligned_n, 224, 256, 4}, {kItems, 224, 224, 3});
  resized.data_offset = offset;
  qb::Model m = MakeModel({in}, 1, {resized});
  // An intermediate region that "resized" ends (at least 16 bytes).
  if (region == QXRT_REGION_INTERMEDIATE)
    m.intermediate_size = offset + (aligned_n == 0 ? 16 : aligned_n * 224 * 256 * 4);
  qb::Segment resize = CpuSegment(14);
  resize.inputs = {0, 1};
  resize.outputs = {2, 1};
  qb::Funccall call = Call(2);
  call.registers[0].type = QXRT_REGISTER_INTERMEDIATE_REGION;
  qb::Segment opu = OpuSegment({call});
  opu.inputs = {2, 1};
  m.segments = {resize, opu};
  return m;
}

}  // namespace ri_extras_test

#endif  // QXRT_RI_RI_EXTRAS_TEST_MODELS_H_
