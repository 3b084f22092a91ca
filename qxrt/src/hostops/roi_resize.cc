// Bilinear ROI resize on the accelerator: the exported resize functions,
// which compile a resize into one funccall of a run instance of their own,
// and the resize-input operator (type 14).
#include <string.h>

#include <algorithm>

#include "core/config.h"
#include "core/dyn_array.h"
#include "core/memory.h"
#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "hostops/stream_queue.h"
#include "isa/gen_q5.h"
#include "isa/gen_r31.h"
#include "isa/inst_stream.h"
#include "ri/ri_record.h"

namespace {

using qxrt::HostBuffer;

// Byte size of one funccall record; NewRecords uses it to size allocations, and the feature-map
// path also uses it as the registered size of its one record.
constexpr uint32_t kFuncallBytes = sizeof(qxrt_funccall_t);
// Eight 4-byte groups, matching the loop in MakePadBlock (8 × 4 = 32).
constexpr uint32_t kPadBlockBytes = 32;

// Register numbers of the generated streams.
constexpr uint32_t kOutputRegister = 1;
// The generators receive register numbers, and the funccall fills the same registers with
// addresses and strides. The input register carries the luma (or feature) address on every march.
constexpr uint32_t kInputRegister = 3;
constexpr uint32_t kChromaRegister = 4;
constexpr uint32_t kLumaStrideRegister = 5;
constexpr uint32_t kChromaStrideRegister = 6;

// Positional aggregate initialisation, so the order must follow the field order of
// qxrt_resize_generators_t: image_r31, mimic_q5, feature_q5, fixed_r31.
const qxrt_resize_generators_t kGenerators = {
    &qxrt_internal_genImageRoiresizeInstR31,
    &qxrt_internal_genMimicResizerInstQ5Q5A,
    &qxrt_internal_genFeatureMapRoiResizeInstQ5Q5A,
    &qxrt_internal_genFixedSequenceInstR31,
};
// Mutable copy that every resize path calls through. qxrtInternalSetResizeGeneratorsForTest
// replaces it, and passing null there restores kGenerators.
qxrt_resize_generators_t g_generators = kGenerators;

// Q5 and Q5A share most rules here; R31 is handled apart.
bool IsQ5(uint32_t march) { return march == QXRT_MARCH_Q5 || march == QXRT_MARCH_Q5A; }

// Rounds x up to a multiple of m, for example Align(13, 8) = 16 and Align(16, 8) = 16; m must not
// be zero.
uint64_t Align(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

// The march rule: march must be the configured one; while none is
// configured, a known march is compare-exchanged in (its outcome is not
// looked at). 11 otherwise, the configuration unchanged.
enumqxrtError AdoptMarch(uint32_t march) {
  const uint32_t configured = qxrtInternalGetMarch();
  if (configured != QXRT_MARCH_UNKNOWN) {
    if (march != configured) return QXRT_REPORT(qxrtErrorIllegalMARCH);
    return qxrtSuccess;
  }
  // An unknown march is rejected before anything touches the configuration.
  if (!IsQ5(march) && march != QXRT_MARCH_R31) return QXRT_REPORT(qxrtErrorIllegalMARCH);
  qxrtInternalSetMarchIfUnknown(march);
  return qxrtSuccess;
}

// Claims ri_id for a resize (no model); the instance must then be in use.
enumqxrtError ClaimInstance(qxrt_ri_record_t** ri, uint32_t ri_id) {
  // RiInit marks the instance with the dummy model; the record lookup that follows is reported
  // here when it fails, since its status is not wrapped by the macro.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiInit(ri_id, QXRT_RI_DUMMY_MODEL));
  const enumqxrtError status = qxrtInternalGetRiRecord(ri, ri_id);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

// Queues a buffer for release with the instance.
enumqxrtError Register(uint32_t ri_id, const void* address, uint32_t kind, uint32_t size) {
  // The fields are the address, the memory kind, the byte size, and a trailing zero.
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(address), kind, size, 0};
  QXRT_RETURN_IF_ERROR(qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry));
  return qxrtSuccess;
}

// count zeroed funccall records from the calloc hook, registered with
// `registered_size`.
enumqxrtError NewRecords(qxrt_funccall_t** records, uint32_t ri_id, uint64_t count,
                         uint32_t registered_size) {
  // Keeps count × kFuncallBytes within 32 bits before the calloc hook runs.
  if (count > UINT32_MAX / kFuncallBytes) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  HostBuffer buffer;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostCalloc(&buffer, count, kFuncallBytes));
  // Ownership leaves `buffer` only after registration succeeds. If registration fails, the buffer
  // is still held by the HostBuffer when the function returns.
  QXRT_RETURN_IF_ERROR(Register(ri_id, buffer.get(), QXRT_RI_MEM_HOST, registered_size));
  *records = static_cast<qxrt_funccall_t*>(buffer.release());
  return qxrtSuccess;
}

