// Test harness of the host-side segment operators (tests and benchmarks; no
// test framework).
//
// Given one segment (type, version word, parameter bytes, input and output
// features), the harness writes and loads a model whose first segment is an
// accelerator segment and whose second is the segment under test, starts a
// run instance on the stand-in driver, lets the test write each input's
// stored bytes at its device address, runs the segment through
// qxrtRiContinue or calls an operator directly, and reads the outputs'
// stored bytes back:
//
//   hostops_testing::Segment s;
//   s.type = 10;
//   s.params = StepwiseParams(table);
//   s.inputs = {Tensor("x", {1, 1, 4, 16}, QXRT_ELEMENT_INT8)};
//   s.outputs = {Tensor("y", {1, 1, 4, 16}, QXRT_ELEMENT_INT8)};
//   hostops_testing::Harness h(s);
//   h.WriteInput(0, bytes);
//   enumqxrtError status = h.Continue();
//   std::vector<uint8_t> y = h.ReadOutput(0);
//
// The segment's features live in the run instance's intermediate region,
// 64-byte aligned. Every step records its first failure in `error`.
#ifndef QXRT_HOSTOPS_TESTING_HARNESS_H_
#define QXRT_HOSTOPS_TESTING_HARNESS_H_

#include <stdint.h>
#include <string.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "model_builder/qxm_writer.h"
#include "opu_standin.h"
#include "qxm/format.h"
#include "qxm/slots.h"
#include "qxrt/qxrt.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace hostops_testing {

namespace qb = qxm_builder;

struct FeatureSpec {
  std::string name = "f";
  std::array<uint32_t, 4> aligned{1, 1, 1, 1};
  std::array<uint32_t, 4> valid{1, 1, 1, 1};
  uint32_t type = QXRT_ELEMENT_INT8;
  uint32_t layout = NHWC_NATIVE;
  uint32_t flags = 0;
  std::vector<uint8_t> shifts;   // per-channel shifts; empty: zeros
  uint32_t extra_per_batch = 0;  // bytes before each batch entry's tensor
  int32_t dyn_n = -1;            // dynamic-N index; -1 none
};

// A feature whose aligned and valid dimensions agree.
inline FeatureSpec Tensor(const std::string& name, std::array<uint32_t, 4> dims, uint32_t type,
                          uint32_t layout = NHWC_NATIVE) {
  FeatureSpec f;
  f.name = name;
  f.aligned = f.valid = dims;
  f.type = type;
  f.layout = layout;
  return f;
}

struct Segment {
  uint32_t type = 1;
  // The 32-bit word at segment +12 (its low byte is the core mask).
  uint32_t version_word = 0x000100;
  std::vector<uint8_t> params;
  std::optional<uint32_t> params_size;  // segment +68; default params.size()
  std::vector<FeatureSpec> inputs, outputs;
};

inline uint32_t ElementSize(uint32_t type) {
  uint32_t size = 0;
  qxrtGetElementSize(&size, static_cast<qxrt_element_type_t>(type));
  return size;
}

// Stored bytes of a feature: per batch entry the extra bytes and the dense
// aligned tensor.
inline uint64_t StoredBytes(const FeatureSpec& f) {
  return uint64_t{f.aligned[0]} * (f.extra_per_batch + uint64_t{f.aligned[1]} * f.aligned[2] *
                                                           f.aligned[3] * ElementSize(f.type));
}

