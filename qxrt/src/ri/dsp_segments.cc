// DSP task binaries: packing the DSP and accelerator segments of a stage,
// physical addresses of funccalls and feature descriptors.
#include "ri/dsp_segments.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "cnn_intf.h"
#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "qxm/format.h"
#include "qxm/load.h"
#include "ri/ri_config.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

// Segment type values of the two DSP operators packed here, pool and scatter.
constexpr uint32_t kPool = 11;
constexpr uint32_t kScatter = 15;
constexpr uint64_t kFuncCallBytes = sizeof(qxrt_funccall_t);
// Payload bytes of a pool entry and of a scatter entry; both the sizing pass and the fill pass
// rely on them.
constexpr uint64_t kPoolPayload = 152;
constexpr uint64_t kScatterPayload = 168;
// The binary header holds ri_id at byte 0 and the entry count at byte 4, and entries start at byte
// 16. Each entry has a 40-byte header before its payload. An accelerator payload begins with an
// 8-byte header of funccall count and control word.
constexpr uint64_t kHeaderBytes = 16;
constexpr uint64_t kEntryHeaderBytes = 40;
constexpr uint64_t kOpuPayloadHeader = 8;
// Parameter words written after the pool descriptors, starting at payload offset 112.
constexpr uint32_t kPoolWords[8] = {2, 2, 0, 0, 2, 2, 0, 1};
constexpr int32_t kBinaryAllocFlags = 1;

// Entry header fields.
constexpr size_t kOpType = 0;
// Entry header offsets, in order: op type (u32, 0 for accelerator entries), header size (u64),
// entry size (u64), payload size (u32), and the size of the following entry (u32). That last field
// is filled in once the next entry is laid out.
constexpr size_t kHeaderSize = 8;
constexpr size_t kEntrySize = 16;
constexpr size_t kPayloadSize = 24;
constexpr size_t kNextEntrySize = 28;

// Rounds p up to a multiple of m, and m must be non-zero. Example: RoundUpTo(200, 152) is 304.
uint64_t RoundUpTo(uint64_t p, uint64_t m) { return (p + m - 1) / m * m; }

// Accelerator and DSP segments are the classes packed together into one binary.
bool Packable(uint32_t cls) { return cls == QXRT_EXECUTOR_OPU || cls == QXRT_EXECUTOR_DSP; }

// The control word of accelerator entries, read every time.
uint32_t OpuControlWord() {
  // The value is parsed as hex on every call. An unset variable, or text strtol can't parse, gives
  // 0.
  const char* text = getenv(QXRT_XTENSA_OPU_CTRL_ENV);
  return text == nullptr ? 0 : static_cast<uint32_t>(strtol(text, nullptr, 16));
}

// The physical address of a non-zero address; 40 when there is none.
enumqxrtError ToPhysical(uint64_t* address) {
  // A zero address stays zero and succeeds. A non-zero address whose translation comes back as 0
  // fails.
  if (*address == 0) return qxrtSuccess;
  const uint64_t phys = opu_mem_phyaddr(reinterpret_cast<const void*>(*address));
  if (phys == 0) return QXRT_REPORT(qxrtErrorInvalidAddress);
  *address = phys;
  return qxrtSuccess;
}

// The binary under construction: every write is checked against its size.
class Binary {
 public:
  Binary(uint8_t* view, uint64_t size) : view_(view), size_(size) {}
  template <typename T>
  enumqxrtError Put(uint64_t at, T value) {
    // at is checked against size_ first, so the subtraction cannot wrap and at + sizeof value is
    // never computed.
    if (at > size_ || size_ - at < sizeof value) return QXRT_REPORT(qxrtErrorForDeveloper);
    memcpy(view_ + at, &value, sizeof value);
    return qxrtSuccess;
  }
  // room bytes at `at`, or null.
  uint8_t* Room(uint64_t at, uint64_t room) {
    // Uses the same bounds rule as Put.
    return at <= size_ && size_ - at >= room ? view_ + at : nullptr;
  }

 private:
  uint8_t* view_;
  uint64_t size_;
};

