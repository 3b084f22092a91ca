// The frame every host-side segment operator shares.
//
// A host operator runs one CPU segment of a run instance: it reads features
// that earlier segments left in accelerator memory and writes its results back
// for the segments that follow. The frame gives it
//
//   * the segment's counts, features and parameter record (with its size
//     check and the version rule: mask 0xFFFF00, accepted 0x000100, 0x010100,
//     0x020100);
//   * the raw fetch, a CPU view of a feature exactly as stored;
//   * output views for a direct write-back in stored form, and the write-back
//     with re-layout (pad to the aligned dimensions, convert from native NHWC
//     into the output's layout, copy to accelerator memory);
//   * scope guards that release every view and host buffer on every path.
//
// A typical operator:
//
//   hostops::Feature in, out;
//   QXRT_RETURN_IF_ERROR(hostops::GetInput(&in, segment, 0));
//   hostops::View view;
//   QXRT_RETURN_IF_ERROR(hostops::FetchRaw(&view, ri_id, in, in.aligned_bytes));
//   ... compute a dense result over out's valid dimensions ...
//   QXRT_RETURN_IF_ERROR(hostops::WriteBack(ri_id, out, result, false));
//
// Every byte count against a device buffer stays within the feature's aligned
// total byte size and within the accelerator block the feature lies in (else
// 24, reported before any access). Nothing here keeps
// state: run instances may run operators at the same time.
#ifndef QXRT_HOSTOPS_FRAME_H_
#define QXRT_HOSTOPS_FRAME_H_

#include <stdint.h>

#include "qxm/format.h"
#include "qxrt/qxrt_layout.h"
#include "ri/ri_run.h"

// One row of the segment operator type table.
typedef struct qxrt_cpu_operator_table_entry_t {
  uint32_t type;
  const char* name;
} qxrt_cpu_operator_table_entry_t;

extern "C" {

// The 17 segment operator types, in type order: 0 "opu_compact_node" to
// 16 "detection_post_process" (11 "pool" and 15 "scatter" have no host
// operator).
QXRT_API extern const qxrt_cpu_operator_table_entry_t
    qxrt_cpu_operator_table[QXRT_CPU_OPERATOR_TYPES];

// The name of a segment operator type; 24 (no report) above 16.
QXRT_API enumqxrtError qxrtInternalGetCpuOperatorTypeName(const char** name, uint32_t type);

// Converts one value between the element types 1 (int8) to 10 (uint64):
// integers wrap to the target width; floats truncate toward zero, saturating
// at 32 bits (64 for int64 and uint64 targets, NaN giving 0) before that
// wrap. Any other type: 24 (no report), nothing written.
QXRT_API enumqxrtError qxrtInternalConvertElement(const void* src, uint32_t src_type, void* dst,
                                                  uint32_t dst_type);

}  // extern "C"

namespace qxrt {
namespace hostops {

// The accepted parameter-record versions (masked version words).
constexpr uint32_t kVersion0 = 0x000100u, kVersion1 = 0x010100u, kVersion2 = 0x020100u;
constexpr uint32_t kVersionMask = 0xFFFF00u;

// a * b, UINT64_MAX when the product does not fit (0 when either is 0).
inline uint64_t SatMul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > UINT64_MAX / b ? UINT64_MAX : a * b;
}
inline uint64_t SatAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The facts of one feature that operators read.
struct Feature {
  qxrt_feature_handle_t handle = 0;
  const uint8_t* record = nullptr;
  qxrt_element_type_t type = QXRT_ELEMENT_UNKNOWN;
  qxrt_layout_type_t layout = NHWC_NATIVE;
  uint32_t flags = 0;
  uint32_t aligned[4] = {};    // n, h, w, c as stored
  uint32_t valid[4] = {};      // the meaningful part
  uint32_t aligned_bytes = 0;  // the feature's aligned total byte size
  uint32_t es = 0;             // element size; 0 for a type without one