// Writes `size` bytes at a device address through a staging view: zeroes,
// then `bytes` (may be null) over the start.
enumqxrtError WriteDevice(void* device, uint64_t size, const uint8_t* bytes, uint32_t count) {
  // The staging view takes a 32-bit size, so larger regions are refused here.
  if (size > UINT32_MAX) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  void* cpu = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalGetCpuStagingBuffer(&cpu, static_cast<uint32_t>(size), 0,
                                                       QXRT_POOL_NONE, device));
  // The whole view is zeroed first, so any bytes beyond `count` are zero. With null `bytes` the
  // call simply clears the device range, which is how keep_ratio clears a region.
  memset(cpu, 0, size);
  if (bytes != nullptr) memcpy(cpu, bytes, count);
  const enumqxrtError status = qxrtInternalCopyCpuToOpu(device, cpu, static_cast<uint32_t>(size));
  // The staging view is released before the copy status is checked, so it is freed on a failed
  // copy too.
  qxrtInternalReleaseCpuStagingBuffer(cpu);
  if (status != qxrtSuccess) return QXRT_REPORT(status);
  return qxrtSuccess;
}

// The pad-value block of first- and second-march images: eight groups of
// (y, u, v) - 128, the fourth byte of each zero.
enumqxrtError MakePadBlock(void** block, uint32_t ri_id, uint32_t pad_y, uint32_t pad_u,
                           uint32_t pad_v) {
  QXRT_RETURN_IF_ERROR(qxrtInternalDeviceMalloc(block, kPadBlockBytes, 0, QXRT_POOL_EXACT));
  const enumqxrtError status = Register(ri_id, *block, QXRT_RI_MEM_OPU, kPadBlockBytes);
  // A failed registration means nothing would release the block with the instance, so it is freed
  // here and the pointer cleared.
  if (status != qxrtSuccess) {
    qxrtInternalOpuMemFree(*block);
    *block = nullptr;
    return status;
  }
  uint8_t groups[kPadBlockBytes] = {};
  for (uint32_t g = 0; g < 8; ++g) {
    // The subtraction wraps in uint32 and the cast keeps the low byte. For example, pad 16 stores
    // 144 and pad 128 stores 0, so the zero-pad call with 128, 128, 128 yields an all-zero block.
    groups[4 * g] = static_cast<uint8_t>(pad_y - 128);
    groups[4 * g + 1] = static_cast<uint8_t>(pad_u - 128);
    groups[4 * g + 2] = static_cast<uint8_t>(pad_v - 128);
  }
  QXRT_RETURN_IF_ERROR(WriteDevice(*block, kPadBlockBytes, groups, kPadBlockBytes));
  return qxrtSuccess;
}

// The stream of one resize: 8192 words per region on "Q5A", 4096 otherwise.
enumqxrtError NewStream(qxrt::hostops::InstStream* stream, uint32_t march, uint32_t roi_num) {
  // Capacity is counted in 8-byte words, for example 3 regions on Q5A give 24576 words.
  const uint64_t capacity = uint64_t{roi_num} * (march == QXRT_MARCH_Q5A ? 8192 : 4096);
  // Capacity × 8 bytes must fit in 32 bits.
  if (capacity > UINT32_MAX / 8) return QXRT_REPORT(qxrtErrorMemoryAllocationFail);
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayCreateInOpuCpuMem(
      &stream->array, 8, static_cast<uint32_t>(capacity), 1, QXRT_POOL_NEAR));
  return qxrtSuccess;
}

// Per-region output bytes of an image on `march` in `layout`; 0 when the
// layout does not suit the march.
uint64_t ImageRegionBytes(uint32_t march, uint32_t layout, uint32_t w, uint32_t h) {
  // For example, w = 13 and h = 10 on Q5 in NHCW_8W4C give 16 × 10 × 4 = 640 bytes.
  if (IsQ5(march) && layout == NHCW_8W4C) return Align(w, 8) * h * 4;
  if (IsQ5(march) && layout == NHCW_8W4C_S2D) return Align(w, 16) * h * 4;
  // R31 rounds width to 32 and height to 2, for example w = 100 and h = 51 give 128 × 52 × 4 =
  // 26624 bytes.
  if (march == QXRT_MARCH_R31 && layout == NHCW_2H32W4C) return Align(w, 32) * Align(h, 2) * 4;
  return 0;
}

// Per-region output bytes of a feature map in `layout`; 0 for other
// layouts.
uint64_t FeatureRegionBytes(uint32_t layout, uint32_t w, uint32_t h, uint32_t aligned_c) {
  switch (layout) {
    case NHCW_8W4C:
      // Only the 8W4C layouts scale with the aligned channel count; the 4H4W8C layouts always use
      // 8 bytes per position and 2H32W4C uses 4.
      return Align(w, 8) * h * aligned_c;
    case NHCW_8W4C_S2D:
      return Align(w, 16) * h * aligned_c;
    case NHCW_4H4W8C_4PEW:
      return Align(w, 16) * Align(h, 4) * 8;
    case NHCW_4H4W8C_4PEN:
      return Align(w, 4) * Align(h, 4) * 8;
    case NHCW_2H32W4C:
      return Align(w, 32) * Align(h, 2) * 4;
    default:
      return 0;
  }
}