// The payload of a pool or scatter segment: its descriptors (and the pool
// parameter words); 24 when the segment has too few features.
enumqxrtError FillDspPayload(Binary* binary, uint64_t payload, const uint8_t* segment,
                             uint32_t type, uint32_t ri_id, uint64_t* payload_size) {
  // Pool needs one input and one output; scatter needs two inputs and one output. Any extra
  // features are ignored.
  const uint32_t inputs = QXRT_READ(segment, qxrt_segment_info_t, input_count);
  const uint32_t outputs = QXRT_READ(segment, qxrt_segment_info_t, output_count);
  const uint32_t needed_inputs = type == kPool ? 1 : 2;
  if (inputs < needed_inputs || outputs < 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  const uint8_t* in = qxrtInternalGetSegmentInputFeatureHandles(segment);
  const uint8_t* out = qxrtInternalGetSegmentOutputFeatureHandles(segment);
  // Descriptor order is input 0 then output 0 for pool, and inputs 0 and 1 then output 0 for
  // scatter. Each handle is read as a 64-bit word from the segment's handle arrays.
  qxrt_feature_handle_t features[3] = {qxrt::Load<uint64_t>(in, 0), 0, 0};
  uint32_t count = 2;
  if (type == kPool) {
    QXRT_LOG_INFO(4, "set info for pool input\n");
    features[1] = qxrt::Load<uint64_t>(out, 0);
    for (uint32_t k = 0; k < 8; ++k) {
      QXRT_RETURN_IF_ERROR(binary->Put<uint32_t>(payload + 112 + 4 * k, kPoolWords[k]));
    }
    *payload_size = kPoolPayload;
  } else {
    QXRT_LOG_INFO(4, "set info for scatter input\n");
    features[1] = qxrt::Load<uint64_t>(in, 8);
    features[2] = qxrt::Load<uint64_t>(out, 0);
    count = 3;
    *payload_size = kScatterPayload;
  }
  for (uint32_t k = 0; k < count; ++k) {
    qxrt_xtensa_feature_info_t info;
    QXRT_RETURN_IF_ERROR(setXtensaFeatureInfoByQxrtFeatureInfo(&info, features[k], ri_id));
    // Descriptors are laid back to back from the start of the payload, and each one is
    // bounds-checked against the binary.
    uint8_t* room = binary->Room(payload + sizeof info * k, sizeof info);
    if (room == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
    memcpy(room, &info, sizeof info);
  }
  return qxrtSuccess;
}

// The payload of an accelerator segment: its generated funccalls with
// physical addresses.
enumqxrtError FillOpuPayload(Binary* binary, uint64_t payload, const uint8_t* segment,
                             uint32_t ri_id, uint32_t interrupt_num, uint64_t* device_time,
                             uint64_t* payload_size) {
  // Funccalls are generated straight into the binary after the 8-byte payload header. The room
  // reserved is the segment's stored funccall count, the same count the sizing pass used.
  const uint32_t stored = QXRT_READ(segment, qxrt_segment_info_t, funccall_count);
  uint8_t* room = binary->Room(payload + kOpuPayloadHeader, kFuncCallBytes * stored);
  if (room == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  auto* fcs = reinterpret_cast<qxrt_funccall_t*>(room);
  uint32_t n = 0;
  QXRT_RETURN_IF_ERROR(qxrtInternalGenFunccallForSegment(fcs, &n, ri_id, interrupt_num, 0));
  if (n == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The count and control word are written only after generation produced at least one funccall.
  QXRT_RETURN_IF_ERROR(binary->Put<uint32_t>(payload, n));
  QXRT_RETURN_IF_ERROR(binary->Put<uint32_t>(payload + 4, OpuControlWord()));
  // Each funccall's estimated time is added to the caller's running device time, and its addresses
  // are converted to physical because the DSP triggers it.
  for (uint32_t k = 0; k < n; ++k) {
    *device_time += fcs[k].estimated_time_us;
    QXRT_RETURN_IF_ERROR(qxrtInternalXtensaFcAddrV2P(&fcs[k]));
  }
  *payload_size = kOpuPayloadHeader + kFuncCallBytes * n;
  return qxrtSuccess;
}

// The accelerator buffer of a binary and its CPU view; the view is released
// on scope exit when it is a staging buffer of its own.
struct Buffer {
  // opu is never freed by this struct, because the accelerator buffer's release is queued for the
  // next segment once it is allocated.
  void* opu = nullptr;
  void* view = nullptr;
  ~Buffer() {
    if (view != nullptr && view != opu) qxrtInternalReleaseCpuStagingBuffer(view);
  }
};

}  // namespace

extern "C" {

// Converts a funccall's addresses to physical in place: the instruction and both debug addresses,
// and on R31 also both heap bases and every register whose kind is address. It stops at the first
// failure, leaving earlier fields already converted.
enumqxrtError qxrtInternalXtensaFcAddrV2P(qxrt_funccall_t* fc) {
  if (fc == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  QXRT_LOG_INFO(4, "convert address for fc generated on cpu, triggered on dsp\n");
  QXRT_RETURN_IF_ERROR(ToPhysical(&fc->inst_addr));
  QXRT_RETURN_IF_ERROR(ToPhysical(&fc->model_debug_addr));
  QXRT_RETURN_IF_ERROR(ToPhysical(&fc->debug_addr));
  if (fc->march != QXRT_MARCH_R31) return qxrtSuccess;
  QXRT_RETURN_IF_ERROR(ToPhysical(&fc->r31.heap_base[0]));
  QXRT_RETURN_IF_ERROR(ToPhysical(&fc->r31.heap_base[1]));
  for (uint32_t r = 0; r < 12; ++r) {
    if (fc->r31.reg_kind[r] == QXRT_R31_REG_KIND_ADDRESS) {
      QXRT_RETURN_IF_ERROR(ToPhysical(&fc->r31.reg[r]));
    }
  }
  return qxrtSuccess;
}

// Fills a DSP feature descriptor from the feature's record: four valid and four aligned dims,
// element type, layout, and the physical address of the feature's accelerator buffer for this
// instance.
enumqxrtError setXtensaFeatureInfoByQxrtFeatureInfo(qxrt_xtensa_feature_info_t* info,
                                                    qxrt_feature_handle_t feature, uint32_t ri_id) {
  if (info == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint8_t* record = nullptr;
  QXRT_RETURN_IF_ERROR(qxrt::GetFeatureRecord(&record, feature));
  for (int k = 0; k < 4; ++k) {
    info->valid_dims[k] = static_cast<int32_t>(qxrt::ValidDim(record, k));
    info->aligned_dims[k] = static_cast<int32_t>(qxrt::AlignedDim(record, k));
  }
  info->element_type = QXRT_READ(record, qxrt_feature_info_t, element_type);
  info->layout = QXRT_READ(record, qxrt_feature_info_t, layout);
  uint64_t address = 0;
  QXRT_RETURN_IF_ERROR(qxrtRiGetFeatureOpuAddress(&address, ri_id, feature));
  QXRT_RETURN_IF_ERROR(ToPhysical(&address));
  info->phys_addr = address;
  QXRT_LOG_INFO(4, "set xtensa feature address = %#lx\n", static_cast<unsigned long>(address));
  info->reserved = 0;
  return qxrtSuccess;
}

// Packs the consecutive accelerator and DSP segments of one stage, starting at the cursor, into
// one accelerator binary. It returns the binary's size, its physical address and the summed device
// time estimate. On success the cursor points past the packed segments, and host_time_us is never
// written.
enumqxrtError qxrtInternalForwardReadyDspAndOpuSegments(uint32_t* size, uint64_t* phys_addr,
                                                        uint32_t* device_time_us,
                                                        uint32_t* host_time_us, uint32_t stage,
                                                        uint32_t ri_id, uint32_t interrupt_num) {
  (void)host_time_us;  // the DSP path gives no host estimate
  if (size == nullptr || phys_addr == nullptr || device_time_us == nullptr) {
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  }
  if (qxrtInternalGetMarch() != QXRT_MARCH_R31) return QXRT_REPORT(qxrtErrorIllegalMARCH);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  // When the cursor is not on a DSP segment, this returns success without writing any output.
  if (ri->current_segment >= ri->segment_count ||
      qxrt::RiSegmentClass(ri, ri->current_segment) != QXRT_EXECUTOR_DSP) {
    return qxrtSuccess;
  }
  if (ri->batch_count > 1) {
    QXRT_LOG_ERROR(
        "DSP segments can not be forwarded with runtime batch number (%u) bigger than 1.\n",
        ri->batch_count);
    return QXRT_REPORT(qxrtErrorIllegalModel);
  }
  const qxrt_model_runtime_info_t* rt = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetModelRuntimeInfo(&rt, ri->model));
  if (rt == nullptr) return QXRT_REPORT(qxrtErrorForDeveloper);
  const uint32_t c0 = ri->current_segment;
  auto type_of = [ri](uint32_t s) {
    return QXRT_READ(qxrt::RiSegment(ri, s), qxrt_segment_info_t, type);
  };

  // Sizing pass: the payloads, each kind rounded to its own size.
  uint64_t p = 0;
  uint32_t taken = 0;
  // The run ends at the first segment that is neither accelerator nor DSP, or that belongs to
  // another stage.
  for (uint32_t s = c0; s < ri->segment_count && Packable(qxrt::RiSegmentClass(ri, s)); ++s) {
    if (rt->segment_stage[s] != stage) {
      QXRT_LOG_INFO(4, "dsp segment[%u] is pending due to dependency of jit segments.\n", s);
      break;
    }
    if (qxrt::RiSegmentClass(ri, s) == QXRT_EXECUTOR_OPU) {
      const uint64_t stored =
          QXRT_READ(qxrt::RiSegment(ri, s), qxrt_segment_info_t, funccall_count);
      // An accelerator payload starts at the next multiple of the funccall size F. Example: from p
      // = 0 with 2 stored funccalls, p becomes 2F + 8; a following pool then gives RoundUpTo(2F +
      // 8, 152) + 152.
      p = ((p + kFuncCallBytes - 1) / kFuncCallBytes + stored) * kFuncCallBytes + kOpuPayloadHeader;
    } else if (type_of(s) == kPool) {
      p = RoundUpTo(p, kPoolPayload) + kPoolPayload;
    } else if (type_of(s) == kScatter) {
      p = RoundUpTo(p, kScatterPayload) + kScatterPayload;
    }
    ++taken;
  }
  if (taken == 0) return QXRT_REPORT(qxrtErrorForDeveloper);
  // The 16-byte header plus 40 bytes per entry is rounded up to a multiple of 4096. Example: 3
  // entries give (120 + 4111) / 4096 * 4096 = 4096. The rounding only adds bytes, and Binary
  // bounds-checks every write against this total.
  const uint64_t total = p + (kEntryHeaderBytes * taken + 4111) / 4096 * 4096;
  if (total > UINT32_MAX) return QXRT_REPORT(qxrtErrorIllegalQXM);
  const uint32_t bytes = static_cast<uint32_t>(total);

  // From here on every failure sets the cursor back, but for an unknown
  // DSP operator type.
  auto back = [ri, c0](enumqxrtError status) {
    ri->current_segment = c0;
    return status;
  };
  Buffer buffer;
  // The release is queued right after allocation, so the buffer outlives this call until the next
  // segment. If queuing fails, the buffer is freed here instead.
  enumqxrtError status =
      qxrtInternalDeviceMalloc(&buffer.opu, bytes, kBinaryAllocFlags, QXRT_POOL_NEAR);
  if (status != qxrtSuccess) return back(QXRT_REPORT(status));
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(buffer.opu), QXRT_RI_MEM_OPU,
                                          bytes, 1};
  status = qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry);
  if (status != qxrtSuccess) {
    qxrtInternalOpuMemFree(buffer.opu);
    buffer.opu = nullptr;
    return back(QXRT_REPORT(status));
  }
  status = qxrtInternalGetCpuStagingBuffer(&buffer.view, bytes, kBinaryAllocFlags, QXRT_POOL_NEAR,
                                           buffer.opu);
  if (status != qxrtSuccess) return back(QXRT_REPORT(status));
  Binary binary(static_cast<uint8_t*>(buffer.view), bytes);
  status = binary.Put<uint32_t>(0, ri_id);
  if (status == qxrtSuccess) status = binary.Put<uint32_t>(4, taken);
  if (status != qxrtSuccess) return back(QXRT_REPORT(status));

  // Fill pass.
  uint64_t offset = kHeaderBytes;
  uint64_t previous = 0;  // the previous entry's offset, 0 for none
  uint64_t device_time = 0;
  // The fill pass advances the cursor once per entry written, so on success it ends on the first
  // segment that was not packed.
  while (ri->current_segment < ri->segment_count &&
         Packable(qxrt::RiSegmentClass(ri, ri->current_segment)) &&
         (ri->current_segment == 0 || rt->segment_stage[ri->current_segment] == stage)) {
    const uint8_t* segment = qxrt::RiSegment(ri, ri->current_segment);
    const bool opu = qxrt::RiSegmentClass(ri, ri->current_segment) == QXRT_EXECUTOR_OPU;
    const uint32_t type = type_of(ri->current_segment);
    if (!opu && type != kPool && type != kScatter) {
      return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
    }
    status = binary.Put<uint32_t>(offset + kOpType, opu ? 0 : type);
    if (status == qxrtSuccess)
      status = binary.Put<uint64_t>(offset + kHeaderSize, kEntryHeaderBytes);
    uint64_t payload_size = 0;
    const uint64_t payload = offset + kEntryHeaderBytes;
    if (status == qxrtSuccess) {
      status = opu ? FillOpuPayload(&binary, payload, segment, ri_id, interrupt_num, &device_time,
                                    &payload_size)
                   : FillDspPayload(&binary, payload, segment, type, ri_id, &payload_size);
    }
    // Entries are laid back to back with no padding, so the next entry starts at offset + 40 +
    // payload size.
    const uint64_t entry_size = kEntryHeaderBytes + payload_size;
    if (status == qxrtSuccess)
      status = binary.Put<uint32_t>(offset + kPayloadSize, static_cast<uint32_t>(payload_size));
    if (status == qxrtSuccess) status = binary.Put<uint64_t>(offset + kEntrySize, entry_size);
    // The first entry has no predecessor. Each later entry writes its own size into the previous
    // entry's next-entry field.
    if (status == qxrtSuccess && previous != 0) {
      status = binary.Put<uint32_t>(previous + kNextEntrySize, static_cast<uint32_t>(entry_size));
    }
    if (status != qxrtSuccess) return back(QXRT_REPORT(status));
    previous = offset;
    offset += entry_size;
    ++ri->current_segment;
  }
  // This only logs why packing stopped; the pending segment stays at the cursor for a later call.
  if (ri->current_segment < ri->segment_count &&
      Packable(qxrt::RiSegmentClass(ri, ri->current_segment)) &&
      rt->segment_stage[ri->current_segment] != stage) {
    QXRT_LOG_INFO(4, "dsp segment[%u] is pending due to dependency of jit segments.\n",
                  ri->current_segment);
  }

  // The whole buffer is copied, including any rounding bytes past the last entry.
  status = qxrtInternalCopyCpuToOpu(buffer.opu, buffer.view, bytes);
  if (status != qxrtSuccess) return back(QXRT_REPORT(status));
  uint64_t phys = reinterpret_cast<uint64_t>(buffer.opu);
  status = ToPhysical(&phys);
  if (status != qxrtSuccess) return back(QXRT_REPORT(status));
  *size = bytes;
  *phys_addr = phys;
  *device_time_us = static_cast<uint32_t>(std::min<uint64_t>(device_time, UINT32_MAX));
  return qxrtSuccess;
}

}  // extern "C"