// Little-endian bytes of values.
template <typename T>
std::vector<uint8_t> BytesOf(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}
template <typename T>
std::vector<T> ValuesOf(const std::vector<uint8_t>& bytes) {
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The model of a segment: input "in0" and output "out0" for the accelerator
// segment, then the segment's inputs and outputs (intermediate features).
inline qb::Model ModelFor(const Segment& s) {
  qb::Model m = qb::DefaultModel("hostops");
  qb::Feature in0;
  in0.name = "in0";
  in0.region = 1;
  in0.aligned = {1, 4, 4, 16};
  in0.valid = {1, 4, 4, 3};
  qb::Feature out0;
  out0.name = "out0";
  out0.region = 2;
  out0.aligned = {1, 2, 2, 16};
  out0.valid = {1, 2, 2, 16};
  m.features = {in0, out0};
  uint32_t offset = 0;
  auto add = [&](const FeatureSpec& spec) {
    qb::Feature f;
    f.name = spec.name;
    f.region = 3;
    f.aligned = spec.aligned;
    f.valid = spec.valid;
    f.elem_type = spec.type;
    f.layout = spec.layout;
    f.data_offset = offset;
    f.extra_per_batch = spec.extra_per_batch;
    f.flags = spec.flags;
    f.dyn_n = spec.dyn_n;
    f.SetShifts(spec.shifts.empty()
                    ? std::vector<uint8_t>(spec.valid[3] == 0 ? 1 : spec.valid[3], 0)
                    : spec.shifts);
    m.features.push_back(f);
    offset += static_cast<uint32_t>((StoredBytes(spec) + 63) / 64 * 64);
  };
  for (const FeatureSpec& f : s.inputs) add(f);
  for (const FeatureSpec& f : s.outputs) add(f);
  m.intermediate_size = offset == 0 ? 64 : offset;
  m.inputs = {0, 1};
  m.outputs = {1, 1};
  m.segments[0].inputs = m.inputs;
  m.segments[0].outputs = m.outputs;
  qb::Segment cpu;
  cpu.type = s.type;
  cpu.core_mask = static_cast<uint8_t>(s.version_word);
  cpu.op_major = static_cast<uint8_t>(s.version_word >> 8);
  cpu.op_minor = static_cast<uint8_t>(s.version_word >> 16);
  cpu.op_patch = static_cast<uint8_t>(s.version_word >> 24);
  cpu.inputs = {2, static_cast<uint32_t>(s.inputs.size())};
  cpu.outputs = {2 + static_cast<uint32_t>(s.inputs.size()),
                 static_cast<uint32_t>(s.outputs.size())};
  cpu.params = s.params;
  cpu.field68 = s.params_size;
  m.segments.push_back(cpu);
  return m;
}

class Harness {
 public:
  explicit Harness(const Segment& s, const std::string& march = "Q5 ", uint32_t ri_id = 40)
      : id_(ri_id), segment_(s) {
    qb::QxmFile file;
    file.SetMarch(march);
    file.models.push_back(ModelFor(s));
    written_ = qb::Write(file);
    Check(qxrtLoadQXMFromAddr(&qxm_, written_.bytes.data(), written_.bytes.size()));
    Check(qxrtGetModelHandle(&model_, qxm_, "hostops"));
    if (error != qxrtSuccess) return;
    Check(qxrtInternalDeviceMalloc(&input_, 4096, 0, QXRT_POOL_NONE));
    Check(qxrtInternalDeviceMalloc(&output_, 4096, 0, QXRT_POOL_NONE));
    if (error != qxrtSuccess) return;
    qxrt_ri_input_info_t info = {};
    info.input_source = QXRT_INPUT_SOURCE_DDR;
    info.feature_handle = qxrtInternalMakeFeatureHandle(qxrt::HandleSlot(qxm_), 0, 0);
    info.feature_ptr = reinterpret_cast<uint64_t>(input_);
    qxrt_ri_config_t config = {};
    config.version = QXRT_RI_CONFIG_VERSION;
    config.reserved_word = 3;
    config.output_region = reinterpret_cast<uint64_t>(output_);
    config.output_region_size = 4096;
    const qxrt_ri_input_info_t* per_input[1] = {&info};
    const uint32_t counts[1] = {1};
    qxrt_funccall_t* fcs = nullptr;
    uint32_t count = 0;
    Check(qxrtRiBatchStart(&fcs, &count, model_, per_input, counts, &config, id_, 7));
    started_ = error == qxrtSuccess;
  }
  ~Harness() {
    if (started_) qxrtRiDestroy(id_);
    if (input_ != nullptr) qxrtInternalOpuMemFree(input_);
    if (output_ != nullptr) qxrtInternalOpuMemFree(output_);
    if (qxm_ != 0) qxrtOffloadQXM(qxm_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  uint32_t id() const { return id_; }
  // The segment record under test (segment 1 of the loaded model).
  const uint8_t* segment() const { return qxrt::RiSegment(&qxrt_ri_table[id_], 1); }
  qxrt_feature_handle_t InputHandle(uint32_t k) const {
    return qxrt::Load<uint64_t>(qxrtInternalGetSegmentInputFeatureHandles(segment()), 8ll * k);
  }
  qxrt_feature_handle_t OutputHandle(uint32_t k) const {
    return qxrt::Load<uint64_t>(qxrtInternalGetSegmentOutputFeatureHandles(segment()), 8ll * k);
  }
  // The device's view of a feature's stored bytes.
  uint8_t* Device(qxrt_feature_handle_t feature, uint64_t size) const {
    uint64_t address = 0;
    if (qxrtRiGetFeatureOpuAddress(&address, id_, feature) != qxrtSuccess) return nullptr;
    return static_cast<uint8_t*>(
        opu_standin_device_view(reinterpret_cast<void*>(address), static_cast<uint32_t>(size)));
  }
  // Writes stored bytes (at most the feature's size) as the device sees
  // them; inputs or outputs the segment does not have are ignored.
  void WriteInput(uint32_t k, const std::vector<uint8_t>& bytes) {
    if (k < segment_.inputs.size()) Write(InputHandle(k), StoredBytes(segment_.inputs[k]), bytes);
  }
  void WriteOutput(uint32_t k, const std::vector<uint8_t>& bytes) {
    if (k < segment_.outputs.size())
      Write(OutputHandle(k), StoredBytes(segment_.outputs[k]), bytes);
  }
  std::vector<uint8_t> ReadOutput(uint32_t k) const {
    if (k >= segment_.outputs.size()) return {};
    return Read(OutputHandle(k), StoredBytes(segment_.outputs[k]));
  }

  // Runs the segment through the run instance (the cursor moves on); the
  // number of function calls that follow goes to `count`.
  enumqxrtError Continue(uint32_t* count = nullptr) {
    qxrt_funccall_t* fcs = nullptr;
    uint32_t n = 0;
    const enumqxrtError status = qxrtRiContinue(&fcs, &n, id_, 7);
    if (count != nullptr) *count = n;
    return status;
  }
  // The device address of input or output k.
  uint64_t InputAddress(uint32_t k) const { return Address(InputHandle(k)); }
  uint64_t OutputAddress(uint32_t k) const { return Address(OutputHandle(k)); }
  // Calls an operator on the segment directly.
  enumqxrtError Run(qxrt_cpu_operator_fn op) const { return op(id_, segment()); }

  enumqxrtError error = qxrtSuccess;  // first failure of set-up

 private:
  void Check(enumqxrtError status) {
    if (error == qxrtSuccess) error = status;
  }
  uint64_t Address(qxrt_feature_handle_t feature) const {
    uint64_t address = 0;
    qxrtRiGetFeatureOpuAddress(&address, id_, feature);
    return address;
  }
  void Write(qxrt_feature_handle_t feature, uint64_t size, const std::vector<uint8_t>& bytes) {
    uint8_t* at = Device(feature, size);
    if (at != nullptr && !bytes.empty())
      memcpy(at, bytes.data(), bytes.size() < size ? bytes.size() : size);
  }
  std::vector<uint8_t> Read(qxrt_feature_handle_t feature, uint64_t size) const {
    const uint8_t* at = Device(feature, size);
    if (at == nullptr) return {};
    return std::vector<uint8_t>(at, at + size);
  }

  uint32_t id_;
  Segment segment_;
  qb::Written written_;
  qxrt_qxm_handle_t qxm_ = 0;
  qxrt_model_handle_t model_ = 0;
  void* input_ = nullptr;
  void* output_ = nullptr;
  bool started_ = false;
};

}  // namespace hostops_testing

#endif  // QXRT_HOSTOPS_TESTING_HARNESS_H_