// The region's box and output extents. With keep_ratio the longer side
// fills the destination and the area is zeroed first; 38 for an extent of
// 0; 42 for an empty region.
struct Region {
  // Coordinates are inclusive, so right = start_w + size_w − 1, and out_w and out_h are the
  // extents the generators write.
  int32_t left, top, right, bottom;
  uint32_t out_w, out_h;
};
enumqxrtError Measure(Region* r, const qxrt_roi_t& roi, uint32_t dest_w, uint32_t dest_h,
                      bool keep_ratio, uint32_t shift) {
  // Sizes are signed, so negative values are caught as well as zero.
  if (roi.size_w <= 0 || roi.size_h <= 0) return QXRT_REPORT(qxrtErrorInvalidRoi);
  // The edges are computed in 64 bits so that a start near INT32_MAX cannot overflow before the
  // range check.
  const int64_t right = int64_t{roi.start_w} + roi.size_w - 1;
  const int64_t bottom = int64_t{roi.start_h} + roi.size_h - 1;
  if (right > INT32_MAX || bottom > INT32_MAX) return QXRT_REPORT(qxrtErrorInvalidRoi);
  r->left = roi.start_w;
  r->top = roi.start_h;
  r->right = static_cast<int32_t>(right);
  r->bottom = static_cast<int32_t>(bottom);
  r->out_w = dest_w;
  r->out_h = dest_h;
  if (!keep_ratio) return qxrtSuccess;
  // The sizes are taken into fixed point by `shift` (8 on Q5, 16 on R31) so that the ratios keep
  // fractional precision.
  const uint64_t width = static_cast<uint64_t>(roi.size_w) << shift;
  const uint64_t height = static_cast<uint64_t>(roi.size_h) << shift;
  // The scale ratios compare as the 32-bit quotients they are on the board.
  const uint32_t scale_w = static_cast<uint32_t>(width) / dest_w;
  const uint32_t scale_h = static_cast<uint32_t>(height) / dest_h;
  // Example with shift 8, a 200×100 region and a 64×64 destination: width = 51200, height = 25600,
  // scale_w = 800, scale_h = 400. Since scale_h is not greater, out_w = 64 and out_h = (25600 × 64
  // / 200) >> 8 = 32.
  if (scale_h > scale_w) {
    r->out_h = dest_h;
    r->out_w = static_cast<uint32_t>((width * dest_h / static_cast<uint64_t>(roi.size_h)) >> shift);
  } else {
    r->out_w = dest_w;
    r->out_h =
        static_cast<uint32_t>((height * dest_w / static_cast<uint64_t>(roi.size_w)) >> shift);
  }
  // A very thin region can round its short side down to 0, which is refused.
  if (r->out_w == 0 || r->out_h == 0) return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  return qxrtSuccess;
}

// Ends, freezes and queues the stream, fills the instance's record and
// hands it back.
enumqxrtError Finish(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                     qxrt::hostops::InstStream* stream, qxrt_funccall_t* fc, qxrt_ri_record_t* ri,
                     uint32_t ri_id, uint32_t march) {
  // Every stream is closed with the march's return instruction before it is frozen.
  if (march == QXRT_MARCH_R31) {
    QXRT_RETURN_IF_ERROR(qxrt_internal_genRetInstR31(&stream->array));
  } else {
    QXRT_RETURN_IF_ERROR(qxrt_internal_genRetInstQ5Q5A(&stream->array, march == QXRT_MARCH_Q5A));
  }
  void* frozen = nullptr;
  // The frozen copy lives on the device. The queue call receives its full allocated byte size
  // (capacity × element size) for this instance.
  QXRT_RETURN_IF_ERROR(qxrtInternalDynArrayFreezeToOpu(&frozen, &stream->array));
  QXRT_RETURN_IF_ERROR(qxrt::hostops::QueueFrozenStream(
      ri_id, frozen, stream->array, stream->array.capacity * stream->array.element_size));
  fc->kind = 2;
  fc->march = march;
  fc->inst_addr = reinterpret_cast<uint64_t>(frozen);
  // inst_num is the number of words actually appended, which can be fewer than the capacity.
  fc->inst_num = stream->array.count;
  fc->core_index = 0;
  fc->ri_id = ri_id;
  fc->ri_id_valid = 1;
  // One funccall covers all regions, so the instance's last-funccall count is 1 whatever roi_num
  // is.
  ri->last_funccalls = fc;
  ri->last_funccall_count = 1;
  *funccalls = fc;
  *funccall_count = 1;
  // Printing happens only above log level 3, and a failure to print becomes the return status.
  if (qxrtInternalGetLogLevel() > 3) QXRT_RETURN_IF_ERROR(qxrtPrintFunccall(fc));
  return qxrtSuccess;
}

// The march's fixed sequence in front of a region; a march without one
// appends nothing and is no error.
enumqxrtError AppendFixedSequence(qxrt_dyn_array_t* stream, uint64_t* cycles, uint32_t march) {
  const enumqxrtError status = qxrtInternalAppendResizeFixedSequence(stream, cycles, march);
  // Only the not-implemented status is turned into success; any other failure passes through.
  return status == qxrtErrorFunctionNotImplemented ? qxrtSuccess : status;
}

