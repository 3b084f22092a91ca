// Running a run instance: funccall generation for a segment, the stage loop
// of continue, the CPU-segment dispatch table, the finishing step every
// outgoing array passes, the segment-done markers, preemption and frequency
// padding, destruction and feature read-back.
//
//   qxrt_funccall_t* fcs = nullptr;
//   uint32_t count = 0;
//   QXRT_RETURN_IF_ERROR(qxrtRiBatchStart(&fcs, &count, model, infos, counts, &config, id, 7));
//   while (count > 0) {
//     ... submit fcs, wait for interrupt 7 ...
//     QXRT_RETURN_IF_ERROR(qxrtRiContinue(&fcs, &count, id, 7));
//   }
//   ... qxrtRiGetOutputData(...) ...
//   qxrtRiDestroy(id);
#ifndef QXRT_RI_RI_RUN_H_
#define QXRT_RI_RI_RUN_H_

#include <stdint.h>

#include <atomic>

#include "qxm/format.h"
#include "qxrt/qxrt_ri.h"

namespace qxrt {

// Segment record `index` of a run instance (no check).
inline const uint8_t* RiSegment(const qxrt_ri_record_t* ri, uint32_t index) {
  return ri->segments + static_cast<size_t>(index) * sizeof(qxrt_segment_info_t);
}
// Executor class of segment `index` for the environment march.
uint32_t RiSegmentClass(const qxrt_ri_record_t* ri, uint32_t index);

// Releases every entry of a list in order and empties it (storage beyond the
// inline entries is freed). An entry is zeroed as it is released, so a list
// that stopped at a bad kind (43, reported) can be released again.
enumqxrtError ReleaseFreeList(qxrt_ri_mem_free_list_t* list, uint32_t ri_id, bool log_each);

// Polls the driver's probe over the instance's last array: 0 once it no
// longer runs (or the probe is absent), 49 after 1000 sleeps of 500 us.
enumqxrtError WaitFcUntilDone(qxrt_ri_record_t* ri);

// Frees a host buffer on scope exit unless released.
class HostBuffer {
 public:
  HostBuffer() = default;
  explicit HostBuffer(void* p) : p_(p) {}
  ~HostBuffer();
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  void* get() const { return p_; }
  void reset(void* p);
  void* release() {
    void* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  void* p_ = nullptr;
};

}  // namespace qxrt

// Operator of a CPU segment that produces no funccalls, and of one that does
// (roi_align, resize_input).
typedef enumqxrtError (*qxrt_cpu_operator_fn)(uint32_t ri_id, const uint8_t* segment);
typedef enumqxrtError (*qxrt_cpu_funccall_operator_fn)(qxrt_funccall_t** funccalls,
                                                       uint32_t* count, uint32_t ri_id,
                                                       const uint8_t* segment);
#define QXRT_CPU_OPERATOR_TYPES 17u

extern "C" {

// Per-id flags of the references a start took (heap, model-file slot); a
// destruction drops only what is held.
QXRT_API extern uint8_t qxrt_ri_heap_held[QXRT_RI_COUNT];
QXRT_API extern uint8_t qxrt_ri_slot_held[QXRT_RI_COUNT];

// ---- Generation ------------------------------------------------------------

// Writes the funccalls of the segment at the cursor for pass `batch` (room
// for the segment's stored count); the cursor is not moved.
QXRT_API enumqxrtError qxrtInternalGenFunccallForSegment(qxrt_funccall_t* funccalls,
                                                         uint32_t* count, uint32_t ri_id,
                                                         uint32_t interrupt_num, uint32_t batch);
// The record of an id: 17 (reported) above 255; 48 / 49 (silent) when the
// in-use flag differs from the expectation.
QXRT_API enumqxrtError qxrtInternalRiGetRecordExpect(qxrt_ri_record_t** record, uint32_t ri_id,
                                                     uint8_t expect_in_use);
QXRT_API qxrt_ri_record_t* qxrtInternalRiGetTable(void);
// The driver's running probe over an array; 0 when the driver lacks it.
QXRT_API int qxrtInternalOpuCoreIsFcRunning(const qxrt_funccall_t* funccalls, uint32_t count,
                                            uint32_t flags);

// ---- Start, continue ---------------------------------------------------------

QXRT_API enumqxrtError qxrtInternalGenerateFunccallForRiWithInputInfo(
    qxrt_funccall_t* funccalls, uint32_t* count, const qxrt_ri_input_info_t* input_infos,
    uint32_t info_count, uint32_t ri_id, uint32_t interrupt_num, uint32_t batch_index);
QXRT_API enumqxrtError qxrtRiContinueInternal(qxrt_funccall_t** funccalls, uint32_t* count,
                                              uint32_t ri_id, uint32_t interrupt_num,
                                              uint8_t finish);
QXRT_API enumqxrtError qxrtInternalForwardReadyCpuSegments(qxrt_dyn_array_t* funccall_arrays,
                                                           qxrt_dyn_array_t* funccall_counts,
                                                           uint32_t stage, uint32_t ri_id);
QXRT_API enumqxrtError qxrtInternalRunCpuSegment(qxrt_funccall_t** funccalls, uint32_t* count,
                                                 uint32_t ri_id);
// On "R31", when the segment at the cursor is a DSP segment: packs it and
// the following DSP and accelerator segments of `stage` into one DSP task
// binary (queued for release at the next segment), moves the cursor past
// them and writes the binary's size, physical address and the funccalls'
// device time. Otherwise writes nothing and returns 0 (the caller zeroes the
// size beforehand). 11 off "R31"; 27 for a runtime batch above 1; failures
// from the allocation on set the cursor back, but for an unknown DSP
// operator type (51). host_time_us is not written.
QXRT_API enumqxrtError qxrtInternalForwardReadyDspAndOpuSegments(
    uint32_t* size, uint64_t* phys_addr, uint32_t* device_time_us, uint32_t* host_time_us,
    uint32_t stage, uint32_t ri_id, uint32_t interrupt_num);
// The one funccall of the resize-input segment `segment` on "R31": a
// generated stream resizing the region of each of `items` bound items of the
// segment's input into its output, queued for release at the next segment.
// room: records funccalls has room for (0 gives 57 after the stream is
// queued). *count is 1, written only on success. 11 on "Q5 "/"Q5A"; 24 for a
// segment without exactly one input and one output or an output outside the
// intermediate region; 44 for an image the generator cannot take or items of
// different images.
QXRT_API enumqxrtError qxrtInternalGentFunccallToResizeInput(qxrt_funccall_t* funccalls,
                                                             uint32_t* count, uint32_t ri_id,
                                                             uint32_t segment, uint32_t items,
                                                             uint32_t room);

// Dispatch table of the CPU operators, by operator type: the host-side
// operators of hostops/hostops.h; other types are refused by the dispatcher.
// Tests install doubles (NULL restores the built-in entry); returns the
// previous entry.
QXRT_API qxrt_cpu_operator_fn qxrtInternalSetCpuOperatorForTest(uint32_t type,
                                                                qxrt_cpu_operator_fn fn);
QXRT_API qxrt_cpu_funccall_operator_fn qxrtInternalSetCpuFunccallOperatorForTest(
    uint32_t type, qxrt_cpu_funccall_operator_fn fn);

// ---- Finishing step and segment-done markers --------------------------------

QXRT_API enumqxrtError qxrtInternalFinishFunccalls(uint32_t ri_id, qxrt_funccall_t** funccalls,
                                                   uint32_t* count, qxrt_ri_record_t* ri);
QXRT_API enumqxrtError qxrtInternalAppendCheckDoneFunccalls(uint32_t ri_id,
                                                            qxrt_funccall_t** funccalls,
                                                            uint32_t* count);
QXRT_API enumqxrtError qxrtInternalWriteCheckDoneRecord(uint32_t ri_id, uint32_t slot);
QXRT_API enumqxrtError qxrtInternalCheckDoneRecordMatches(uint8_t* match, uint32_t ri_id,
                                                          uint32_t slot);

// ---- Preemption and frequency padding ------------------------------------------

QXRT_API enumqxrtError qxrtInternalGenPreemptionFunccalls(qxrt_funccall_t* pair, uint32_t core,
                                                          uint64_t area, uint32_t march);
QXRT_API enumqxrtError GenFunccallToReduceFrequency(uint32_t ri_id, const uint8_t* model_info,
                                                    qxrt_funccall_t** funccalls,
                                                    uint32_t* count, uint32_t core);
// Up to 20 snippet indices for the current padding time; their number.
QXRT_API uint32_t qxrtInternalSelectFrequencyInsts(uint32_t* indices);
// Process-wide padding time in microseconds (0: none).
QXRT_API extern std::atomic<uint64_t> qxrt_freq_padding_time_us;
// Reference clock of the frequency step (0: off). Nothing in the runtime
// sets it; tests do, through the setter.
QXRT_API extern std::atomic<uint64_t> qxrt_freq_reference_clock;
QXRT_API void qxrtInternalSetFreqReferenceClockForTest(uint64_t hz);
QXRT_API extern std::atomic<uint32_t> qxrt_ri_start_counter;

// ---- Read-back -------------------------------------------------------------------

QXRT_API enumqxrtError qxrtInternalRiGetFeatureData(void** data, uint32_t ri_id,
                                                    qxrt_feature_handle_t feature,
                                                    uint32_t data_kind, uint8_t use_pool);
QXRT_API enumqxrtError qxrtInternalRiGetInputFeatureData(void** data, uint32_t ri_id,
                                                         qxrt_feature_handle_t feature,
                                                         uint32_t data_kind, uint8_t use_pool);
// Bytes of a read-back copy of data kind 0 to 4: batch_count x the feature's
// aligned (0, 1) or valid (2) byte size, or x its valid elements x 4 (3, 4).
QXRT_API enumqxrtError qxrtInternalRiFeatureDataSize(uint64_t* size, uint32_t batch_count,
                                                     qxrt_feature_handle_t feature,
                                                     uint32_t data_kind);
QXRT_API enumqxrtError qxrtInternalGetFeatureDataFromRawCpuPtr(void** data, uint32_t batch_count,
                                                               const void* raw,
                                                               qxrt_feature_handle_t feature,
                                                               uint32_t data_kind);
// RLE decoders over one block of dims (N, H, W, C) with elements of
// element_size bytes; `size` bytes of encoded input at src, as many of
// output at dst. 41 for a malformed stream.
QXRT_API enumqxrtError qxrtInternalDecodeRlePerRow(void* dst, const void* src, uint64_t size,
                                                   qxrt_dims_t dims, uint32_t element_size);
QXRT_API enumqxrtError qxrtInternalDecodeRleStream(void* dst, const void* src, uint64_t size,
                                                   qxrt_dims_t dims, uint32_t element_size);

}  // extern "C"

#endif  // QXRT_RI_RI_RUN_H_
