// Cutting a model's segments into stages: consecutive segments the runtime
// hands over together.
#ifndef QXRT_QXM_PARTITION_H_
#define QXRT_QXM_PARTITION_H_

#include <stdint.h>

#include "qxrt/qxrt_qxm.h"

extern "C" {

// A new table of one stage index per segment (host hooks; the caller frees
// it with qxrtInternalHookFree). 57 without a report when the table cannot
// be allocated; 57 with a report for decreasing group numbers.
QXRT_API enumqxrtError qxrtInternalPartitionStages(uint32_t** stages, const void* model);
// Last stage index + 1; 57 with a report for a model without segments.
QXRT_API enumqxrtError qxrtInternalCountStages(uint32_t* count, const void* model);
// The stage count less 1 when the last segment is neither an accelerator
// segment nor generated accelerator work.
QXRT_API enumqxrtError qxrtInternalCountStagesWithoutTrailingHost(uint32_t* count,
                                                                  const void* model);
QXRT_API uint32_t qxrtInternalCountSetBits(uint32_t value);
// flag = 1 when none of the segment's inputs is in `pending` (8-byte handles).
QXRT_API enumqxrtError qxrtInternalSegmentInputsAreFree(uint8_t* flag,
                                                        const qxrt_dyn_array_t* pending,
                                                        const void* segment);
QXRT_API enumqxrtError qxrtInternalAddSegmentOutputs(qxrt_dyn_array_t* pending,
                                                     const void* segment);

}  // extern "C"

#endif  // QXRT_QXM_PARTITION_H_
