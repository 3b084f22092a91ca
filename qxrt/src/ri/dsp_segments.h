// DSP segments of the march "R31": the segments of operator type pool (11)
// and scatter (15) run on the board's DSP. Continue bundles the DSP segment
// at the cursor and the following DSP and accelerator segments of its stage
// into one DSP task binary in accelerator memory, every address in it
// physical, and hands the binary over as a pair of funccalls.
//
// Task binary: u32 ri_id, u32 entry_count, 8 bytes, then the entries in
// segment order. Entry: u32 op_type (0 accelerator), 4 bytes, u64
// header_size 40, u64 entry_size, u32 payload_size, u32 next_entry_size
// (absent in the last entry), 8 bytes, then the payload: u32 funccall
// count, u32 control word and the funccalls of an accelerator segment; the
// feature descriptors (and, for pool, eight parameter words) of a DSP
// segment.
#ifndef QXRT_RI_DSP_SEGMENTS_H_
#define QXRT_RI_DSP_SEGMENTS_H_

#include <stddef.h>
#include <stdint.h>

#include "qxrt/qxrt_ri.h"

// One feature as the DSP sees it (56 bytes).
typedef struct qxrt_xtensa_feature_info_t {
  int32_t valid_dims[4];    // 0: N, H, W, C
  int32_t aligned_dims[4];  // 16
  uint64_t phys_addr;       // 32: physical address of the feature's data
  uint32_t element_type;    // 40: qxrt_element_type_t
  uint32_t layout;          // 44: qxrt_layout_type_t
  uint64_t reserved;        // 48: 0
} qxrt_xtensa_feature_info_t;

static_assert(sizeof(qxrt_xtensa_feature_info_t) == 56, "feature descriptor");
static_assert(offsetof(qxrt_xtensa_feature_info_t, phys_addr) == 32, "feature descriptor");
static_assert(offsetof(qxrt_xtensa_feature_info_t, layout) == 44, "feature descriptor");

// The core index of the funccall that hands a task binary to the DSP.
#define QXRT_DSP_HANDOFF_CORE 0xffff02u

// Environment variable holding the control word of accelerator entries
// (hexadecimal text), read at every accelerator entry.
#define QXRT_XTENSA_OPU_CTRL_ENV "QXRT_XTENSA_OPU_CTRL"

// Whether an array is the pair that hands a DSP task binary over.
inline bool IsDspHandOff(const qxrt_funccall_t* funccalls, uint32_t count) {
  return count == 2 && funccalls != nullptr && funccalls[0].core_index == QXRT_DSP_HANDOFF_CORE;
}

extern "C" {

// Converts the addresses of a generated funccall to physical addresses in
// place: the instructions, both debug addresses and, on "R31", both heap
// bases and every address register. A zero address stays 0; one the driver
// cannot translate gives 40 with a report.
QXRT_API enumqxrtError qxrtInternalXtensaFcAddrV2P(qxrt_funccall_t* fc);

// Fills the descriptor of feature in run instance ri_id (the record's
// dimensions, element type and layout, the physical address of the
// instance's data). 40 when the address has no physical address.
QXRT_API enumqxrtError setXtensaFeatureInfoByQxrtFeatureInfo(qxrt_xtensa_feature_info_t* info,
                                                             qxrt_feature_handle_t feature,
                                                             uint32_t ri_id);

}  // extern "C"

#endif  // QXRT_RI_DSP_SEGMENTS_H_
