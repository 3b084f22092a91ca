// Running the CPU segment at a run instance's cursor through the table of
// host-side operators.
#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

// These segment types return funccalls to run and are dispatched through the funccall table.
bool ReturnsFunccalls(uint32_t type) { return type == 4 || type == 14; }
// Types 1 to 16 have an operator, except the DSP types 11 and 15. Type 0 and anything above 16 are
// rejected.
bool HasOperator(uint32_t type) { return type >= 1 && type <= 16 && type != 11 && type != 15; }

// The host operators by segment type; null where the type has none.
constexpr qxrt_cpu_operator_fn kOperators[QXRT_CPU_OPERATOR_TYPES] = {
    nullptr,                                  // 0 accelerator segment
    &qxrtRunCpuSegmentSoftmaxOutput,          // 1
    &RunCpuSegmentMulAddWithShift,            // 2
    &qxrtRunCpuSegmentPostProcessDppResult,   // 3
    nullptr,                                  // 4 (funccall operator)
    &qxrtRunCpuSegmentFilterPostProcess,      // 5
    &qxrtRunCpuSegmentRCNNPostProcess,        // 6
    &qxrtRunCpuSegmentDppStableSort,          // 7
    &qxrtRunCpuSegmentCopyFill,               // 8
    &qxrtRunCpuSegmentChannelmaxPostProcess,  // 9
    &qxrtRunCpuSegmentStepwiseFit,            // 10
    nullptr,                                  // 11 DSP
    &qxrtRunCpuSegmentSoftmaxArgmaxDivSum,    // 12
    &qxrtRunCpuSegmentHeatmapPostProcess,     // 13
    nullptr,                                  // 14 (funccall operator)
    nullptr,                                  // 15 DSP
    &qxrtRunCpuSegmentDetectionPostProcess,   // 16
};

// Writable copy of kOperators used for dispatch, so tests can swap an entry and later restore the
// constant default.
qxrt_cpu_operator_fn g_operators[QXRT_CPU_OPERATOR_TYPES] = {
    kOperators[0],  kOperators[1],  kOperators[2],  kOperators[3],  kOperators[4],  kOperators[5],
    kOperators[6],  kOperators[7],  kOperators[8],  kOperators[9],  kOperators[10], kOperators[11],
    kOperators[12], kOperators[13], kOperators[14], kOperators[15], kOperators[16]};
// The operators that hand funccalls back, by segment type.
constexpr qxrt_cpu_funccall_operator_fn kFunccallOperators[QXRT_CPU_OPERATOR_TYPES] = {
    nullptr, nullptr, nullptr, nullptr, &qxrtRunCpuSegmentRoiAlign,     // 0-4
    nullptr, nullptr, nullptr, nullptr, nullptr,                        // 5-9
    nullptr, nullptr, nullptr, nullptr, &qxrtRunCpuSegmentResizeInput,  // 10-14
    nullptr, nullptr,                                                   // 15-16
};
// Writable copy of kFunccallOperators, kept for the same test swapping.
qxrt_cpu_funccall_operator_fn g_funccall_operators[QXRT_CPU_OPERATOR_TYPES] = {
    kFunccallOperators[0],  kFunccallOperators[1],  kFunccallOperators[2],  kFunccallOperators[3],
    kFunccallOperators[4],  kFunccallOperators[5],  kFunccallOperators[6],  kFunccallOperators[7],
    kFunccallOperators[8],  kFunccallOperators[9],  kFunccallOperators[10], kFunccallOperators[11],
    kFunccallOperators[12], kFunccallOperators[13], kFunccallOperators[14], kFunccallOperators[15],
    kFunccallOperators[16]};

}  // namespace

extern "C" {

// Installs fn for the given type and returns the entry it replaced. Passing null restores the
// default from kOperators. An out-of-range type changes nothing and returns null.
qxrt_cpu_operator_fn qxrtInternalSetCpuOperatorForTest(uint32_t type, qxrt_cpu_operator_fn fn) {
  if (type >= QXRT_CPU_OPERATOR_TYPES) return nullptr;
  qxrt_cpu_operator_fn previous = g_operators[type];
  g_operators[type] = fn != nullptr ? fn : kOperators[type];
  return previous;
}

// Same as the plain setter, but for the funccall table. An entry set for any type other than 4 or
// 14 is never dispatched.
qxrt_cpu_funccall_operator_fn qxrtInternalSetCpuFunccallOperatorForTest(
    uint32_t type, qxrt_cpu_funccall_operator_fn fn) {
  if (type >= QXRT_CPU_OPERATOR_TYPES) return nullptr;
  qxrt_cpu_funccall_operator_fn previous = g_funccall_operators[type];
  g_funccall_operators[type] = fn != nullptr ? fn : kFunccallOperators[type];
  return previous;
}

// Runs the segment at the instance's cursor, which must be a CPU or generated segment with a known
// type. The cursor itself is not moved here.
enumqxrtError qxrtInternalRunCpuSegment(qxrt_funccall_t** funccalls, uint32_t* count,
                                        uint32_t ri_id) {
  if (funccalls == nullptr || count == nullptr) return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  QXRT_LOG_INFO(4, "run cpu segment for ri[%u], current segment id = %u/%u\n", ri_id,
                ri->current_segment, ri->segment_count);
  if (ri->current_segment >= ri->segment_count) {
    QXRT_LOG_ERROR("RI %u has %u segments, but trying to run segment %u\n", ri_id,
                   ri->segment_count, ri->current_segment);
    return qxrtErrorInvalidSegmentIndex;
  }
  const uint32_t cls = qxrt::RiSegmentClass(ri, ri->current_segment);
  if (cls != QXRT_EXECUTOR_CPU && cls != QXRT_EXECUTOR_GENERATED) {
    QXRT_LOG_ERROR("RI %u segment %u is not CPU\n", ri_id, ri->current_segment);
    return qxrtErrorInvalidSegmentIndex;
  }
  const uint8_t* segment = qxrt::RiSegment(ri, ri->current_segment);
  const uint32_t type = QXRT_READ(segment, qxrt_segment_info_t, type);
  if (!HasOperator(type)) {
    QXRT_LOG_ERROR("unknown cpu operator type.\n");
    return QXRT_REPORT(qxrtErrorIllegalCPUOperator);
  }
  // Types 4 and 14 have null entries in the plain table, so they must take this path. Their
  // operator may replace funccalls and count.
  if (ReturnsFunccalls(type)) {
    QXRT_RETURN_IF_ERROR(g_funccall_operators[type](funccalls, count, ri_id, segment));
    return qxrtSuccess;
  }
  QXRT_RETURN_IF_ERROR(g_operators[type](ri_id, segment));
  return qxrtSuccess;
}

}  // extern "C"
