// Where a feature of a run instance lies in accelerator memory, with the
// room its block leaves from there on.
//
//   uint64_t address = 0, room = 0;
//   QXRT_RETURN_IF_ERROR(qxrtInternalRiGetFeatureOpuRange(&address, &room, ri_id, feature));
//   if (bytes > room) ... refuse: the range would leave the feature's block ...
#ifndef QXRT_RI_RI_QUERY_H_
#define QXRT_RI_RI_QUERY_H_

#include <stdint.h>

#include "qxrt/qxrt_ri.h"

extern "C" {

// qxrtRiGetFeatureOpuAddress, and the bytes from the address to the end of
// the block the feature lies in: the intermediate region, the core's shared
// heap or the parameter section for features of those regions; for model
// inputs and outputs, whose regions the caller sized for them (checked when
// the instance started), the batch count times the feature's stored size.
// Same statuses and reports; outputs are written only on success.
QXRT_API enumqxrtError qxrtInternalRiGetFeatureOpuRange(uint64_t* address, uint64_t* room,
                                                        uint32_t ri_id,
                                                        qxrt_feature_handle_t feature);

}  // extern "C"

#endif  // QXRT_RI_RI_QUERY_H_
