/*
 * Builds compiled model files that drive inference through each segment operator type and through
 * a few whole-model layouts. Each operator function describes one segment as a hostops_testing
 * Segment, with its parameter bytes and operand tensors; ht::ModelFor turns that into a model and
 * File writes it as a single-model file for one march. InferSeeds walks three marches and the
 * operator table and skips any type the executor lookup gives no executor for on that march. It
 * then adds an image model, shaped by whether the march runs the resize type, and a quantised
 * model.
 */
#include "fuzz_seeds_infer.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "hostops/testing/detection.h"
#include "hostops/testing/harness.h"
#include "model_builder/qxm_writer.h"
#include "qxm/format.h"

namespace vrt_fuzz {
namespace {

namespace ht = hostops_testing;
namespace qb = qxm_builder;

using ht::BytesOf;
using ht::Tensor;

// Copies the value's bytes into params at byte offset at, in host byte order; the vector must
// already hold at + sizeof(T) bytes, so each caller sizes params with assign before its first Put.
template <typename T>
void Put(std::vector<uint8_t>* bytes, size_t at, T value) {
  std::memcpy(bytes->data() + at, &value, sizeof value);
}

// ---- One segment per operator type, operands as the operator's tests build them ----

ht::Segment Softmax() {  // 1: along channels, float path
  ht::Segment s;
  s.type = 1;
  s.params.assign(280, 0);
  Put<uint32_t>(&s.params, 0, 1);
  s.inputs = {Tensor("logits", {1, 2, 4, 10}, QXRT_ELEMENT_FLOAT32)};
  s.outputs = {Tensor("prob", {1, 2, 4, 10}, QXRT_ELEMENT_FLOAT32)};
  return s;
}

ht::Segment MulAdd() {  // 2: ((C >> s2) + (A * B >> s1)) >> s3
  ht::Segment s;
  s.type = 2;
  for (const char* name : {"A", "B", "C"})
    s.inputs.push_back(Tensor(name, {1, 2, 2, 3}, QXRT_ELEMENT_INT32));
  // One int8 shift per channel: the int32 operands have 3 channels, so each shift tensor has 3
  // values.
  for (const char* name : {"s1", "s2", "s3"})
    s.inputs.push_back(Tensor(name, {1, 1, 1, 3}, QXRT_ELEMENT_INT8));
  s.outputs = {Tensor("out", {1, 2, 2, 3}, QXRT_ELEMENT_INT32)};
  return s;
}

ht::Segment DppResult() {  // 3: fill, six field types, slots, divisor
  ht::Segment s;
  s.type = 3;
  // Nine 32-bit words: -7 stored as the unsigned word 2^32 - 7, six element types (one per value
  // in a 6-wide row of packed and boxes), then 5, the row count of boxes, and 16.
  s.params = BytesOf(std::vector<uint32_t>{
      static_cast<uint32_t>(-7), QXRT_ELEMENT_INT16, QXRT_ELEMENT_INT16, QXRT_ELEMENT_UINT16,
      QXRT_ELEMENT_INT16, QXRT_ELEMENT_INT8, QXRT_ELEMENT_UINT8, 5, 16});
  s.inputs = {Tensor("packed", {1, 1, 8, 6}, QXRT_ELEMENT_INT16)};
  s.outputs = {Tensor("boxes", {1, 1, 5, 6}, QXRT_ELEMENT_INT32)};
  return s;
}

ht::Segment RoiAlign() {  // 4: one level, 16 ROIs at most
  ht::Segment s;
  s.type = 4;
  // 116 bytes, zero except the words written below; the last Put, at 108, ends at byte 112.
  s.params.assign(116, 0);
  Put<uint32_t>(&s.params, 4, 224);  // canonical size
  Put<float>(&s.params, 8, 1.0f);    // aspect
  Put<uint32_t>(&s.params, 32, 1);   // levels
  // Five stride pairs: k = 0..4 writes 1, 2, 4, 8 and 16 at offsets 36 to 52, and again at 56 to
  // 72.
  for (uint32_t k = 0; k < 5; ++k) {
    Put<uint32_t>(&s.params, 36 + 4 * k, 1u << k);  // strides along y, then x
    Put<uint32_t>(&s.params, 56 + 4 * k, 1u << k);
  }
  Put<uint32_t>(&s.params, 108, 16);
  s.inputs = {Tensor("level0", {1, 8, 8, 4}, QXRT_ELEMENT_INT8)};
  ht::FeatureSpec rois = Tensor("rois", {1, 1, 1, 64}, QXRT_ELEMENT_INT8);
  rois.dyn_n = 0;
  s.inputs.push_back(rois);
  s.outputs = {Tensor("pooled", {4, 2, 2, 4}, QXRT_ELEMENT_INT8)};
  return s;
}

ht::Segment Filter() {  // 5: payload length 4, three records
  ht::Segment s;
  s.type = 5;
  s.params = BytesOf(std::vector<uint32_t>{4, 3});
  s.inputs = {Tensor("items", {1, 4, 6, 12}, QXRT_ELEMENT_INT8)};
  s.inputs[0].extra_per_batch = 16;
  s.outputs = {Tensor("records", {1, 1, 3, 7}, QXRT_ELEMENT_INT32)};
  return s;
}

ht::Segment Rcnn() {  // 6: two proposals, two classes, fixed image size
  ht::Segment s;
  s.type = 6;
  // 62 bytes: four float scales at 16 to 28, two floats at 32 and 36, the offset and value pairs
  // of words at 40 to 56, and one byte at 60; byte 61 stays zero.
  s.params.assign(62, 0);
  for (int k = 0; k < 4; ++k) Put<float>(&s.params, 16 + 4 * k, 1.0f);  // scales
  Put<float>(&s.params, 32, 0.5f);                                      // overlap
  Put<float>(&s.params, 36, 0.1f);                                      // threshold
  const uint32_t words[][2] = {{40, 512}, {44, 512}, {48, 2}, {52, 8}, {56, 1000}};
  for (const auto& w : words) Put<uint32_t>(&s.params, w[0], w[1]);
  s.params[60] = 1;
  // scores and deltas have batch 2, one per box in rois' 1x1x2x4; deltas' 12 values are four times
  // scores' 3.
  s.inputs = {Tensor("rois", {1, 1, 2, 4}, QXRT_ELEMENT_INT16),
              Tensor("scores", {2, 1, 1, 3}, QXRT_ELEMENT_FLOAT32),
              Tensor("deltas", {2, 1, 1, 12}, QXRT_ELEMENT_FLOAT32)};
  s.inputs[0].extra_per_batch = 16;
  s.outputs = {Tensor("boxes16", {1, 1, 1, 72}, QXRT_ELEMENT_INT16),
               Tensor("boxes32", {1, 1, 1, 54}, QXRT_ELEMENT_FLOAT32)};
  return s;
}

ht::Segment StableSort() {  // 7: threshold 128, one branch
  ht::Segment s;
  s.type = 7;
  s.params = BytesOf(std::vector<uint32_t>{128, 0, 1});
  s.params.insert(s.params.end(), {0, 0});
  s.inputs = {Tensor("boxes", {1, 1, 5, 6}, QXRT_ELEMENT_INT16),
              Tensor("reference", {1, 1, 5, 6}, QXRT_ELEMENT_INT16)};
  s.outputs = {Tensor("sorted", {1, 1, 5, 6}, QXRT_ELEMENT_INT16)};
  return s;
}

ht::Segment CopyFill() {  // 8: two values from the start, offset 3
  ht::Segment s;
  s.type = 8;
  s.params = BytesOf(std::vector<int32_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 3});
  s.inputs = {Tensor("src", {1, 1, 2, 4}, QXRT_ELEMENT_INT8),
              Tensor("dst", {1, 1, 2, 4}, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("out", {1, 1, 2, 4}, QXRT_ELEMENT_INT8)};
  return s;
}

ht::Segment Channelmax() {  // 9: groups of three rows
  ht::Segment s;
  s.type = 9;
  s.params = BytesOf(std::vector<int32_t>{3, 0, 10});
  s.inputs = {Tensor("partial", {1, 3, 1, 2}, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("best", {1, 1, 1, 2}, QXRT_ELEMENT_INT8)};
  return s;
}

ht::Segment StepwiseFit() {  // 10: table at 1020
  ht::Segment s;
  s.type = 10;
  // 1276 bytes of filler 0x77 with a 256-byte table at 1020 that ends exactly at the last byte;
  // entries are 3i + 1 modulo 256, so i = 100 stores 45.
  s.params.assign(1276, 0x77);
  for (int i = 0; i < 256; ++i) s.params[1020 + i] = static_cast<uint8_t>(3 * i + 1);
  s.inputs = {Tensor("x", {1, 1, 2, 4}, QXRT_ELEMENT_INT8)};
  s.outputs = {Tensor("y", {1, 1, 2, 4}, QXRT_ELEMENT_INT8)};
  return s;
}

ht::Segment DspSegment(uint32_t type, uint32_t inputs) {  // 11 (pool), 15 (scatter)
  ht::Segment s;
  s.type = type;
  for (uint32_t k = 0; k < inputs; ++k)
    s.inputs.push_back(Tensor("in" + std::to_string(k), {1, 4, 8, 16}, QXRT_ELEMENT_INT8));
  s.outputs = {Tensor("out", {1, 2, 8, 16}, QXRT_ELEMENT_INT8)};
  return s;
}

ht::Segment DivSum() {  // 12: every channel
  ht::Segment s;
  s.type = 12;
  s.version_word = 0x020100;
  s.params = BytesOf(std::vector<int32_t>{0, 1, 0});
  s.inputs = {Tensor("num", {1, 2, 2, 4}, QXRT_ELEMENT_INT8),
              Tensor("sum", {1, 2, 2, 1}, QXRT_ELEMENT_INT32)};
  // Each of num's four channels has shift 1; sum's one channel has shift -2, stored as the byte
  // 254. The float output's 16 values match num's 1x2x2x4.
  s.inputs[0].shifts = std::vector<uint8_t>(4, 1);
  s.inputs[1].shifts = {static_cast<uint8_t>(-2)};
  s.outputs = {Tensor("y", {1, 1, 1, 16}, QXRT_ELEMENT_FLOAT32)};
  return s;
}

ht::Segment Heatmap() {  // 13: padded rows and channels
  ht::Segment s;
  s.type = 13;
  s.inputs = {Tensor("rows", {1, 4, 4, 1}, QXRT_ELEMENT_INT8)};
  // Valid sizes below the aligned ones: 3 of 4 in the input's third dimension, and 2 of 4 channels
  // in the output below.
  s.inputs[0].valid = {1, 4, 3, 1};
  s.outputs = {Tensor("planes", {1, 2, 3, 4}, QXRT_ELEMENT_INT8)};
  s.outputs[0].valid = {1, 2, 3, 2};
  return s;
}

ht::Segment ResizeInput() {  // 14: an intermediate without items
  ht::Segment s;
  s.type = 14;
  ht::FeatureSpec in = Tensor("roi_in", {1, 8, 8, 4}, QXRT_ELEMENT_INT8);
  in.valid[0] = 0;
  s.inputs = {in};
  s.outputs = {Tensor("resized", {1, 8, 8, 4}, QXRT_ELEMENT_INT8)};
  return s;
}

ht::Segment Detection() { return ht::Detection().Build(); }  // 16: one anchor, two classes

// ---- Models of other shapes --------------------------------------------------------

// An image input (aligned N 2, 32 x 48 NV12) resized by a resize-input
// segment into an intermediate feature the accelerator reads, where the
// march runs that segment; elsewhere a pyramid input whose planes and
// strides the accelerator's registers take.
qb::Model ImageModel(bool resize_segment) {
  qb::Model m = qb::DefaultModel("image");
  qb::Feature& in = m.features[0];
  in.name = "image";
  in.aligned = {2, 32, 48, 3};
  in.valid = {2, 32, 48, 3};
  in.quant.clear();
  in.SetShifts({0, 0, 0});
  // registers refers into the first call of the default model's accelerator segment; it is used
  // only before the insert below, which shifts the segments and would leave it referring to
  // something else.
  std::vector<qb::Register>& registers = m.segments[0].calls[0].registers;
  if (!resize_segment) {
    in.source = QXRT_INPUT_SOURCE_PYRAMID;
    registers = {{QXRT_REGISTER_PYRAMID_Y_ADDRESS, 0, 0, 0, 0, {}},
                 {QXRT_REGISTER_PYRAMID_UV_ADDRESS, 0, 0, 0, 0, {}},
                 {QXRT_REGISTER_PYRAMID_Y_STRIDE, 0, 0, 0, 0, {}},
                 {QXRT_REGISTER_PYRAMID_UV_STRIDE, 0, 0, 0, 0, {}},
                 {QXRT_REGISTER_OUTPUT_REGION, 0, 0, 0, 0, {}}};
    // The pyramid model keeps the default feature list and single segment; only the input source
    // and the five registers change.
    return m;
  }
  in.source = QXRT_INPUT_SOURCE_RESIZER;
  qb::Feature resized;
  resized.name = "resized";
  resized.region = 3;
  resized.aligned = {2, 16, 16, 4};
  resized.valid = {2, 16, 16, 3};
  resized.SetShifts({0, 0, 0});
  m.features.push_back(resized);
  m.intermediate_size = 2 * 16 * 16 * 4;
  qb::Segment resize;
  resize.type = 14;
  resize.core_mask = 0;
  resize.inputs = {0, 1};
  resize.outputs = {2, 1};
  m.segments[0].inputs = {2, 1};
  registers[0].type = QXRT_REGISTER_INTERMEDIATE_REGION;
  // The resize segment goes first so it runs before the accelerator segment that reads its output,
  // the pair {2, 1} both of them name.
  m.segments.insert(m.segments.begin(), resize);
  return m;
}

// Outputs quantised by scales (per channel) and by shifts, and an
// intermediate between two accelerator segments.
qb::Model QuantisedModel() {
  qb::Model m = qb::DefaultModel("quantised");
  qb::Feature scaled;
  scaled.name = "scaled";
  scaled.region = 2;
  scaled.aligned = {1, 2, 2, 16};
  scaled.valid = {1, 2, 2, 4};
  scaled.flags = 1u << 4;
  // 64, like intermediate_size below, is the element count of mid's aligned 1x2x2x16.
  scaled.data_offset = 64;
  scaled.SetScales({0.5f, 0.25f, 2.0f, 1.0f});
  qb::Feature mid;
  mid.name = "mid";
  mid.region = 3;
  mid.aligned = {1, 2, 2, 16};
  mid.valid = {1, 2, 2, 16};
  mid.SetShifts(std::vector<uint8_t>(16, 1));
  m.features.push_back(scaled);
  m.features.push_back(mid);
  m.intermediate_size = 64;
  m.outputs = {1, 2};
  m.segments[0].outputs = {3, 1};
  // The copy is taken after the first segment's outputs were redirected; the second then reads the
  // pair {3, 1} the first writes and writes the pair listed as the model's outputs.
  qb::Segment second = m.segments[0];
  second.inputs = {3, 1};
  second.outputs = {1, 2};
  m.segments.push_back(second);
  return m;
}

std::string File(const std::string& march, qb::Model model) {
  qb::QxmFile f;
  f.SetMarch(march);
  f.tag = "seed";
  f.models.push_back(std::move(model));
  const qb::Bytes bytes = qb::Write(f).bytes;
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::map<std::string, std::string> InferSeeds() {
  const std::vector<std::pair<uint32_t, std::function<ht::Segment()>>> kOperators = {
      {1, Softmax},
      {2, MulAdd},
      {3, DppResult},
      {4, RoiAlign},
      {5, Filter},
      {6, Rcnn},
      {7, StableSort},
      {8, CopyFill},
      {9, Channelmax},
      {10, StepwiseFit},
      {11, [] { return DspSegment(11, 1); }},
      {12, DivSum},
      {13, Heatmap},
      {14, ResizeInput},
      {15, [] { return DspSegment(15, 2); }},
      {16, Detection}};
  std::map<std::string, std::string> seeds;
  // March names are three characters, "Q5 " with a trailing space; each maps to a lower-case
  // prefix, so type 4 on "Q5A" is written as q5a_type4.qxm.
  for (const std::string march : {"Q5 ", "Q5A", "R31"}) {
    const std::string prefix = march == "Q5 " ? "q5" : march == "Q5A" ? "q5a" : "r31";
    for (const auto& [type, build] : kOperators) {
      if (qxrtInternalGetSegmentExecutor(type, qb::MarchTag(march)) == QXRT_EXECUTOR_NONE) continue;
      seeds[prefix + "_type" + std::to_string(type) + ".qxm"] = File(march, ht::ModelFor(build()));
    }
    // The image model gets a resize segment only where the lookup for type 14 returns nonzero, and
    // uses the pyramid input elsewhere.
    const bool resizes = qxrtInternalGetSegmentExecutor(14, qb::MarchTag(march)) != 0;
    seeds[prefix + "_image.qxm"] = File(march, ImageModel(resizes));
    seeds[prefix + "_quantised.qxm"] = File(march, QuantisedModel());
  }
  return seeds;
}

}  // namespace vrt_fuzz