  bool big_endian() const { return (flags & QXRT_FEATURE_FLAG_BIG_ENDIAN) != 0; }
  uint64_t AlignedCount() const {
    return SatMul(SatMul(aligned[0], aligned[1]), SatMul(aligned[2], aligned[3]));
  }
  uint64_t ValidCount() const {
    return SatMul(SatMul(valid[0], valid[1]), SatMul(valid[2], valid[3]));
  }
  // Bytes of the dense tensor over the aligned dimensions (saturated).
  uint64_t AlignedDenseBytes() const { return SatMul(AlignedCount(), es); }
  // Valid <= aligned in every dimension.
  bool ValidInsideAligned() const {
    for (int k = 0; k < 4; ++k)
      if (valid[k] > aligned[k]) return false;
    return true;
  }
  qxrt_dimension_t AlignedDimension() const {
    return {aligned[0], aligned[1], aligned[2], aligned[3]};
  }
  qxrt_dimension_t ValidDimension() const { return {valid[0], valid[1], valid[2], valid[3]}; }
  qxrt_dims_t AlignedDims() const { return Dims(aligned); }
  qxrt_dims_t ValidDims() const { return Dims(valid); }

 private:
  static qxrt_dims_t Dims(const uint32_t* d) {
    return {static_cast<int32_t>(d[0]), static_cast<int32_t>(d[1]), static_cast<int32_t>(d[2]),
            static_cast<int32_t>(d[3])};
  }
};

// Segment fields.
inline uint32_t InputCount(const uint8_t* segment) {
  return QXRT_READ(segment, qxrt_segment_info_t, input_count);
}
inline uint32_t OutputCount(const uint8_t* segment) {
  return QXRT_READ(segment, qxrt_segment_info_t, output_count);
}
inline uint32_t ParamsSize(const uint8_t* segment) {
  return QXRT_READ(segment, qxrt_segment_info_t, params_size);
}
// The version word masked by 0xFFFF00.
inline uint32_t MaskedVersion(const uint8_t* segment) {
  return Load<uint32_t>(segment, offsetof(qxrt_segment_info_t, core_mask)) & kVersionMask;
}

// Feature facts of a handle, of input k or of output k of a segment (the
// index is not checked against the counts).
enumqxrtError GetFeature(Feature* feature, qxrt_feature_handle_t handle);
enumqxrtError GetInput(Feature* feature, const uint8_t* segment, uint32_t k);
enumqxrtError GetOutput(Feature* feature, const uint8_t* segment, uint32_t k);

// The parameter record, when it holds at least min_size bytes; else 52
// (reported).
enumqxrtError GetParams(const uint8_t** params, const uint8_t* segment, uint32_t min_size);

// A host buffer from the malloc or calloc hook of count x size bytes;
// 7 (reported) on overflow or failure.
enumqxrtError HostMalloc(HostBuffer* out, uint64_t count, uint64_t size);
enumqxrtError HostCalloc(HostBuffer* out, uint64_t count, uint64_t size);

// A CPU view of a feature's accelerator memory: the accelerator buffer itself
// when the CPU addresses it directly, else staging memory. Released on scope
// exit.
class View {
 public:
  View() = default;
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(cpu_); }
  uint32_t size() const { return size_; }
  void* device() const { return device_; }

  // Views `size` bytes at the feature's device address; 24 when size exceeds
  // the feature's aligned total byte size or the room its accelerator block
  // leaves from that address (qxrtInternalRiGetFeatureOpuRange), whose
  // refusals pass through. Nothing is copied; Fetch and Commit touch only
  // the viewed bytes.
  enumqxrtError Open(uint32_t ri_id, const Feature& feature, uint64_t size);
  // Raw fetch: Open, then the copy from accelerator memory (at least a cache
  // invalidation).
  enumqxrtError Fetch(uint32_t ri_id, const Feature& feature, uint64_t size);
  // Copies the whole view, or its first `size` bytes, to accelerator memory
  // (at least a cache clean).
  enumqxrtError Commit() const { return Commit(size_); }
  enumqxrtError Commit(uint32_t size) const { return Commit(0, size); }
  // Copies `size` bytes from `offset` of the view.
  enumqxrtError Commit(uint64_t offset, uint64_t size) const;

 private:
  void* cpu_ = nullptr;
  void* device_ = nullptr;
  uint32_t size_ = 0;
};

// Converted fetch (kinds 1 to 4 of qxrtInternalRiGetFeatureData) into a host
// buffer.
enumqxrtError FetchConverted(HostBuffer* out, uint32_t ri_id, qxrt_feature_handle_t feature,
                             uint32_t kind);

// Write-back with re-layout: the dense result over the output's valid
// dimensions (native NHWC, the output's element type) padded to its aligned
// dimensions, converted into its layout (bytes reversed when big_endian),
// copied to accelerator memory over its aligned total byte size.
enumqxrtError WriteBack(uint32_t ri_id, const Feature& output, const void* dense, bool big_endian);

}  // namespace hostops
}  // namespace qxrt

#endif  // QXRT_HOSTOPS_FRAME_H_
