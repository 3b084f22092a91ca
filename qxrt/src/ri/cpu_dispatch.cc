// Running the CPU segment at a run instance's cursor through the table of
// host-side operators.
//
// STUBS (replaced when the host-side operators land): every operator entry
// below is a placeholder that reports and returns 51.
#include "core/report.h"
#include "ri/ri_record.h"
#include "ri/ri_run.h"

namespace {

const char* const kOperatorNames[QXRT_CPU_OPERATOR_TYPES] = {
    "opu",         "softmax_output",         "elementwise",           "post_process_dpp_result",
    "roi_align",   "filter_result",          "rcnn_post_process",     "dpp_stable_sort",
    "copy_fill",   "channelmax_post_process", "stepwise_fit",         "dsp",
    "softmax_argmax_div_sum", "heatmap_post_process", "resize_input", "dsp_generic",
    "detection_post_process"};

bool ReturnsFunccalls(uint32_t type) { return type == 4 || type == 14; }
bool HasOperator(uint32_t type) {
  return type >= 1 && type <= 16 && type != 11 && type != 15;
}

enumqxrtError Placeholder(uint32_t type) {
  QXRT_LOG_ERROR("cpu operator %s is not available in this build\n", kOperatorNames[type]);
  return QXRT_REPORT(qxrtErrorFunctionNotImplemented);
}

qxrt_cpu_operator_fn g_operators[QXRT_CPU_OPERATOR_TYPES] = {};
qxrt_cpu_funccall_operator_fn g_funccall_operators[QXRT_CPU_OPERATOR_TYPES] = {};

}  // namespace

extern "C" {

qxrt_cpu_operator_fn qxrtInternalSetCpuOperatorForTest(uint32_t type, qxrt_cpu_operator_fn fn) {
  if (type >= QXRT_CPU_OPERATOR_TYPES) return nullptr;
  qxrt_cpu_operator_fn previous = g_operators[type];
  g_operators[type] = fn;
  return previous;
}

qxrt_cpu_funccall_operator_fn qxrtInternalSetCpuFunccallOperatorForTest(
    uint32_t type, qxrt_cpu_funccall_operator_fn fn) {
  if (type >= QXRT_CPU_OPERATOR_TYPES) return nullptr;
  qxrt_cpu_funccall_operator_fn previous = g_funccall_operators[type];
  g_funccall_operators[type] = fn;
  return previous;
}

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
  if (ReturnsFunccalls(type)) {
    const qxrt_cpu_funccall_operator_fn fn = g_funccall_operators[type];
    if (fn == nullptr) return QXRT_REPORT(Placeholder(type));
    QXRT_RETURN_IF_ERROR(fn(funccalls, count, ri_id, segment));
    return qxrtSuccess;
  }
  const qxrt_cpu_operator_fn fn = g_operators[type];
  if (fn == nullptr) return QXRT_REPORT(Placeholder(type));
  QXRT_RETURN_IF_ERROR(fn(ri_id, segment));
  return qxrtSuccess;
}

}  // extern "C"
