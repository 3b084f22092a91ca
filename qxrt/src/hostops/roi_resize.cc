// Bilinear ROI resize on the accelerator: the exported resize functions,
// which compile a resize into one funccall of a run instance of their own,
// and the resize-input operator (type 14).
#include <string.h>

#include "core/config.h"
#include "core/memory.h"
#include "core/report.h"
#include "hostops/frame.h"
#include "hostops/hostops.h"
#include "ri/ri_record.h"

extern "C" {

enumqxrtError qxrtRunCpuSegmentResizeInput(qxrt_funccall_t** funccalls, uint32_t* funccall_count,
                                           uint32_t ri_id, const uint8_t* segment) {
  if (funccalls == nullptr || funccall_count == nullptr)
    return QXRT_REPORT(qxrtErrorMemoryOverflow);
  qxrt_ri_record_t* ri = nullptr;
  QXRT_RETURN_IF_ERROR(qxrtInternalRiGetInUseRecord(&ri, ri_id));
  qxrt::HostBuffer record;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::HostMalloc(&record, 1, sizeof(qxrt_funccall_t)));
  const qxrt_ri_mem_free_entry_t entry = {reinterpret_cast<uint64_t>(record.get()),
                                          QXRT_RI_MEM_HOST, sizeof(qxrt_funccall_t), 0};
  QXRT_RETURN_IF_ERROR(qxrtInternalRiAppendMemFreeAtNextSegment(ri_id, &entry));
  auto* fc = static_cast<qxrt_funccall_t*>(record.release());
  qxrt::hostops::Feature input;
  QXRT_RETURN_IF_ERROR(qxrt::hostops::GetInput(&input, segment, 0));
  if (input.valid[0] == 0) {
    *funccalls = fc;
    *funccall_count = 0;
    return qxrtSuccess;
  }
  QXRT_RETURN_IF_ERROR(qxrtInternalGentFunccallToResizeInput(
      fc, funccall_count, ri_id, ri->current_segment, input.valid[0], 1));
  *funccalls = fc;
  return qxrtSuccess;
}

}  // extern "C"