uint32_t Microseconds(uint64_t cycles, uint32_t march) {
  // R31 gets no estimate because the R31 paths never add to the cycle total.
  if (!IsQ5(march)) return 0;
  // Cycles are divided by 800 on Q5 and by 1000 on Q5A; for example, 1,600,000 cycles on Q5 give
  // 2000.
  const uint64_t us = cycles / (march == QXRT_MARCH_Q5 ? 800 : 1000);
  // The result is clamped so the cast to 32 bits cannot wrap.
  return static_cast<uint32_t>(std::min<uint64_t>(us, UINT32_MAX));
}

}  // namespace

extern "C" {

void qxrtInternalSetResizeGeneratorsForTest(const qxrt_resize_generators_t* g) {
  g_generators = g != nullptr ? *g : kGenerators;
}

// The R31 sequence goes through the replaceable generator table, while the Q5 and Q5A sequences
// are called directly. Any other march returns not-implemented without a report, which
// AppendFixedSequence treats as success.
enumqxrtError qxrtInternalAppendResizeFixedSequence(qxrt_dyn_array_t* stream, uint64_t* cycles,
                                                    uint32_t march) {
  switch (march) {
    case QXRT_MARCH_R31:
      QXRT_RETURN_IF_ERROR(g_generators.fixed_r31(stream, 1));
      return qxrtSuccess;
    case QXRT_MARCH_Q5A:
      QXRT_RETURN_IF_ERROR(qxrt_internal_genFixedSequenceInstQ5A(stream, cycles));
      return qxrtSuccess;
    case QXRT_MARCH_Q5:
      QXRT_RETURN_IF_ERROR(qxrt_internal_genFixedSequenceInstQ5(stream, cycles));
      return qxrtSuccess;
    default:
      return qxrtErrorFunctionNotImplemented;
  }
}

enumqxrtError qxrtBilinearRoiResizeImageExt(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num, bool keep_ratio, uint32_t pad_y, uint32_t pad_u, uint32_t pad_v) {
  // In zero-pad mode the caller's pad values are ignored. As in the other wrappers, the output
  // stride passed on equals dest_w.
  if (pad_mode == QXRT_RESIZE_PAD_ZERO) pad_y = pad_u = pad_v = 0;
  return qxrtInternalBilinearRoiResizeImage(
      funccalls, funccall_count, y_addr, uv_addr, image_h, image_w, image_h_stride, has_uv,
      pad_mode, rois, roi_num, dest_w, dest_h, dest_w, output_layout, output_addr, ri_id, march,
      interrupt_num, keep_ratio, pad_y, pad_u, pad_v);
}

enumqxrtError qxrtBilinearRoiResizeImage(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                                         const void* y_addr, const void* uv_addr, uint32_t image_h,
                                         uint32_t image_w, uint32_t image_h_stride, bool has_uv,
                                         uint32_t pad_mode, const qxrt_roi_t* rois,
                                         uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
                                         uint32_t output_layout, void* output_addr, uint32_t ri_id,
                                         uint32_t march, uint32_t interrupt_num) {
  // Plain resize without keep_ratio; all pad values are 0.
  return qxrtInternalBilinearRoiResizeImage(
      funccalls, funccall_count, y_addr, uv_addr, image_h, image_w, image_h_stride, has_uv,
      pad_mode, rois, roi_num, dest_w, dest_h, dest_w, output_layout, output_addr, ri_id, march,
      interrupt_num, false, 0, 0, 0);
}

enumqxrtError qxrtBilinearRoiResizeImageKeepRatio(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num) {
  // The keep_ratio variant, which later requires QXRT_RESIZE_PAD_ZERO or fails per region.
  return qxrtInternalBilinearRoiResizeImage(
      funccalls, funccall_count, y_addr, uv_addr, image_h, image_w, image_h_stride, has_uv,
      pad_mode, rois, roi_num, dest_w, dest_h, dest_w, output_layout, output_addr, ri_id, march,
      interrupt_num, true, 0, 0, 0);
}

enumqxrtError qxrtInternalBilinearRoiResizeImage(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* y_addr, const void* uv_addr,
    uint32_t image_h, uint32_t image_w, uint32_t image_h_stride, bool has_uv, uint32_t pad_mode,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_stride, uint32_t output_layout, void* output_addr, uint32_t ri_id,
    uint32_t march, uint32_t interrupt_num, bool keep_ratio, uint32_t pad_y, uint32_t pad_u,
    uint32_t pad_v) {
  // Null pointers are reported with the memory-overflow code. uv_addr matters only when has_uv is
  // set.
  if (funccalls == nullptr || funccall_count == nullptr || rois == nullptr || y_addr == nullptr ||
      (has_uv && uv_addr == nullptr))
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  if (image_h == 0 || image_w == 0 || image_h_stride == 0)
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  if (dest_w == 0 || output_stride == 0 || dest_h == 0)
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  if (output_addr == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // Zero regions succeed before any instance is claimed; *funccalls is left untouched.
  if (roi_num == 0) {
    *funccall_count = 0;
    return qxrtSuccess;
  }
  // R31 stores this stride divided by 16 in its stride registers, so the division must be exact.
  if (image_h_stride % 16 != 0) {
    QXRT_LOG_ERROR("image h stride must be aligned to 16, but %u\n", image_h_stride);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  if (output_stride < dest_w) {
    QXRT_LOG_ERROR("bilinear resize output h stride %u < dest w %u!\n", output_stride, dest_w);
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  qxrt_ri_record_t* ri = nullptr;
  // The instance is claimed here; the crop step only looks up the record that is now in use.
  QXRT_RETURN_IF_ERROR(ClaimInstance(&ri, ri_id));
  // Reported where it fails (the unequal UV pad values without a report).
  return qxrtCropAndResizeNV12Image(funccalls, funccall_count, y_addr, uv_addr, image_h, image_w,
                                    image_h_stride, has_uv, pad_mode, rois, roi_num, dest_w, dest_h,
                                    output_stride, output_layout, output_addr, ri_id, march,
                                    interrupt_num, keep_ratio, pad_y, pad_u, pad_v);
}

enumqxrtError qxrtCropAndResizeNV12Image(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                                         const void* y_addr, const void* uv_addr, uint32_t image_h,
                                         uint32_t image_w, uint32_t image_h_stride, bool has_uv,
                                         uint32_t pad_mode, const qxrt_roi_t* rois,
                                         uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
                                         uint32_t output_stride, uint32_t output_layout,
                                         void* output_addr, uint32_t ri_id, uint32_t march,
                                         uint32_t interrupt_num, bool keep_ratio, uint32_t pad_y,
                                         uint32_t pad_u, uint32_t pad_v) {
  if (output_addr == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  QXRT_RETURN_IF_ERROR(AdoptMarch(march));
  qxrt_ri_record_t* ri = nullptr;
  // Fails unless the instance was already claimed by the caller.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  qxrt_funccall_t* records = nullptr;
  // One record is allocated per region but only records[0] is filled below; these records are
  // registered with size 0.
  QXRT_RETURN_IF_ERROR(NewRecords(&records, ri_id, roi_num, 0));

  void* pad_block = nullptr;
  // Explicit pad values must each fit in a byte. R31 passes only pad_y and pad_u to its generator
  // and so needs U equal to V, while Q5 builds the device pad block.
  if (pad_mode == QXRT_RESIZE_PAD_VALUE) {
    if (pad_u > 255 || pad_v > 255 || pad_y > 255) {
      QXRT_LOG_ERROR("roiresize pad value overflow. %u %u %u should be in uint8 range.\n", pad_y,
                     pad_u, pad_v);
      return QXRT_REPORT(qxrtErrorInvalidResizerParam);
    }
    if (march == QXRT_MARCH_R31) {
      if (pad_u != pad_v) {
        QXRT_LOG_ERROR("channel UV must have the same pad value, but receive %u and %u\n", pad_u,
                       pad_v);
        return qxrtErrorInvalidResizerParam;
      }
    } else if (IsQ5(march)) {
      QXRT_RETURN_IF_ERROR(MakePadBlock(&pad_block, ri_id, pad_y, pad_u, pad_v));
    } else {
      return QXRT_REPORT(qxrtErrorIllegalMARCH);
    }
  } else if (pad_mode > QXRT_RESIZE_PAD_VALUE) {
    QXRT_LOG_ERROR("roiresize pad mode %d unsupported.\n", static_cast<int32_t>(pad_mode));
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  } else if (IsQ5(march)) {
    if (pad_mode == QXRT_RESIZE_PAD_ZERO)
      QXRT_RETURN_IF_ERROR(MakePadBlock(&pad_block, ri_id, 128, 128, 128));
  } else if (march != QXRT_MARCH_R31) {
    return QXRT_REPORT(qxrtErrorIllegalMARCH);
  }

  qxrt::hostops::InstStream stream;
  QXRT_RETURN_IF_ERROR(NewStream(&stream, march, roi_num));
  // Layout numbers above 300 are refused before the size lookup.
  if (output_layout > 300) return QXRT_REPORT(qxrtErrorIllegalLayout);
  const uint64_t region_bytes = ImageRegionBytes(march, output_layout, dest_w, dest_h);
  if (region_bytes == 0) return QXRT_REPORT(qxrtErrorIllegalLayout);

  const uint32_t shift = IsQ5(march) ? 8 : 16;
  uint64_t offset = 0, total = 0;
  for (uint32_t k = 0; k < roi_num; ++k) {
    // Each region's offset is passed to the generators as 32 bits, so it is checked before use.
    if (offset > UINT32_MAX) return QXRT_REPORT(qxrtErrorInvalidResizerParam);
    Region r;
    QXRT_RETURN_IF_ERROR(Measure(&r, rois[k], dest_w, dest_h, keep_ratio, shift));
    uint64_t cycles = 0;
    // With keep_ratio the output can be smaller than the region, so the whole region is cleared on
    // the device first and the march's fixed sequence is appended ahead of it.
    if (keep_ratio) {
      if (pad_mode != QXRT_RESIZE_PAD_ZERO) {
        QXRT_LOG_ERROR("only pad zero is supported if keep ratio is true.\n");
        return QXRT_REPORT(qxrtErrorInvalidResizerParam);
      }
      QXRT_RETURN_IF_ERROR(
          WriteDevice(static_cast<uint8_t*>(output_addr) + offset, region_bytes, nullptr, 0));
      QXRT_RETURN_IF_ERROR(AppendFixedSequence(&stream.array, &cycles, march));
    }
    const uint32_t at = static_cast<uint32_t>(offset);
    if (march == QXRT_MARCH_R31) {
      // R31 cycles are not added to `total`, which matches Microseconds returning 0 for R31.
      QXRT_RETURN_IF_ERROR(g_generators.image_r31(
          &stream.array, &cycles, &rois[k], r.out_h, r.out_w, output_stride, image_h, image_w,
          image_h_stride, 1, kInputRegister, kChromaRegister, kLumaStrideRegister,
          kChromaStrideRegister, kOutputRegister, at, pad_mode, has_uv, pad_y, pad_u, 1,
          keep_ratio));
    } else {
      uint32_t unsupported = 0;
      QXRT_RETURN_IF_ERROR(g_generators.mimic_q5(
          &stream.array, &unsupported, static_cast<int32_t>(image_h), static_cast<int32_t>(image_w),
          image_h_stride, r.left, r.top, r.right, r.bottom, r.out_w, r.out_h, output_layout, at,
          static_cast<int32_t>(pad_mode), has_uv, output_stride, march == QXRT_MARCH_Q5A, &cycles));
      // Only the Q5 generators feed the time estimate.
      total += cycles;
    }
    // Regions are packed back to back in the output, for example 640-byte regions start at 0, 640,
    // 1280 and so on.
    offset += region_bytes;
  }

  qxrt_funccall_t* fc = &records[0];
  fc->interrupt_num = interrupt_num;
  fc->estimated_time_us = Microseconds(total, march);
  if (march == QXRT_MARCH_R31) {
    // All 12 register kinds start unused; only the registers set below are marked.
    for (uint32_t i = 0; i < 12; ++i) fc->r31.reg_kind[i] = QXRT_R31_REG_KIND_UNUSED;
    fc->r31.reg[kOutputRegister] = reinterpret_cast<uint64_t>(output_addr);
    fc->r31.reg_kind[kOutputRegister] = QXRT_R31_REG_KIND_ADDRESS;
    fc->r31.reg[kInputRegister] = reinterpret_cast<uint64_t>(y_addr);
    fc->r31.reg_kind[kInputRegister] = QXRT_R31_REG_KIND_ADDRESS;
    // The stride is stored in 16-byte units, which the check on the stride being a multiple of 16
    // makes exact.
    fc->r31.reg[kLumaStrideRegister] = image_h_stride / 16;
    fc->r31.reg_kind[kLumaStrideRegister] = QXRT_R31_REG_KIND_VALUE;
    // The chroma address and stride registers stay unused without UV.
    if (has_uv) {
      fc->r31.reg[kChromaRegister] = reinterpret_cast<uint64_t>(uv_addr);
      fc->r31.reg_kind[kChromaRegister] = QXRT_R31_REG_KIND_ADDRESS;
      fc->r31.reg[kChromaStrideRegister] = image_h_stride / 16;
      fc->r31.reg_kind[kChromaStrideRegister] = QXRT_R31_REG_KIND_VALUE;
    }
  } else {
    // reg[0] holds the pad block, or null when no block was made.
    fc->q5.reg[0] = reinterpret_cast<uint64_t>(pad_block);
    fc->q5.reg[kOutputRegister] = reinterpret_cast<uint64_t>(output_addr);
    fc->q5.reg[kInputRegister] = reinterpret_cast<uint64_t>(y_addr);
    // Stored even without UV, in which case it may be null.
    fc->q5.reg[kChromaRegister] = reinterpret_cast<uint64_t>(uv_addr);
  }
  QXRT_RETURN_IF_ERROR(Finish(funccalls, funccall_count, &stream, fc, ri, ri_id, march));
  return qxrtSuccess;
}

enumqxrtError qxrtBilinearRoiResizeFeatureMap(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                                              const void* input_addr, qxrt_dimension_t valid_shape,
                                              qxrt_dimension_t aligned_shape, uint32_t input_layout,
                                              const qxrt_roi_t* rois, uint32_t roi_num,
                                              uint32_t dest_w, uint32_t dest_h,
                                              uint32_t output_layout, void* output_addr,
                                              uint32_t ri_id, uint32_t march,
                                              uint32_t interrupt_num, bool keep_ratio) {
  if (funccalls == nullptr || funccall_count == nullptr || rois == nullptr ||
      output_addr == nullptr || input_addr == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  // Only 3 valid channels are accepted, and the aligned shape must be at least as large as the
  // valid one.
  if (valid_shape.h == 0 || valid_shape.w == 0 || valid_shape.c != 3 ||
      valid_shape.h > aligned_shape.h || valid_shape.w > aligned_shape.w || aligned_shape.c <= 2 ||
      dest_w == 0 || dest_h == 0)
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  // Zero regions succeed before the march is adopted or an instance is claimed.
  if (roi_num == 0) {
    *funccall_count = 0;
    return qxrtSuccess;
  }
  // The march is adopted first, so the configured-march check in the internal function sees the
  // same march.
  QXRT_RETURN_IF_ERROR(AdoptMarch(march));
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(ClaimInstance(&ri, ri_id));
  QXRT_RETURN_IF_ERROR(qxrtInternalBilinearRoiResizeFeatureMap(
      funccalls, funccall_count, input_addr, valid_shape, aligned_shape, input_layout, rois,
      roi_num, dest_w, dest_h, output_layout, output_addr, ri_id, march, interrupt_num,
      keep_ratio));
  return qxrtSuccess;
}

enumqxrtError qxrtInternalBilinearRoiResizeFeatureMap(
    qxrt_funccall_t** funccalls, uint32_t* funccall_count, const void* input_addr,
    qxrt_dimension_t valid_shape, qxrt_dimension_t aligned_shape, uint32_t input_layout,
    const qxrt_roi_t* rois, uint32_t roi_num, uint32_t dest_w, uint32_t dest_h,
    uint32_t output_layout, void* output_addr, uint32_t ri_id, uint32_t march,
    uint32_t interrupt_num, bool keep_ratio) {
  // The input layout and the aligned channel count are fixed per march: NHWC_NATIVE with 3
  // channels on R31, NHCW_8W4C with 4 on Q5 and Q5A.
  uint32_t channels = 0;
  if (march == QXRT_MARCH_R31) {
    if (input_layout != NHWC_NATIVE) return QXRT_REPORT(qxrtErrorIllegalLayout);
    channels = 3;
  } else if (IsQ5(march)) {
    if (input_layout != NHCW_8W4C) return QXRT_REPORT(qxrtErrorIllegalLayout);
    channels = 4;
  } else {
    return QXRT_REPORT(qxrtErrorIllegalMARCH);
  }
  // Together with the check on the valid channels, this leaves exactly one aligned channel count
  // per march.
  if (aligned_shape.c != channels) {
    QXRT_LOG_WARN(
        "qxrtBilinearRoiResizeFeatureMap can only process input feature with %d channels. But "
        "received %d-channel input. May cause undefined behavior.\n",
        static_cast<int32_t>(channels), static_cast<int32_t>(aligned_shape.c));
    return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  }
  // This reads the configured march rather than the argument; after AdoptMarch in the exported
  // caller the two are equal.
  if (qxrtInternalGetMarch() == QXRT_MARCH_R31) {
    if (aligned_shape.w % 16 != 0) {
      QXRT_LOG_WARN("aligned_w must be aligned to 16, but receive %d\n",
                    static_cast<int32_t>(aligned_shape.w));
      return QXRT_REPORT(qxrtErrorInvalidResizerParam);
    }
    if (aligned_shape.w > 131072) {
      QXRT_LOG_WARN("aligned_w can not exceed 131072, but receive %d\n",
                    static_cast<int32_t>(aligned_shape.w));
      return QXRT_REPORT(qxrtErrorInvalidResizerParam);
    }
  }
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  qxrt_funccall_t* fc = nullptr;
  // A single zeroed record, registered with its byte size.
  QXRT_RETURN_IF_ERROR(NewRecords(&fc, ri_id, 1, kFuncallBytes));
  qxrt::hostops::InstStream stream;
  QXRT_RETURN_IF_ERROR(NewStream(&stream, march, roi_num));
  // Sized with the aligned channel count, which is 3 on R31 and 4 on Q5 after the checks above.
  const uint64_t region_bytes = FeatureRegionBytes(output_layout, dest_w, dest_h, aligned_shape.c);
  if (region_bytes == 0) return QXRT_REPORT(qxrtErrorIllegalLayout);

  const uint32_t shift = march == QXRT_MARCH_R31 ? 16 : 8;
  // The R31 output rows are dest_w rounded up to 32, for example 100 becomes 128.
  const uint64_t row_stride = Align(dest_w, 32);
  if (row_stride > UINT32_MAX) return QXRT_REPORT(qxrtErrorInvalidResizerParam);
  uint64_t offset = 0, total = 0;
  for (uint32_t k = 0; k < roi_num; ++k) {
    if (offset > UINT32_MAX) return QXRT_REPORT(qxrtErrorInvalidResizerParam);
    uint64_t cycles = 0;
    // Here the fixed sequence precedes every region, and under keep_ratio it is appended again
    // after the zero fill. This path makes no pad-mode check.
    QXRT_RETURN_IF_ERROR(AppendFixedSequence(&stream.array, &cycles, march));
    Region r;
    QXRT_RETURN_IF_ERROR(Measure(&r, rois[k], dest_w, dest_h, keep_ratio, shift));
    if (keep_ratio) {
      QXRT_RETURN_IF_ERROR(
          WriteDevice(static_cast<uint8_t*>(output_addr) + offset, region_bytes, nullptr, 0));
      QXRT_RETURN_IF_ERROR(AppendFixedSequence(&stream.array, &cycles, march));
    }
    const uint32_t at = static_cast<uint32_t>(offset);
    if (march == QXRT_MARCH_R31) {
      // The image generator is reused: row_stride is the output stride, the valid dims are the
      // image dims, the aligned width is the input stride, and zero pad mode and values are
      // passed.
      QXRT_RETURN_IF_ERROR(g_generators.image_r31(
          &stream.array, &cycles, &rois[k], r.out_h, r.out_w, static_cast<uint32_t>(row_stride),
          valid_shape.h, valid_shape.w, aligned_shape.w, 0, kInputRegister, kChromaStrideRegister,
          kLumaStrideRegister, kChromaStrideRegister, kOutputRegister, at, 0, 1, 0, 0, 1,
          keep_ratio));
    } else {
      uint32_t fallback = 0;
      QXRT_RETURN_IF_ERROR(g_generators.feature_q5(
          &stream.array, &fallback, valid_shape, aligned_shape, 0, r.left, r.top, r.right, r.bottom,
          r.out_w, r.out_h, output_layout, at, dest_w, ri_id, march == QXRT_MARCH_Q5A, &cycles));
      total += cycles;
    }
    offset += region_bytes;
  }

  fc->interrupt_num = interrupt_num;
  fc->estimated_time_us = Microseconds(total, march);
  if (march == QXRT_MARCH_R31) {
    // Kinds by register: 0 value, 1 output address, 2 heap, 3 input address, 5 stride value.
    // reg[0] and reg[2] keep the zero from the calloc hook.
    const uint32_t kinds[12] = {
        QXRT_R31_REG_KIND_VALUE,   QXRT_R31_REG_KIND_ADDRESS, QXRT_R31_REG_KIND_HEAP,
        QXRT_R31_REG_KIND_ADDRESS, QXRT_R31_REG_KIND_UNUSED,  QXRT_R31_REG_KIND_VALUE,
        QXRT_R31_REG_KIND_UNUSED,  QXRT_R31_REG_KIND_UNUSED,  QXRT_R31_REG_KIND_UNUSED,
        QXRT_R31_REG_KIND_UNUSED,  QXRT_R31_REG_KIND_UNUSED,  QXRT_R31_REG_KIND_UNUSED};
    memcpy(fc->r31.reg_kind, kinds, sizeof kinds);
    fc->r31.reg[kOutputRegister] = reinterpret_cast<uint64_t>(output_addr);
    fc->r31.reg[kInputRegister] = reinterpret_cast<uint64_t>(input_addr);
    // The stride is in 16-byte units, for example aligned width 224 with 3 channels gives 224 × 3
    // / 16 = 42.
    fc->r31.reg[kLumaStrideRegister] = uint64_t{aligned_shape.w} * aligned_shape.c / 16;
  } else {
    fc->q5.reg[kOutputRegister] = reinterpret_cast<uint64_t>(output_addr);
    fc->q5.reg[kInputRegister] = reinterpret_cast<uint64_t>(input_addr);
  }
  QXRT_RETURN_IF_ERROR(Finish(funccalls, funccall_count, &stream, fc, ri, ri_id, march));
  return qxrtSuccess;
}

enumqxrtError qxrtRunCpuSegmentResizeInput(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                                           uint32_t ri_id, const uint8_t* segment) {
  if (funccalls == nullptr || funccall_count == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  // The instance must already be in use; nothing is claimed here.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  // The batch count comes from the segment's first input.
  if (qxrt::hostops::InputCount(segment) < 1) return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  // The record is uninitialised here (malloc rather than calloc); the funccall generator fills it.
  qxrt::HostBuffer record;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&record, 1, sizeof(qxrt_funccall_t)));
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(record.get()),
                                          QXRT_RI_MEM_HOST, sizeof(qxrt_funccall_t), 0};
  // The record is registered for release before ownership leaves the HostBuffer.
  QXRT_RETURN_IF_ERROR(qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry));
  auto* fc = static_cast<qxrt_funccall_t*>(record.release());
  qxrt::hostops::Feature input;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::GetInput(&input, segment, 0));
  // A first input with no valid batch yields zero funccalls, but the unfilled record is still
  // returned.
  if (input.valid[0] == 0) {
    *funccalls = fc;
    *funccall_count = 0;
    return qxrtSuccess;
  }
  // The record and count come from the generator, using the instance's current segment and the
  // first input's valid count.
  QXRT_RETURN_IF_ERROR(qxrtInternalGentFunccallToResizeInput(
      fc, funccall_count, ri_id, ri->current_segment, input.valid[0], 1));
  *funccalls = fc;
  return qxrtSuccess;
}

}  // extern "C"
